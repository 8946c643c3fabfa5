// --prove dosbox: DOSBox, the proof program as a DOS .COM program in a
// mounted directory, each hard disk as a sparse copy mounted with imgmount at
// the geometry its BIOS is to report; the report in a file of that directory.
#include "host/checks/prove_emulators.h"

#include "platform/disks/targets.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

extern const std::uint8_t zem_mapwrite_com[];
extern const std::size_t zem_mapwrite_com_size;

namespace front::prove {

// The -size of an imgmount line (sector bytes, sectors, heads, cylinders)
// into `g`, with `given` whether the line has one; false when it cannot be
// read.
bool imgmount_size(const std::string& line, pc::Geometry& g, bool& given, std::string& error) {
    std::vector<std::string> w;
    given = false;
    if (!words(line, w, error)) return false;
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "-size") {
            unsigned b, s, h, c;
            char extra;
            if (std::sscanf(w[i + 1].c_str(), "%u,%u,%u,%u%c", &b, &s, &h, &c, &extra) != 4 || b != 512) {
                error = "the imgmount line's -size is not 512,SECTORS,HEADS,CYLINDERS: " + w[i + 1];
                return false;
            }
            g = {c, h, s};
            given = true;
            return true;
        }
    return true;
}

bool run_dosbox(const ProveRun& pr, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& r,
                std::string& error) {
    const std::string& dir = pr.dir;
    const std::string& settings = pr.settings;
    if (!need_program("dosbox", "dosbox", error)) return false;
    std::string dos = dir + "/dos", conf = dir + "/dosbox.conf", log = dir + "/emulator.log";
    ::mkdir(dos.c_str(), 0700);
    if (!write_bytes(dos + "/MAPWRITE.COM", zem_mapwrite_com, zem_mapwrite_com_size, error) ||
        !write_bytes(dos + "/FRAGS.BIN", list.data(), list.size(), error) || !copy_disks(pr, disks, log, error))
        return false;
    std::ofstream c(conf);
    // Headless and silent; the report in a file of the mounted directory.
    // cycles=max starts low and raises the count a step at a time, sleeping
    // out the rest of every millisecond meanwhile; a fixed count beyond what
    // the host can run keeps the emulated CPU going flat out from the start
    // (the program waits on no clock; only the emulated time runs slow).
    c << "[sdl]\noutput=surface\n"
         "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
         "[cpu]\ncore=normal\ncycles=fixed 1000000\n"
         "[mixer]\nnosound=true\n"
         "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
         "[midi]\nmpu401=none\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
         "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
         "[autoexec]\n"
      << "mount c \"" << dos << "\"\n";
    for (std::size_t i = 0; i < disks.size(); ++i) {
        // The geometry DOSBox's BIOS reports is the -size: that of the user's
        // line for the first disk, else what the dosbox target prints. A
        // line without -size gets what DOSBox 0.74 takes then: 16 heads and
        // 63 sectors for an image of whole cylinders of them, else nothing.
        pc::Geometry g;
        std::uint64_t sectors = disks[i].info.sectors;
        if (i == 0 && !trim(settings).empty()) {
            bool given;
            if (!imgmount_size(settings, g, given, error)) return false;
            if (!given) {
                if (sectors % 1008 != 0) {
                    error = "DOSBox mounts an image without -size only when it holds whole cylinders of 16 heads and "
                            "63 sectors, and this one has " +
                            std::to_string(sectors) +
                            " sectors: give the imgmount line with -size (the dosbox target prints one)";
                    return false;
                }
                g = {static_cast<std::uint32_t>(sectors / 1008), 16, 63};
            }
        } else {
            Bytes s0(512);
            std::string note, why;
            if (pc::read_disk_sectors(disks[i].info.bios, 0, 1, s0.data()) != 0 ||
                !pc::target_geometry("dosbox", s0.data(), sectors, g, note, why)) {
                error = disks[i].info.path + ": " + why;
                return false;
            }
        }
        c << "imgmount " << 2 + i << " \"" << disks[i].copy << "\" -size 512," << g.sectors << "," << g.heads << ","
          << g.cylinders << " -t hdd -fs none\n";
    }
    c << "c:\nmapwrite\nexit\n";
    c.close();
    if (!c) {
        error = "cannot write " + conf;
        return false;
    }
    std::vector<std::string> argv = {"dosbox", "-conf", conf, "-noconsole"};
    r.command = shown_command(argv);
    RunResult st = run(pr, argv, log, pr.timeout);
    if (!ended_in_time("DOSBox", pr, st, error)) return false;
    r.output = text_of(dos + "/RESULT.TXT");
    add_copy_extents(disks);
    if (r.output.empty()) {
        error = ended_early("DOSBox", st, tail_of(log),
                            "try dosbox -version, reinstall the package dosbox if it fails, and check the imgmount "
                            "line of --prove-with");
        return false;
    }
    return true;
}

}  // namespace front::prove

// --prove bochs: Bochs with its own BIOS, headless, the proof program on a
// boot floppy, each hard disk as a sparse copy given as a flat image (a VHD
// as a VHD, mode=vpc); the report on the debug port E9h.
#include "host/checks/prove_emulators.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace front::prove {

// How Bochs is given a disk: a raw image as it stands (mode=flat), a VHD,
// fixed or dynamic, through its own VHD reader (mode=vpc).
std::string bochs_mode(const ProveDisk& d) { return d.info.container == "raw" ? "flat" : "vpc"; }

// The fields of a bochsrc ata0-master line, less those --prove sets (the
// first disk's mode is `mode`), into `out`; false on a field it does not take.
bool bochs_fields(const std::string& line, const std::string& mode, std::string& out, std::string& error) {
    std::string s = trim(line);
    if (std::size_t colon = s.find(':'); colon != std::string::npos && s.substr(0, 3) == "ata") s = s.substr(colon + 1);
    out.clear();
    std::istringstream in(s);
    for (std::string field; std::getline(in, field, ',');) {
        field = trim(field);
        if (field.empty()) continue;
        std::string key = trim(field.substr(0, field.find('=')));
        std::string value = field.find('=') == std::string::npos ? "" : trim(field.substr(field.find('=') + 1));
        if (key == "path" || key == "type") continue;
        if (key == "mode") {
            if (value != mode) {
                error = "--prove bochs gives this disk to Bochs as mode=" + mode + ", not mode=" + value +
                        ": leave mode out of --prove-with or make it " + mode;
                return false;
            }
            continue;
        }
        if (key != "cylinders" && key != "heads" && key != "spt" && key != "translation" && key != "biosdetect" &&
            key != "model" && key != "sect_size") {
            error = "--prove bochs takes the geometry of an ata0-master line (cylinders, heads, spt, translation), "
                    "not \"" +
                    field + "\"";
            return false;
        }
        out += ", " + key + "=" + value;
    }
    return true;
}

// The command that runs Bochs in a network namespace of its own, or none
// where this process cannot make one.
std::vector<std::string> network_namespace(const ProveRun& pr, const std::string& log) {
    if (run(pr, {"unshare", "-rn", "true"}, log, 30).ok()) return {"unshare", "-rn"};
    if (::geteuid() == 0 && run(pr, {"unshare", "-n", "true"}, log, 30).ok()) return {"unshare", "-n"};
    return {};
}

bool run_bochs(const ProveRun& pr, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& r,
               std::string& error) {
    const std::string& dir = pr.dir;
    if (!need_program("bochs", "bochs", error) ||
        !need_file("/usr/share/bochs/BIOS-bochs-latest", "bochsbios", error) ||
        !need_file("/usr/share/vgabios/vgabios.bin", "vgabios", error))
        return false;
    for (const ProveDisk& d : disks)
        if (d.info.container == "dynamic VHD" && !need_program("qemu-img", "qemu-utils", error)) return false;
    std::string floppy = dir + "/boot.img", conf = dir + "/bochsrc", rc = dir + "/commands",
                log = dir + "/emulator.log", out = dir + "/output.txt";
    std::string fields;
    if (!write_floppy(floppy, list, error) || !copy_disks(pr, disks, log, error) ||
        !bochs_fields(pr.settings, bochs_mode(disks.front()), fields, error))
        return false;
    std::ofstream c(conf);
    // The BIOS boots without waiting for a key of its boot menu (fastboot),
    // which changes nothing it reports.
    c << "megs: 16\n"
         "romimage: file=/usr/share/bochs/BIOS-bochs-latest, options=fastboot\n"
         "vgaromimage: file=/usr/share/vgabios/vgabios.bin\n"
      << "floppya: 1_44=\"" << floppy << "\", status=inserted\n"
      << "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14\n";
    for (std::size_t i = 0; i < disks.size(); ++i)
        c << (i == 0 ? "ata0-master" : "ata0-slave") << ": type=disk, path=\"" << disks[i].copy << "\", mode=" << bochs_mode(disks[i])
          << (i == 0 ? fields : "") << "\n";
    // Headless: the VNC display waits for no viewer; the program's report
    // comes on the debug port E9h, and it ends the run on port 8900h. Silent:
    // Bochs 2.7 opens the host's sound device for its speaker otherwise, and
    // aborts where there is none (or under some locales).
    c << "boot: floppy\n"
         "display_library: rfb, options=\"timeout=0\"\n"
         "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy\n"
         "speaker: enabled=0\n"
         "port_e9_hack: enabled=1\n"
         "clock: sync=none\n"
      << "log: \"" << dir << "/bochs.log\"\n";
    c.close();
    // The debugger's prompt, in a build that has one, is answered with "go on".
    std::ofstream(rc) << "c\n";
    if (!c) {
        error = "cannot write " + conf;
        return false;
    }
    std::vector<std::string> argv = {"bochs", "-q", "-f", conf, "-rc", rc};
    // Its VNC server listens only inside a network namespace of its own where
    // one can be had: a user's own (unshare -r), or for root one without it,
    // as in a chroot, where no user namespace can be made.
    std::vector<std::string> netns = network_namespace(pr, log);
    argv.insert(argv.begin(), netns.begin(), netns.end());
    r.command = shown_command(argv);
    // Without one it takes the first free port of 5900-5949 on the host, and
    // when other Bochs runs hold them all it ends at once: it is started
    // again, a few times, after a pause.
    RunResult st;
    for (int attempt = 0;; ++attempt) {
        std::remove(out.c_str());
        st = run(pr, argv, out, pr.timeout);
        if (!ended_in_time("Bochs", pr, st, error)) return false;
        r.output = text_of(out);
        if (attempt == 5 || r.output.find("RFB could not bind any port") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    for (ProveDisk& d : disks) {
        if (d.info.container != "dynamic VHD") {
            add_extents(d.copy, d.ranges);
            continue;
        }
        // A dynamic VHD's blocks lie anywhere in its file: the disk as Bochs
        // left it is read back raw, and compared whole.
        d.after = dir + "/after-" + d.copy.substr(d.copy.rfind('/') + 1);
        if (!run(pr, {"qemu-img", "convert", "-f", "vpc", "-O", "raw", d.copy, d.after}, log, kToolSeconds).ok()) {
            error = "qemu-img could not read Bochs's copy of " + d.info.path + ": " + tail_of(log);
            return false;
        }
        d.ranges = {{0, d.info.sectors * 512}};
    }
    if (r.output.find("DONE") == std::string::npos && r.output.find("LIST ERROR") == std::string::npos) {
        // Bochs names what it refused in its log (a geometry that does not fit the image, say).
        std::string why = text_of(dir + "/bochs.log"), panic;
        if (std::size_t at = why.find(">>PANIC<<"); at != std::string::npos)
            panic = trim(why.substr(at + 9, why.find('\n', at) - at - 9));
        error = ended_early("Bochs", st, panic.empty() ? tail_of(out) : panic,
                            "try bochs --help, reinstall the packages bochs, bochsbios and vgabios if it fails, and "
                            "check the ata0-master line of --prove-with");
        return false;
    }
    return true;
}

}  // namespace front::prove

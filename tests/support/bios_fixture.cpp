#include "tests/support/bios_fixture.h"

#include "app/app.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fixture {

namespace {

// A run that takes longer than this has hung: the runs take about a second.
constexpr const char* kTimeoutSeconds = "120";

constexpr std::size_t kFloppyBytes = 1474560;   // 1.44 MB
constexpr std::size_t kProgramSectors = 8;      // sectors 0-7: mapwrite; from 8: the list
constexpr std::size_t kListSectors = 40;        // what mapwrite's boot sector loads

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The list in mapwrite's layout: "ZFL1", the count, 0, the entries.
std::vector<std::uint8_t> list_bytes(const std::vector<ListEntry>& list) {
    std::vector<std::uint8_t> b = {'Z', 'F', 'L', '1'};
    put16(b, static_cast<std::uint16_t>(list.size()));
    put16(b, 0);
    for (const ListEntry& e : list) {
        put16(b, e.cx);
        put16(b, e.dx);
        put16(b, e.sectors);
        put16(b, e.file);
        put16(b, static_cast<std::uint16_t>(e.first));
        put16(b, static_cast<std::uint16_t>(e.first >> 16));
    }
    return b;
}

// The program, built by nasm with the test suite.
std::vector<std::uint8_t> program(const char* path) {
    std::vector<std::uint8_t> p = *path ? whole_file(path) : std::vector<std::uint8_t>{};
    if (p.empty())
        ADD_FAILURE() << "mapwrite was not built (" << (*path ? path : "nasm was not found when the build was configured")
                      << "); ./test installs nasm";
    return p;
}

void parse_report(BiosRun& r) {
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        unsigned c, h, s, n, f, t, e;
        if (std::sscanf(line.c_str(), "GEOMETRY %u %u %u %u", &c, &h, &s, &n) == 4) {
            r.have_geometry = true;
            r.reported = {c, h, s};
            r.hard_disks = static_cast<int>(n);
        } else if (std::sscanf(line.c_str(), "DONE %u %u %u", &f, &t, &e) == 3) {
            r.finished = true;
            r.fragments = f;
            r.sectors = t;
            r.errors = e;
        }
    }
}

}  // namespace

std::vector<ListEntry> fragment_list(const std::vector<std::uint8_t>& cfg) {
    sf_struct rec{};
    if (cfg.size() <= kHeaderSize || cfg.size() > sizeof rec) {
        ADD_FAILURE() << "ZEM.CFG of " << cfg.size() << " bytes holds no maps";
        return {};
    }
    std::memcpy(&rec, cfg.data(), cfg.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&rec);
    std::vector<ListEntry> list;
    // Map 1 at the record's f1_map, map 2 straight after it.
    std::size_t at = offsetof(sf_struct, f1_map);
    for (int f = 1; f <= rec.num_of_files; ++f) {
        file_map map{};
        std::memcpy(&map, bytes + at, std::min(sizeof map, sizeof rec - at));
        std::size_t size = offsetof(file_map, frag) + sizeof(fragment) * map.no_of_frags;
        if (map.no_of_frags > kMaxFragments || at + size > cfg.size() || (f == 1 && size != rec.f1_mapsize)) {
            ADD_FAILURE() << "map " << f << " of ZEM.CFG does not fit the record";
            return {};
        }
        std::uint32_t index = 0;
        for (unsigned i = 0; i < map.no_of_frags; ++i) {
            const fragment& fr = map.frag[i];
            list.push_back({fr.Int13CX, fr.Int13DX, fr.no_of_sectors, static_cast<std::uint16_t>(f), index});
            index += fr.no_of_sectors;
        }
        at += size;
    }
    if (at != rec.file_size) ADD_FAILURE() << "the maps end at " << at << ", file_size says " << rec.file_size;
    return list;
}

std::vector<std::string> image_paths(const std::vector<std::uint8_t>& cfg) {
    sf_struct rec{};
    std::memcpy(&rec, cfg.data(), std::min(cfg.size(), sizeof rec));
    auto path = [](const char* p) { return std::string(p, strnlen(p, sizeof rec.im_file1_path)); };
    std::vector<std::string> out = {path(rec.im_file1_path)};
    if (rec.num_of_files == 2) out.push_back(path(rec.im_file2_path));
    return out;
}

std::vector<std::uint8_t> mapwrite_sector(int file, std::uint32_t index) {
    std::vector<std::uint8_t> s;
    for (std::uint16_t r = 0; r < 32; ++r) {
        s.insert(s.end(), {'Z', 'E', 'M', static_cast<std::uint8_t>('0' + file)});
        for (std::uint32_t v : {index, ~index})
            for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        put16(s, r);
        s.insert(s.end(), {0x0D, 0x0A});
    }
    return s;
}

std::string BiosRun::describe() const { return "report:\n" + output + "\nemulator:\n" + log; }

BiosRun run_qemu(const std::string& image, const std::string& format, const std::vector<ListEntry>& list,
                 const std::string& second) {
    BiosRun r;
    std::vector<std::uint8_t> prog = program(ZEM_MAPWRITE_BOOT), fl = list_bytes(list);
    if (prog.empty()) return r;
    if (prog.size() > kProgramSectors * 512 || fl.size() > kListSectors * 512) {
        ADD_FAILURE() << "mapwrite (" << prog.size() << " bytes) or its list (" << fl.size() << ") does not fit the floppy";
        return r;
    }
    std::string dir = temp_dir(), floppy = dir + "/boot.img", out = dir + "/debugcon.txt";
    std::vector<std::uint8_t> disk(kFloppyBytes, 0);
    std::copy(prog.begin(), prog.end(), disk.begin());
    std::copy(fl.begin(), fl.end(), disk.begin() + kProgramSectors * 512);
    write_file(floppy, disk);
    // The program ends the run through isa-debug-exit: QEMU's status is then 1.
    shell(std::string("timeout -k 5 ") + kTimeoutSeconds +
              " qemu-system-i386 -nodefaults -machine pc -m 16 -display none -no-reboot"
              " -drive " + quote("file=" + floppy + ",format=raw,if=floppy,index=0") +
              " -drive " + quote("file=" + image + ",format=" + format + ",if=ide,index=0") +
              (second.empty() ? "" : " -drive " + quote("file=" + second + ",format=raw,if=ide,index=1")) +
              " -boot a -debugcon " + quote("file:" + out) + " -device isa-debug-exit,iobase=0xf4,iosize=0x04",
          &r.log);
    r.output = text_of(out);
    parse_report(r);
    return r;
}

BiosRun run_dosbox(const std::string& image, const pc::Geometry& g, const std::vector<ListEntry>& list,
                   const std::string& second, const pc::Geometry& g2) {
    BiosRun r;
    std::vector<std::uint8_t> prog = program(ZEM_MAPWRITE_COM);
    if (prog.empty()) return r;
    std::string dir = temp_dir(), dos = dir + "/dos", home = dir + "/home", conf = dir + "/dosbox.conf";
    ::mkdir(dos.c_str(), 0755);
    ::mkdir(home.c_str(), 0755);
    write_file(dos + "/MAPWRITE.COM", prog);
    write_file(dos + "/FRAGS.BIN", list_bytes(list));
    // Headless and silent; the result in a file of the mounted directory.
    std::ofstream(conf) << "[sdl]\noutput=surface\n"
                           "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
                           "[cpu]\ncore=normal\ncycles=max\n"
                           "[mixer]\nnosound=true\n"
                           "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                           "[midi]\nmpu401=none\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
                           "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
                           "[autoexec]\n"
                        << "mount c \"" << dos << "\"\n"
                        << "imgmount 2 \"" << image << "\" -size 512," << g.sectors << "," << g.heads << "," << g.cylinders
                        << " -t hdd -fs none\n";
    if (!second.empty())
        std::ofstream(conf, std::ios::app) << "imgmount 3 \"" << second << "\" -size 512," << g2.sectors << ","
                                           << g2.heads << "," << g2.cylinders << " -t hdd -fs none\n";
    std::ofstream(conf, std::ios::app) << "c:\nmapwrite\nexit\n";
    shell("HOME=" + quote(home) + " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 5 " + kTimeoutSeconds +
              " dosbox -conf " + quote(conf) + " -noconsole",
          &r.log);
    r.output = text_of(dos + "/RESULT.TXT");
    parse_report(r);
    return r;
}

}  // namespace fixture

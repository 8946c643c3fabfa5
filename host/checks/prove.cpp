// --prove TARGET: the maps proved on the BIOS of a real emulator installed
// on this machine. The proof program (bios/mapwrite.asm) asks the BIOS for
// the geometry of drive 80h (INT 13h AH=08h) and writes a pattern into every
// sector of every stored fragment with INT 13h AH=03h at exactly the stored
// CX and DX, as the resident ZEM does. It runs headless, bounded by a
// timeout, over a copy of the disks that takes every write (QEMU: a qcow2
// overlay backed by the image; Bochs and DOSBox: a sparse copy). The sectors
// the emulator changed are then brought into the disks' overlay in memory,
// and --verify's judge reads the image files back through the emulated DOS
// and names every sector written outside them. The user's image is opened
// read-only and never written.
#include "host/checks/check.h"
#include "platform/disks/targets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern const std::uint8_t zem_mapwrite_boot[];
extern const std::size_t zem_mapwrite_boot_size;
extern const std::uint8_t zem_mapwrite_com[];
extern const std::size_t zem_mapwrite_com_size;

namespace front {

namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// An emulator run that takes longer has hung (--prove-timeout; a run over a
// 2 GB disk takes a few seconds). The copies and conversions around it have
// an hour.
int g_timeout = 300;
constexpr int kToolSeconds = 3600;

constexpr std::size_t kFloppyBytes = 1474560;   // 1.44 MB
constexpr std::size_t kProgramSectors = 8;      // floppy sectors 0-7: the program; from 8: the list
constexpr std::size_t kListSectors = 40;        // what its boot sector loads of the list
constexpr unsigned kMaxHardDisks = 2;

// A hard disk of the run as the emulator gets it.
struct ProveDisk {
    pc::DiskInfo info;
    std::string absolute;   // the image's path
    std::string copy;       // the copy the emulator writes (an overlay for QEMU)
    std::string after;      // the disk as the emulator left it, raw
    // Byte ranges of `after` that may differ from the image.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// What the proof program reported.
struct Report {
    bool finished = false;
    bool have_geometry = false;
    unsigned geometry_error = 0;
    pc::Geometry reported;
    unsigned hard_disks = 0;
    // Drive 81h, asked when there is a second hard disk.
    bool have_second = false;
    unsigned second_error = 0;
    pc::Geometry second;
    unsigned fragments = 0, sectors = 0, errors = 0;
    std::vector<std::pair<unsigned, unsigned>> failed;   // (list index, AH)
};

// One fragment as the program takes it.
struct ListEntry {
    std::uint16_t cx = 0, dx = 0, sectors = 0, file = 0;
    std::uint32_t first = 0;
    std::size_t image = 0, fragment = 0;   // where it is in the inspection
};

class Failure {
public:
    explicit Failure(std::string m) : message(std::move(m)) {}
    std::string message;
};

// The run was stopped by a signal.
struct Stopped {};

// ---------------------------------------------------------------------------
// Running programs

// A signal that ends the run (Ctrl+C, SIGTERM, SIGHUP): taken while --prove
// works, acted on between steps, so that the emulator and the temporary
// copies go before the program ends by the signal.
volatile std::sig_atomic_t g_stop = 0;

void note_stop(int sig) {
    g_stop = sig;
}

// Runs argv with its output in `log`, in a process group of its own, for at
// most `seconds`; the whole group is killed when the time is up or a signal
// came. The exit status, or -1 when it could not be started, -2 on the
// time-out, -3 on a signal.
int run_program(const std::vector<std::string>& argv, const std::string& log, int seconds,
                const std::vector<std::string>& env) {
    if (g_stop) return -3;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setpgid(0, 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY), out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The child's end wakes the wait at once through a pidfd (Linux 5.3);
    // without one the wait looks every 10 ms. A signal ends the wait early
    // too, and it looks again at least every 100 ms.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0, result = -2;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (result == 127) result = -1;
            break;
        }
        if (got < 0 && errno != EINTR) break;
        auto now = std::chrono::steady_clock::now();
        if (g_stop || now > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (g_stop) result = -3;
            break;
        }
        if (pidfd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            pollfd p = {pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // Whatever the emulator left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    return result;
}

// run_program, and a signal that came meanwhile ends --prove.
int run(const std::vector<std::string>& argv, const std::string& log, int seconds,
        const std::vector<std::string>& env = {}) {
    int st = run_program(argv, log, seconds, env);
    if (st == -3 || g_stop) throw Stopped{};
    return st;
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The last lines of a log, for a message.
std::string tail_of(const std::string& log, std::size_t lines = 3) {
    std::string t = text_of(log);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    std::size_t at = t.size();
    for (std::size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = t.rfind('\n', at - 1);
    std::string out = at == std::string::npos ? t : t.substr(at + 1);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// A program this run needs, found on PATH; else the Debian package that has it.
void need_program(const std::string& name, const std::string& package) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return;
        at = end + 1;
    }
    throw Failure(name + " is not installed: --prove needs it; install the package " + package + " (apt-get install " +
                  package + ")");
}

void need_file(const std::string& path, const std::string& package) {
    if (::access(path.c_str(), R_OK) != 0)
        throw Failure(path + " is missing: install the package " + package + " (apt-get install " + package + ")");
}

// Words of a settings text, split at blanks; quotes group.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string w;
    bool in_word = false;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                w += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) out.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
    }
    if (quote) throw Failure("the settings of --prove-with have an unclosed quote: " + s);
    if (in_word) out.push_back(w);
    return out;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// ---------------------------------------------------------------------------
// The proof program and its list

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::vector<ListEntry> fragment_list(const Inspection& in) {
    std::vector<ListEntry> list;
    for (std::size_t i = 0; i < in.images.size(); ++i)
        for (std::size_t k = 0; k < in.images[i].fragments.size(); ++k) {
            const FragmentCheck& f = in.images[i].fragments[k];
            list.push_back({f.cx, f.dx, f.count, static_cast<std::uint16_t>(in.images[i].number), f.first, i, k});
        }
    return list;
}

// "ZFL1", the count, 0, then per fragment CX, DX, sectors, file, first.
Bytes list_bytes(const std::vector<ListEntry>& list) {
    Bytes b = {'Z', 'F', 'L', '1'};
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

void write_bytes(const std::string& path, const std::uint8_t* p, std::size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out) throw Failure("cannot write " + path);
}

// The boot floppy: the program in sectors 0-7, the list from sector 8.
void write_floppy(const std::string& path, const Bytes& list) {
    if (list.size() > kListSectors * 512)
        throw Failure("the maps hold more fragments than the proof program takes (" +
                      std::to_string((kListSectors * 512 - 8) / 12) + ")");
    Bytes disk(kFloppyBytes, 0);
    std::copy(zem_mapwrite_boot, zem_mapwrite_boot + zem_mapwrite_boot_size, disk.begin());
    std::copy(list.begin(), list.end(), disk.begin() + kProgramSectors * 512);
    write_bytes(path, disk.data(), disk.size());
}

// The program's sector `index` of image file `file`: 32 records of
// 'Z' 'E' 'M' ('0' + file), index, NOT index, record number, CR LF.
bool mapwrite_sector(const std::uint8_t* s, int& image, std::uint32_t& index) {
    if (s[0] != 'Z' || s[1] != 'E' || s[2] != 'M' || s[3] < '1' || s[3] > '2') return false;
    std::uint32_t v = static_cast<std::uint32_t>(s[4]) | static_cast<std::uint32_t>(s[5]) << 8 |
                      static_cast<std::uint32_t>(s[6]) << 16 | static_cast<std::uint32_t>(s[7]) << 24;
    for (unsigned r = 0; r < 32; ++r) {
        const std::uint8_t* p = s + 16 * r;
        std::uint32_t a = 0, b = 0;
        for (int i = 0; i < 4; ++i) {
            a |= static_cast<std::uint32_t>(p[4 + i]) << (8 * i);
            b |= static_cast<std::uint32_t>(p[8 + i]) << (8 * i);
        }
        if (std::memcmp(p, s, 4) != 0 || a != v || b != ~v || p[12] != (r & 0xFF) || p[13] != 0 || p[14] != 0x0D ||
            p[15] != 0x0A)
            return false;
    }
    image = s[3] - '0';
    index = v;
    return true;
}

Report parse_report(const std::string& text) {
    Report r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The report may share its stream with the emulator's own lines.
        std::size_t at = line.find_first_of("GDE");
        for (; at != std::string::npos; at = line.find_first_of("GDE", at + 1)) {
            const char* p = line.c_str() + at;
            unsigned c, h, s, n, f, t, e;
            if (std::sscanf(p, "GEOMETRY 81H ERROR %u", &e) == 1) {
                r.second_error = e;
                break;
            }
            if (std::sscanf(p, "GEOMETRY 81H %u %u %u %u", &c, &h, &s, &n) == 4) {
                r.have_second = true;
                r.second = {c, h, s};
                break;
            }
            if (std::sscanf(p, "GEOMETRY ERROR %u", &e) == 1) {
                r.geometry_error = e;
                break;
            }
            if (std::sscanf(p, "GEOMETRY %u %u %u %u", &c, &h, &s, &n) == 4) {
                r.have_geometry = true;
                r.reported = {c, h, s};
                r.hard_disks = n;
                break;
            }
            if (std::sscanf(p, "ERROR %u %u", &f, &e) == 2 && std::strncmp(p, "ERROR", 5) == 0) {
                r.failed.emplace_back(f, e);
                break;
            }
            if (std::sscanf(p, "DONE %u %u %u", &f, &t, &e) == 3) {
                r.finished = true;
                r.fragments = f;
                r.sectors = t;
                r.errors = e;
                break;
            }
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// The emulators

// A path for QEMU's -drive, where a comma is doubled.
std::string qemu_path(const std::string& p) {
    std::string out;
    for (char c : p) out += c == ',' ? std::string(",,") : std::string(1, c);
    return out;
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        bool plain = a.find_first_of(" \t'\"\\$`") == std::string::npos && !a.empty();
        out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return out;
}

std::string timed_out(const char* emulator) {
    return std::string(emulator) + " did not end within " + std::to_string(g_timeout) +
           " seconds and was stopped: the proof program hung or the emulator waits for something; give it more "
           "time with --prove-timeout SECONDS if it is only slow";
}

struct EmulatorRun {
    std::string command;   // as shown in the report
    std::string output;    // the program's report
};

EmulatorRun run_qemu(const std::string& dir, std::vector<ProveDisk>& disks, const Bytes& list,
                     const std::string& settings) {
    need_program("qemu-system-i386", "qemu-system-x86");
    need_program("qemu-img", "qemu-utils");
    std::string floppy = dir + "/boot.img", out = dir + "/debugcon.txt", log = dir + "/emulator.log";
    write_floppy(floppy, list);
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        d.copy = dir + "/disk" + std::to_string(i) + ".qcow2";
        std::string format = d.info.container == "raw" ? "raw" : "vpc";
        if (run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", d.absolute, "-F", format, d.copy}, log, 60) != 0)
            throw Failure("qemu-img could not make an overlay of " + d.info.path + ": " + tail_of(log));
    }
    std::vector<std::string> argv = {"qemu-system-i386",
                                     "-nodefaults",
                                     "-machine",
                                     "pc",
                                     "-m",
                                     "16",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-drive",
                                     "file=" + qemu_path(floppy) + ",format=raw,if=floppy,index=0"};
    for (std::size_t i = 0; i < disks.size(); ++i) {
        argv.push_back("-drive");
        // The program ends QEMU at once (isa-debug-exit), before QEMU would
        // write out the overlay's cached tables: without write-back caching
        // they go to the file after every write; with no-flush, without an
        // fsync each time (the overlay is thrown away afterwards).
        argv.push_back("file=" + qemu_path(disks[i].copy) + ",format=qcow2,if=ide,index=" + std::to_string(i) +
                       ",cache.writeback=off,cache.no-flush=on");
    }
    for (const char* a : {"-boot", "a", "-debugcon"}) argv.push_back(a);
    argv.push_back("file:" + out);
    for (const char* a : {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"}) argv.push_back(a);
    for (const std::string& w : words(settings)) argv.push_back(w);
    EmulatorRun r;
    r.command = shown_command(argv);
    int st = run(argv, log, g_timeout);
    if (st == -2) throw Failure(timed_out("QEMU"));
    r.output = text_of(out);
    // The program ends QEMU through isa-debug-exit, with status 1 (as QEMU
    // ends on a bad option too): the report tells.
    if (r.output.find("DONE") == std::string::npos && r.output.find("LIST ERROR") == std::string::npos)
        throw Failure("QEMU ended (status " + std::to_string(st) +
                      ") before the proof program reported: " + tail_of(log));
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        std::string map = dir + "/map" + std::to_string(i) + ".json";
        if (run({"qemu-img", "map", "--output=json", d.copy}, map, 120) != 0)
            throw Failure("qemu-img could not read the overlay of " + d.info.path + ": " + tail_of(map));
        // What the overlay itself holds (depth 0) is all that was written.
        try {
            std::string text = text_of(map);
            std::size_t at = text.find('[');
            for (const json& e : json::parse(at == std::string::npos ? text : text.substr(at)))
                if (e.value("depth", -1) == 0)
                    d.ranges.emplace_back(e.at("start").get<std::uint64_t>(), e.at("length").get<std::uint64_t>());
        } catch (const json::exception& e) {
            throw Failure(std::string("qemu-img's map of the overlay could not be read: ") + e.what());
        }
        // The overlay's own clusters, without its backing file: a sparse
        // file that holds only what the emulator wrote (and the rest of the
        // clusters it wrote into), never a copy of the whole image.
        d.after = dir + "/after" + std::to_string(i) + ".img";
        std::string top =
            json{{"driver", "qcow2"}, {"file", {{"driver", "file"}, {"filename", d.copy}}}, {"backing", nullptr}}
                .dump();
        if (run({"qemu-img", "convert", "-O", "raw", "json:" + top, d.after}, log, kToolSeconds) != 0)
            throw Failure("qemu-img could not read the overlay of " + d.info.path + ": " + tail_of(log));
    }
    return r;
}

// The data extents of a file (SEEK_DATA), whole sectors.
void add_extents(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    off_t end = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        std::uint64_t a = static_cast<std::uint64_t>(data) / 512 * 512,
                      b = (static_cast<std::uint64_t>(hole) + 511) / 512 * 512;
        out.emplace_back(a, b - a);
        at = hole;
    }
    ::close(fd);
}

// Sparse copies of the disks for the emulators that write into a file.
void copy_disks(const std::string& dir, std::vector<ProveDisk>& disks, const std::string& log) {
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        d.copy = dir + "/disk" + std::to_string(i) + ".img";
        if (run({"cp", "--sparse=always", d.absolute, d.copy}, log, kToolSeconds) != 0)
            throw Failure("cannot copy " + d.info.path + " for the emulator: " + tail_of(log));
        // The copy of a read-only image is read-only too; the emulator writes it.
        if (::chmod(d.copy.c_str(), 0600) != 0)
            throw Failure("cannot make the copy of " + d.info.path + " writable: " + std::strerror(errno));
        d.after = d.copy;
        add_extents(d.absolute, d.ranges);
    }
}

// What the emulator may have written into a copy: every extent that holds
// data now (it may write where the image has holes).
void add_copy_extents(std::vector<ProveDisk>& disks) {
    for (ProveDisk& d : disks) add_extents(d.copy, d.ranges);
}

// The fields of a bochsrc ata0-master line, less those --prove sets.
std::string bochs_fields(const std::string& line) {
    std::string s = trim(line);
    if (std::size_t colon = s.find(':'); colon != std::string::npos && s.substr(0, 3) == "ata") s = s.substr(colon + 1);
    std::string out;
    std::istringstream in(s);
    for (std::string field; std::getline(in, field, ',');) {
        field = trim(field);
        if (field.empty()) continue;
        std::string key = trim(field.substr(0, field.find('=')));
        std::string value = field.find('=') == std::string::npos ? "" : trim(field.substr(field.find('=') + 1));
        if (key == "path" || key == "type") continue;
        if (key == "mode") {
            if (value != "flat")
                throw Failure("--prove bochs gives the disk to Bochs as a flat image (mode=flat), not mode=" + value +
                              ": leave mode out of --prove-with or make it flat");
            continue;
        }
        if (key != "cylinders" && key != "heads" && key != "spt" && key != "translation" && key != "biosdetect" &&
            key != "model" && key != "sect_size")
            throw Failure(
                "--prove bochs takes the geometry of an ata0-master line (cylinders, heads, spt, "
                "translation), not \"" +
                field + "\"");
        out += ", " + key + "=" + value;
    }
    return out;
}

EmulatorRun run_bochs(const std::string& dir, std::vector<ProveDisk>& disks, const Bytes& list,
                      const std::string& settings) {
    need_program("bochs", "bochs");
    need_file("/usr/share/bochs/BIOS-bochs-latest", "bochsbios");
    need_file("/usr/share/vgabios/vgabios.bin", "vgabios");
    std::string floppy = dir + "/boot.img", conf = dir + "/bochsrc", rc = dir + "/commands",
                log = dir + "/emulator.log", out = dir + "/output.txt";
    write_floppy(floppy, list);
    copy_disks(dir, disks, log);
    std::string fields = bochs_fields(settings);
    std::ofstream c(conf);
    // The BIOS boots without waiting for a key of its boot menu (fastboot),
    // which changes nothing it reports.
    c << "megs: 16\n"
         "romimage: file=/usr/share/bochs/BIOS-bochs-latest, options=fastboot\n"
         "vgaromimage: file=/usr/share/vgabios/vgabios.bin\n"
      << "floppya: 1_44=\"" << floppy << "\", status=inserted\n"
      << "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14\n";
    for (std::size_t i = 0; i < disks.size(); ++i)
        c << (i == 0 ? "ata0-master" : "ata0-slave") << ": type=disk, path=\"" << disks[i].copy << "\", mode=flat"
          << (i == 0 ? fields : "") << "\n";
    // Headless: the VNC display waits for no viewer; the program's report
    // comes on the debug port E9h, and it ends the run on port 8900h.
    c << "boot: floppy\n"
         "display_library: rfb, options=\"timeout=0\"\n"
         "port_e9_hack: enabled=1\n"
         "clock: sync=none\n"
      << "log: \"" << dir << "/bochs.log\"\n";
    c.close();
    // The debugger's prompt, in a build that has one, is answered with "go on".
    std::ofstream(rc) << "c\n";
    if (!c) throw Failure("cannot write " + conf);
    std::vector<std::string> argv = {"bochs", "-q", "-f", conf, "-rc", rc};
    // Its VNC server listens only inside a network namespace of its own where
    // one can be had.
    if (run({"unshare", "-rn", "true"}, log, 30) == 0) argv.insert(argv.begin(), {"unshare", "-rn"});
    EmulatorRun r;
    r.command = shown_command(argv);
    int st = run(argv, out, g_timeout);
    if (st == -2) throw Failure(timed_out("Bochs"));
    r.output = text_of(out);
    add_copy_extents(disks);
    if (r.output.find("DONE") == std::string::npos && r.output.find("LIST ERROR") == std::string::npos) {
        // Bochs names what it refused in its log (a geometry that does not fit the image, say).
        std::string why = text_of(dir + "/bochs.log"), panic;
        if (std::size_t at = why.find(">>PANIC<<"); at != std::string::npos)
            panic = trim(why.substr(at + 9, why.find('\n', at) - at - 9));
        throw Failure("Bochs ended (status " + std::to_string(st) + ") before the proof program reported" +
                      (panic.empty() ? ": " + tail_of(out) : ": " + panic));
    }
    return r;
}

// The -size of an imgmount line: sector bytes, sectors, heads, cylinders.
bool imgmount_size(const std::string& line, pc::Geometry& g) {
    std::vector<std::string> w = words(line);
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "-size") {
            unsigned b, s, h, c;
            char extra;
            if (std::sscanf(w[i + 1].c_str(), "%u,%u,%u,%u%c", &b, &s, &h, &c, &extra) != 4 || b != 512)
                throw Failure("the imgmount line's -size is not 512,SECTORS,HEADS,CYLINDERS: " + w[i + 1]);
            g = {c, h, s};
            return true;
        }
    return false;
}

EmulatorRun run_dosbox(const std::string& dir, std::vector<ProveDisk>& disks, const Bytes& list,
                       const std::string& settings) {
    need_program("dosbox", "dosbox");
    std::string dos = dir + "/dos", home = dir + "/home", conf = dir + "/dosbox.conf", log = dir + "/emulator.log";
    ::mkdir(dos.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
    write_bytes(dos + "/MAPWRITE.COM", zem_mapwrite_com, zem_mapwrite_com_size);
    write_bytes(dos + "/FRAGS.BIN", list.data(), list.size());
    copy_disks(dir, disks, log);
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
            if (!imgmount_size(settings, g)) {
                if (sectors % 1008 != 0)
                    throw Failure("DOSBox mounts an image without -size only when it holds whole cylinders of 16 "
                                  "heads and 63 sectors, and this one has " + std::to_string(sectors) +
                                  " sectors: give the imgmount line with -size (the dosbox target prints one)");
                g = {static_cast<std::uint32_t>(sectors / 1008), 16, 63};
            }
        } else {
            Bytes s0(512);
            std::string note, error;
            if (pc::read_disk_sectors(disks[i].info.bios, 0, 1, s0.data()) != 0 ||
                !pc::target_geometry("dosbox", s0.data(), sectors, g, note, error))
                throw Failure(disks[i].info.path + ": " + error);
        }
        c << "imgmount " << 2 + i << " \"" << disks[i].copy << "\" -size 512," << g.sectors << "," << g.heads << ","
          << g.cylinders << " -t hdd -fs none\n";
    }
    c << "c:\nmapwrite\nexit\n";
    c.close();
    if (!c) throw Failure("cannot write " + conf);
    std::vector<std::string> argv = {"dosbox", "-conf", conf, "-noconsole"};
    EmulatorRun r;
    r.command = shown_command(argv);
    int st = run(argv, log, g_timeout, {"HOME=" + home, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    if (st == -2) throw Failure(timed_out("DOSBox"));
    r.output = text_of(dos + "/RESULT.TXT");
    add_copy_extents(disks);
    if (r.output.empty())
        throw Failure("DOSBox ended (status " + std::to_string(st) +
                      ") before the proof program reported: " + tail_of(log));
    return r;
}

// ---------------------------------------------------------------------------
// Judging

// The sectors the emulator changed, brought into the disks' overlay (and so
// into the write log). Where each written pattern sector was found is kept.
void bring_in(const std::vector<ProveDisk>& disks,
              std::map<std::pair<int, std::uint32_t>, std::pair<int, std::uint64_t>>& found) {
    Bytes was(64 * 512), now(64 * 512);
    for (const ProveDisk& d : disks) {
        int fd = ::open(d.after.c_str(), O_RDONLY);
        if (fd < 0) throw Failure("cannot read the emulator's copy of " + d.info.path + ": " + std::strerror(errno));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = d.ranges;
        std::sort(ranges.begin(), ranges.end());
        std::uint64_t done = 0, end = d.info.sectors;
        for (auto [start, length] : ranges) {
            std::uint64_t from = std::max(start / 512, done), to = std::min((start + length + 511) / 512, end);
            for (std::uint64_t lba = from; lba < to;) {
                auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, to - lba));
                if (pc::read_disk_sectors(d.info.bios, lba, n, was.data()) != 0)
                    throw Failure("cannot read " + d.info.path + " at sector " + std::to_string(lba));
                std::fill(now.begin(), now.end(), 0);
                ssize_t got = ::pread(fd, now.data(), std::size_t{n} * 512, static_cast<off_t>(lba * 512));
                (void)got;   // past the copy's end it holds zeros
                for (std::uint32_t k = 0; k < n; ++k) {
                    const std::uint8_t* p = now.data() + std::size_t{k} * 512;
                    if (std::memcmp(p, was.data() + std::size_t{k} * 512, 512) == 0) continue;
                    int image;
                    std::uint32_t index;
                    if (mapwrite_sector(p, image, index))
                        found.emplace(std::pair{image, index}, std::pair{d.info.bios, lba + k});
                    if (pc::write_disk_sectors(d.info.bios, lba + k, 1, p) != 0)
                        throw Failure("cannot take in the emulator's write of " + d.info.path + " sector " +
                                      std::to_string(lba + k));
                }
                lba += n;
            }
            done = std::max(done, to);
        }
        ::close(fd);
    }
}

// --prove-keep: the whole disk as the emulator saw it, raw: QEMU's overlay
// over its backing image (while the image is not attached: QEMU's lock
// check takes our lock for another user's), or the copy less a fixed VHD's
// footer.
void keep_disk(const std::string& dir, const std::string& from, const std::string& to, std::uint64_t sectors) {
    std::string log = dir + "/keep.log";
    bool qcow2 = from.size() > 6 && from.compare(from.size() - 6, 6, ".qcow2") == 0;
    std::vector<std::string> argv =
        qcow2 ? std::vector<std::string>{"qemu-img", "convert", "-f", "qcow2", "-O", "raw", from, to}
              : std::vector<std::string>{"cp", "--sparse=always", from, to};
    if (run(argv, log, kToolSeconds) != 0 || ::truncate(to.c_str(), static_cast<off_t>(sectors * 512)) != 0)
        throw Failure("cannot keep the disk in " + to + ": " + tail_of(log));
}

// Whether two paths name one file: the same inode where both exist (a
// hard link, a symbolic link), else the same path once resolved.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

const char* emulator_name(const std::string& target) {
    return target == "qemu" ? "QEMU (SeaBIOS)" : target == "bochs" ? "Bochs (its own BIOS)" : "DOSBox";
}

std::string bios_line(const Report& r) {
    if (!r.have_geometry)
        return "INT 13h AH=08h for drive 80h failed with status " + hex(r.geometry_error, 2) + " (" +
               bios_status_text(r.geometry_error) + ")";
    std::string t = "INT 13h AH=08h for drive 80h: " + pc::geometry_text(r.reported) +
                    " (cylinders/heads/sectors per track), " + std::to_string(r.hard_disks) + " hard disk" +
                    (r.hard_disks == 1 ? "" : "s");
    if (r.have_second)
        t += "; for drive 81h: " + pc::geometry_text(r.second);
    else if (r.second_error)
        t += "; for drive 81h it failed with status " + hex(r.second_error, 2);
    return t;
}

int refuse(const Options& opt, const std::string& message) {
    std::fprintf(stderr, "zemsetup: %s\n", message.c_str());
    if (opt.json)
        std::fputs((json{{"status", "unusable"}, {"error", message}, {"exit", kExitUnusable}}.dump(
                        2, ' ', false, json::error_handler_t::replace) +
                    "\n")
                       .c_str(),
                   stdout);
    return kExitUnusable;
}

// A temporary directory, removed with what it holds when it goes.
struct TempDir {
    std::string path;
    TempDir() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zemprove.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

int prove(const Options& opt);

}   // namespace

int run_prove(const Options& opt) {
    g_timeout = opt.prove_timeout;
    g_stop = 0;
    auto old_int = std::signal(SIGINT, note_stop), old_term = std::signal(SIGTERM, note_stop),
         old_hup = std::signal(SIGHUP, note_stop);
    int code = prove(opt);
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    std::signal(SIGHUP, old_hup);
    if (int sig = g_stop) {
        std::fprintf(stderr, "zemsetup: --prove stopped by signal %d; the emulator and its copies are gone\n", sig);
        std::raise(sig);
    }
    return code;
}

namespace {

// The hard disks of the run, for the emulator; "" when they can be proven,
// else why not.
std::string disks_to_prove(const Options& opt, std::vector<ProveDisk>& disks) {
    for (const pc::DiskInfo& d : pc::disks()) {
        if (d.bios < 0x80) continue;
        ProveDisk p;
        p.info = d;
        std::error_code ec;
        p.absolute = std::filesystem::absolute(d.path, ec).string();
        disks.push_back(p);
    }
    if (disks.empty())
        return "no hard disk to prove: give the disk that holds the image files with --disk";
    if (disks.size() > kMaxHardDisks)
        return "--prove gives the emulator at most " + std::to_string(kMaxHardDisks) + " hard disks";
    for (const ProveDisk& d : disks) {
        std::string why;
        if (!pc::target_reads(opt.prove, d.info.container, why)) return d.info.path + ": " + why;
    }
    if (opt.prove_keep.size() > disks.size())
        return "--prove-keep is given " + std::to_string(opt.prove_keep.size()) + " times for " +
               std::to_string(disks.size()) + " hard disk" + (disks.size() == 1 ? "" : "s") +
               ": give it once for each hard disk, the first for 80h";
    // A kept disk is written whole: never over an image of this run, which
    // --prove must leave as it was, nor twice in one run.
    for (std::size_t i = 0; i < opt.prove_keep.size(); ++i) {
        const std::string& keep = opt.prove_keep[i];
        for (const pc::DiskInfo& d : pc::disks())
            if (same_file(keep, d.path))
                return "--prove-keep " + keep + " is the image " + d.path +
                       " itself, which --prove leaves as it was: keep the disk in another file";
        for (std::size_t j = 0; j < i; ++j)
            if (same_file(keep, opt.prove_keep[j]))
                return "--prove-keep names " + keep + " for two hard disks: give a file for each";
    }
    return "";
}

// The report of a --prove run, as text or as JSON.
void print_proof(const Options& opt, const Inspection& in, const Verification& v, const EmulatorRun& er,
                 const Report& report, const std::vector<ProveDisk>& disks, double seconds, int code) {
    if (opt.json) {
        json j = inspection_object(in, &v);
        json p = {{"target", opt.prove},
                  {"emulator", er.command},
                  {"settings", opt.prove_with},
                  {"seconds", seconds},
                  {"bios_line", bios_line(report)}};
        p["bios_geometry"] = report.have_geometry ? json{{"cylinders", report.reported.cylinders},
                                                         {"heads", report.reported.heads},
                                                         {"sectors", report.reported.sectors},
                                                         {"hard_disks", report.hard_disks}}
                                                  : json(nullptr);
        if (!report.have_geometry) p["bios_geometry_status"] = report.geometry_error;
        if (report.have_second)
            p["bios_geometry_81h"] = {{"cylinders", report.second.cylinders},
                                      {"heads", report.second.heads},
                                      {"sectors", report.second.sectors}};
        j["prove"] = p;
        j["status"] = code == kExitChecked ? "ok" : "failed";
        j["exit"] = code;
        std::fputs((j.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
    } else {
        std::string t;
        auto line = [&t](const std::string& s) { t += s + "\n"; };
        line("Prove        " + in.cfg_path +
             ": every fragment written with INT 13h AH=03h by the proof program under " + emulator_name(opt.prove) +
             ",");
        line(std::string("             on ") + (opt.prove == "qemu" ? "a qcow2 overlay" : "a copy") +
             " of the disk; the image files read back through DOS; the image files on the host are not written");
        line("Emulator     " + er.command);
        line("BIOS         " + bios_line(report));
        for (std::size_t i = 0; i < disks.size(); ++i)
            line("Disk         " + hex(static_cast<unsigned>(disks[i].info.bios), 2) + " " + disks[i].info.path + ", " +
                 std::to_string(disks[i].info.sectors) + " sectors, the emulator's " + (i == 0 ? "first" : "second") +
                 " hard disk");
        t += verification_body(in, v);
        std::fputs(t.c_str(), stdout);
    }
    std::fflush(stdout);
}

int prove(const Options& opt) {
    std::string error;
    if (!configure_disks(opt.disks, error, true)) return refuse(opt, error);
    Inspection in;
    if (!inspect(in, error)) return refuse(opt, error);

    std::vector<ProveDisk> disks;
    error = disks_to_prove(opt, disks);
    if (!error.empty()) return refuse(opt, error);

    std::vector<ListEntry> list = fragment_list(in);
    TempDir dir;
    if (dir.path.empty()) return refuse(opt, std::string("cannot make a temporary directory: ") + std::strerror(errno));
    auto started = std::chrono::steady_clock::now();
    EmulatorRun er;
    Report report;
    Verification v;
    std::map<std::pair<int, std::uint32_t>, std::pair<int, std::uint64_t>> found;
    try {
        Bytes lb = list_bytes(list);
        if (opt.prove == "qemu") {
            // QEMU takes the image as the overlay's backing file, and our
            // lock on it reads to QEMU as a program that shares nothing: the
            // disks are let go for the run and attached again for the judge.
            pc::detach_disks();
            er = run_qemu(dir.path, disks, lb, opt.prove_with);
            for (std::size_t i = 0; i < opt.prove_keep.size(); ++i)
                keep_disk(dir.path, disks[i].copy, opt.prove_keep[i], disks[i].info.sectors);
            if (!configure_disks(opt.disks, error, true)) throw Failure(error);
        } else {
            er = opt.prove == "bochs" ? run_bochs(dir.path, disks, lb, opt.prove_with)
                                      : run_dosbox(dir.path, disks, lb, opt.prove_with);
        }
        report = parse_report(er.output);
        if (er.output.find("LIST ERROR") != std::string::npos || !report.finished)
            throw Failure("the proof program did not finish under " + std::string(emulator_name(opt.prove)) +
                          (er.output.empty() ? "" : ": " + trim(er.output)));
        // Every fragment is written or named as failed.
        for (const ImageCheck& im : in.images) {
            VerifyImage vi;
            vi.number = im.number;
            for (const FragmentCheck& f : im.fragments) vi.fragments.push_back({f.index, "ok", ""});
            v.images.push_back(vi);
        }
        for (auto [index, ah] : report.failed) {
            if (index >= list.size()) continue;
            const ListEntry& e = list[index];
            VerifyFragment& f = v.images[e.image].fragments[e.fragment];
            f.status = "write failed";
            f.detail = ah == 256 ? "holds " + std::to_string(e.sectors) + " sectors, not 1 to 127: not written"
                                 : "INT 13h AH=03h with CX=" + hex(e.cx, 4) + " DX=" + hex(e.dx, 4) +
                                       " failed with status " + hex(ah, 2) + " (" + bios_status_text(ah) + ")";
        }
        v.sectors_written = report.sectors;
        pc::start_write_log(false);
        bring_in(disks, found);
        pc::stop_write_log();
        if (opt.prove != "qemu")
            for (std::size_t i = 0; i < opt.prove_keep.size(); ++i)
                keep_disk(dir.path, disks[i].after, opt.prove_keep[i], disks[i].info.sectors);
    } catch (const Failure& f) {
        return refuse(opt, f.message);
    } catch (const Stopped&) {
        return kExitUnusable;
    }
    judge_writes(in, v, mapwrite_sector, [&found](int image, std::uint32_t index, int& bios, std::uint64_t& lba) {
        auto it = found.find({image, index});
        if (it == found.end()) return false;
        bios = it->second.first;
        lba = it->second.second;
        return true;
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int code = v.ok() ? kExitChecked : kExitMapWrong;

    print_proof(opt, in, v, er, report, disks, seconds, code);
    return code;
}

}   // namespace

}   // namespace front

// --prove qemu: QEMU with SeaBIOS, the proof program on a boot floppy, each
// hard disk as a qcow2 overlay backed by the image, the report on the debug
// console; the overlay's own clusters are what the emulator wrote.
#include "host/checks/prove_emulators.h"
#include "host/checks/qcow2.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace front::prove {

// A path for QEMU's -drive, where a comma is doubled.
std::string qemu_path(const std::string& p) {
    std::string out;
    for (char c : p) out += c == ',' ? std::string(",,") : std::string(1, c);
    return out;
}

namespace {

// Whether this kernel lets a process set up an io_uring.
bool kernel_has_io_uring() {
#ifdef __NR_io_uring_setup
    std::uint8_t params[120] = {};   // struct io_uring_params, zeroed
    long fd = ::syscall(__NR_io_uring_setup, 1, params);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
#else
    return false;
#endif
}

}  // namespace

bool run_qemu(const ProveRun& pr, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& r,
              std::string& error) {
    const std::string& dir = pr.dir;
    if (!need_program("qemu-system-i386", "qemu-system-x86", error)) return false;
    for (const ProveDisk& d : disks)
        if (d.info.container != "raw" && !need_program("qemu-img", "qemu-utils", error)) return false;
    std::vector<std::string> settings;
    if (!words(pr.settings, settings, error)) return false;
    std::string floppy = dir + "/boot.img", out = dir + "/debugcon.txt", log = dir + "/emulator.log";
    if (!write_floppy(floppy, list, error)) return false;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        d.copy = dir + "/disk" + std::to_string(i) + ".qcow2";
        // Over a raw image the overlay is made here, of the image's size;
        // over a VHD qemu-img makes it, of the size QEMU reads its footer as.
        struct stat st{};
        std::string why;
        if (d.info.container == "raw") {
            if (::stat(d.absolute.c_str(), &st) != 0 ||
                !make_qcow2_overlay(d.copy, static_cast<std::uint64_t>(st.st_size), d.absolute, "raw", why)) {
                error = "could not make an overlay of " + d.info.path + ": " +
                        (why.empty() ? std::string(std::strerror(errno)) : why);
                return false;
            }
        } else if (!run(pr, {"qemu-img", "create", "-q", "-f", "qcow2", "-b", d.absolute, "-F", "vpc", d.copy}, log, 60)
                        .ok()) {
            error = "qemu-img could not make an overlay of " + d.info.path + ": " + tail_of(log);
            return false;
        }
    }
    auto command = [&](bool uring) {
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
                           ",cache.writeback=off,cache.no-flush=on" + (uring ? ",aio=io_uring" : ""));
        }
        for (const char* a : {"-boot", "a", "-debugcon"}) argv.push_back(a);
        argv.push_back("file:" + out);
        for (const char* a : {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"}) argv.push_back(a);
        for (const std::string& w : settings) argv.push_back(w);
        return argv;
    };
    // With io_uring where the kernel offers it, QEMU hands each sector the
    // BIOS writes to the kernel itself rather than to a thread of its pool:
    // the writes take a tenth less time. A QEMU that cannot use it (built
    // without it, or kept from it) is run again without.
    bool uring = kernel_has_io_uring();
    RunResult st;
    for (;;) {
        std::vector<std::string> argv = command(uring);
        r.command = shown_command(argv);
        st = run(pr, argv, log, pr.timeout);
        if (!ended_in_time("QEMU", pr, st, error)) return false;
        r.output = text_of(out);
        if (!uring || !r.output.empty() || text_of(log).find("io_uring") == std::string::npos) break;
        uring = false;
    }
    // The program ends QEMU through isa-debug-exit, with status 1 (as QEMU
    // ends on a bad option too): the report tells.
    if (r.output.find("DONE") == std::string::npos && r.output.find("LIST ERROR") == std::string::npos) {
        error = ended_early("QEMU", st, tail_of(log),
                            "try qemu-system-i386 -version, reinstall the package qemu-system-x86 if it fails, and "
                            "check the options of --prove-with");
        return false;
    }
    for (std::size_t i = 0; i < disks.size(); ++i) {
        ProveDisk& d = disks[i];
        // What the overlay itself holds is all that was written: its own
        // clusters, without its backing file, into a sparse file that holds
        // only what the emulator wrote (and the rest of the clusters it
        // wrote into), never a copy of the whole image.
        d.after = dir + "/after" + std::to_string(i) + ".img";
        std::string why;
        if (!read_qcow2_overlay(d.copy, d.after, d.ranges, why)) {
            error = "could not read QEMU's overlay of " + d.info.path + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace front::prove

// --prove qemu against QEMU's own start and exit on a 32 MB disk: a boot
// floppy of one sector that ends QEMU at once (isa-debug-exit), with the
// machine options --prove gives and the disk as a writable IDE drive (on a
// copy of it). Whole processes in rounds that alternate their order.
// Printed: minimum and median of each and their ratio (at most 4 wanted).
//
//   prove_floor_bench [--rounds N]
#include "bench/rounds.h"
#include "platform/disks/disks.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 11);
    std::string dir = fixture::temp_dir(), disk = dir + "/disk.img", copy = dir + "/copy.img",
                floppy = dir + "/exit.img", error;
    if (!pc::create_disk_image(disk, 32ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string exe = ZEM_SETUP_EXE;
    if (rounds::run({exe, "--disk", disk, "--keys", "Space Alt+I Enter Enter Esc"}).status != 0) {
        std::fprintf(stderr, "Install on %s failed\n", disk.c_str());
        return 1;
    }
    // MOV AL,0; OUT F4h,AL; HLT; JMP $-1, and the boot signature.
    std::vector<std::uint8_t> boot(1474560, 0);
    const std::uint8_t code[] = {0xB0, 0x00, 0xE6, 0xF4, 0xF4, 0xEB, 0xFD};
    std::copy(std::begin(code), std::end(code), boot.begin());
    boot[510] = 0x55;
    boot[511] = 0xAA;
    fixture::write_file(floppy, boot);
    const std::vector<std::string> qemu = {"qemu-system-i386", "-nodefaults", "-machine", "pc", "-m", "16",
                                           "-display", "none", "-no-reboot",
                                           "-drive", "file=" + floppy + ",format=raw,if=floppy,index=0",
                                           "-drive", "file=" + copy + ",format=raw,if=ide,index=0",
                                           "-boot", "a", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    auto times = rounds::alternate(
        count, {{"--prove qemu",
                 [&] {
                     rounds::Proc p = rounds::run({exe, "--disk", disk, "--prove", "qemu"});
                     return p.status == 0 ? p.seconds : -1.0;
                 }},
                {"QEMU's start and exit",
                 [&] {
                     if (!rounds::copy_image(disk, copy)) return -1.0;
                     rounds::Proc p = rounds::run(qemu);
                     return p.status == 1 ? p.seconds : -1.0;   // isa-debug-exit with 0: status 1
                 }}});
    if (times.empty()) return 1;
    rounds::Stats prove = rounds::stats(times["--prove qemu"]), start = rounds::stats(times["QEMU's start and exit"]);
    std::printf("32 MB disk, one image file (%d rounds):\n", count);
    rounds::print("--prove qemu", prove);
    rounds::print("QEMU's start and exit", start);
    bool near = prove.median <= 4 * start.median;
    std::printf("  --prove qemu / QEMU's start and exit: min %.2f, median %.2f (at most 4): %s\n",
                prove.min / start.min, prove.median / start.median, near ? "ok" : "SLOWER");
    return near ? 0 : 1;
}

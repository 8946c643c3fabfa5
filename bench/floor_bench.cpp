// Install against the least durable work of an Install (install_floor: the
// boot sector, one FAT copy, the root and every directory read once; the
// file's clusters, the FAT sectors it touched in each copy and its entry
// written; one fdatasync) and against mcopy made durable (mcopy, then
// sync --data of the image), on three disks: a full 2 GB FAT16 drive of
// 65,524 one-cluster files, an empty 2 GB hard disk and a 32 MB one.
// Beside them, for where the time goes, the ordered floor: install_floor
// writing ZEM.CFG too, in the order the program's DOS keeps (each file's
// data and FAT flushed before its entry, three flushes in all).
//
// Whole processes, in rounds in which they take turns in an order that
// alternates from round to round; each on a fresh copy of the disk that is
// flushed before its run, so that no run's flush also flushes the copy.
// Printed: minimum and median of each and Install's ratios to its peers;
// with --instructions, also the instructions each executes (callgrind).
//
//   floor_bench [--rounds N] [--dir DIR] [--instructions]
// --dir keeps the pristine disks in DIR and uses them again.
#include "bench/rounds.h"
#include "platform/disks/disks.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kImageFile = 768 * 1024;   // ZEM1.IMG with 640 KB of memory
constexpr std::uint64_t kConfigFile = 237;          // ZEM.CFG with the map of one image file
const char* const kInstallKeys = "Space Alt+I Enter Enter Esc";

std::string floor_exe() { return std::string(ZEM_BINARY_DIR) + "/bench/install_floor"; }

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The byte offset of the drive in `image`: 0 for a bare partition, else the
// first partition's start.
std::uint64_t drive_offset(const std::string& image) {
    std::uint8_t s[512] = {};
    int fd = ::open(image.c_str(), O_RDONLY);
    bool got = fd >= 0 && ::pread(fd, s, sizeof s, 0) == static_cast<ssize_t>(sizeof s);
    if (fd >= 0) ::close(fd);
    if (!got) return 0;
    unsigned bps = s[11] | s[12] << 8;
    if (bps == 512 && s[13] != 0 && s[16] != 0) return 0;
    return std::uint64_t{s[0x1C6] | s[0x1C7] << 8 | s[0x1C8] << 16 | static_cast<std::uint32_t>(s[0x1C9]) << 24} * 512;
}

// A copy of `from` at `to`, flushed to the disk.
bool fresh_copy(const std::string& from, const std::string& to) {
    return rounds::copy_image(from, to) && rounds::run({"sync", "--data", to}).status == 0;
}

double timed(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    rounds::Proc p = rounds::run(args, env);
    return p.status == 0 ? p.seconds : -1.0;
}

// The instructions a run executes, or -1 (callgrind's total "Ir").
long long instructions(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env = {}) {
    std::string out = dir + "/callgrind.out";
    std::vector<std::string> all = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
    all.insert(all.end(), args.begin(), args.end());
    if (rounds::run(all, env).status != 0) return -1;
    std::string text = fixture::read_text(out);
    auto at = text.find("\nsummary: ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 10);
}

struct Disk {
    const char* name;
    std::string pristine;
    const char* geometry;   // appended to --disk: where the default does not reach the free clusters
};

}  // namespace

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 11);
    std::string dir;
    bool count_instructions = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dir" && i + 1 < argc) dir = argv[i + 1];
        if (std::string(argv[i]) == "--instructions") count_instructions = true;
    }
    if (dir.empty()) dir = fixture::temp_dir();
    // The full drive's free clusters are its last 32: its default geometry
    // (520 cylinders of 128 heads and 63 sectors, what the boot sector says)
    // stops 804 sectors short of its end, and Install would refuse them.
    std::vector<Disk> disks = {{"full 2 GB FAT16, 65,524 one-cluster files", dir + "/full2g.img", ",521/128/63"},
                               {"empty 2 GB", dir + "/empty2g.img", ""},
                               {"32 MB", dir + "/32m.img", ""}};
    std::string error;
    rounds::FullDisk full;
    if (!exists(disks[0].pristine) && !rounds::make_full(disks[0].pristine, 2097042, 64, 65524, false, 32, full))
        return 1;
    if ((!exists(disks[1].pristine) && !pc::create_disk_image(disks[1].pristine, 2048ull << 20, error)) ||
        (!exists(disks[2].pristine) && !pc::create_disk_image(disks[2].pristine, 32ull << 20, error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string host_file = dir + "/ZEM1.IMG", work = dir + "/work.img";
    fixture::write_file(host_file, std::vector<std::uint8_t>(kImageFile, 0));

    bool ok = true;
    for (const Disk& d : disks) {
        std::string target = "::/ZEM1.IMG", image = work + "@@" + std::to_string(drive_offset(d.pristine));
        std::vector<std::string> install = {ZEM_SETUP_EXE, "--disk", work + d.geometry, "--keys", kInstallKeys},
                                 floor = {floor_exe(), work, std::to_string(kImageFile), "ZEM1.IMG"},
                                 ordered = {floor_exe(), work, std::to_string(kImageFile), "ZEM1.IMG", "ZEM.CFG",
                                            std::to_string(kConfigFile)},
                                 mcopy = {"mcopy", "-i", image, host_file, target};
        auto times = rounds::alternate(
            count, {{"Install", [&] { return fresh_copy(d.pristine, work) ? timed(install) : -1.0; }},
                    {"the floor", [&] { return fresh_copy(d.pristine, work) ? timed(floor) : -1.0; }},
                    {"the ordered floor", [&] { return fresh_copy(d.pristine, work) ? timed(ordered) : -1.0; }},
                    {"mcopy, sync --data",
                     [&] {
                         if (!fresh_copy(d.pristine, work)) return -1.0;
                         auto t0 = std::chrono::steady_clock::now();
                         if (timed(mcopy, rounds::kMtoolsEnv) < 0 || timed({"sync", "--data", work}) < 0) return -1.0;
                         return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                     }}});
        if (times.empty()) return 1;
        rounds::Stats in = rounds::stats(times["Install"]), fl = rounds::stats(times["the floor"]),
                      od = rounds::stats(times["the ordered floor"]), mc = rounds::stats(times["mcopy, sync --data"]);
        std::printf("%s (%d rounds):\n", d.name, count);
        rounds::print("Install", in);
        rounds::print("the floor", fl);
        rounds::print("the ordered floor", od);
        rounds::print("mcopy, sync --data", mc);
        bool near = in.median <= 1.3 * fl.median, durable = in.median <= mc.median;
        std::printf("  Install / the floor: min %.2f, median %.2f (at most 1.3): %s\n", in.min / fl.min,
                    in.median / fl.median, near ? "ok" : "SLOWER");
        std::printf("  Install / mcopy, sync --data: min %.2f, median %.2f (at most 1.0): %s\n", in.min / mc.min,
                    in.median / mc.median, durable ? "ok" : "SLOWER");
        std::printf("  the ordered floor / the floor: min %.2f, median %.2f; Install / the ordered floor: min %.2f, "
                    "median %.2f\n",
                    od.min / fl.min, od.median / fl.median, in.min / od.min, in.median / od.median);
        ok = ok && near && durable;
        if (count_instructions) {
            long long a = fresh_copy(d.pristine, work) ? instructions(install, dir) : -1;
            long long b = fresh_copy(d.pristine, work) ? instructions(floor, dir) : -1;
            std::printf("  instructions: Install %.2f M, the floor %.2f M (%.1fx)\n", static_cast<double>(a) / 1e6,
                        static_cast<double>(b) / 1e6, static_cast<double>(a) / static_cast<double>(b));
        }
    }
    ::unlink(work.c_str());
    return ok ? 0 : 1;
}

// Reading and checking fully fragmented FAT16 drives through Read_subs: the
// time per cluster at 4,096, 16,384 and 65,524 clusters, with the rank
// directory and without it (the scan), in this process; and on the largest
// image a whole process that attaches it and runs Read_subs once (this
// program, started again with --read-subs IMAGE) against fsck.fat -n, taking
// turns in rounds in an order that alternates from round to round.
//
// "Fully fragmented": every file is cut into fragments of two clusters and
// no two fragments of a file are adjacent, 64 files taking turns over the
// whole drive. Half the clusters are then in the jump state, as many as one
// far-heap block of jump table can hold on the largest FAT16.
#include "bench/rounds.h"
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Image {
    std::string path;
    char letter;
    std::uint32_t clusters;
};
std::vector<Image> images;

// mkfs.fat sizes (KB) that give exactly these cluster counts with one
// sector per cluster, 4 reserved sectors, 512 root entries, no alignment.
constexpr struct {
    std::uint32_t clusters, kb;
} kSizes[] = {{4096, 2083}, {16384, 8275}, {65524, 33036}};

bool make_fragmented(const std::string& path, std::uint32_t clusters, std::uint32_t kb) {
    dfix::Fs fs = dfix::make_fs(path, 16, kb, "-a -s 1 -R 4 -r 512", "", 0);
    if (fs.clusters != clusters) {
        std::fprintf(stderr, "%s: %u clusters, not %u\n", path.c_str(), fs.clusters, clusters);
        return false;
    }
    std::vector<std::uint32_t> fat = fs.fat_copy();
    const std::uint32_t kDirs = 8, kFiles = 64;
    // Directories on clusters 2-9, each holding 8 files.
    std::vector<std::vector<std::uint32_t>> chains(kFiles);
    for (std::uint32_t c = 2 + kDirs, pair = 0; c + 1 < fs.entries(); c += 2, ++pair) {
        chains[pair % kFiles].push_back(c);
        chains[pair % kFiles].push_back(c + 1);
    }
    for (auto& chain : chains)
        for (std::size_t i = 0; i < chain.size(); ++i) fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0xFFFF;
    std::vector<dfix::Fs::Entry> root;
    for (std::uint32_t d = 0; d < kDirs; ++d) {
        fat[2 + d] = 0xFFFF;
        root.push_back({"DIR" + std::to_string(d), 0x10, 2 + d, 0});
        std::vector<dfix::Fs::Entry> files;
        for (std::uint32_t f = d * 8; f < d * 8 + 8; ++f)
            files.push_back({"FILE" + std::to_string(f) + ".DAT", 0x20, chains[f][0],
                             static_cast<std::uint32_t>(chains[f].size()) * 512});
        fs.write_dir(2 + d, 0, {2 + d}, files);
    }
    fs.write_dir(0, 0, {}, root);
    fs.write_fat(fat);
    std::string report;
    if (fixture::fsck(path, 0, &report) != 0) {
        std::fprintf(stderr, "%s: fsck.fat -n finds faults:\n%s\n", path.c_str(), report.c_str());
        return false;
    }
    return true;
}

void read_subs(benchmark::State& state, std::size_t index, bool scan) {
    const Image& img = images[index];
    for (auto _ : state) {
        // The allocations of Read_fat: Read_disk's sector, the compact table,
        // the FAT buffer, then the rank directory (refused for the scan).
        if (scan) pc::machine().fail_allocation(4, false);
        int r = Read_subs(img.letter);
        if (r != 1 || sub_count != 9 || stop < img.clusters / 2 - 70) {
            state.SkipWithError("Read_subs did not read the drive");
            break;
        }
        if (scan && fat_rank_) {
            state.SkipWithError("the rank directory was not refused");
            break;
        }
    }
    state.counters["clusters"] = img.clusters;
    state.counters["jumps"] = stop;
    state.counters["per_cluster"] =
        benchmark::Counter(static_cast<double>(img.clusters), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

// Keeps the mean real time per iteration of every run, for the verdict.
class Keeper : public benchmark::ConsoleReporter {
public:
    Keeper() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    use_stdout_only_ = 1;
    // The child of the whole-process comparison: Read_subs once on IMAGE.
    if (argc == 3 && std::string(argv[1]) == "--read-subs") {
        std::string error;
        if (!pc::attach_image(argv[2], {}, error)) return 2;
        return Read_subs('C') == 1 && sub_count == 9 ? 0 : 1;
    }
    const int count = rounds::rounds_of(argc, argv, 15);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") {
            // Not Google Benchmark's: taken out before it reads the rest.
            for (int k = i; k + 2 <= argc; ++k) argv[k] = argv[k + 2];
            argc -= 2;
            break;
        }
    std::string dir = fixture::temp_dir();
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        std::string path = dir + "/frag" + std::to_string(kSizes[i].clusters) + ".img";
        if (!make_fragmented(path, kSizes[i].clusters, kSizes[i].kb)) return 1;
        std::string error;
        if (!pc::attach_image(path, {}, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        images.push_back({path, static_cast<char>('C' + i), kSizes[i].clusters});
    }

    for (std::size_t i = 0; i < images.size(); ++i)
        benchmark::RegisterBenchmark(("Read_subs/" + std::to_string(images[i].clusters)).c_str(),
                                     [i](benchmark::State& s) { read_subs(s, i, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    // Without the rank directory (the scan).
    for (std::size_t i = 0; i < images.size(); ++i)
        benchmark::RegisterBenchmark(("Read_subs_scan/" + std::to_string(images[i].clusters)).c_str(),
                                     [i](benchmark::State& s) { read_subs(s, i, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(5);

    benchmark::Initialize(&argc, argv);
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();

    // The verdict.
    auto time_of = [&](const std::string& name) {
        auto it = keeper.seconds.find(name);
        return it == keeper.seconds.end() ? -1.0 : it->second;
    };
    bool ok = true;
    std::printf("\nRead_subs, time per cluster:\n");
    double smallest = 0, largest = 0;
    for (const Image& img : images) {
        double t = time_of("Read_subs/" + std::to_string(img.clusters) + "/real_time");
        double per = t / img.clusters * 1e9;
        std::printf("  %6u clusters: %9.3f ms  %7.1f ns per cluster", img.clusters, t * 1e3, per);
        double s = time_of("Read_subs_scan/" + std::to_string(img.clusters) + "/iterations:5/real_time");
        if (s > 0) std::printf("   (scan without rank directory: %9.3f ms, %7.1f ns per cluster)", s * 1e3, s / img.clusters * 1e9);
        std::printf("\n");
        if (&img == &images.front()) smallest = per;
        if (&img == &images.back()) largest = per;
    }
    double ratio = smallest > 0 ? largest / smallest : 0;
    bool within = ratio > 0 && ratio <= 1.5;
    ok = ok && within;
    std::printf("  largest / smallest per cluster: %.2f (at most 1.5): %s\n", ratio, within ? "ok" : "TOO SLOW");
    double scan_small = time_of("Read_subs_scan/4096/iterations:5/real_time") / 4096,
           scan_large = time_of("Read_subs_scan/65524/iterations:5/real_time") / 65524;
    if (scan_small > 0 && scan_large > 0) {
        bool linear = scan_large / scan_small <= 1.5;
        ok = ok && linear;
        std::printf("  the scan, largest / smallest per cluster: %.2f (at most 1.5): %s\n", scan_large / scan_small,
                    linear ? "ok" : "TOO SLOW");
    }

    // Whole process against whole process on the largest drive; this
    // process lets the images go first (they are locked while attached).
    dfix::release_library();
    pc::detach_disks();
    const std::string& largest_image = images.back().path;
    auto timed = [](const std::vector<std::string>& args) {
        rounds::Proc p = rounds::run(args);
        return p.status == 0 ? p.seconds : -1.0;
    };
    auto times = rounds::alternate(count, {{"Read_subs (a process)", [&] { return timed({argv[0], "--read-subs", largest_image}); }},
                                           {"fsck.fat -n", [&] { return timed({"fsck.fat", "-n", largest_image}); }}});
    if (times.empty()) return 1;
    rounds::Stats ours = rounds::stats(times["Read_subs (a process)"]), fsck = rounds::stats(times["fsck.fat -n"]);
    std::printf("65524 clusters, whole processes (%d rounds):\n", count);
    rounds::print("Read_subs (a process)", ours);
    rounds::print("fsck.fat -n", fsck);
    bool faster = ours.median <= fsck.median;
    ok = ok && faster;
    std::printf("  Read_subs / fsck.fat -n: min %.2f, median %.2f: %s\n", ours.min / fsck.min, ours.median / fsck.median,
                faster ? "ok" : "SLOWER THAN FSCK");
    dfix::release_library();
    pc::detach_disks();
    return ok ? 0 : 1;
}

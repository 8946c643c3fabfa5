// Install on full FAT16 disks, and the emulated DOS's first write-open alone.
//
// Drives of 4,096, 16,384 and 65,524 clusters of 2 KB, full but for about
// 1 MB at their end, made (a) of one-cluster files and (b) of file pairs whose
// chains alternate in two-cluster fragments (AABBAABB...), 1,022 files to a
// directory. Install is a run of the program from a key script; the first
// write-open is dos_fopen "wb" on a drive just attached (mount and the check of
// the allocation). Beside them, in the same run and on the same images:
// fsck.fat -n, and mcopy of a file the size of the image file. Printed: the
// time per cluster and its 65,524/4,096 ratio, Install against mcopy plus
// fsck.fat -n, and the peak memory of an Install, also on an empty 2 GB disk.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint32_t kDirClusters = 16;     // 1,024 slots: . and .. and 1,022 files
constexpr std::uint32_t kFreeClusters = 512;   // 1 MB left free at the end
constexpr std::size_t kImageFile = 768 * 1024; // ZEM1.IMG with 640 KB of memory
const char* const kInstallKeys = "Space Alt+I Enter Enter Esc";

// mkfs.fat sizes (KB) that give exactly these cluster counts with 4 sectors
// per cluster, 4 reserved sectors, 512 root entries, no alignment.
constexpr struct {
    std::uint32_t clusters, kb;
} kSizes[] = {{4096, 8227}, {16384, 32851}, {65524, 131322}};

struct Image {
    std::string kind, pristine, work;
    std::uint32_t clusters;
    std::string tag() const { return kind + "/" + std::to_string(clusters); }
};
std::vector<Image> images;
std::string host_file;                   // the file mcopy copies
std::map<std::string, double> seconds;   // mean time of each benchmark's last run

bool make_full(const std::string& path, std::uint32_t kb, std::uint32_t want, bool fragments) {
    dfix::Fs fs = dfix::make_fs(path, 16, kb, "-a -s 4 -R 4 -r 512", "", 0);
    if (fs.clusters != want) {
        std::fprintf(stderr, "%s: %u clusters, not %u\n", path.c_str(), fs.clusters, want);
        return false;
    }
    std::vector<std::uint32_t> fat = fs.fat_copy();
    const std::uint32_t slots = kDirClusters * fs.bps * fs.spc / 32 - 2, cluster_bytes = fs.bps * fs.spc;
    const std::uint32_t limit = fs.entries() - kFreeClusters;   // from here on the drive stays free
    const std::uint32_t unit = fragments ? 64 : 1;              // clusters of one step: a pair, or a file
    std::vector<dfix::Fs::Entry> root;
    std::uint32_t c = 2, n = 0;
    auto link = [&](const std::vector<std::uint32_t>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0xFFFF;
    };
    while (c + kDirClusters + unit <= limit) {
        std::vector<std::uint32_t> dir;
        for (std::uint32_t k = 0; k < kDirClusters; ++k) dir.push_back(c++);
        link(dir);
        std::vector<dfix::Fs::Entry> files;
        while (files.size() + (fragments ? 2 : 1) <= slots && c + unit <= limit) {
            if (!fragments) {
                fat[c] = 0xFFFF;
                files.push_back({"F" + std::to_string(n++) + ".DAT", 0x20, c++, cluster_bytes});
                continue;
            }
            std::vector<std::uint32_t> a, b;
            for (std::uint32_t k = 0; k < unit; k += 4) {
                a.insert(a.end(), {c + k, c + k + 1});
                b.insert(b.end(), {c + k + 2, c + k + 3});
            }
            link(a);
            link(b);
            files.push_back({"F" + std::to_string(n++) + ".DAT", 0x20, a[0], unit / 2 * cluster_bytes});
            files.push_back({"F" + std::to_string(n++) + ".DAT", 0x20, b[0], unit / 2 * cluster_bytes});
            c += unit;
        }
        fs.write_dir(dir[0], 0, dir, files);
        root.push_back({"DIR" + std::to_string(root.size()), 0x10, dir[0], 0});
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

// A run of a host program, its output discarded: wall time and exit status.
struct Proc {
    double seconds = 0;
    int status = -1;
};

Proc run(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
    std::vector<std::string> env_strings(env_extra);
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Proc p;
    pid_t pid;
    auto t0 = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return p;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return p;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return p;
}

bool restore(const Image& img) {
    return fixture::shell("cp --sparse=always '" + img.pristine + "' '" + img.work + "'") == 0;
}

const std::vector<std::string> kMtoolsEnv = {"MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=1", "MTOOLSRC=/dev/null"};

Proc install(const std::string& image) { return run({ZEM_SETUP_EXE, "--disk", image, "--keys", kInstallKeys}); }

// The peak memory of an Install in KB, as time(1) reports it (a child of this
// large process would count this one's pages, taken over until its exec),
// or -1.
long install_peak_kb(const std::string& image, const std::string& report) {
    Proc p = run({"time", "-f", "%M", "-o", report, ZEM_SETUP_EXE, "--disk", image, "--keys", kInstallKeys});
    std::vector<std::uint8_t> text = fixture::whole_file(report);
    if (p.status != 0 || text.empty()) return -1;
    return std::strtol(std::string(text.begin(), text.end()).c_str(), nullptr, 10);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void per_cluster(benchmark::State& state, std::uint32_t clusters) {
    state.counters["clusters"] = clusters;
    state.counters["per_cluster"] = benchmark::Counter(
        static_cast<double>(clusters), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each round runs the peers right after the Install, on the same image as it
// was, so that all three meet the same load of the machine. The verdict takes
// medians, which a busy machine moves less than means.
void bench_install(benchmark::State& state, const Image& img) {
    std::vector<double> ours, mcopy, fsck;
    for (auto _ : state) {
        Proc i, m, f;
        bool ok = restore(img) && (i = install(img.work)).status == 0 && restore(img) &&
                  (m = run({"mcopy", "-i", img.work, host_file, "::/ZEM1.IMG"}, kMtoolsEnv)).status == 0 &&
                  (f = run({"fsck.fat", "-n", img.pristine})).status == 0;
        if (!ok) {
            state.SkipWithError("Install, mcopy or fsck.fat -n failed");
            return;
        }
        state.SetIterationTime(i.seconds);
        ours.push_back(i.seconds);
        mcopy.push_back(m.seconds);
        fsck.push_back(f.seconds);
    }
    seconds["Install/" + img.tag()] = median(ours);
    seconds["mcopy/" + img.tag()] = median(mcopy);
    seconds["fsck.fat -n/" + img.tag()] = median(fsck);
    state.counters["mcopy_ms"] = median(mcopy) * 1e3;
    state.counters["fsck_ms"] = median(fsck) * 1e3;
    per_cluster(state, img.clusters);
}

void bench_first_open(benchmark::State& state, const Image& img) {
    if (!restore(img)) {
        state.SkipWithError("the image could not be copied");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        std::string error;
        if (!pc::attach_image(img.work, false, nullptr, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        DosFile* f = dos_fopen("C:\\NEW.BIN", "wb");
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The empty file goes again: the drive is as it was for the next round.
        bool ok = f && dos_fclose(f) == 0 && dos_remove("C:\\NEW.BIN") == 0;
        pc::detach_disks();
        if (!ok) {
            state.SkipWithError("the write-open failed");
            return;
        }
        state.SetIterationTime(t);
        times.push_back(t);
    }
    seconds["FirstWriteOpen/" + img.tag()] = median(times);
    per_cluster(state, img.clusters);
}

double time_of(const std::string& name) {
    auto it = seconds.find(name);
    return it == seconds.end() ? -1.0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = fixture::temp_dir();
    host_file = dir + "/ZEM1.IMG";
    fixture::write_file(host_file, fixture::pattern(kImageFile, 1));
    for (bool fragments : {false, true})
        for (const auto& size : kSizes) {
            Image img{fragments ? "fragments" : "one-cluster", "", "", size.clusters};
            img.pristine = dir + "/" + img.kind + std::to_string(size.clusters) + ".img";
            img.work = img.pristine + ".work";
            if (!make_full(img.pristine, size.kb, size.clusters, fragments)) return 1;
            // The program's Install must succeed here before it is timed.
            if (!restore(img) || install(img.work).status != 0 ||
                fixture::mtools("mdir -a -i '" + img.work + "' ::/ZEM1.IMG") != 0) {
                std::fprintf(stderr, "%s: Install did not make ZEM1.IMG\n", img.tag().c_str());
                return 1;
            }
            images.push_back(img);
        }

    for (const Image& img : images) {
        auto reg = [&](const char* what, void (*fn)(benchmark::State&, const Image&)) {
            benchmark::RegisterBenchmark((std::string(what) + "/" + img.tag()).c_str(),
                                         [fn, &img](benchmark::State& s) { fn(s, img); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        };
        reg("Install", bench_install);
        reg("FirstWriteOpen", bench_first_open);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The verdict, over what ran (a --benchmark_filter may leave some out).
    bool ok = true;
    std::printf("\nMedian times.\n");
    for (const char* kind : {"one-cluster", "fragments"}) {
        std::printf("%s files:\n", kind);
        for (const char* what : {"Install", "FirstWriteOpen"}) {
            double smallest = time_of(std::string(what) + "/" + kind + "/4096") / 4096,
                   largest = time_of(std::string(what) + "/" + kind + "/65524") / 65524;
            if (smallest <= 0 || largest <= 0) continue;
            std::printf("  %s, time per cluster:", what);
            for (const auto& size : kSizes)
                std::printf("  %u: %.1f ns", size.clusters,
                            time_of(std::string(what) + "/" + kind + "/" + std::to_string(size.clusters)) /
                                size.clusters * 1e9);
            bool within = largest / smallest <= 1.5;
            ok = ok && within;
            std::printf("; 65524/4096: %.2f (at most 1.5): %s\n", largest / smallest, within ? "ok" : "TOO SLOW");
            // Install has a fixed part (the program's start, 768 KB written):
            // the time each further cluster adds shows the growth alone.
            std::printf("    added per added cluster:");
            for (std::size_t i = 1; i < std::size(kSizes); ++i) {
                auto name = [&](std::size_t k) {
                    return std::string(what) + "/" + kind + "/" + std::to_string(kSizes[k].clusters);
                };
                std::printf("  %u to %u: %.1f ns", kSizes[i - 1].clusters, kSizes[i].clusters,
                            (time_of(name(i)) - time_of(name(i - 1))) / (kSizes[i].clusters - kSizes[i - 1].clusters) *
                                1e9);
            }
            std::printf("\n");
        }
        for (const auto& size : kSizes) {
            std::string tag = std::string(kind) + "/" + std::to_string(size.clusters);
            double ours = time_of("Install/" + tag), fsck = time_of("fsck.fat -n/" + tag),
                   mcopy = time_of("mcopy/" + tag);
            if (ours <= 0 || fsck <= 0 || mcopy <= 0) continue;
            bool faster = ours < fsck + mcopy;
            ok = ok && faster;
            const Image* img = nullptr;
            for (const Image& i : images)
                if (i.tag() == tag) img = &i;
            long peak = img && restore(*img) ? install_peak_kb(img->work, dir + "/peak.txt") : -1;
            ok = ok && peak > 0;
            std::printf("  %5u clusters: Install %.2f ms, mcopy %.2f ms + fsck.fat -n %.2f ms: Install / (mcopy + "
                        "fsck.fat -n) %.2f: %s; peak memory of Install %ld KB\n",
                        size.clusters, ours * 1e3, mcopy * 1e3, fsck * 1e3, ours / (fsck + mcopy),
                        faster ? "ok" : "SLOWER", peak);
        }
    }
    // Peak memory of an Install on an empty 2 GB disk.
    std::string big = dir + "/2g.img", error;
    if (!pc::create_disk_image(big, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    long peak = install_peak_kb(big, dir + "/peak.txt");
    bool small = peak > 0 && peak <= 5 * 1024;
    ok = ok && small;
    std::printf("\nInstall on an empty 2 GB disk: peak memory %ld KB (at most 5120): %s\n", peak,
                small ? "ok" : peak < 0 ? "FAILED" : "TOO LARGE");
    return ok ? 0 : 1;
}

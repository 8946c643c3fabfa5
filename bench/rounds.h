// What the benchmarks that time whole processes share: a process run without
// a shell (its output discarded) with its wall time, CPU time and the bytes
// it read; rounds in which the contenders take turns, in an order that
// alternates from round to round, so that each meets the same load of the
// machine; and the minimum and median of what they measured.
#pragma once

#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace rounds {

struct Proc {
    double seconds = 0;   // wall time from the spawn to the exit
    int status = -1;      // the exit status, -1 when it did not exit
    long long rchar = -1; // bytes it read (read, pread: /proc/PID/io)
    double cpu = -1;      // user and system CPU seconds, its own and those of the children it waited for
};

// Runs `args` (argv[0] looked up in PATH) with `env_extra` before the
// environment, standard input, output and error on /dev/null.
inline Proc run(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
    std::vector<std::string> env_strings(env_extra);
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    Proc p;
    pid_t pid;
    auto t0 = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&io);
    if (rc != 0) return p;
    // Waited for without reaping first: the exited process's counts can
    // still be read then.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return p;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // (Its size reads as 0: read to its end.)
    std::string io_text;
    if (FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, io)) > 0;) io_text.append(chunk, n);
        std::fclose(io);
    }
    if (auto at = io_text.find("rchar: "); at != std::string::npos) p.rchar = std::atoll(io_text.c_str() + at + 7);
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid) return p;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    p.cpu = sec(use.ru_utime) + sec(use.ru_stime);
    return p;
}

// The peak memory of a run in KB, as time(1) reports it (a child of this
// process would count the pages it borrowed until its exec), or -1.
inline long peak_kb(const std::vector<std::string>& args, const std::string& report,
                    const std::vector<std::string>& env_extra = {}) {
    std::vector<std::string> all = {"time", "-f", "%M", "-o", report};
    all.insert(all.end(), args.begin(), args.end());
    Proc p = run(all, env_extra);
    std::vector<std::uint8_t> text = fixture::whole_file(report);
    if (p.status != 0 || text.empty()) return -1;
    return std::strtol(std::string(text.begin(), text.end()).c_str(), nullptr, 10);
}

struct Stats {
    double min = -1, median = -1;
};
inline Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// A contender: its name and one timed run (seconds; negative when it failed).
struct Step {
    std::string name;
    std::function<double()> once;
};

// `count` rounds; in each every step runs once, forward in even rounds and
// backward in odd ones. The seconds of each step by name; empty when a run
// failed (its name is printed).
inline std::map<std::string, std::vector<double>> alternate(int count, const std::vector<Step>& steps) {
    std::map<std::string, std::vector<double>> out;
    for (int r = 0; r < count; ++r)
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const Step& s = steps[r % 2 ? steps.size() - 1 - k : k];
            double t = s.once();
            if (t < 0) {
                std::fprintf(stderr, "failed: %s\n", s.name.c_str());
                return {};
            }
            out[s.name].push_back(t);
        }
    return out;
}

// "name  min 4.21 ms  median 4.40 ms"
inline void print(const std::string& name, const Stats& s) {
    std::printf("  %-34s min %8.2f ms  median %8.2f ms\n", name.c_str(), s.min * 1e3, s.median * 1e3);
}

// The rounds from the command line (--rounds N), else `fallback`.
inline int rounds_of(int argc, char** argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

const std::vector<std::string> kMtoolsEnv = {"MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=1", "MTOOLSRC=/dev/null"};

// A copy of `from` at `to`, holes kept.
inline bool copy_image(const std::string& from, const std::string& to) {
    return run({"cp", "--sparse=always", from, to}).status == 0;
}

// A full FAT16 drive made by mkfs.fat (a bare partition, 4 reserved sectors,
// 512 root entries, no alignment) of `kb` KB and `spc` sectors a cluster:
// directories of 1,024 slots (. and .., then files) from cluster 2 on, each
// followed by its files, until `free_at_end` clusters are left; the files of
// one cluster each (`fragments` false) or pairs whose chains alternate in
// two-cluster fragments over 64 clusters (AABBAABB...). Checked with
// fsck.fat -n. The bytes of one FAT copy, the root and every directory
// cluster, read once, in `structure_bytes`.
struct FullDisk {
    std::uint32_t clusters = 0, files = 0, directories = 0;
    std::uint64_t structure_bytes = 0;
};
inline bool make_full(const std::string& path, std::uint32_t kb, std::uint32_t spc, std::uint32_t want_clusters,
                      bool fragments, std::uint32_t free_at_end, FullDisk& out) {
    dfix::Fs fs = dfix::make_fs(path, 16, kb, "-a -s " + std::to_string(spc) + " -R 4 -r 512", "", 0);
    if (fs.clusters != want_clusters) {
        std::fprintf(stderr, "%s: %u clusters, not %u\n", path.c_str(), fs.clusters, want_clusters);
        return false;
    }
    std::vector<std::uint32_t> fat = fs.fat_copy();
    const std::uint32_t cluster_bytes = fs.bps * fs.spc;
    const std::uint32_t dir_clusters = std::max<std::uint32_t>(1, 32768 / cluster_bytes);
    const std::uint32_t slots = dir_clusters * cluster_bytes / 32 - 2;
    const std::uint32_t limit = fs.entries() - free_at_end;   // from here on the drive stays free
    const std::uint32_t unit = fragments ? 64 : 1;            // clusters of one step: a pair, or a file
    std::vector<dfix::Fs::Entry> root;
    std::uint32_t c = 2, n = 0;
    auto link = [&](const std::vector<std::uint32_t>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0xFFFF;
    };
    while (c + dir_clusters + unit <= limit && root.size() < fs.root_entries) {
        std::vector<std::uint32_t> dir;
        for (std::uint32_t k = 0; k < dir_clusters; ++k) dir.push_back(c++);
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
    out.clusters = fs.clusters;
    out.files = n;
    out.directories = static_cast<std::uint32_t>(root.size());
    out.structure_bytes = std::uint64_t{fs.fat_sectors} * fs.bps + std::uint64_t{fs.root_entries} * 32 +
                          std::uint64_t{out.directories} * dir_clusters * cluster_bytes;
    return true;
}

}  // namespace rounds

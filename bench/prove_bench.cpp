// --prove on each emulator against --verify and Install on a 2 GB disk with
// two image files, measured in one run: the disk is installed once (zemsetup
// with a key script), then each round runs --verify and --prove qemu, bochs
// and dosbox on it. Prints the times and their ratios to Install.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program without a shell, its output to /dev/null; the seconds it took.
double run(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid;
    int status = -1;
    bool ok = posix_spawn(&pid, argv[0], &io, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
              WIFEXITED(status) && WEXITSTATUS(status) == 0;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&io);
    if (!ok) {
        std::fprintf(stderr, "failed: %s ...\n", args[0].c_str());
        std::exit(1);
    }
    return s;
}

void ProveAgainstVerify(benchmark::State& state) {
    std::string dir = fixture::temp_dir();
    std::string empty = dir + "/empty.img", disk = dir + "/disk.img";
    std::string error;
    if (!pc::create_disk_image(empty, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    const std::string exe = ZEM_SETUP_EXE;
    const std::vector<std::string> install = {exe, "--disk", disk, "--keys",
                                              "Space Down Enter '2' Enter Alt+I Enter Enter Esc"};
    double install_s = 0, verify_s = 0, prove_s[3] = {0, 0, 0};
    const char* targets[3] = {"qemu", "bochs", "dosbox"};
    for (auto _ : state) {
        run({"/bin/cp", "--sparse=always", empty, disk});
        double a = run(install), b = run({exe, "--disk", disk, "--verify"}), total = a + b;
        install_s += a;
        verify_s += b;
        for (int t = 0; t < 3; ++t) {
            double p = run({exe, "--disk", disk, "--prove", targets[t]});
            prove_s[t] += p;
            total += p;
        }
        state.SetIterationTime(total);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["install_ms"] = 1000 * install_s / n;
    state.counters["verify_ms"] = 1000 * verify_s / n;
    std::printf("Install %.1f ms; --verify %.1f ms (%.2fx Install)", 1000 * install_s / n, 1000 * verify_s / n,
                verify_s / install_s);
    for (int t = 0; t < 3; ++t) {
        state.counters[std::string("prove_") + targets[t] + "_ms"] = 1000 * prove_s[t] / n;
        std::printf("; --prove %s %.1f ms (%.1fx Install)", targets[t], 1000 * prove_s[t] / n, prove_s[t] / install_s);
    }
    std::printf("\n");
}

BENCHMARK(ProveAgainstVerify)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

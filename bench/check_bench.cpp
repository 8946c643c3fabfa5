// The checks against Install on a 2 GB disk with two image files, measured
// in one run: each round makes a fresh copy of the empty disk and installs
// on it (zemsetup with a key script), then runs --inspect and --verify on
// the result as two runs of the program, and then as one run with both.
// Prints the times and the ratios of the checks to Install.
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

void ChecksAgainstInstall(benchmark::State& state) {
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
    const std::vector<std::string> inspect = {exe, "--disk", disk, "--inspect"}, verify = {exe, "--disk", disk, "--verify"},
                                   both = {exe, "--disk", disk, "--inspect", "--verify"};
    double install_s = 0, two_s = 0, one_s = 0;
    for (auto _ : state) {
        run({"/bin/cp", "--sparse=always", empty, disk});
        double a = run(install);
        double b = run(inspect) + run(verify);
        double c = run(both);
        install_s += a;
        two_s += b;
        one_s += c;
        state.SetIterationTime(a + b + c);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["install_ms"] = 1000 * install_s / n;
    state.counters["two_runs_ms"] = 1000 * two_s / n;
    state.counters["one_run_ms"] = 1000 * one_s / n;
    state.counters["ratio_two_runs"] = two_s / install_s;
    state.counters["ratio_one_run"] = one_s / install_s;
    std::printf("Install %.1f ms; --inspect then --verify %.1f ms (%.2fx Install); --inspect --verify in one run "
                "%.1f ms (%.2fx Install); at most 2x expected\n",
                1000 * install_s / n, 1000 * two_s / n, two_s / install_s, 1000 * one_s / n, one_s / install_s);
}

BENCHMARK(ChecksAgainstInstall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

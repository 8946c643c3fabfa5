// --prove on each emulator against --verify and Install on a 2 GB disk with
// two image files. Rounds of whole processes taking turns in an order that
// alternates from round to round: Install on a fresh copy of the empty disk
// (zemsetup with a key script), then --verify and --prove qemu, bochs and
// dosbox on what the last Install left. Printed: minimum and median of each
// and their ratios to Install.
#include "bench/rounds.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 5);
    std::string dir = fixture::temp_dir(), empty = dir + "/empty.img", disk = dir + "/disk.img", error;
    if (!pc::create_disk_image(empty, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string exe = ZEM_SETUP_EXE;
    // The CPU time of each run (the emulator's with it), by the step's name.
    std::map<std::string, std::vector<double>> cpu;
    auto timed = [&cpu](const std::vector<std::string>& args, const std::string& step = "") {
        rounds::Proc p = rounds::run(args);
        if (p.status != 0) return -1.0;
        if (!step.empty()) cpu[step].push_back(p.cpu);
        return p.seconds;
    };
    // The checks need an installed disk even in the first round, whatever
    // the order.
    if (!rounds::copy_image(empty, disk) ||
        timed({exe, "--disk", disk, "--keys", "Space Down Enter '2' Enter Alt+I Enter Enter Esc"}) < 0) {
        std::fprintf(stderr, "Install on %s failed\n", disk.c_str());
        return 1;
    }
    std::vector<rounds::Step> steps = {
        {"Install",
         [&] {
             return rounds::copy_image(empty, disk)
                        ? timed({exe, "--disk", disk, "--keys", "Space Down Enter '2' Enter Alt+I Enter Enter Esc"},
                                "Install")
                        : -1.0;
         }},
        {"--verify", [&] { return timed({exe, "--disk", disk, "--verify"}, "--verify"); }}};
    const char* targets[] = {"qemu", "bochs", "dosbox"};
    for (const char* t : targets) {
        std::string name = std::string("--prove ") + t;
        steps.push_back({name, [&, t, name] { return timed({exe, "--disk", disk, "--prove", t}, name); }});
    }
    auto times = rounds::alternate(count, steps);
    if (times.empty()) return 1;
    std::printf("empty 2 GB disk, two image files (%d rounds):\n", count);
    rounds::Stats in = rounds::stats(times["Install"]), in_cpu = rounds::stats(cpu["Install"]);
    rounds::print("Install", in);
    rounds::print("  CPU", in_cpu);
    for (std::size_t k = 1; k < steps.size(); ++k) {
        rounds::Stats s = rounds::stats(times[steps[k].name]), c = rounds::stats(cpu[steps[k].name]);
        rounds::print(steps[k].name, s);
        std::printf("  %-34s min %.2fx, median %.2fx Install\n", "", s.min / in.min, s.median / in.median);
        rounds::print("  CPU", c);
        std::printf("  %-34s min %.2fx, median %.2fx Install's CPU\n", "", c.min / in_cpu.min, c.median / in_cpu.median);
    }
    return 0;
}

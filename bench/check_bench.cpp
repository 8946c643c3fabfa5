// The checks against Install on 2 GB disks: an empty one (two image files)
// and a full one of 65,524 one-cluster files of 32 KB in 64 directories (one
// image file in the space left). Rounds of whole processes taking turns in
// an order that alternates from round to round: Install on a fresh copy of
// the disk, --inspect, --verify, and both in one run, on what the last Install
// left. Printed: minimum and median of each, the checks against Install, and
// the peak memory of each.
#include "bench/rounds.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 15);
    std::string dir = fixture::temp_dir(), error;
    struct Disk {
        const char* name;
        std::string pristine, work;
        std::vector<std::string> keys;
        const char* geometry;   // appended to --disk: where the default does not reach the free clusters
    };
    std::vector<Disk> disks = {
        {"empty 2 GB disk, two image files", dir + "/empty.img", dir + "/empty.work",
         {"--keys", "Space Down Enter '2' Enter Alt+I Enter Enter Esc"}, ""},
        // Its free clusters are its last 32, beyond the 520 cylinders of its
        // default geometry (what the boot sector says): Install would refuse them.
        {"full 2 GB disk, 65,524 clusters of one-cluster files", dir + "/full.img", dir + "/full.work",
         {"--keys", "Space Alt+I Enter Enter Esc"}, ",521/128/63"},
    };
    if (!pc::create_disk_image(disks[0].pristine, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    rounds::FullDisk full;
    if (!rounds::make_full(disks[1].pristine, 2097042, 64, 65524, false, 32, full)) return 1;

    bool ok = true;
    for (const Disk& d : disks) {
        const std::string exe = ZEM_SETUP_EXE;
        const std::string disk = d.work + d.geometry;
        std::vector<std::string> install = {exe, "--disk", disk};
        install.insert(install.end(), d.keys.begin(), d.keys.end());
        const std::vector<std::string> inspect = {exe, "--disk", disk, "--inspect"},
                                       verify = {exe, "--disk", disk, "--verify"},
                                       both = {exe, "--disk", disk, "--inspect", "--verify"};
        auto timed = [](const std::vector<std::string>& args) {
            rounds::Proc p = rounds::run(args);
            return p.status == 0 ? p.seconds : -1.0;
        };
        auto times = rounds::alternate(
            count, {{"Install", [&] { return rounds::copy_image(d.pristine, d.work) ? timed(install) : -1.0; }},
                    {"--inspect", [&] { return timed(inspect); }},
                    {"--verify", [&] { return timed(verify); }},
                    {"--inspect --verify", [&] { return timed(both); }}});
        if (times.empty()) return 1;
        std::printf("%s (%d rounds):\n", d.name, count);
        rounds::Stats in = rounds::stats(times["Install"]);
        rounds::print("Install", in);
        for (const char* check : {"--inspect", "--verify", "--inspect --verify"}) {
            rounds::Stats s = rounds::stats(times[check]);
            rounds::print(check, s);
            std::printf("  %-34s min %.2fx, median %.2fx Install\n", "", s.min / in.min, s.median / in.median);
            if (std::string(check) != "--inspect --verify") {
                bool lean = s.median <= 1.2 * in.median;
                std::printf("  %-34s at most 1.2x Install (median): %s\n", "", lean ? "ok" : "SLOWER");
                ok = ok && lean;
            }
        }
        for (const std::vector<std::string>* args : {static_cast<const std::vector<std::string>*>(&install), &inspect, &verify}) {
            if (args == &install && !rounds::copy_image(d.pristine, d.work)) return 1;
            long kb = rounds::peak_kb(*args, dir + "/peak.txt");
            bool small = kb > 0 && kb <= 5 * 1024;
            std::printf("  peak memory of %-19s %6ld KB (at most 5120): %s\n",
                        args == &install ? "Install" : args == &inspect ? "--inspect" : "--verify", kb,
                        small ? "ok" : "TOO LARGE");
            ok = ok && small;
        }
    }
    return ok ? 0 : 1;
}

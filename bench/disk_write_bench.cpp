// Two image files of 768 KB written into an empty 2 GB FAT16 disk image: by
// an Install of the program (a whole process, from a key script) and by one
// mcopy of the two files (a whole process), each on a fresh copy of the same
// image, taking turns in rounds in an order that alternates from round to
// round. Printed: minimum and median of each and their ratio.
#include "bench/rounds.h"
#include "platform/dos/dos.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 20);
    constexpr std::size_t kFile = 768 * 1024;
    std::string dir = fixture::temp_dir(), pristine = dir + "/empty.img", work = dir + "/work.img", error;
    if (!pc::create_disk_image(pristine, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string f1 = dir + "/ZEM1.IMG", f2 = dir + "/ZEM2.IMG";
    fixture::write_file(f1, fixture::pattern(kFile, 1));
    fixture::write_file(f2, fixture::pattern(kFile, 2));
    auto once = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        if (!rounds::copy_image(pristine, work)) return -1.0;
        rounds::Proc p = rounds::run(args, env);
        return p.status == 0 ? p.seconds : -1.0;
    };
    const std::string target = fixture::mtools_image(work, 63);
    auto times = rounds::alternate(
        count, {{"Install of two image files",
                 [&] {
                     return once({ZEM_SETUP_EXE, "--disk", work, "--keys",
                                  "Space Down Enter '2' Enter Alt+I Enter Enter Esc"},
                                 {});
                 }},
                {"mcopy of two files", [&] { return once({"mcopy", "-i", target, f1, f2, "::/"}, rounds::kMtoolsEnv); }}});
    if (times.empty()) return 1;
    rounds::Stats ours = rounds::stats(times["Install of two image files"]), mc = rounds::stats(times["mcopy of two files"]);
    std::printf("Two image files of 768 KB into an empty 2 GB disk (%d rounds):\n", count);
    rounds::print("Install of two image files", ours);
    rounds::print("mcopy of two files", mc);
    std::printf("  Install / mcopy: min %.2f, median %.2f\n", ours.min / mc.min, ours.median / mc.median);
    return 0;
}

// Install by the real program, headless, on a 2 GB disk: as a raw image and
// as the same disk in a dynamic VHD (qemu-img convert), each run on a fresh
// copy; on the VHD the image file goes into blocks it allocates. The two take
// turns in rounds, in an order that alternates from round to round; printed:
// minimum and median of each and their ratio.
#include "bench/rounds.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 30);
    std::string dir = fixture::temp_dir(), raw = dir + "/disk.img", vhd = dir + "/disk.vhd";
    // A file of 3 MB first, so that the image file lands in blocks the VHD
    // has not allocated yet.
    std::string out, fill = dir + "/fill.bin";
    fixture::write_file(fill, fixture::pattern(3 << 20, 1));
    if (fixture::shell(std::string(ZEM_SETUP_EXE) + " --new-disk '" + raw + "' 2G", &out) != 0 ||
        fixture::mtools("mcopy -i '" + fixture::mtools_image(raw, 63) + "' '" + fill + "' ::/FILL.DAT", &out) != 0 ||
        fixture::shell("qemu-img convert -f raw -O vpc -o subformat=dynamic '" + raw + "' '" + vhd + "'", &out) != 0) {
        std::fprintf(stderr, "%s\n", out.c_str());
        return 1;
    }
    auto install = [&](const std::string& image) {
        std::string copy = dir + "/copy-" + image.substr(image.rfind('/') + 1);
        if (fixture::shell("rm -f '" + copy + "'") != 0 || !rounds::copy_image(image, copy)) return -1.0;
        rounds::Proc p = rounds::run({ZEM_SETUP_EXE, "--disk", copy, "--keys", "Space Alt+I Enter Enter Esc"});
        return p.status == 0 ? p.seconds : -1.0;
    };
    auto times = rounds::alternate(count, {{"Install, raw image", [&] { return install(raw); }},
                                           {"Install, dynamic VHD", [&] { return install(vhd); }}});
    if (times.empty()) return 1;
    rounds::Stats r = rounds::stats(times["Install, raw image"]), v = rounds::stats(times["Install, dynamic VHD"]);
    std::printf("Install on a 2 GB disk (%d rounds):\n", count);
    rounds::print("raw image", r);
    rounds::print("dynamic VHD", v);
    bool ok = v.median <= 1.5 * r.median;
    std::printf("  dynamic VHD / raw image: min %.2f, median %.2f (at most 1.5): %s\n", v.min / r.min,
                v.median / r.median, ok ? "ok" : "SLOWER");
    return ok ? 0 : 1;
}

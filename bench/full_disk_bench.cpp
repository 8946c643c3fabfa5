// Install on full FAT16 disks, and the emulated DOS's first write-open alone.
//
// Drives of 4,096, 16,384 and 65,524 clusters of 2 KB, full but for about
// 1 MB at their end, made (a) of one-cluster files and (b) of file pairs whose
// chains alternate in two-cluster fragments (AABBAABB...), 1,022 files to a
// directory; and a 2 GB drive of 65,524 clusters of 32 KB full of one-cluster
// files. Install is a run of the program from a key script; its peers, in
// the same rounds and on the same image as it was, taking turns with it in
// an order that alternates from round to round: mcopy of a file the size of
// the image file alone, and fsck.fat -n. Printed: minimum and median of each,
// Install against mcopy and against mcopy plus fsck.fat -n, the time per
// cluster and what each added cluster adds, the bytes Install read against
// one FAT copy, the root and every directory read once, and the peak memory
// of an Install, also on an empty 2 GB disk. The first write-open is
// dos_fopen "wb" on a drive just attached (mount and the check of the
// allocation), in this process: its time per cluster.
#include "bench/rounds.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFreeClusters = 512;   // 1 MB left free at the end of the 2 KB-cluster drives
constexpr std::size_t kImageFile = 768 * 1024; // ZEM1.IMG with 640 KB of memory
const char* const kInstallKeys = "Space Alt+I Enter Enter Esc";

// mkfs.fat sizes (KB) that give exactly these cluster counts with 4 (or 64)
// sectors per cluster, 4 reserved sectors, 512 root entries, no alignment.
struct Size {
    std::uint32_t clusters, kb, spc;
    const char* kind;
};
constexpr Size kSizes[] = {{4096, 8227, 4, "one-cluster"},      {16384, 32851, 4, "one-cluster"},
                           {65524, 131322, 4, "one-cluster"},   {4096, 8227, 4, "fragments"},
                           {16384, 32851, 4, "fragments"},      {65524, 131322, 4, "fragments"},
                           {65524, 2097042, 64, "2 GB one-cluster"}};

struct Image {
    Size size;
    std::string pristine, work;
    rounds::FullDisk disk;
    // What --disk is given: the full 2 GB drive's free clusters are its last
    // 32, beyond the 520 cylinders of its default geometry (what its boot
    // sector says), where Install would refuse them.
    std::string disk_arg() const { return work + (size.spc == 64 ? ",521/128/63" : ""); }
    std::string tag() const { return std::string(size.kind) + "/" + std::to_string(size.clusters); }
};

rounds::Proc install(const std::string& disk) {
    return rounds::run({ZEM_SETUP_EXE, "--disk", disk, "--keys", kInstallKeys});
}

// The first write-open on a fresh attach of the image, in this process.
double first_open(const Image& img) {
    std::string error;
    if (!pc::attach_image(img.work, {}, error)) return -1;
    auto t0 = std::chrono::steady_clock::now();
    DosFile* f = dos_fopen("C:\\NEW.BIN", "wb");
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The empty file goes again: the drive is as it was for the next round.
    bool ok = f && dos_fclose(f) == 0 && dos_remove("C:\\NEW.BIN") == 0;
    pc::detach_disks();
    return ok ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = rounds::rounds_of(argc, argv, 15);
    // --only 2G: the full 2 GB drive alone.
    bool only_2g = false;
    for (int i = 1; i + 1 < argc; ++i) only_2g = only_2g || (std::string(argv[i]) == "--only" && std::string(argv[i + 1]) == "2G");
    std::string dir = fixture::temp_dir(), host_file = dir + "/ZEM1.IMG";
    fixture::write_file(host_file, fixture::pattern(kImageFile, 1));
    std::vector<Image> images;
    for (const Size& size : kSizes) {
        if (only_2g && size.spc != 64) continue;
        Image img{size, "", "", {}};
        img.pristine = dir + "/" + std::to_string(images.size()) + ".img";
        img.work = img.pristine + ".work";
        bool big = size.spc == 64;
        if (!rounds::make_full(img.pristine, size.kb, size.spc, size.clusters, std::string(size.kind) == "fragments",
                               big ? 32 : kFreeClusters, img.disk))
            return 1;
        // The program's Install must succeed here before it is timed.
        if (!rounds::copy_image(img.pristine, img.work) || install(img.disk_arg()).status != 0 ||
            fixture::mtools("mdir -a -i '" + img.work + "' ::/ZEM1.IMG") != 0) {
            std::fprintf(stderr, "%s: Install did not make ZEM1.IMG\n", img.tag().c_str());
            return 1;
        }
        images.push_back(img);
    }

    bool ok = true;
    std::map<std::string, rounds::Stats> install_of, open_of;
    for (const Image& img : images) {
        long long read = -1;
        auto once = [&](const std::vector<std::string>& args, const std::vector<std::string>& env, bool fresh,
                        bool keep_read) {
            if (fresh && !rounds::copy_image(img.pristine, img.work)) return -1.0;
            rounds::Proc p = rounds::run(args, env);
            if (keep_read) read = p.rchar;
            return p.status == 0 ? p.seconds : -1.0;
        };
        auto times = rounds::alternate(
            count, {{"Install", [&] { return once({ZEM_SETUP_EXE, "--disk", img.disk_arg(), "--keys", kInstallKeys}, {}, true, true); }},
                    {"mcopy", [&] { return once({"mcopy", "-i", img.work, host_file, "::/ZEM1.IMG"}, rounds::kMtoolsEnv, true, false); }},
                    {"fsck.fat -n", [&] { return once({"fsck.fat", "-n", img.pristine}, {}, false, false); }}});
        if (times.empty()) return 1;
        std::vector<double> opens;
        for (int r = 0; r < count && rounds::copy_image(img.pristine, img.work); ++r) {
            double t = first_open(img);
            if (t < 0) return 1;
            opens.push_back(t);
        }
        rounds::Stats in = rounds::stats(times["Install"]), mc = rounds::stats(times["mcopy"]),
                      fk = rounds::stats(times["fsck.fat -n"]);
        install_of[img.tag()] = in;
        open_of[img.tag()] = rounds::stats(opens);
        std::printf("%s files, %u clusters of %u KB, %u files in %u directories (%d rounds):\n", img.size.kind,
                    img.disk.clusters, img.size.spc / 2, img.disk.files, img.disk.directories, count);
        rounds::print("Install", in);
        rounds::print("mcopy of the image file alone", mc);
        rounds::print("fsck.fat -n", fk);
        rounds::print("first write-open (in this process)", open_of[img.tag()]);
        bool vs_both = in.median < mc.median + fk.median;
        std::printf("  Install / mcopy: min %.2f, median %.2f; Install / (mcopy + fsck.fat -n): median %.2f: %s\n",
                    in.min / mc.min, in.median / mc.median, in.median / (mc.median + fk.median),
                    vs_both ? "ok" : "SLOWER");
        ok = ok && vs_both;
        if (img.size.spc == 64) {
            bool within = in.median <= mc.median;
            std::printf("  Install at most 1.0x mcopy (median): %s\n", within ? "ok" : "SLOWER");
            ok = ok && within;
        }
        double ratio = read > 0 ? static_cast<double>(read) / static_cast<double>(img.disk.structure_bytes) : -1;
        bool lean = ratio > 0 && ratio <= 2.1;
        std::printf("  bytes Install read: %lld, %.3fx one FAT copy, the root and every directory once (%llu bytes; "
                    "at most 2.1): %s\n",
                    read, ratio, static_cast<unsigned long long>(img.disk.structure_bytes), lean ? "ok" : "TOO MANY");
        ok = ok && lean;
        long peak = rounds::copy_image(img.pristine, img.work)
                        ? rounds::peak_kb({ZEM_SETUP_EXE, "--disk", img.disk_arg(), "--keys", kInstallKeys}, dir + "/peak.txt")
                        : -1;
        bool small = peak > 0 && peak <= 5 * 1024;
        std::printf("  peak memory of Install: %ld KB (at most 5120): %s\n", peak, small ? "ok" : "TOO LARGE");
        ok = ok && small;
    }

    // Growth with the drive, on the drives of 2 KB clusters.
    if (!only_2g) std::printf("\nTime per cluster (medians), and what each added cluster adds:\n");
    for (const char* kind : {"one-cluster", "fragments"}) {
        if (only_2g) break;
        for (auto* of : {&install_of, &open_of}) {
            const char* what = of == &install_of ? "Install" : "first write-open";
            auto at = [&](std::uint32_t clusters) { return (*of)[std::string(kind) + "/" + std::to_string(clusters)].median; };
            double small = at(4096) / 4096, large = at(65524) / 65524;
            std::printf("  %s, %s: per cluster %.1f / %.1f / %.1f ns; added per added cluster 4096-16384 %.1f ns, "
                        "16384-65524 %.1f ns",
                        kind, what, small * 1e9, at(16384) / 16384 * 1e9, large * 1e9,
                        (at(16384) - at(4096)) / (16384 - 4096) * 1e9, (at(65524) - at(16384)) / (65524 - 16384) * 1e9);
            bool within = large / small <= 1.5;
            std::printf("; 65524/4096 per cluster %.2f (at most 1.5): %s\n", large / small, within ? "ok" : "TOO SLOW");
            ok = ok && within;
        }
    }

    // Peak memory of an Install on an empty 2 GB disk.
    std::string big = dir + "/2g.img", error;
    if (!pc::create_disk_image(big, 2048ull << 20, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    long peak = rounds::peak_kb({ZEM_SETUP_EXE, "--disk", big, "--keys", kInstallKeys}, dir + "/peak.txt");
    bool small = peak > 0 && peak <= 5 * 1024;
    ok = ok && small;
    std::printf("\nInstall on an empty 2 GB disk: peak memory %ld KB (at most 5120): %s\n", peak,
                small ? "ok" : peak < 0 ? "FAILED" : "TOO LARGE");
    return ok ? 0 : 1;
}

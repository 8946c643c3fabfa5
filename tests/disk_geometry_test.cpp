// The BIOS geometry of each disk and where it came from, as the real program
// shows it on standard error before it starts: one line a disk, a warning
// when the image's own sources disagree (naming both and the options that
// pick each), and a geometry given on the command line taken over the
// image's own.
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

// The program's standard error for a run that only quits.
std::string shown(const std::vector<std::string>& args, int* code = nullptr) {
    fixture::SetupRun r = fixture::run_setup(args, "Esc Esc");
    if (code) *code = r.code;
    EXPECT_EQ(r.code, 0) << r.err;
    return r.err;
}

int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(GeometryLine, NamesTheSourceForEachKindOfImage) {
    std::string dir = fixture::temp_dir(), out;
    std::string bare = dir + "/bare.img", mbr = dir + "/mbr.img", floppy = dir + "/floppy.img";
    std::string made = dir + "/made.img", vhd = dir + "/disk.vhd";
    fixture::MkfsSpec b;
    b.bare = true;
    b.kb = 20000;
    b.heads = 4;
    b.sectors = 32;
    ASSERT_TRUE(fixture::make_image(bare, b));
    fixture::MkfsSpec m;
    m.kb = 30000;
    m.heads = 32;
    m.sectors = 32;
    m.start = 32;
    ASSERT_TRUE(fixture::make_image(mbr, m));
    fixture::MkfsSpec f;
    f.floppy = true;
    f.kb = 1440;
    f.fat = 12;
    ASSERT_TRUE(fixture::make_image(floppy, f));
    ASSERT_EQ(fixture::shell(q(ZEM_SETUP_EXE) + " --new-disk " + q(made) + " 32M", &out), 0) << out;
    // A VHD of a disk partitioned with its footer's geometry (963 cylinders
    // of 4 heads and 17 sectors, as qemu-img gives 32 MB).
    std::string inner = dir + "/inner.img";
    fixture::MkfsSpec v;
    v.kb = (964 * 4 * 17 - 17) / 2;
    v.heads = 4;
    v.sectors = 17;
    v.start = 17;
    ASSERT_TRUE(fixture::make_image(inner, v));
    ASSERT_EQ(fixture::shell("qemu-img convert -f raw -O vpc " + q(inner) + " " + q(vhd), &out), 0) << out;

    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--disk", bare}, "disk 80h (" + bare + "): BIOS geometry 313/4/32 (cylinders/heads/sectors per track), from the boot sector"},
        {{"--disk", mbr}, "disk 80h (" + mbr + "): BIOS geometry 59/32/32 (cylinders/heads/sectors per track), from the partition table's CHS fields"},
        {{"--disk", made}, "disk 80h (" + made + "): BIOS geometry 65/16/63 (cylinders/heads/sectors per track), from the new-disk default for its size"},
        {{"--disk", vhd}, "disk 80h (" + vhd + ", dynamic VHD): BIOS geometry 964/4/17 (cylinders/heads/sectors per track), from the VHD footer"},
        {{"--floppy", floppy}, "disk 00h (" + floppy + "): BIOS geometry 80/2/18 (cylinders/heads/sectors per track), from the floppy format of its size (1440 KB)"},
        {{"--disk", mbr + ",60/32/32"}, "disk 80h (" + mbr + "): BIOS geometry 60/32/32 (cylinders/heads/sectors per track), from the command line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string err = shown(c.args);
        EXPECT_EQ(err.rfind("zemsetup: " + c.line, 0), 0u) << err;
        EXPECT_EQ(lines(err), 1) << err;   // the sources agree: no warning
    }
    // Two disks, a line each, in BIOS order.
    std::string two = shown({"--disk", made, "--disk", bare});
    EXPECT_EQ(lines(two), 2) << two;
    EXPECT_NE(two.find("zemsetup: disk 81h (" + bare + ")"), std::string::npos) << two;
}

// The usual way on Linux: a partition table by sfdisk (its CHS fields in
// 255/63) and mkfs.fat --offset without -g (its own defaults in the boot
// sector). The map uses the partition table's geometry, and the warning says
// so, names both, and gives the options that pick each.
TEST(GeometryLine, DisagreeingSourcesAreNamedWithTheOptionsThatPickEach) {
    std::string dir = fixture::temp_dir(), img = dir + "/sf.img", out;
    ASSERT_EQ(fixture::shell("truncate -s 64M " + q(img) + " && echo 'start=2048, type=06' | sfdisk -q " + q(img) +
                                 " && mkfs.fat -F 16 --offset 2048 " + q(img),
                             &out),
              0)
        << out;
    auto boot = fixture::file_bytes(img, 2048 * 512, 512);
    std::uint32_t spt = boot[24] | boot[25] << 8, heads = boot[26] | boot[27] << 8;
    ASSERT_FALSE(heads == 255 && spt == 63) << "mkfs.fat wrote the partition table's geometry";
    std::string err = shown({"--disk", img});
    EXPECT_EQ(err.rfind("zemsetup: disk 80h (" + img + "): BIOS geometry 9/255/63 (cylinders/heads/sectors per track), "
                        "from the partition table's CHS fields\n",
                        0),
              0u)
        << err;
    std::string bs = std::to_string(heads) + " heads and " + std::to_string(spt) + " sectors per track";
    std::string bs_geometry = std::to_string((131072 + heads * spt - 1) / (heads * spt)) + "/" + std::to_string(heads) + "/" + std::to_string(spt);
    for (const std::string& says :
         {std::string("zemsetup: warning: ") + img + ": the geometries on the image disagree",
          std::string("the partition table's CHS fields: 255 heads and 63 sectors per track"),
          "the boot sector of partition 1: " + bs, std::string("The map uses 9/255/63, the partition table's"),
          "--disk " + q(img + ",9/255/63") + " for the partition table's CHS fields",
          "--disk " + q(img + "," + bs_geometry) + " for the boot sector of partition 1",
          "--disk " + q(img + ",TARGET") + " with a TARGET of "})
        EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
    EXPECT_EQ(lines(err), 2) << err;
    // Either geometry, given, is taken (the boot sector's with a warning
    // naming the partition table's).
    std::string given = shown({"--disk", img + "," + bs_geometry});
    EXPECT_NE(given.find("BIOS geometry " + bs_geometry + " (cylinders/heads/sectors per track), from the command line"),
              std::string::npos)
        << given;
    EXPECT_NE(given.find("differs from the image's own: the partition table's CHS fields: 255 heads"), std::string::npos)
        << given;
    // So is a named target's, which here agrees with neither source.
    std::string qemu = shown({"--disk", img + ",qemu"});
    EXPECT_NE(qemu.find("/16/63 (cylinders/heads/sectors per track), from the target qemu (what its BIOS reports"),
              std::string::npos)
        << qemu;
    EXPECT_NE(qemu.find("of the target qemu differs from the image's own: the partition table's CHS fields: 255 heads"),
              std::string::npos)
        << qemu;
}

// What a given geometry may not be: impossible for INT 13h, or ending more
// than a cylinder before the file systems do within the cylinders INT 13h
// reaches. A last cylinder kept back, and a disk larger than cylinder 1023,
// are only warnings.
TEST(GeometryLine, AGivenGeometryIsRefusedOnlyWhereInt13hCannotReachTheFileSystem) {
    std::string dir = fixture::temp_dir(), img = dir + "/n.img", big = dir + "/big.img", out;
    ASSERT_EQ(fixture::shell(q(ZEM_SETUP_EXE) + " --new-disk " + q(img) + " 32M", &out), 0) << out;
    ASSERT_EQ(fixture::shell(q(ZEM_SETUP_EXE) + " --new-disk " + q(big) + " 600M", &out), 0) << out;
    struct {
        std::string value;
        int code;
        std::string says;
    } cases[] = {
        {img + ",65/16/0", 2, "is impossible (heads 1-255, sectors 1-63, cylinders 1-65535)"},
        {img + ",65/256/63", 2, "is impossible"},
        {img + ",0/16/63", 2, "is impossible"},
        {img + ",63/16/63", 2, "too small for the image: it ends at sector 63504, the file systems go on to sector 65520 "
                              "(give at least 64 cylinders)"},
        // One cylinder fewer, as a BIOS that keeps the last one back reports.
        {img + ",64/16/63", 0, "with 64/16/63 INT 13h reaches the first 64512 sectors, the file systems go on to sector "
                              "65520: Install refuses image files placed beyond"},
        {img + ",65/64/32", 0, "the geometry 65/64/32 of the command line differs from the image's own"},
        // 16 heads reach 1024 cylinders, 528 MB of the 600: taken, with a warning.
        {big + ",1024/16/63", 0, "INT 13h reaches the first 1032192 sectors (cylinder 1023 at most)"},
        {big + ",1000/16/63", 2, "give at least 1023 cylinders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fixture::SetupRun r = fixture::run_setup({"--disk", c.value}, "Esc Esc");
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.code == 2) {
            EXPECT_EQ(lines(r.err), 1) << r.err;
        }
    }
}

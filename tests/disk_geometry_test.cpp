// The BIOS geometry of each disk and where it came from, as the real program
// shows it on standard error before it starts: one line a disk, a warning
// when the image's own fields differ from the geometry the map uses (naming
// them and the options that pick each), and a geometry given on the command
// line taken over the image's own. The rule itself is tested case by case in
// geometry_choice_test; these are its ends, on images made by the real tools.
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixture::quote;

// The program's standard error for a run that only quits, before the line
// that ends it (that nothing was written).
std::string shown(const std::vector<std::string>& args, int* code = nullptr) {
    fixture::SetupRun r = fixture::run_setup(args, "Esc Esc");
    if (code) *code = r.code;
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string last = "zemsetup: wrote nothing to the disks\n";
    if (r.code == 0 && r.err.size() >= last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        return r.err.substr(0, r.err.size() - last.size());
    ADD_FAILURE() << "no line for what was written: " << r.err;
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
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", made, "32M"}, &out), 0) << out;
    // A VHD of a disk partitioned with its footer's geometry (963 cylinders
    // of 4 heads and 17 sectors, as qemu-img gives 32 MB).
    std::string inner = dir + "/inner.img";
    fixture::MkfsSpec v;
    v.kb = (964 * 4 * 17 - 17) / 2;
    v.heads = 4;
    v.sectors = 17;
    v.start = 17;
    ASSERT_TRUE(fixture::make_image(inner, v));
    ASSERT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", inner, vhd}, &out), 0) << out;

    const std::string bioses = "what the BIOSes of bochs and qemu report for it, the standard LBA-assist translation "
                               "for its size";
    struct {
        std::vector<std::string> args;
        std::string line;
        int lines;   // of standard error
    } cases[] = {
        // A boot sector alone, or a table of 32/32, is no BIOS's geometry:
        // both BIOSes report 16/63. The warning names the image's own, and
        // another says what the whole cylinders leave out of reach.
        {{"--disk", bare}, "disk 80h (" + bare + "): BIOS geometry 39/16/63 (cylinders/heads/sectors per track), from " + bioses + "\n", 3},
        {{"--disk", mbr}, "disk 80h (" + mbr + "): BIOS geometry 59/16/63 (cylinders/heads/sectors per track), from " + bioses + "\n", 3},
        {{"--disk", made}, "disk 80h (" + made + "): BIOS geometry 65/16/63 (cylinders/heads/sectors per track), from the new-disk default for its size, which the image agrees with\n", 1},
        // A VHD partitioned and formatted in its footer's geometry: the
        // footer, though QEMU reads the table instead.
        {{"--disk", vhd}, "disk 80h (" + vhd + ", dynamic VHD): BIOS geometry 964/4/17 (cylinders/heads/sectors per track), from the VHD footer, which the partition table's CHS fields and the boot sector of partition 1 agree with; the BIOS of qemu uses 1024/4/16 for it: --disk '" + vhd + ",qemu'\n", 1},
        // The targets' rules are for hard disks: none is named for a floppy
        // (the note that Install needs a hard disk follows the line).
        {{"--floppy", floppy}, "disk 00h (" + floppy + "): BIOS geometry 80/2/18 (cylinders/heads/sectors per track), from the floppy format of its size (1440 KB), which the boot sector agrees with\n", 2},
        {{"--disk", mbr + ",60/32/32"}, "disk 80h (" + mbr + "): BIOS geometry 60/32/32 (cylinders/heads/sectors per track), from the command line\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string err = shown(c.args);
        EXPECT_EQ(err.rfind("zemsetup: " + c.line, 0), 0u) << err;
        EXPECT_EQ(lines(err), c.lines) << err;
    }
    // Two disks, their lines in BIOS order.
    std::string two = shown({"--disk", made, "--disk", bare});
    EXPECT_EQ(lines(two), 4) << two;
    EXPECT_LT(two.find("zemsetup: disk 80h (" + made + ")"), two.find("zemsetup: disk 81h")) << two;
    EXPECT_NE(two.find("zemsetup: disk 81h (" + bare + ")"), std::string::npos) << two;
}

// The usual way on Linux: a partition table by sfdisk (its CHS fields in
// 255/63) and mkfs.fat --offset without -g (its own defaults in the boot
// sector). Neither is what a BIOS reports: the map uses the 16/63 that
// SeaBIOS and Bochs agree on; the warning names both fields and gives the
// options that pick each.
TEST(GeometryLine, DisagreeingSourcesAreNamedWithTheOptionsThatPickEach) {
    std::string dir = fixture::temp_dir(), img = dir + "/sf.img", out;
    ASSERT_EQ(fixture::shell("truncate -s 64M " + quote(img) + " && echo 'start=2048, type=06' | sfdisk -q " + quote(img) +
                                 " && mkfs.fat -F 16 --offset 2048 " + quote(img),
                             &out),
              0)
        << out;
    auto boot = fixture::file_bytes(img, 2048 * 512, 512);
    std::uint32_t spt = boot[24] | boot[25] << 8, heads = boot[26] | boot[27] << 8;
    ASSERT_FALSE(heads == 255 && spt == 63) << "mkfs.fat wrote the partition table's geometry";
    ASSERT_FALSE(heads == 16 && spt == 63) << "mkfs.fat wrote the LBA-assist geometry";
    std::string err = shown({"--disk", img});
    EXPECT_EQ(err.rfind("zemsetup: disk 80h (" + img + "): BIOS geometry 130/16/63 (cylinders/heads/sectors per track), "
                        "from what the BIOSes of bochs and qemu report for it, the standard LBA-assist translation for its size\n",
                        0),
              0u)
        << err;
    std::string bs = std::to_string(heads) + " heads and " + std::to_string(spt) + " sectors per track";
    std::string bs_geometry = std::to_string((131072 + heads * spt - 1) / (heads * spt)) + "/" + std::to_string(heads) + "/" + std::to_string(spt);
    for (const std::string& says :
         {std::string("zemsetup: warning: ") + img + ": the image names other geometries than the map's",
          std::string("the partition table's CHS fields: 255 heads and 63 sectors per track"),
          "the boot sector of partition 1: " + bs,
          std::string("The map uses 130/16/63, what the BIOSes of bochs and qemu report for it"),
          std::string("(sfdisk, fdisk and parted write 255 heads and 63 sectors for a disk of any size"),
          "--disk " + quote(img + ",130/16/63") + " for it",
          "--disk " + quote(img + ",9/255/63") + " for the partition table's CHS fields",
          "--disk " + quote(img + "," + bs_geometry) + " for the boot sector of partition 1",
          "--disk " + quote(img + ",TARGET") + " with a TARGET of ",
          // The partition reaches into the last, partial cylinder, which a
          // BIOS does not address.
          std::string("with 130/16/63 INT 13h reaches the first 131040 sectors, the file systems go on to sector "
                      "131072")})
        EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
    EXPECT_EQ(lines(err), 3) << err;
    // Either source's geometry, given, is taken (the boot sector's with a
    // warning naming the partition table's).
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

// The default on disks made by sfdisk or fdisk and mkfs.fat --offset: what
// the BIOSes of QEMU and Bochs agree on (here always the LBA-assist
// geometry), named after the image's fields that say the same; a warning
// names those that do not. The line names a known target whose BIOS uses
// other heads or sectors, with the option that picks it.
TEST(GeometryLine, TheDefaultIsWhatTheBiosesAgreeOnNamedAfterTheFieldsThatSayTheSame) {
    struct Case {
        const char* what;
        const char* mb;
        const char* table;   // the partitioning command, the image as $I
        const char* mkfs;    // mkfs.fat's options and arguments
        std::string line;    // from "BIOS geometry" on
        bool warned;
    } cases[] = {
        {"boot sector given the LBA-assist geometry", "300",
         "echo 'start=63, type=06' | sfdisk -q $I", "--offset 63 -g 16/63 $I",
         "609/16/63 (cylinders/heads/sectors per track), from what the BIOSes of bochs and qemu report for it, the "
         "standard LBA-assist translation for its size, which the boot sector of partition 1 agrees with\n",
         true},
        {"table and boot sector in 255/63, 100 MB", "100",
         "printf 'o\\nn\\np\\n1\\n63\\n\\nt\\n6\\nw\\n' | fdisk -c=dos $I >/dev/null", "--offset 63 -g 255/63 $I",
         "203/16/63 (cylinders/heads/sectors per track), from what the BIOSes of bochs and qemu report for it, the "
         "standard LBA-assist translation for its size\n",
         true},
        // Above 4032 MB the BIOSes give 255 heads themselves.
        {"table and boot sector in 255/63, 5 GB", "5120",
         "echo 'start=2048, size=4096000, type=06' | sfdisk -q $I", "--offset 2048 -s 64 -g 255/63 $I 2048000",
         "652/255/63 (cylinders/heads/sectors per track), from what the BIOSes of bochs and qemu report for it, the "
         "standard LBA-assist translation for its size, which the partition table's CHS fields and the boot sector of "
         "partition 1 agree with\n",
         false},
        // mkfs.fat's own default for 1.5 GB is the LBA-assist geometry.
        {"1.5 GB", "1500", "echo 'start=2048, type=06' | sfdisk -q $I", "--offset 2048 -s 64 $I",
         "761/64/63 (cylinders/heads/sectors per track), from what the BIOSes of bochs and qemu report for it, the "
         "standard LBA-assist translation for its size, which the boot sector of partition 1 agrees with\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = fixture::temp_dir() + "/d.img", out;
        ASSERT_EQ(fixture::shell("I=" + quote(img) + "; truncate -s " + c.mb + "M $I && " + c.table +
                                     " && mkfs.fat -F 16 " + c.mkfs + " >/dev/null",
                                 &out),
                  0)
            << out;
        std::string err = shown({"--disk", img});
        EXPECT_NE(err.find("BIOS geometry " + c.line), std::string::npos) << err;
        // DOSBox's line uses these heads and sectors too.
        EXPECT_EQ(err.find("the BIOS of"), std::string::npos) << err;
        EXPECT_EQ(err.find("zemsetup: warning: " + img + ": the ") != std::string::npos, c.warned) << err;
    }
    // The 255/63 of the tools named with the option that picks it.
    std::string img = fixture::temp_dir() + "/f.img", out;
    ASSERT_EQ(fixture::shell("I=" + quote(img) + "; truncate -s 100M $I && printf 'o\\nn\\np\\n1\\n63\\n\\nt\\n6\\nw\\n' | "
                             "fdisk -c=dos $I >/dev/null && mkfs.fat -F 16 --offset 63 -g 255/63 $I >/dev/null",
                             &out),
              0)
        << out;
    std::string err = shown({"--disk", img});
    EXPECT_NE(err.find("the partition table's CHS fields: 255 heads and 63 sectors per track; the boot sector of "
                       "partition 1: 255 heads and 63 sectors per track. The map uses 203/16/63, what the BIOSes of "
                       "bochs and qemu report for it, the standard LBA-assist translation for its size (sfdisk, fdisk "
                       "and parted write 255 heads and 63 sectors for a disk of any size, no BIOS reports them below "
                       "4032 MB). Give --disk " + quote(img + ",203/16/63") + " for it, --disk " + quote(img + ",13/255/63") +
                       " for the partition table's CHS fields, --disk " + quote(img + ",TARGET")),
              std::string::npos)
        << err;

    // A floppy has no LBA-assist: a boot sector that disagrees with the
    // format of the size decides, as DOS reads the format from it.
    std::string floppy = fixture::temp_dir() + "/a.img";
    ASSERT_EQ(fixture::shell("mkfs.fat -C " + quote(floppy) + " 1440 >/dev/null && printf '\\011' | dd of=" + quote(floppy) +
                                 " bs=1 seek=24 conv=notrunc status=none",
                             &out),
              0)
        << out;
    err = shown({"--floppy", floppy});
    EXPECT_NE(err.find("BIOS geometry 160/2/9 (cylinders/heads/sectors per track), from the boot sector\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The map uses 160/2/9, the boot sector's"), std::string::npos) << err;

    // A table and boot sector that agree on 32 heads and 32 sectors are no
    // BIOS's geometry: SeaBIOS (which keeps a table's only up to 16 heads)
    // and Bochs both report 16/63, and the image's own is named with its
    // option.
    std::string mbr = fixture::temp_dir() + "/mbr.img";
    fixture::MkfsSpec m;
    m.kb = 30000;
    m.heads = 32;
    m.sectors = 32;
    m.start = 32;
    ASSERT_TRUE(fixture::make_image(mbr, m));
    err = shown({"--disk", mbr});
    for (const std::string& says :
         {std::string("BIOS geometry 59/16/63 (cylinders/heads/sectors per track), from what the BIOSes of bochs and qemu report "
          "for it, the standard LBA-assist translation for its size\n"),
          std::string("the partition table's CHS fields: 32 heads and 32 sectors per track; the boot sector of partition 1: 32 "
          "heads and 32 sectors per track. The map uses 59/16/63"),
          ", --disk " + quote(mbr + ",59/32/32") + " for the partition table's CHS fields, --disk"})
        EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
    EXPECT_EQ(err.find("the BIOS of"), std::string::npos) << err;
}

// What a given geometry may not be: impossible for INT 13h, or ending more
// than a cylinder before the file systems do within the cylinders INT 13h
// reaches. A last cylinder kept back, and a disk larger than cylinder 1023,
// are only warnings.
TEST(GeometryLine, AGivenGeometryIsRefusedOnlyWhereInt13hCannotReachTheFileSystem) {
    std::string dir = fixture::temp_dir(), img = dir + "/n.img", big = dir + "/big.img", out;
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", img, "32M"}, &out), 0) << out;
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", big, "600M"}, &out), 0) << out;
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
                              "65520: Install refuses image files placed beyond those 64512 sectors"},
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

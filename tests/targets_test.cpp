// The geometry rules of the named targets on the branches the emulator runs
// (bios_proof_test) do not reach, and the images a target cannot take.
#include "platform/disks/targets.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Sector = std::array<std::uint8_t, 512>;

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An MBR with one FAT16 entry from `start` of `count` sectors whose end CHS
// field holds `end_head` and `end_sector` (cylinder 1023).
Sector mbr(std::uint32_t start, std::uint32_t count, std::uint8_t end_head, std::uint8_t end_sector) {
    Sector s{};
    std::uint8_t* e = s.data() + 0x1BE;
    e[4] = 0x06;
    e[5] = end_head;
    e[6] = static_cast<std::uint8_t>(0xC0 | end_sector);
    e[7] = 0xFF;
    put32(e + 8, start);
    put32(e + 12, count);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A FAT16 boot sector of a bare partition (no partition table).
Sector boot_sector(std::uint32_t sectors) {
    Sector s{};
    const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'M', 'K', 'F', 'S', 'F', 'A', 'T', ' ', 0x00, 0x02, 4, 1, 0, 2,
                                 0x00, 0x02, 0, 0, 0xF8, 0x40, 0x00, 63, 0, 16, 0};
    std::memcpy(s.data(), head, sizeof head);
    put32(s.data() + 32, sectors);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(Targets, GeometryRules) {
    struct Case {
        const char* what;
        const char* target;
        Sector s0;
        std::uint64_t sectors;
        pc::Geometry want;
    };
    const Case cases[] = {
        // QEMU: an entry with end head 0 or end sector 0 is passed over; no
        // guess and at most 1024 cylinders of 16 x 63: no translation.
        {"end head 0", "qemu", mbr(63, 65000, 0, 63), 65536, {65, 16, 63}},
        {"end sector 0", "qemu", mbr(63, 65000, 7, 0), 65536, {65, 16, 63}},
        // No guess and more than 1024 cylinders: LBA translation, 64 heads
        // for 1.5 GB.
        {"no table, 1.5 GB", "qemu", boot_sector(3145728), 3145728, {780, 64, 63}},
        // A table of 255 heads on 6 GB: 12483 cylinders of 16 heads are too
        // many for "large"; LBA gives 255 heads.
        {"255 heads, 6 GB", "qemu", mbr(2048, 12580864, 254, 63), 12582912, {783, 255, 63}},
        // DOSBox: the heads of a new disk of that size; cylinders covering
        // the partition's end in a last partial cylinder.
        {"dosbox 64 MB", "dosbox", mbr(2048, 129024, 40, 32), 131072, {131, 16, 63}},
        {"dosbox 1.5 GB", "dosbox", mbr(63, 3144897, 63, 63), 3145728, {780, 64, 63}},
        // Bochs, each figure as its BIOS reported it through AH=08h. The
        // drive is detected as 16 heads and 63 sectors whatever the table
        // says; auto keeps it up to 1024 cylinders (504 MB), then "large"
        // while cylinders x heads is at most 131072, then "lba".
        {"bochs 32 MB", "bochs", mbr(2048, 63488, 254, 63), 65536, {65, 16, 63}},
        {"bochs 504 MB", "bochs", boot_sector(1032192), 1032192, {1024, 16, 63}},
        {"bochs 1 GB auto: large", "bochs", boot_sector(2097152), 2097152, {520, 64, 63}},
        {"bochs 1 GB lba", "bochs-lba", boot_sector(2097152), 2097152, {1024, 32, 63}},
        {"bochs 1 GB none", "bochs-none", boot_sector(2097152), 2097152, {1024, 16, 63}},
        {"bochs 1 GB rechs", "bochs-rechs", boot_sector(2097152), 2097152, {554, 60, 63}},
        {"bochs 8192 cylinders: large", "bochs", boot_sector(8192 * 1008), 8192 * 1008, {1024, 128, 63}},
        // lba counts heads and cylinders from the image's sectors, not from
        // the detected cylinders: 9 sectors a head past 8271 cylinders are
        // one cylinder more.
        {"bochs 8271 cylinders", "bochs", boot_sector(8271 * 1008), 8271 * 1008, {518, 255, 63}},
        {"bochs 8271 cylinders + 9 heads' sectors", "bochs", boot_sector(8271 * 1008 + 9 * 63), 8271 * 1008 + 9 * 63,
         {519, 255, 63}},
        {"bochs 9 GB", "bochs", boot_sector(18874368), 18874368, {1024, 255, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pc::Geometry g;
        std::string note, error;
        ASSERT_TRUE(pc::target_geometry(c.target, c.s0.data(), c.sectors, g, note, error)) << error;
        EXPECT_EQ(g, c.want) << g.cylinders << "/" << g.heads << "/" << g.sectors;
    }
}

TEST(Targets, ImagesATargetCannotTakeAreRefusedWithTheReason) {
    struct Case {
        const char* target;
        Sector s0;
        std::uint64_t sectors;
        const char* says;
    };
    const Case cases[] = {
        {"bochs-auto", mbr(63, 65000, 15, 63), 65536, "unknown target \"bochs-auto\" (known: bochs, dosbox, qemu"},
        {"bochs", boot_sector(1000), 1000, "less than one cylinder"},
        {"dosbox", boot_sector(2880), 2880, "floppy"},
        {"dosbox", boot_sector(65536), 65536, "has none"},   // a bare partition: no partition table
        {"qemu", mbr(63, 65000, 15, 63), 0, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        pc::Geometry g;
        std::string note, error;
        EXPECT_FALSE(pc::target_geometry(c.target, c.s0.data(), c.sectors, g, note, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(pc::target_reads("dosbox", "dynamic VHD", error));
    EXPECT_NE(error.find("qemu-img convert -O raw"), std::string::npos) << error;
    EXPECT_TRUE(pc::target_reads("dosbox", "fixed VHD", error));
    EXPECT_TRUE(pc::target_reads("qemu", "dynamic VHD", error));
    EXPECT_TRUE(pc::target_reads("bochs", "dynamic VHD", error));
}

// Bochs reads a VHD itself (mode=vpc): the drive is the footer's C/H/S, then
// translated as a given drive geometry is, as Bochs 2.7 reported it through
// AH=08h for VHDs made by qemu-img, fixed and dynamic alike.
TEST(Targets, BochsTakesAVhdsGeometryFromItsFooter) {
    struct Case {
        pc::Geometry footer;
        pc::Geometry want;   // heads 0: refused
        const char* says;
    };
    const Case cases[] = {
        {{964, 4, 17}, {964, 4, 17}, ""},        // 32 MB
        {{610, 16, 63}, {610, 16, 63}, ""},      // 300 MB
        {{2081, 16, 63}, {520, 64, 63}, ""},     // 1 GB: "large"
        {{4162, 16, 63}, {520, 128, 63}, ""},    // 2 GB
        {{0, 0, 0}, {}, "gives none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.footer.cylinders) + "/" + std::to_string(c.footer.heads));
        Sector s0 = mbr(2048, 60000, 254, 63);
        pc::TargetImage image;
        image.sector0 = s0.data();
        image.sectors = std::uint64_t{c.footer.cylinders} * c.footer.heads * c.footer.sectors;
        if (image.sectors == 0) image.sectors = 65536;
        image.container = "dynamic VHD";
        image.footer = c.footer;
        pc::Geometry g;
        std::string note, error;
        bool ok = pc::target_geometry("bochs", image, g, note, error);
        EXPECT_EQ(ok, c.want.heads != 0) << error;
        if (ok) {
            EXPECT_EQ(g, c.want) << g.cylinders << "/" << g.heads << "/" << g.sectors;
            EXPECT_NE(note.find("mode=vpc, translation=auto"), std::string::npos) << note;
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

// The drive geometry of a bochsrc line (cylinders=, heads=, spt=) and what
// Bochs refuses of it, as Bochs 2.7 answered.
TEST(Targets, BochsWithTheDriveGeometryGiven) {
    struct Case {
        pc::Geometry drive;
        const char* translation;
        std::uint64_t sectors;
        pc::Geometry want;   // heads 0: refused
        const char* says;
    };
    const Case cases[] = {
        {{100, 8, 32}, "auto", 65536, {100, 8, 32}, ""},
        {{520, 2, 63}, "", 65536, {520, 2, 63}, ""},
        {{4161, 16, 63}, "none", 4194304, {1024, 16, 63}, ""},
        // lba takes the image's size, not the drive's cylinders.
        {{4000, 16, 63}, "lba", 4194304, {520, 128, 63}, ""},
        {{1040, 64, 63}, "auto", 4194304, {}, "1-16 heads"},
        {{70, 16, 63}, "auto", 65536, {}, "fewer than 70/16/63"},
        {{100, 8, 32}, "chs", 65536, {}, "no translation \"chs\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.drive.cylinders) + "/" + std::to_string(c.drive.heads) + " " + c.translation);
        pc::Geometry g;
        std::string error;
        bool ok = pc::bochs_geometry(&c.drive, c.translation, c.sectors, g, error);
        EXPECT_EQ(ok, c.want.heads != 0) << error;
        if (ok) EXPECT_EQ(g, c.want) << g.cylinders << "/" << g.heads << "/" << g.sectors;
        else EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(Targets, OnTheCommandLineTheTargetsPrintTheirLineAndARefusalChangesNothing) {
    std::string dir = fixture::temp_dir(), img = dir + "/disk.img", vhd = dir + "/disk.vhd", out;
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", img, "32M"}, &out), 0) << out;
    fixture::SetupRun r = fixture::run_setup({"--disk", img + ",dosbox"}, "Esc Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("BIOS geometry 65/16/63 (cylinders/heads/sectors per track), from the target dosbox"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zemsetup: in DOSBox, mount the image with: imgmount c " + img + " -size 512,63,16,65\n"),
              std::string::npos)
        << r.err;

    // The second hard disk, 81h, is DOSBox's D: when mounted after C:.
    std::string second = dir + "/second.img";
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", second, "64M"}, &out), 0) << out;
    r = fixture::run_setup({"--disk", img + ",dosbox", "--disk", second + ",dosbox"}, "Esc Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zemsetup: in DOSBox, mount the image with: imgmount c " + img + " -size 512,63,16,65\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zemsetup: in DOSBox, mount the image with: imgmount d " + second + " -size 512,63,16,130\n"),
              std::string::npos)
        << r.err;

    r = fixture::run_setup({"--disk", img + ",bochs-lba"}, "Esc Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zemsetup: in Bochs, give the disk with this bochsrc line: ata0-master: type=disk, path=\"" +
                         img + "\", mode=flat, translation=lba\n"),
              std::string::npos)
        << r.err;

    ASSERT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", img, vhd}, &out), 0)
        << out;
    auto before = fixture::whole_file(vhd);
    r = fixture::run_setup({"--disk", vhd + ",dosbox"}, "Esc");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("not a dynamic VHD"), std::string::npos) << r.err;
    EXPECT_EQ(fixture::whole_file(vhd), before);
}

}  // namespace

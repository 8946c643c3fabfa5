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
        {"bochs", mbr(63, 65000, 15, 63), 65536, "unknown target \"bochs\" (known: dosbox, qemu"},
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
}

TEST(Targets, OnTheCommandLineTheDosboxTargetPrintsTheImgmountLineOfItsDriveAndARefusalChangesNothing) {
    std::string dir = fixture::temp_dir(), img = dir + "/disk.img", vhd = dir + "/disk.vhd", out;
    ASSERT_EQ(fixture::shell(std::string(ZEM_SETUP_EXE) + " --new-disk '" + img + "' 32M", &out), 0) << out;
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
    ASSERT_EQ(fixture::shell(std::string(ZEM_SETUP_EXE) + " --new-disk '" + second + "' 64M", &out), 0) << out;
    r = fixture::run_setup({"--disk", img + ",dosbox", "--disk", second + ",dosbox"}, "Esc Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("zemsetup: in DOSBox, mount the image with: imgmount c " + img + " -size 512,63,16,65\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zemsetup: in DOSBox, mount the image with: imgmount d " + second + " -size 512,63,16,130\n"),
              std::string::npos)
        << r.err;

    ASSERT_EQ(fixture::shell("qemu-img convert -f raw -O vpc -o subformat=dynamic '" + img + "' '" + vhd + "'", &out), 0)
        << out;
    auto before = fixture::whole_file(vhd);
    r = fixture::run_setup({"--disk", vhd + ",dosbox"}, "Esc");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("not a dynamic VHD"), std::string::npos) << r.err;
    EXPECT_EQ(fixture::whole_file(vhd), before);
}

}  // namespace

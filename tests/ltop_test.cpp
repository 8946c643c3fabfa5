// Logical sector to INT 13h registers, through the emulated DOS and its block
// driver, on disks with different geometries.
#include "app/app.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

using pc::machine;

namespace {

struct Chs {
    std::uint16_t cx, dx;
};

// The INT 13h registers of physical sector `lba` of BIOS drive `bios` with
// `heads` heads and `spt` sectors per track.
Chs encode(std::uint32_t lba, std::uint32_t heads, std::uint32_t spt, int bios) {
    std::uint32_t c = lba / (heads * spt), h = lba / spt % heads, s = lba % spt + 1;
    return {static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 2 & 0xC0) | s),
            static_cast<std::uint16_t>(h << 8 | bios)};
}

IntHandler int13_vector() {
    Regs r{};
    r.ah = 0x35;
    r.al = 0x13;
    int86(0x21, r);
    return r.vec;
}

class Ltop : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fixture::temp_dir();
        // C:: 200 MB, 16 heads, 63 sectors, from sector 63: cylinders above 255.
        fixture::MkfsSpec c;
        c.kb = 200 * 1024;
        c.start = 63;
        c.heads = 16;
        c.sectors = 63;
        ASSERT_TRUE(fixture::make_image(dir + "/c.img", c));
        // D: (second disk): 20 MB, 2 heads, 9 sectors, from sector 18: sectors
        // beyond cylinder 1023 exist on it.
        fixture::MkfsSpec d;
        d.kb = 20 * 1024;
        d.start = 18;
        d.heads = 2;
        d.sectors = 9;
        d.fat = 16;
        ASSERT_TRUE(fixture::make_image(dir + "/d.img", d));
        fixture::attach(dir + "/c.img");
        fixture::attach(dir + "/d.img");
    }
    std::string dir;
};

}  // namespace

TEST_F(Ltop, RegistersAreTheChsOfPartitionStartPlusSectorInTheDisksGeometry) {
    struct Case {
        int drive;                  // 2 = C:, 3 = D:
        std::uint32_t sector;
        std::uint32_t start, heads, spt;
        int bios;
    };
    const Case cases[] = {
        {2, 0, 63, 16, 63, 0x80},      {2, 1, 63, 16, 63, 0x80},      {2, 62, 63, 16, 63, 0x80},
        {2, 945, 63, 16, 63, 0x80},    {2, 1007, 63, 16, 63, 0x80},   {2, 65535, 63, 16, 63, 0x80},
        {2, 70000, 63, 16, 63, 0x80},  {2, 300000, 63, 16, 63, 0x80}, {2, 409000, 63, 16, 63, 0x80},
        {3, 0, 18, 2, 9, 0x81},        {3, 7, 18, 2, 9, 0x81},        {3, 9, 18, 2, 9, 0x81},
        {3, 4000, 18, 2, 9, 0x81},     {3, 18400, 18, 2, 9, 0x81},
    };
    IntHandler before = int13_vector();
    for (const Case& c : cases) {
        ASSERT_EQ(ltop(c.sector, c.drive), 1) << c.drive << ":" << c.sector;
        Chs want = encode(c.start + c.sector, c.heads, c.spt, c.bios);
        EXPECT_EQ(I13CX, want.cx) << c.drive << ":" << c.sector;
        EXPECT_EQ(I13DX, want.dx) << c.drive << ":" << c.sector;
        EXPECT_EQ(int13_vector(), before);
    }
    // Sector 409000 of C: lies on a cylinder above 255: CL carries its bits 9-8.
    ltop(409000, 2);
    EXPECT_NE(I13CX & 0xC0, 0);
}

TEST_F(Ltop, TwoSectorsOfOneTrackDifferOnlyInTheSectorNumber) {
    ltop(1000, 2);
    std::uint16_t cx = I13CX, dx = I13DX;
    ltop(1003, 2);
    EXPECT_EQ(I13DX, dx);
    EXPECT_EQ(I13CX & ~0x3F, cx & ~0x3F);
    EXPECT_EQ((I13CX & 0x3F) - (cx & 0x3F), 3);
}

TEST_F(Ltop, TheDosVersionChoosesTheFormOfTheRead) {
    // 3.30: the classic form, and only the low 16 bits of the sector reach the driver.
    machine().dos_major = 3;
    machine().dos_minor = 30;
    machine().start_recording();
    ASSERT_EQ(ltop(70000, 2), 1);
    auto reads = machine().interrupts(0x25);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].in.cx, 1);
    EXPECT_EQ(reads[0].in.dx, 70000 - 65536);
    EXPECT_EQ(reads[0].in.ptr, READBUF);
    Chs low = encode(63 + 4464, 16, 63, 0x80);
    EXPECT_EQ(I13CX, low.cx);
    EXPECT_EQ(I13DX, low.dx);
    // 3.31: the packet, with the whole sector number.
    machine().dos_minor = 31;
    machine().start_recording();
    ASSERT_EQ(ltop(70000, 2), 1);
    reads = machine().interrupts(0x25);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].in.cx, 0xFFFF);
    EXPECT_EQ(reads[0].in.ptr, &EXTINT25);
    EXPECT_EQ(EXTINT25.STSECTNO, 70000u);
    EXPECT_EQ(EXTINT25.NOOFSECTS, 1);
    EXPECT_EQ(MK_FP(EXTINT25.TRANADDR[1], EXTINT25.TRANADDR[0]), READBUF);
    Chs whole = encode(63 + 70000, 16, 63, 0x80);
    EXPECT_EQ(I13CX, whole.cx);
    EXPECT_EQ(I13DX, whole.dx);
    // The hook saw the read and passed nothing to the BIOS: no data arrived.
    for (std::uint8_t b : READBUF) ASSERT_EQ(b, 0);
}

// A read that never reaches INT 13h leaves the registers of the previous call;
// ltop says so, and the vector is put back all the same.
TEST_F(Ltop, AReadThatNeverReachesInt13hIsReported) {
    std::string error;
    ASSERT_TRUE(pc::attach_ramdisk(512 * 1024, error)) << error;   // E:
    IntHandler before = int13_vector();
    ASSERT_EQ(ltop(100, 2), 1);
    std::uint16_t cx = I13CX, dx = I13DX;
    struct Case {
        const char* what;
        int drive;
        unsigned long sector;
    };
    const Case cases[] = {
        {"a RAM drive's driver does not use INT 13h", 4, 10},
        {"D: sector on cylinder 1024", 3, 1024ul * 18 - 18},
        {"a sector past the partition", 2, 500000},
        {"a drive that does not exist", 25, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ltop(c.sector, c.drive), 0) << c.what;
        EXPECT_EQ(I13CX, cx) << c.what;
        EXPECT_EQ(I13DX, dx) << c.what;
        EXPECT_EQ(int13_vector(), before) << c.what;
    }
}

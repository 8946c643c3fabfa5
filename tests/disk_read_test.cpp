// The disks, read side: drive parameters and free space against mtools and
// fsck.fat, drive letters and units, INT 25h through the INT 13h vector,
// injected faults, the RAM drive, find first/next, the current directory and
// the disk options.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "host/options.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <unistd.h>

using pc::machine;

namespace {

using fixture::quote;

// Takes the registers by value, so the caller's block stays as it was and the results come back in
// the copy.
Regs call(int intno, Regs r) {
    int86(intno, r);
    return r;
}

// Covers the INT 21h functions that need no more than AH, DL, a pointer and CX; the other
// registers go in as zero. Functions that also take AL, such as 43h, need a Regs block built by
// hand. DL counts drives from 1 here (3 is C:), with 0 for the current one.
Regs dos(std::uint8_t ah, std::uint8_t dl = 0, void* ptr = nullptr, std::uint16_t cx = 0) {
    Regs r{};
    r.ah = ah;
    r.dl = dl;
    r.ptr = ptr;
    r.cx = cx;
    return call(0x21, r);
}

// Puts a little-endian word together from bytes, so p may point at an odd offset, as p + 9 and p +
// 0x0B in a parameter block do.
std::uint16_t w(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Returns the first parenthesised group of the first match as a decimal number, so the expression
// must have a group of digits. Without a match the test is marked failed and carries on with -1.
long field(const std::string& text, const std::string& re) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(re))) {
        ADD_FAILURE() << "no match for " << re << " in\n" << text;
        return -1;
    }
    return std::stol(m[1]);
}

// ---------------------------------------------------------------------------
// Drive parameter block and free space, against minfo and fsck.fat.

struct LayoutCase {
    const char* name;
    bool formatter;           // made by create_disk_image (or by mkfs.fat)
    // The formatter cases leave this at its defaults, yet the test still reads spec.floppy from it
    // to choose between A: and C:.
    fixture::MkfsSpec spec;
    std::uint64_t bytes;      // formatter: image size
};

// GoogleTest finds this by argument lookup and prints the case's name in messages in place of the
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, DriveParameterBlockAndFreeSpaceAgreeWithMtoolsAndFsck) {
    const LayoutCase& c = GetParam();
    std::string dir = fixture::temp_dir(), img = dir + "/disk.img";
    std::uint32_t start = 0;
    if (c.formatter) {
        std::string error;
        ASSERT_TRUE(pc::create_disk_image(img, c.bytes, error)) << error;
        start = 63;
    } else {
        ASSERT_TRUE(fixture::make_image(img, c.spec));
        start = c.spec.floppy || c.spec.bare ? 0 : c.spec.start;
    }
    // Some files, so that the free count is not the total.
    std::string mimg = fixture::mtools_image(img, start);
    fixture::write_file(dir + "/a.bin", fixture::pattern(10000, 1));
    fixture::write_file(dir + "/b.bin", fixture::pattern(70000, 2));
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(mimg) + " " + quote(dir + "/a.bin") + " ::/A.BIN"), 0);
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(mimg) + " " + quote(dir + "/b.bin") + " ::/B.BIN"), 0);

    std::string info, report, part = img;
    ASSERT_EQ(fixture::mtools("minfo -i " + quote(mimg) + " ::", &info), 0) << info;
    if (start) {
        auto mbr = fixture::file_bytes(img, 0, 512);
        std::uint32_t count = mbr[0x1CA] | mbr[0x1CB] << 8 | mbr[0x1CC] << 16 | static_cast<std::uint32_t>(mbr[0x1CD]) << 24;
        part = fixture::extract_partition(img, start, count);
    }
    ASSERT_EQ(fixture::run({"fsck.fat", "-n", "-v", part}, &report), 0) << report;

    fixture::attach(img, nullptr, c.spec.floppy);
    std::uint8_t dl = c.spec.floppy ? 1 : 3;
    long spc = field(info, R"(cluster size: (\d+) sectors)");
    long total = field(report, R"((\d+) data clusters)");
    long used = field(report, R"(\d+ files?, (\d+)/\d+ clusters)");

    Regs f = dos(0x36, dl);
    EXPECT_EQ(f.ax, spc);
    EXPECT_EQ(f.cx, field(info, R"(sector size: (\d+) bytes)"));
    EXPECT_EQ(f.dx, total);
    EXPECT_EQ(f.bx, total - used);

    for (int major : {3, 6}) {
        machine().dos_major = major;
        machine().dos_minor = major == 3 ? 30 : 22;
        Regs r = dos(0x32, dl);
        ASSERT_EQ(r.al, 0);
        auto p = static_cast<const std::uint8_t*>(r.ptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[1], c.spec.floppy ? 0 : 2);                       // unit
        EXPECT_EQ(p[4] + 1, spc);
        EXPECT_EQ(w(p + 6), field(info, R"(reserved \(boot\) sectors: (\d+))"));
        EXPECT_EQ(p[8], field(info, R"(fats: (\d+))"));
        EXPECT_EQ(w(p + 9), field(info, R"(max available root directory slots: (\d+))"));
        EXPECT_EQ(w(p + 0x0B), field(report, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
        long fat = field(info, R"(sectors per fat: (\d+))");
        long root = field(report, R"(Root directory starts at byte \d+ \(sector (\d+)\))");
        if (major == 3) {
            EXPECT_EQ(p[0x0F], fat & 0xFF);
            EXPECT_EQ(w(p + 0x10), root);
        } else {
            EXPECT_EQ(w(p + 0x0F), fat);
            EXPECT_EQ(w(p + 0x11), root);
        }
    }
    if (!c.spec.floppy) {
        EXPECT_EQ(pc::drives().front().start, field(info, R"(hidden sectors: (\d+))"));
    }
}

// Start and geometry keep the defaults of MkfsSpec; TwoDisks counts on these being sector 63 and
// 16 heads x 63 sectors for C:. The cluster size is in sectors.
fixture::MkfsSpec hd(std::uint32_t kb, int fat, int cluster = 0) {
    fixture::MkfsSpec s;
    s.kb = kb;
    s.fat = fat;
    s.cluster = cluster;
    s.label = "DATA";
    return s;
}

// Catches code that takes a sector for 512 bytes: on this disk function 36h must report 1024 in
// CX, and the sector numbers of the parameter block count units of 1024 bytes.
fixture::MkfsSpec bare_large_sectors() {
    fixture::MkfsSpec s = hd(16384, 16, 1);
    s.bare = true;
    s.sector_size = 1024;
    return s;
}

fixture::MkfsSpec floppy() {
    fixture::MkfsSpec s;
    s.floppy = true;
    s.kb = 1440;
    s.fat = 12;
    return s;
}

// The image sizes are 64-bit constants because 2048 << 20 is 2^31 and would overflow an int. The
// case names become part of the test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, Layouts,
    ::testing::Values(LayoutCase{"floppy_fat12", false, floppy(), 0}, LayoutCase{"fat12_4M", false, hd(4096, 12), 0},
                      LayoutCase{"fat16_16M", false, hd(16384, 16), 0}, LayoutCase{"fat16_32M", false, hd(32768, 16), 0},
                      LayoutCase{"fat16_512M", false, hd(524288, 16), 0},
                      LayoutCase{"fat16_2G_64spc", false, hd(2095104, 16, 64), 0},
                      LayoutCase{"bare_fat16_1024_byte_sectors", false, bare_large_sectors(), 0},
                      LayoutCase{"formatter_32M", true, {}, 32ull << 20},
                      LayoutCase{"formatter_4M_fat12", true, {}, 4ull << 20},
                      LayoutCase{"formatter_2G", true, {}, 2048ull << 20}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Absolute reads through the INT 13h vector.

struct Call13 {
    // The registers of one INT 13h call: AH the function, AL the sector count, CX cylinder and
    // sector, DX head and BIOS drive.
    std::uint8_t ah, al;
    std::uint16_t cx, dx;
};
// Global because the handler on the vector is a plain function that gets nothing but the
// registers. Tests clear it before each read whose calls they count.
std::vector<Call13> g_calls;
// Leaves the caller's buffer as it was, so a test with this handler installed can check the calls
// but not the data.
void recording_handler(Regs& r) {
    g_calls.push_back({r.ah, r.al, r.cx, r.dx});
    r.ah = 0;   // carry left clear: a success without a transfer
}

// The two geometries differ so that an address worked out with the wrong disk's heads or sectors
// shows up. D: has 163840 KB, or 327680 sectors, while 1024 cylinders of 8 x 32 sectors end at
// 262144.
struct TwoDisks {
    std::string dir, c_img, d_img;
    // C: 32 MB on 16 heads x 63 sectors from 63. D: 160 MB on a second disk
    // of 8 heads x 32 sectors from 32: more than 65535 sectors, and reaching
    // past cylinder 1023.
    TwoDisks() {
        dir = fixture::temp_dir();
        c_img = dir + "/c.img";
        d_img = dir + "/d.img";
        fixture::MkfsSpec c = hd(32768, 16);
        fixture::MkfsSpec d = hd(163840, 16);
        d.start = 32;
        d.heads = 8;
        d.sectors = 32;
        EXPECT_TRUE(fixture::make_image(c_img, c));
        EXPECT_TRUE(fixture::make_image(d_img, d));
        // The order of attaching gives the letters: the first disk becomes C: on BIOS drive 80h,
        // the second D: on 81h.
        fixture::attach(c_img);
        fixture::attach(d_img);
    }
};

// CH takes the low eight bits of the cylinder, bits 6 and 7 of CL its bits 8 and 9, and the rest
// of CL the sector, counted from 1. Sector 70000 of D: is LBA 70032: cylinder 273 (111h), sector
// 17, so CX is 1151h. A cylinder above 1023 doesn't fit and would lose its upper bits.
std::uint16_t expect_cx(std::uint64_t lba, std::uint32_t heads, std::uint32_t sectors) {
    std::uint64_t c = lba / (heads * sectors), s = lba % sectors + 1;
    return static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 8 & 3) << 6 | s);
}
// DH is the head, DL the BIOS drive. LBA 70032 on 8 heads x 32 sectors lies on track 2188, which
// is head 4, so with drive 81h DX is 0481h.
std::uint16_t expect_dx(std::uint64_t lba, std::uint32_t heads, std::uint32_t sectors, std::uint8_t bios) {
    return static_cast<std::uint16_t>(((lba / sectors) % heads) << 8 | bios);
}

// INT 25h counts drives from 0, so C: is 2 here where the INT 21h functions take 3. The first
// sector goes in DX and can't exceed 65535.
Regs read_classic(int drive, std::uint16_t sector, std::uint16_t count, void* buf) {
    Regs r{};
    r.al = static_cast<std::uint8_t>(drive);
    r.cx = count;
    r.dx = sector;
    r.ptr = buf;
    return call(0x25, r);
}

// CX = FFFFh says that the pointer leads to a ten-byte packet: a 32-bit sector, a 16-bit count,
// then offset and segment of the buffer. The fields are copied byte by byte as they have no
// alignment. The packet is static, so each call overwrites the one before.
Regs read_packet(int drive, std::uint32_t sector, std::uint16_t count, void* buf) {
    static std::uint8_t pkt[10];
    std::memcpy(pkt, &sector, 4);
    std::memcpy(pkt + 4, &count, 2);
    std::uint16_t off = FP_OFF(buf), seg = FP_SEG(buf);
    std::memcpy(pkt + 6, &off, 2);
    std::memcpy(pkt + 8, &seg, 2);
    Regs r{};
    r.al = static_cast<std::uint8_t>(drive);
    r.cx = 0xFFFF;
    r.ptr = pkt;
    return call(0x25, r);
}

TEST(AbsoluteRead, TheDriverHandsTheHandlerOnVector13TheCylinderHeadAndSectorOfEachLogicalSector) {
    TwoDisks disks;
    machine().vectors[0x13] = recording_handler;
    std::uint8_t buf[512];
    struct Case {
        int drive;
        std::uint32_t sector;
        std::uint32_t start, heads, sectors;
        std::uint8_t bios;
    };
    std::vector<Case> cases;
    // Picked around the ends of tracks. C: starts at 63, so sector 62 is LBA 125, the last sector
    // of head 1, and sector 63 is LBA 126, the first of head 2.
    for (std::uint32_t n : {0u, 1u, 62u, 63u, 64u, 1007u, 1008u, 20000u, 65000u}) cases.push_back({2, n, 63, 16, 63, 0x80});
    // The same for tracks of 32 sectors, then sectors too large for 16 bits. The last one, 262111,
    // is LBA 262143: the final sector of cylinder 1023.
    for (std::uint32_t n : {0u, 31u, 32u, 255u, 256u, 70000u, 200000u, 262111u}) cases.push_back({3, n, 32, 8, 32, 0x81});
    // Major version in the high byte, minor in the low one: 6.22, 3.31 and 4.00, which all know
    // the packet form.
    for (int version : {0x0616, 0x031F, 0x0400}) {
        machine().dos_major = version >> 8;
        machine().dos_minor = version & 0xFF;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "DOS " << std::hex << version << " drive " << c.drive << " sector " << std::dec << c.sector);
            std::uint64_t lba = c.start + c.sector;
            g_calls.clear();
            Regs r = read_packet(c.drive, c.sector, 1, buf);
            EXPECT_EQ(r.cflag, 0) << std::hex << r.ax;
            // Fatal on failure, because the lines below index the first call.
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].ah, 0x02);
            EXPECT_EQ(g_calls[0].al, 1);
            EXPECT_EQ(g_calls[0].cx, expect_cx(lba, c.heads, c.sectors));
            EXPECT_EQ(g_calls[0].dx, expect_dx(lba, c.heads, c.sectors, c.bios));
            // The classic form: the same on C:, 0207h on the large D:.
            g_calls.clear();
            // The cast cuts the larger sectors of D: down to 16 bits, which does no harm: the
            // classic form is refused there for the size of the drive, even for sector 0. The
            // sectors used on C: all fit.
            r = read_classic(c.drive, static_cast<std::uint16_t>(c.sector), 1, buf);
            if (c.drive == 2) {
                EXPECT_EQ(r.cflag, 0);
                ASSERT_EQ(g_calls.size(), 1u);
                EXPECT_EQ(g_calls[0].cx, expect_cx(lba, c.heads, c.sectors));
            } else {
                EXPECT_EQ(r.cflag, 1);
                EXPECT_EQ(r.ax, 0x0207);
                EXPECT_TRUE(g_calls.empty());
            }
        }
    }
    // The vector is the handler's still: the read did not touch it.
    EXPECT_EQ(machine().vectors[0x13], recording_handler);
}

TEST(AbsoluteRead, BeforeDos331OnlySixteenBitSectorNumbersAndNoPacketForm) {
    TwoDisks disks;
    machine().dos_major = 3;
    machine().dos_minor = 30;
    machine().vectors[0x13] = recording_handler;
    std::uint8_t buf[512];
    g_calls.clear();
    // Under 3.30 the classic form works on the large D: too, where the versions from 3.31 on
    // answer 0207h.
    Regs r = read_classic(3, static_cast<std::uint16_t>(70000), 1, buf);   // 70000 - 65536 = 4464
    EXPECT_EQ(r.cflag, 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].cx, expect_cx(32 + 4464, 8, 32));
    EXPECT_EQ(g_calls[0].dx, expect_dx(32 + 4464, 8, 32, 0x81));
    // CX = FFFFh is a count here, of 65535 sectors: refused, the buffer untouched.
    std::vector<std::uint8_t> small(512, 0xAB);
    g_calls.clear();
    // With CX = FFFFh a later DOS would take this buffer for a packet and its ABh bytes for a
    // sector number and an address.
    Regs p{};
    p.al = 2;
    p.cx = 0xFFFF;
    p.dx = 0;
    p.ptr = small.data();
    r = call(0x25, p);
    EXPECT_EQ(r.cflag, 1);
    EXPECT_EQ(r.al, 0x08);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(small, std::vector<std::uint8_t>(512, 0xAB));
}

TEST(AbsoluteRead, BeyondCylinder1023OrThePartitionFailsWithoutAnInt13Call) {
    TwoDisks disks;
    machine().vectors[0x13] = recording_handler;
    std::uint8_t buf[512];
    // D: starts at 32; 1024 cylinders of 8 x 32 end at LBA 262144.
    std::uint32_t last_addressable = 262144 - 1 - 32;
    // 262111 + 32 is 262143: cylinder 1023, head 7, sector 32, the last place that CX and DX can
    // express.
    g_calls.clear();
    EXPECT_EQ(read_packet(3, last_addressable, 1, buf).cflag, 0);
    EXPECT_EQ(g_calls.size(), 1u);
    // Both sectors still lie inside the partition of about 327680 sectors, so what refuses them is
    // the cylinder limit and not the end of the drive.
    for (std::uint32_t n : {last_addressable + 1, 300000u}) {
        g_calls.clear();
        Regs r = read_packet(3, n, 1, buf);
        EXPECT_EQ(r.cflag, 1);
        EXPECT_EQ(r.al, 0x08);
        EXPECT_TRUE(g_calls.empty());
    }
    // Past the end of C:'s file system (its size from its boot sector).
    machine().vectors[0x13] = pc::bios_disk;
    // The recording handler transfers nothing, so the BIOS handler is put back for this one read,
    // which needs the real boot sector.
    ASSERT_EQ(read_classic(2, 0, 1, buf).cflag, 0);
    // The boot sector holds its total in the word at 19 or, when that is zero, in the 32 bits at
    // 32. It is a count, so the last valid sector is total - 1.
    std::uint32_t total = w(buf + 19) ? w(buf + 19) : (w(buf + 32) | static_cast<std::uint32_t>(w(buf + 34)) << 16);
    machine().vectors[0x13] = recording_handler;
    g_calls.clear();
    EXPECT_EQ(read_packet(2, total - 1, 1, buf).cflag, 0);
    EXPECT_EQ(g_calls.size(), 1u);
    g_calls.clear();
    Regs r = read_packet(2, total, 1, buf);
    EXPECT_EQ(r.cflag, 1);
    EXPECT_EQ(r.al, 0x08);
    EXPECT_TRUE(g_calls.empty());
}

// What the dosbox target's BIOS reaches: the first 2^23 sectors (DOSBox
// 0.74 wraps a disk offset at 4 GiB). Beyond, this BIOS refuses a transfer
// and DOS's absolute read fails without an INT 13h call, so that Install
// maps no image file there; the same disk without the target is read. One
// transfer moves 128 sectors (64 KB) at most, as SeaBIOS and Bochs's BIOS
// allow.
TEST(AbsoluteRead, PastWhatTheTargetsBiosReachesFailsWithoutAnInt13Call) {
    fixture::MkfsSpec spec = hd(204800, 16);
    spec.start = 12288000;   // 6000 MiB
    spec.heads = 255;
    std::string img = fixture::temp_dir() + "/far.img";
    ASSERT_TRUE(fixture::make_image(img, spec));
    std::vector<std::uint8_t> buf(129 * 512);
    auto bios_read = [&buf](std::uint64_t lba, std::uint8_t count) {
        Regs r{};
        r.ah = 0x02;
        r.al = count;
        r.cx = expect_cx(lba, 255, 63);
        r.dx = expect_dx(lba, 255, 63, 0x80);
        r.ptr = buf.data();
        return call(0x13, r);
    };
    for (const char* target : {"dosbox", ""}) {
        SCOPED_TRACE(*target ? target : "no target");
        pc::detach_disks();
        pc::AttachOptions o;
        o.target = target;
        std::string error;
        ASSERT_TRUE(pc::attach_image(img, o, error)) << error;
        ASSERT_EQ(pc::disks()[0].geometry.heads, 255u);
        machine().vectors[0x13] = pc::bios_disk;
        bool dosbox = *target != 0;
        EXPECT_EQ(bios_read(0, 128).cflag, 0);
        Regs r = bios_read(0, 129);
        EXPECT_EQ(r.cflag, 1);
        EXPECT_EQ(r.ah, 0x01);
        EXPECT_EQ(bios_read(8388607, 1).cflag, 0);
        r = bios_read(8388607, 2);
        EXPECT_EQ(r.cflag, dosbox ? 1 : 0);
        if (dosbox) {
            EXPECT_EQ(r.ah, 0x04);
        }

        machine().vectors[0x13] = recording_handler;
        g_calls.clear();
        r = read_packet(2, 0, 1, buf.data());
        EXPECT_EQ(r.cflag, dosbox ? 1 : 0);
        EXPECT_EQ(g_calls.size(), dosbox ? 0u : 1u);
    }
}

TEST(AbsoluteRead, TheBiosHandlerDeliversTheImageBytesReadingTrackByTrack) {
    TwoDisks disks;
    std::vector<std::uint8_t> buf(70 * 512);
    // The BIOS handler stays on the vector here and the machine records the calls, so the data and
    // the way the read is split can both be checked.
    machine().start_recording();
    Regs r = read_classic(2, 60, 70, buf.data());
    machine().stop_recording();
    ASSERT_EQ(r.cflag, 0);
    // Sector 60 of C: is LBA 123 of the image, as the partition starts at 63.
    EXPECT_EQ(buf, fixture::file_bytes(disks.c_img, (63 + 60) * 512ull, 70 * 512));
    std::vector<int> counts;
    for (const pc::Record& rec : machine().interrupts(0x13)) counts.push_back(rec.in.al);
    // LBA 123 is sector 61 of its track: 3, then a whole track, then 4.
    EXPECT_EQ(counts, (std::vector<int>{3, 63, 4}));
    EXPECT_EQ(machine().vectors[0x13], pc::bios_disk);
    std::vector<std::uint8_t> one(512);
    // D: has more than 65535 sectors, so it is read with a packet.
    ASSERT_EQ(read_packet(3, 200000, 1, one.data()).cflag, 0);
    EXPECT_EQ(one, fixture::file_bytes(disks.d_img, (32 + 200000) * 512ull, 512));
}

// The read system calls this process has made (/proc/self/io), or -1.
long long read_calls() {
    std::string io = fixture::read_text("/proc/self/io");
    auto at = io.find("syscr: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// A transfer that the BIOS reads in parts, either side of a track's end, is
// one read of the image; a sector written through the BIOS after it reads
// as written when the same transfer is read again.
TEST(AbsoluteRead, ATransferAcrossTracksIsReadFromTheImageOnceAndAWriteAfterItIsSeen) {
    TwoDisks disks;
    std::vector<std::uint8_t> buf(70 * 512);
    ASSERT_EQ(read_classic(2, 300, 70, buf.data()).cflag, 0);   // (what a first read sets up once)
    long long idle = read_calls(), before = read_calls();   // (a look costs calls of its own)
    ASSERT_EQ(read_classic(2, 60, 70, buf.data()).cflag, 0);   // 3, 63 and 4 sectors
    long long calls = read_calls() - before - (before - idle);
    EXPECT_EQ(buf, fixture::file_bytes(disks.c_img, (63 + 60) * 512ull, 70 * 512));
    if (idle >= 0) {
        EXPECT_EQ(calls, 1);
    }
    std::vector<std::uint8_t> written(512, 0x5A);
    ASSERT_EQ(pc::write_disk_sectors(0x80, 63 + 100, 1, written.data()), 0);
    ASSERT_EQ(read_classic(2, 60, 70, buf.data()).cflag, 0);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), buf.begin() + 40 * 512));
    EXPECT_EQ(buf, fixture::file_bytes(disks.c_img, (63 + 60) * 512ull, 70 * 512));
}

// Single sectors read one after the other (as a FAT is read, a sector at a
// time) come from one read of the sectors ahead: they are the image's bytes
// on either side of where that read ends, and a sector written meanwhile
// through the BIOS reads as written.
TEST(AbsoluteRead, SectorsReadOneByOneAreTheImagesEvenAfterAWrite) {
    TwoDisks disks;
    const std::uint64_t first = 63 + 1;   // the FAT of C: and on
    std::vector<std::uint8_t> one(512);
    // The run is long enough to cross the end of a read-ahead, where a wrong offset would return a
    // neighbouring sector.
    for (std::uint64_t lba = first; lba < first + 150; ++lba) {
        ASSERT_EQ(pc::read_disk_sectors(0x80, lba, 1, one.data()), 0) << lba;
        ASSERT_EQ(one, fixture::file_bytes(disks.c_img, lba * 512, 512)) << lba;
    }
    // Two reads in sequence from the start again, so that the sector written next may already be
    // held from reading ahead.
    ASSERT_EQ(pc::read_disk_sectors(0x80, first, 1, one.data()), 0);
    ASSERT_EQ(pc::read_disk_sectors(0x80, first + 1, 1, one.data()), 0);
    std::vector<std::uint8_t> written(512, 0xA5);
    ASSERT_EQ(pc::write_disk_sectors(0x80, first + 2, 1, written.data()), 0);
    ASSERT_EQ(pc::read_disk_sectors(0x80, first + 2, 1, one.data()), 0);
    EXPECT_EQ(one, written);
    // The sector after the written one must still match the file, so the write may not shift or
    // spoil what follows it.
    ASSERT_EQ(pc::read_disk_sectors(0x80, first + 3, 1, one.data()), 0);
    EXPECT_EQ(one, fixture::file_bytes(disks.c_img, (first + 3) * 512, 512));
}

TEST(AbsoluteRead, InjectedFaultsComeBackAsDosAndBiosCodesOnceOrNTimes) {
    TwoDisks disks;
    // The expected bytes come straight from the image file, at sector 10 of a partition that
    // starts at 63.
    std::vector<std::uint8_t> buf(512), good = fixture::file_bytes(disks.c_img, (63 + 10) * 512ull, 512);
    struct {
        std::uint8_t code;
        std::uint16_t ax;
    } table[] = {{0x02, 0x8002}, {0x04, 0x1004}, {0x08, 0x0408}, {0x0C, 0x200C}};
    for (auto& t : table) {
        SCOPED_TRACE(int(t.code));
        // Drive 2 is C:, and the fault is set for two reads of sector 10. The two failures use it
        // up, so the third read gets the data and the next row of the table starts without a
        // leftover fault. In AX the low byte is the injected code, the high byte the BIOS status
        // that goes with it.
        pc::inject_read_fault(2, 10, t.code, 2);
        for (int i = 0; i < 2; ++i) {
            Regs r = read_classic(2, 10, 1, buf.data());
            EXPECT_EQ(r.cflag, 1);
            EXPECT_EQ(r.ax, t.ax);
        }
        EXPECT_EQ(read_classic(2, 10, 1, buf.data()).cflag, 0);
        EXPECT_EQ(buf, good);
    }
    // A fault on another sector or drive leaves this one alone.
    pc::inject_read_fault(3, 10, 0x04);
    EXPECT_EQ(read_classic(2, 10, 1, buf.data()).cflag, 0);
    // The mask leaves the DOS code in AL, which is enough to show that the fault reached D:.
    EXPECT_EQ(read_packet(3, 10, 1, buf.data()).ax & 0xFF, 0x04);
}

// ---------------------------------------------------------------------------
// Drives, letters, units, the RAM drive.

TEST(Drives, LettersUnitsAndDriversAsDosAssignsThem) {
    std::string dir = fixture::temp_dir();
    ASSERT_TRUE(fixture::make_image(dir + "/c.img", hd(8192, 12)));
    ASSERT_TRUE(fixture::make_image(dir + "/d.img", hd(16384, 16)));
    ASSERT_TRUE(fixture::make_image(dir + "/a.img", floppy()));
    std::string error;
    // The options come in a mixed order on purpose. The floppy image goes to A:, the hard disks
    // take C: and D: in the order given, and the RAM drive comes after them as E: though it was
    // named first.
    ASSERT_TRUE(front::configure_disks({{"--ramdisk", "1M"},
                                        {"--disk", dir + "/c.img"},
                                        {"--disk", dir + "/a.img"},
                                        {"--disk", dir + "/d.img"}},
                                       error))
        << error;
    std::vector<pc::DriveInfo> ds = pc::drives();
    ASSERT_EQ(ds.size(), 4u);
    std::string letters;
    for (auto& d : ds) letters += d.letter;
    EXPECT_EQ(letters, "ACDE");
    EXPECT_EQ(ds[0].bios, 0x00);
    EXPECT_EQ(ds[1].bios, 0x80);
    EXPECT_EQ(ds[2].bios, 0x81);
    EXPECT_TRUE(ds[3].ram);
    // Units in the parameter blocks: A: 0, C: 2, D: 3; the RAM drive 0.
    int units[] = {0, -1, 2, 3, 0};
    // d counts as DL does, from 1 for A:. B: doesn't exist, which function 32h reports with AL =
    // FFh and 36h with AX = FFFFh.
    for (int d = 1; d <= 5; ++d) {
        Regs r = dos(0x32, static_cast<std::uint8_t>(d));
        if (units[d - 1] < 0) {
            EXPECT_EQ(r.al, 0xFF);
            EXPECT_EQ(dos(0x36, static_cast<std::uint8_t>(d)).ax, 0xFFFF);
            continue;
        }
        ASSERT_EQ(r.al, 0) << d;
        // Byte 1 of the block is the unit within its driver, byte 0 the drive counted from 0. The
        // RAM drive has a driver of its own, so E: is drive 4 but unit 0.
        EXPECT_EQ(static_cast<const std::uint8_t*>(r.ptr)[1], units[d - 1]) << d;
        EXPECT_EQ(static_cast<const std::uint8_t*>(r.ptr)[0], d - 1);
    }
    EXPECT_EQ(dos(0x19).al, 2);   // C: is current at start
    // Function 0Eh returns a count of letters, not of drives: 5 reaches up to E:, including the
    // missing B:.
    EXPECT_EQ(dos(0x0E, 3).al, 5);
    EXPECT_EQ(dos(0x19).al, 3);
    EXPECT_EQ(static_cast<const std::uint8_t*>(dos(0x32, 0).ptr)[0], 3);   // DL 0: the current drive
    dos(0x0E, 1);   // no B:: the current drive stays
    EXPECT_EQ(dos(0x19).al, 3);
    // The RAM drive reads without INT 13h; its boot sector carries its layout.
    machine().start_recording();
    std::uint8_t boot[512];
    EXPECT_EQ(read_classic(4, 0, 1, boot).cflag, 0);
    machine().stop_recording();
    EXPECT_TRUE(machine().interrupts(0x13).empty());
    EXPECT_EQ(boot[510], 0x55);
    // 2048 sectors of 512 bytes make the 1M asked for.
    EXPECT_EQ(w(boot + 19), 2048);
    // Injected faults work on the RAM drive as well, although its reads don't pass through INT
    // 13h.
    pc::inject_read_fault(4, 0, 0x02);
    EXPECT_EQ(read_classic(4, 0, 1, boot).ax, 0x8002);
}

TEST(Drives, TheDefaultImageIsMadeOnceAndKeptAsItIs) {
    std::string dir = fixture::temp_dir();
    char old[4096];
    // The default image is made in the current directory, so the test moves to a temporary one and
    // goes back at the end.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string error;
    EXPECT_TRUE(front::configure_disks({}, error)) << error;
    ASSERT_EQ(pc::drives().size(), 1u);
    EXPECT_EQ(pc::drives()[0].letter, 'C');
    Regs f = dos(0x36, 3);
    EXPECT_EQ(f.cx, 512);
    // Reserved sectors, FATs and root directory take a little of the 32 MB, and the integer
    // division then drops the fraction: 31.
    EXPECT_EQ(std::uint64_t{f.dx} * f.ax * 512 / (1024 * 1024), 31u);   // about 32 MB of clusters
    pc::detach_disks();
    auto before = fixture::whole_file(dir + "/zem.img");
    EXPECT_EQ(before.size(), 32u << 20);
    // No --disk here, so the zem.img already present is attached again; its bytes are compared
    // after the detach.
    EXPECT_TRUE(front::configure_disks({{"--cwd", "C:\\"}}, error)) << error;
    pc::detach_disks();
    EXPECT_EQ(fixture::whole_file(dir + "/zem.img"), before);
    std::string report;
    EXPECT_EQ(fixture::fsck(dir + "/zem.img", 63, &report), 0) << report;
    ASSERT_EQ(chdir(old), 0);
}

// ---------------------------------------------------------------------------
// Find first / find next, the current directory.

struct Populated {
    std::string dir, img, mimg;
    Populated() {
        dir = fixture::temp_dir();
        img = dir + "/c.img";
        fixture::MkfsSpec s = hd(16384, 16);
        s.label = "ABCDEFGHIJK";
        EXPECT_TRUE(fixture::make_image(img, s));
        mimg = fixture::mtools_image(img, 63);
        fixture::write_file(dir + "/f", fixture::pattern(1234, 3));
        for (const char* name : {"README.TXT", "RO.TXT", "HIDDEN.SYS", "PLAIN", "NOARCH.DAT"})
            EXPECT_EQ(fixture::mtools("mcopy -i " + quote(mimg) + " " + quote(dir + "/f") + " ::/" + name), 0);
        EXPECT_EQ(fixture::mtools("mmd -i " + quote(mimg) + " ::/SUB"), 0);
        EXPECT_EQ(fixture::mtools("mcopy -i " + quote(mimg) + " " + quote(dir + "/f") + " ::/SUB/INNER.TXT"), 0);
        EXPECT_EQ(fixture::mtools("mattrib -i " + quote(mimg) + " +h +s ::/HIDDEN.SYS"), 0);
        EXPECT_EQ(fixture::mtools("mattrib -i " + quote(mimg) + " +r ::/RO.TXT"), 0);
        EXPECT_EQ(fixture::mtools("mattrib -i " + quote(mimg) + " -a ::/NOARCH.DAT"), 0);
    }
};

// The search results land in the DTA, with the name as a C string at offset 1Eh. The address is
// asked for on each call because function 1Ah can move it. The names are sorted, so the order in
// the directory doesn't matter. error gets the code of the first search, or 0 if that found
// something; the carry that ends the loop isn't reported.
std::vector<std::string> find_all(const char* pattern, std::uint16_t mask, std::uint16_t* error = nullptr) {
    std::vector<std::string> names;
    auto dta = static_cast<const std::uint8_t*>(dos(0x2F).ptr);
    Regs r = dos(0x4E, 0, const_cast<char*>(pattern), mask);
    if (error) *error = r.cflag ? r.ax : 0;
    while (!r.cflag) {
        names.emplace_back(reinterpret_cast<const char*>(dta + 0x1E));
        // Find next goes on from the state that find first left in the DTA, so nothing else may
        // write there in between.
        r = dos(0x4F);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FindFirst, AttributeRulesWildcardsAndTheVolumeLabel) {
    Populated p;
    fixture::attach(p.img);
    using V = std::vector<std::string>;
    // Hidden, system and directory entries appear when the mask has all of their bits among these,
    // while read-only and archive exclude nothing: RO.TXT shows with mask 0. Mask 08h alone gives
    // the label and no files; 37h has each bit but that one.
    struct {
        const char* pattern;
        std::uint16_t mask;
        V names;
    } table[] = {
        {"C:\\*.*", 0x00, V{"NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT"}},
        {"C:\\*.*", 0x01, V{"NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT"}},
        {"C:\\*.*", 0x02, V{"NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT"}},   // hidden alone: the file is also system
        {"C:\\*.*", 0x06, V{"HIDDEN.SYS", "NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT"}},
        {"C:\\*.*", 0x10, V{"NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT", "SUB"}},
        {"C:\\*.*", 0x08, V{"ABCDEFGH.IJK"}},
        {"C:\\*.*", 0x37, V{"HIDDEN.SYS", "NOARCH.DAT", "PLAIN", "README.TXT", "RO.TXT", "SUB"}},
        {"C:\\*.TXT", 0x00, V{"README.TXT", "RO.TXT"}},
        {"c:\\r?adme.*", 0x00, V{"README.TXT"}},
        {"\\PLAIN", 0x00, V{"PLAIN"}},
        {"C:\\*", 0x00, V{"PLAIN"}},
        {"C:\\SUB\\*.*", 0x10, V{".", "..", "INNER.TXT"}},
        {"C:\\SUB\\*.*", 0x00, V{"INNER.TXT"}},
        {"C:\\SUB\\..\\RO.TXT", 0x00, V{"RO.TXT"}},
    };
    for (auto& t : table) EXPECT_EQ(find_all(t.pattern, t.mask), t.names) << t.pattern << " mask " << t.mask;
    std::uint16_t err = 0;
    // 12h means no more files, 03h that the directory in the path doesn't exist.
    EXPECT_TRUE(find_all("C:\\NOPE.*", 0x37, &err).empty());
    EXPECT_EQ(err, 0x12);
    EXPECT_TRUE(find_all("C:\\NODIR\\*.*", 0x37, &err).empty());
    EXPECT_EQ(err, 0x03);
    EXPECT_TRUE(find_all("Q:\\*.*", 0x37, &err).empty());
    EXPECT_NE(err, 0);

    // The entry found: attribute, time, date and size as the directory holds them.
    auto dta = static_cast<const std::uint8_t*>(dos(0x2F).ptr);
    ASSERT_EQ(dos(0x4E, 0, const_cast<char*>("C:\\RO.TXT"), 0).cflag, 0);
    // Read-only (01h), set by mattrib, plus archive (20h), left by mcopy.
    EXPECT_EQ(dta[0x15], 0x21);
    EXPECT_EQ(dta[0x1A] | dta[0x1B] << 8, 1234);
    std::uint8_t root[512];
    // Offset 11h for the root directory is the layout from DOS 4 on, so this relies on the
    // machine's default version being one of those.
    Regs b = dos(0x32, 3);
    std::uint16_t root_sector = w(static_cast<const std::uint8_t*>(b.ptr) + 0x11);
    ASSERT_EQ(read_classic(2, root_sector, 1, root).cflag, 0);
    const std::uint8_t* e = nullptr;
    // A sector holds 16 entries of 32 bytes. Names are stored padded with blanks to 8 + 3
    // characters, without a dot.
    for (int i = 0; i < 16; ++i)
        if (std::memcmp(root + 32 * i, "RO      TXT", 11) == 0) e = root + 32 * i;
    ASSERT_NE(e, nullptr);
    // Time and date are at 22 and 24 in a directory entry, and at 16h and 18h in the DTA.
    EXPECT_EQ(w(dta + 0x16), w(e + 22));
    EXPECT_EQ(w(dta + 0x18), w(e + 24));
    // 1Ah moves the DTA, 2Fh reports it.
    std::uint8_t mine[128] = {};
    Regs s{};
    s.ah = 0x1A;
    s.ptr = mine;
    call(0x21, s);
    EXPECT_EQ(dos(0x2F).ptr, mine);
    // A search after the move must write its result into the new buffer, not the old one.
    ASSERT_EQ(dos(0x4E, 0, const_cast<char*>("C:\\SUB"), 0x10).cflag, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(mine + 0x1E), "SUB");
    EXPECT_EQ(mine[0x15], 0x10);
}

TEST(CurrentDirectory, CwdOptionRelativePathsAndGetcwd) {
    Populated p;
    std::string error;
    ASSERT_TRUE(front::configure_disks({{"--disk", p.img}, {"--cwd", "c:\\sub"}}, error)) << error;
    char buf[80];
    ASSERT_NE(dos_getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "C:\\SUB");
    errno = 0;
    // "C:\SUB" takes 7 bytes with its terminator, so 6 are too few by one; errno is then 34,
    // ERANGE.
    EXPECT_EQ(dos_getcwd(buf, 6), nullptr);
    EXPECT_EQ(errno, 34);
    char cur[64];
    // Function 47h gives the path without drive letter and leading backslash.
    EXPECT_EQ(dos(0x47, 0, cur).cflag, 0);
    EXPECT_STREQ(cur, "SUB");
    EXPECT_EQ(find_all("*.TXT", 0), (std::vector<std::string>{"INNER.TXT"}));
    EXPECT_EQ(find_all("..\\*.TXT", 0), (std::vector<std::string>{"README.TXT", "RO.TXT"}));
    // A drive letter without a backslash is still relative to that drive's current directory.
    EXPECT_EQ(find_all("C:*.TXT", 0), (std::vector<std::string>{"INNER.TXT"}));
    Regs r{};
    r.ah = 0x3B;
    r.ptr = const_cast<char*>("\\");
    EXPECT_EQ(call(0x21, r).cflag, 0);
    EXPECT_EQ(find_all("*.TXT", 0), (std::vector<std::string>{"README.TXT", "RO.TXT"}));
    pc::detach_disks();
    // A directory that doesn't exist, a path without a drive, and a drive that isn't there.
    for (const char* bad : {"C:\\NOPE", "SUB", "Q:\\"}) {
        error.clear();
        EXPECT_FALSE(front::configure_disks({{"--disk", p.img}, {"--cwd", bad}}, error)) << bad;
        EXPECT_FALSE(error.empty());
        // Detached after the refusal too, so the next round starts with no drives.
        pc::detach_disks();
    }
}

// The survey of the checks: each cluster belongs to the first entry, in the
// order of the walk, whose chain holds it, however the chains meet; paths
// are kept for the sectors asked for.
TEST(Survey, EachClusterBelongsToTheFirstEntryWhoseChainHoldsIt) {
    struct Case {
        const char* what;
        // Runs on the finished image before it is attached, so the survey meets the damage on its
        // first read.
        std::function<void(const dfix::Fs&)> damage;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> same;   // cluster, held as the cluster after it is
        std::vector<std::uint32_t> free;                              // held by none
    };
    // A.BIN on 2-5, B.BIN on 6-9, the directory SUB on 12 holding C.BIN on 14-15.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sound = {{3, 2}, {4, 2}, {5, 2}, {7, 6}, {8, 6}, {9, 6}, {15, 14}};
    // A's chain in the cross-link becomes 2, 3, 4, 5, 7, 8, 9: A comes first in the walk and takes
    // these, and B keeps just 6. The circle leads from 9 back to 6, so the walk has to stop at a
    // cluster it has already seen. D.BIN starts at 7, which B already holds, so it gets nothing.
    const Case cases[] = {
        {"sound", [](const dfix::Fs&) {}, sound, {10, 11, 13, 16}},
        {"a cross-link: A runs on into B", [](const dfix::Fs& fs) { fs.set_fat(5, 7); },
         {{3, 2}, {4, 2}, {5, 2}, {7, 2}, {8, 2}, {9, 2}, {15, 14}}, {10, 11}},
        {"a circle through B", [](const dfix::Fs& fs) { fs.set_fat(9, 6); }, sound, {10, 11}},
        {"A runs into a free cluster", [](const dfix::Fs& fs) { fs.set_fat(5, 30); }, {{30, 2}, {3, 2}, {7, 6}}, {29, 31}},
        {"an entry inside B's chain", [](const dfix::Fs& fs) { fs.add_entry(0, "D.BIN", 0x20, 7, 512); }, sound, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = fixture::temp_dir(), img = dir + "/c.img";
        // One sector per cluster, so 2048 bytes fill exactly the four clusters given to A.BIN and
        // to B.BIN.
        fixture::MkfsSpec spec;
        spec.kb = 4096;
        spec.cluster = 1;
        ASSERT_TRUE(fixture::make_image(img, spec));
        dfix::Fs fs = dfix::open_fs(img, 63);
        // The order of these calls is the order of the entries in the directory, and so decides
        // who comes first in the walk. The first argument is the directory: 0 for the root, 12 for
        // the cluster of SUB.
        fs.add_file(0, "A.BIN", {2, 3, 4, 5}, 2048);
        fs.add_file(0, "B.BIN", {6, 7, 8, 9}, 2048);
        fs.add_dir(0, "SUB", {12});
        fs.add_file(12, "C.BIN", {14, 15}, 1024);
        c.damage(fs);
        fixture::attach(img);
        // The survey is asked for paths by sectors of the whole disk, so the partition's start of
        // 63 is added to the sector of cluster 15.
        pc::DriveSurvey s;
        std::string error;
        // C.BIN's second cluster described.
        ASSERT_TRUE(pc::survey_drive('C', s, error, {{0x80, 63 + fs.cluster_sector(15), 1}})) << error;
        pc::detach_disks();
        for (auto [cluster, as] : c.same) {
            // Without this check two clusters held by none would compare as equal below.
            EXPECT_NE(s.owner[as], pc::DriveSurvey::kNone) << as;
            EXPECT_EQ(s.owner[cluster], s.owner[as]) << cluster;
        }
        for (std::uint32_t cluster : c.free) EXPECT_EQ(s.owner[cluster], pc::DriveSurvey::kNone) << cluster;
        // Each entry's first cluster stays its own in all of the cases, even in the cross-link,
        // where B is left with 6.
        std::set<std::uint32_t> owners = {s.owner[2], s.owner[6], s.owner[12], s.owner[14]};
        EXPECT_EQ(owners.size(), 4u);   // four entries, four owners
        EXPECT_TRUE(pc::DriveSurvey::is_directory(s.owner[12]));
        EXPECT_FALSE(pc::DriveSurvey::is_directory(s.owner[14]));
        // The path is found through cluster 14 although the sector asked for was in 15: it belongs
        // to the entry, not to a cluster.
        EXPECT_EQ(s.path_of(s.owner[14]), "\\SUB\\C.BIN");
        EXPECT_EQ(s.path_of(s.owner[2]), "");   // no sector of A.BIN was asked for
    }
}

}  // namespace

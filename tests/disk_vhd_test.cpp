// VHD disks and the overlay: fixed and dynamic VHDs made by qemu-img, read
// and written in place (Install by the real program, read back by qemu-img,
// mtools and fsck.fat), block allocation that leaves a valid file after every
// host write, what the VHD fuzz harness writes read back by qemu-img, damaged
// and foreign containers refused untouched, and the overlay that never
// writes the host file.
#include "fuzz/vhd_harness.h"
#include "platform/disks/blocks.h"
#include "platform/disks/disks.h"
#include "platform/platform.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

using fixture::quote;

// An MBR image of `kb` KB (16/63, partition from 63) holding OTHER.DAT.
std::string raw_disk(const std::string& dir, std::uint32_t kb = 16 * 1024) {
    std::string img = dir + "/disk.img";
    fixture::MkfsSpec s;
    s.kb = kb;
    s.label = "VHDTEST";
    s.cluster = kb < 16 * 1024 ? 2 : 0;   // FAT16 needs 4085 clusters
    EXPECT_TRUE(fixture::make_image(img, s));
    std::string host = dir + "/other.bin";
    fixture::write_file(host, fixture::pattern(70000, 3));
    EXPECT_EQ(fixture::mtools("mcopy -i " + quote(fixture::mtools_image(img, 63)) + " " + quote(host) + " ::/OTHER.DAT"), 0);
    return img;
}

// The raw image qemu-img makes of a VHD (which also proves that qemu-img
// reads the VHD).
std::string to_raw(const std::string& vhd) {
    std::string raw = fixture::temp_dir() + "/back.img", out;
    EXPECT_EQ(fixture::run({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, raw}, &out), 0) << out;
    return raw;
}

std::string to_vhd(const std::string& raw, const std::string& subformat) {
    std::string vhd = fixture::temp_dir() + "/disk-" + subformat + ".vhd", out;
    EXPECT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=" + subformat, raw, vhd}, &out),
              0)
        << out;
    return vhd;
}

Bytes dos_file(const std::string& img, const std::string& name) {
    std::string host = fixture::temp_dir() + "/got.bin";
    if (fixture::mtools("mcopy -n -i " + quote(fixture::mtools_image(img, 63)) + " ::/" + name + " " + quote(host)) != 0) return {};
    return fixture::whole_file(host);
}

bool put(const char* path, const Bytes& data) {
    DosFile* f = dos_fopen(path, "wb");
    if (!f) return false;
    bool ok = dos_fwrite(data.data(), 1, data.size(), f) == data.size();
    return dos_fclose(f) == 0 && ok;
}

Bytes get(const char* path) {
    Bytes out;
    DosFile* f = dos_fopen(path, "rb");
    if (!f) return out;
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = dos_fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    dos_fclose(f);
    return out;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Sets the checksum of the footer at `at` right again, after a change.
void fix_footer_checksum(Bytes& b, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        if (i < 64 || i >= 68) sum += b[at + i];
    put_be32(b, at + 64, ~sum);
}
// The same for the dynamic disk header at `at`.
void fix_header_checksum(Bytes& b, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 1024; ++i)
        if (i < 36 || i >= 40) sum += b[at + i];
    put_be32(b, at + 36, ~sum);
}

}  // namespace

// Install by the real program on fixed and dynamic VHDs that qemu-img made;
// qemu-img then reads them as raw images in which mtools and fsck.fat find
// the image file, ZEM.CFG and the other file as they should be.
TEST(Vhd, InstallInPlaceOnFixedAndDynamicVhdsThatQemuImgReadsBackClean) {
    std::string raw = raw_disk(fixture::temp_dir());
    for (const char* subformat : {"fixed", "dynamic"}) {
        SCOPED_TRACE(subformat);
        std::string vhd = to_vhd(raw, subformat);
        std::string dir = fixture::temp_dir();
        fixture::SetupRun r = fixture::run_setup({"--disk", vhd}, "Space Alt+I Enter Enter Esc", dir);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string(subformat) + " VHD): BIOS geometry "), std::string::npos) << r.err;
        // The footer's 4 heads and 17 sectors, as qemu-img gives 16 MB, over a
        // table and boot sector of 16/63: Bochs reads the footer, QEMU the
        // table, and the map takes the LBA-assist geometry.
        EXPECT_NE(r.err.find("from the standard LBA-assist translation for its size (the BIOSes of bochs and qemu "
                             "differ for it), which the partition table's CHS fields and the boot sector of "
                             "partition 1 agree with"),
                  std::string::npos)
            << r.err;
        std::string back = to_raw(vhd);
        EXPECT_EQ(dos_file(back, "ZEM1.IMG").size(), 786432u);
        EXPECT_GT(dos_file(back, "ZEM.CFG").size(), 93u);
        EXPECT_EQ(dos_file(back, "OTHER.DAT"), fixture::pattern(70000, 3));
        std::string report;
        EXPECT_EQ(fixture::fsck(back, 63, &report), 0) << report;
        // The program opens its own result again (the VHD's tables are still sound).
        fixture::SetupRun again = fixture::run_setup({"--disk", vhd}, "Esc", dir);
        EXPECT_EQ(again.code, 0) << again.err;
    }
}

TEST(Vhd, NewDiskWritesAFixedVhdWhoseFooterAgreesWithItsPartitionTable) {
    std::string dir = fixture::temp_dir(), vhd = dir + "/new.vhd", out;
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", vhd, "600M"}, &out), 0) << out;
    ASSERT_EQ(fixture::run({"qemu-img", "info", "-f", "vpc", "--output=json", vhd}, &out), 0) << out;
    // 1219 cylinders of 32 heads and 63 sectors: the whole cylinders of 600 MB.
    std::uint64_t size = 609ull * 32 * 63 * 512;
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(size)), std::string::npos) << out;
    std::string back = to_raw(vhd);
    std::string report;
    EXPECT_EQ(fixture::fsck(back, 63, &report), 0) << report;
    fixture::SetupRun r = fixture::run_setup({"--disk", vhd}, "Space Alt+I Enter Enter Esc", dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("BIOS geometry 609/32/63 (cylinders/heads/sectors per track), from the VHD footer, which the "
                         "partition table's CHS fields and the boot sector of partition 1 agree with\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(fixture::fsck(to_raw(vhd), 63, &report), 0) << report;
}

// Damaged VHDs, and containers of other formats, are refused with one line
// and exit code 2, and left as they were.
TEST(Vhd, DamagedAndForeignContainersAreRefusedUntouched) {
    std::string dir = fixture::temp_dir();
    std::string raw = raw_disk(dir, 8 * 1024);
    Bytes fixed = fixture::whole_file(to_vhd(raw, "fixed"));
    Bytes dynamic = fixture::whole_file(to_vhd(raw, "dynamic"));
    std::size_t dyn_end = dynamic.size() - 512, fix_end = fixed.size() - 512;
    auto variant = [&](const std::string& name, Bytes b) {
        fixture::write_file(dir + "/" + name, b);
        return name;
    };
    Bytes lying = fixed;   // the footer claims a disk one sector larger than the file holds
    put_be32(lying, fix_end + 52, be32(lying, fix_end + 52) + 512);
    fix_footer_checksum(lying, fix_end);
    Bytes bad_sum = dynamic;
    bad_sum[dyn_end + 40] ^= 1;
    Bytes differencing = dynamic;   // the type of both footers set to 4
    for (std::size_t at : {std::size_t{0}, dyn_end}) {
        put_be32(differencing, at + 60, 4);
        fix_footer_checksum(differencing, at);
    }
    Bytes outside = dynamic;   // the first allocated block moved past the end of the file
    std::uint64_t bat = 0;
    for (int i = 0; i < 8; ++i) bat = bat << 8 | dynamic[512 + 16 + i];
    std::size_t entry = bat;
    while (be32(outside, entry) == 0xFFFFFFFFu) entry += 4;
    put_be32(outside, entry, static_cast<std::uint32_t>(dynamic.size() / 512 + 8));
    Bytes table_in_header = dynamic;   // the table moved into the header's second half, entries unallocated
    put_be32(table_in_header, 512 + 20, 1024);
    std::fill(table_in_header.begin() + 1024, table_in_header.begin() + 1024 + 4 * be32(dynamic, 512 + 28), 0xFF);
    fix_header_checksum(table_in_header, 512);
    Bytes truncated(dynamic.begin(), dynamic.begin() + static_cast<long>(dynamic.size() / 2));
    std::string out;
    for (const char* fmt : {"qcow2", "vmdk", "vdi"})
        ASSERT_EQ(fixture::run({"qemu-img", "create", "-q", "-f", fmt, dir + "/d." + fmt, "8M"}, &out), 0)
            << out;
    struct {
        std::string file, says;
    } cases[] = {
        {variant("truncated.vhd", truncated), "truncated or damaged VHD"},
        {variant("lying.vhd", lying), "the VHD footer says the disk holds"},
        {variant("badsum.vhd", bad_sum), "damaged VHD (the footer's checksum is wrong)"},
        {variant("differencing.vhd", differencing), "a differencing VHD"},
        {variant("outside.vhd", outside), "points outside the file"},
        {variant("tableinheader.vhd", table_in_header), "the block allocation table overlaps the dynamic disk header"},
        {"d.qcow2", "a QCOW2"},
        {"d.vmdk", "a VMDK image"},
        {"d.vdi", "a VDI image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir + "/" + c.file;
        Bytes before = fixture::whole_file(path);
        int rc = fixture::run({ZEM_SETUP_EXE, "--disk", path, "--keys", "Esc"}, &out);
        EXPECT_EQ(rc, 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        if (c.file.find(".vhd") == std::string::npos || c.file == "differencing.vhd") {
            EXPECT_NE(out.find("qemu-img convert -O raw"), std::string::npos) << out;
        }
        EXPECT_EQ(fixture::whole_file(path), before);
    }
}

// Sector writes through the BIOS into blocks of a dynamic VHD never written
// before, stopped after each host write in turn: every time, qemu-img and
// this program still open the file, and the disk holds exactly the sectors
// written until then.
TEST(Vhd, BlockAllocationLeavesAValidFileAfterEveryHostWrite) {
    std::string vhd = to_vhd(raw_disk(fixture::temp_dir(), 8 * 1024), "dynamic");
    Bytes before = fixture::whole_file(to_raw(vhd));
    // Free sectors of the partition on both sides of the 2 MB block
    // boundaries, and inside the last block.
    const std::uint32_t lbas[] = {4095, 4096, 4097, 8191, 8192, 8193, 12300, 4100};
    auto sector_data = [](std::uint32_t lba) { return fixture::pattern(512, lba); };
    // Writes the sectors one INT 13h call each; the number that succeeded.
    auto run = [&](const std::string& copy, long writes) {
        fixture::attach(copy);
        pc::Geometry g = pc::disks().front().geometry;
        pc::stop_host_writes_after(writes);
        std::size_t done = 0;
        for (std::uint32_t lba : lbas) {
            Bytes data = sector_data(lba);
            std::uint32_t c = lba / (g.heads * g.sectors), h = lba / g.sectors % g.heads, sec = lba % g.sectors + 1;
            Regs r{};
            r.ah = 0x03;
            r.al = 1;
            r.ch = static_cast<std::uint8_t>(c);
            r.cl = static_cast<std::uint8_t>((c >> 2 & 0xC0) | sec);
            r.dh = static_cast<std::uint8_t>(h);
            r.dl = 0x80;
            r.ptr = data.data();
            int86(0x13, r);
            if (r.cflag) break;
            ++done;
        }
        pc::stop_host_writes_after(-1);
        pc::detach_disks();
        return done;
    };
    for (long k = 0;; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " host writes");
        std::string copy = fixture::temp_dir() + "/crash.vhd";
        fixture::write_file(copy, fixture::whole_file(vhd));
        std::size_t done = run(copy, k);
        Bytes want = before;
        for (std::size_t i = 0; i < done; ++i) {
            Bytes data = sector_data(lbas[i]);
            std::copy(data.begin(), data.end(), want.begin() + std::uint64_t{lbas[i]} * 512);
        }
        ASSERT_TRUE(fixture::whole_file(to_raw(copy)) == want) << done << " sectors written";
        std::string error;
        ASSERT_TRUE(pc::attach_image(copy, {}, error)) << error;
        pc::detach_disks();
        if (done == std::size(lbas)) {
            // Three blocks allocated, four host writes each, and one write
            // for each sector into a block already there.
            EXPECT_EQ(k, 3 * 4 + 5);
            break;
        }
    }
}

// The VHD fuzz harness's seeds, run through its checks, and the files its
// writes leave (into blocks allocated before and never written, across block
// boundaries, up to the disk's last sector) converted by qemu-img: every
// sector reads what the harness expects. Among them a dynamic VHD whose file
// ends 53 bytes off a sector boundary, whose new blocks must begin on one,
// and one whose table begins off a boundary, so that its padding to a whole
// sector reaches past the footer's start, where no new block may begin.
TEST(Vhd, QemuImgReadsWhatTheFuzzHarnessWrote) {
    ::setenv("TMPDIR", fixture::temp_dir().c_str(), 1);
    std::vector<Bytes> inputs = vhd_fuzz::seeds();
    ASSERT_EQ(inputs.size(), 6u);
    Bytes odd = inputs[2];   // qemu-img's dynamic VHD of the FAT16 disk
    fuzzing::put32(&odd[1], fuzzing::le32(&odd[1]) + 53);
    inputs.push_back(odd);
    std::string empty = fixture::temp_dir() + "/empty.vhd", out;
    ASSERT_EQ(fixture::run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", empty, "1M"}, &out), 0) << out;
    Bytes e = fixture::whole_file(empty);
    ASSERT_EQ(e.size(), 2560u);   // the copy of the footer, the header, a table of one entry, the footer
    ASSERT_EQ(be32(e, 512 + 28), 1u);
    Bytes shifted(e.begin(), e.begin() + 1536);
    put_be32(shifted, 512 + 20, 1540);
    shifted.resize(1544, 0xFF);
    shifted.insert(shifted.end(), e.end() - 512, e.end());
    inputs.push_back(vhd_fuzz::describe(shifted, 1, {{0, 1}, {2000, 9}}));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i));
        std::string kept = fixture::temp_dir() + "/kept.vhd";
        vhd_fuzz::Result r = vhd_fuzz::run(inputs[i].data(), inputs[i].size(), kept);
        ASSERT_EQ(r.failed, "");
        ASSERT_TRUE(r.opened);
        ASSERT_EQ(r.model.sectors(), r.sectors);
        Bytes back = fixture::whole_file(to_raw(kept));
        ASSERT_EQ(back.size(), r.sectors * 512);
        for (std::uint64_t lba = 0; lba < r.sectors; ++lba)
            ASSERT_TRUE(std::equal(back.begin() + lba * 512, back.begin() + lba * 512 + 512, r.model.at(lba)))
                << "sector " << lba;
    }
}

// A table entry names a block's first sector in 32 bits, all ones meaning
// "never written": a dynamic VHD whose footer lies at sector 2^32 - 2 (2 TB
// into a sparse file) still gets a block there; one sector further, the
// write fails and the file is left as it was, rather than the entry being
// cut to 32 bits and pointing at the start of the file.
TEST(Vhd, BlocksAreAllocatedUpToTheLastSectorATableEntryAddresses) {
    std::string dir = fixture::temp_dir(), empty = dir + "/empty.vhd", out;
    ASSERT_EQ(fixture::run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", empty, "1M"}, &out), 0) << out;
    Bytes e = fixture::whole_file(empty);
    ASSERT_EQ(e.size(), 2560u);
    Bytes head(e.begin(), e.begin() + 2048), foot(e.end() - 512, e.end());
    const std::uint64_t last = 0xFFFFFFFEull * 512;
    for (std::uint64_t footer_at : {last, last + 512}) {
        SCOPED_TRACE(footer_at);
        std::string path = dir + "/far.vhd";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 2048);
        ASSERT_EQ(::pwrite(fd, foot.data(), 512, static_cast<off_t>(footer_at)), 512);
        std::unique_ptr<pc::BlockDevice> dev;
        pc::VhdInfo info;
        std::string error;
        ASSERT_TRUE(pc::open_vhd(path, fd, footer_at + 512, dev, info, error)) << error;
        Bytes data = fixture::pattern(512, 9), back(512);
        bool wrote = dev->write(0, 1, data.data());
        dev.reset();
        EXPECT_EQ(wrote, footer_at == last);
        std::uint64_t end = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
        if (wrote) {
            ASSERT_TRUE(pc::open_vhd(path, fd, end, dev, info, error)) << error;
            ASSERT_TRUE(dev->read(0, 1, back.data()));
            EXPECT_EQ(back, data);
            EXPECT_EQ(info.blocks_allocated, 1u);
            dev.reset();
        } else {
            EXPECT_EQ(end, footer_at + 512);
            EXPECT_EQ(fixture::file_bytes(path, 0, 2048), head);
            EXPECT_EQ(fixture::file_bytes(path, footer_at, 512), foot);
        }
        ::close(fd);
        ::unlink(path.c_str());
    }
}

// With the overlay, the host file is opened read-only and never changed:
// the program sees its own writes, the file stays byte for byte as it was.
TEST(Vhd, TheOverlayNeverOpensTheHostFileForWriting) {
    std::string raw = raw_disk(fixture::temp_dir());
    for (const std::string& path : {raw, to_vhd(raw, "dynamic")}) {
        SCOPED_TRACE(path);
        Bytes before = fixture::whole_file(path);
        int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB), 0);
        pc::AttachOptions how;
        how.overlay = true;
        std::string error;
        ASSERT_TRUE(pc::attach_image(path, how, error)) << error;
        // Every descriptor of this process on the file is read-only.
        int seen = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                char target[PATH_MAX] = {};
                std::string link = std::string("/proc/self/fd/") + e->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || path != target) continue;
                int flags = fcntl(std::atoi(e->d_name), F_GETFL);
                EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
                ++seen;
            }
            closedir(d);
        }
        EXPECT_EQ(seen, 1);
        Bytes data = fixture::pattern(300000, 4);
        ASSERT_TRUE(put("C:\\NEW.DAT", data));
        EXPECT_EQ(get("C:\\NEW.DAT"), data);
        EXPECT_EQ(get("C:\\OTHER.DAT"), fixture::pattern(70000, 3));
        pc::detach_disks();
        char events[4096];
        EXPECT_LE(read(watch, events, sizeof events), 0) << "the host file was written";
        close(watch);
        EXPECT_EQ(fixture::whole_file(path), before);
    }
}

namespace {

// Sectors named by their bytes 8-15 when they start with "TESTNAME"; the
// rest of a named sector follows from its name.
bool test_name(const std::uint8_t* s, std::uint64_t& name) {
    if (std::memcmp(s, "TESTNAME", 8) != 0) return false;
    std::memcpy(&name, s + 8, 8);
    return true;
}
void test_make(std::uint64_t name, std::uint8_t* s) {
    std::memcpy(s, "TESTNAME", 8);
    std::memcpy(s + 8, &name, 8);
    for (int i = 16; i < 512; ++i) s[i] = static_cast<std::uint8_t>(name + i);
}
constexpr pc::SectorNames kTestNames = {test_name, test_make};

Bytes named_sector(std::uint64_t name) {
    Bytes b(512);
    test_make(name, b.data());
    return b;
}

}  // namespace

// The overlay keeps a sector it can name by its name alone; whatever is
// written, a read gives back the bytes last written to each sector: a
// sector that looks named but is not what its name makes, a named sector
// written over with other bytes and the other way round, runs of named,
// whole and unwritten sectors in one read, also once the names are no
// longer offered for new writes.
TEST(Overlay, EverySectorReadsBackAsLastWrittenWhetherNamedOrWhole) {
    auto below = pc::memory_blocks(16);
    Bytes base = fixture::pattern(16 * 512, 9);
    ASSERT_TRUE(below->write(0, 16, base.data()));
    auto overlay = pc::overlay_blocks(std::move(below));
    Bytes want = base;
    auto put = [&](std::uint64_t lba, const Bytes& data) {
        ASSERT_TRUE(overlay->write(lba, 1, data.data()));
        std::copy(data.begin(), data.end(), want.begin() + lba * 512);
    };
    Bytes look_alike = named_sector(7);
    look_alike[300] ^= 1;   // "TESTNAME" and a name, but not what the name makes
    Bytes other = fixture::pattern(512, 3);
    pc::set_overlay_names(&kTestNames);
    put(1, named_sector(1));
    put(2, look_alike);
    put(3, named_sector(3));
    put(3, other);             // named, then whole
    put(4, other);
    put(4, named_sector(4));   // whole, then named
    put(5, named_sector(5));
    put(5, named_sector(6));   // named twice
    pc::set_overlay_names(nullptr);
    put(6, named_sector(8));   // kept whole: no names offered
    put(1, named_sector(1));   // written again the same: still reads so
    Bytes got(16 * 512);
    ASSERT_TRUE(overlay->read(0, 16, got.data()));
    EXPECT_EQ(got, want);
    for (std::uint64_t lba = 0; lba < 16; ++lba) {
        Bytes one(512);
        ASSERT_TRUE(overlay->read(lba, 1, one.data()));
        EXPECT_TRUE(std::equal(one.begin(), one.end(), want.begin() + lba * 512)) << "sector " << lba;
    }
}

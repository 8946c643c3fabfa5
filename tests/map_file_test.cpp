// The image file map: a file's cluster chain cut into runs of physically
// consecutive sectors, each with the INT 13h registers of its first sector.
#include "app/app.h"
#include "disk/disk.h"
#include "platform/disks/disks.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <regex>

using pc::machine;

namespace {

using fixture::quote;

struct Layout {
    std::string img;
    std::uint32_t start, heads, spt;
    dfix::Fs fs;   // the layout as the boot sector gives it
    std::uint32_t spc = 0, data = 0;
    std::string m() const { return fixture::mtools_image(img, start); }
    std::uint32_t lba_of(std::uint32_t cluster) const { return start + data + (cluster - 2) * spc; }
};

Layout make(std::uint32_t kb, int cluster, std::uint32_t heads = 16, std::uint32_t spt = 63, std::uint32_t start = 63) {
    Layout l;
    l.img = fixture::temp_dir() + "/disk.img";
    l.start = start;
    l.heads = heads;
    l.spt = spt;
    fixture::MkfsSpec s;
    s.kb = kb;
    s.cluster = cluster;
    s.start = start;
    s.heads = heads;
    s.sectors = spt;
    EXPECT_TRUE(fixture::make_image(l.img, s));
    l.fs = dfix::open_fs(l.img, start);
    l.spc = l.fs.spc;
    l.data = l.fs.data_sector;
    return l;
}

// The physical sector where a fragment starts.
std::uint32_t lba_of(const fragment& f, const Layout& l) {
    std::uint32_t cyl = (f.Int13CX >> 8) | (f.Int13CX & 0xC0) << 2, sec = f.Int13CX & 0x3F, head = f.Int13DX >> 8;
    return (cyl * l.heads + head) * l.spt + sec - 1;
}

struct Frag {
    std::uint32_t cluster, sectors;
};

// The map as (first cluster, sectors), checking each run's registers on the way.
std::vector<Frag> fragments(const file_map& fm, const Layout& l, int bios = 0x80) {
    std::vector<Frag> out;
    for (unsigned i = 0; i < fm.no_of_frags; ++i) {
        const fragment& f = fm.frag[i];
        EXPECT_EQ(f.Int13DX & 0xFF, bios);
        std::uint32_t lba = lba_of(f, l);
        EXPECT_EQ((lba - l.start - l.data) % l.spc, 0u) << "fragment " << i << " does not start a cluster";
        out.push_back({(lba - l.start - l.data) / l.spc + 2, f.no_of_sectors});
    }
    return out;
}

std::vector<Frag> runs_of_64(std::uint32_t first, std::uint32_t n, std::uint32_t spc) {
    std::vector<Frag> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back({first + i * 64 / spc, 64});
    return out;
}

bool operator==(const Frag& a, const Frag& b) { return a.cluster == b.cluster && a.sectors == b.sectors; }
std::ostream& operator<<(std::ostream& os, const Frag& f) { return os << "{" << f.cluster << "," << f.sectors << "}"; }

constexpr std::size_t kImage = 1536 * 512;   // an image file of 640 KB + 128 KB

file_map* new_map() { return static_cast<file_map*>(farcalloc(1, sizeof(file_map))); }

}  // namespace

TEST(MapFile, RunsAreCutWhereTheChainJumpsAndAtEvery32KbOfTheFile) {
    struct Case {
        const char* what;
        int cluster;
        std::vector<fixture::Run> runs;
        std::vector<Frag> want;
    };
    std::vector<Frag> split = {{3000, 12}, {5000, 52}};
    for (const Frag& f : runs_of_64(5013, 23, 4)) split.push_back(f);
    const Case cases[] = {
        {"contiguous, 4-sector clusters", 4, {{3000, 384}}, runs_of_64(3000, 24, 4)},
        {"split after its first three clusters", 4, {{3000, 3}, {5000, 381}}, split},
    };
    for (const Case& c : cases) {
        Layout l = make(64 * 1024, c.cluster);
        ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 1), c.runs, 0x26));
        fixture::attach(l.img);
        ASSERT_EQ(Read_subs('C'), 1);
        file_map* fm = new_map();
        EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 1536u) << c.what;
        EXPECT_EQ(fragments(*fm, l), c.want) << c.what;
        farfree(fm);
        pc::detach_disks();
    }
}

// With 64-sector clusters (a 2 GB FAT16 drive) every cluster is a run of its
// own, consecutive or not.
TEST(MapFile, With64SectorClustersEveryClusterIsAFragment) {
    Layout l = make(2000 * 1024, 64);
    ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 2), {{100, 24}}));
    fixture::attach(l.img);
    ASSERT_EQ(Read_subs('C'), 1);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("\\ZEM1.IMG", fm), 1536u);   // no drive prefix: the current drive
    std::vector<Frag> want;
    for (std::uint32_t c = 100; c < 124; ++c) want.push_back({c, 64});
    EXPECT_EQ(fragments(*fm, l), want);
    farfree(fm);
}

// A cluster of 128 sectors is 64 KB, more than one far-heap block holds: the
// directory tree of such a drive cannot be read, so no map is made on it
// (Install reports the drive's FAT as unusable).
TEST(MapFile, A128SectorClusterDriveGivesNoTree) {
    Layout l = make(600 * 1024, 128);
    ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 2), {{100, 12}}));
    fixture::attach(l.img);
    screenfix::KeyFront front;
    front.keys("Enter");   // the key for the message
    EXPECT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(sub_count, 0);
    ASSERT_EQ(front.shots.size(), 1u);
    std::string all;
    for (int row = 0; row < 25; ++row) all += front.shots[0].row(row);
    EXPECT_NE(all.find("Not enough memory to process subdirectory data."), std::string::npos);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 0u);
    EXPECT_EQ(fm->no_of_frags, 0);
    farfree(fm);
}

TEST(MapFile, ClustersBeyondSector65535AreTranslatedWhole) {
    Layout l = make(100 * 1024, 4);
    std::uint32_t first = 20000;   // about logical sector 80000
    ASSERT_GT(l.lba_of(first), 65535u);
    ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 3), {{first, 384}}));
    fixture::attach(l.img);
    ASSERT_EQ(Read_subs('C'), 1);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 1536u);
    EXPECT_EQ(fragments(*fm, l), runs_of_64(first, 24, 4));
    EXPECT_EQ(cl_to_s(first), l.data + (first - 2) * 4);
    farfree(fm);
}

TEST(MapFile, OnTheSecondDiskAndFromAnotherCurrentDrive) {
    Layout c = make(32 * 1024, 0);
    Layout d = make(20 * 1024, 2, 8, 32, 32);
    ASSERT_TRUE(fixture::place_file(d.img, d.start, "ZEM1.IMG", fixture::pattern(kImage, 4), {{40, 768}}));
    fixture::attach(c.img);
    fixture::attach(d.img);
    ASSERT_EQ(Read_subs('d'), 1);
    ASSERT_EQ(Logged_drive(), 2);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("d:\\ZEM1.IMG", fm), 1536u);
    EXPECT_EQ(fragments(*fm, d, 0x81), runs_of_64(40, 24, 2));
    EXPECT_EQ(Logged_drive(), 2);   // C: is current again
    // A missing file: nothing mapped, and the current drive still restored.
    EXPECT_EQ(map_file("D:\\NOSUCH.IMG", fm), 0u);
    EXPECT_EQ(fm->no_of_frags, 0);
    EXPECT_EQ(Logged_drive(), 2);
    farfree(fm);
}

// Files placed by mtools in scattered free space: the fragments follow the
// cluster runs mshowfat shows, cut at every 64 sectors of the file.
TEST(MapFile, AgreesWithMshowfatOnFilesThatMtoolsPlaced) {
    Layout l = make(32 * 1024, 4);
    std::string host = fixture::temp_dir();
    for (int i = 0; i < 60; ++i) {
        fixture::write_file(host + "/f", fixture::pattern(24000 + 2048 * (i % 5), i));
        ASSERT_EQ(fixture::mtools("mcopy -i " + quote(l.m()) + " " + quote(host + "/f") + " ::/F" + std::to_string(i)), 0);
    }
    for (int i = 0; i < 60; i += 2) ASSERT_EQ(fixture::mtools("mdel -i " + quote(l.m()) + " ::/F" + std::to_string(i)), 0);
    fixture::write_file(host + "/img", fixture::pattern(kImage, 9));
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(l.m()) + " ::/SAVE"), 0);
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(l.m()) + " " + quote(host + "/img") + " ::/SAVE/ZEM1.IMG"), 0);
    std::string out;
    ASSERT_EQ(fixture::mtools("mshowfat -i " + quote(l.m()) + " ::/SAVE/ZEM1.IMG", &out), 0);
    std::vector<Frag> want;
    std::uint32_t at = 0;   // sectors of the file so far
    for (std::uint32_t c : fixture::mshowfat_clusters(out)) {
        bool starts = want.empty() || c != want.back().cluster + want.back().sectors / l.spc || at % 64 == 0;
        if (starts) want.push_back({c, 0});
        want.back().sectors += l.spc;
        at += l.spc;
    }
    ASSERT_GT(want.size(), 24u);
    fixture::attach(l.img);
    ASSERT_EQ(Read_subs('C'), 1);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("C:\\SAVE\\ZEM1.IMG", fm), 1536u);
    EXPECT_EQ(fragments(*fm, l), want);
    farfree(fm);
}

// Maps that would send the resident ZEM's writes to the wrong sectors are
// never reported as complete: the result is not the file's sector count.
TEST(MapFile, AMapThatCannotBeTrustedIsNotReportedComplete) {
    struct Case {
        const char* what;
        void (*damage)(const Layout&);
    };
    const Case cases[] = {
        {"the chain runs into a free cluster", [](const Layout& l) { l.fs.set_fat(3100, 0); }},
        {"the chain reaches a bad-cluster mark", [](const Layout& l) { l.fs.set_fat(3100, 0xFFF7); }},
        {"the chain runs in a circle", [](const Layout& l) { l.fs.set_fat(3383, 3000); }},
    };
    for (const Case& c : cases) {
        Layout l = make(64 * 1024, 4);
        ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 5), {{3000, 384}}));
        c.damage(l);
        fixture::attach(l.img);
        ASSERT_EQ(Read_subs('C'), 1) << c.what;
        ASSERT_GT(sub_count, 0) << c.what << ": the FAT check took it";
        file_map* fm = new_map();
        EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 0u) << c.what;
        EXPECT_LE(fm->no_of_frags, kMaxFragments);
        farfree(fm);
        pc::detach_disks();
    }
}

TEST(MapFile, NoMoreThan370FragmentsAreWritten) {
    // 512-byte clusters, every other one: 1536 fragments would be needed.
    Layout l = make(24 * 1024, 1);
    std::vector<fixture::Run> scattered;
    for (std::uint32_t c = 100; scattered.size() < 1536; c += 2) scattered.push_back({c, 1});
    ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 6), scattered));
    fixture::attach(l.img);
    ASSERT_EQ(Read_subs('C'), 1);
    // Exactly one map's room: the sanitizer build catches a write past it.
    auto* fm = static_cast<file_map*>(farmalloc(sizeof(file_map)));
    EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 0u);
    EXPECT_EQ(fm->no_of_frags, kMaxFragments);
    farfree(fm);
}

TEST(MapFile, ASectorTheDriverCannotTranslateIsNotReportedComplete) {
    // 2 heads and 9 sectors: beyond 18432 sectors lies cylinder 1024, which
    // INT 13h cannot address; the driver fails without calling it.
    Layout l = make(20 * 1024, 2, 2, 9, 18);
    std::uint32_t first = (1024 * 18 - l.start - l.data) / 2 + 2 + 10;
    ASSERT_TRUE(fixture::place_file(l.img, l.start, "ZEM1.IMG", fixture::pattern(kImage, 7), {{first, 768}}));
    fixture::attach(l.img);
    ASSERT_EQ(Read_subs('C'), 1);
    file_map* fm = new_map();
    EXPECT_EQ(map_file("C:\\ZEM1.IMG", fm), 0u);
    farfree(fm);
}

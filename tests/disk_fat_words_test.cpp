// A FAT16 read four entries at a time where they are alike (free, or each
// the end of a chain): the free count and the first free cluster of a mount,
// the check of the allocation and the disk reader's FAT table, wherever in a
// group the other entries lie (its first or last place, the entries past the
// last whole group).
#include "disk/disk.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr std::uint32_t kEnd = 0xFFFF;

// A FAT16 drive (one sector a cluster) whose clusters all end a chain of
// their own, lost clusters that leave the allocation clear, but for `free`.
dfix::Fs ends_but(const std::string& img, const std::vector<std::uint32_t>& free) {
    dfix::Fs fs = dfix::make_fs(img, 16, 4096, "-a -R 4 -s 1");
    std::vector<std::uint32_t> fat = fs.fat_copy();
    for (std::uint32_t c = 2; c < fs.entries(); ++c) fat[c] = kEnd;
    for (std::uint32_t c : free) fat[c] = 0;
    fs.write_fat(fat);
    return fs;
}

std::uint16_t free_clusters() {
    Regs r{};
    r.ah = 0x36;
    r.dl = 3;
    int86(0x21, r);
    return r.bx;
}

}  // namespace

TEST(FatWords, FreeCountAndFirstFitWhereverTheFreeClustersLie) {
    std::string img = dfix::temp_image();
    const std::uint32_t max = ends_but(img, {}).clusters + 1;
    ASSERT_GT(max, 4100u);
    const std::vector<std::vector<std::uint32_t>> cases = {
        {},
        {2},
        {7},
        {max},
        {max - 2, max - 1, max},
        {1000, 1001, 4000, max - 1},
    };
    for (const std::vector<std::uint32_t>& free : cases) {
        SCOPED_TRACE(::testing::PrintToString(free));
        dfix::Fs fs = ends_but(img, free);
        fixture::attach(img);
        EXPECT_EQ(free_clusters(), free.size());
        EXPECT_EQ(pc::allocation_fault('C'), "");
        ASSERT_EQ(Read_fat('C'), 1);
        for (std::uint32_t c = 2; c <= max; ++c) {
            bool is_free = std::find(free.begin(), free.end(), c) != free.end();
            ASSERT_EQ(Fattable(static_cast<std::uint16_t>(c)), is_free ? 0 : kEnd) << c;
        }
        dfix::release_library();
        if (!free.empty()) {
            // First fit: a file of one cluster takes the lowest free one.
            DosFile* f = dos_fopen("C:\\ONE.BIN", "wb");
            ASSERT_NE(f, nullptr);
            char sector[512] = {1};
            EXPECT_EQ(dos_fwrite(sector, sizeof sector, 1, f), 1u);
            EXPECT_EQ(dos_fclose(f), 0);
            EXPECT_EQ(free_clusters(), free.size() - 1);
        }
        pc::detach_disks();
        for (std::size_t i = 0; i < free.size(); ++i) EXPECT_EQ(fs.fat(free[i]) != 0, i == 0) << free[i];
    }
}

TEST(FatWords, ACircleAmongEndsIsFoundWhereverItLies) {
    std::string img = dfix::temp_image();
    const std::uint32_t max = ends_but(img, {}).clusters + 1;
    struct Case {
        std::vector<std::uint32_t> circle;   // each leads to the next, the last to the first
    } cases[] = {{{8, 9}}, {{11, 12}}, {{5, 4096, 2}}, {{max - 1, max}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.circle));
        dfix::Fs fs = ends_but(img, {});
        for (std::size_t i = 0; i < c.circle.size(); ++i)
            fs.set_fat(c.circle[i], c.circle[(i + 1) % c.circle.size()]);
        fixture::attach(img);
        EXPECT_NE(pc::allocation_fault('C').find("runs in a circle"), std::string::npos) << pc::allocation_fault('C');
        pc::detach_disks();
    }
}

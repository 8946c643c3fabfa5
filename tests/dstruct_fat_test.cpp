// The FAT image: the compact table and its rank directory, the reading of
// 12- and 16-bit FATs, the test of a copy, and the memory failures.
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <random>

using dfix::DiskTest;
using dfix::Fs;
using pc::machine;

namespace {

// ---------------------------------------------------------------------------
// The compact table in memory: the rank directory against the scan and
// against the states it was made from.

enum State { kFree = 0, kNext = 0x10, kJump = 0x01, kEnd = 0x11 };

struct Table {
    std::vector<int> states;
    // Builds fat_table, fat_jump_ (successor of the n-th jump: n + 1000) and
    // the rank directory for `states`.
    explicit Table(std::vector<int> s) : states(std::move(s)) {
        std::uint32_t entries = static_cast<std::uint32_t>(states.size());
        fatdisk.fat_entries = static_cast<std::uint16_t>(entries);
        fat_table = static_cast<unsigned char*>(farcalloc(entries / 4 + (entries % 4 ? 1 : 0), 1));
        std::uint32_t jumps = 0;
        for (std::uint32_t c = 0; c < entries; ++c) {
            fat_table[c / 4] = static_cast<unsigned char>(fat_table[c / 4] | states[c] << (c % 4));
            jumps += states[c] == kJump;
        }
        stop = static_cast<std::uint16_t>(jumps);
        // Held here: more jumps than one far-heap block can take.
        jump_words.resize(65536);
        max_jumps_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(jumps + 20, 65535));
        for (std::uint32_t n = 0; n < jumps; ++n) jump_words[n] = static_cast<std::uint16_t>(n + 1000);
        fat_jump_ = jump_words.data();
        EXPECT_EQ(Make_fat_rank_(), 1);
    }
    ~Table() {
        fat_jump_ = nullptr;
        dfix::release_library();
    }
    std::vector<std::uint16_t> jump_words;
    std::uint16_t jumps_below(std::uint32_t c) const {
        std::uint16_t n = 0;
        for (std::uint32_t i = 0; i < c; ++i) n += states[i] == kJump;
        return n;
    }
};

std::vector<int> states_of(const char* kind, std::uint32_t entries) {
    std::vector<int> s(entries);
    std::mt19937 rng(entries);
    for (std::uint32_t c = 0; c < entries; ++c) {
        if (!std::strcmp(kind, "free")) s[c] = kFree;
        if (!std::strcmp(kind, "jump")) s[c] = kJump;
        if (!std::strcmp(kind, "alternating")) s[c] = c % 2 ? kJump : kNext;
        if (!std::strcmp(kind, "random")) s[c] = std::array<int, 4>{kFree, kNext, kJump, kEnd}[rng() % 4];
    }
    return s;
}

// Every count with the rank directory, then again by the scan alone.
std::vector<std::uint16_t> counts(std::uint32_t entries, bool rank, const std::vector<std::uint32_t>& at) {
    std::uint16_t* saved = fat_rank_;
    if (!rank) fat_rank_ = nullptr;
    std::vector<std::uint16_t> out;
    for (std::uint32_t c : at) out.push_back(Fat_jump_count_(static_cast<std::uint16_t>(c)));
    out.push_back(Fat_jump_count_(0xFFFF));
    for (std::uint32_t c : at)
        if (c < entries) out.push_back(Fattable(static_cast<std::uint16_t>(c)));
    fat_rank_ = saved;
    return out;
}

class RankDirectory : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { EXPECT_EQ(machine().heap_live, 0); }
};

TEST_P(RankDirectory, GivesTheScansAnswerAtEveryCluster) {
    // 4099 clusters: 17 blocks, the last one short, a last table byte of
    // three clusters.
    const std::uint32_t entries = 4099;
    Table t(states_of(GetParam(), entries));
    std::vector<std::uint32_t> every;
    for (std::uint32_t c = 0; c <= entries; ++c) every.push_back(c);
    auto with_rank = counts(entries, true, every), by_scan = counts(entries, false, every);
    EXPECT_EQ(with_rank, by_scan);
    for (std::uint32_t c : {0u, 255u, 256u, 511u, 512u, entries - 1, entries}) EXPECT_EQ(with_rank[c], t.jumps_below(c)) << c;
    EXPECT_EQ(with_rank[entries + 1], t.jumps_below(entries));   // 0xFFFF: all
}

TEST_P(RankDirectory, OnTheLargestFat16AgreesWithTheStatesEverywhereAndWithTheScanAtTheBlockEdges) {
    const std::uint32_t entries = 65526;
    Table t(states_of(GetParam(), entries));
    std::vector<std::uint32_t> edges;
    for (std::uint32_t c = 0; c <= entries; c += 97) edges.push_back(c);
    for (std::uint32_t b = 0; b * 256 <= entries; ++b)
        for (std::uint32_t c : {b * 256, b * 256 + 255})
            if (c <= entries) edges.push_back(c);
    for (std::uint32_t c : {1u, 2u, 3u, 4u, entries - 2, entries - 1, entries}) edges.push_back(c);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    EXPECT_EQ(counts(entries, true, edges), counts(entries, false, edges));
    std::uint16_t below = 0;
    for (std::uint32_t c = 0; c < entries; ++c) {
        ASSERT_EQ(Fat_jump_count_(static_cast<std::uint16_t>(c)), below) << c;
        std::uint16_t expect = t.states[c] == kFree ? 0 : t.states[c] == kEnd ? 0xFFFF
                               : t.states[c] == kNext ? static_cast<std::uint16_t>(c + 1)
                                                      : static_cast<std::uint16_t>(below + 1000);
        ASSERT_EQ(Fattable(static_cast<std::uint16_t>(c)), expect) << c;
        below += t.states[c] == kJump;
    }
    EXPECT_EQ(Fattable(static_cast<std::uint16_t>(entries)), 0xFFFF);   // beyond the drive
}

INSTANTIATE_TEST_SUITE_P(Tables, RankDirectory, ::testing::Values("free", "jump", "alternating", "random"));

TEST(Chart, MarkSetsOrClearsOneBit) {
    unsigned char chart[4] = {0xFF, 0xFF, 0, 0};
    Mark_chart(chart, 13, 2);
    EXPECT_EQ(chart[1], 0xDF);
    EXPECT_EQ(Read_chart(chart, 13), 0);
    Mark_chart(chart, 13, 3);
    EXPECT_EQ(chart[1], 0xFF);
    EXPECT_EQ(Read_chart(chart, 13), 1);
    Mark_chart(chart, 16, 1);
    EXPECT_EQ(chart[2], 0x01);
    EXPECT_EQ(chart[0], 0xFF);
}

// ---------------------------------------------------------------------------
// Reading FATs from images

class Fat : public DiskTest {
protected:
    // Every successor of clusters 2 and up as the raw copy gives it.
    void expect_successors_of_copy(const Fs& fs, int copy) {
        auto raw = fs.fat_copy(copy);
        for (std::uint32_t c = 2; c < fs.entries(); ++c)
            ASSERT_EQ(Fattable(static_cast<std::uint16_t>(c)), dfix::successor_of(fs, raw[c])) << c;
    }
};

TEST_F(Fat, TheChain5_6_7_20InBothFatTypes) {
    for (int type : {12, 16}) {
        SCOPED_TRACE(type);
        pc::detach_disks();
        Fs fs = dfix::make_fs(dfix::temp_image(), type, type == 12 ? 4096 : 16384, "");
        ASSERT_EQ(fs.fat12, type == 12);
        fs.chain({5, 6, 7, 20});
        fs.set_fat(30, type == 12 ? 0xFF7 : 0xFFF7);   // a bad cluster
        fixture::attach(fs.path);
        ASSERT_EQ(Read_fat('C'), 1);
        EXPECT_EQ(twelve_bit, type == 12);
        EXPECT_EQ(end_of_file_, type == 12 ? 0xFFF : 0xFFFF);
        // 5 and 6 next, 7 jump, 20 end.
        EXPECT_EQ(fat_table[5 / 4] >> (5 % 4) & 0x11, 0x10);
        EXPECT_EQ(fat_table[6 / 4] >> (6 % 4) & 0x11, 0x10);
        EXPECT_EQ(fat_table[7 / 4] >> (7 % 4) & 0x11, 0x01);
        EXPECT_EQ(fat_table[20 / 4] >> (20 % 4) & 0x11, 0x11);
        EXPECT_EQ(Fattable(5), 6);
        EXPECT_EQ(Fattable(6), 7);
        EXPECT_EQ(Fattable(7), 20);
        EXPECT_EQ(Fattable(20), 0xFFFF);
        EXPECT_EQ(Fattable(8), 0);
        EXPECT_EQ(Fattable(30), 0xFFF7);
        expect_successors_of_copy(fs, 0);
        EXPECT_EQ(+vdrive.fat_ok, 1);
        EXPECT_EQ(+fatdisk.fat_ok, 1);
        EXPECT_EQ(+fatdisk.fat_entries, fs.entries());
        dfix::release_library();
    }
    EXPECT_TRUE(dfix::messages().empty());
}

// Mended: the entry width follows DOS's own rule, 12 bits below 4085
// clusters (fat_entries up to 4086), so that a FAT12 of 4078 to 4084
// clusters is not read as 16-bit.
TEST_F(Fat, TheEntryWidthChangesAt4085Clusters) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 2078, "-a -s 1 -R 4 -r 512");
    ASSERT_EQ(fs.clusters, 4088u);
    struct {
        std::uint32_t clusters;
        int twelve;
    } table[] = {{4077, 1}, {4078, 1}, {4084, 1}, {4085, 0}, {4088, 0}};
    for (auto& t : table) {
        SCOPED_TRACE(t.clusters);
        pc::detach_disks();
        auto boot = fs.read(0);
        std::uint32_t total = fs.data_sector + t.clusters;
        boot[0x13] = static_cast<std::uint8_t>(total);
        boot[0x14] = static_cast<std::uint8_t>(total >> 8);
        fs.write(0, boot);
        fixture::attach(fs.path);
        ASSERT_GE(Read_fat('C'), 0);
        EXPECT_EQ(+fatdisk.fat_entries, t.clusters + 2);
        EXPECT_EQ(twelve_bit, t.twelve);
        dfix::release_library();
    }

    // A FAT12 of more than 4077 clusters, as mkfs.fat makes it, read entry
    // for entry.
    pc::detach_disks();
    Fs f12 = dfix::make_fs(dfix::temp_image("f12.img"), 12, 8192, "-s 4");
    ASSERT_TRUE(f12.fat12);
    ASSERT_GT(f12.clusters, 4077u);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = f12.clusters + 1; c > 2; c -= 3) chain.push_back(c);
    f12.chain(chain);
    fixture::attach(f12.path);
    ASSERT_EQ(Read_fat('C'), 1);
    EXPECT_EQ(twelve_bit, 1);
    expect_successors_of_copy(f12, 0);
}

// Each value that the test of a copy rejects, in the first copy: the second
// copy is then accepted; in both: no copy is, and the tree is not built.
TEST_F(Fat, EachRejectedValueFailsItsCopyAndTheNextCopyIsTried) {
    struct Case {
        const char* what;
        std::uint32_t cluster, value;
    };
    for (int type : {12, 16}) {
        SCOPED_TRACE(type);
        pc::detach_disks();
        Fs fs = dfix::make_fs(dfix::temp_image(), type, type == 12 ? 4096 : 16384, "");
        std::uint32_t e = fs.entries(), reserved_low = type == 12 ? 0xFF0 : 0xFFF0;
        Case cases[] = {
            {"first reserved value", 10, reserved_low},
            {"last reserved value", 10, reserved_low + 6},
            {"one", 10, 1},
            {"its own cluster", 10, 10},
            {"the first cluster beyond the drive", 10, e},
            {"the last cluster leads on beyond the drive", e - 1, e},
            {"far beyond the drive", 10, type == 12 ? 0xFEFu : 0xFFEFu},
            {"a cross-link: 11 also leads to 12", 11, 12},
        };
        fs.chain({9, 10, 12});
        fixture::attach(fs.path);
        auto good = fs.fat_copy(0);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            fs.set_fat(k.cluster, k.value, 0);
            pc::detach_disks();
            fixture::attach(fs.path);
            ASSERT_EQ(Read_fat('C'), 1);
            EXPECT_EQ(+vdrive.fat_ok, 2);
            EXPECT_EQ(+fatdisk.fat_ok, 2);
            expect_successors_of_copy(fs, 1);

            fs.set_fat(k.cluster, k.value, 1);
            pc::detach_disks();
            fixture::attach(fs.path);
            EXPECT_EQ(Read_fat('C'), 0);
            EXPECT_EQ(+vdrive.fat_ok, 0);
            EXPECT_EQ(Read_subs('C'), 1);
            EXPECT_EQ(sub_count, 0);
            EXPECT_EQ(sub, nullptr);
            EXPECT_EQ(+vdrive.fat_ok, 0);
            fs.write_fat(good);
            dfix::release_library();
        }
    }
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Fat, AnUnreadableSectorOfTheFirstCopySendsTheReadToTheSecond) {
    for (int type : {12, 16}) {
        SCOPED_TRACE(type);
        pc::detach_disks();
        Fs fs = dfix::make_fs(dfix::temp_image(), type, type == 12 ? 4096 : 16384, "");
        fs.chain({3, 4, 9});
        fixture::attach(fs.path);
        pc::inject_read_fault(2, fs.reserved + 1, 0x08);
        ASSERT_EQ(Read_fat('C'), 1);
        EXPECT_EQ(+fatdisk.fat_ok, 2);
        EXPECT_EQ(Fattable(4), 9);
        dfix::release_library();
    }
    EXPECT_TRUE(dfix::messages().empty());
}

// fat_entries not a multiple of 4: the places of the last table byte beyond
// the drive are filled from the FAT sector but never counted.
TEST_F(Fat, EntriesBeyondTheDriveInTheLastTableByteAreNotCounted) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "");
    std::uint32_t e = fs.entries();
    ASSERT_NE(e % 4, 0u) << "a size with a partial last table byte";
    ASSERT_GT(fs.fat_sectors * 256, e + 2);
    fs.chain({2, 7});
    for (std::uint32_t c = e; c % 4; ++c) fs.set_fat(c, 5);   // beyond the drive
    fixture::attach(fs.path);
    ASSERT_EQ(Read_fat('C'), 1);
    EXPECT_EQ(stop, 1);   // 2 -> 7 only
    EXPECT_EQ(max_jumps_, 21);
    EXPECT_EQ(Fat_jump_count_(0xFFFF), 1);
    EXPECT_EQ(Fattable(2), 7);
}

// ---------------------------------------------------------------------------
// Memory

TEST_F(Fat, NoMemoryForTheJumpTableLeavesEveryCluster0) {
    // Every cluster of the largest FAT16 a jump: 65524 words are more than
    // one block of the far heap.
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 33036, "-a -s 1 -R 4 -r 512");
    std::vector<std::uint32_t> fat = fs.fat_copy(0);
    for (std::uint32_t c = 2; c < fs.entries(); ++c) fat[c] = c + 2 < fs.entries() ? c + 2 : 0xFFFF;
    fs.write_fat(fat);
    fixture::attach(fs.path);
    fixture::script_keys("Enter");
    EXPECT_EQ(Read_fat('C'), 0);
    EXPECT_EQ(errno, 0x85);
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Not enough memory for FAT Jump Table."});
    EXPECT_EQ(+vdrive.fat_ok, 0);
    EXPECT_EQ(fat_jump_, nullptr);
    for (std::uint32_t c = 0; c < fs.entries(); ++c) ASSERT_EQ(Fattable(static_cast<std::uint16_t>(c)), 0) << c;
    // Only one copy was tried: both copies would have failed the same way.
}

// The far-heap allocations of Read_fat on a 16-bit FAT, in order: Read_disk's
// sector, the compact table, the FAT sector buffer, the rank directory, the
// jump table, the cross-link chart.
TEST_F(Fat, EachAllocationFailureHasItsOutcome) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "");
    fs.chain({3, 5, 4, 8});
    fs.set_fat(20, 5);   // a cross-link with 3 -> 5
    fixture::attach(fs.path);
    struct {
        int nth;
        int result;
        const char* message;
        int fat_ok;
    } table[] = {
        {1, -1, "Insufficient memory to read media descriptor from FAT for drive C.", 0},
        {2, -1, "Not Enough Memory Available", 0},
        {3, -1, "Not Enough Memory Available", 0},
        {4, 0, nullptr, 0},   // no rank directory: the scan serves, the cross-link still found
        {5, 0, "Not enough memory for FAT Jump Table.", 0},
        {6, 1, nullptr, 1},   // no chart: accepted unchecked for cross-links
    };
    for (auto& t : table) {
        SCOPED_TRACE(t.nth);
        machine().fail_allocation(static_cast<unsigned long>(t.nth), false);
        if (t.message) fixture::script_keys("Enter");
        EXPECT_EQ(Read_fat('C'), t.result);
        EXPECT_EQ(dfix::messages(), t.message ? std::vector<std::string>{t.message} : std::vector<std::string>{});
        EXPECT_EQ(+fatdisk.fat_ok, t.fat_ok);
        if (t.result == -1 && t.nth > 1) {
            EXPECT_EQ(fat_table, nullptr);
        }
        dfix::release_library();
    }
    // Without the cross-link, a missing rank directory changes no answer.
    fs.set_fat(20, 0);
    pc::detach_disks();
    fixture::attach(fs.path);
    machine().fail_allocation(4, false);
    ASSERT_EQ(Read_fat('C'), 1);
    EXPECT_EQ(fat_rank_, nullptr);
    expect_successors_of_copy(fs, 0);
    EXPECT_EQ(Fattable(5), 4);
}

}  // namespace

// The directory tree and the file search: the table of directories, the
// entry rules, bounded chain walks, the path walk, masks and attributes.
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using dfix::DiskTest;
using dfix::Fs;
using pc::machine;
using Entry = Fs::Entry;

namespace {

std::vector<std::string> names_in_table() {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < sub_count; ++i)
        out.push_back(std::string(sub[i].name) + "/" + std::to_string(sub[i].parent));
    return out;
}

std::vector<std::string> names_found(f_entry* found) {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; found && i < findall_matches_; ++i) out.push_back(std::string(found[i].filename, 11));
    return out;
}

// A FAT16 of one-sector clusters.
Fs small_fs(const char* label = "") { return dfix::make_fs(dfix::temp_image(), 16, 8192, "-s 1", label); }

class Tree : public DiskTest {};

// ---------------------------------------------------------------------------
// Read_subs

TEST_F(Tree, DirectoriesLevelByLevelWithTheirParentsAndFirstClusters) {
    Fs fs = small_fs("DATA");
    fs.add_dir(0, "DOS", {2});
    fs.add_dir(0, "UTIL", {3});
    fs.add_dir(3, "BIN", {4});
    fs.add_dir(0, "LONGNAME.EXT", {5});
    fs.add_file(0, "CONFIG.SYS", {6});
    fs.add_file(3, "TOOL.EXE", {7, 8});
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('c'), 1);
    EXPECT_EQ(+vdrive.fat_ok, 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "DOS/0", "UTIL/0", "LONGNAME.EXT/0", "BIN/2"}));
    EXPECT_EQ(+sub[0].first_cluster, 0);
    EXPECT_EQ(+sub[1].first_cluster, 2);
    EXPECT_EQ(+sub[2].first_cluster, 3);
    EXPECT_EQ(+sub[4].first_cluster, 4);
    EXPECT_EQ(machine().heap_live, 4);   // compact table, jump table, rank directory, directory table
    EXPECT_TRUE(dfix::messages().empty());

    // A second call replaces the table.
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(sub_count, 5);
    EXPECT_EQ(machine().heap_live, 4);
}

TEST_F(Tree, DirectoriesWithOtherAttributeBitsAreEnteredButNotLabelsOrLongNameParts) {
    // Directories made by other systems often carry the archive bit, and
    // users mark them hidden, system or read-only.
    Fs fs = small_fs();
    fs.add_dir(0, "HIDDEN", {2}, 0x12);
    fs.add_dir(2, "INNER", {3});
    fs.add_dir(0, "ARCHIVED", {4}, 0x30);
    fs.add_dir(0, "PLAIN", {5});
    fs.add_dir(0, "SYSTEM", {6}, 0x14);
    fs.add_dir(0, "READONLY", {7}, 0x31);
    // The directory bit beside the label bit (a label, or a long-name part
    // as 3Fh-masked readers take it) is no directory.
    fs.add_dir(0, "ODDLABEL", {8}, 0x18);
    fs.add_dir(0, "LONGPART", {9}, 0x1F);
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "HIDDEN/0", "ARCHIVED/0", "PLAIN/0", "SYSTEM/0",
                                                          "READONLY/0", "INNER/1"}));
}

TEST_F(Tree, AnEmptyRootGivesTheRootsRecordAlone) {
    Fs fs = small_fs("DATA");
    fs.add_file(0, "README", {2});
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), std::vector<std::string>{"C:\\/0"});
}

TEST_F(Tree, TheEntriesEndAtTheFirstEntryBeginningWith0) {
    // A root whose first slot is 0: nothing after it is read.
    Fs fs = small_fs();
    fs.add_dir(0, "LOST", {2});
    std::uint8_t zero[32] = {};
    fs.put_slot(0, 0, zero);
    fs.add_dir(0, "FOUND", {3});   // goes into slot 0
    std::uint8_t dir_entry[32] = {};
    std::memcpy(dir_entry, "AFTER      ", 11);
    dir_entry[0x0B] = 0x10;
    dir_entry[0x1A] = 4;
    fs.put_slot(0, 2, dir_entry);   // slot 1 is 0
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "FOUND/0"}));

    // The first slot 0: nothing at all.
    pc::detach_disks();
    fs.put_slot(0, 0, zero);
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), std::vector<std::string>{"C:\\/0"});
}

TEST_F(Tree, ASubdirectoryOfThreeScatteredClustersIsReadWhole) {
    Fs fs = small_fs();
    // 16 entries per cluster: ., .. and 14 files fill the first, 16 files the
    // second, the third holds a directory, an end entry and one more.
    fs.add_dir(0, "BIG", {10, 20, 15});
    for (int i = 0; i < 30; ++i) fs.add_file(10, "F" + std::to_string(i) + ".DAT", {});
    fs.add_dir(10, "DEEP", {30});
    std::uint8_t dir_entry[32] = {};
    std::memcpy(dir_entry, "UNSEEN     ", 11);
    dir_entry[0x0B] = 0x10;
    dir_entry[0x1A] = 31;
    fs.put_slot(10, 34, dir_entry);   // after the 0 entry at slot 33
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "BIG/0", "DEEP/1"}));
}

// Mended: a chain that closes into a cycle (10, 11, 12, 10 passes the test
// of the FAT copy) is read once round, by the tree and by the search.
TEST_F(Tree, ACyclicDirectoryChainIsReadOnceRound) {
    Fs fs = small_fs();
    fs.add_dir(0, "LOOP", {10, 11, 12});
    for (int i = 0; i < 14; ++i) fs.add_file(10, "A" + std::to_string(i), {40});
    for (int i = 0; i < 16; ++i) fs.add_file(10, "B" + std::to_string(i), {40});
    fs.add_dir(10, "INSIDE", {50});
    fs.set_fat(12, 10);   // 10 -> 11 -> 12 -> 10
    fixture::attach(fs.path);
    machine().start_recording();
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "LOOP/0", "INSIDE/1"}));
    std::size_t cluster_reads = 0;
    for (const pc::Record& r : machine().interrupts(0x25)) cluster_reads += r.in.dx >= fs.data_sector;
    EXPECT_EQ(cluster_reads, 4u);   // LOOP's three, INSIDE's one
    machine().start_recording();
    f_entry* found = Findall("\\LOOP\\*.*", 0x37);
    EXPECT_EQ(findall_matches_, 31);   // 30 files and INSIDE
    EXPECT_EQ(machine().interrupts(0x25).size(), 3u);
    farfree(found);
}

// Mended: without the cross-link chart a chain may run into a cycle that
// does not pass its first cluster (10, 11, 12, 11); it stops after
// fat_entries clusters.
TEST_F(Tree, WithoutTheCrossLinkChartAChainStopsAfterFatEntriesClusters) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 12, 1024, "-s 1");
    fs.add_dir(0, "LOOP", {10, 11, 12});
    for (int i = 0; i < 46; ++i) fs.add_file(10, "F" + std::to_string(i), {40});   // no end entry
    fs.set_fat(12, 11);
    fixture::attach(fs.path);
    // Read_fat's allocations: Read_disk's sector, the compact table, the FAT
    // buffer, the rank directory, the jump table, then the chart.
    machine().fail_allocation(6, false);
    machine().start_recording();
    ASSERT_EQ(Read_subs('C'), 1);
    std::size_t subdir_reads = 0;
    for (const pc::Record& r : machine().interrupts(0x25)) subdir_reads += r.in.cx == 1 && r.in.dx >= fs.data_sector;
    EXPECT_EQ(subdir_reads, fs.entries());
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "LOOP/0"}));
}

TEST_F(Tree, DirectoryChainsThroughClustersWithoutDataOrBeyondTheDriveAreNotRead) {
    Fs fs = small_fs();
    fs.add_entry(0, "FAR", 0x10, fs.entries() + 10, 0);   // no cluster of the drive
    fs.add_dir(0, "FREE", {3});
    fs.set_fat(3, 0);   // its chain runs into cluster 0
    std::uint8_t dir_entry[32] = {};
    std::memcpy(dir_entry, "ZERO       ", 11);
    dir_entry[0x0B] = 0x10;   // a directory on cluster 0
    fs.put_slot(0, 2, dir_entry);
    fixture::attach(fs.path);
    machine().start_recording();
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "FAR/0", "FREE/0", "ZERO/0"}));
    std::size_t cluster_reads = 0;
    for (const pc::Record& r : machine().interrupts(0x25)) cluster_reads += r.in.dx >= fs.data_sector;
    EXPECT_EQ(cluster_reads, 1u);   // FREE's one data cluster
}

TEST_F(Tree, TheTableIsFullAt3000Records) {
    // Ten directories of 300 empty directories each: 3011 with the root.
    Fs fs = small_fs();
    std::vector<std::uint32_t> fat = fs.fat_copy();
    std::uint32_t next = 2;
    auto chain_of = [&](std::uint32_t n) {
        std::vector<std::uint32_t> c;
        for (std::uint32_t i = 0; i < n; ++i) c.push_back(next++);
        for (std::size_t i = 0; i < c.size(); ++i) fat[c[i]] = i + 1 < c.size() ? c[i + 1] : 0xFFFF;
        return c;
    };
    std::vector<Entry> top;
    std::vector<std::vector<std::uint32_t>> outer;
    for (int d = 0; d < 10; ++d) {
        outer.push_back(chain_of(19));   // 302 entries
        top.push_back({"D" + std::to_string(d), 0x10, outer.back()[0], 0});
    }
    fs.write_dir(0, 0, {}, top);
    for (int d = 0; d < 10; ++d) {
        std::vector<Entry> inner;
        for (int i = 0; i < 300; ++i) inner.push_back({"S" + std::to_string(i), 0x10, chain_of(1)[0], 0});
        fs.write_dir(outer[d][0], 0, outer[d], inner);
    }
    fs.write_fat(fat);
    fixture::attach(fs.path);
    fixture::script_keys("Enter");
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Too many subdirectories to process."});
    ASSERT_EQ(sub_count, 3000);
    EXPECT_STREQ(sub[2999].name, "S288");   // the 289th of D9
    EXPECT_EQ(+sub[2999].parent, 10);
    for (std::uint16_t i = 1; i < sub_count; ++i) ASSERT_LT(+sub[i].parent, i);
}

TEST_F(Tree, NoMemoryForTheClusterBufferOrTheTable) {
    Fs fs = small_fs();
    fs.add_dir(0, "DOS", {2});
    fixture::attach(fs.path);
    // After Read_fat's six allocations: the cluster buffer, then the table in
    // 29 sizes from 3000 down to 200 records.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table);
        machine().fail_allocation(table ? 8 : 7, table);
        fixture::script_keys("Enter");
        EXPECT_EQ(Read_subs('C'), 1);
        EXPECT_EQ(sub_count, 0);
        EXPECT_EQ(sub, nullptr);
        EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Not enough memory to process subdirectory data."});
        machine().fail_allocation(0, false);
        dfix::release_library();
    }
    EXPECT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(sub_count, 2);
}

TEST_F(Tree, AClusterBeyondSector65535IsReadFromItsOwnSector) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 33036, "-a -s 1 -R 4 -r 512");
    std::uint32_t far = 65000;
    ASSERT_GT(fs.cluster_sector(far), 65535u);
    fs.add_dir(0, "HIGH", {far});
    fs.add_dir(far, "DEEPER", {2000});
    fs.add_file(far, "ZEM1.IMG", {far + 1, far + 2});
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(+vdrive.long_sect_flag, 1);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "HIGH/0", "DEEPER/1"}));
    f_entry* found = Findall("\\HIGH\\ZEM1.IMG", 0x37);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(+found[0].first_cluster, far + 1);
    EXPECT_EQ(Fattable(found[0].first_cluster), far + 2);
    farfree(found);
}

// Mended: the root's sectors are counted in 32 bits; 4096 entries of 32
// bytes would make 0 in 16.
TEST_F(Tree, ARootOf4096EntriesIsRead) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "-r 4096");
    ASSERT_EQ(fs.root_entries, 4096u);
    std::vector<Entry> root(300, Entry{"", 0x20, 0, 0});
    for (int i = 0; i < 300; ++i) root[i] = {"F" + std::to_string(i), 0x20, 2, 1};
    root.push_back({"LAST", 0x10, 3, 0});   // in the root's 19th sector
    fs.write_dir(0, 0, {}, root);
    fs.add_dir(3, "BELOW", {4});
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(+vdrive.root_sectors, 256);
    EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "LAST/0", "BELOW/1"}));
}

// A caller's chart gets the first cluster of every entry walked, files
// included; a cluster beyond the drive is not marked (the chart has a bit
// per cluster of the drive).
TEST_F(Tree, TheCallersChartIsMarkedWithEveryFirstCluster) {
    Fs fs = small_fs();
    fs.add_dir(0, "DOS", {2});
    fs.add_file(0, "A.TXT", {3});
    fs.add_file(2, "B.TXT", {7, 8});
    fs.add_entry(2, "FAR.TXT", 0x20, 0xFFF0, 1);
    fixture::attach(fs.path);
    std::vector<unsigned char> chart(fs.entries() / 8 + 1, 0);
    bof_chart = chart.data();
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(bof_chart, nullptr);
    std::vector<std::uint32_t> marked;
    for (std::uint32_t c = 0; c < fs.entries(); ++c)
        if (Read_chart(chart.data(), static_cast<std::uint16_t>(c))) marked.push_back(c);
    EXPECT_EQ(marked, (std::vector<std::uint32_t>{2, 3, 7}));
}

// Mended: with clusters of 64 sectors the first user sector of a small drive
// lies below two clusters, and k (fus - 2 x 64) wraps round. The clusters
// are found from fus, and the form of the reads from tcc x 64 + fus.
TEST_F(Tree, LargeClustersOnASmallDriveAreReadWhereTheyAre) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 12, 4096, "-s 64");
    ASSERT_LT(fs.data_sector, 128u);
    fs.add_dir(0, "OUTER", {3});
    fs.add_dir(3, "INNER", {5});
    fs.add_file(5, "ZEM1.IMG", {6, 7});
    fixture::attach(fs.path);
    for (int major : {3, 6}) {
        SCOPED_TRACE(major);
        machine().dos_major = major;
        machine().dos_minor = major == 3 ? 30 : 22;
        ASSERT_EQ(Read_subs('C'), 1);
        EXPECT_EQ(+vdrive.k, static_cast<std::uint16_t>(fs.data_sector - 128));
        EXPECT_EQ(+vdrive.long_sect_flag, 0);
        EXPECT_EQ(names_in_table(), (std::vector<std::string>{"C:\\/0", "OUTER/0", "INNER/1"}));
        f_entry* found = Findall("\\OUTER\\INNER\\ZEM1.IMG", 0x37);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(+found[0].first_cluster, 6);
        farfree(found);
    }
}

// ---------------------------------------------------------------------------
// Findall

class Search : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        fs = small_fs("DATA");
        fs.add_dir(0, "IMAGES", {2});
        fs.add_file(0, "ZEM1.IMG", {3}, 100);
        fs.add_file(2, "ZEM1.IMG", {4, 5}, 1000, 0x27);
        fs.add_file(2, "ZEM2.IMG", {6}, 10);
        fs.add_file(2, "EMPTY.TXT", {}, 0);
        fs.add_file(2, "ARCH.DAT", {7}, 1, 0x20);
        fs.add_file(2, "PLAIN.DAT", {8}, 1, 0x00);
        fs.add_file(2, "HIDDEN.SYS", {9}, 1, 0x06);
        fs.add_file(2, "DELETED.TXT", {10}, 1);
        std::uint8_t deleted[32];
        std::memcpy(deleted, fs.read(fs.cluster_sector(2)).data() + 8 * 32, 32);
        deleted[0] = 0xE5;
        fs.put_slot(2, 8, deleted);
        fixture::attach(fs.path);
        ASSERT_EQ(Read_subs('C'), 1);
        ASSERT_EQ(sub_count, 2);
    }
    // The names found for a path and mask (null: none).
    std::vector<std::string> find(const char* path, int mask) {
        f_entry* found = Findall(path, mask);
        std::vector<std::string> names = names_found(found);
        if (found) {
            f_entry zero{};
            EXPECT_EQ(std::memcmp(&found[findall_matches_], &zero, sizeof zero), 0) << "closing record";
        }
        EXPECT_EQ(found == nullptr, findall_matches_ == 0);
        farfree(found);
        return names;
    }
    Fs fs;
};

TEST_F(Search, AFileInADirectoryOfTheRoot) {
    f_entry* found = Findall("\\IMAGES\\ZEM1.IMG", 0x37);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(findall_matches_, 1);
    EXPECT_EQ(+found[0].parent, 1);
    EXPECT_EQ(std::string(found[0].filename, 11), "ZEM1    IMG");
    EXPECT_EQ(+found[0].attributes, 0x27);
    EXPECT_EQ(+found[0].first_cluster, 4);
    EXPECT_EQ(+found[0].filesize, 1000u);
    EXPECT_EQ(+found[0].date, 0x5A21);
    EXPECT_EQ(+found[0].time, 0x6000);
    farfree(found);
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Search, PathsAndWhatTheyFind) {
    struct {
        const char* path;
        std::vector<std::string> found;
    } table[] = {
        {"\\ZEM1.IMG", {"ZEM1    IMG"}},
        {"\\images\\zem1.img", {"ZEM1    IMG"}},
        {"C:\\IMAGES\\ZEM1.IMG", {"ZEM1    IMG"}},
        {"c:\\IMAGES\\ZEM?.IMG", {"ZEM1    IMG", "ZEM2    IMG"}},
        {"D:\\IMAGES\\ZEM1.IMG", {}},   // the tree is C's
        {"\\NOSUCH\\ZEM1.IMG", {}},
        {"\\IMAGES\\NOSUCH.IMG", {}},
        {"\\IMAGES\\\\ZEM1.IMG", {}},   // the empty component names no directory
        {"\\IMAGES\\", {}},             // an empty name matches nothing
        {"\\IMAGES\\EMPTY.TXT", {}},    // no first cluster
        {"\\IMAGES\\?ELETED.TXT", {"\xE5" "ELETED TXT"}},
        {"\\IMAGES\\DELETED.TXT", {}},
        {"\\IMAGES\\*.DAT", {"ARCH    DAT", "PLAIN   DAT"}},
        {"\\*.*", {"IMAGES     ", "ZEM1    IMG"}},   // not the label, it has no cluster
    };
    for (auto& t : table) EXPECT_EQ(find(t.path, 0x37), t.found) << t.path;
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Search, ABareNameIsSearchedInTheCurrentDirectory) {
    std::string error;
    ASSERT_TRUE(pc::set_current_directory("C:\\IMAGES", error)) << error;
    f_entry* found = Findall("zem1.img", 0x37);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(+found[0].parent, 1);
    EXPECT_EQ(+found[0].first_cluster, 4);
    farfree(found);
    ASSERT_TRUE(pc::set_current_directory("C:\\", error)) << error;
    found = Findall("ZEM1.IMG", 0x37);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(+found[0].parent, 0);
    EXPECT_EQ(+found[0].first_cluster, 3);
    farfree(found);
}

TEST_F(Search, TheAttributeMask) {
    struct {
        int mask;
        std::vector<std::string> found;
    } table[] = {
        // Archive and read-only/hidden/system files with 0x37; attribute 0 with any mask.
        {0x37, {"ZEM1    IMG", "ZEM2    IMG", "ARCH    DAT", "PLAIN   DAT", "HIDDEN  SYS", "\xE5" "ELETED TXT"}},
        {0x01, {"ZEM1    IMG", "PLAIN   DAT"}},
        {0x10, {"PLAIN   DAT"}},
        {0x02, {"ZEM1    IMG", "PLAIN   DAT", "HIDDEN  SYS"}},
    };
    for (auto& t : table) EXPECT_EQ(find("\\IMAGES\\????????.???", t.mask), t.found) << t.mask;
}

TEST_F(Search, Mask0xFFTakesEverySlotOfTheDirectory) {
    auto root = find("\\*.*", 0xFF);
    EXPECT_EQ(root.size(), fs.root_entries);
    EXPECT_EQ(root[0], "DATA       ");
    EXPECT_EQ(root[3], std::string(11, '\0'));
    // A subdirectory: every slot of its one cluster, . and .. included.
    auto images = find("\\IMAGES\\X", 0xFF);
    EXPECT_EQ(images.size(), 16u);
    EXPECT_EQ(images[0], ".          ");
}

TEST_F(Search, UnreadableSectorsAreReportedAndTheOthersStillSearched) {
    // The root's first sector (label, IMAGES, ZEM1.IMG) with a CRC error.
    pc::inject_read_fault(2, fs.root_sector, 0x04);
    fixture::script_keys("Enter");
    EXPECT_EQ(find("\\*.*", 0xFF).size(), fs.root_entries - 16);
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"ERROR Reading Root Directory.\nDirectory data may be incomplete."});
    EXPECT_EQ(crit_error_low, 0xFF);

    // A general failure of the subdirectory: Get_sectors' message, then the search's.
    pc::inject_read_fault(2, fs.cluster_sector(2), 0x0C);
    fixture::script_keys("Enter Enter");
    EXPECT_TRUE(find("\\IMAGES\\*.*", 0x37).empty());
    EXPECT_EQ(dfix::messages(),
              (std::vector<std::string>{
                  "General Failure reading drive C:  Disk may\nbe unformatted or incorrect format for DOS.",
                  "ERROR Reading Subdirectories.\nDirectory data may be incomplete."}));
}

TEST_F(Search, NoTreeNoMemoryAndNoResult) {
    const std::string no_memory = "Not Enough Memory Available\nfor \"Findall()\" search.";
    // The buffer; then the table in 27 sizes from 3000 down to 200 records.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table);
        machine().fail_allocation(table ? 2 : 1, table);
        fixture::script_keys("Enter");
        EXPECT_EQ(Findall("\\IMAGES\\ZEM1.IMG", 0x37), nullptr);
        EXPECT_EQ(dfix::messages(), std::vector<std::string>{no_memory});
        machine().fail_allocation(0, false);
    }
    // 2700 records is the largest table there is room for.
    machine().heap_budget = machine().heap_used + 512 + 2700 * sizeof(f_entry);
    EXPECT_EQ(find("\\IMAGES\\ZEM1.IMG", 0x37).size(), 1u);
    machine().heap_budget = machine().heap_used + 512 + 2700 * sizeof(f_entry) - 1;
    EXPECT_EQ(find("\\IMAGES\\ZEM1.IMG", 0x37).size(), 1u);

    dfix::release_library();
    EXPECT_EQ(Findall("\\IMAGES\\ZEM1.IMG", 0x37), nullptr);
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Tree, MoreMatchesThanTheTableHoldsGiveTheFirst2699) {
    Fs fs = small_fs();
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = 100; c < 100 + 170; ++c) chain.push_back(c);
    std::vector<Entry> files;
    for (int i = 0; i < 2710; ++i) files.push_back({"F" + std::to_string(i), 0x20, 50, 1});
    fs.write_dir(chain[0], 0, chain, files);
    std::vector<std::uint32_t> fat = fs.fat_copy();
    for (std::size_t i = 0; i < chain.size(); ++i) fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0xFFFF;
    fs.write_fat(fat);
    fs.add_entry(0, "MANY", 0x10, chain[0], 0);
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    fixture::script_keys("Enter");
    f_entry* found = Findall("\\MANY\\F*", 0x37);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(findall_matches_, 2699);
    EXPECT_EQ(std::string(found[2698].filename, 11), "F2698      ");
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Not Enough Memory Available\nfor \"Findall()\" search."});
    farfree(found);
}

// ---------------------------------------------------------------------------
// Masks and the entry test

TEST(Mask, NamesAndPatternsAsDirectoryMasks) {
    struct {
        const char* name;
        const char* mask;
    } table[] = {
        {"zem1.img", "ZEM1    IMG"}, {"*.IMG", "????????IMG"}, {"A*.*", "A??????????"},
        {"README", "README     "}, {"*", "????????   "}, {"*.*", "???????????"},
        {"  lead.txt", "LEAD    TXT"}, {"a b.c d", "AB      C D"}, {"longfilename.text", "LONGFILETEX"},
        {"x.", "X          "}, {".ext", "        EXT"}, {"a?c.d*", "A?C     D??"},
    };
    for (auto& t : table) EXPECT_STREQ(To_file_mask(t.name), t.mask) << t.name;
    const char* empty = "";
    EXPECT_EQ(To_file_mask(empty), empty);
}

TEST(Mask, TheEntryTest) {
    static std::uint8_t e[32];
    entry_ptr = e;
    auto entry = [&](const char* name, std::uint8_t attr, std::uint16_t cluster) {
        std::memcpy(e, name, 11);
        e[0x0B] = attr;
        e[0x1A] = static_cast<std::uint8_t>(cluster);
        e[0x1B] = static_cast<std::uint8_t>(cluster >> 8);
    };
    struct {
        const char* name;
        std::uint8_t attr;
        std::uint16_t cluster;
        int mask;
        const char* fmask;
        int match;
    } table[] = {
        {"ZEM1    IMG", 0x20, 5, 0x37, "ZEM1    IMG", 1},
        {"ZEM1    IMG", 0x00, 5, 0x01, "ZEM1    IMG", 1},     // attribute 0 passes any mask
        {"ZEM1    IMG", 0x08, 5, 0x37, "ZEM1    IMG", 0},     // label bit not asked for
        {"ZEM1    IMG", 0x20, 0, 0x37, "ZEM1    IMG", 0},     // no first cluster
        {"..         ", 0x10, 5, 0x37, "???????????", 0},     // dot entries
        {"zem1    img", 0x20, 5, 0x37, "ZEM1    IMG", 0},     // the comparison is exact
        {"ZEM1    IMG", 0x20, 0x100, 0x37, "ZEM?    I??", 1},   // a first cluster of 256
        {"ZEM1    IMG", 0x20, 5, 0x37, "", 0},                // the empty mask
    };
    for (auto& t : table) {
        entry(t.name, t.attr, t.cluster);
        attrib__ = t.mask;
        fmask_ = t.fmask;
        EXPECT_EQ(Istype_(), t.match) << t.name << " " << int(t.attr) << " " << t.fmask;
    }
}

}  // namespace

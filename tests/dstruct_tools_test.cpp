// The disk structures against the real tools: images made by mkfs.fat and
// filled by mtools, the tree against mdir, the chains against mshowfat, the
// label and media byte against minfo; and damaged images.
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using dfix::DiskTest;
using dfix::Fs;
using pc::machine;

namespace {

// The chain of a file as mshowfat writes it: "<5-14> <35-50>".
std::string ranges(const std::vector<std::uint32_t>& chain) {
    // Maximal runs of consecutive clusters become one bracket each, so {5, 6, 7, 35} gives "<5-7>
    // <35>"; a run of one is written without a dash, and an empty chain gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < chain.size();) {
        std::size_t j = i;
        while (j + 1 < chain.size() && chain[j + 1] == chain[j] + 1) ++j;
        if (!out.empty()) out += " ";
        out += "<" + std::to_string(chain[i]) + (j > i ? "-" + std::to_string(chain[j]) : "") + ">";
        // The loop header has no increment: i moves here past the whole run, otherwise the
        // clusters inside it would be printed again.
        i = j + 1;
    }
    return out;
}

// A chain through Fattable, stopping at the first successor beyond the drive.
std::vector<std::uint32_t> chain_from(std::uint16_t first) {
    std::vector<std::uint32_t> out;
    // Values below 2 are no data clusters, so a free or reserved successor ends the walk as an end
    // mark does. The size test bounds a chain that runs in a circle: it gives up after fat_entries
    // + 1 clusters.
    for (std::uint16_t c = first; c >= 2 && c < fatdisk.fat_entries && out.size() <= fatdisk.fat_entries; c = Fattable(c))
        out.push_back(c);
    return out;
}

// Strips blanks only, not tabs or line ends. A string of nothing but blanks has no first position
// and returns "" before the substr arithmetic is used.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// mdir -/ as directories, each with its entries (name as "NAME.EXT", size,
// directory or not), the dot entries left out.
struct Listed {
    std::string name;
    // Set to 0 for a directory, so a test on size alone cannot tell it from an empty file; look at
    // dir first.
    long size;
    bool dir;
};
// Reads the listing line by line. A heading sets the current directory and the entry lines after
// it belong to that one; anything before the first heading, and any summary line, is dropped.
std::map<std::string, std::vector<Listed>> mdir_tree(const Fs& fs) {
    std::map<std::string, std::vector<Listed>> out;
    std::istringstream in(dfix::mtools_on(fs, "mdir", "-/ -a ::"));
    std::string line, current;
    std::regex head(R"(^Directory for ::(/.*)$)");
    // Recognises an entry and yields its size or <DIR>; the date that must follow keeps totals
    // from matching. The name is not taken from here, because a file without an extension leaves
    // that column blank.
    std::regex entry(R"(^(\S+)\s+(\S*)\s+(<DIR>|\d+)\s+\d{4}-\d\d-\d\d)");
    for (std::smatch m; std::getline(in, line);) {
        if (std::regex_search(line, m, head)) {
            // Must be copied into a string: m holds positions in line, which the next getline
            // overwrites.
            current = m[1];
            // Creates the key even if no entry follows, so that a directory such as EMPTY still
            // counts as listed.
            out[current];
        } else if (!current.empty() && line.size() > 12 && std::regex_search(line, m, entry)) {
            // Name and extension stand in fixed columns, 0 to 7 and 9 to 11. The length test above
            // guarantees that both substr calls start inside the line.
            std::string base = trim(line.substr(0, 8)), ext = trim(line.substr(9, 3));
            if (base == "." || base == "..") continue;
            bool dir = m[3] == "<DIR>";
            out[current].push_back({ext.empty() ? base : base + "." + ext, dir ? 0 : std::stol(m[3]), dir});
        }
    }
    return out;
}

// "/UTIL/BIN" becomes "\UTIL\BIN". The root becomes an empty string, so that appending "\*.*"
// gives "\*.*" and not a doubled backslash.
std::string dos_path(const std::string& mdir_path) {
    std::string p = mdir_path == "/" ? "" : mdir_path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

struct Layout {
    const char* name;
    int fat;
    std::uint32_t kb;
    const char* options;
};
// GoogleTest finds this by argument type and prints the layout's name in its reports instead of
// the bytes of the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// Nested directories, fragmented files (every other small file deleted, then
// a large file written into the holes), an empty file, a label.
Fs filled_image(const Layout& l) {
    Fs fs = dfix::make_fs(dfix::temp_image(), l.fat, l.kb, l.options, "ZEMTEST");
    std::string dir = fixture::temp_dir();
    // The seed names the host file as well as choosing its contents, so each call below has a seed
    // of its own.
    auto put = [&](std::size_t size, unsigned seed, const std::string& to) {
        std::string host = dir + "/f" + std::to_string(seed);
        fixture::write_file(host, fixture::pattern(size, seed));
        dfix::mtools_on(fs, "mcopy", "'" + host + "' '::" + to + "'");
    };
    // Six directories, seven with the root: the full count that the damaged images are measured
    // against. EMPTY is never filled.
    dfix::mtools_on(fs, "mmd", "::/DOS ::/UTIL ::/UTIL/BIN ::/UTIL/BIN/DEEP ::/DATA.DIR ::/EMPTY");
    std::uint32_t cluster_bytes = fs.spc * fs.bps;
    for (int i = 0; i < 24; ++i) put(cluster_bytes * (1 + i % 3), 100 + i, "/UTIL/F" + std::to_string(i) + ".DAT");
    // The deleted files had 1, 3 and 2 clusters in turn, four times over: 24 free clusters in
    // scattered holes. BIG.BIN needs 41, so the holes alone cannot hold it.
    for (int i = 0; i < 24; i += 2) dfix::mtools_on(fs, "mdel", "'::/UTIL/F" + std::to_string(i) + ".DAT'");
    put(cluster_bytes * 40 + 17, 1, "/UTIL/BIN/BIG.BIN");
    put(5000, 2, "/DOS/COMMAND.COM");
    put(3 * cluster_bytes, 3, "/UTIL/BIN/DEEP/INNER.TXT");
    put(cluster_bytes, 4, "/DATA.DIR/ONE.DAT");
    put(0, 5, "/ZERO.TXT");
    // More than 65535 bytes, so a file size cut to 16 bits would show up in the comparison.
    put(70000, 6, "/ROOT.BIN");
    for (int i = 0; i < 6; ++i) put(cluster_bytes * 2, 200 + i, "/DOS/M" + std::to_string(i) + ".SYS");
    for (int i = 0; i < 6; i += 3) dfix::mtools_on(fs, "mdel", "'::/DOS/M" + std::to_string(i) + ".SYS'");
    put(cluster_bytes * 5, 7, "/DOS/LAST.EXE");
    std::string report;
    // An image must pass the check before a test damages it, or an outcome could not be put down
    // to the fault. EXPECT is used because GoogleTest's ASSERT macros need a function returning
    // void.
    EXPECT_EQ(fixture::fsck(fs.path, fs.start, &report), 0) << report;
    return fs;
}

class Tools : public DiskTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(Tools, TreeChainsLabelAndMediaByteAgreeWithMtools) {
    Fs fs = filled_image(GetParam());
    fixture::attach(fs.path);
    ASSERT_EQ(Read_subs('C'), 1);
    EXPECT_EQ(twelve_bit, fs.fat12 ? 1 : 0);
    // The unary plus hands the macro a promoted copy instead of a reference to the field; a
    // byte-sized field is then also printed as a number.
    EXPECT_EQ(+vdrive.long_sect_flag, fs.total > 65520 ? 1 : 0);

    // The directory table is the set of directories that mdir lists.
    auto tree = mdir_tree(fs);
    std::set<std::string> listed, ours;
    for (auto& [path, entries] : tree) listed.insert(dos_path(path));
    for (std::uint16_t i = 0; i < sub_count; ++i) {
        ours.insert(dfix::tree_path(i));
        // The root is its own parent (0) and is left out. For the others a parent comes earlier in
        // the table, so a walk upwards must end at record 0.
        if (i) {
            EXPECT_LT(+sub[i].parent, i);
        }
    }
    EXPECT_EQ(ours, listed);
    // The sets above would hide a directory recorded twice; the count does not.
    EXPECT_EQ(sub_count, listed.size());

    // Every file and directory that mdir lists (with a cluster) is found,
    // and its chain through Fattable is mshowfat's.
    int files = 0;
    for (auto& [path, entries] : tree) {
        std::string dir = dos_path(path);
        std::vector<std::string> expect, got;
        // Empty files are left out because they have no first cluster, and the search passes over
        // such entries.
        for (const Listed& e : entries) {
            if (e.dir || e.size > 0) expect.push_back(dfix::name83(e.name));
        }
        // 0x37 lacks the volume label bit 0x08, so the label is not returned from the root. A
        // directory without matches, such as EMPTY, gives a null pointer, which the loop below
        // tests for.
        f_entry* all = Findall((dir + "\\*.*").c_str(), 0x37);
        // "*.*" also matches deleted entries (the mask begins with '?'); mdir
        // does not list them.
        for (std::uint16_t i = 0; all && i < findall_matches_; ++i)
            if (static_cast<unsigned char>(all[i].filename[0]) != 0xE5) got.push_back(std::string(all[i].filename, 11));
        farfree(all);
        // Both lists are sorted, so order does not matter, but a missing or doubled name still
        // makes them differ.
        std::sort(expect.begin(), expect.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expect) << path;

        for (const Listed& e : entries) {
            if (e.dir || e.size == 0) continue;
            std::string file = dir + "\\" + e.name;
            f_entry* found = Findall(file.c_str(), 0x37);
            ASSERT_NE(found, nullptr) << file;
            EXPECT_EQ(findall_matches_, 1);
            EXPECT_EQ(+found[0].filesize, static_cast<std::uint32_t>(e.size)) << file;
            // The root's path is replaced by nothing, since "/" plus "/" would double the
            // separator.
            std::string shown = dfix::mtools_on(fs, "mshowfat", "'::" + (path == "/" ? "" : path) + "/" + e.name + "'");
            // The ranges are what stands between the first blank and the end of the line; 8.3
            // names here contain no blank, so the first one ends the path.
            EXPECT_EQ(trim(shown.substr(shown.find(' ') + 1, shown.find('\n') - shown.find(' ') - 1)),
                      ranges(chain_from(found[0].first_cluster)))
                << file;
            farfree(found);
            ++files;
        }
    }
    // 12 files F and 4 files M survive the deletions, plus BIG, COMMAND, INNER, ONE, ROOT and
    // LAST. The count proves that the loop really compared them.
    EXPECT_EQ(files, 22);

    // Read_disk's label and media byte are minfo's.
    std::string info = dfix::mtools_on(fs, "minfo", "::");
    std::smatch m;
    // The matches point into info, which therefore has to stay a named string while m is in use.
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(disk label="([^"]*)\")")));
    EXPECT_EQ(+vdrive.vol_name, trim(m[1]));
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(media descriptor byte: 0x([0-9a-f]+))")));
    EXPECT_EQ(+vdrive.media_type, std::stoul(m[1], nullptr, 16));
    EXPECT_TRUE(dfix::messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Images, Tools,
                         ::testing::Values(Layout{"fat12", 12, 4096, "-s 4"}, Layout{"fat12_4080_clusters", 12, 8192, "-s 4"},
                                           Layout{"fat16", 16, 16384, "-s 2"},
                                           Layout{"fat16_beyond_65535_sectors", 16, 40960, "-s 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Damaged images

struct Damage {
    const char* name;
    // Damages the image; the clusters of UTIL and of UTIL\BIN are given.
    std::function<void(Fs&, std::uint32_t util, std::uint32_t bin)> apply;
    // 1 does not mean that a tree was built: a rejected FAT also returns 1, with fat_ok 0 and no
    // directories. The cases expecting -1 are those where the drive could not be examined.
    int result;          // Read_subs
    int fat_ok;          // vdrive.fat_ok after Read_subs
    int dirs;            // sub_count
    std::vector<std::string> messages;
    std::function<void(Fs&)> faults;   // injected after attaching
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Takes the start of the first range that mshowfat prints. It follows the image's own FAT, so call
// it before the chain concerned is damaged.
std::uint32_t first_cluster_of(const Fs& fs, const std::string& path) {
    std::string shown = dfix::mtools_on(fs, "mshowfat", "'::" + path + "'");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(shown, m, std::regex(R"(<(\d+))"))) << shown;
    return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// Names no copy of the FAT, unlike the case cross_link_in_copy_1_only, which passes a third
// argument to set_fat.
void both(Fs& fs, std::uint32_t c, std::uint32_t v) { fs.set_fat(c, v); }

class Damaged : public DiskTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(Damaged, NoCrashNoHangAndTheOutcomeOfTheFault) {
    const Damage& d = GetParam();
    Fs fs = filled_image({"fat16", 16, 16384, "-s 2"});
    std::uint32_t util = first_cluster_of(fs, "/UTIL"), bin = first_cluster_of(fs, "/UTIL/BIN");
    d.apply(fs, util, bin);
    std::string error;
    bool attached = pc::attach_image(fs.path, {}, error);
    // Mounted first: DOS compares the FAT copies when it mounts the drive,
    // and that read would meet the faults meant for the absolute reads.
    if (attached) Validrive(3);
    if (attached && d.faults) d.faults(fs);
    for (std::size_t i = 0; i < d.messages.size(); ++i) fixture::script_keys("Enter");
    EXPECT_EQ(Read_subs('C'), d.result);
    EXPECT_EQ(+vdrive.fat_ok, d.fat_ok);
    EXPECT_EQ(sub_count, d.dirs);
    EXPECT_EQ(dfix::messages(), d.messages);
    for (std::uint16_t i = 1; i < sub_count; ++i) EXPECT_LT(+sub[i].parent, i);
    // The search answers (or refuses) without hanging either.
    fixture::script_keys("Enter Enter Enter Enter");
    farfree(Findall("\\UTIL\\BIN\\*.*", 0xFF));
    farfree(Findall("\\UTIL\\*.*", 0x37));
    dfix::messages();
    while (!machine().script.empty()) machine().script.pop_front();
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Faults, Damaged,
    ::testing::Values(
        Damage{"reserved_value", [](Fs& fs, std::uint32_t, std::uint32_t b) { both(fs, b, 0xFFF0); }, 1, 0, 0, kNone, {}},
        Damage{"entry_1", [](Fs& fs, std::uint32_t, std::uint32_t b) { both(fs, b, 1); }, 1, 0, 0, kNone, {}},
        Damage{"self_reference", [](Fs& fs, std::uint32_t, std::uint32_t b) { both(fs, b, b); }, 1, 0, 0, kNone, {}},
        Damage{"beyond_the_drive", [](Fs& fs, std::uint32_t, std::uint32_t b) { both(fs, b, fs.entries()); }, 1, 0, 0, kNone, {}},
        Damage{"cross_link",
               [](Fs& fs, std::uint32_t u, std::uint32_t) {
                   // UTIL's cluster now also leads to the second of INNER.TXT.
                   both(fs, u, fs.fat(first_cluster_of(fs, "/UTIL/BIN/DEEP/INNER.TXT")));
               },
               1, 0, 0, kNone, {}},
        Damage{"cross_link_in_copy_1_only", [](Fs& fs, std::uint32_t u, std::uint32_t b) { fs.set_fat(u, b, 0); }, 1, 1, 7,
               kNone, {}},
        Damage{"cyclic_directory_chain",
               [](Fs& fs, std::uint32_t u, std::uint32_t) {
                   // UTIL (one cluster) gets a second that leads back to it,
                   // and neither has an end entry: deleted entries fill them.
                   std::uint32_t spare = fs.entries() - 1;
                   auto s = fs.read(fs.cluster_sector(u), fs.spc);
                   // Every slot that would end the directory becomes a deleted entry. The literal
                   // is split after \xE5 because the E that follows would be read as another hex
                   // digit.
                   for (std::size_t at = 0; at < s.size(); at += 32)
                       if (s[at] == 0) std::memcpy(s.data() + at, "\xE5" "ELETED    ", 11);
                   fs.write(fs.cluster_sector(u), s);
                   // The fill also puts 0x20 in each attribute byte, so none of these slots looks
                   // like a directory.
                   std::vector<std::uint8_t> deleted(s.size(), 0x20);
                   for (std::size_t at = 0; at < deleted.size(); at += 32) deleted[at] = 0xE5;
                   fs.write(fs.cluster_sector(spare), deleted);
                   fs.set_fat(u, spare);
                   fs.set_fat(spare, u);
               },
               1, 1, 7, kNone, {}},
        Damage{"directory_beyond_the_drive",
               [](Fs& fs, std::uint32_t u, std::uint32_t b) {
                   // UTIL's entry for BIN names a cluster past the last.
                   auto s = fs.read(fs.cluster_sector(u), fs.spc);
                   for (std::size_t at = 0; at < s.size(); at += 32)
                       if (std::string(reinterpret_cast<char*>(s.data() + at), 11) == "BIN        ") {
                           // Offsets 0x1A and 0x1B hold the first cluster, low byte first: 0xFFF0.
                           // BIN keeps its own record, but DEEP below it cannot be reached, hence
                           // 6 directories instead of 7.
                           s[at + 0x1A] = 0xF0;
                           s[at + 0x1B] = 0xFF;
                       }
                   fs.write(fs.cluster_sector(u), s);
                   (void)b;
               },
               1, 1, 6, kNone, {}},
        Damage{"truncated_image",
               [](Fs& fs, std::uint32_t, std::uint32_t) {
                   // Keeps everything before the middle of the volume. The ull suffix makes the
                   // byte count a 64-bit product.
                   ASSERT_EQ(::truncate(fs.path.c_str(), static_cast<off_t>((fs.start + fs.total / 2) * 512ull)), 0);
               },
               -1, 0, 0, kNone, {}},
        Damage{"unreadable_fat_sector_of_copy_1", [](Fs&, std::uint32_t, std::uint32_t) {}, 1, 1, 7, kNone,
               [](Fs& fs) { pc::inject_read_fault(2, fs.reserved + 1, 0x08, 1); }},
        Damage{"unreadable_fat_sectors_of_both_copies", [](Fs&, std::uint32_t, std::uint32_t) {}, 1, 0, 0, kNone,
               [](Fs& fs) {
                   // The same sector of both copies fails, so neither can stand in for the other;
                   // with only copy 1 failing, as in the case above, all 7 directories are found.
                   pc::inject_read_fault(2, fs.reserved + 1, 0x04, 1);
                   pc::inject_read_fault(2, fs.reserved + fs.fat_sectors + 1, 0x04, 1);
               }},
        // The media byte is the first byte of that sector: the drive cannot be examined.
        Damage{"unreadable_first_fat_sector", [](Fs&, std::uint32_t, std::uint32_t) {}, -1, 0, 0, kNone,
               [](Fs& fs) { pc::inject_read_fault(2, fs.reserved, 0x04, 1); }},
        Damage{"unreadable_root_sector", [](Fs&, std::uint32_t, std::uint32_t) {}, 1, 1, 1, kNone,
               [](Fs& fs) { pc::inject_read_fault(2, fs.root_sector, 0x04, 1); }},
        Damage{"unreadable_directory_cluster",
               [](Fs&, std::uint32_t, std::uint32_t) {},
               1, 1, 5,   // UTIL's subdirectories are missing
               {"General Failure reading drive C:  Disk may\nbe unformatted or incorrect format for DOS."},
               [](Fs& fs) {
                   // This function is given only the image, so UTIL's cluster is looked up again
                   // in the first root sector. BIN and DEEP are lost with it, which leaves 5 of 7.
                   std::uint32_t util = 0;
                   auto root = fs.read(fs.root_sector);
                   for (std::size_t at = 0; at < 512; at += 32)
                       if (std::string(reinterpret_cast<char*>(root.data() + at), 11) == "UTIL       ")
                           util = root[at + 0x1A] | root[at + 0x1B] << 8;
                   pc::inject_read_fault(2, fs.cluster_sector(util), 0x0C, 1);
               }},
        Damage{"unreadable_boot_sector", [](Fs&, std::uint32_t, std::uint32_t) {}, -1, 0, 0, kNone,
               [](Fs& fs) {
                   // Attached afresh: DOS has not read the drive yet.
                   pc::detach_disks();
                   // The test has already mounted the drive, so it is detached and attached again,
                   // and only then is the fault set.
                   fixture::attach(fs.path);
                   pc::inject_read_fault(2, 0, 0x08, 1, true);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

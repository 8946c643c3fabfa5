// Fault sweeps: a whole start-up and Install (or Uninstall) run once per
// step, each step with one more fault than a clean run meets: every far-heap
// allocation failed in turn (once, and from then on), every sector read
// failed with each of DOS's error codes (for the absolute reads alone, and
// for DOS's own reads too), every sector write failed with the BIOS's write
// errors, and the disk cut off after every prefix of the writes and the
// program started again on it. Each run is a child process on a copy of a
// disk made by mkfs.fat; fsck.fat and mtools judge what it left. Each sweep
// prints how many steps it ran.
#include "app/app.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/sweep_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

namespace {

using fixture::quote;

using sweep::Bytes;
using sweep::Disk;

const std::string kComplete = "Installation complete";
const std::string kNoMemory = err_msg[1];

// The library's messages about memory, and the application's errors: what
// an Install that failed must have said.
bool shows_an_error(const sweep::Run& r) {
    static const char* library[] = {"Insufficient memory to read media descriptor", "Not Enough Memory Available",
                                    "Not enough memory for FAT Jump Table.",
                                    "Not enough memory to process subdirectory data."};
    for (const std::string& e : sweep::install_errors())
        if (r.shows(e)) return true;
    for (const char* t : library)
        if (r.shows(t)) return true;
    return r.shows(kNoMemory);
}

// What every run of a sweep must leave, whatever its fault: it ended by
// itself (Esc on the form, or a fatal error); a new ZEM.CFG is whole, maps
// the image files where they lie, and is there only when the Install said
// it was complete; otherwise (no ZEM.CFG, or `old_cfg` as it was) the
// Install said why it failed; the disk is clean (or holds lost clusters,
// and with `unequal_fats` FAT copies that differ).
// What a step found on its disk: ZEM.CFG, and what fsck.fat -n reports
// beyond what is allowed (read once when a step asks both itself).
struct Found {
    std::optional<Bytes> cfg;
    std::string fsck;
};

std::string outcome_problems(const Disk& d, const sweep::Run& r, bool unequal_fats = false,
                             const std::optional<Bytes>& old_cfg = std::nullopt, const Found* found = nullptr) {
    if (!r.failure.empty()) return r.failure;
    if (r.code != 0 && r.code != 1) return "exit code " + std::to_string(r.code);
    auto cfg = found ? found->cfg : sweep::file_of(d, "/ZEM.CFG");
    if (cfg && old_cfg && *cfg == *old_cfg) {
        if (!shows_an_error(r)) return "ZEM.CFG as it was, and no message why";
    } else if (cfg) {
        if (std::string p = sweep::cfg_problems(d, *cfg); !p.empty()) return p;
        if (!r.shows(kComplete)) return "a ZEM.CFG written without \"Installation complete\"";
    } else if (!shows_an_error(r)) {
        return "no ZEM.CFG, and no message why";
    }
    if (std::string p = found ? found->fsck : sweep::fsck_problems(d, unequal_fats); !p.empty())
        return "fsck.fat -n:\n" + p;
    return "";
}

struct Clean {
    Disk disk;
    sweep::Run run;
};

// The disk of a sweep and a clean run of the operation on a copy, with its
// logs.
Clean clean_run(const std::string& dir, const sweep::Options& o, bool save_dir = false) {
    Clean c;
    c.disk = sweep::make_disk(dir, save_dir);
    Disk copy = sweep::copy_of(c.disk, dir, "clean.img");
    sweep::Options logged = o;
    logged.log_heap = logged.log_reads = logged.log_writes = true;
    c.run = sweep::run(copy.path, logged);
    EXPECT_EQ(outcome_problems(copy, c.run), "");
    EXPECT_TRUE(c.run.shows(kComplete)) << c.run.all_screens();
    return c;
}

// ---------------------------------------------------------------------------
// Far-heap allocations.

// The far-heap allocations of start-up and of an Install of two image files
// on the sweeps' disk (1021 clusters, 3 sectors per FAT, 2 KB clusters), in
// the order a clean run makes them, and what follows when each one fails:
// "" the run goes on to "Installation complete" (a fallback: a table tried
// smaller, the cross-link check left out), else the texts shown,
// "Insufficient memory." being the fatal error 1.
struct Allocation {
    const char* what;
    unsigned long size;        // 0: the size is the implementation's
    const char* once;          // shown when it alone fails
    const char* from_then_on;  // shown when it and every later one fail
};
const char* const kFatal = "Insufficient memory.";
const Allocation kAllocations[] = {
    {"the notice that ZEM.CFG is missing", 0, kFatal, kFatal},
    {"the Install window", 0, kFatal, kFatal},
    {"the map buffer", sizeof(file_map), kFatal, kFatal},
    {"the sector buffer of the media byte", 512,
     "Insufficient memory to read media descriptor from FAT for drive C.|Invalid drive.",
     "Insufficient memory to read media descriptor from FAT for drive C.|Invalid drive."},
    {"the compact FAT table", 256, "Not Enough Memory Available|Invalid drive.", "Not Enough Memory Available|Invalid drive."},
    {"the buffer of a 12-bit FAT copy", 1536, "Not Enough Memory Available|Invalid drive.",
     "Not Enough Memory Available|Invalid drive."},
    {"the FAT's rank directory", 0, "", "Not enough memory for FAT Jump Table.|File Allocation Table corrupt."},
    {"the jump table", 40, "Not enough memory for FAT Jump Table.|File Allocation Table corrupt.",
     "Not enough memory for FAT Jump Table.|File Allocation Table corrupt."},
    {"the cross-link chart", 128, "", "Not enough memory to process subdirectory data.|File Allocation Table corrupt."},
    {"the directory tree's cluster buffer", 2048,
     "Not enough memory to process subdirectory data.|File Allocation Table corrupt.",
     "Not enough memory to process subdirectory data.|File Allocation Table corrupt."},
    {"the directory table of 3000 records", 3000 * sizeof(subdir_entry), "",
     "Not enough memory to process subdirectory data.|File Allocation Table corrupt."},
    {"the search's cluster buffer for ZEM1.IMG", 2048,
     "Not Enough Memory Available|for \"Findall()\" search.|Error building FAT map of image file.",
     "Not Enough Memory Available|for \"Findall()\" search.|Error building FAT map of image file."},
    {"the search's table of 3000 records (beyond a block)", 3000 * sizeof(f_entry), "",
     "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2900 records (beyond a block)", 2900 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2800 records (beyond a block)", 2800 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2700 records", 2700 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"the search's cluster buffer for ZEM2.IMG", 2048,
     "for \"Findall()\" search.|Error building FAT map of image file.",
     "for \"Findall()\" search.|Error building FAT map of image file."},
    {"its table of 3000 records (beyond a block)", 3000 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2900 records (beyond a block)", 2900 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2800 records (beyond a block)", 2800 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
    {"... of 2700 records", 2700 * sizeof(f_entry), "", "for \"Findall()\" search.|Error building FAT map of image file."},
};

std::vector<std::string> split(const std::string& texts) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < texts.size()) {
        std::size_t bar = texts.find('|', at);
        if (bar == std::string::npos) bar = texts.size();
        out.push_back(texts.substr(at, bar - at));
        at = bar + 1;
    }
    return out;
}

struct HeapCase {
    bool existing;       // the image files exist and ZEM.CFG holds their maps: the Install checks them
    bool from_then_on;   // the allocation and every one after it fail
};
void PrintTo(const HeapCase& c, std::ostream* os) {
    *os << (c.existing ? "image files found" : "fresh disk") << ", " << (c.from_then_on ? "from then on" : "once");
}

class HeapSweep : public ::testing::TestWithParam<HeapCase> {};

// Every allocation fails in turn, once or from then on, in an Install on a
// fresh disk and in one that finds the image files and checks their stored
// maps: the program says what each failure is answered with (or takes its
// fallback, an error window without room being shown on the bottom rows),
// ends by itself, holds no block at its end but the library's tables (and
// the Install window after the fatal error of the map buffer), and leaves no
// ZEM.CFG that disagrees with the image files' chains.
TEST_P(HeapSweep, EveryAllocationOfStartUpAndInstallFailsInTurn) {
    const HeapCase& c = GetParam();
    std::string dir = fixture::temp_dir();
    sweep::Options o;
    o.keys = sweep::install_keys(true);
    std::optional<Bytes> old_cfg;
    Clean clean;
    std::vector<Allocation> expected(std::begin(kAllocations), std::end(kAllocations));
    if (c.existing) {
        // No notice at start-up: ZEM.CFG is there.
        expected.erase(expected.begin());
        clean.disk = sweep::make_disk(dir);
        sweep::Run made = sweep::run(clean.disk.path, o);
        ASSERT_EQ(outcome_problems(clean.disk, made), "");
        old_cfg = sweep::file_of(clean.disk, "/ZEM.CFG");
        ASSERT_TRUE(old_cfg);
        o.keys = "Enter '25' Enter Alt+I Enter";
        Disk copy = sweep::copy_of(clean.disk, dir, "clean.img");
        sweep::Options logged = o;
        logged.log_heap = true;
        clean.run = sweep::run(copy.path, logged);
        ASSERT_EQ(outcome_problems(copy, clean.run), "");
        ASSERT_TRUE(clean.run.shows("Image files already exist"));
    } else {
        clean = clean_run(dir, o);
    }
    const std::vector<unsigned long>& sizes = clean.run.allocations;
    ASSERT_EQ(sizes.size(), expected.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (expected[i].size) {
            ASSERT_EQ(sizes[i], expected[i].size) << expected[i].what;
        }
    }
    int steps = 0;
    for (std::size_t n = 1; n <= sizes.size(); ++n) {
        const Allocation& a = expected[n - 1];
        SCOPED_TRACE("allocation " + std::to_string(n) + ", " + a.what + (c.from_then_on ? ", and every one after it" : ""));
        ++steps;
        Disk d = sweep::copy_of(clean.disk, dir, "step.img");
        sweep::Options faulty = o;
        faulty.before = [&] { pc::machine().fail_allocation(n, c.from_then_on); };
        sweep::Run r = sweep::run(d.path, faulty);
        EXPECT_EQ(outcome_problems(d, r, false, old_cfg), "") << r.all_screens();
        std::string expect = c.from_then_on ? a.from_then_on : a.once;
        if (expect.empty()) {
            EXPECT_TRUE(r.shows(kComplete)) << r.all_screens();
        } else {
            for (const std::string& text : split(expect)) EXPECT_TRUE(r.shows(text)) << text << "\n" << r.all_screens();
            EXPECT_FALSE(r.shows(kComplete));
        }
        bool fatal = expect == kFatal;
        EXPECT_EQ(r.code, fatal ? 1 : 0);
        bool map_buffer = sizes[n - 1] == sizeof(file_map);
        EXPECT_EQ(r.live_at_end - r.tables, map_buffer ? 1 : 0)
            << "blocks at the end: " << r.live_at_end << ", the tables' " << r.tables;
        if (map_buffer) {
            // The image files were made before the map buffer was asked for.
            EXPECT_TRUE(sweep::has_file(d, "/ZEM1.IMG") && sweep::has_file(d, "/ZEM2.IMG"));
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("heap sweep, %s%s: %d steps, one per allocation\n",
                c.existing ? "an Install that finds the image files" : "an Install on a fresh disk",
                c.from_then_on ? ", from then on" : ", once", steps);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, HeapSweep,
                         ::testing::Values(HeapCase{false, false}, HeapCase{false, true}, HeapCase{true, false},
                                           HeapCase{true, true}),
                         [](const ::testing::TestParamInfo<HeapCase>& i) {
                             return std::string(i.param.existing ? "ImageFilesFound" : "FreshDisk") +
                                    (i.param.from_then_on ? "FromThenOn" : "Once");
                         });

// ---------------------------------------------------------------------------
// Sector reads.

struct ReadCase {
    std::uint8_t code;   // the DOS error code of the failing read
    bool retry;          // a drive that is not ready: Enter (retry) rather than Esc
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    char code[8];
    std::snprintf(code, sizeof code, "%02Xh", c.code);
    *os << "error " << code << (c.retry ? ", retried" : "");
}

// What the library shows for a failed absolute read with this code.
const char* read_message(std::uint8_t code) {
    switch (code) {
    case 0x02: return "Not Ready Reading Drive C:  Retry or Press ESC";
    case 0x0C: return "General Failure reading drive C:  Disk may";
    case 0x04:
    case 0x08:
    case 0x0B: return nullptr;
    default: return "Unspecified Failure reading drive C:";
    }
}

// The part of the Install that makes one absolute read, by where it reads
// and whether the sector was read before.
enum class Reader { Media, FatCopy1, TreeRoot, TreeSub, SearchRoot, SearchSub, Other };

class ReadSweep : public ::testing::TestWithParam<ReadCase> {};

// Every read of an Install of two image files, in the root and in a
// directory, fails in turn with one DOS error code: first the absolute reads
// alone, then every read, DOS's own included. A failed absolute read shows
// the library's message for the code and loses what that read carries: the
// media byte, the drive (error 2); FAT copy 1, nothing (copy 2 is taken); a
// directory sector of the tree, the directories in it; a sector the search
// reads, the image file (error 12). Retried, nothing is lost. No run leaves
// a wrong map.
TEST_P(ReadSweep, EveryReadOfAnInstallFailsInTurn) {
    const ReadCase& c = GetParam();
    const char* message = read_message(c.code);
    int steps = 0;
    for (bool in_dir : {false, true}) {
        std::string dir = fixture::temp_dir();
        sweep::Options o;
        o.keys = sweep::install_keys(true, in_dir ? "C:\\SAVE" : "");
        o.retry = c.retry;
        Clean clean = clean_run(dir, o, in_dir);
        dfix::Fs fs = dfix::open_fs(clean.disk.path, clean.disk.start);
        std::uint64_t base = clean.disk.start;
        std::uint32_t save_cluster = 0;
        if (in_dir) {
            auto root = fs.read(fs.root_sector, 1);
            for (std::size_t at = 0; at < 512; at += 32)
                if (std::memcmp(&root[at], "SAVE       ", 11) == 0) save_cluster = root[at + 26] | root[at + 27] << 8;
            ASSERT_NE(save_cluster, 0u);
        }
        for (bool dos_too : {false, true}) {
            // The reads in order, and which part of the Install makes each.
            std::vector<Reader> readers;
            std::set<std::uint64_t> seen;
            for (const pc::SectorRead& x : clean.run.reads) {
                if (x.dos && !dos_too) continue;
                Reader k = Reader::Other;
                std::uint64_t s = x.lba - base;
                bool again = !x.dos && !seen.insert(x.lba).second;
                if (x.dos) k = Reader::Other;
                else if (s == fs.reserved && x.count == 1) k = Reader::Media;
                else if (s == fs.reserved) k = Reader::FatCopy1;
                else if (s >= fs.root_sector && s < fs.data_sector) k = again ? Reader::SearchRoot : Reader::TreeRoot;
                else if (in_dir && s >= fs.cluster_sector(save_cluster) && s < fs.cluster_sector(save_cluster) + fs.spc)
                    k = again ? Reader::SearchSub : Reader::TreeSub;
                readers.push_back(k);
            }
            ASSERT_GE(readers.size(), in_dir ? 6u : 5u);
            for (std::size_t n = 1; n <= readers.size(); ++n) {
                Reader k = readers[n - 1];
                SCOPED_TRACE(std::string(in_dir ? "in C:\\SAVE" : "in the root") + ", read " + std::to_string(n) + " of " +
                             std::to_string(readers.size()) + (dos_too ? " (DOS's reads too)" : " (absolute reads)"));
                ++steps;
                Disk d = sweep::copy_of(clean.disk, dir, "step.img");
                sweep::Options faulty = o;
                faulty.before = [&] { pc::inject_nth_read_fault(n, c.code, dos_too); };
                sweep::Run r = sweep::run(d.path, faulty);
                EXPECT_EQ(outcome_problems(d, r), "") << r.all_screens();
                EXPECT_EQ(r.code, 0);
                if (k == Reader::Other) continue;
                for (const char* m : {"Not Ready Reading", "General Failure reading", "Unspecified Failure reading"})
                    EXPECT_EQ(r.shows(m), message && std::strstr(message, m) != nullptr) << m << "\n" << r.all_screens();
                std::vector<std::string> lost;
                if (!c.retry) {
                    if (k == Reader::Media) lost = {"Invalid drive."};
                    if (k == Reader::TreeRoot && in_dir) lost = {"Error building FAT map of image file."};
                    if (k == Reader::SearchRoot) lost = {"ERROR Reading Root Directory.", "Error building FAT map of image file."};
                    if (k == Reader::SearchSub) lost = {"ERROR Reading Subdirectories.", "Error building FAT map of image file."};
                }
                if (lost.empty()) {
                    EXPECT_TRUE(r.shows(kComplete)) << r.all_screens();
                }
                for (const std::string& text : lost) EXPECT_TRUE(r.shows(text)) << text << "\n" << r.all_screens();
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    std::printf("read sweep, code %02Xh%s: %d steps, one per read\n", c.code, c.retry ? " retried" : "", steps);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, ReadSweep,
                         ::testing::Values(ReadCase{0x02, false}, ReadCase{0x02, true}, ReadCase{0x04, false},
                                           ReadCase{0x07, false}, ReadCase{0x08, false}, ReadCase{0x0B, false},
                                           ReadCase{0x0C, false}),
                         [](const ::testing::TestParamInfo<ReadCase>& i) {
                             char name[32];
                             std::snprintf(name, sizeof name, "Code%02X%s", i.param.code, i.param.retry ? "Retried" : "");
                             return std::string(name);
                         });

// ---------------------------------------------------------------------------
// Sector writes.

// The three operations whose writes are failed in turn: an Install of one
// image file on a fresh disk, an Install that finds the image files and
// saves ZEM.CFG anew over the old one, and an Uninstall of two image files.
enum class Operation { Install, Resave, Uninstall };

struct WriteCase {
    Operation op;
    std::uint8_t code;   // 00h write-protected, 08h sector not found, 0Ch general failure
    int shard, shards;
};

const char* operation_name(Operation op) {
    return op == Operation::Install ? "Install" : op == Operation::Resave ? "Resave" : "Uninstall";
}
void PrintTo(const WriteCase& c, std::ostream* os) {
    char code[8];
    std::snprintf(code, sizeof code, "%02Xh", c.code);
    *os << operation_name(c.op) << ", error " << code << ", part " << c.shard + 1 << " of " << c.shards;
}

// The part of an Install that makes one write, from the sector it writes:
// the image file (its data, FAT and entry), the attributes that make it
// hidden and system, or ZEM.CFG.
enum class Writer { Image, Attributes, Config };

std::vector<Writer> install_writers(const Disk& d, const std::vector<pc::SectorWrite>& log) {
    dfix::Fs fs = dfix::open_fs(d.path, d.start);
    std::vector<Writer> out;
    bool config = false;
    bool hidden = false;
    for (const pc::SectorWrite& w : log) {
        std::uint64_t s = w.offset / 512 - d.start;
        Writer k = config ? Writer::Config : Writer::Image;
        if (s >= fs.root_sector && s < fs.data_sector) {
            for (std::size_t at = 0; at < 512; at += 32) {
                if (std::memcmp(&w.data[at], "ZEM     CFG", 11) == 0) config = true;
                if (std::memcmp(&w.data[at], "ZEM1    IMG", 11) == 0 && (w.data[at + 11] & 6) == 6 && !hidden) {
                    hidden = true;
                    k = Writer::Attributes;
                }
            }
            if (config) k = Writer::Config;
        }
        out.push_back(k);
    }
    return out;
}

class WriteSweep : public ::testing::TestWithParam<WriteCase> {};

// Every sector write of the operation fails in turn with the code, and DOS
// fails the call (the program installs no critical-error handler). An
// Install reports a failed image file as "Error opening image file" or
// "Error building FAT map of image file." and saves nothing; a failed
// attribute write goes unnoticed (its result is not looked at) and the
// Install completes; a failed ZEM.CFG is "Error opening configuration file."
// or "Error writing configuration file to disk." and leaves no ZEM.CFG, or
// the old one. Uninstall says for each file whether it is gone, and is
// right. The disk is clean or holds lost clusters; ZEM.CFG is old, absent or
// complete, never torn.
TEST_P(WriteSweep, EveryWriteFailsInTurn) {
    const WriteCase& c = GetParam();
    std::string dir = fixture::temp_dir();
    Disk base = sweep::make_disk(dir);
    std::optional<Bytes> old_cfg;
    sweep::Options o;
    if (c.op == Operation::Install) {
        o.keys = sweep::install_keys(false);
    } else {
        sweep::Options first;
        first.keys = sweep::install_keys(c.op == Operation::Uninstall);
        sweep::Run made = sweep::run(base.path, first);
        ASSERT_EQ(outcome_problems(base, made), "");
        old_cfg = sweep::file_of(base, "/ZEM.CFG");
        ASSERT_TRUE(old_cfg);
        o.keys = c.op == Operation::Resave ? "Enter '25' Enter Alt+I Enter" : "Alt+U Enter";
    }
    Disk clean_disk = sweep::copy_of(base, dir, "clean.img");
    sweep::Options logged = o;
    logged.log_writes = true;
    sweep::Run clean = sweep::run(clean_disk.path, logged);
    ASSERT_EQ(clean.failure, "");
    std::vector<Writer> writers = install_writers(base, clean.writes);
    ASSERT_EQ(clean.write_attempts, clean.writes.size());
    int steps = 0;
    for (std::size_t n = 1; n <= clean.writes.size(); ++n) {
        if (!sweep::mine(n, c.shard, c.shards)) continue;
        ++steps;
        SCOPED_TRACE(std::string(operation_name(c.op)) + ", write " + std::to_string(n) + " of " +
                     std::to_string(clean.writes.size()));
        Disk d = sweep::copy_of(base, dir, "step.img");
        sweep::Options faulty = o;
        faulty.before = [&] { pc::inject_write_fault(n, c.code); };
        sweep::Run r = sweep::run(d.path, faulty);
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(r.code, 0) << r.all_screens();
        const Found found{sweep::file_of(d, "/ZEM.CFG"), sweep::fsck_problems(d, false)};
        EXPECT_EQ(found.fsck, "");
        const std::optional<Bytes>& cfg = found.cfg;
        if (c.op == Operation::Uninstall) {
            const char* lines[2][2] = {{"Image file 1 deleted", "Unable to delete image file 1"},
                                       {"Image file 2 deleted", "Unable to delete image file 2"}};
            for (int f = 0; f < 2; ++f) {
                bool there = sweep::has_file(d, f ? "/ZEM2.IMG" : "/ZEM1.IMG");
                EXPECT_TRUE(r.shows(lines[f][there ? 1 : 0])) << f + 1 << "\n" << r.all_screens();
                EXPECT_FALSE(r.shows(lines[f][there ? 0 : 1])) << f + 1;
            }
            EXPECT_EQ(r.shows("Unable to delete ZEM.CFG"), cfg.has_value());
            if (cfg) {
                EXPECT_EQ(*cfg, *old_cfg);
            }
        } else {
            if (cfg && old_cfg && *cfg == *old_cfg) {
                EXPECT_TRUE(r.shows("Error writing configuration file to disk.") ||
                            r.shows("Error opening configuration file."))
                    << r.all_screens();
            } else {
                EXPECT_EQ(outcome_problems(d, r, false, std::nullopt, &found), "") << r.all_screens();
            }
            Writer k = c.op == Operation::Resave ? Writer::Config : writers[n - 1];
            if (k == Writer::Image) {
                EXPECT_TRUE(r.shows("Error opening image file") || r.shows("Error building FAT map of image file."))
                    << r.all_screens();
                EXPECT_FALSE(cfg.has_value());
            }
            if (k == Writer::Attributes) {
                EXPECT_TRUE(cfg.has_value()) << r.all_screens();
            }
            if (k == Writer::Config && cfg && (!old_cfg || *cfg != *old_cfg)) {
                EXPECT_FALSE(r.shows("Error writing configuration file to disk.")) << r.all_screens();
            }
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("write sweep, %s, code %02Xh, shard %d of %d: %d steps of %zu writes\n", operation_name(c.op), c.code,
                c.shard + 1, c.shards, steps, clean.writes.size());
}

std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> out;
    for (std::uint8_t code : {0x00, 0x08, 0x0C}) {
        for (int s = 0; s < 3; ++s) out.push_back({Operation::Install, code, s, 3});
        out.push_back({Operation::Resave, code, 0, 1});
        out.push_back({Operation::Uninstall, code, 0, 1});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sweeps, WriteSweep, ::testing::ValuesIn(write_cases()),
                         [](const ::testing::TestParamInfo<WriteCase>& i) {
                             char name[64];
                             std::snprintf(name, sizeof name, "%sCode%02X_%dof%d", operation_name(i.param.op), i.param.code,
                                           i.param.shard + 1, i.param.shards);
                             return std::string(name);
                         });

// ---------------------------------------------------------------------------
// Interruptions: the disk cut off after every prefix of the writes.

struct CrashCase {
    const char* name;
    Operation op;
    bool two;           // two image files
    const char* dir;    // their directory, "" the root
    int dir_files = 0;  // files already in it (62 fill its first cluster)
};
void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name << " (" << operation_name(c.op) << ", " << (c.two ? "two image files" : "one image file") << " in "
        << (*c.dir ? c.dir : "the root") << ", " << c.dir_files << " files there before)";
}

class CrashSweep : public ::testing::TestWithParam<CrashCase> {};

// The operation's sector writes, from a clean run, are replayed one by one
// onto the disk as it was before; after each, the disk is what a machine cut
// off at that moment leaves. fsck.fat -n finds at most lost clusters or FAT
// copies that differ; ZEM.CFG is absent, empty, the old one or the whole new
// one; and the program started on that disk for the same Install copes: it
// ends by itself with "Installation complete" and maps that are right, or
// with one of the program's error messages. Writes of the image files' data change
// nothing that fsck.fat or the program reads (no reader of the disk looks
// into the image files), so a prefix that ends in one is the same disk as
// the prefix before it for these checks: every prefix is replayed, each
// distinct disk is checked.
TEST_P(CrashSweep, EveryPrefixOfTheWritesLeavesADiskTheProgramCopesWith) {
    const CrashCase& c = GetParam();
    std::string dir = fixture::temp_dir();
    Disk base = sweep::make_disk(dir, *c.dir != 0, c.dir_files);
    sweep::Options install;
    install.keys = sweep::install_keys(c.two, c.dir);
    std::optional<Bytes> old_cfg;
    sweep::Options o = install;
    if (c.op != Operation::Install) {
        sweep::Run made = sweep::run(base.path, install);
        ASSERT_EQ(outcome_problems(base, made), "");
        old_cfg = sweep::file_of(base, "/ZEM.CFG");
        ASSERT_TRUE(old_cfg);
        o.keys = c.op == Operation::Resave ? "Enter '25' Enter Alt+I Enter" : "Alt+U Enter";
    }
    Disk done = sweep::copy_of(base, dir, "done.img");
    sweep::Options logged = o;
    logged.log_writes = true;
    sweep::Run clean = sweep::run(done.path, logged);
    ASSERT_EQ(clean.failure, "");
    ASSERT_EQ(clean.code, 0);
    const std::vector<pc::SectorWrite>& log = clean.writes;
    ASSERT_FALSE(log.empty());
    std::optional<Bytes> new_cfg = sweep::file_of(done, "/ZEM.CFG");

    // The sectors of the image files' data, where they lie at the end.
    std::set<std::uint64_t> image_data;
    dfix::Fs fs = dfix::open_fs(done.path, done.start);
    std::string where = std::string(c.dir).empty() ? "" : "/" + std::string(c.dir).substr(3);
    for (const char* name : {"/ZEM1.IMG", "/ZEM2.IMG"}) {
        std::string out;
        if (fixture::mtools("mshowfat -i " + quote(done.m()) + " " + quote("::" + where + name), &out) != 0) continue;
        for (std::uint32_t cl : fixture::mshowfat_clusters(out))
            for (std::uint32_t k = 0; k < fs.spc; ++k) image_data.insert(done.start + fs.cluster_sector(cl) + k);
    }
    if (c.op != Operation::Uninstall) {
        ASSERT_EQ(image_data.size(), (c.two ? 2 : 1) * sweep::kFileSectors);
    }

    Disk prefix = sweep::copy_of(base, dir, "prefix.img");
    int disks = 0;
    for (std::size_t n = 0; n <= log.size(); ++n) {
        if (n > 0) {
            fixture::replay(log, n - 1, n, prefix.path);
            if (image_data.count(log[n - 1].offset / 512)) continue;   // the same disk as before, for every reader
        }
        ++disks;
        SCOPED_TRACE(std::string(c.name) + ": after " + std::to_string(n) + " of " + std::to_string(log.size()) + " writes");
        EXPECT_EQ(sweep::fsck_problems(prefix, true), "");
        auto cfg = sweep::file_of(prefix, "/ZEM.CFG");
        bool known = !cfg || cfg->empty() || (old_cfg && *cfg == *old_cfg) || (new_cfg && *cfg == *new_cfg);
        EXPECT_TRUE(known) << "ZEM.CFG of " << cfg->size() << " bytes, neither old nor new";
        // The program started again on this disk.
        Disk again = sweep::copy_of(prefix, dir, "again.img");
        sweep::Run r = sweep::run(again.path, install);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(r.code, 0) << r.all_screens();
        auto after = sweep::file_of(again, "/ZEM.CFG");
        if (after && after != cfg) {
            EXPECT_EQ(sweep::cfg_problems(again, *after), "") << r.all_screens();
            EXPECT_TRUE(r.shows(kComplete)) << r.all_screens();
        } else {
            EXPECT_TRUE(r.shows(kComplete) || shows_an_error(r)) << r.all_screens();
            if (after && r.shows(kComplete)) {
                EXPECT_EQ(sweep::cfg_problems(again, *after), "") << r.all_screens();
            }
        }
        EXPECT_EQ(sweep::fsck_problems(again, true), "");
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("crash sweep, %s: %zu prefixes of %zu writes replayed, %d distinct disks checked\n", c.name, log.size() + 1,
                log.size(), disks);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, CrashSweep,
    ::testing::Values(CrashCase{"InstallOneFile", Operation::Install, false, ""},
                      CrashCase{"InstallTwoFiles", Operation::Install, true, ""},
                      CrashCase{"InstallTwoFilesInASubdirectory", Operation::Install, true, "C:\\SAVE"},
                      CrashCase{"InstallTwoFilesInAFullSubdirectory", Operation::Install, true, "C:\\SAVE", 62},
                      CrashCase{"Resave", Operation::Resave, true, ""}, CrashCase{"Uninstall", Operation::Uninstall, true, ""}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

}  // namespace

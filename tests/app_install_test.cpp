// Install and Uninstall, run headless on disk images made by mkfs.fat, with
// ZEM.CFG, the image files and their maps checked by mtools and fsck.fat.
#include "app/app.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace {

using fixture::quote;

using Disk = fixture::FatDisk;
using fixture::clusters;
using fixture::get_file;
using fixture::has_file;
using fixture::put_file;

Disk make_disk(const fixture::MkfsSpec& s) { return fixture::make_fat_disk(s); }
Disk make_disk(std::uint32_t kb = 32 * 1024, int cluster = 0, std::uint32_t heads = 16, std::uint32_t spt = 63,
               std::uint32_t start = 63) {
    return fixture::make_fat_disk(kb, cluster, heads, spt, start);
}

fixture::Config config(const Disk& d) { return {get_file(d, "/ZEM.CFG")}; }

void put_config(const Disk& d, const std::vector<std::uint8_t>& cfg) { fixture::put_bytes(d, "/ZEM.CFG", cfg); }

// Every fragment's CX/DX decoded with the disk's geometry gives the physical
// sector where the fragment starts; run after run they are the file's
// sectors in order, cut at every 64 sectors of the file.
void expect_map_covers_file(const Disk& d, const std::vector<fixture::Fragment>& map, const std::string& dos,
                            int bios, std::uint32_t file_sectors) {
    std::vector<std::uint32_t> want;
    dfix::Fs fs = d.fs();
    for (std::uint32_t c : clusters(d, dos))
        for (std::uint32_t s = 0; s < fs.spc; ++s) want.push_back(d.start + fs.cluster_sector(c) + s);
    ASSERT_EQ(want.size(), file_sectors) << dos;
    std::vector<std::uint32_t> got;
    std::uint32_t at = 0;
    for (const fixture::Fragment& f : map) {
        std::uint32_t cyl = (f.cx >> 8) | (f.cx & 0xC0) << 2, sec = f.cx & 0x3F, head = f.dx >> 8;
        EXPECT_EQ(f.dx & 0xFF, bios);
        std::uint32_t lba = (cyl * d.heads + head) * d.spt + sec - 1;
        for (std::uint32_t i = 0; i < f.sectors; ++i) got.push_back(lba + i);
        EXPECT_LE(f.sectors, 64u);
        EXPECT_EQ(at / 64, (at + f.sectors - 1) / 64) << "a fragment crosses 32 KB of the file";
        at += f.sectors;
    }
    EXPECT_EQ(got, want) << dos;
}

void expect_clean(const Disk& d) {
    std::string report;
    EXPECT_EQ(fixture::fsck(d.img, d.start, &report), 0) << report;
}

std::string screen_of(const fixture::SetupRun& r) {
    std::string all;
    for (const std::string& line : r.screen) all += line + "\n";
    return all;
}

bool shows(const fixture::SetupRun& r, const std::string& text) { return screen_of(r).find(text) != std::string::npos; }

const std::string kInstall = "Space Alt+I Enter";   // past the notice, Install, confirm

}  // namespace

TEST(Install, OneImageFileInTheRootOfAFreshDisk) {
    Disk d = make_disk();
    put_file(d, "/OTHER.DAT", 50000, 7);
    fixture::SetupRun shown = fixture::run_setup({"--disk", d.img}, kInstall);
    EXPECT_EQ(shown.code, 3) << shown.out << shown.err;
    // The Install window with its lines, waiting for Enter or Esc.
    EXPECT_EQ(shown.text(5, 11, 38), "Installing image files, please wait...");
    EXPECT_EQ(shown.text(7, 11, 21), "Installation complete");
    EXPECT_EQ(shown.attr(2, 9), 0x70);   // the Install tab

    Disk e = make_disk();
    put_file(e, "/OTHER.DAT", 50000, 7);
    fixture::SetupRun r = fixture::run_setup({"--disk", e.img}, kInstall + " Enter Esc");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fixture::Config cfg = config(e);
    auto map = cfg.map(1);
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(cfg.bytes.size(), 93 + 6 * map.size());
    EXPECT_EQ(cfg.file_size(), cfg.bytes.size());
    EXPECT_EQ(cfg.f1_mapsize(), 2 + 6 * map.size());
    EXPECT_EQ(cfg.load_address(), 0);
    EXPECT_EQ(cfg.time_interval(), 10920);
    EXPECT_EQ(cfg.num_of_files(), 1);
    EXPECT_EQ(cfg.path(1), "C:\\ZEM1.IMG");
    EXPECT_EQ(cfg.path(2), "C:\\ZEM2.IMG");
    EXPECT_EQ(cfg.hk_scan_code(), 0x4C);
    EXPECT_EQ(cfg.hk_shift_stat(), 0x02);
    EXPECT_EQ(get_file(e, "/ZEM1.IMG").size(), 786432u);   // 640 KB + 128 KB
    std::string attrs;
    fixture::mtools("mattrib -i " + quote(e.m()) + " ::/ZEM1.IMG", &attrs);
    EXPECT_NE(attrs.find("SH"), std::string::npos) << attrs;   // system and hidden
    EXPECT_FALSE(has_file(e, "/ZEM2.IMG"));
    expect_map_covers_file(e, map, "/ZEM1.IMG", 0x80, 1536);
    EXPECT_EQ(get_file(e, "/OTHER.DAT"), fixture::pattern(50000, 7));
    expect_clean(e);
}

TEST(Install, TwoImageFilesInASubdirectoryWithFragmentedFreeSpace) {
    Disk d = make_disk(32 * 1024, 4);
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE"), 0);
    // Scatter the free space: files of 40 KB, every other one deleted.
    for (int i = 0; i < 80; ++i) put_file(d, "/F" + std::to_string(i) + ".DAT", 40000, i);
    for (int i = 0; i < 80; i += 2) ASSERT_EQ(fixture::mtools("mdel -i " + quote(d.m()) + " ::/F" + std::to_string(i) + ".DAT"), 0);
    fixture::SetupRun r = fixture::run_setup(
        {"--disk", d.img}, "Space Down Enter '2' Enter Enter 'C:\\SAVE\\' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fixture::Config cfg = config(d);
    auto m1 = cfg.map(1), m2 = cfg.map(2);
    ASSERT_FALSE(m1.empty());
    ASSERT_FALSE(m2.empty());
    EXPECT_GT(m1.size(), 24u);   // the free space was scattered
    EXPECT_EQ(cfg.bytes.size(), 95 + 6 * (m1.size() + m2.size()));
    EXPECT_EQ(cfg.file_size(), cfg.bytes.size());
    EXPECT_EQ(cfg.f1_mapsize(), 2 + 6 * m1.size());
    EXPECT_EQ(cfg.num_of_files(), 2);
    EXPECT_EQ(cfg.path(1), "C:\\SAVE\\ZEM1.IMG");
    EXPECT_EQ(cfg.path(2), "C:\\SAVE\\ZEM2.IMG");
    expect_map_covers_file(d, m1, "/SAVE/ZEM1.IMG", 0x80, 1536);
    expect_map_covers_file(d, m2, "/SAVE/ZEM2.IMG", 0x80, 1536);
    for (int i = 1; i < 80; i += 2) EXPECT_EQ(get_file(d, "/F" + std::to_string(i) + ".DAT"), fixture::pattern(40000, i));
    expect_clean(d);
}

// Directories that other systems made (the archive bit) or that a user
// marked (read-only, hidden, system): Install maps into them, the check
// finds its maps sound, a second Install finds the files, Uninstall removes them.
TEST(Install, IntoDirectoriesWithOtherAttributeBits) {
    for (const char* bits : {"+a", "+r", "+h +s"}) {
        SCOPED_TRACE(bits);
        Disk d = make_disk();
        ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE30"), 0);
        ASSERT_EQ(fixture::mtools(std::string("mattrib ") + bits + " -i " + quote(d.m()) + " ::/SAVE30"), 0);
        fixture::SetupRun r =
            fixture::run_setup({"--disk", d.img}, "Space Down Down Enter 'C:\\SAVE30' Enter Alt+I Enter Enter Esc");
        ASSERT_EQ(r.code, 0) << r.err;
        fixture::Config cfg = config(d);
        EXPECT_EQ(cfg.path(1), "C:\\SAVE30\\ZEM1.IMG");
        expect_map_covers_file(d, cfg.map(1), "/SAVE30/ZEM1.IMG", 0x80, 1536);
        std::string out;
        EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", d.img, "--inspect"}, &out), 0)
            << out;
        fixture::SetupRun again = fixture::run_setup({"--disk", d.img}, "Alt+I Enter");
        EXPECT_EQ(again.text(5, 11, 25), "Image files already exist") << screen_of(again);
        ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Alt+U Enter Enter Esc").code, 0);
        EXPECT_FALSE(has_file(d, "/SAVE30/ZEM1.IMG"));
        expect_clean(d);
    }
}

TEST(Install, OnDriveDOfASecondDisk) {
    Disk c = make_disk();
    Disk d = make_disk(20 * 1024, 0, 8, 32, 32);
    // D: in the 8/32 it was made in, which is no BIOS's default.
    fixture::SetupRun r = fixture::run_setup({"--disk", c.img, "--disk", d.img + ",161/8/32"},
                                        "Space Up Enter 'd:\\' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    fixture::Config cfg = config(c);   // ZEM.CFG is in the current directory, C:\ .
    EXPECT_EQ(cfg.path(1), "d:\\ZEM1.IMG");
    EXPECT_FALSE(has_file(c, "/ZEM1.IMG"));
    expect_map_covers_file(d, cfg.map(1), "/ZEM1.IMG", 0x81, 1536);
    expect_clean(c);
    expect_clean(d);
}

TEST(Install, MemorySizeSetsTheImageSize) {
    struct Case {
        int kb;
        std::size_t bytes;
        std::uint32_t sectors;
    };
    for (Case c : {Case{639, 786432, 1536}, Case{615, 770048, 1504}}) {
        Disk d = make_disk();
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img, "--memory", std::to_string(c.kb)}, kInstall + " Enter Esc");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), c.bytes);
        expect_map_covers_file(d, config(d).map(1), "/ZEM1.IMG", 0x80, c.sectors);
        expect_clean(d);
    }
}

TEST(Install, TwiceInOneRunFindsTheImageFilesAndSavesTheSameMaps) {
    Disk d = make_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, kInstall + " Enter Alt+I Enter");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.text(5, 11, 25), "Image files already exist");
    EXPECT_EQ(r.text(6, 11, 21), "Installation complete");
    Disk e = make_disk();
    fixture::SetupRun once = fixture::run_setup({"--disk", e.img}, kInstall + " Enter Esc");
    ASSERT_EQ(once.code, 0);
    auto first = config(e).bytes;
    // The second Install of another run, with a new interval: the maps stay,
    // the options are saved.
    fixture::SetupRun again = fixture::run_setup({"--disk", e.img}, "Enter '25' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    auto second = config(e).bytes;
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(fixture::Config{second}.time_interval(), 25 * 1092);
    EXPECT_TRUE(std::equal(first.begin() + 91, first.end(), second.begin() + 91));
    expect_clean(e);
}

// A ZEM.CFG whose length field claims the whole record while the file holds
// the header and the maps (or junk after them): saving it again writes the
// header and the maps the record holds, and a length that says so, not the
// rest of the record. Map 2 is one of them whatever the count, as long as it
// lies whole after map 1; FFh bytes there are no map.
TEST(Install, ALengthFieldBeyondTheMapsIsNotSavedAgain) {
    struct Case {
        const char* what;
        int files;                // image files installed
        std::uint8_t count;       // the count in the hand-made file
        std::size_t padded;       // the file filled with FFh to this length (0: as made)
    };
    const Case cases[] = {
        {"one map", 1, 1, 0},
        {"two maps", 2, 2, 0},
        {"two maps with a count of 1", 2, 1, 0},
        {"one map and FFh to 4535 bytes", 1, 1, 4535},
        {"two maps with a count of 1 and FFh to 4535 bytes", 2, 1, 4535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = make_disk();
        const std::string count = "Down Enter '" + std::to_string(c.files) + "' Enter ";
        ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Space " + count + "Alt+I Enter Enter Esc").code, 0);
        std::vector<std::uint8_t> made = config(d).bytes;
        ASSERT_GT(made.size(), 91u);
        made[6] = c.count;
        std::vector<std::uint8_t> claimed = made;
        claimed[0] = 4535 & 0xFF;
        claimed[1] = 4535 >> 8;
        if (c.padded) claimed.resize(c.padded, 0xFF);
        put_config(d, claimed);
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Alt+I Enter Enter Esc");
        ASSERT_EQ(r.code, 0) << screen_of(r);
        fixture::Config saved = config(d);
        EXPECT_EQ(saved.bytes.size(), made.size());
        EXPECT_EQ(saved.file_size(), made.size());
        EXPECT_TRUE(saved.bytes == made);
        expect_clean(d);
    }
}

// ZEM.CFG is saved with the record's first file_size bytes: after a count of
// 2, a count of 1 finds ZEM1.IMG and saves the header and both maps, so that
// a count of 2 finds both files again with their maps (ZEM2.IMG stayed).
TEST(Install, ACountOf2Then1Then2KeepsBothMaps) {
    Disk d = make_disk();
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+I Enter Enter Esc").code, 0);
    const std::vector<std::uint8_t> two = config(d).bytes;
    ASSERT_EQ(two.size(), 383u);   // 24 fragments each
    std::vector<std::uint8_t> one = two;
    one[6] = 1;

    fixture::SetupRun found = fixture::run_setup({"--disk", d.img}, "Down Enter '1' Enter Alt+I Enter");
    EXPECT_EQ(found.code, 3);
    EXPECT_EQ(found.text(5, 11, 25), "Image files already exist") << screen_of(found);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Down Enter '1' Enter Alt+I Enter Enter Esc").code, 0);
    EXPECT_TRUE(config(d).bytes == one) << config(d).bytes.size() << " bytes";
    // The checks take it: map 1 is checked, map 2 named in a note.
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", d.img, "--inspect"}, &out), 0) << out;
    EXPECT_NE(out.find("a map of image file 2 follows map 1"), std::string::npos) << out;

    fixture::SetupRun back = fixture::run_setup({"--disk", d.img}, "Down Enter '2' Enter Alt+I Enter");
    EXPECT_EQ(back.text(5, 11, 25), "Image files already exist") << screen_of(back);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Down Enter '2' Enter Alt+I Enter Enter Esc").code, 0);
    fixture::Config cfg = config(d);
    EXPECT_TRUE(cfg.bytes == two) << cfg.bytes.size() << " bytes";
    expect_map_covers_file(d, cfg.map(1), "/ZEM1.IMG", 0x80, 1536);
    expect_map_covers_file(d, cfg.map(2), "/ZEM2.IMG", 0x80, 1536);
    expect_clean(d);
}

TEST(Install, ImageFilesWithoutAMapAreRefused) {
    Disk d = make_disk();
    put_file(d, "/ZEM1.IMG", 1000, 1);
    auto before = fixture::whole_file(d.img);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, kInstall);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(shows(r, "The configuration file does not contain a map of the")) << screen_of(r);
    EXPECT_TRUE(shows(r, "existing image files. Please Uninstall ZEM and start"));
    // Headless, the error window's text is repeated on standard error, and
    // the run that quits after it ends with status 5.
    fixture::SetupRun done = fixture::run_setup({"--disk", d.img}, kInstall + " Enter Esc");
    EXPECT_EQ(done.code, 5);
    EXPECT_NE(done.err.find("\nzemsetup: The configuration file does not contain a map of the existing image files. "
                            "Please Uninstall ZEM and start over.\n"),
              std::string::npos)
        << done.err;
    EXPECT_EQ(fixture::whole_file(d.img), before);   // nothing written
}

// The maps in ZEM.CFG must describe the image files as they lie now: after
// the files were moved, saving the old maps would aim the resident ZEM's
// writes at other data.
TEST(Install, StaleMapsAreRefused) {
    Disk d = make_disk();
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, kInstall + " Enter Esc").code, 0);
    auto cfg = config(d).bytes;
    fixture::move_image_file(d);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Alt+I Enter");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(shows(r, "The configuration file does not contain a map of the")) << screen_of(r);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Alt+I Enter Enter Esc").code, 5);
    EXPECT_EQ(config(d).bytes, cfg);   // nothing saved
}

TEST(Install, ErrorsBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;   // more options
        const char* dir;                  // typed as the image directory
        const char* says;
    };
    const Case cases[] = {
        {"a: is a floppy", {}, "a:", "Cannot write image files to a floppy disk."},
        {"B:\\SAVE is a floppy", {}, "B:\\SAVE", "Cannot write image files to a floppy disk."},
        {"a RAM drive", {"--ramdisk", "4M"}, "D:", "Cannot write image files to a RAM disk."},
        {"a drive DOS does not know", {}, "Q:", "Invalid drive."},
        {"a directory that does not exist", {}, "C:\\NOSUCH", "Error opening image file"},
    };
    for (const Case& c : cases) {
        Disk d = make_disk();
        auto before = fixture::whole_file(d.img);
        std::vector<std::string> args = {"--disk", d.img};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string keys = std::string("Space Up Enter '") + c.dir + "' Enter Alt+I Enter";
        fixture::SetupRun r = fixture::run_setup(args, keys);
        EXPECT_EQ(r.code, 3) << c.what;
        EXPECT_TRUE(shows(r, c.says)) << c.what << "\n" << screen_of(r);
        // After the key the form is back as it was; nothing was written.
        fixture::SetupRun done = fixture::run_setup(args, keys + " Enter");
        EXPECT_EQ(done.code, 3) << c.what;
        EXPECT_EQ(fixture::compare(fixture::form(false, "10", "1", c.dir, 0), done), "") << c.what;
        EXPECT_EQ(fixture::whole_file(d.img), before) << c.what;
    }
}

TEST(Install, A1024ByteSectorDriveIsRefused) {
    std::string dir = fixture::temp_dir(), img = dir + "/big.img";
    ASSERT_EQ(fixture::run({"mkfs.fat", "-C", "-S", "1024", "-F", "16", img, "32768"}), 0);
    Disk c = make_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", c.img, "--disk", img}, "Space Up Enter 'D:' Enter Alt+I Enter");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(shows(r, "Only 512-byte sector disks supported.")) << screen_of(r);
}

// Fills the drive with a file in the root until `leave` bytes are free.
void leave_free(const Disk& d, long leave) {
    std::string out;
    ASSERT_EQ(fixture::mtools("mdir -i " + quote(d.m()) + " ::", &out), 0);
    std::smatch m;
    std::string digits = std::regex_replace(out, std::regex("[ ,]"), "");
    ASSERT_TRUE(std::regex_search(digits, m, std::regex("(\\d+)bytesfree"))) << out;
    long free_bytes = std::stol(m[1]);
    ASSERT_GT(free_bytes, leave);
    put_file(d, "/FILLER.DAT", static_cast<std::size_t>(free_bytes - leave), 9);
}

// Exactly enough free space passes; one cluster less is refused.
TEST(Install, FreeSpaceBoundary) {
    for (int short_by : {0, 1}) {
        Disk d = make_disk(16 * 1024, 4);
        leave_free(d, 768 * 1024 - short_by * 2048L);   // 2 KB clusters
        // The last, partial cylinder, which no BIOS reports, counted in: the
        // free space all within reach.
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img + ",33/16/63"}, short_by ? kInstall : kInstall + " Enter");
        if (short_by) {
            EXPECT_TRUE(shows(r, "Insufficient disk space for image file(s).")) << screen_of(r);
            EXPECT_FALSE(has_file(d, "/ZEM1.IMG"));
        } else {
            // The image files took the last cluster: ZEM.CFG cannot be
            // written, and what was written of it is removed again.
            EXPECT_TRUE(shows(r, "Error writing configuration file to disk.")) << screen_of(r);
            EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), 786432u);
            EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
            expect_clean(d);
        }
    }
}

// On a disk with no free cluster, an Install that finds its image files saves
// ZEM.CFG again where the old one was: opening it for writing frees its
// cluster first, as DOS does. The new file holds the new interval; the
// filler and the image file are untouched.
TEST(Install, ZemCfgIsSavedAgainOnAFullDisk) {
    Disk d = make_disk(16 * 1024, 4);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, kInstall + " Enter Esc").code, 0);
    std::vector<std::uint8_t> image = get_file(d, "/ZEM1.IMG");
    leave_free(d, 0);
    std::vector<std::uint8_t> filler = get_file(d, "/FILLER.DAT");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Enter '25' Enter Alt+I Enter Enter Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(shows(r, "Error")) << screen_of(r);
    fixture::Config cfg = config(d);
    EXPECT_EQ(cfg.time_interval(), 25 * 1092);
    EXPECT_EQ(cfg.file_size(), cfg.bytes.size());
    EXPECT_EQ(get_file(d, "/ZEM1.IMG"), image);
    EXPECT_EQ(get_file(d, "/FILLER.DAT"), filler);
    expect_clean(d);
}

// Exactly enough free space, in a directory whose only cluster is full: the
// directory takes a cluster for the new entry and an image file's write runs
// out. That is the disk being full, and is told as such; the short image
// file is not left behind, where the next Install would take it for one it
// made. With two image files the second runs short; the first stays whole,
// as after a failure to open the second.
TEST(Install, TheDiskFillingWhileAnImageFileIsWrittenIsReportedAsFull) {
    for (int files : {1, 2}) {
        SCOPED_TRACE(std::to_string(files) + " image file(s)");
        Disk d = make_disk(16 * 1024, 4);
        ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE"), 0);
        std::string dir = fixture::temp_dir(), names;
        for (int i = 0; i < 62; ++i) {   // with . and .. the 64 entries of 2 KB
            std::string f = dir + "/E" + std::to_string(i) + ".DAT";
            fixture::write_file(f, {});
            names += " '" + f + "'";
        }
        ASSERT_EQ(fixture::mtools("mcopy -i " + quote(d.m()) + names + " ::/SAVE"), 0);
        ASSERT_EQ(clusters(d, "/SAVE").size(), 1u);
        leave_free(d, files * 768 * 1024L);
        const std::string keys =
            "Space Down Enter '" + std::to_string(files) + "' Enter Enter 'C:\\SAVE' Enter Alt+I Enter";
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, keys);
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(shows(r, "Insufficient disk space for image file(s).")) << screen_of(r);
        std::string last = files == 1 ? "/SAVE/ZEM1.IMG" : "/SAVE/ZEM2.IMG";
        EXPECT_FALSE(has_file(d, last)) << get_file(d, last).size() << " bytes";
        if (files == 2) {
            EXPECT_EQ(get_file(d, "/SAVE/ZEM1.IMG").size(), 786432u);
        }
        EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
        expect_clean(d);
        // The next Install says the same.
        fixture::SetupRun again = fixture::run_setup({"--disk", d.img}, keys);
        EXPECT_TRUE(shows(again, "Insufficient disk space for image file(s).")) << screen_of(again);
        expect_clean(d);
    }
}

// When the second map fails after the first was stored, the record does not
// claim two files with one map: a later Install finds the files and reports
// error 13, and Uninstall clears up.
TEST(Install, ASecondMapThatFailsLeavesNoMapInTheRecord) {
    // 512-byte clusters: the first 1600 free and together, then a checkerboard
    // in which ZEM2.IMG needs more fragments than a map holds.
    Disk d = make_disk(24 * 1024, 1);
    std::vector<fixture::Run> every_other;
    for (std::uint32_t c = 2 + 1600; c < 2 + 1600 + 2 * 1700; c += 2) every_other.push_back({c, 1});
    ASSERT_TRUE(fixture::place_file(d.img, d.start, "CHECKER.DAT", fixture::pattern(1700 * 512, 5), every_other));
    fixture::attach(d.img);
    fixture::InProcess r = fixture::run_in_process("Space Down Enter '2' Enter Alt+I Enter");
    EXPECT_EQ(r.code, pc::kExitScriptEnd);
    std::string all;
    for (int row = 0; row < 25; ++row) all += fixture::row_text(row) + "\n";
    EXPECT_NE(all.find("Error building FAT map of image file."), std::string::npos) << all;
    EXPECT_EQ(setup_file.file_size, 91);
    pc::detach_disks();
    EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
    fixture::SetupRun again = fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+I Enter");
    EXPECT_TRUE(shows(again, "The configuration file does not contain a map of the")) << screen_of(again);
    // The image files go; there is no ZEM.CFG to delete, which Uninstall
    // tells (status 5).
    fixture::SetupRun cleared = fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+U Enter Enter Esc");
    EXPECT_EQ(cleared.code, 5);
    EXPECT_NE(cleared.err.find("zemsetup: Unable to delete ZEM.CFG\n"), std::string::npos) << cleared.err;
    EXPECT_FALSE(has_file(d, "/ZEM1.IMG"));
    EXPECT_FALSE(has_file(d, "/ZEM2.IMG"));
    expect_clean(d);
}

// A root of two entries, the label and one file: no room for ZEM1.IMG. The
// image file is refused at its creation instead of being made past the end
// of the root, where no other reader sees it.
TEST(Install, ARootFullToItsDeclaredCountRefusesTheImageFile) {
    std::string dir = fixture::temp_dir(), img = dir + "/c.img", out;
    ASSERT_EQ(fixture::run({"mkfs.fat", "-C", "-F", "12", "-s", "4", "-r", "16", "-n", "ZEMTEST", img, "4096"}, &out), 0) << out;
    Disk d;
    d.dir = dir;
    d.img = img;
    d.start = 0;
    put_file(d, "/OTHER.DAT", 5000, 3);
    auto count = fixture::file_bytes(img, 17, 2);
    ASSERT_EQ(count, (std::vector<std::uint8_t>{16, 0}));
    FILE* fp = std::fopen(img.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, 17, SEEK_SET);
    std::fputc(2, fp);
    std::fclose(fp);
    auto before = fixture::whole_file(img);
    fixture::SetupRun r = fixture::run_setup({"--disk", img}, kInstall);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(shows(r, "Error opening image file")) << screen_of(r);
    EXPECT_EQ(fixture::whole_file(img), before);
}

TEST(Install, APathWithoutDriveWhileAFloppyIsCurrentIsRefused) {
    Disk c = make_disk();
    std::string floppy = fixture::temp_dir() + "/a.img";
    fixture::MkfsSpec f;
    f.floppy = true;
    f.kb = 1440;
    f.fat = 12;
    ASSERT_TRUE(fixture::make_image(floppy, f));
    fixture::SetupRun r = fixture::run_setup({"--floppy", floppy, "--disk", c.img, "--cwd", "A:\\"},
                                             "Space Up Enter '\\SAVE' Enter Alt+I Enter");
    EXPECT_TRUE(shows(r, "Cannot write image files to a floppy disk.")) << screen_of(r);
}

// A ZEM.CFG this program could not have written: the program still starts,
// reads and writes nothing outside the record, and shows what it will use.
TEST(BadConfigurationFile, TheProgramStartsAndStaysInsideTheRecord) {
    struct Case {
        const char* what;
        std::size_t length;                 // bytes of the file
        std::uint16_t file_size;
        const char* path;                   // nullptr: 40 bytes without a NUL
        const char* shown;                  // the path field
    };
    const Case cases[] = {
        {"file_size above the record", 200, 5000, "C:\\IMG\\ZEM1.IMG", "C:\\IMG"},
        {"file_size below the header", 200, 12, "C:\\IMG\\ZEM1.IMG", "C:\\IMG"},
        {"a path without its NUL", 4535, 4535, nullptr, "C:"},
        {"a path without a backslash", 91, 91, "C:ZEM1.IMG", "C:"},
        {"a path too long for \\ZEM1.IMG", 91, 91, "C:\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFG\\Z", "C:"},
        {"a short file", 20, 91, "C:\\IMG\\ZEM1.IMG", "C:"},
    };
    for (const Case& c : cases) {
        Disk d = make_disk();
        std::vector<std::uint8_t> cfg(c.length, 'X');
        cfg[0] = static_cast<std::uint8_t>(c.file_size);
        cfg[1] = static_cast<std::uint8_t>(c.file_size >> 8);
        cfg[2] = cfg[3] = 0;
        cfg[4] = static_cast<std::uint8_t>(20 * 1092 & 0xFF);
        cfg[5] = static_cast<std::uint8_t>(20 * 1092 >> 8);
        cfg[6] = 1;
        if (c.length >= 47) {
            if (c.path) {
                std::fill(cfg.begin() + 7, cfg.begin() + 47, 0);
                std::copy(c.path, c.path + std::strlen(c.path), cfg.begin() + 7);
            }
            std::fill(cfg.begin() + 47, cfg.begin() + 87, 0);
        }
        std::string host = fixture::temp_dir() + "/ZEM.CFG";
        fixture::write_file(host, cfg);
        ASSERT_EQ(fixture::mtools("mcopy -i " + quote(d.m()) + " " + quote(host) + " ::/ZEM.CFG"), 0);
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "");
        EXPECT_EQ(r.code, 3) << c.what << "\n" << r.out << r.err;
        std::string field = r.text(9, 53, 15);
        EXPECT_EQ(field.substr(0, std::strlen(c.shown)), c.shown) << c.what;
        EXPECT_EQ(field.find_first_not_of(' ', std::strlen(c.shown)), std::string::npos) << c.what << ": " << field;
        // An Install over it works from what is shown.
        fixture::SetupRun install = fixture::run_setup({"--disk", d.img}, "Up Enter 'C:' Enter Alt+I Enter Enter Esc");
        EXPECT_EQ(install.code, 0) << c.what << "\n" << screen_of(install);
        fixture::Config saved = config(d);
        EXPECT_EQ(saved.path(1), "C:\\ZEM1.IMG") << c.what;
        EXPECT_EQ(saved.file_size(), saved.bytes.size()) << c.what;
        expect_clean(d);
    }
}

// A FAT that the program's own reader cannot use (no copy can be read
// whole through the absolute reads) leaves the image files and no map. The
// emulated DOS itself refuses to allocate on a FAT whose chains are
// inconsistent, so the damage is made where only the absolute reads see it.
TEST(Install, AFatNoCopyOfWhichCanBeReadIsReported) {
    Disk d = make_disk();
    dfix::Fs fs = d.fs();
    std::uint32_t reserved = fs.reserved, fat_size = fs.fat_sectors;
    fixture::attach(d.img);
    // A CRC error in the second sector of each copy (the first one holds the
    // media byte, which is read on its own first).
    pc::inject_read_fault(2, reserved + 1, 0x04);
    pc::inject_read_fault(2, reserved + fat_size + 1, 0x04);
    fixture::InProcess r = fixture::run_in_process(kInstall);
    EXPECT_EQ(r.code, pc::kExitScriptEnd);
    std::string all;
    for (int row = 0; row < 25; ++row) all += fixture::row_text(row) + "\n";
    EXPECT_NE(all.find("File Allocation Table corrupt."), std::string::npos) << all;
    EXPECT_EQ(setup_file.file_size, 91);   // no map stored
    pc::detach_disks();
    EXPECT_TRUE(has_file(d, "/ZEM1.IMG"));
    EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
    expect_clean(d);
}

// ---------------------------------------------------------------------------

TEST(Uninstall, AfterInstallDeletesEverythingAndRestoresTheDefaults) {
    Disk d = make_disk();
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/IMG"), 0);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img},
                                 "Space Down Enter '2' Enter Enter 'C:\\IMG' Enter Enter '30' Enter Alt+I Enter Enter Esc")
                  .code,
              0);
    ASSERT_TRUE(has_file(d, "/IMG/ZEM2.IMG"));
    fixture::SetupRun shown = fixture::run_setup({"--disk", d.img}, "Alt+U Enter");
    EXPECT_EQ(shown.code, 3);
    EXPECT_EQ(shown.text(5, 27, 20), "Image file 1 deleted");
    EXPECT_EQ(shown.text(6, 27, 20), "Image file 2 deleted");
    EXPECT_EQ(shown.text(7, 27, 24), std::string(24, ' '));
    EXPECT_EQ(shown.attr(2, 25), 0x70);   // the Uninstall tab
    EXPECT_FALSE(has_file(d, "/IMG/ZEM1.IMG"));
    EXPECT_FALSE(has_file(d, "/IMG/ZEM2.IMG"));
    EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
    expect_clean(d);
}

TEST(Uninstall, TheFormShowsTheDefaultsWithTheHighlightOnTheInterval) {
    Disk d = make_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Space Enter '45' Enter Enter '2' Enter Alt+U Enter Enter");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(fixture::compare(fixture::form(false, "10", "1", "C:", 0), r), "");
}

TEST(Uninstall, WithNothingToDeleteEveryLineSaysSo) {
    Disk d = make_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+U Enter");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.text(5, 27, 29), "Unable to delete image file 1");
    EXPECT_EQ(r.text(6, 27, 29), "Unable to delete image file 2");
    EXPECT_EQ(r.text(7, 27, 24), "Unable to delete ZEM.CFG");
}

TEST(Uninstall, TheCountInTheFormDecidesWhatIsDeleted) {
    Disk d = make_disk();
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+I Enter Enter Esc").code, 0);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Down Enter '1' Enter Alt+U Enter Enter Esc").code, 0);
    EXPECT_FALSE(has_file(d, "/ZEM1.IMG"));
    EXPECT_TRUE(has_file(d, "/ZEM2.IMG"));
    EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
    expect_clean(d);
}

// While ZEM.CFG stays on the disk its maps stand, so the image files stay
// too, and nothing is written: a read-only ZEM.CFG, and a damaged drive.
// Each line says what was not deleted.
TEST(Uninstall, WhatCannotDeleteZemCfgDeletesNoImageFile) {
    const std::function<void(const Disk&)> cases[] = {
        [](const Disk& d) { ASSERT_EQ(fixture::mtools("mattrib +r -i " + quote(d.m()) + " ::/ZEM.CFG"), 0); },
        // A cross-link between two other files.
        [](const Disk& d) {
            put_file(d, "/A.DAT", 4096, 1);
            put_file(d, "/B.DAT", 4096, 2);
            dfix::Fs fs = d.fs();
            std::vector<std::uint32_t> a = clusters(d, "/A.DAT"), b = clusters(d, "/B.DAT");
            fs.set_fat(a.back(), b[1]);
        },
    };
    int n = 0;
    for (const auto& damage : cases) {
        SCOPED_TRACE(n++ == 0 ? "a read-only ZEM.CFG" : "a damaged drive");
        Disk d = make_disk();
        ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Space Down Enter '2' Enter Alt+I Enter Enter Esc").code, 0);
        damage(d);
        auto before = fixture::whole_file(d.img);
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Alt+U Enter Enter Esc");
        EXPECT_EQ(r.code, 5);
        EXPECT_NE(r.err.find("zemsetup: Unable to delete image file 1\nzemsetup: Unable to delete image file 2\n"
                             "zemsetup: Unable to delete ZEM.CFG\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(has_file(d, "/ZEM1.IMG"));
        EXPECT_TRUE(has_file(d, "/ZEM2.IMG"));
        EXPECT_TRUE(fixture::whole_file(d.img) == before) << "the disk was written";
    }
}

TEST(Uninstall, EscLeavesEverything) {
    Disk d = make_disk();
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, kInstall + " Enter Esc").code, 0);
    auto before = fixture::whole_file(d.img);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Alt+U Esc Esc");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fixture::whole_file(d.img), before);
}

// The headless example of the README, run as printed (with the built program
// for ./run) in an empty directory after the --new-disk lines of its block,
// which make the disks it needs: the form after the Install, and exit code 0.
TEST(Install, TheReadmeHeadlessExampleWritesTheFormAfterInstall) {
    std::istringstream readme(fixture::read_text(std::string(ZEM_SOURCE_DIR) + "/README.md"));
    std::string line, example;
    std::vector<std::string> block, made;   // the lines of the code block so far; its --new-disk lines
    while (std::getline(readme, line) && example.empty()) {
        if (line.rfind("```", 0) == 0) block.clear();
        else block.push_back(line);
        if (line.rfind("./run ", 0) == 0 && line.find("--screen out.txt") != std::string::npos) example = line;
    }
    ASSERT_FALSE(example.empty()) << "the README has no headless example";
    for (const std::string& l : block)
        if (l.rfind("./run --new-disk ", 0) == 0) made.push_back(l);
    ASSERT_FALSE(made.empty()) << "the README's headless example has no line that makes its disk";

    std::string dir = fixture::temp_dir(), out;
    for (const std::string& l : made) {
        std::string command = l.substr(6, l.find('#') - 6);
        ASSERT_EQ(fixture::shell("cd " + quote(dir) + " && " + quote(ZEM_SETUP_EXE) + " " + command + " </dev/null", &out), 0)
            << l << "\n" << out;
    }
    std::string command = example.substr(6, example.find('#') - 6);
    int code = fixture::shell("cd " + quote(dir) + " && " + quote(ZEM_SETUP_EXE) + " " + command + " </dev/null", &out);
    EXPECT_EQ(code, 0) << example << "\n" << out;

    fixture::Screen want = fixture::form(false, "10", "1", "C:", 1);
    std::istringstream shown(fixture::read_text(dir + "/out.txt"));
    for (int row = 0; row < 25; ++row) {
        std::string text, expected;
        std::getline(shown, text);
        for (int col = 0; col < 80; ++col) pc::append_utf8(expected, pc::cp437_to_unicode(want.ch[row][col]));
        EXPECT_EQ(text, expected) << "row " << row;
    }
    EXPECT_EQ(fixture::mtools("mdir -a -i " + quote(fixture::mtools_image(dir + "/c.img", 63)) + " ::/ZEM1.IMG"), 0);
}

// The directory the image files are created in is the one the map is made
// from: a lone backslash is the root of the current drive; a path relative
// to the current directory is refused in the form, so Install goes on with
// the directory in force and leaves nothing in the other one.
TEST(Install, CreationAndTheMapAgreeOnOneDirectory) {
    Disk d = make_disk();
    fixture::SetupRun root = fixture::run_setup({"--disk", d.img}, "Space Up Enter '\\' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(root.code, 0) << root.out;
    EXPECT_EQ(config(d).path(1), "\\ZEM1.IMG");
    EXPECT_TRUE(has_file(d, "/ZEM1.IMG"));
    expect_clean(d);

    Disk e = make_disk();
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(e.m()) + " ::/DOS"), 0);
    fixture::SetupRun rel = fixture::run_setup({"--disk", e.img}, "Space Up Enter 'DOS' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(rel.code, 0) << rel.out;
    EXPECT_EQ(config(e).path(1), "C:\\ZEM1.IMG");
    EXPECT_TRUE(has_file(e, "/ZEM1.IMG"));
    EXPECT_FALSE(has_file(e, "/DOS/ZEM1.IMG"));
    expect_clean(e);
}

namespace {

// A ZEM.CFG of the header alone whose image file 1 is `path`, as a program
// that took any path would have written it.
std::vector<std::uint8_t> header_with_path(const std::string& path) {
    sf_struct s = default_setup();
    std::memset(s.im_file1_path, 0, sizeof s.im_file1_path);
    std::memcpy(s.im_file1_path, path.data(), path.size());
    auto* p = reinterpret_cast<const std::uint8_t*>(&s);
    return {p, p + kHeaderSize};
}

const std::string kPathRefused = "The path for image files is not a full path of DOS";

}  // namespace

// A loaded path that the editor would refuse names one directory for DOS,
// which creates the image files (under the current directory, or under names
// cut to 8.3), and another for the map's search, which looks from the root
// for whole names: SAVE\ZEM1.IMG was made as C:\SAVE\ZEM1.IMG and mapped as
// C:\ZEM1.IMG. The form shows the path; Install names it and writes nothing.
// Names of 8.3 with bytes 80h-FFh pass, and DOS is asked for the directory.
TEST(Install, ALoadedPathTheEditorWouldRefuseIsShownAndInstallWritesNothing) {
    struct Case {
        const char* what;
        std::string path;     // image file 1 in ZEM.CFG
        const char* made;     // a directory made before, "" for none
        std::string shown;    // the path field, code page 437 as UTF-8
        std::string says;
    };
    const Case cases[] = {
        {"relative to the current directory", "SAVE\\ZEM1.IMG", "/SAVE", "SAVE", kPathRefused},
        {"relative on its drive", "C:SAVE\\ZEM1.IMG", "/SAVE", "C:SAVE", kPathRefused},
        {"a name of 12 characters", "C:\\TOOLONGDIRNX\\ZEM1.IMG", "/TOOLONGD", "C:\\TOOLONGDIRNX", kPathRefused},
        {"an extension of 4", "C:\\SAVE.ABCD\\ZEM1.IMG", "/SAVE.ABC", "C:\\SAVE.ABCD", kPathRefused},
        {"a character DOS refuses", "C:\\A+B\\ZEM1.IMG", "", "C:\\A+B", kPathRefused},
        {"a name ending in a dot", "\\SAVE.\\ZEM1.IMG", "/SAVE", "\\SAVE.", kPathRefused},
        {"bytes 80h and 9Ah", "C:\\\x80\x9A\\ZEM1.IMG", "", "C:\\\u00C7\u00DC", "Error opening image file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = make_disk();
        put_file(d, "/ZEM1.IMG", 786432, 3);   // an image file's size, in the root
        if (*c.made) {
            ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " " + quote(std::string("::") + c.made)), 0);
        }
        put_config(d, header_with_path(c.path));
        const auto before = fixture::whole_file(d.img);
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Alt+I Enter");
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(shows(r, c.says)) << screen_of(r);
        std::string field = fixture::run_setup({"--disk", d.img}, "").text(9, 53, 15);
        EXPECT_EQ(field.substr(0, c.shown.size()), c.shown);
        // Headless, the refusal is an Install that failed: exit status 5.
        fixture::SetupRun after = fixture::run_setup({"--disk", d.img}, "Alt+I Enter Enter Esc");
        EXPECT_EQ(after.code, 5) << after.err;
        EXPECT_TRUE(fixture::whole_file(d.img) == before) << "the disk was written";
    }
}

// A loaded path of up to 30 characters (what the record takes) is shown cut
// to the field's 15, inside the box, when it is loaded, after a refused
// entry and after Uninstall: the box's right edge stays whole.
TEST(Form, ALongLoadedPathStaysInsideTheBox) {
    Disk d = make_disk();
    put_config(d, header_with_path("C:\\SAVEDIR1\\SAVEDIR2\\SAVEDIR3\\ZEM1.IMG"));
    struct Case {
        const char* keys;
        std::string field;
    };
    const Case cases[] = {
        {"", "C:\\SAVEDIR1\\SAV"},
        {"Down Down Enter 'A+B' Enter", "C:\\SAVEDIR1\\SAV"},   // refused: the value in force again
        {"Alt+U Enter Enter", "C:             "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, c.keys);
        EXPECT_EQ(r.text(9, 53, 15), c.field);
        EXPECT_EQ(r.text(9, 68, 2), " \u2502") << screen_of(r);
    }
}

// ---------------------------------------------------------------------------
// The command windows, the error windows over them and the form after each,
// cell by cell in colour and in mono, against screens built from the layout.

namespace {

const char* const kConfirmInstall[] = {"This option will save your changes to",
                                       "ZEM.CFG and create the image file(s) in",
                                       "the specified directory if they don't", "already exist."};
const std::string kInstalling = "Installing image files, please wait...";
const std::string kError1 = "Insufficient memory.", kError7 = "Insufficient disk space for image file(s).",
                  kError8 = "Error opening image file", kError10 = "Error opening configuration file.";
const std::string kError13 =
    "The configuration file does not contain a map of the\nexisting image files. Please Uninstall ZEM and start\nover.";

// mw_attr: black on white in colour, REVERSE in mono, the same byte.
constexpr std::uint8_t kWindow = 0x70;

// The Install window (frame at row 3, column 9, interior 45 by 6) over `s`,
// with its tab marked and `lines` from window line 1 on.
fixture::Screen install_window(fixture::Screen s, const std::vector<std::string>& lines) {
    s.attr(2, 9, 7, kWindow);
    s.window(3, 9, 45, 6, 2, kWindow).bottom_title(3, 9, 45, 6, "ESC = exit, Enter = continue", kWindow);
    for (std::size_t i = 0; i < lines.size(); ++i) s.text(5 + static_cast<int>(i), 11, lines[i], kWindow);
    return s;
}

fixture::Screen confirm_install(fixture::Screen s) {
    return install_window(s, {kConfirmInstall[0], kConfirmInstall[1], kConfirmInstall[2], kConfirmInstall[3]});
}

// The Uninstall window (frame at row 3, column 25, interior 45 by 4).
fixture::Screen uninstall_window(fixture::Screen s, const std::vector<std::string>& lines) {
    s.attr(2, 25, 9, kWindow);
    s.window(3, 25, 45, 4, 2, kWindow).bottom_title(3, 25, 45, 4, "ESC = exit, Enter = continue", kWindow);
    for (std::size_t i = 0; i < lines.size(); ++i) s.text(5 + static_cast<int>(i), 27, lines[i], kWindow);
    return s;
}

fixture::Screen form(bool mono, const std::string& dir = "C:", const std::string& count = "1", int row = 0) {
    return fixture::form(mono, "10", count, dir, row);
}

// A ZEM.CFG of the header alone, as the defaults.
std::vector<std::uint8_t> header_only() {
    sf_struct s = default_setup();
    auto* p = reinterpret_cast<const std::uint8_t*>(&s);
    return {p, p + kHeaderSize};
}

// A 16 MB disk whose small root directory has one entry left free.
Disk nearly_full_root() {
    fixture::MkfsSpec s;
    s.kb = 16 * 1024;
    s.root_entries = 16;   // mkfs.fat may round it up
    s.label = "ZEMTEST";   // the label takes an entry
    Disk d = make_disk(s);
    std::string dir = fixture::temp_dir(), names;
    for (std::uint32_t i = 0; i + 2 < d.fs().root_entries; ++i) {
        std::string f = dir + "/F" + std::to_string(i) + ".DAT";
        fixture::write_file(f, {});
        names += " '" + f + "'";
    }
    EXPECT_EQ(fixture::mtools("mcopy -i " + quote(d.m()) + names + " ::/"), 0);
    return d;
}

std::string attributes_of(const Disk& d, const std::string& dos) {
    std::string out;
    fixture::mtools("mattrib -i " + quote(d.m()) + " " + quote("::" + dos), &out);
    return out.substr(0, out.find(':'));
}

struct WindowCase {
    const char* name;
    std::function<Disk()> disk;                    // null: a fresh 32 MB disk
    std::vector<std::string> args;                 // options after --disk
    std::string keys;                              // up to the screen shown
    std::function<fixture::Screen(bool mono)> shown;
    std::string more;                              // then these keys
    std::function<fixture::Screen(bool mono)> after;
    int after_code = 3;
    std::function<void(const Disk&)> left;         // what the disk holds at the end
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class CommandWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CommandWindows, CellByCellInColourAndMono) {
    const WindowCase& c = GetParam();
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "colour");
        auto run = [&](const std::string& keys, Disk& d) {
            d = c.disk ? c.disk() : make_disk();
            std::vector<std::string> args = {"--disk", d.img};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (mono) args.insert(args.end(), {"--video", "mono"});
            return fixture::run_setup(args, keys);
        };
        Disk d;
        fixture::SetupRun shown = run(c.keys, d);
        EXPECT_EQ(shown.code, 3) << shown.out;
        EXPECT_EQ(fixture::compare(c.shown(mono), shown), "");
        fixture::SetupRun after = run(c.keys + " " + c.more, d);
        EXPECT_EQ(after.code, c.after_code) << after.out;
        EXPECT_EQ(fixture::compare(c.after(mono), after), "");
        if (c.left) c.left(d);
    }
}

const WindowCase kWindows[] = {
    {"Install confirmed with Esc", nullptr, {}, "Space Alt+I",
     [](bool m) { return confirm_install(form(m)); }, "Esc", [](bool m) { return form(m); }, 3, nullptr},
    {"Install complete", nullptr, {}, kInstall,
     [](bool m) { return install_window(form(m), {kInstalling, "", "Installation complete"}); }, "Enter",
     [](bool m) { return form(m); }, 3,
     [](const Disk& d) {
         EXPECT_TRUE(has_file(d, "/ZEM1.IMG"));
         EXPECT_TRUE(has_file(d, "/ZEM.CFG"));
     }},
    {"Install finds the image files", nullptr, {}, kInstall + " Enter Alt+I Enter",
     [](bool m) { return install_window(form(m), {"Image files already exist", "Installation complete"}); },
     "Enter", [](bool m) { return form(m); }, 3, nullptr},
    {"error 6 over the confirmation", nullptr, {}, "Space Up Enter 'A:' Enter Alt+I Enter",
     [](bool m) {
         return confirm_install(form(m, "A:")).error_window("Cannot write image files to a floppy disk.", m);
     },
     "Enter", [](bool m) { return form(m, "A:"); }, 3, nullptr},
    {"error 13 in three lines", [] {
         Disk d = make_disk();
         put_file(d, "/ZEM1.IMG", 1000, 1);
         return d;
     },
     {}, kInstall, [](bool m) { return confirm_install(form(m)).error_window(kError13, m); }, "Enter",
     [](bool m) { return form(m); }, 3, nullptr},
    {"a loaded relative path refused", [] {
         Disk d = make_disk();
         put_config(d, header_with_path("SAVE\\ZEM1.IMG"));
         return d;
     },
     {}, "Alt+I Enter",
     [](bool m) {
         return confirm_install(form(m, "SAVE"))
             .error_window(kPathRefused + "\nnames (8.3 names from the root, such as C:\\SAVE):\nSAVE\n"
                                          "Please change it in the form and Install again.",
                           m);
     },
     "Enter", [](bool m) { return form(m, "SAVE"); }, 3,
     [](const Disk& d) { EXPECT_EQ(get_file(d, "/ZEM.CFG"), header_with_path("SAVE\\ZEM1.IMG")); }},
    {"error 7 on a small drive", [] {
         fixture::MkfsSpec s;
         s.kb = 512;
         s.fat = 12;
         return make_disk(s);
     },
     {}, kInstall, [](bool m) { return install_window(form(m), {kInstalling}).error_window(kError7, m); },
     "Enter", [](bool m) { return form(m); }, 3,
     [](const Disk& d) { EXPECT_FALSE(has_file(d, "/ZEM1.IMG")); }},
    {"error 8 for a directory that does not exist", nullptr, {}, "Space Up Enter 'C:\\NOSUCH' Enter Alt+I Enter",
     [](bool m) {
         return install_window(form(m, "C:\\NOSUCH"), {kInstalling}).error_window(kError8, m);
     },
     "Enter", [](bool m) { return form(m, "C:\\NOSUCH"); }, 3, nullptr},
    // The root directory takes ZEM1.IMG and has no room for ZEM2.IMG: file 1
    // stays, whole, and nothing is saved.
    {"error 8 for image file 2 after file 1 was made", nearly_full_root, {},
     "Space Down Enter '2' Enter Alt+I Enter",
     [](bool m) {
         return install_window(form(m, "C:", "2", 2), {kInstalling}).error_window(kError8, m);
     },
     "Enter", [](bool m) { return form(m, "C:", "2", 2); }, 3,
     [](const Disk& d) {
         EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), 786432u);
         EXPECT_NE(attributes_of(d, "/ZEM1.IMG").find("SH"), std::string::npos);   // system, hidden
         EXPECT_FALSE(has_file(d, "/ZEM2.IMG"));
         EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
         expect_clean(d);
     }},
    // Too little memory for the map buffer is fatal; the image file made
    // before stays.
    // After the key the program clears the screen and ends (see StartUp);
    // --screen keeps the error window, the screen last seen.
    {"fatal error 1 from the map buffer", nullptr, {"--memory", "141"}, kInstall,
     [](bool m) { return install_window(form(m), {kInstalling}).error_window(kError1, m); }, "Enter",
     [](bool m) { return install_window(form(m), {kInstalling}).error_window(kError1, m); }, 1,
     [](const Disk& d) {
         EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), (144u + 128) * 1024);
         EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
         expect_clean(d);
     }},
    // ZEM.CFG cannot be opened for writing: the Install window has closed,
    // the error is shown over the form, the image file stays.
    {"error 10 for a read-only ZEM.CFG", [] {
         Disk d = make_disk();
         put_config(d, header_only());
         EXPECT_EQ(fixture::mtools("mattrib +r -i " + quote(d.m()) + " ::/ZEM.CFG"), 0);
         return d;
     },
     {}, "Alt+I Enter Enter", [](bool m) { return form(m).error_window(kError10, m); },
     "Enter",
     [](bool m) { return form(m); }, 3,
     [](const Disk& d) {
         EXPECT_EQ(get_file(d, "/ZEM.CFG"), header_only());
         EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), 786432u);
         expect_clean(d);
     }},
    {"error 10 when ZEM1.IMG took the last root entry", nearly_full_root, {}, kInstall + " Enter",
     [](bool m) { return form(m).error_window(kError10, m); }, "Enter",
     [](bool m) { return form(m); }, 3,
     [](const Disk& d) {
         EXPECT_EQ(get_file(d, "/ZEM1.IMG").size(), 786432u);
         EXPECT_FALSE(has_file(d, "/ZEM.CFG"));
         expect_clean(d);
     }},
    {"Uninstall confirmed with Esc", nullptr, {}, "Space Alt+U",
     [](bool m) {
         return uninstall_window(form(m),
                                 {"This option will delete the image file(s)", "from the specified directory."});
     },
     "Esc", [](bool m) { return form(m); }, 3, nullptr},
    {"Uninstall with nothing to delete", nullptr, {}, "Space Down Enter '2' Enter Alt+U Enter",
     [](bool m) {
         return uninstall_window(form(m, "C:", "2", 2), {"Unable to delete image file 1",
                                                         "Unable to delete image file 2", "Unable to delete ZEM.CFG"});
     },
     "Enter", [](bool m) { return form(m); }, 3, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Setup, CommandWindows, ::testing::ValuesIn(kWindows));

}  // namespace

// The windows wait for Enter or Esc and pass over every other key in
// silence; the error window answers any key, also in silence.
TEST(CommandWindows, OtherKeysAreIgnoredWithoutASound) {
    Disk d = make_disk();
    fixture::attach(d.img);
    fixture::InProcess r = fixture::run_in_process("Space Alt+I 'x' Up F1 Esc Alt+U Tab 'q' Esc "
                                                   "Up Enter 'A:' Enter Alt+I Enter 'z'");
    EXPECT_EQ(r.code, pc::kExitScriptEnd);
    EXPECT_TRUE(r.sounds.empty()) << r.sounds.front();
    EXPECT_NE(fixture::row_text(9).find("A:"), std::string::npos);
    pc::detach_disks();
    EXPECT_FALSE(has_file(d, "/ZEM1.IMG"));
}

// The map is made with the geometry the line before the start names: the
// LBA-assist geometry for an sfdisk + mkfs.fat image whose partition table
// and boot sector disagree, and a given one that contradicts the image.
TEST(Install, TheMapUsesTheGeometryTheProgramShows) {
    Disk sf;
    sf.dir = fixture::temp_dir();
    sf.img = sf.dir + "/sf.img";
    sf.start = 2048;
    std::string out;
    ASSERT_EQ(fixture::shell("truncate -s 64M " + quote(sf.img) + " && echo 'start=2048, type=06' | sfdisk -q " + quote(sf.img) +
                                 " && mkfs.fat -F 16 --offset 2048 " + quote(sf.img),
                             &out),
              0)
        << out;
    Disk given = make_disk();
    struct {
        Disk d;
        std::string arg;
        std::uint32_t heads, spt;
    } cases[] = {{sf, sf.img, 16, 63}, {given, given.img + ",65/64/32", 64, 32}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.arg);
        put_file(c.d, "/OTHER.DAT", 30000, 5);
        fixture::SetupRun r = fixture::run_setup({"--disk", c.arg}, kInstall + " Enter Esc");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        std::string g = "/" + std::to_string(c.heads) + "/" + std::to_string(c.spt) + " (cylinders";
        EXPECT_NE(r.err.find(g), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
        c.d.heads = c.heads;
        c.d.spt = c.spt;
        expect_map_covers_file(c.d, config(c.d).map(1), "/ZEM1.IMG", 0x80, 1536);
        EXPECT_EQ(get_file(c.d, "/OTHER.DAT"), fixture::pattern(30000, 5));
        expect_clean(c.d);
    }
}

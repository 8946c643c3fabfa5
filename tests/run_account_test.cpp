// What a headless run says it did to the disks, one line a file, and the
// steps it names when Install could not finish: each step is run as printed
// and must work.
#include "tests/support/app_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using fixture::quote;

using Disk = fixture::FatDisk;

bool has_line(const std::string& err, const std::string& line) {
    return ("\n" + err).find("\nzemsetup: " + line + "\n") != std::string::npos;
}

// The command that `err` gives after `before` and up to `after`.
std::string command_in(const std::string& err, const std::string& before, const std::string& after) {
    std::size_t at = err.find(before);
    if (at == std::string::npos) return "";
    at += before.size();
    std::size_t end = err.find(after, at);
    return end == std::string::npos ? "" : err.substr(at, end - at);
}

void expect_clean(const Disk& d) {
    std::string report;
    EXPECT_EQ(fixture::fsck(d.img, d.start, &report), 0) << report;
}

}  // namespace

TEST(RunAccount, EachFileWrittenOrRemovedHasItsLineAndARunThatWroteNothingSaysSo) {
    Disk d = fixture::make_fat_disk();
    fixture::SetupRun quit = fixture::run_setup({"--disk", d.img}, "Space Esc");
    EXPECT_TRUE(has_line(quit.err, "wrote nothing to the disks")) << quit.err;

    fixture::SetupRun install = fixture::run_setup({"--disk", d.img}, "Space Alt+I Enter Enter Esc");
    ASSERT_EQ(install.code, 0) << install.err;
    fixture::Config cfg{fixture::get_file(d, "/ZEM.CFG")};
    std::size_t frags = cfg.map(1).size();
    EXPECT_TRUE(has_line(install.err, "wrote C:\\ZEM1.IMG: 786432 bytes, mapped in ZEM.CFG in " + std::to_string(frags) +
                                          " fragments"))
        << install.err;
    EXPECT_TRUE(has_line(install.err, "wrote C:\\ZEM.CFG: " + std::to_string(cfg.bytes.size()) +
                                          " bytes, the options and the maps of 1 image file"))
        << install.err;

    fixture::SetupRun uninstall = fixture::run_setup({"--disk", d.img}, "Alt+U Enter Enter Esc");
    ASSERT_EQ(uninstall.code, 0) << uninstall.err;
    EXPECT_TRUE(has_line(uninstall.err, "removed C:\\ZEM1.IMG")) << uninstall.err;
    EXPECT_TRUE(has_line(uninstall.err, "removed C:\\ZEM.CFG")) << uninstall.err;
}

TEST(RunAccount, AMissingDirectoryIsNamedWithTheLineThatMakesIt) {
    Disk d = fixture::make_fat_disk();
    const std::string keys = "Space Down Down Enter 'C:\\SAVE\\SUB' Enter Alt+I Enter Enter Esc";
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, keys);
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(has_line(r.err, "Error opening image file")) << r.err;
    EXPECT_TRUE(has_line(r.err, "did not make C:\\SAVE\\SUB\\ZEM1.IMG")) << r.err;
    EXPECT_TRUE(has_line(r.err, "did not write C:\\ZEM.CFG")) << r.err;
    std::string mmd = command_in(r.err, "make it with ", " (or MD on DOS)");
    ASSERT_NE(mmd.find("::/SAVE ::/SAVE/SUB"), std::string::npos) << r.err;
    ASSERT_EQ(fixture::shell(mmd), 0) << mmd;
    fixture::SetupRun again = fixture::run_setup({"--disk", d.img}, keys);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(fixture::has_file(d, "/SAVE/SUB/ZEM1.IMG"));
}

TEST(RunAccount, AChangedPathNamesTheImageFileItLeavesWithTheLineThatRemovesIt) {
    Disk d = fixture::make_fat_disk();
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE"), 0);
    ASSERT_EQ(fixture::run_setup({"--disk", d.img}, "Space Alt+I Enter Enter Esc").code, 0);
    fixture::SetupRun moved = fixture::run_setup({"--disk", d.img}, "Down Down Enter 'C:\\SAVE' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_TRUE(has_line(moved.err, "wrote C:\\SAVE\\ZEM1.IMG: 786432 bytes, mapped in ZEM.CFG in 24 fragments"))
        << moved.err;
    std::string mdel = command_in(moved.err, "C:\\ZEM1.IMG (786432 bytes) is left from an earlier Install, and "
                                             "ZEM.CFG does not map it: remove it with ", ", or");
    ASSERT_NE(mdel, "") << moved.err;
    ASSERT_EQ(fixture::shell(mdel), 0) << mdel;
    EXPECT_FALSE(fixture::has_file(d, "/ZEM1.IMG"));
    EXPECT_TRUE(fixture::has_file(d, "/SAVE/ZEM1.IMG"));
    expect_clean(d);
    // Said once: the next run finds nothing left behind.
    fixture::SetupRun later = fixture::run_setup({"--disk", d.img}, "Esc");
    EXPECT_EQ(later.err.find("left from"), std::string::npos) << later.err;
}

// 512-byte clusters, and a file on every other cluster of the first 1600:
// ZEM1.IMG (1536 sectors) takes the 799 holes first: 810 fragments, more than
// the 370 of a map. The error line and --inspect count them and say what to
// do; the way out they name (Uninstall, then a drive whose free space is in
// one run) installs.
TEST(RunAccount, AFileInMorePiecesThanAMapHoldsIsCountedWithAWayOut) {
    fixture::MkfsSpec spec;
    spec.kb = 16 * 1024;
    spec.cluster = 1;
    Disk d = fixture::make_fat_disk(spec);
    dfix::Fs fs = d.fs();
    std::vector<std::uint32_t> every_other;
    for (std::uint32_t c = 2; c < 1600; c += 2) every_other.push_back(c);
    fs.chain(every_other);
    fs.add_file(0, "HOLES.DAT", every_other, static_cast<std::uint32_t>(every_other.size() * 512));

    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Space Alt+I Enter Enter Esc");
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(has_line(r.err, "Error building FAT map of image file.")) << r.err;
    const std::string advice =
        "the free space of C: lay in so many pieces that the file needs 810 fragments, and a map holds at most 370: "
        "run Uninstall, "
        "then defragment drive C: (DEFRAG on DOS) or choose a drive whose free space lies in one run, and Install again";
    EXPECT_TRUE(has_line(r.err, "C:\\ZEM1.IMG: " + advice)) << r.err;
    EXPECT_TRUE(has_line(r.err, "wrote C:\\ZEM1.IMG: 786432 bytes, which no map in ZEM.CFG covers")) << r.err;
    EXPECT_TRUE(has_line(r.err, "did not write C:\\ZEM.CFG")) << r.err;
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", d.img, "--inspect"}, &out), 2);
    EXPECT_NE(out.find("C:\\ZEM1.IMG is there without a map, which Install could not make: " + advice),
              std::string::npos)
        << out;

    Disk other = fixture::make_fat_disk(spec);
    EXPECT_EQ(fixture::run_setup({"--disk", d.img}, "Space Alt+U Enter Enter Esc").code, 5);   // no ZEM.CFG to delete
    EXPECT_FALSE(fixture::has_file(d, "/ZEM1.IMG"));
    fixture::SetupRun there = fixture::run_setup({"--disk", d.img, "--disk", other.img},
                                                 "Space Down Down Enter 'D:' Enter Alt+I Enter Enter Esc");
    EXPECT_EQ(there.code, 0) << there.err;
    EXPECT_TRUE(fixture::has_file(other, "/ZEM1.IMG"));
    expect_clean(d);
}

// The disks of a run checked before the program starts: what would make
// Install fail for a reason the program's own messages do not tell is said
// on standard error, and the image is left as it was.
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keys that install when nothing stops them.
const std::string kInstallKeys = "Space Alt+I Enter Enter Esc";

using fixture::quote;

// The program with `args` and `keys`, behind the words of `prefix` (a
// program that runs it, as setpriv does).
int run(std::vector<std::string> args, std::string& out, std::vector<std::string> prefix = {},
        const std::string& keys = kInstallKeys, const std::string& program = ZEM_SETUP_EXE) {
    prefix.push_back(program);
    prefix.insert(prefix.end(), args.begin(), args.end());
    prefix.insert(prefix.end(), {"--keys", keys});
    return fixture::run(prefix, &out);
}

std::string hard_disk(const std::string& dir, std::uint32_t kb, const std::string& name = "c.img") {
    fixture::MkfsSpec s;
    s.kb = kb;
    s.cluster = 1;
    std::string img = dir + "/" + name;
    EXPECT_TRUE(fixture::make_image(img, s));
    return img;
}

}  // namespace

TEST(RunChecks, WhatInstallCouldNotDoIsRefusedBeforeTheProgramStarts) {
    std::string dir = fixture::temp_dir();
    std::string c = hard_disk(dir, 8192);
    // 130000 KB of FAT16 in clusters of four sectors: about 260000 sectors,
    // 65000 clusters and a FAT of 256 sectors.
    fixture::MkfsSpec big;
    big.bare = true;
    big.kb = 130000;
    big.cluster = 4;
    std::string large = dir + "/big.img";
    ASSERT_TRUE(fixture::make_image(large, big));
    std::string info;
    ASSERT_EQ(fixture::mtools("minfo -i " + quote(large) + " ::", &info), 0);
    ASSERT_NE(info.find("sectors per fat: 256"), std::string::npos) << info;

    struct Case {
        std::vector<std::string> args;
        std::string file;
        const char* says[2];
    };
    const Case cases[] = {
        {{"--disk", large, "--dos", "3.30"}, large, {"sectors, more than DOS 3.30 can use (65535", "--dos 3.31"}},
        {{"--disk", large, "--dos", "2.10"}, large, {"more than DOS 2.10 can use", "--dos 3.31"}},
        {{"--disk", large, "--dos", "3.31"}, large, {"has a FAT of 256 sectors, more than DOS 3.31 can use", "--dos 4.0"}},
        {{"--disk", c, "--ramdisk", "40M", "--dos", "3.30"}, c, {"the RAM drive D:", "more than DOS 3.30 can use"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(::testing::PrintToString(t.args));
        auto before = fixture::whole_file(t.file);
        std::string out;
        EXPECT_EQ(run(t.args, out), 2) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        for (const char* s : t.says) EXPECT_NE(out.find(s), std::string::npos) << out;
        EXPECT_TRUE(fixture::whole_file(t.file) == before);
    }
    // The same large drive under DOS 4.0 installs.
    auto before = fixture::whole_file(large);
    std::string out;
    EXPECT_EQ(run({"--disk", large, "--dos", "4.00"}, out), 0) << out;
    EXPECT_TRUE(fixture::whole_file(large) != before);
}

TEST(RunChecks, AnImageThatCannotBeWrittenIsRefusedAndSaysWhy) {
    std::string dir = fixture::temp_dir();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    std::string c = hard_disk(dir, 8192);
    ASSERT_EQ(::chmod(c.c_str(), 0444), 0);
    // Permissions do not hold for root: then a copy of the program, which
    // nobody can reach wherever the build is, runs as nobody.
    std::vector<std::string> prefix;
    std::string out, program = ZEM_SETUP_EXE;
    if (::geteuid() == 0) {
        std::string copy = dir + "/zemsetup";
        ASSERT_EQ(fixture::run({"cp", ZEM_SETUP_EXE, copy}, &out), 0) << out;
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        program = copy;
    }
    auto before = fixture::whole_file(c);
    EXPECT_EQ(run({"--disk", c}, out, prefix, kInstallKeys, program), 2) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("c.img: the image cannot be written (Permission denied)"), std::string::npos) << out;
    EXPECT_NE(out.find("chmod u+w"), std::string::npos) << out;
    EXPECT_TRUE(fixture::whole_file(c) == before);
}

// Only floppies: the form is there, Install has nowhere to go. A note says
// so; the current directory is the floppy's (its ZEM.CFG is read).
TEST(RunChecks, ARunWithOnlyFloppiesSaysThatInstallNeedsAHardDisk) {
    std::string dir = fixture::temp_dir();
    fixture::MkfsSpec fl;
    fl.floppy = true;
    fl.kb = 1440;
    fl.fat = 12;
    std::string floppy = dir + "/a.img";
    ASSERT_TRUE(fixture::make_image(floppy, fl));
    std::vector<std::uint8_t> cfg = fixture::cfg_showing(42);
    fixture::write_file(dir + "/cfg", cfg);
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(floppy) + " " + quote(dir + "/cfg") + " ::/ZEM.CFG"), 0);
    for (const char* option : {"--floppy", "--disk"}) {
        SCOPED_TRACE(option);
        auto before = fixture::whole_file(floppy);
        fixture::SetupRun form = fixture::run_setup({option, floppy}, "");
        EXPECT_NE(form.err.find("zemsetup: there is no hard disk, only floppy drives: Install puts the image files "
                                "on a hard disk"),
                  std::string::npos)
            << form.err;
        EXPECT_EQ(form.text(7, 53, 2), "42");   // ZEM.CFG was read from A:
        fixture::SetupRun install = fixture::run_setup({option, floppy}, "Alt+I Enter");
        EXPECT_EQ(install.code, 3) << install.err;
        EXPECT_NE(install.err.find("there is no hard disk"), std::string::npos) << install.err;
        EXPECT_TRUE(fixture::whole_file(floppy) == before);
    }
}

// A FAT the DOS will not write to: the run goes on (the program's own
// "Error opening image file" on Install), after a note that names the
// fault and fsck.fat, which finds the same image damaged.
TEST(RunChecks, ADamagedFatIsNamedOnStandardErrorWithTheRemedy) {
    struct Damage {
        const char* name;
        std::uint16_t cluster, value;   // FAT entry set in every copy
        const char* says;
    };
    // A.BIN holds clusters 2-5, B.BIN 6-9.
    const Damage damages[] = {
        {"cross-link", 5, 7, "clusters 5 and 6 both lead to cluster 7 (a cross-link)"},
        {"circle", 9, 6, "the chain through cluster 6 runs in a circle"},
        {"chain into free space", 9, 40, "cluster 9 leads into cluster 40, which is free"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::string dir = fixture::temp_dir();
        std::string c = hard_disk(dir, 8192);
        std::string m = fixture::mtools_image(c, 63);
        fixture::write_file(dir + "/a", fixture::pattern(2048, 1));
        fixture::write_file(dir + "/b", fixture::pattern(2048, 2));
        ASSERT_EQ(fixture::mtools("mcopy -i " + quote(m) + " " + quote(dir + "/a") + " ::/A.BIN"), 0);
        ASSERT_EQ(fixture::mtools("mcopy -i " + quote(m) + " " + quote(dir + "/b") + " ::/B.BIN"), 0);
        auto boot = fixture::file_bytes(c, 63 * 512ull, 512);
        std::uint32_t reserved = boot[14] | boot[15] << 8, fat_sectors = boot[22] | boot[23] << 8;
        auto bytes = fixture::whole_file(c);
        for (std::uint32_t copy = 0; copy < boot[16]; ++copy) {
            std::size_t at = (63 + reserved + copy * fat_sectors) * 512ull + d.cluster * 2u;
            bytes[at] = static_cast<std::uint8_t>(d.value);
            bytes[at + 1] = static_cast<std::uint8_t>(d.value >> 8);
        }
        fixture::write_file(c, bytes);
        std::string report;
        EXPECT_NE(fixture::fsck(c, 63, &report), 0) << "fsck.fat finds the image clean:\n" << report;

        std::string screen = dir + "/screen.txt", out;
        // Install, up to its error window.
        EXPECT_EQ(run({"--disk", c, "--screen", screen}, out, {}, "Space Alt+I Enter"), 3) << out;
        EXPECT_NE(out.find("\nzemsetup: " + c + ": drive C: is damaged: "), std::string::npos) << out;
        EXPECT_NE(out.find(d.says), std::string::npos) << out;
        EXPECT_NE(out.find("fsck.fat"), std::string::npos) << out;
        EXPECT_NE(out.find("sector 63"), std::string::npos) << out;
        EXPECT_NE(fixture::read_text(screen).find("Error opening image file"), std::string::npos);
        EXPECT_TRUE(fixture::whole_file(c) == bytes);
        // --inspect, which Install and Uninstall cannot help here, names it too.
        out.clear();
        EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", c, "--inspect"}, &out), 2) << out;
        EXPECT_NE(out.find("zemsetup: " + c + ": drive C: is damaged: " + d.says), std::string::npos) << out;
        EXPECT_NE(out.find("repair it with fsck.fat -a"), std::string::npos) << out;
    }
}

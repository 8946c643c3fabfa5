// The host program's command line, run as the built binary: bad input is
// refused with a message and exit code 2 before anything starts.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

using fixture::quote;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Outcome {
    int status;
    std::string out, err;
    std::vector<std::string> files;   // what the run left in its directory
};

// zemsetup with standard input from /dev/null and its output in files, in a
// directory of its own.
Outcome zemsetup(const std::vector<std::string>& args) {
    std::string dir = fixture::temp_dir();
    std::vector<std::string> argv = {ZEM_SETUP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    fixture::Ran ran = fixture::run_apart(argv, dir);
    return {ran.code, ran.out, ran.err, entries(dir)};
}

}  // namespace

TEST(HostOptions, BadInputIsRefusedWithOneLineAndExitCode2) {
    struct Case {
        std::vector<std::string> args;
        const char* says;   // what the message names
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option: --bogus (see --help)"},
        {{"-x"}, "unknown option: -x (see --help)"},
        // A short option as other programs have them: the long ones of its letter.
        {{"-d", "c.img"}, "unknown option: -d; did you mean --disk or --dos? (see --help)"},
        {{"-k", "Esc"}, "did you mean --keys or --keys-file?"},
        {{"--dsik", "a.img"}, "unknown option: --dsik; did you mean --disk? (see --help)"},
        {{"--screen-atr=s.txt"}, "did you mean --screen-attr?"},
        // The usual slips get a hint: a disk image without --disk, a key
        // named with '-', text without quotes.
        {{"a.img"}, "unexpected argument: a.img; did you mean --disk a.img? (see --help)"},
        {{"--inspect", "dos/c"}, "did you mean --disk dos/c?"},
        {{"install"}, "unexpected argument: install (see --help)"},
        {{"--keys", "Space Alt-I Enter"}, "unknown key in the key script: Alt-I; did you mean Alt+I?"},
        {{"--keys", "shift-tab"}, "did you mean shift+tab?"},
        {{"--keys", "Enter 10 Enter"}, "text to type goes in quotes: '10'"},
        {{"--new-disk", "a.img", "8M", "--disk", "b.img"}, "--new-disk cannot be combined with --disk"},
        {{"--keys", "Esc", "--new-disk", "a.img", "8M"}, "--new-disk cannot be combined with --keys"},
        {{"--new-disk", "a.img"}, "--new-disk needs a file and a size"},
        {{"--memory", "lots"}, "--memory"},
        {{"--memory", "2000"}, "--memory"},
        {{"--memory=10"}, "--memory"},
        {{"--dos", "7"}, "--dos"},
        {{"--dos", "x.y"}, "--dos"},
        {{"--dos", "6.222"}, "--dos"},
        {{"--video", "cga"}, "--video"},
        {{"--resident", "tsr"}, "--resident"},
        {{"--memory"}, "--memory needs a value"},
        {{"--keys", "Enter Bogus"}, "Bogus"},
        {{"--keys", "'abc"}, "unterminated"},
        {{"--keys", "F99999999999"}, "F99999999999"},   // a number too long for an int
        {{"--keys-file", "/nonexistent/keys"}, "/nonexistent/keys"},
        {{"--inspect", "--keys", "Esc"}, "--inspect cannot be combined with --keys"},
        {{"--verify", "--memory", "512"}, "cannot be combined with --memory"},
        {{"--picture", "m.svg", "--new-disk", "a.img", "8M"}, "--new-disk cannot be combined with --picture"},
        {{"--json"}, "--json goes with --inspect, --verify or --prove"},
        {{"--skip-notice"}, "--skip-notice goes with --keys or --keys-file"},
        {{"--prove", "vbox"}, "bad value for --prove (qemu, bochs or dosbox): vbox"},
        {{"--prove-keep", "x.img"}, "--prove-keep goes with --prove TARGET"},
        {{"--prove", "qemu", "--verify"}, "--prove cannot be combined with --verify"},
        {{"--picture"}, "--picture needs a value"},
        {{"--picture", "map.png"}, "--picture map.png: the block map is an SVG picture; give a name ending in .svg"},
        {{"--picture", "map"}, "give a name ending in .svg"},
        // The checks look at a disk and never make one.
        {{"--inspect"}, "zem.img not found here: name the disk to check with --disk"},
        {{}, "not a terminal"},              // no --keys, and standard input is /dev/null
        {{"--memory", "512"}, "not a terminal"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE("zemsetup" + shown);
        Outcome r = zemsetup(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.files.empty()) << r.files.front();
        // One line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.rfind("zemsetup: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(HostOptions, HelpVersionAndAScriptThatRunsOut) {
    Outcome help = zemsetup({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: zemsetup", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    Outcome version = zemsetup({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zemsetup 1.0\n");

    // The program waits for a key the script does not have: its own code.
    Outcome empty = zemsetup({"--keys", ""});
    EXPECT_EQ(empty.status, 3);
    EXPECT_NE(empty.err.find("ran out"), std::string::npos) << empty.err;
}

// --new-disk says what it wrote, and the geometry it names is the one a run
// on the image then uses.
TEST(HostOptions, NewDiskSaysWhatItWrote) {
    struct Case {
        const char* file;
        const char* size;
        const char* says;
    };
    const Case cases[] = {
        {"c.img", "32M", "zemsetup: wrote c.img, a new formatted hard-disk image of 32 MB (BIOS geometry 65/16/63, "
                         "one FAT partition from sector 63); start the program on it with --disk c.img\n"},
        {"d.vhd", "1G", "zemsetup: wrote d.vhd, a new formatted fixed VHD of 1 GB (BIOS geometry 520/64/63, "
                        "one FAT partition from sector 63); start the program on it with --disk d.vhd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string dir = fixture::temp_dir(), out;
        std::string img = dir + "/" + c.file;
        ASSERT_EQ(fixture::shell("cd " + quote(dir) + " && " + quote(ZEM_SETUP_EXE) + " --new-disk " + c.file + " " +
                                     c.size + " 2>/dev/null",
                                 &out),
                  0);
        EXPECT_EQ(out, c.says);
        std::string said = c.says, geometry = said.substr(said.find("geometry ") + 9);
        geometry = geometry.substr(0, geometry.find(','));
        ASSERT_EQ(fixture::shell(quote(ZEM_SETUP_EXE) + " --disk " + quote(img) + " --keys 'Esc Esc'", &out), 0) << out;
        EXPECT_NE(out.find("BIOS geometry " + geometry + " "), std::string::npos) << out;
    }
}

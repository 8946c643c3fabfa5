// The program's dealings with the host as a user meets them, from outside:
// output that is lost, input that is unbounded or unsafe, and what a headless
// run tells a script.
#include "tests/support/app_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fixture::quote;

struct Outcome {
    int code = -1;   // the exit status as sh reports it (128 + n after signal n)
    std::string err;
};

// Runs zemsetup with `args` (already quoted for sh) and the redirections in
// `redirect`; standard error goes to a file unless `redirect` sends it
// elsewhere. A run that hangs is ended after a minute (exit status 124).
Outcome zemsetup(const std::string& args, const std::string& redirect = ">/dev/null", const std::string& cwd = "") {
    std::string dir = fixture::temp_dir();
    std::string err = dir + "/err";
    std::string cmd = "sh -c " + quote((cwd.empty() ? "" : "cd " + quote(cwd) + " && ") + "timeout -k 5 60 " + quote(ZEM_SETUP_EXE) + " " +
                                       args + " 2>" + quote(err) + " " + redirect + " </dev/null; echo \"rc=$?\"");
    std::string out;
    fixture::shell(cmd, &out);
    Outcome o;
    std::size_t at = out.rfind("rc=");
    if (at != std::string::npos) o.code = std::stoi(out.substr(at + 3));
    o.err = fixture::read_text(err);
    return o;
}

// A disk after an Install: every check passes on it.
fixture::FatDisk installed_disk() {
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Space Alt+I Enter Enter Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
}

}  // namespace

// Output that does not reach its file is a failure (exit 2) with a message,
// never a success with a truncated result: /dev/full, a closed standard
// output, and standard error lost too.
TEST(LostOutput, IsAnErrorWithExitStatus2) {
    fixture::FatDisk d = installed_disk();
    std::string disk = "--disk " + quote(d.img);
    struct Case {
        const char* what;
        std::string args, redirect;
        bool said;   // the message reaches standard error
    } cases[] = {
        {"--help into /dev/full", "--help", ">/dev/full", true},
        {"--version with standard output closed", "--version", ">&-", true},
        {"--inspect into /dev/full", disk + " --inspect", ">/dev/full", true},
        {"--inspect --json into /dev/full", disk + " --inspect --json", ">/dev/full", true},
        {"--verify into /dev/full", disk + " --verify", ">/dev/full", true},
        {"a headless run with standard error into /dev/full", disk + " --keys Esc", ">/dev/null 2>/dev/full", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome good = zemsetup(c.args);
        EXPECT_EQ(good.code, 0) << good.err;
        Outcome lost = zemsetup(c.args, c.redirect);
        EXPECT_EQ(lost.code, 2) << lost.err;
        if (c.said) {
            EXPECT_NE(lost.err.find("zemsetup: write error on standard output: "), std::string::npos) << lost.err;
        }
    }
}

// Key scripts and images that are no regular file (or block device), and
// key scripts over 1 MB, are refused at once with what they are, in every
// mode: a FIFO nobody writes to, an endless device, a directory. A hang
// would meet the timeout (exit 124).
TEST(BoundedInput, FifosDevicesDirectoriesAndLargeScriptsAreRefusedAtOnce) {
    std::string dir = fixture::temp_dir();
    ASSERT_EQ(fixture::run({"mkfifo", dir + "/fifo"}), 0);
    ASSERT_EQ(fixture::run({"mkdir", dir + "/sub"}), 0);
    // 1 MB of spaces and then Esc is a script; one byte more is not.
    std::string one_mb(1024 * 1024 - 3, ' ');
    fixture::write_file(dir + "/limit.keys", std::vector<std::uint8_t>(one_mb.begin(), one_mb.end()));
    ASSERT_EQ(fixture::shell("printf Esc >>" + quote(dir + "/limit.keys") + " && cp " + quote(dir + "/limit.keys") +
                             " " + quote(dir + "/over.keys") + " && printf ' ' >>" + quote(dir + "/over.keys")),
              0);
    fixture::FatDisk d = installed_disk();
    std::string disk = "--disk " + quote(d.img);
    struct Case {
        const char* what;
        std::string args;
        const char* says;   // "" for a run that goes well
    } cases[] = {
        {"a FIFO as the key script", disk + " --keys-file " + quote(dir + "/fifo"), "is a FIFO"},
        {"/dev/zero as the key script", disk + " --keys-file /dev/zero", "/dev/zero is a character device"},
        {"a directory as the key script", disk + " --keys-file " + quote(dir + "/sub"), "is a directory"},
        {"a key script of 1 MB and a byte", disk + " --keys-file " + quote(dir + "/over.keys"), "larger than 1 MB"},
        {"a key script of 1 MB", disk + " --keys-file " + quote(dir + "/limit.keys"), ""},
        {"a FIFO as the disk of a run", "--disk " + quote(dir + "/fifo") + " --keys Esc", "not a disk image: a FIFO"},
        {"a FIFO as the disk of --inspect", "--disk " + quote(dir + "/fifo") + " --inspect", "not a disk image: a FIFO"},
        {"a FIFO as the disk of --verify", "--disk " + quote(dir + "/fifo") + " --verify", "not a disk image: a FIFO"},
        {"a FIFO as a floppy of --picture",
         disk + " --floppy " + quote(dir + "/fifo") + " --picture " + quote(dir + "/p.svg"), "not a disk image: a FIFO"},
        {"/dev/zero as the disk of --inspect", "--disk /dev/zero --inspect", "not a disk image: a character device"},
        {"a directory as the disk", "--disk " + quote(dir + "/sub") + " --keys Esc", "not a disk image: a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = zemsetup(c.args);
        if (*c.says) {
            EXPECT_EQ(o.code, 2) << o.err;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.code, 0) << o.err;
        }
    }
}

// Bytes from outside that are no printable ASCII reach the terminal escaped:
// an OSC title change and a CSI clear in a key script, a control byte in a
// file name.
TEST(BoundedInput, ControlBytesInMessagesAreShownEscaped) {
    std::string dir = fixture::temp_dir();
    std::string script = "Esc \x1b]0;owned\x07 \x1b[2J";
    fixture::write_file(dir + "/esc.keys", std::vector<std::uint8_t>(script.begin(), script.end()));
    struct Case {
        const char* what;
        std::string args, shown;
    } cases[] = {
        {"an unknown key in a script file", "--keys-file " + quote(dir + "/esc.keys"),
         "unknown key in the key script: \\x1b]0;owned\\x07"},
        {"an unknown key on the command line", "--keys " + quote("Esc \x1b[2J"),
         "unknown key in the key script: \\x1b[2J"},
        {"a disk's name", "--keys Esc --disk " + quote(dir + "/\x1b[2J\xc3\xa9.img"),
         "/\\x1b[2J\\xc3\\xa9.img: cannot open the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = zemsetup(c.args);
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find(c.shown), std::string::npos) << o.err;
        for (char ch : o.err) {
            auto b = static_cast<unsigned char>(ch);
            ASSERT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << "byte " << int{b} << " in: " << o.err;
        }
    }
}

// A size that would wrap round 64 bits is refused, not taken modulo 2^64
// (17179869185G is 2^64 + 1 GB).
TEST(BoundedInput, SizesThatOverflowAreRefused) {
    std::string dir = fixture::temp_dir();
    for (const std::string& args : {"--new-disk " + quote(dir + "/x.img") + " 17179869185G",
                                    "--new-disk " + quote(dir + "/x.img") + " 18446744073709551617",
                                    "--keys Esc --ramdisk 17179869185G --disk " + quote(dir + "/x.img")}) {
        SCOPED_TRACE(args);
        Outcome o = zemsetup(args);
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find("bad value for --"), std::string::npos) << o.err;
        EXPECT_FALSE(fixture::run({"test", "-e", dir + "/x.img"}) == 0) << "a disk was made";
    }
}

// The files of --screen, --screen-attr and --picture are opened before the
// run touches a disk: one that cannot be written is refused before Install
// writes anything. An existing file keeps its contents until the result is
// written, and one made for a result that never came is removed again.
TEST(BoundedInput, OutputFilesAreOpenedBeforeTheDiskIsTouched) {
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    std::vector<std::uint8_t> before = fixture::whole_file(d.img);
    std::string install = "--disk " + quote(d.img) + " --keys " + quote("Space Alt+I Enter Enter Esc");
    for (const char* option : {"--screen", "--screen-attr"}) {
        SCOPED_TRACE(option);
        Outcome o = zemsetup(install + " " + option + " /nonexistent/x");
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find("cannot write /nonexistent/x: No such file or directory"), std::string::npos) << o.err;
        EXPECT_EQ(fixture::whole_file(d.img), before) << "the disk was written";
    }
    Outcome o = zemsetup("--disk " + quote(d.img) + " --picture /nonexistent/x.svg");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("cannot write /nonexistent/x.svg"), std::string::npos) << o.err;

    std::string dir = fixture::temp_dir(), kept = dir + "/kept.txt", fresh = dir + "/fresh.txt";
    ASSERT_EQ(fixture::shell("echo old >" + quote(kept)), 0);
    o = zemsetup("--disk " + quote(dir + "/missing.img") + " --keys Esc --screen " + quote(kept) + " --screen-attr " +
                 quote(fresh));
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(fixture::read_text(kept), "old\n");
    EXPECT_NE(fixture::run({"test", "-e", fresh}), 0) << "an empty output file was left behind";
}

// A headless Install or Uninstall that fails says so: each error window's
// text on standard error after the program's name, and exit status 5 where
// the run would have ended with 0. A good Install stays 0 and silent.
TEST(HeadlessResults, AFailedInstallIsToldOnStandardErrorWithStatus5) {
    // 16 MB with 2 KB clusters, of which a filler leaves 100 KB free.
    fixture::FatDisk full = fixture::make_fat_disk(16 * 1024, 4);
    dfix::Fs fs = full.fs();
    std::size_t free_bytes = std::size_t{fs.clusters - 1} * fs.spc * 512;
    fixture::put_file(full, "/FILLER.DAT", free_bytes - 100 * 1024, 3);
    struct Case {
        const char* what;
        std::string disk, keys;
        int code;
        const char* says;   // the line on standard error, "" for none
    } cases[] = {
        {"a directory that does not exist", fixture::make_fat_disk(16 * 1024, 4).img,
         "Space Up Enter 'C:\\NOSUCH' Enter Alt+I Enter Esc Esc", 5, "zemsetup: Error opening image file\n"},
        {"a full disk", full.img, "Space Alt+I Enter Esc Esc", 5,
         "zemsetup: Insufficient disk space for image file(s).\n"},
        {"an Uninstall with nothing to delete", fixture::make_fat_disk(16 * 1024, 4).img,
         "Space Alt+U Enter Enter Esc", 5, "zemsetup: Unable to delete image file 1\nzemsetup: Unable to delete ZEM.CFG\n"},
        {"a good Install", fixture::make_fat_disk(16 * 1024, 4).img, "Space Alt+I Enter Enter Esc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = zemsetup("--disk " + quote(c.disk) + " --keys " + quote(c.keys));
        EXPECT_EQ(o.code, c.code) << o.err;
        if (*c.says) {
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.err.find("\nzemsetup: Error"), std::string::npos) << o.err;
        }
    }
}

// Without a terminal (and without keys), what is wrong with the disk is told
// first; a usable disk gets the terminal's message, and no default disk is
// made for it.
TEST(HeadlessResults, WithoutATerminalTheImagesOwnErrorComesFirst) {
    std::string dir = fixture::temp_dir();
    fixture::FatDisk good = fixture::make_fat_disk(16 * 1024, 4);
    ASSERT_EQ(fixture::shell("head -c 4096 /dev/urandom >" + quote(dir + "/noise.img")), 0);
    Outcome bad = zemsetup("--disk " + quote(dir + "/noise.img"), ">/dev/null", dir);
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("noise.img: "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("not a terminal"), std::string::npos) << bad.err;
    for (const std::string& args : {"--disk " + quote(good.img), std::string()}) {
        Outcome o = zemsetup(args, ">/dev/null", dir);
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find("standard input and output are not a terminal"), std::string::npos) << o.err;
    }
    EXPECT_NE(fixture::run({"test", "-e", dir + "/zem.img"}), 0) << "a default disk was made";
}

// An image another program holds (flock holds it as a run of this program
// does): a run that would write is refused; the checks, which only read,
// look at it as it is now and say that it is held.
TEST(HeldImages, RunsAreRefusedAndTheChecksReadWithAWarning) {
    fixture::FatDisk d = installed_disk();
    struct Case {
        const char* what;
        std::string args;
        int code;
        const char* says;
    } cases[] = {
        {"a run", "--keys Esc", 2, "the image is in use by another program (locked)"},
        {"--inspect", "--inspect", 0, "another program holds the image"},
        {"--verify", "--verify", 0, "another program holds the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        int rc = fixture::shell("flock -x " + quote(d.img) + " " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.img) + " " +
                                    c.args + " </dev/null 2>&1",
                                &out);
        EXPECT_EQ(rc, c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

// No output file replaces a disk of the run, named as it is, through a
// symbolic link, by a hard link or as standard output sent to it; a FIFO or
// a device (but /dev/null and /dev/stdout) is refused at once, before any
// disk is touched. A hang would meet the timeout (exit 124).
TEST(OutputFiles, NoneIsADiskOfTheRunAndNoneCanWait) {
    fixture::FatDisk d = installed_disk();
    std::string dir = fixture::temp_dir(), img = quote(d.img);
    ASSERT_EQ(fixture::shell("ln -s " + img + " " + quote(dir + "/link.img") + " && ln " + img + " " +
                             quote(dir + "/hard.img") + " && mkfifo " + quote(dir + "/fifo") + " && ln -s fifo " +
                             quote(dir + "/fifo.svg")),
              0);
    std::string run = "--disk " + img + " --keys Esc";
    struct Case {
        const char* what;
        std::string args, redirect;
        const char* says;   // "" for a run that goes well
    } cases[] = {
        {"--picture the disk", "--disk " + img + " --picture " + img, ">/dev/null", "--picture"},
        {"--screen through a symbolic link", run + " --screen " + quote(dir + "/link.img"), ">/dev/null", "is the disk image"},
        {"--screen-attr by a hard link", run + " --screen-attr " + quote(dir + "/hard.img"), ">/dev/null", "is the disk image"},
        {"--screen as standard output into the disk", run + " --screen /dev/stdout", "1<>" + img, "is the disk image"},
        {"--prove-keep the disk", "--disk " + img + " --prove qemu --prove-keep " + quote(dir + "/hard.img"), ">/dev/null",
         "--prove-keep"},
        {"--proof-floppy the disk", "--disk " + img + " --proof-floppy " + quote(dir + "/link.img"), ">/dev/null",
         "--proof-floppy"},
        {"--picture a FIFO", "--disk " + img + " --picture " + quote(dir + "/fifo.svg"), ">/dev/null", "is a FIFO"},
        {"--screen a FIFO", run + " --screen " + quote(dir + "/fifo"), ">/dev/null", "is a FIFO"},
        {"--screen a device", run + " --screen /dev/zero", ">/dev/null", "is a character device"},
        {"--screen /dev/null", run + " --screen /dev/null", ">/dev/null", ""},
        {"--picture /dev/stdout", "--disk " + img + " --picture /dev/stdout", ">/dev/null", ""},
    };
    std::vector<std::uint8_t> before = fixture::whole_file(d.img);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = zemsetup(c.args, c.redirect);
        if (*c.says) {
            EXPECT_EQ(o.code, 2) << o.err;
            EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.code, 0) << o.err;
        }
        EXPECT_EQ(fixture::whole_file(d.img), before) << "the disk was written";
    }
}

// Host errors are named as the host gives them, with what helps: a host file
// system that fills during Install or under --new-disk, one mounted
// read-only, and a size out of --new-disk's range. The file systems are a
// small tmpfs in a mount namespace of the test's own.
TEST(HostErrors, AreNamedWithWhatHelps) {
    Outcome range = zemsetup("--new-disk " + quote(fixture::temp_dir() + "/x.img") + " 2T");
    EXPECT_EQ(range.code, 2);
    EXPECT_NE(range.err.find("a size from 1M to 2G"), std::string::npos) << range.err;

    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    std::string dir = fixture::temp_dir(), mnt = dir + "/mnt", exe = quote(ZEM_SETUP_EXE);
    ASSERT_EQ(fixture::run({"mkdir", mnt}), 0);
    // Root makes the namespace itself (a user namespace cannot be had in a
    // chroot); another user maps itself to root in one of its own.
    const std::string unshare = ::geteuid() == 0 ? "unshare -m " : "unshare -rm ";
    std::string probe;
    if (fixture::shell(unshare + "sh -c " + quote("mount -t tmpfs -o size=256k none " + quote(mnt)), &probe) != 0)
        GTEST_SKIP() << "no mount namespace here (" << unshare << "): " << probe;
    std::string m = quote(mnt), disk = quote(mnt + "/d.img");
    std::string script = "mount -t tmpfs -o size=256k none " + m + " && cp --sparse=always " + quote(d.img) + " " + disk +
                         " && { " + exe + " --disk " + disk + " --keys 'Space Alt+I Enter Enter Esc'; echo rc=$?; " +
                         exe + " --new-disk " + quote(mnt + "/n.img") + " 32M; echo rc=$?; mount -o remount,ro " + m +
                         " && " + exe + " --disk " + disk + " --keys Esc; echo rc=$?; }";
    std::string out;
    fixture::shell(unshare + "sh -c " + quote(script) + " 2>&1", &out);
    for (const char* says : {
             "d.img: a write to the image failed (No space left on device); the host's file system is full: free space",
             "n.img: cannot write the new disk: No space left on device; the host's file system is full",
             "d.img: the image cannot be written (Read-only file system), and Install and Uninstall write to it; remount "
             "its file system read-write",
         })
        EXPECT_NE(out.find(says), std::string::npos) << out;
    EXPECT_EQ(out.find("chmod"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=5\n"), std::string::npos) << out;
}

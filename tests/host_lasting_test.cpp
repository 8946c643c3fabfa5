// What a run leaves on the host is lasting and whole: the image is flushed
// before success is said, a new disk appears under its name only when it is
// complete, and the signals that end a run wait until the disk is consistent.
// Seen from outside, through strace and real signals.
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tmuxfix::quote;

// The system calls of a run of zemsetup with `args` (quoted for sh), as
// strace -f records those named in `calls`; one line each, without the pid.
std::vector<std::string> traced(const std::string& args, const std::string& calls, const std::string& cwd,
                                int* code = nullptr) {
    std::string log = fixture::temp_dir() + "/trace";
    std::string out;
    int rc = fixture::shell("cd " + quote(cwd) + " && timeout -k 5 120 strace -f -qq -o " + quote(log) +
                                " -e trace=" + calls + " " + quote(ZEM_SETUP_EXE) + " " + args + " </dev/null >/dev/null",
                            &out);
    if (code) *code = rc;
    EXPECT_NE(rc, 127) << "strace is missing: " << out;
    std::vector<std::string> lines;
    std::istringstream in(fixture::read_text(log));
    for (std::string line; std::getline(in, line);) {
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) lines.push_back(line.substr(line.find_first_not_of(' ', sp)));
    }
    EXPECT_FALSE(lines.empty()) << out;
    return lines;
}

bool starts(const std::string& line, const std::string& call) { return line.rfind(call + "(", 0) == 0; }

// The indexes of the lines of a call.
std::vector<std::size_t> lines_of(const std::vector<std::string>& lines, const std::string& call) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts(lines[i], call)) at.push_back(i);
    return at;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l.substr(0, 160) + "\n";
    return all;
}

}  // namespace

// A run that wrote flushes the image (fdatasync) after its last write and
// before it ends; a run that wrote nothing costs no flush. On a dynamic VHD
// each new block's footer, data and bitmap are flushed before the table
// entry that makes the block part of the disk (a 4-byte write), so that a
// power loss leaves a valid file.
TEST(Flush, TheImageIsFlushedBeforeTheRunEndsAndBeforeAVhdBlockIsLinked) {
    std::string dir = fixture::temp_dir();
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    // The VHD (of 2 MB blocks) gets a file of 3.6 MB first: the image file
    // then runs on into its third block, which is not allocated yet.
    std::string vhd = dir + "/d.vhd", raw = dir + "/v.img", fill = dir + "/fill.bin", out;
    fixture::write_file(fill, fixture::pattern((3 << 20) + (600 << 10), 1));
    ASSERT_EQ(fixture::shell(quote(ZEM_SETUP_EXE) + " --new-disk " + quote(raw) + " 32M", &out), 0) << out;
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(fixture::mtools_image(raw, 63)) + " " + quote(fill) + " ::/FILL.DAT", &out), 0)
        << out;
    ASSERT_EQ(fixture::shell("qemu-img convert -f raw -O vpc -o subformat=dynamic " + quote(raw) + " " + quote(vhd), &out), 0)
        << out;
    const std::string install = quote("Space Alt+I Enter Enter Esc");
    struct Case {
        const char* what;
        std::string image, keys;
        bool writes;
    } cases[] = {
        {"Install on a raw image", d.img, install, true},
        {"Install on a dynamic VHD", vhd, install, true},
        {"a run that only quits", d.img, quote("Esc"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        std::vector<std::string> t =
            traced("--disk " + quote(c.image) + " --keys " + c.keys, "pwrite64,fdatasync,exit_group", dir, &code);
        EXPECT_EQ(code, 0);
        std::vector<std::size_t> writes = lines_of(t, "pwrite64"), flushes = lines_of(t, "fdatasync");
        if (!c.writes) {
            EXPECT_TRUE(writes.empty() && flushes.empty()) << joined(t);
            continue;
        }
        ASSERT_FALSE(writes.empty());
        ASSERT_FALSE(flushes.empty()) << joined(t);
        EXPECT_GT(flushes.back(), writes.back()) << joined(t);
        EXPECT_NE(t[flushes.back()].find("= 0"), std::string::npos) << t[flushes.back()];
        int links = 0;
        for (std::size_t w : writes) {
            if (!std::regex_search(t[w], std::regex(", 4, \\d+\\) += 4$"))) continue;
            ++links;
            EXPECT_TRUE(starts(t[w - 1], "fdatasync")) << "no flush before the table entry:\n" << t[w - 1] << "\n" << t[w];
        }
        if (c.image == vhd) {
            EXPECT_GT(links, 0) << "no block was allocated:\n" << joined(t);
        }
    }
}

// --new-disk writes the disk under a name of its own in the same directory,
// flushes it, and then renames it into place without replacing anything:
// its name never stands for a half-made disk. A file of that name is left
// as it is.
TEST(Flush, ANewDiskIsWrittenAsideFlushedAndRenamedIntoPlace) {
    std::string dir = fixture::temp_dir();
    int code = -1;
    std::vector<std::string> t = traced("--new-disk n.img 64M", "openat,pwrite64,fdatasync,rename,renameat2,link",
                                        dir, &code);
    EXPECT_EQ(code, 0);
    std::smatch m;
    std::size_t open_at = t.size(), rename_at = t.size();
    std::string temp;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::regex_search(t[i], m, std::regex("^openat\\(AT_FDCWD, \"(\\.n\\.img\\.[A-Za-z0-9]{6})\", O_RDWR"))) {
            open_at = i;
            temp = m[1];
        }
        if (!temp.empty() && starts(t[i], "renameat2") && t[i].find("\"" + temp + "\", AT_FDCWD, \"n.img\"") != std::string::npos)
            rename_at = i;
        EXPECT_EQ(t[i].find("\"n.img\", O_"), std::string::npos) << "the final name was opened: " << t[i];
    }
    ASSERT_LT(open_at, t.size()) << joined(t);
    ASSERT_LT(rename_at, t.size()) << joined(t);
    std::vector<std::size_t> flushes = lines_of(t, "fdatasync"), writes = lines_of(t, "pwrite64");
    ASSERT_FALSE(flushes.empty());
    EXPECT_TRUE(flushes.front() > writes.back() && flushes.front() < rename_at) << joined(t);
    EXPECT_NE(t[rename_at].find("RENAME_NOREPLACE"), std::string::npos) << t[rename_at];
    std::string report;
    EXPECT_EQ(fixture::fsck(dir + "/n.img", 63, &report), 0) << report;
    EXPECT_EQ(fixture::shell("ls -A " + quote(dir), &report), 0);
    EXPECT_EQ(report, "n.img\n") << "a temporary file was left";

    // Over an existing file: refused, the file untouched, nothing left beside it.
    ASSERT_EQ(fixture::shell("printf keep >" + quote(dir + "/k.img")), 0);
    EXPECT_EQ(fixture::shell("cd " + quote(dir) + " && " + quote(ZEM_SETUP_EXE) + " --new-disk k.img 8M", &report), 2);
    EXPECT_NE(report.find("k.img: the file exists"), std::string::npos) << report;
    EXPECT_EQ(fixture::read_text(dir + "/k.img"), "keep");
    EXPECT_EQ(fixture::shell("ls -A " + quote(dir), &report), 0);
    EXPECT_EQ(report, "k.img\nn.img\n");
}

// Another program writes to the image while this one has it attached
// (mtools takes no lock): the emulated DOS reads the drive again before it
// writes, and never writes from what it held before.
#include "platform/disks/disks.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::quote;
using namespace std::chrono_literals;

bool put(const char* path, const Bytes& data) {
    DosFile* f = dos_fopen(path, "wb");
    if (!f) return false;
    bool ok = dos_fwrite(data.data(), 1, data.size(), f) == data.size();
    return dos_fclose(f) == 0 && ok;
}

// The files mtools put on the disk are as they were, and none shares a
// cluster with another file or with `ours`.
void expect_intact(const fixture::FatDisk& d, const std::vector<std::string>& theirs, const std::vector<std::string>& ours) {
    std::set<std::uint32_t> used;
    std::vector<std::string> all = theirs;
    all.insert(all.end(), ours.begin(), ours.end());
    for (const std::string& f : all)
        for (std::uint32_t c : fixture::clusters(d, f)) EXPECT_TRUE(used.insert(c).second) << f << " shares cluster " << c;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(fixture::get_file(d, theirs[i]), fixture::pattern(20000 + 3000 * i, static_cast<unsigned>(i))) << theirs[i];
    std::string report;
    EXPECT_EQ(fixture::fsck(d.img, d.start, &report), 0) << report;
}

}  // namespace

// Between two writes of this program, mtools adds files, deletes one and
// renames one. The next writes (a delete, a new file, attributes, a file
// rewritten) take what the disk holds now: nothing of the other program's
// is freed, overwritten or shared. Also when the other program puts the
// file's modification time back afterwards (as cp -p, rsync -t or touch -r
// do): the change of its status time still tells.
TEST(OtherWriters, WhatAnotherProgramWroteIsReadAgainBeforeTheNextWrite) {
    for (bool time_put_back : {false, true}) {
        SCOPED_TRACE(time_put_back ? "modification time put back" : "as mtools leaves it");
        fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
        fixture::put_file(d, "/OLD.DAT", 9000, 7);
        fixture::put_file(d, "/GONE.DAT", 9000, 8);
        fixture::attach(d.img);
        ASSERT_TRUE(put("C:\\MINE.DAT", fixture::pattern(5000, 1)));   // the drive is mounted, its FAT held
        // A while later the DOS answers from what it holds (free space): it
        // has then seen the image unchanged for longer than its timestamps'
        // granularity, and takes the file's times as the proof from there on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Regs space{};
        space.ah = 0x36;
        space.dl = 3;
        int86(0x21, space);
        ASSERT_NE(space.ax, 0xFFFF);
        std::string reference = d.img + ".time";
        ASSERT_EQ(fixture::run({"touch", "-r", d.img, reference}), 0);
        // The other program, meanwhile.
        std::vector<std::string> theirs;
        for (unsigned i = 0; i < 5; ++i) {
            theirs.push_back("/T" + std::to_string(i) + ".DAT");
            fixture::put_file(d, theirs.back(), 20000 + 3000 * i, i);
        }
        ASSERT_EQ(fixture::mtools("mdel -i " + quote(d.m()) + " ::/GONE.DAT"), 0);
        ASSERT_EQ(fixture::mtools("mren -i " + quote(d.m()) + " ::/OLD.DAT ::/RENAMED.DAT"), 0);
        if (time_put_back) {
            ASSERT_EQ(fixture::run({"touch", "-r", reference, d.img}), 0);
        }
        // This program writes again.
        EXPECT_EQ(dos_remove("C:\\MINE.DAT"), 0);
        ASSERT_TRUE(put("C:\\NEW.DAT", fixture::pattern(60000, 2)));
        ASSERT_TRUE(put("C:\\NEW.DAT", fixture::pattern(70000, 3)));   // rewritten: its clusters freed first
        Regs r{};
        r.ah = 0x43;
        r.al = 0x01;
        r.cx = 0x01;
        r.ptr = const_cast<char*>("C:\\NEW.DAT");
        int86(0x21, r);
        EXPECT_EQ(r.cflag, 0);
        // OLD.DAT is gone under that name: what is held of the directory is
        // not what the disk holds.
        EXPECT_EQ(dos_fopen("C:\\OLD.DAT", "r+b"), nullptr);
        pc::detach_disks();
        EXPECT_EQ(fixture::get_file(d, "/NEW.DAT"), fixture::pattern(70000, 3));
        EXPECT_EQ(fixture::get_file(d, "/RENAMED.DAT"), fixture::pattern(9000, 7));
        EXPECT_FALSE(fixture::has_file(d, "/MINE.DAT"));
        EXPECT_FALSE(fixture::has_file(d, "/GONE.DAT"));
        expect_intact(d, theirs, {"/NEW.DAT", "/RENAMED.DAT"});
    }
}

// The interactive case, in a real terminal: the form stays open after an
// Install while mtools copies five files onto the image; then Uninstall and
// a second Install in the same run. The files are intact, the disk is clean,
// and the image file and ZEM.CFG share no cluster with them.
TEST(OtherWriters, MtoolsBetweenTwoCommandsOfOneRunInATerminal) {
    ASSERT_TRUE(tmuxfix::have_tool("tmux")) << "tmux is needed for this test and is missing";
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    std::string dir = fixture::temp_dir();
    tmuxfix::Tmux t;
    t.start({"sh", "-c",
             "env TERM=tmux-256color LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.img) +
                 "; echo \"exit=$?\"; exec sleep 600"},
            dir);
    auto install = [&t] {
        t.keys({"M-i"});
        ASSERT_TRUE(t.wait_for_text("ESC = exit, Enter = continue")) << t.capture();
        t.keys({"Enter"});
        ASSERT_TRUE(t.wait_for_text("Installation complete", 20s)) << t.capture();
        t.keys({"Enter"});
        ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("Installation complete") == std::string::npos; }));
    };
    ASSERT_TRUE(t.wait_past_geometry("found in this directory")) << t.capture();
    t.keys({"Space"});
    ASSERT_TRUE(t.wait_for_text("Arrow keys select, Enter to edit")) << t.capture();
    install();
    std::vector<std::string> theirs;
    for (unsigned i = 0; i < 5; ++i) {
        theirs.push_back("/T" + std::to_string(i) + ".DAT");
        fixture::put_file(d, theirs.back(), 20000 + 3000 * i, i);
    }
    t.keys({"M-u"});
    ASSERT_TRUE(t.wait_for_text("from the specified directory.")) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text("Image file 1 deleted")) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("Image file 1 deleted") == std::string::npos; }));
    install();
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for_text("exit=0")) << t.capture();
    expect_intact(d, theirs, {"/ZEM1.IMG", "/ZEM.CFG"});
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", d.img, "--inspect"}, &out), 0) << out;
}

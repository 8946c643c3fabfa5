// The set-up program in a real terminal (tmux on a private socket): the form
// on the default image started with ./run, an Install, Quit, the terminal
// given back, next to no CPU while it waits for a key; Alt+I in the forms
// terminals send it; a terminal too small; a terminal without colours.
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <regex>

#include <sstream>
#include <unistd.h>

using namespace tmuxfix;

namespace {

// CPU ticks (user + system) of a process so far.
long cpu_ticks(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace

TEST(SetupInTheTerminal, InstallOnTheDefaultImageThenQuit) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    Tmux t;
    // ./run builds first (nothing to do by now) and then starts the program here.
    t.start({"sh", "-c", "env TERM=tmux-256color LANG=C.UTF-8 " + quote(std::string(ZEM_SOURCE_DIR) + "/run") +
                             "; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
            dir);
    ASSERT_TRUE(t.wait_for_text("found in this directory", 120s)) << t.capture();   // no ZEM.CFG yet
    t.keys({"Space"});
    ASSERT_TRUE(t.wait_for_text("Arrow keys select, Enter to edit")) << t.capture();
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("found in this directory") == std::string::npos; }));
    std::string form = t.capture();
    EXPECT_NE(form.find("Quil ZEM Configuration Program version 1.0"), std::string::npos) << form;
    EXPECT_NE(form.find("Interval between saves (0-60 minutes): 10"), std::string::npos) << form;
    EXPECT_NE(form.find("One or two image files: 1"), std::string::npos) << form;
    EXPECT_NE(form.find("Full path for image files: C:"), std::string::npos) << form;
    EXPECT_NE(form.find("┌──"), std::string::npos) << form;
    // The interval field is highlighted: black on white (bright white is the
    // form's background colour only in the 16-colour form).
    auto cells = parse_capture(t.capture(true));
    ASSERT_GT(cells.size(), 7u);
    ASSERT_GT(cells[7].size(), 53u);
    EXPECT_EQ(cells[7][53].glyph, "1");
    EXPECT_EQ(cells[7][53].bg, 7);
    EXPECT_EQ(cells[7][53].fg, 4);
    EXPECT_EQ(cells[8][53].bg, 4);   // blue background of the form

    // Waiting for a key on the form blocks: well under half a core, also on
    // a loaded machine (bench/wait_bench measures the share itself).
    std::string shell = t.display("#{pane_pid}");
    int pid = std::atoi(read_text("/proc/" + shell + "/task/" + shell + "/children").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(read_text("/proc/" + std::to_string(pid) + "/comm"), "zemsetup\n");
    long before = cpu_ticks(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(pid) - before;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double percent = 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("CPU while the form waits for a key: %.1f %% (%ld ticks in %.2f s)\n", percent, used, seconds);
    EXPECT_LT(percent, 50.0);

    t.keys({"M-i"});
    ASSERT_TRUE(t.wait_for_text("ESC = exit, Enter = continue")) << t.capture();
    EXPECT_NE(t.capture().find("This option will save your changes to"), std::string::npos);
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text("Installation complete", 20s)) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("Installation complete") == std::string::npos; }));
    auto sent = Clock::now();
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for_text("exit=0")) << t.capture();
    std::printf("Esc to exit: %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    EXPECT_EQ(t.display("#{alternate_on}"), "0");
    expect_shell_works(t);

    // The default image holds what Install made, and is clean.
    std::string img = dir + "/zem.img", m = fixture::mtools_image(img, 63), out;
    EXPECT_EQ(fixture::mtools("mdir -a -i " + quote(m) + " ::", &out), 0);
    EXPECT_NE(out.find("ZEM1     IMG"), std::string::npos) << out;
    EXPECT_NE(out.find("ZEM      CFG"), std::string::npos) << out;
    EXPECT_EQ(fixture::fsck(img, 63, &out), 0) << out;
}

namespace {

// zemsetup itself in the pane, on `img`, with TERM=`term`; then a shell that
// prints its exit status.
void start_setup(Tmux& t, const std::string& dir, const std::string& term, const std::string& img) {
    t.start({"sh", "-c",
             "env TERM=" + term + " LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk " + quote(img) +
                 "; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
            dir);
}

// A new 8 MB hard-disk image in `dir`.
std::string new_image(const std::string& dir) {
    std::string img = dir + "/c.img", error;
    EXPECT_TRUE(pc::create_disk_image(img, 8ull << 20, error)) << error;
    return img;
}

// Past the notice of the missing ZEM.CFG, to the form.
void to_the_form(Tmux& t) {
    ASSERT_TRUE(t.wait_for_text("found in this directory")) << t.capture();
    t.keys({"Space"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) {
        return s.find("Arrow keys select") != std::string::npos && s.find("found in this directory") == std::string::npos;
    })) << t.capture();
}

}  // namespace

TEST(SetupInTheTerminal, AltIOpensInstallAsEscPrefixAsTheEighthBitAndAsItsUtf8Character) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    std::string img = new_image(dir);
    Tmux t;
    start_setup(t, dir, "tmux-256color", img);
    to_the_form(t);
    struct Form {
        const char* name;
        std::vector<std::string> send;   // send-keys arguments
    };
    const Form forms[] = {
        {"ESC i", {"M-i"}},
        {"the byte E9h", {"-H", "e9"}},
        {"U+00E9 in UTF-8", {"-l", "\u00e9"}},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        t.keys(f.send);
        ASSERT_TRUE(t.wait_for_text("This option will save your changes to")) << t.capture();
        t.keys({"Escape"});
        ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("This option will save") == std::string::npos; }))
            << t.capture();
    }
    std::this_thread::sleep_for(100ms);   // an Esc is a key of its own only when nothing follows it at once
    t.keys({"Escape"});
    EXPECT_TRUE(t.wait_for_line("exit=0")) << t.capture();
}

TEST(SetupInTheTerminal, KeysTypedWhileTheTerminalIsTooSmallChangeNothing) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    std::string img = new_image(dir);
    Tmux t;
    start_setup(t, dir, "tmux-256color", img);
    to_the_form(t);
    auto before = fixture::whole_file(img);

    t.tmux({"resize-window", "-x", "60", "-y", "20"});
    ASSERT_TRUE(t.wait_for_text("Enlarge the")) << t.capture();
    t.keys({"M-i"});
    t.keys({"Enter"});
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return flat(s).find("(3 ignored so far)") != std::string::npos; }))
        << t.capture();
    EXPECT_TRUE(fixture::whole_file(img) == before) << "the image changed while the note showed";

    t.tmux({"resize-window", "-x", "80", "-y", "25"});
    ASSERT_TRUE(t.wait_for_text("Arrow keys select")) << t.capture();
    EXPECT_EQ(t.capture().find("This option will save"), std::string::npos) << t.capture();
    EXPECT_TRUE(fixture::whole_file(img) == before) << "the image changed after the resize";

    // At 80x25 the same keys install.
    t.keys({"M-i"});
    ASSERT_TRUE(t.wait_for_text("This option will save your changes to")) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text("Installation complete", 20s)) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("Installation complete") == std::string::npos; }));
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    EXPECT_TRUE(fixture::whole_file(img) != before);
}

// The note offers a way out that touches nothing: Ctrl+C ends the run there,
// with the Install window open behind it, and the image is as it was.
TEST(SetupInTheTerminal, CtrlCLeavesFromTheTooSmallNoteWithoutTouchingTheDisk) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    std::string img = new_image(dir);
    Tmux t;
    start_setup(t, dir, "tmux-256color", img);
    to_the_form(t);
    auto before = fixture::whole_file(img);
    t.keys({"M-i"});
    ASSERT_TRUE(t.wait_for_text("This option will save your changes to")) << t.capture();

    t.tmux({"resize-window", "-x", "60", "-y", "20"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) {
        return flat(s).find("or press Ctrl+C to leave zemsetup now without touching the disk") != std::string::npos;
    })) << t.capture();
    t.keys({"Enter"});   // would confirm the Install
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return flat(s).find("(1 ignored so far)") != std::string::npos; }))
        << t.capture();
    t.keys({"C-c"});
    ASSERT_TRUE(t.wait_for_line("exit=130")) << t.capture();
    // The line after the run, wrapped at 60 columns.
    std::string said = flat(t.capture());
    for (std::size_t at; (at = said.find("  ")) != std::string::npos;) said.erase(at, 1);
    EXPECT_NE(said.find("zemsetup: left with Ctrl+C while the terminal had 60 columns and 20 rows; nothing more was "
                        "written to the disk"),
              std::string::npos)
        << t.capture();
    EXPECT_EQ(t.display("#{alternate_on}"), "0");
    EXPECT_TRUE(fixture::whole_file(img) == before) << "the image changed";
}

TEST(SetupInTheTerminal, WithoutColoursTheHighlightedFieldIsReverseVideo) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    std::string img = new_image(dir);
    Tmux t;
    start_setup(t, dir, "vt100", img);
    to_the_form(t);
    auto cells = parse_capture(t.capture(true));
    ASSERT_GT(cells.size(), 9u);
    ASSERT_GT(cells[8].size(), 53u);
    // The interval field (row 7) is highlighted; the count below it, the
    // label beside it and the box are not.
    EXPECT_EQ(cells[7][53].glyph, "1");
    EXPECT_TRUE(cells[7][53].reverse);
    EXPECT_TRUE(cells[7][54].reverse);
    EXPECT_FALSE(cells[8][53].reverse);
    EXPECT_FALSE(cells[7][14].reverse);
    EXPECT_FALSE(cells[5][10].reverse);
    t.keys({"Down"});
    ASSERT_TRUE(t.wait_for([&](const std::string&) {
        auto now = parse_capture(t.capture(true));
        return now.size() > 8 && now[8].size() > 53 && now[8][53].reverse && !now[7][53].reverse;
    })) << t.capture(true);
    t.keys({"Escape"});
    EXPECT_TRUE(t.wait_for_line("exit=0")) << t.capture();
}

// A disk whose geometry comes with a warning (an sfdisk table over a boot
// sector of mkfs.fat's own defaults): before the form, the geometry line and
// the warnings on a screen of their own. Esc there leaves with the image as
// it was; any other key goes on to the form, drawn as always. A disk without
// a warning goes straight to the form.
TEST(SetupInTheTerminal, AGeometryWithAWarningIsShownBeforeTheForm) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir(), img = dir + "/sf.img", out;
    ASSERT_EQ(fixture::shell("truncate -s 64M " + quote(img) + " && echo 'start=2048, type=06' | sfdisk -q " +
                                 quote(img) + " && mkfs.fat -F 16 --offset 2048 " + quote(img) + " >/dev/null",
                             &out),
              0)
        << out;
    std::vector<std::uint8_t> before = fixture::whole_file(img);
    // The disks are named as the user in that directory would name them: the
    // lines then wrap alike wherever the test's directory is.
    auto shows_geometry = [](const std::string& s) {
        std::string f = flat(s);
        return f.find("BIOS geometry 130/16/63") != std::string::npos &&
               f.find("warning: " ) != std::string::npos && f.find("the image names other geometries than the map's") != std::string::npos &&
               f.find("Any key goes on to the form; Esc leaves without touching the disks.") != std::string::npos;
    };
    {
        SCOPED_TRACE("Esc");
        Tmux t;
        t.start({"sh", "-c",
                 "env TERM=tmux-256color LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk sf.img 2>err; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
                dir);
        ASSERT_TRUE(t.wait_for(shows_geometry)) << t.capture();
        EXPECT_EQ(t.capture().find("Arrow keys select"), std::string::npos);
        t.keys({"Escape"});
        ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
        expect_shell_works(t);
        EXPECT_EQ(fixture::whole_file(img), before);
        // The lines stay on standard error, where the terminal shows them
        // after the run.
        std::string err = read_text(dir + "/err");
        EXPECT_NE(err.find("zemsetup: disk 80h (sf.img): BIOS geometry 130/16/63"), std::string::npos) << err;
        EXPECT_NE(err.find("zemsetup: left with Esc before the form; nothing was written"), std::string::npos) << err;
    }
    {
        SCOPED_TRACE("a key");
        Tmux t;
        start_setup(t, dir, "tmux-256color", "sf.img");
        ASSERT_TRUE(t.wait_for(shows_geometry)) << t.capture();
        t.keys({"Enter"});
        // The key is not handed on: the program's own first screen waits.
        to_the_form(t);
        std::string form = t.capture();
        EXPECT_NE(form.find("Quil ZEM Configuration Program version 1.0"), std::string::npos) << form;
        EXPECT_NE(form.find("Full path for image files: C:"), std::string::npos) << form;
        EXPECT_EQ(flat(form).find("BIOS geometry"), std::string::npos) << form;
        t.keys({"Escape"});
        ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    }
    {
        // Two such disks are more than the terminal's rows: the scroll keys
        // move through them, and only another key goes on to the form.
        SCOPED_TRACE("scrolling");
        std::string second = dir + "/sf2.img";
        ASSERT_EQ(fixture::run({"cp", img, second}), 0);
        Tmux t;
        t.start({"sh", "-c",
                 "env TERM=tmux-256color LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk sf.img --disk sf2.img; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
                dir);
        const std::string title = "The disks, and the BIOS geometry in which Install will map the image files:";
        ASSERT_TRUE(t.wait_for_text("Up, Down, PgUp, PgDn, Home, End: more of the text above.")) << t.capture();
        EXPECT_NE(t.capture().find(title), std::string::npos) << t.capture();
        t.keys({"End"});
        ASSERT_TRUE(t.wait_for([&](const std::string& s) {
            return s.find(title) == std::string::npos && flat(s).find("disk 81h (sf2.img)") != std::string::npos;
        })) << t.capture();
        t.keys({"Home"});
        ASSERT_TRUE(t.wait_for_text(title)) << t.capture();
        // Keys typed in one burst are each taken: the scroll keys, then
        // the key that goes on.
        t.keys({"PPage", "Up", "Down", "Space"});
        to_the_form(t);
        t.keys({"Escape"});
        ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    }
    {
        SCOPED_TRACE("no warning");
        Tmux t;
        start_setup(t, dir, "tmux-256color", new_image(dir));
        to_the_form(t);
        t.keys({"Escape"});
        ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    }
}

// In the terminal the form says what Install did, as always; what the user
// must still do (make the missing directory) is said on stderr once the
// terminal is restored, without the headless run's lines for each file.
TEST(SetupInTheTerminal, AfterTheRunANoteSaysWhatIsLeftToDo) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    std::string img = new_image(dir);
    Tmux t;
    t.start({"sh", "-c",
             "env TERM=tmux-256color LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk " + quote(img) +
                 " 2>err; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
            dir);
    to_the_form(t);
    t.keys({"Down", "Down", "Enter"});
    // The path is typed once its field is open for editing (emptied).
    ASSERT_TRUE(t.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex("Full path for image files: +\xE2\x94\x82"));
    })) << t.capture();
    t.text("C:\\NOSUCH");
    t.keys({"Enter"});
    t.keys({"M-i"});
    ASSERT_TRUE(t.wait_for_text("This option will save your changes to")) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text("Error opening image file")) << t.capture();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("Error opening image file") == std::string::npos; }))
        << t.capture();
    std::this_thread::sleep_for(100ms);   // an Esc is a key of its own only when nothing follows it at once
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    std::string err = read_text(dir + "/err");
    EXPECT_NE(err.find("zemsetup: there is no directory C:\\NOSUCH; "), std::string::npos) << err;
    EXPECT_NE(err.find("make it with mmd -i "), std::string::npos) << err;
    EXPECT_EQ(err.find("zemsetup: wrote "), std::string::npos) << err;
}

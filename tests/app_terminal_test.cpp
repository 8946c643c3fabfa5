// The set-up program in a real terminal (tmux on a private socket), started
// with ./run: the form on the default image, an Install, Quit, the terminal
// given back, and next to no CPU while it waits for a key.
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

using namespace tmuxfix;

namespace {

// CPU ticks (user + system) of a process so far.
long cpu_ticks(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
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
    int pid = std::atoi(read_file("/proc/" + shell + "/task/" + shell + "/children").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "zemsetup\n");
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
    EXPECT_EQ(fixture::mtools("mdir -a -i '" + m + "' ::", &out), 0);
    EXPECT_NE(out.find("ZEM1     IMG"), std::string::npos) << out;
    EXPECT_NE(out.find("ZEM      CFG"), std::string::npos) << out;
    EXPECT_EQ(fixture::fsck(img, 63, &out), 0) << out;
}

// The terminal front end end to end, in a real terminal: tmux on a private
// socket runs the echo program (tests/terminal_echo.cpp) or zemsetup itself,
// sends keys, and reads the pane back with its colours.
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tmuxfix;

// The echo program in sh in the pane; after it ends the shell prints its exit
// status and an interactive shell takes over the terminal.
std::vector<std::string> echo_command(const std::string& term, const std::string& pid_file) {
    return {"sh", "-c",
            "env TERM=" + term + " LANG=C.UTF-8 " + quote(TERMINAL_ECHO_EXE) + " --pid-file " + quote(pid_file) +
                " --stop-file " + quote(pid_file + ".stop") + "; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"};
}

struct Expected {
    const char* glyph;
    int row, col;
    int fg8, fg16, bg;   // foreground with 8 and with 16 colours
    bool bold8, blink;
};

}  // namespace

class TerminalPattern : public testing::TestWithParam<std::string> {};

TEST_P(TerminalPattern, DrawsGlyphsColoursBlinkAndTheCursor) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    const std::string term = GetParam();
    const bool sixteen = term != "screen";
    std::string dir = fixture::temp_dir();
    Tmux t;
    t.start(echo_command(term, dir + "/pid"), dir);
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();

    const Expected cells[] = {
        {"Z", 0, 2, 7, 15, 4, true, false},        // 1Fh title
        {"\u2554", 2, 2, 3, 11, 4, true, false},   // 1Eh box: ╔
        {"\u2550", 2, 3, 3, 11, 4, true, false},   // ═
        {"\u2557", 2, 11, 3, 11, 4, true, false},  // ╗
        {"\u2551", 3, 2, 3, 11, 4, true, false},   // ║
        {"\u263A", 3, 4, 3, 11, 4, true, false},   // 01h ☺
        {"\u25BA", 3, 5, 3, 11, 4, true, false},   // 10h ►
        {"\u2502", 3, 6, 3, 11, 4, true, false},   // B3h │
        {"\u2593", 3, 7, 3, 11, 4, true, false},   // B2h ▓
        {"\u2588", 3, 8, 3, 11, 4, true, false},   // DBh █
        {"\u00A0", 3, 9, 3, 11, 4, true, false},   // FFh no-break space
        {"\u255D", 4, 11, 3, 11, 4, true, false},  // ╝
        {"R", 6, 2, 3, 11, 1, true, false},        // 4Eh yellow on red
        {"B", 6, 8, 2, 10, 0, true, true},         // 8Ah blinking light green
        {"C", 6, 16, 0, 0, 6, false, false},       // 30h black on cyan
        {"B", 6, 22, 4, 12, 0, true, false},       // 09h light blue
        {"G", 6, 28, 7, 7, 0, false, false},       // 07h
        {"M", 6, 34, 7, 15, 5, true, false},       // 5Fh white on magenta
    };
    auto rows = parse_capture(t.capture(true));
    for (const Expected& e : cells) {
        SCOPED_TRACE(std::string("cell ") + std::to_string(e.row) + "," + std::to_string(e.col) + " on " + term);
        ASSERT_LT(static_cast<std::size_t>(e.row), rows.size());
        ASSERT_LT(static_cast<std::size_t>(e.col), rows[e.row].size());
        const Cell& c = rows[e.row][e.col];
        EXPECT_EQ(c.glyph, e.glyph);
        EXPECT_EQ(c.fg, sixteen ? e.fg16 : e.fg8);
        EXPECT_EQ(c.bg, e.bg);
        EXPECT_EQ(c.bold, !sixteen && e.bold8);
        EXPECT_EQ(c.blink, e.blink);
    }

    // The cursor is where the BIOS has it, and hidden when the BIOS hides it.
    EXPECT_EQ(t.display("#{cursor_x},#{cursor_y} #{cursor_flag}"), "10,8 1");
    t.text("h");
    EXPECT_TRUE(t.wait_for_text("key 01 ch=68"));
    EXPECT_TRUE(t.wait_for([&](const std::string&) { return t.display("#{cursor_flag}") == "0"; }));
    t.text("n");
    EXPECT_TRUE(t.wait_for_text("key 02 ch=6E"));
    EXPECT_TRUE(t.wait_for([&](const std::string&) { return t.display("#{cursor_x},#{cursor_y} #{cursor_flag}") == "10,8 1"; }));
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalPattern, testing::Values("screen", "tmux-256color"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             return p.param == "screen" ? std::string("EightColours") : std::string("SixteenColours");
                         });

TEST(TerminalEndToEnd, KeysArriveAsDosKeyCodes) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    Tmux t;
    t.start(echo_command("tmux-256color", dir + "/pid"), dir);
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();

    struct Batch {
        std::vector<std::vector<std::string>> sends;   // send-keys calls; "-l" first for text
        std::vector<const char*> lines;                // what the program shows, from the next key on
    };
    const Batch batches[] = {
        {{{"M-i", "M-u", "F1", "Up"}, {"Escape"}, {"-l", "Hi"}, {"C-c", "C-Home", "C-Right", "C-End", "C-Left"}},
         {"ch=00 scan=17 shift=08", "ch=00 scan=16 shift=08", "ch=00 scan=3B shift=00", "ch=00 scan=48 shift=00",
          "ch=1B scan=01 shift=00", "ch=48 scan=23 shift=02", "ch=69 scan=17 shift=00", "ch=03 scan=2E shift=04",
          "ch=00 scan=77 shift=04", "ch=00 scan=74 shift=04", "ch=00 scan=75 shift=04", "ch=00 scan=73 shift=04"}},
        {{{"S-F1", "BTab", "BSpace", "Tab", "Enter", "Home", "End", "PPage", "NPage", "IC", "DC", "F5", "C-a"}},
         {"ch=00 scan=54 shift=02", "ch=00 scan=0F shift=02", "ch=08 scan=0E shift=00", "ch=09 scan=0F shift=00",
          "ch=0D scan=1C shift=00", "ch=00 scan=47 shift=00", "ch=00 scan=4F shift=00", "ch=00 scan=49 shift=00",
          "ch=00 scan=51 shift=00", "ch=00 scan=52 shift=00", "ch=00 scan=53 shift=00", "ch=00 scan=3F shift=00",
          "ch=01 scan=1E shift=04"}},
    };
    int n = 0;
    for (const Batch& b : batches) {
        int sent = n;
        for (const auto& send : b.sends) {
            if (send[0] == "-l") t.text(send[1]);
            else t.keys(send);
            sent += send[0] == "-l" ? static_cast<int>(send[1].size()) : static_cast<int>(send.size());
            // An Esc is a key of its own only when nothing follows it within
            // the escape delay: the next keys go once it has arrived.
            if (send[0] == "Escape") {
                char shown[16];
                std::snprintf(shown, sizeof shown, "key %02d ", sent);
                ASSERT_TRUE(t.wait_for_text(shown)) << t.capture();
            }
        }
        int first = n + 1;
        n += static_cast<int>(b.lines.size());
        char last[16];
        std::snprintf(last, sizeof last, "key %02d ", n);
        ASSERT_TRUE(t.wait_for_text(last)) << t.capture();
        std::string screen = t.capture();
        for (std::size_t i = 0; i < b.lines.size(); ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "key %02d %s", first + static_cast<int>(i), b.lines[i]);
            EXPECT_TRUE(Tmux::has_line(screen, line)) << line << "\n" << screen;
        }
    }
    t.keys({"F10"});
    EXPECT_TRUE(t.wait_for_line("exit=0")) << t.capture();
    expect_shell_works(t);
}

TEST(TerminalEndToEnd, TooSmallShowsANoteAndAResizeRedraws) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    Tmux t;
    t.start(echo_command("tmux-256color", dir + "/pid"), dir);
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();

    t.tmux({"resize-window", "-x", "60", "-y", "20"});
    ASSERT_TRUE(t.wait_for_text("Enlarge the")) << t.capture();
    std::string note = t.capture();
    EXPECT_NE(note.find("60 columns and 20 rows"), std::string::npos) << note;
    EXPECT_EQ(note.find("ZEM terminal test"), std::string::npos) << note;
    EXPECT_EQ(t.display("#{cursor_flag}"), "0");

    // Keys typed meanwhile are dropped (and counted in the note): the program
    // never acts on a screen nobody can see.
    t.text("kk");
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return flat(s).find("(2 ignored so far)") != std::string::npos; }))
        << t.capture();
    t.tmux({"resize-window", "-x", "100", "-y", "30"});
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();
    t.text("m");
    ASSERT_TRUE(t.wait_for_text("key 01 ch=6D scan=32 shift=00")) << t.capture();
    std::string screen = t.capture();
    EXPECT_EQ(screen.find("ch=6B"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Enlarge"), std::string::npos) << screen;
    EXPECT_EQ(screen.rfind("  ZEM terminal test", 0), 0u) << screen;   // at the top left
    EXPECT_EQ(t.display("#{cursor_x},#{cursor_y} #{cursor_flag}"), "10,8 1");
    t.keys({"F10"});
    EXPECT_TRUE(t.wait_for_line("exit=0")) << t.capture();
}

TEST(TerminalEndToEnd, RedrawsWhileTheProgramWorksWithoutWaiting) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    Tmux t;
    t.start(echo_command("tmux-256color", dir + "/pid"), dir);
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();
    t.text("w");
    // The count shows while the work goes on (it goes on until told to
    // stop), not only when it is done.
    std::regex counting("work [0-9]+");
    EXPECT_TRUE(t.wait_for([&](const std::string& s) { return std::regex_search(s, counting); })) << t.capture();
    std::ofstream(dir + "/pid.stop").put('s');
    EXPECT_TRUE(t.wait_for_text("work done")) << t.capture();
    t.keys({"F10"});
    EXPECT_TRUE(t.wait_for_line("exit=0")) << t.capture();
}

TEST(TerminalEndToEnd, BelRingsTheTerminalBell) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    Tmux t;
    t.start(echo_command("tmux-256color", dir + "/pid"), dir);
    ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();
    // tmux flags a bell only in a window that is not the current one.
    t.tmux({"new-window", "sleep 600"});
    auto bell_flag = [&] { return t.tmux({"display-message", "-p", "-t", ":0", "#{window_bell_flag}"}); };
    EXPECT_EQ(bell_flag(), "0\n");
    t.tmux({"send-keys", "-t", ":0", "g"});
    EXPECT_TRUE(t.wait_for([&](const std::string&) { return bell_flag() == "1\n"; }, 5s));
}

TEST(TerminalEndToEnd, TheTerminalIsRestoredOnEveryExit) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    struct Case {
        const char* name;
        const char* key;    // a key that ends the program, or none
        int signal;         // ... or a signal sent to it
        int status;         // exit status as the shell gives it; -1 any failure
    };
    const Case cases[] = {
        {"normal end", "F10", 0, 0},
        {"terminated", nullptr, SIGTERM, 128 + SIGTERM},
        {"hung up", nullptr, SIGHUP, 128 + SIGHUP},
        {"crash", "$", 0, -1},
        {"uncaught exception on the host side", "!", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = fixture::temp_dir();
        Tmux t;
        t.start(echo_command("tmux-256color", dir + "/pid"), dir);
        ASSERT_TRUE(t.wait_for_text("ZEM terminal test")) << t.capture();
        ASSERT_EQ(t.display("#{alternate_on}"), "1");
        if (c.key) {
            t.keys({c.key});
        } else {
            int pid = std::atoi(read_text(dir + "/pid").c_str());
            ASSERT_GT(pid, 0);
            kill(pid, c.signal);
        }
        std::regex exit_line("exit=([0-9]+)");
        std::smatch m;
        std::string screen;
        ASSERT_TRUE(t.wait_for([&](const std::string& s) {
            screen = s;
            return std::regex_search(screen, m, exit_line);
        })) << t.capture();
        int status = std::stoi(m[1]);
        if (c.status >= 0) EXPECT_EQ(status, c.status);
        else EXPECT_NE(status, 0);
        expect_shell_works(t);
    }
}

TEST(TerminalEndToEnd, AnUnusableTerminalIsRefusedAndLeftAlone) {
    ASSERT_TRUE(have_tool("tmux")) << "tmux is needed for this test and is missing";
    const char* terms[] = {"no-such-terminal", "dumb"};
    for (const char* term : terms) {
        SCOPED_TRACE(term);
        std::string dir = fixture::temp_dir();
        Tmux t;
        t.start({"sh", "-c",
                 "env TERM=" + std::string(term) + " " + quote(ZEM_SETUP_EXE) +
                     " 2>err; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
                dir);
        ASSERT_TRUE(t.wait_for_text("exit=")) << t.capture();
        EXPECT_TRUE(Tmux::has_line(t.capture(), "exit=2")) << t.capture();
        // The terminal is refused before any disk is attached: one line, and
        // no geometry line before it.
        std::string err = read_text(dir + "/err");
        EXPECT_EQ(err.rfind("zemsetup: ", 0), 0u) << err;
        EXPECT_NE(err.find(term), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        expect_shell_works(t);
    }
}

// A real terminal for the tests: tmux on a private socket, its pane read
// back with the colours it was drawn in.
#pragma once

#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tmuxfix {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using fixture::have_tool;
using fixture::quote;
using fixture::read_text;
using fixture::run;

// One tmux server on a socket of its own, with one 80x25 session.
class Tmux {
public:
    Tmux();
    ~Tmux();
    // Starts `command` (program and arguments) in the pane.
    void start(const std::vector<std::string>& command, const std::string& dir);
    std::string tmux(std::vector<std::string> args);
    std::string capture(bool colours = false);
    std::string display(const std::string& format);
    void keys(const std::vector<std::string>& names);
    void text(const std::string& t);

    // Waits until the pane's text satisfies `ok`; false after `limit`.
    template <class Pred>
    bool wait_for(Pred ok, std::chrono::milliseconds limit = 10s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (ok(capture())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return ok(capture());
    }
    bool wait_for_text(const std::string& needle, std::chrono::milliseconds limit = 10s);
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 10s);
    static bool has_line(const std::string& screen, const std::string& line);
    // Waits for the program's first screen, `first` ("found in this
    // directory"), going on past the screen of the disks' geometry that comes
    // before the form when a geometry carries a warning; false after `limit`.
    bool wait_past_geometry(const std::string& first, std::chrono::milliseconds limit = 60s);

private:
    std::string name_;
};

// The pane's text as one line: its lines joined by one blank (a text the
// program word-wrapped reads as it was written).
std::string flat(const std::string& screen);

// A cell of the captured pane: its glyph and the SGR state it was drawn in.
struct Cell {
    std::string glyph;
    int fg = -1, bg = -1;   // -1: the default colour
    bool bold = false, blink = false, underline = false, reverse = false;
};
std::vector<std::vector<Cell>> parse_capture(const std::string& text);

// The terminal is the shell's again: typed text is echoed, Enter ends a line,
// and the modes a shell relies on are on.
void expect_shell_works(Tmux& t);

}  // namespace tmuxfix

// Fixtures of the screen and keyboard tests: screen patterns and snapshots,
// the recorded BIOS calls, console bytes and port writes, and a front end that
// answers the program's waits for keys while recording what the screen showed.
#pragma once

#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace screenfix {

// Every test checks at its end that it gave back every far-heap block.
class ScreenTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(pc::machine().heap_live, 0) << "far-heap blocks left"; }
};

// Fills the text memory of the current mode with a pattern that differs from
// cell to cell: character 'a' + (row + col) % 26, attribute 0x10 * (row % 8) +
// (col % 15) + 1 (never 0).
void fill_pattern();
// A copy of the 4000 bytes of the screen of the current mode.
std::vector<std::uint8_t> snapshot();

// Mode 0 with the pattern on the screen, and its cells as they were before
// the test's calls.
class PatternScreenTest : public ScreenTest {
protected:
    void SetUp() override;
    std::uint8_t old_char(int row, int col) const { return before[(row * 80 + col) * 2]; }
    std::uint8_t old_attr(int row, int col) const { return before[(row * 80 + col) * 2 + 1]; }
    std::vector<std::uint8_t> before;
};

// Mode 0 with the pattern on the screen and the cursor on, at row 20,
// column 5: where the input fields' tests begin.
class FieldScreenTest : public ScreenTest {
protected:
    void SetUp() override;
};

struct CursorState {
    int row, col;
    std::uint8_t start, end;
    bool operator==(const CursorState&) const = default;
};
CursorState cursor_state();
void bios_cursor_to(int row, int col);

// The INT 10h calls recorded since start_recording, as their input registers;
// with `ah` given, only the calls of that function.
std::vector<Regs> video_calls(int ah = -1);
// The bytes sent to DOS direct console output, as text (ESC shown as "\e").
std::string console_text();
void clear_console();
// Recorded port writes since start_recording, in order.
std::vector<std::pair<std::uint16_t, std::uint8_t>> port_writes();

// What the screen looked like when the program waited for a key.
struct Shot {
    std::vector<std::uint8_t> cells;
    CursorState cursor;
    bool cursor_visible;
    std::string row(int r) const;           // the characters of one row (bytes as they stand)
    std::uint8_t attr(int r, int c) const;
    std::uint8_t ch(int r, int c) const;
};

// A front end that gives the program one key at each wait for a key (DOS 07h,
// or the second empty DOS 06h poll in a row, as a waiting program makes), and
// takes a shot of the screen before it does. `polls_per_key` empty polls must
// pass before a key is given (a program that polls and works in between).
// When its keys are spent, a wait ends the run (pc::ScriptEnd).
class KeyFront : public pc::FrontEnd {
public:
    KeyFront();
    ~KeyFront() override;
    void keys(const std::string& script);      // key script: Enter Esc 'text' ...
    // Bytes as a terminal sends them, through the terminal front end's decoder
    // (the escape delay taken as passed at the end).
    void terminal_bytes(const std::string& bytes);
    void wait(pc::Wait how) override;
    void bell() override { ++bells; }

    std::vector<Shot> shots;
    int bells = 0;
    int polls_per_key = 2;
    std::function<void()> on_poll;             // called at every empty poll
    std::deque<pc::KeyEvent> pending;

private:
    int polls_ = 0;
};

}  // namespace screenfix

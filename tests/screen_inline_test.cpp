// The line editor: every key of the field, insert and overtype, the buffer
// padded and terminated at the width, the cursor put back.
#include "screen/screen.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using fixture::char_at;
using pc::machine;
using screenfix::KeyFront;

namespace {

class LineEditor : public screenfix::FieldScreenTest {
protected:
    std::string field(int row, int col, int width) {
        std::string s;
        for (int i = 0; i < width; ++i) s += static_cast<char>(char_at(row, col + i));
        return s;
    }
};

}  // namespace

TEST_F(LineEditor, KeySequences) {
    // The cursor stops on the last cell, so at width 3 'd' and then 'e' overtype 'c' and leave
    // "abe". Inserting pushes the last character out: 'X' before "abc" gives "Xab". Backspace in
    // the first cell deletes the character under the cursor. End goes just after the text, or onto
    // the last cell when the field is full.
    struct {
        const char* start;
        int width;
        const char* keys;
        int result;
        const char* buffer;
        int position;   // where the cursor stood when the last key was read
        bool big;       // the insert cursor then
    } cases[] = {
        {"", 15, "Enter", 13, "               ", 0, false},
        {"C:\\", 15, "End Enter", 13, "C:\\            ", 3, false},
        {"C:\\SAVE", 15, "End '\\IMG' Enter", 13, "C:\\SAVE\\IMG    ", 11, false},
        {"ABCDEFGHIJKLMNOPQRST", 15, "Enter", 13, "ABCDEFGHIJKLMNO", 0, false},
        {"", 3, "'abcde' Enter", 13, "abe", 2, false},
        {"abc", 3, "Ins 'X' Enter", 13, "Xab", 1, true},
        {"abc", 3, "Ins 'X' 'Y' 'Z' 'W' Enter", 13, "XYW", 2, true},
        {"abc", 5, "Right Ins 'Z' Enter", 13, "aZbc ", 2, true},
        {"abc", 5, "Ins Ins 'Z' Enter", 13, "Zbc  ", 1, false},
        {"", 5, "'hi' Esc", 27, "hi   ", 2, false},
        {"abc", 5, "'x' F1", 210, "xbc  ", 1, false},
        {"abc", 5, "Tab Up Down PgUp PgDn F2 Alt+I Ctrl+C Enter", 13, "abc  ", 0, false},
        {"abc", 5, "Backspace Enter", 13, "bc   ", 0, false},
        {"abcd", 5, "Right Right Backspace Enter", 13, "acd  ", 1, false},
        {"abcd", 5, "Right Del Enter", 13, "acd  ", 1, false},
        {"abcde", 5, "End Del Enter", 13, "abcd ", 4, false},
        {"ab", 3, "Right Right Right Right Enter", 13, "ab ", 2, false},
        {"ab", 3, "Left Enter", 13, "ab ", 0, false},
        {"ab", 3, "End Left Left Left Enter", 13, "ab ", 0, false},
        {"abc", 3, "End Enter", 13, "abc", 2, false},
        {"a c", 6, "End Home Enter", 13, "a c   ", 0, false},
        {"", 6, "End Enter", 13, "      ", 0, false},
        {"x", 4, "End '~' Enter", 13, "x~  ", 2, false},
    };
    for (const auto& c : cases) {
        char buffer[32];
        // The filler makes a stray write visible: Inline may use width + 1 bytes, so the byte
        // after the terminator must still be 0x55.
        std::memset(buffer, 0x55, sizeof buffer);
        std::strcpy(buffer, c.start);
        KeyFront front;
        front.keys(c.keys);
        machine().console_out.clear();
        EXPECT_EQ(Inline(12, 40, c.width, 0, buffer), c.result) << c.keys;
        EXPECT_EQ(std::string(buffer), c.buffer) << c.keys;
        // A longer start text has already overwritten that byte through strcpy: with 20 letters in
        // a width of 15, index 16 holds 'Q'.
        if (std::strlen(c.start) <= static_cast<std::size_t>(c.width)) {
            EXPECT_EQ(buffer[c.width + 1], 0x55) << "written past the terminator";
        }
        EXPECT_EQ(field(12, 40, c.width), c.buffer) << c.keys;
        ASSERT_FALSE(front.shots.empty());
        const screenfix::Shot& last = front.shots.back();
        EXPECT_EQ(last.cursor.row, 12);
        EXPECT_EQ(last.cursor.col, 40 + c.position) << c.keys;
        EXPECT_EQ(last.cursor.start, c.big ? 1 : 6) << c.keys;
        EXPECT_TRUE(machine().console_out.empty()) << "no bell in the line editor";
        EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{20, 5, 6, 7})) << c.keys;
    }
}

TEST_F(LineEditor, ShowsTheFieldInItsColoursAndGivesBackTheCursorShape) {
    // The shape the caller had set before the call, with the start and end lines expected back.
    // Inline shows a cursor while editing even after Cursoroff, and Ins changes its shape on the
    // way.
    struct {
        void (*shape)();
        std::uint8_t start, end;
    } shapes[] = {{Cursoroff, 0x0F, 0}, {Bigcursor, 1, 5}, {Cursoron, 6, 7}};
    for (const auto& s : shapes) {
        s.shape();
        std::uint8_t a = fixture::attr_at(3, 3);
        char buffer[8] = "ok";
        KeyFront front;
        front.keys("Ins 'y' Enter");
        EXPECT_EQ(Inline(3, 3, 6, 0, buffer), 13);
        EXPECT_STREQ(buffer, "yok   ");
        EXPECT_EQ(fixture::attr_at(3, 3), a);   // attribute 0 keeps the colours
        // The first shot precedes the effect of any key, so the field is already shown padded to
        // its width before editing starts.
        EXPECT_EQ(front.shots[0].row(3).substr(3, 6), "ok    ");
        EXPECT_TRUE(front.shots[0].cursor_visible);
        EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{20, 5, s.start, s.end}));
    }
    // In an attribute of its own.
    char buffer[4] = "";
    KeyFront front;
    front.keys("'a' Enter");
    Inline(4, 0, 3, 0x70, buffer);
    // Both ends of the field are checked, because the attribute must cover all three cells
    // although only one character is typed.
    EXPECT_EQ(fixture::attr_at(4, 0), 0x70);
    EXPECT_EQ(fixture::attr_at(4, 2), 0x70);
}

TEST_F(LineEditor, DiscardsKeysTypedAheadAndRunsTheClockWhenAsked) {
    // Had these keys been kept, the first Enter would have ended the call with "zz" in the buffer.
    fixture::type_ahead("'zz' Enter");
    char buffer[6] = "";
    {
        // The inner block ends this key source before the second one is set up.
        KeyFront front;
        front.keys("'a' Enter");
        EXPECT_EQ(Inline(2, 2, 5, 0, buffer), 13);
        EXPECT_STREQ(buffer, "a    ");
    }
    machine().freeze_local_time({1991, 1, 1, 2, 9, 5, 7});
    Showtime(0, 52, 0x1F);
    clockon_ = 1;
    KeyFront front;
    // Each poll moves the time on by a second, so several seconds pass while Inline waits for a
    // key. The last digit on the clock starts as '7' and must have changed by the end.
    front.polls_per_key = 4;
    front.on_poll = [] { machine().advance_local_time(1); };
    front.keys("'b' Enter");
    EXPECT_EQ(Inline(2, 2, 5, 0, buffer), 13);
    EXPECT_STREQ(buffer, "b    ");
    EXPECT_NE(char_at(0, 71), '7');   // the seconds went on
}

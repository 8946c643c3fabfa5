// Text writing: strings at a place, teletype output with its control codes
// and scrolling, on the BIOS and console paths.
#include "screen/screen.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <string>

using fixture::attr_at;
using fixture::char_at;
using pc::machine;
using screenfix::ScreenTest;

namespace {

class Text : public screenfix::PatternScreenTest {};

}  // namespace

TEST_F(Text, PratWritesAtAPlaceWithoutWrapping) {
    machine().start_recording();
    // An empty string still places the cursor, with one BIOS call, but writes no cell.
    Prat(5, 10, "", 0x1F);
    EXPECT_EQ(screenfix::video_calls(0x02).size(), 1u);
    EXPECT_TRUE(screenfix::video_calls(0x09).empty());
    EXPECT_EQ(Getrow(), 5);
    EXPECT_EQ(Getcol(), 10);

    // Past the right edge the position stays at column 79, so B, C and D are written over each
    // other there and D remains.
    Prat(0, 78, "ABCD", 0x1F);
    EXPECT_EQ(char_at(0, 78), 'A');
    EXPECT_EQ(char_at(0, 79), 'D');
    EXPECT_EQ(attr_at(0, 79), 0x1F);
    EXPECT_EQ(char_at(1, 0), old_char(1, 0));
    EXPECT_EQ(Getcol(), 79);

    // Attribute 0 keeps the colours of the cells; control codes show as glyphs.
    Prat(7, 3, "x\ny", 0);
    EXPECT_EQ(char_at(7, 3), 'x');
    EXPECT_EQ(char_at(7, 4), '\n');
    EXPECT_EQ(char_at(7, 5), 'y');
    EXPECT_EQ(attr_at(7, 5), old_attr(7, 5));
    EXPECT_EQ(Getcol(), 6);
}

TEST_F(Text, WritecharOfTheLastCellScrollsTheScreen) {
    Cursor(24, 79);
    EXPECT_EQ(Writechar('Z', 0x2E), 'Z');
    EXPECT_EQ(char_at(23, 79), 'Z');   // written, then moved up with the screen
    EXPECT_EQ(attr_at(23, 79), 0x2E);
    // The pattern that stood in row 1 is now in row 0, which proves a scroll by exactly one line.
    EXPECT_EQ(char_at(0, 0), old_char(1, 0));
    for (int col = 0; col < 80; ++col) {
        EXPECT_EQ(char_at(24, col), ' ');
        EXPECT_EQ(attr_at(24, col), 0x2E);
    }
    EXPECT_EQ(Getrow(), 24);
    EXPECT_EQ(Getcol(), 0);
    // Column 79 of another row wraps to the next row.
    Cursor(3, 79);
    Writechar('W', 0x2E);
    EXPECT_EQ(Getrow(), 4);
    EXPECT_EQ(Getcol(), 0);
}

TEST_F(Text, WritecharControlCodes) {
    // Codes 28 to 31 move the cursor right, left, up and down and stop at the edges without
    // wrapping or scrolling. Line feed also returns to column 0, and only it scrolls, on row 24.
    // Codes 0, 9 and 27 do nothing, and none of the codes draws a glyph.
    struct {
        int code, row, col, want_row, want_col;
        bool scrolls;
    } cases[] = {
        {7, 5, 5, 5, 5, false},     {8, 6, 10, 6, 9, false},   {8, 6, 0, 6, 0, false},
        {10, 3, 40, 4, 0, false},   {10, 24, 40, 24, 0, true}, {13, 8, 33, 8, 0, false},
        {28, 9, 10, 9, 11, false},  {28, 9, 79, 9, 79, false}, {29, 9, 10, 9, 9, false},
        {29, 9, 0, 9, 0, false},    {30, 9, 10, 8, 10, false}, {30, 0, 10, 0, 10, false},
        {31, 9, 10, 10, 10, false}, {31, 24, 10, 24, 10, false}, {9, 4, 4, 4, 4, false},
        {0, 4, 4, 4, 4, false},     {27, 4, 4, 4, 4, false},
    };
    for (const auto& c : cases) {
        // A scrolling case moves the whole screen, so the pattern is laid afresh before each code.
        screenfix::fill_pattern();
        screenfix::clear_console();
        Cursor(c.row, c.col);
        EXPECT_EQ(Writechar(c.code, 0x3F), c.code);
        EXPECT_EQ(Getrow(), c.want_row) << "code " << c.code;
        EXPECT_EQ(Getcol(), c.want_col) << "code " << c.code;
        EXPECT_EQ(char_at(c.row, c.col), c.scrolls ? ' ' : old_char(c.row, c.col)) << "code " << c.code;
        EXPECT_EQ(char_at(0, 0), c.scrolls ? old_char(1, 0) : old_char(0, 0)) << "code " << c.code;
        EXPECT_EQ(screenfix::console_text(), c.code == 7 ? "\a" : "") << "code " << c.code;
    }
}

TEST_F(Text, WritestrGoesThroughWritechar) {
    Cursor(2, 5);
    Writestr("AB\nC", 0x4E);
    EXPECT_EQ(char_at(2, 5), 'A');
    EXPECT_EQ(char_at(2, 6), 'B');
    // The line feed goes to column 0, not back to column 5 where the string began.
    EXPECT_EQ(char_at(3, 0), 'C');
    EXPECT_EQ(attr_at(3, 0), 0x4E);
    EXPECT_EQ(char_at(2, 7), old_char(2, 7));
    EXPECT_EQ(Getrow(), 3);
    EXPECT_EQ(Getcol(), 1);
}

TEST_F(ScreenTest, ConsoleTextScrollsTheConsoleAndTheVirtualScreen) {
    ASSERT_EQ(Setansi(1), 1);
    // A mark in row 1: its 's' must arrive in the first cell once the screen has scrolled.
    Prat(1, 0, "second row", 0x07);
    Prat(24, 70, "abcdefgh", 0x1F);
    screenfix::clear_console();
    Writechar('i', 0x1F);   // column 78: the last cell is never written, so it scrolls
    EXPECT_EQ(ascrnbuf_[0], 's');
    EXPECT_EQ(ascrnbuf_[23 * 160 + 78 * 2], 'i');
    // Stops at column 78, because the console gets 79 blanks and the last cell is left out.
    for (int col = 0; col < 79; ++col) {
        EXPECT_EQ(ascrnbuf_[24 * 160 + col * 2], ' ');
        EXPECT_EQ(ascrnbuf_[24 * 160 + col * 2 + 1], 0x1F);
    }
    // Console positions count from 1, so row 24, column 0 is sent as 25;01. The line feed there
    // scrolls the console, the blanks give the new row its colour, and the second sequence brings
    // the cursor back.
    EXPECT_EQ(screenfix::console_text(), "i\\e[25;01H\n" + std::string(79, ' ') + "\\e[25;01H");
    EXPECT_EQ(Getrow(), 24);
    EXPECT_EQ(Getcol(), 0);
    // A line feed on the last row scrolls the same way.
    screenfix::clear_console();
    Writechar('\n', 0x1F);
    // The 's' went out at the top with this second scroll.
    EXPECT_EQ(ascrnbuf_[0], ' ');
    EXPECT_EQ(screenfix::console_text(), "\\e[25;01H\n" + std::string(79, ' ') + "\\e[25;01H");
    // Text written with Prat goes through Awrite, one cursor sequence in all.
    screenfix::clear_console();
    Prat(4, 4, "ok", 0x1F);
    EXPECT_EQ(screenfix::console_text(), "\\e[05;05Hok");
    Setansi(0);
}

// Windows and boxes: saving and restoring what a window covers, frames and
// shadows, titles, text flowed into the interior.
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

class Windows : public screenfix::PatternScreenTest {
protected:
    // The cells outside the rectangle are as before.
    void expect_unchanged_outside(int top, int left, int bottom, int right) {
        auto now = screenfix::snapshot();
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                if (r < top || r > bottom || c < left || c > right) {
                    ASSERT_EQ(now[(r * 80 + c) * 2], before[(r * 80 + c) * 2]) << r << "," << c;
                    ASSERT_EQ(now[(r * 80 + c) * 2 + 1], before[(r * 80 + c) * 2 + 1]) << r << "," << c;
                }
    }
};

// The shadow keeps the background of the covered cell and drops blink and foreground: 0x1F gives
// 0x10 and 0xCE gives 0x40. On a black background that would be invisible, so 0x07 gives 0x08,
// dark grey on black.
std::uint8_t shade_of(std::uint8_t covered) { return (covered & 0x70) ? (covered & 0x70) : 0x08; }

}  // namespace

TEST_F(Windows, StyleTwoWindowSavesAndRestoresScreenAndCursor) {
    // The caller's cursor shape: the type number stored in the window record, and the lines that
    // must be back after closing.
    struct {
        void (*shape)();
        int type;
        std::uint8_t start, end;
    } shapes[] = {{Cursoron, 1, 6, 7}, {Bigcursor, 2, 1, 5}, {Cursoroff, 0, 0x0F, 0}};
    for (const auto& s : shapes) {
        Cursor(17, 33);
        s.shape();
        // Row 3, column 9 is the corner of the frame, while 45 by 6 is the interior. The frame
        // adds one cell on each side, so 47 by 8 cells are saved, rows 3 to 10 and columns 9 to
        // 55, and the interior begins at 4,10.
        window_rec* w = Open_window(3, 9, 45, 6, 2, 0x1F);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->save_col, 9);
        EXPECT_EQ(w->save_row, 3);
        EXPECT_EQ(w->save_width, 47);
        EXPECT_EQ(w->save_height, 8);
        EXPECT_EQ(w->in_col, 10);
        EXPECT_EQ(w->in_row, 4);
        EXPECT_EQ(w->in_width, 45);
        EXPECT_EQ(w->in_height, 6);
        EXPECT_EQ(w->margin, 0);
        EXPECT_EQ(w->text_row, 0);
        EXPECT_EQ(w->text_col, 0);
        EXPECT_EQ(w->text_attr, 7);
        // The cursor place and type are recorded at opening, since the window then moves the
        // cursor to its interior and hides it.
        EXPECT_EQ(w->old_row, 17);
        EXPECT_EQ(w->old_col, 33);
        EXPECT_EQ(w->old_type, s.type);
        // The cells saved are those the window covers.
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 47; ++c)
                ASSERT_EQ(w->saved_cells[(r * 47 + c) * 2], old_char(3 + r, 9 + c));

        EXPECT_EQ(char_at(3, 9), 0xC9);
        EXPECT_EQ(char_at(3, 55), 0xBB);
        EXPECT_EQ(char_at(10, 9), 0xC8);
        EXPECT_EQ(char_at(10, 55), 0xBC);
        EXPECT_EQ(char_at(3, 30), 0xCD);
        EXPECT_EQ(char_at(10, 10), 0xCD);
        EXPECT_EQ(char_at(5, 9), 0xBA);
        EXPECT_EQ(char_at(9, 55), 0xBA);
        EXPECT_EQ(attr_at(3, 9), 0x1F);
        EXPECT_EQ(char_at(6, 30), ' ');   // interior blanked in attribute 7
        // The attribute passed to Open_window colours the frame only; the interior starts in 7
        // until Clr_window gives it another.
        EXPECT_EQ(attr_at(6, 30), 0x07);
        expect_unchanged_outside(3, 9, 10, 55);
        EXPECT_EQ(Getrow(), 4);
        EXPECT_EQ(Getcol(), 10);
        EXPECT_FALSE(machine().cursor_visible());

        EXPECT_EQ(Close_window(w), nullptr);
        // Checked in each round, as the next shape needs the untouched pattern under its window.
        EXPECT_EQ(screenfix::snapshot(), before);
        EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{17, 33, s.start, s.end}));
        EXPECT_EQ(cursortype_, s.type);
    }
}

TEST_F(Windows, ShadowedStylesSaveTheShadowAndShadeWhatTheyCover) {
    // The shadow lies one column to the side and one row below the frame. For 'l' it takes column
    // 8, so the saved area starts there; for 'r' it takes column 56 and the saved area still
    // starts at 9. Either way 48 by 9 cells are saved. The shadow row is as long as the frame, 47
    // cells, shifted by one.
    struct {
        int style, save_col;
        int shadow_col;          // the shadow column beside the frame rows
        int row_from, row_to;    // the shadow row 11
    } cases[] = {{'l', 8, 8, 8, 54}, {'r', 9, 56, 10, 56}};
    for (const auto& c : cases) {
        window_rec* w = Open_window(3, 9, 45, 6, c.style, 0x4F);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->save_col, c.save_col);
        EXPECT_EQ(w->save_width, 48);
        EXPECT_EQ(w->save_height, 9);
        EXPECT_EQ(char_at(3, 9), 0xD5);
        EXPECT_EQ(char_at(3, 55), 0xB8);
        EXPECT_EQ(char_at(10, 9), 0xD4);
        EXPECT_EQ(char_at(10, 55), 0xBE);
        EXPECT_EQ(char_at(3, 20), 0xCD);
        EXPECT_EQ(char_at(6, 9), 0xB3);
        for (int r = 4; r <= 10; ++r) {
            EXPECT_EQ(char_at(r, c.shadow_col), 0xB2) << r;
            EXPECT_EQ(attr_at(r, c.shadow_col), shade_of(old_attr(r, c.shadow_col))) << r;
        }
        EXPECT_EQ(char_at(3, c.shadow_col), old_char(3, c.shadow_col));   // not beside the top row
        for (int col = c.row_from; col <= c.row_to; ++col) {
            EXPECT_EQ(char_at(11, col), 0xB2) << col;
            EXPECT_EQ(attr_at(11, col), shade_of(old_attr(11, col))) << col;
        }
        // The cells at both ends of the shadow row show that it is neither too long nor shifted
        // too far: columns 7 and 55 for 'l', 9 and 57 for 'r'.
        EXPECT_EQ(char_at(11, c.row_from - 1), old_char(11, c.row_from - 1));
        EXPECT_EQ(char_at(11, c.row_to + 1), old_char(11, c.row_to + 1));
        // The last saved column is save_col + 47, since 48 columns are saved: 55 for 'l' and 56
        // for 'r'.
        expect_unchanged_outside(3, c.save_col, 11, c.save_col + 47);
        Close_window(w);
        EXPECT_EQ(screenfix::snapshot(), before);
    }
}

TEST_F(ScreenTest, ShadowTakesTheBackgroundOfTheCellItCovers) {
    Initialize(0, 0);
    Clsa(0x1F);
    // An interior of 3 by 1 gives a frame over rows 5 to 7 and columns 5 to 9, so the right shadow
    // stands in column 10 from row 6 down.
    Draw_box(5, 5, 3, 1, 'r', 0x70);
    EXPECT_EQ(attr_at(6, 10), 0x10);
    // A scroll by 0 lines blanks the whole rectangle, which here gives the screen a new attribute
    // before the next box.
    Scrollup(0, 0, 0, 24, 79, 0x07);
    Draw_box(5, 5, 3, 1, 'r', 0x70);
    EXPECT_EQ(attr_at(6, 10), 0x08);
    Scrollup(0, 0, 0, 24, 79, 0xCE);   // blink and intensity do not carry over
    Draw_box(5, 5, 3, 1, 'l', 0x70);
    EXPECT_EQ(attr_at(6, 4), 0x40);
    EXPECT_EQ(attr_at(8, 4), 0x40);
    EXPECT_EQ(attr_at(8, 8), 0x40);
    // The left shadow row covers columns 4 to 8 and ends one short of the frame's right edge at
    // column 9.
    EXPECT_EQ(char_at(8, 9), ' ');
}

TEST_F(Windows, TitlesAreCentredOnTheTopOrBottomFrameRow) {
    window_rec* w = Open_window(3, 9, 45, 6, 2, 0x1F);
    // A place away from the frame, so the checks below show that W_title puts the cursor back
    // where it was.
    Cursor(6, 12);
    W_title(w, 0, "Title", 0x1E);
    // The second argument 0 means the bottom frame row, 1 the top one. For "Title" 45 - 5 = 40,
    // half of it is 20, and from the interior's column 10 that leads to column 30.
    EXPECT_EQ(char_at(10, 30), 'T');
    EXPECT_EQ(char_at(10, 34), 'e');
    EXPECT_EQ(attr_at(10, 30), 0x1E);
    EXPECT_EQ(char_at(10, 29), 0xCD);
    EXPECT_EQ(Getrow(), 6);
    EXPECT_EQ(Getcol(), 12);
    W_title(w, 1, "[ ok ]", 0x1E);   // 45 - 6 = 39, halved toward zero: 19
    EXPECT_EQ(char_at(3, 29), '[');
    EXPECT_EQ(char_at(3, 34), ']');
    // A title longer than the interior starts left of it: here on the frame.
    W_title(w, 1, std::string(47, '#').c_str(), 0x1E);
    // 45 - 47 is -2, halved to -1, so the text starts one cell left of the interior at column 9
    // and ends at column 55, covering both corners.
    EXPECT_EQ(char_at(3, 9), '#');
    EXPECT_EQ(char_at(3, 55), '#');
    Close_window(w);
    EXPECT_EQ(screenfix::snapshot(), before);
}

TEST_F(Windows, ClrWindowAndWpratWorkInTheInterior) {
    window_rec* w = Open_window(3, 9, 45, 6, 2, 0x1F);
    // Set before Clr_window, which starts the text position at the margin: text_col becomes 2. The
    // screen cursor ignores the margin and goes to the interior's first cell, 4,10.
    Wmargin(w, 2);
    Clr_window(w, 0x3E);
    for (int r = 4; r <= 9; ++r)
        for (int c = 10; c <= 54; ++c) ASSERT_EQ(attr_at(r, c), 0x3E);
    EXPECT_EQ(attr_at(3, 9), 0x1F);
    EXPECT_EQ(char_at(4, 9), 0xBA);
    EXPECT_EQ(w->text_row, 0);
    EXPECT_EQ(w->text_col, 2);
    EXPECT_EQ(w->text_attr, 0x3E);
    EXPECT_EQ(Getrow(), 4);
    EXPECT_EQ(Getcol(), 10);
    // Row and column count from the interior's corner and the margin is not added: 4 + 2 = 6 and
    // 10 + 3 = 13.
    Wprat(w, 2, 3, "hi", 0);
    EXPECT_EQ(char_at(6, 13), 'h');
    EXPECT_EQ(attr_at(6, 14), 0x3E);
    Close_window(w);
    EXPECT_EQ(screenfix::snapshot(), before);
}

TEST_F(Windows, WritetextWrapsAtTheFrameAndKeepsTheMargin) {
    window_rec* w = Open_window(3, 9, 45, 6, 2, 0x1F);
    Clr_window(w, 0x1E);
    // Called after Clr_window here, so Wmargin itself has to move the text position to the margin,
    // or the first letter would land in column 10.
    Wmargin(w, 1);
    std::string text;
    for (int i = 0; i < 50; ++i) text += static_cast<char>('A' + i % 26);
    // The margin leaves 45 - 1 = 44 cells a row. Of the 50 letters 44 fill the first row and six
    // go on in the second, again from the margin, which leaves text_col at 1 + 6 = 7.
    Writetext(w, text.c_str(), 0);
    EXPECT_EQ(char_at(4, 10), ' ');
    for (int i = 0; i < 44; ++i) ASSERT_EQ(char_at(4, 11 + i), 'A' + i % 26) << i;
    for (int i = 44; i < 50; ++i) ASSERT_EQ(char_at(5, 11 + i - 44), 'A' + i % 26) << i;
    EXPECT_EQ(char_at(5, 10), ' ');
    EXPECT_EQ(attr_at(5, 11), 0x1E);
    EXPECT_EQ(char_at(4, 55), 0xBA);
    EXPECT_EQ(w->text_row, 1);
    EXPECT_EQ(w->text_col, 7);
    // The next call goes on there; CR goes back to the margin, BS one left.
    Writetext(w, "xy\rz\bQ", 0x1A);
    // Text column 7 is screen column 10 + 7 = 17. The carriage return leads back to column 11, the
    // margin, where first z and then Q is written.
    EXPECT_EQ(char_at(5, 17), 'x');
    EXPECT_EQ(char_at(5, 11), 'Q');   // z then overwritten after the backspace
    EXPECT_EQ(attr_at(5, 11), 0x1A);
    EXPECT_EQ(w->text_col, 2);
    Close_window(w);
    EXPECT_EQ(screenfix::snapshot(), before);
}

TEST_F(Windows, WritetextScrollsOnlyTheInterior) {
    // The frame covers rows 10 to 14 and columns 20 to 31, which leaves interior rows 11 to 13.
    window_rec* w = Open_window(10, 20, 10, 3, 1, 0x1F);
    Clr_window(w, 0x2F);
    // Taken after the window is drawn, because the frame rows are compared with this state and not
    // with the pattern underneath.
    auto framed = screenfix::snapshot();
    // Four lines for three rows: the last line feed scrolls once, "one" is lost and "four" stands
    // in the bottom row.
    Writetext(w, "one\ntwo\nthree\nfour", 0);
    EXPECT_EQ(char_at(11, 21), 't');   // two
    EXPECT_EQ(char_at(12, 21), 't');   // three
    EXPECT_EQ(char_at(13, 21), 'f');
    EXPECT_EQ(char_at(13, 24), 'r');
    EXPECT_EQ(attr_at(13, 30), 0x2F);   // the scrolled-in line took text_attr
    EXPECT_EQ(w->text_row, 2);
    EXPECT_EQ(w->text_col, 4);
    auto now = screenfix::snapshot();
    for (int c = 20; c <= 31; ++c) {
        EXPECT_EQ(now[(10 * 80 + c) * 2], framed[(10 * 80 + c) * 2]) << c;
        EXPECT_EQ(now[(14 * 80 + c) * 2], framed[(14 * 80 + c) * 2]) << c;
    }
    for (int r = 11; r <= 13; ++r) {
        EXPECT_EQ(char_at(r, 20), 0xB3);
        EXPECT_EQ(char_at(r, 31), 0xB3);
    }
    // With an attribute given, the line scrolled in takes it.
    Writetext(w, "\n", 0x5E);
    EXPECT_EQ(attr_at(13, 25), 0x5E);
    // One more line up: "four" moved from row 13 to row 12.
    EXPECT_EQ(char_at(12, 21), 'f');
    Close_window(w);
    EXPECT_EQ(screenfix::snapshot(), before);
}

TEST_F(Windows, OpenWindowFailsCleanlyWithoutMemoryOrRoom) {
    Cursor(2, 2);
    Cursoron();
    machine().start_recording();
    // Meant for the first call below; the calls after it fail because of their size or place.
    machine().fail_allocation(1, false);
    EXPECT_EQ(Open_window(3, 9, 45, 6, 2, 0x1F), nullptr);
    // Frame or shadow past an edge of the screen.
    EXPECT_EQ(Open_window(3, 0, 10, 2, 'l', 0x1F), nullptr);
    // The frame is ten columns wide, so from column 71 it would reach column 80, one too far.
    EXPECT_EQ(Open_window(3, 71, 8, 2, 0, 0x1F), nullptr);
    // The frame itself just fits, in columns 70 to 79, but the right shadow would need column 80.
    EXPECT_EQ(Open_window(3, 70, 8, 2, 'r', 0x1F), nullptr);
    // Five frame rows from row 21 would end at row 25, and the last row is 24.
    EXPECT_EQ(Open_window(21, 0, 8, 3, 0, 0x1F), nullptr);
    EXPECT_EQ(Open_window(20, 0, 8, 3, 'l', 0x1F), nullptr);
    EXPECT_EQ(Open_window(-1, 0, 8, 3, 0, 0x1F), nullptr);
    EXPECT_EQ(Open_window(3, 3, -1, 3, 0, 0x1F), nullptr);
    // A refused window must leave no trace, so the check comes before any BIOS video call is made,
    // even for the cursor.
    EXPECT_TRUE(machine().interrupts(0x10).empty());
    EXPECT_EQ(screenfix::snapshot(), before);
    EXPECT_EQ(Close_window(nullptr), nullptr);
    EXPECT_TRUE(machine().records.empty());
    // The largest windows that fit do open.
    window_rec* w = Open_window(0, 0, 78, 23, 0, 0x1F);
    ASSERT_NE(w, nullptr);
    // The left shadow takes column 0, so the frame can start no further left than column 1.
    window_rec* s = Open_window(0, 1, 76, 21, 'l', 0x1F);
    ASSERT_NE(s, nullptr);
    // The frame ends at row 23 and column 78; the shadow fills the last row and the last column.
    window_rec* r = Open_window(20, 69, 8, 2, 'r', 0x1F);
    ASSERT_NE(r, nullptr);
    // Closed in the reverse order of opening, because each window saved the cells of the ones
    // below it. Any other order would put parts of a closed window back on the screen.
    Close_window(r);
    Close_window(s);
    Close_window(w);
    EXPECT_EQ(screenfix::snapshot(), before);
}

TEST_F(Windows, DrawBoxFrameCharactersByStyleAndPath) {
    // Styles 0 to 2 and the shadowed ones choose a set of line characters; other values are
    // themselves the frame character, taken from the low byte, so 0x105 draws character 5. The
    // console gets plain characters instead of line graphics, and a blank for character 5.
    struct {
        int style;
        bool console;
        int tl, tr, bl, br, h, v;
    } cases[] = {
        {0, false, 0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3},   {1, false, 0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3},
        {2, false, 0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA},   {'#', false, '#', '#', '#', '#', '#', '#'},
        {0x105, false, 5, 5, 5, 5, 5, 5},                 {0, true, '/', '\\', '\\', '/', '=', '|'},
        {1, true, '/', '\\', '\\', '/', '-', '|'},        {2, true, '*', '*', '*', '*', '*', '*'},
        {'r', true, '/', '\\', '\\', '/', '=', '|'},      {'+', true, '+', '+', '+', '+', '+', '+'},
        {5, true, ' ', ' ', ' ', ' ', ' ', ' '},
    };
    for (const auto& c : cases) {
        const unsigned char* cells;
        if (c.console) {
            ASSERT_EQ(Setansi(1), 1);
            cells = ascrnbuf_;
        } else {
            cells = machine().colour_text;
        }
        // Reads the character byte only, from whichever buffer the case selected; both have 160
        // bytes a row.
        auto at = [&](int r, int col) { return cells[r * 160 + col * 2]; };
        // An interior of 4 by 2 puts the frame on rows 2 to 5 and columns 3 to 8.
        Draw_box(2, 3, 4, 2, c.style, 0x5B);
        EXPECT_EQ(at(2, 3), c.tl) << c.style << (c.console ? " console" : "");
        EXPECT_EQ(at(2, 8), c.tr) << c.style;
        EXPECT_EQ(at(5, 3), c.bl) << c.style;
        EXPECT_EQ(at(5, 8), c.br) << c.style;
        for (int col = 4; col <= 7; ++col) {
            EXPECT_EQ(at(2, col), c.h) << c.style;
            EXPECT_EQ(at(5, col), c.h) << c.style;
        }
        for (int r = 3; r <= 4; ++r) {
            EXPECT_EQ(at(r, 3), c.v) << c.style;
            EXPECT_EQ(at(r, 8), c.v) << c.style;
            if (!c.console) {
                // Draw_box paints the frame alone; unlike Open_window it leaves the cells inside
                // as they were.
                EXPECT_EQ(cells[r * 160 + 5 * 2 + 1], before[(r * 80 + 5) * 2 + 1]) << "interior";
            }
        }
        EXPECT_EQ(cells[2 * 160 + 3 * 2 + 1], 0x5B);
        if (c.console) Setansi(0);
        // Frames of earlier cases would otherwise still be there when the interior is compared
        // with the snapshot.
        screenfix::fill_pattern();
    }
}

TEST_F(Windows, DrawLinePaintsARunOfOneCharacter) {
    // Like the box styles, 32 is no line style but the character itself, here a blank. A run of 80
    // fills the row and must not spill into the next.
    Draw_line(0, 0, 80, 32, 0x5F);
    for (int col = 0; col < 80; ++col) {
        EXPECT_EQ(char_at(0, col), ' ');
        EXPECT_EQ(attr_at(0, col), 0x5F);
    }
    EXPECT_EQ(char_at(1, 0), old_char(1, 0));
    Draw_line(3, 10, 5, 1, 0x1F);
    Draw_line(4, 10, 5, 2, 0x1F);
    EXPECT_EQ(char_at(3, 14), 0xC4);
    // Five cells from column 10 end at column 14, so this one is just past the line.
    EXPECT_EQ(char_at(3, 15), old_char(3, 15));
    EXPECT_EQ(char_at(4, 10), 0xCD);
    ASSERT_EQ(Setansi(1), 1);
    Draw_line(3, 10, 2, 1, 0x1F);
    Draw_line(4, 10, 2, 2, 0x1F);
    Draw_line(5, 10, 2, 3, 0x1F);
    EXPECT_EQ(ascrnbuf_[3 * 160 + 10 * 2], '-');
    EXPECT_EQ(ascrnbuf_[4 * 160 + 11 * 2], '=');
    EXPECT_EQ(ascrnbuf_[5 * 160 + 11 * 2], ' ');
    Setansi(0);
}

TEST_F(ScreenTest, WindowsOnTheConsoleWithAVirtualScreen) {
    ASSERT_EQ(Setansi(1), 1);
    // Only the character bytes are set, so that lost or misplaced cells show up when the window is
    // closed.
    for (int i = 0; i < 2000; ++i) ascrnbuf_[i * 2] = static_cast<unsigned char>('a' + i % 26);
    unsigned char saved[4000];
    // A copy of all 80 by 25 cells with their attributes, 4000 bytes, for the comparison at the
    // end.
    for (int i = 0; i < 4000; ++i) saved[i] = ascrnbuf_[i];
    window_rec* w = Open_window(5, 5, 8, 2, 2, 0x1F);
    ASSERT_NE(w, nullptr);
    Clr_window(w, 0x1E);
    Wmargin(w, 1);
    // The interior is columns 6 to 13 of rows 6 and 7. With the margin, seven letters fit from
    // column 7, so 'h' begins the second row.
    Writetext(w, "abcdefghij", 0);
    EXPECT_EQ(ascrnbuf_[6 * 160 + 7 * 2], 'a');
    EXPECT_EQ(ascrnbuf_[6 * 160 + 13 * 2], 'g');
    EXPECT_EQ(ascrnbuf_[7 * 160 + 7 * 2], 'h');
    EXPECT_EQ(ascrnbuf_[5 * 160 + 5 * 2], '*');
    Writetext(w, "\nend", 0);   // on the last row: the interior scrolls
    // The scroll took "hij" up to row 6 and left "end" on row 7. The cell after it is blank in
    // 0x1E, the attribute Clr_window set, and the bottom frame row has not moved.
    EXPECT_EQ(ascrnbuf_[6 * 160 + 7 * 2], 'h');
    EXPECT_EQ(ascrnbuf_[7 * 160 + 7 * 2], 'e');
    EXPECT_EQ(ascrnbuf_[7 * 160 + 10 * 2], ' ');
    EXPECT_EQ(ascrnbuf_[7 * 160 + 10 * 2 + 1], 0x1E);
    EXPECT_EQ(ascrnbuf_[8 * 160 + 7 * 2], '*');
    Close_window(w);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(ascrnbuf_[i], saved[i]) << i;
    Setansi(0);
}

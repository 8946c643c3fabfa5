// Screen cells and cursor on the BIOS and direct paths; the rectangle copies;
// recolouring and rewriting runs of cells.
#include "app/app.h"
#include "screen/screen.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using fixture::attr_at;
using fixture::char_at;
using pc::machine;
using screenfix::ScreenTest;

namespace {

// Starts from a colour text screen with known contents, so the direct memory path is ready. Tests
// that need another mode, or no Initialize at all, derive from ScreenTest and do their own set-up.
class Cells : public ScreenTest {
protected:
    void SetUp() override {
        Initialize(0, 0);   // mode 3: B800:0000, colour set
        // The pattern varies from cell to cell, so a write to the wrong place shows up. Some
        // expectations below name its letters outright: cell (5, 3) holds 'i' and cell (2, 10)
        // holds 'a' + 12.
        screenfix::fill_pattern();
    }
};

// Counts accesses to one port in one direction since the last start_recording, which empties the
// list. Other kinds of record are passed over.
int records_of_port(std::uint16_t port, bool out) {
    int n = 0;
    for (const pc::Record& r : machine().records)
        if (r.port == port && r.kind == (out ? pc::Record::PortOut : pc::Record::PortIn)) ++n;
    return n;
}

}  // namespace

TEST_F(Cells, CursorIsClampedToTheScreen) {
    struct {
        // Row and column are clamped independently: {25, -1} pulls the row down to 24 and the
        // column up to 0, while {24, 80} is just one column too far.
        int row, col, want_row, want_col;
    } cases[] = {{30, 100, 24, 79}, {-1, -5, 0, 0}, {12, 40, 12, 40}, {24, 80, 24, 79}, {25, -1, 24, 0}};
    for (const auto& c : cases) {
        machine().start_recording();
        Cursor(c.row, c.col);
        auto calls = screenfix::video_calls(0x02);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].bh, 0);
        EXPECT_EQ(calls[0].dh, c.want_row);
        EXPECT_EQ(calls[0].dl, c.want_col);
        EXPECT_EQ(Getrow(), c.want_row);
        EXPECT_EQ(Getcol(), c.want_col);
    }
}

TEST_F(ScreenTest, CursorShapesByModeAndNothingInGraphicsModes) {
    struct {
        int mode;
        void (*routine)();
        int ch, cl, type;   // ch -1: no BIOS call, cursortype_ untouched
    } cases[] = {
        {3, Cursoroff, 0x0F, 0x00, 0}, {3, Cursoron, 0x06, 0x07, 1}, {3, Bigcursor, 0x01, 0x05, 2},
        {0, Bigcursor, 0x01, 0x05, 2}, {7, Cursoroff, 0x0F, 0x00, 0}, {7, Cursoron, 0x0B, 0x0C, 1},
        {7, Bigcursor, 0x02, 0x0A, 2}, {4, Cursoron, -1, -1, 9},      {4, Cursoroff, -1, -1, 9},
        {6, Bigcursor, -1, -1, 9},
    };
    for (const auto& c : cases) {
        // The mode is changed without calling Initialize, so each cursor routine has to go by the
        // machine's current mode when it is called.
        machine().video_mode = c.mode;
        // 9 is none of the types 0, 1 and 2 that the routines store, so both a store and its
        // absence can be told apart.
        cursortype_ = 9;
        machine().start_recording();
        c.routine();
        auto calls = screenfix::video_calls(0x01);
        if (c.ch < 0) {
            EXPECT_TRUE(calls.empty()) << "mode " << c.mode;
        } else {
            ASSERT_EQ(calls.size(), 1u) << "mode " << c.mode;
            EXPECT_EQ(calls[0].ch, c.ch);
            EXPECT_EQ(calls[0].cl, c.cl);
        }
        EXPECT_EQ(cursortype_, c.type) << "mode " << c.mode;
    }
}

TEST_F(Cells, PutchaAndMputchaUseFunction09hOr0AhAndLeaveTheCursor) {
    // The cursor is placed before recording starts; otherwise its own function 02h call would be
    // among the two counted below. From column 78, five cells cover 78 and 79 of row 4 and 0 to 2
    // of row 5.
    Cursor(4, 78);
    machine().start_recording();
    Mputcha('x', 0x4E, 5);
    Putcha('y', 0);
    auto calls = screenfix::video_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ah, 0x09);
    EXPECT_EQ(calls[0].al, 'x');
    EXPECT_EQ(calls[0].bl, 0x4E);
    EXPECT_EQ(calls[0].cx, 5);
    EXPECT_EQ(calls[1].ah, 0x0A);   // attribute 0: the characters only
    EXPECT_EQ(calls[1].cx, 1);
    EXPECT_EQ(char_at(4, 78), 'y');
    // Putcha replaced the first 'x' but, having attribute 0, kept the colour that Mputcha had put
    // there.
    EXPECT_EQ(attr_at(4, 78), 0x4E);
    EXPECT_EQ(char_at(5, 2), 'x');   // the run goes on into the next row
    EXPECT_EQ(char_at(5, 3), 'i');
    EXPECT_EQ(Getrow(), 4);
    EXPECT_EQ(Getcol(), 78);
    EXPECT_EQ(Readchar(), 'y');
    EXPECT_EQ(Readattr(), 0x4E);
}

TEST_F(Cells, ClsaBlanksWithTheBiosAndHomesTheCursor) {
    Cursor(10, 10);
    machine().start_recording();
    Clsa(0x1E);
    auto calls = screenfix::video_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ah, 0x06);
    // For function 06h a count of 0 blanks the whole window rather than scrolling it.
    EXPECT_EQ(calls[0].al, 0);
    EXPECT_EQ(calls[0].bh, 0x1E);
    EXPECT_EQ(calls[0].cx, 0x0000);
    // The window's lower right corner, row in the high byte: 0x18 is row 24 and 0x4F is column 79.
    EXPECT_EQ(calls[0].dx, 0x184F);
    EXPECT_EQ(calls[1].ah, 0x02);
    EXPECT_EQ(calls[1].dx, 0);
    EXPECT_EQ(char_at(24, 79), ' ');
    EXPECT_EQ(attr_at(24, 79), 0x1E);
    Cls();
    EXPECT_EQ(attr_at(0, 0), 0x07);
}

TEST_F(Cells, ScrollupAndScrolldownOnTheBiosApplyTheBackgroundRule) {
    // With this switched on, 0x1F, which has a background, goes out as 0x10 without its
    // foreground, while 0x0E on background 0 goes out unchanged.
    Le_patch(1);
    machine().start_recording();
    Scrollup(1, 2, 3, 10, 40, 0x1F);
    Scrolldown(0, 0, 0, 4, 4, 0x0E);
    auto calls = screenfix::video_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ah, 0x06);
    EXPECT_EQ(calls[0].al, 1);
    EXPECT_EQ(calls[0].cx, 0x0203);
    EXPECT_EQ(calls[0].dx, 0x0A28);
    EXPECT_EQ(calls[0].bh, 0x10);
    EXPECT_EQ(calls[1].ah, 0x07);
    EXPECT_EQ(calls[1].bh, 0x0E);
}

TEST_F(Cells, RectangleCopiesRoundTripAndTurnTheDisplayOffOncePerCopy) {
    unsigned char buffer[2 * 10 * 2];
    machine().start_recording();
    // The arguments are row, column, width, height and buffer. Rows are packed one after another,
    // two bytes per cell, so row 1 starts at byte 10 * 2 = 20.
    getscreen(0, 70, 10, 2, buffer);
    // Row 0 cells 70-79, then row 1 cells 70-79.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(buffer[i * 2], char_at(0, 70 + i));
        EXPECT_EQ(buffer[i * 2 + 1], attr_at(0, 70 + i));
        EXPECT_EQ(buffer[20 + i * 2], char_at(1, 70 + i));
    }
    // The bracket: status port read until retrace, display off, copy, on.
    auto writes = screenfix::port_writes();
    ASSERT_EQ(writes.size(), 2u);
    // 0x21 and 0x29 differ only in bit 0x08, the display enable bit of the mode control port.
    EXPECT_EQ(writes[0], (std::pair<std::uint16_t, std::uint8_t>{0x3D8, 0x21}));
    EXPECT_EQ(writes[1], (std::pair<std::uint16_t, std::uint8_t>{0x3D8, 0x29}));
    const auto& recs = machine().records;
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[0].kind, pc::Record::PortIn);
    EXPECT_EQ(recs[0].port, 0x3DA);
    int last_read = 0;
    // Walks the unbroken run of status reads at the start; the last of them is the one that ended
    // the wait, so it must have the retrace bit 0x08 set.
    for (std::size_t i = 0; i < recs.size() && recs[i].kind == pc::Record::PortIn; ++i) last_read = static_cast<int>(i);
    EXPECT_TRUE(recs[last_read].value & 0x08) << "display turned off before the retrace";
    EXPECT_TRUE(machine().interrupts(0x10).empty());

    auto before = screenfix::snapshot();
    unsigned char other[2 * 10 * 2];
    // Forty different bytes from 0x80 up, none of them a letter of the pattern. The last, 0x80 +
    // 39, is the attribute of cell (6, 39).
    for (int i = 0; i < 40; ++i) other[i] = static_cast<unsigned char>(0x80 + i);
    machine().start_recording();
    putscreen(5, 30, 10, 2, other);
    // One off and one on for the whole rectangle, not a pair for each row.
    EXPECT_EQ(records_of_port(0x3D8, true), 2);
    EXPECT_EQ(char_at(5, 30), 0x80);
    EXPECT_EQ(attr_at(6, 39), 0x80 + 39);
    EXPECT_EQ(char_at(5, 29), before[(5 * 80 + 29) * 2]);
    unsigned char back[40];
    getscreen(5, 30, 10, 2, back);
    EXPECT_EQ(std::memcmp(back, other, 40), 0);
    // Width or height 0 copies nothing and touches no port.
    machine().start_recording();
    putscreen(5, 30, 0, 2, other);
    getscreen(5, 30, 10, 0, back);
    EXPECT_TRUE(machine().records.empty());
}

TEST_F(ScreenTest, RectangleCopiesOfTheMonochromeMemoryNeedNoBracket) {
    machine().video_mode = 7;
    Initialize(0, 0);
    screenfix::fill_pattern();
    unsigned char buffer[8];
    machine().start_recording();
    // Takes the last four cells of the screen, 8 bytes in all, and the next call puts them at the
    // top left corner, so cell (24, 79) lands on (0, 3).
    getscreen(24, 76, 4, 1, buffer);
    putscreen(0, 0, 4, 1, buffer);
    EXPECT_TRUE(machine().records.empty());
    EXPECT_EQ(char_at(0, 3), char_at(24, 79));
}

TEST_F(ScreenTest, RectangleCopiesGoCellByCellThroughTheBiosWithoutMonitor) {
    screenfix::fill_pattern();
    // Without Initialize there is no monitor pointer, which is what sends the copies through the
    // BIOS.
    ASSERT_EQ(monitor, nullptr);
    unsigned char buffer[2 * 3 * 2];
    machine().start_recording();
    getscreen(2, 77, 3, 2, buffer);
    auto calls = screenfix::video_calls();
    // Six cells at two calls each: function 02h moves the cursor, then 08h reads the cell. Calls
    // 10 and 11 thus belong to the last cell, (3, 79), whose attribute is byte 5 * 2 + 1 = 11.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0].ah, 0x02);
    EXPECT_EQ(calls[0].dx, 0x024D);
    EXPECT_EQ(calls[1].ah, 0x08);
    EXPECT_EQ(calls[10].dx, 0x034F);
    EXPECT_EQ(buffer[0], char_at(2, 77));
    EXPECT_EQ(buffer[11], attr_at(3, 79));
    machine().start_recording();
    putscreen(10, 0, 3, 2, buffer);
    calls = screenfix::video_calls();
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[1].ah, 0x09);
    EXPECT_EQ(calls[1].cx, 1);
    EXPECT_EQ(calls[1].bl, attr_at(2, 77));
    EXPECT_EQ(char_at(11, 2), char_at(3, 79));
    EXPECT_EQ(Getrow(), 11);   // the BIOS cursor stays on the last cell written
    EXPECT_EQ(Getcol(), 2);
    EXPECT_TRUE(screenfix::port_writes().empty());
}

TEST_F(Cells, RectanglesPartlyOffTheScreenCopyOnlyTheirCellsOnIt) {
    auto before = screenfix::snapshot();
    unsigned char buffer[3 * 4 * 2];
    // 0xEE marks bytes that getscreen must leave alone.
    std::memset(buffer, 0xEE, sizeof buffer);
    getscreen(23, 78, 4, 3, buffer);
    EXPECT_EQ(buffer[0], char_at(23, 78));
    EXPECT_EQ(buffer[1 * 2], char_at(23, 79));
    // Clipping does not close up the buffer: a row still takes its full width of 4 cells, so the
    // second row begins at cell 4 although only two columns were copied.
    EXPECT_EQ(buffer[4 * 2], char_at(24, 78));
    EXPECT_EQ(buffer[2 * 2], 0xEE);   // column 80: not on the screen
    EXPECT_EQ(buffer[2 * 8], 0xEE);   // row 25
    std::memset(buffer, 'Q', sizeof buffer);
    putscreen(23, 78, 4, 3, buffer);
    EXPECT_EQ(char_at(24, 79), 'Q');
    EXPECT_EQ(char_at(24, 77), before[(24 * 80 + 77) * 2]);
    EXPECT_EQ(machine().colour_text[4000], 0);   // nothing beyond the screen
    // Rows -1 to 1 and columns -2 to 1 leave just rows 0 and 1 of columns 0 and 1 on the screen;
    // (1, 2) lies right of the rectangle.
    putscreen(-1, -2, 4, 3, buffer);
    EXPECT_EQ(char_at(0, 0), 'Q');
    EXPECT_EQ(char_at(1, 1), 'Q');
    EXPECT_EQ(char_at(1, 2), before[(1 * 80 + 2) * 2]);
}

TEST_F(Cells, ChAttrAndChCharChangeOneByteOfEachCellOfARun) {
    auto before = screenfix::snapshot();
    Ch_attr(2, 10, 5, 0x70);
    for (int col = 9; col <= 15; ++col) {
        bool in = col >= 10 && col <= 14;
        EXPECT_EQ(attr_at(2, col), in ? 0x70 : before[(2 * 80 + col) * 2 + 1]) << col;
        EXPECT_EQ(char_at(2, col), before[(2 * 80 + col) * 2]) << col;
    }
    // A run of 200 stops at the end of its row, unlike Mputcha's, which goes on into the next one.
    Ch_char(3, 0, 200, '#');
    for (int col = 0; col < 80; ++col) {
        EXPECT_EQ(char_at(3, col), '#');
        EXPECT_EQ(attr_at(3, col), before[(3 * 80 + col) * 2 + 1]);
    }
    EXPECT_EQ(char_at(4, 0), before[(4 * 80) * 2]);
    Le_patch(1);
    Ch_attr(6, 0, 2, 0x1F);
    EXPECT_EQ(attr_at(6, 0), 0x10);
    EXPECT_EQ(machine().heap_allocations, 0u);
}

TEST_F(ScreenTest, DirectPathKeepsTheCursorInVariablesAndStoresIntoMemory) {
    Initialize(0, 0);
    screenfix::fill_pattern();
    // From here on the cursor and character routines work on variables and screen memory instead
    // of calling the BIOS.
    virtflag = 1;
    machine().start_recording();
    Cursor(30, 100);
    EXPECT_EQ(vcursorrow, 24);
    EXPECT_EQ(vcursorcol, 79);
    // The byte offset of the clamped cell: (24 * 80 + 79) * 2 = 3998.
    EXPECT_EQ(voffset, 3998);
    Cursor(24, 78);
    Mputcha('z', 0x2A, 10);   // stops at the end of the screen
    EXPECT_EQ(char_at(24, 79), 'z');
    EXPECT_EQ(attr_at(24, 79), 0x2A);
    EXPECT_EQ(machine().colour_text[4000], 0);
    Cursor(1, 1);
    Putcha('w', 0);
    EXPECT_EQ(Readchar(), 'w');
    EXPECT_EQ(Readattr(), 0x10 + 2);   // the pattern's attribute stays
    EXPECT_EQ(Getrow(), 1);
    EXPECT_EQ(Getcol(), 1);
    // Scrolling moves rows inside memory; blanking leaves the cursor below.
    std::uint8_t row3 = char_at(3, 5);
    // Moves rows 2 to 6 of columns 5 to 9 up by one line and blanks row 6. Column 10 is outside
    // the window and keeps its pattern letter.
    Scrollup(1, 2, 5, 6, 9, 0x33);
    EXPECT_EQ(char_at(2, 5), row3);
    EXPECT_EQ(char_at(6, 9), ' ');
    EXPECT_EQ(attr_at(6, 9), 0x33);
    EXPECT_EQ(char_at(2, 10), 'a' + 12);
    // Read after the first scroll, so this is the character that came from row 3; scrolling down
    // carries it back there and blanks row 2.
    std::uint8_t row2 = char_at(2, 5);
    Scrolldown(1, 2, 5, 6, 9, 0x44);
    EXPECT_EQ(char_at(3, 5), row2);
    EXPECT_EQ(attr_at(2, 5), 0x44);
    Clsa(0x17);
    EXPECT_EQ(attr_at(0, 0), 0x17);
    EXPECT_EQ(char_at(24, 79), ' ');
    // On this path Clsa ends with the cursor at the start of the bottom row, where the BIOS path
    // homes it to (0, 0).
    EXPECT_EQ(vcursorrow, 24);
    EXPECT_EQ(vcursorcol, 0);
    EXPECT_TRUE(machine().interrupts(0x10).empty());
}

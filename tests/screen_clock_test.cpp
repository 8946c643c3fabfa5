// The clock: its text, and refreshes that rewrite only what changed.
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

// Works on a screen filled with a pattern, so a cell the clock wrote can be told from one it left
// alone. Each test freezes the machine's time, draws with Showtime, and for a refresh calls it
// again with row -1, which reuses the stored place and ignores the attribute passed.
class Clock : public ScreenTest {
protected:
    void SetUp() override {
        Initialize(0, 0);
        screenfix::fill_pattern();
    }
    // Reads the clock back from screen memory, apart from the string Showtime returns. The text is
    // 28 cells, counting the blank at each end, so col may be 52 at most to stay in the row.
    std::string shown(int row, int col) {
        std::string s;
        for (int i = 0; i < 28; ++i) s += static_cast<char>(char_at(row, col + i));
        return s;
    }
};

}  // namespace

TEST_F(Clock, TextOfTheDateAndTimeOnTheTwelveHourClock) {
    // The fourth field is the weekday, counted from Sunday as 0. The cases sit at the turns of the
    // twelve-hour clock: hour 0 gives 12am, 12 gives 12pm and 13 gives 1pm. The hour is padded
    // with a blank, the day with a zero.
    struct {
        DosDateTime t;
        const char* text;
    } cases[] = {
        {{1991, 1, 1, 2, 9, 5, 7}, " Tue Jan 01  9:05:07am 1991 "},
        {{1991, 12, 31, 2, 23, 59, 59}, " Tue Dec 31 11:59:59pm 1991 "},
        {{2024, 6, 15, 6, 12, 30, 0}, " Sat Jun 15 12:30:00pm 2024 "},
        {{2024, 6, 16, 0, 0, 30, 0}, " Sun Jun 16 12:30:00am 2024 "},
        {{2000, 2, 29, 2, 13, 0, 9}, " Tue Feb 29  1:00:09pm 2000 "},
        {{1980, 8, 4, 1, 11, 45, 0}, " Mon Aug 04 11:45:00am 1980 "},
    };
    for (const auto& c : cases) {
        machine().freeze_local_time(c.t);
        EXPECT_STREQ(Showtime(3, 10, 0x1E), c.text);
        EXPECT_EQ(shown(3, 10), c.text);
        EXPECT_EQ(attr_at(3, 10), 0x1E);
        // Column 37 is the last of the 28 cells, 10 + 27.
        EXPECT_EQ(attr_at(3, 37), 0x1E);
        // A later refresh depends on this stored row and column.
        EXPECT_EQ(shorow_, 3);
        EXPECT_EQ(shocol_, 10);
    }
}

TEST_F(Clock, RefreshRewritesOnlyTheChangedCharactersInTheirColours) {
    machine().freeze_local_time({1991, 12, 31, 2, 23, 59, 59});
    // The furthest place that fits: 52 + 27 = 79, the last cell of the screen.
    Showtime(24, 52, 0x5F);
    EXPECT_EQ(char_at(24, 79), ' ');
    EXPECT_EQ(char_at(24, 78), '1');
    EXPECT_EQ(attr_at(24, 79), 0x5F);
    Cursor(4, 4);
    Cursoron();

    machine().advance_local_time(1);
    machine().start_recording();
    EXPECT_STREQ(Showtime(-1, 0, 0), " Wed Jan 01 12:00:00am 1992 ");
    EXPECT_EQ(shown(24, 52), " Wed Jan 01 12:00:00am 1992 ");
    // Column 62 holds text index 10, the second digit of the day, which is '1' in both texts and
    // so is not rewritten.
    EXPECT_EQ(attr_at(24, 62), 0x5F);
    // Only the changed characters were written, each with function 0Ah
    // (characters only) after moving the cursor to it.
    std::string before = " Tue Dec 31 11:59:59pm 1991 ", after = " Wed Jan 01 12:00:00am 1992 ";
    std::vector<int> changed;
    // Index 0 is skipped because a refresh leaves the leading blank out of its comparison. Going
    // from 31 December to 1 January changes 14 characters here.
    for (int i = 1; i < 28; ++i)
        if (before[i] != after[i]) changed.push_back(i);
    auto writes = screenfix::video_calls(0x0A);
    ASSERT_EQ(writes.size(), changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_EQ(writes[i].al, after[changed[i]]);
    EXPECT_TRUE(screenfix::video_calls(0x09).empty());
    // The cursor is back where it was, visible in its shape.
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{4, 4, 6, 7}));
    EXPECT_EQ(cursortype_, 1);

    // Within the same second: no screen call at all.
    machine().start_recording();
    Showtime(-1, 0, 0);
    EXPECT_TRUE(machine().interrupts(0x10).empty());
}

TEST_F(Clock, RefreshKeepsABigCursorAndLeavesAHiddenOneHidden) {
    machine().freeze_local_time({2024, 6, 15, 6, 12, 30, 0});
    Showtime(0, 0, 0x1F);
    Cursor(9, 9);
    Bigcursor();
    machine().advance_local_time(1);
    Showtime(-1, 0, 0);
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{9, 9, 1, 5}));
    Cursoroff();
    machine().advance_local_time(1);
    Showtime(-1, 0, 0);
    EXPECT_EQ(cursortype_, 0);
    EXPECT_EQ(Getrow(), 0);
    // From 12:30:01 to 12:30:02 only index 19 differs, the last digit of the seconds. With the
    // clock at column 0 the hidden cursor stays there.
    EXPECT_EQ(Getcol(), 19);   // where the last rewrite left it
}

// With no earlier draw the stored place is still row 0, column 0, and the refresh brings no
// colours of its own, so the attributes on the screen stay.
TEST_F(Clock, RefreshBeforeAnyDrawingWritesTheWholeTextAtTheTopLeft) {
    machine().freeze_local_time({1991, 1, 1, 2, 9, 5, 7});
    auto a0 = attr_at(0, 1);
    std::uint8_t first = char_at(0, 0);
    Showtime(-1, 0, 0);
    EXPECT_EQ(char_at(0, 0), first);   // the leading blank is never rewritten
    EXPECT_EQ(shown(0, 0).substr(1), std::string(" Tue Jan 01  9:05:07am 1991 ").substr(1));
    EXPECT_EQ(attr_at(0, 1), a0);
}

// The error window in its three forms, and the system error messages chosen
// by errno and by the recorded critical error.
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/fixture.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using fixture::attr_at;
using fixture::char_at;
using pc::machine;
using screenfix::KeyFront;
using screenfix::ScreenTest;
using screenfix::Shot;

namespace {

// Gives each window test a patterned screen and a visible cursor at 7,7, and keeps a copy of both
// to compare with afterwards. KeyFront supplies the keys and records the screen as it stood during
// the wait, since the window is gone once Err_window returns.
class ErrorWindow : public ScreenTest {
protected:
    void SetUp() override {
        Initialize(0, 0);
        screenfix::fill_pattern();
        Cursor(7, 7);
        Cursoron();
        // Taken last, so that it includes all the setup. A test that draws more before opening the
        // window has to take it again.
        before = screenfix::snapshot();
    }
    // After the key, the screen and the cursor are as they were.
    void expect_restored() {
        EXPECT_EQ(screenfix::snapshot(), before);
        EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{7, 7, 6, 7}));
    }
    // The cells of a shot outside a rectangle are those of the screen before.
    void expect_only_inside(const Shot& s, int top, int left, int bottom, int right) {
        // The bounds are inclusive and must take in the shadow as well as the frame. Only
        // characters are compared, not attributes.
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                if (r < top || r > bottom || c < left || c > right) {
                    ASSERT_EQ(s.ch(r, c), before[(r * 80 + c) * 2]) << r << "," << c;
                }
    }
    // Two bytes per cell, character then attribute, row by row: the character at row r, column c
    // is at (r * 80 + c) * 2.
    std::vector<std::uint8_t> before;
};

// The text of a standard-output error message for each code.
std::string stdout_message(int (*routine)(const char*), const char* argument) {
    // Output of an earlier case must go first, because the whole text is checked from its first
    // character to its last.
    machine().stdout_text.clear();
    fixture::script_keys("Enter");
    int key = routine(argument);
    std::string out = machine().stdout_text;
    const std::string head = "\n", tail = "\nPress a key ...\n";
    if (key != 13 || out.size() < head.size() + tail.size() || out.compare(0, 1, head) != 0 ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
        return "<" + out + ">";
    // Only the message is left: one character goes from the front and the 17 of the tail from the
    // end. Output with another key, head or tail comes back whole in angle brackets, so the
    // comparison in the caller fails and shows it.
    return out.substr(1, out.size() - 1 - tail.size());
}

}  // namespace

// The frame starts at row (21 - lines) / 2 and column (76 - width) / 2. One line of 30 characters
// gives row 10 and column 23, and the frame is width + 4 = 34 columns wide, ending at 56.
TEST_F(ErrorWindow, OneLineMessageGeometry) {
    KeyFront front;
    front.keys("Esc");
    const std::string message = "Unable to locate specified pa.";   // 30 characters
    ASSERT_EQ(message.size(), 30u);
    EXPECT_EQ(Err_window(message.c_str()), 27);
    ASSERT_EQ(front.shots.size(), 1u);
    const Shot& s = front.shots[0];
    // Frame rows 10-12, columns 23-56; shadow in column 22 and on row 13.
    EXPECT_EQ(s.ch(10, 23), 0xD5);
    EXPECT_EQ(s.ch(10, 56), 0xB8);
    EXPECT_EQ(s.ch(12, 23), 0xD4);
    EXPECT_EQ(s.ch(12, 56), 0xBE);
    EXPECT_EQ(s.attr(10, 23), 0x4F);
    for (int r = 11; r <= 13; ++r) EXPECT_EQ(s.ch(r, 22), 0xB2) << r;
    // The shadow falls to the left and below, one cell out of step with the frame: it starts a row
    // under the top edge and ends a column before the right edge. The cells at those two corners
    // keep the old screen.
    EXPECT_EQ(s.ch(10, 22), before[(10 * 80 + 22) * 2]);
    for (int c = 22; c <= 55; ++c) EXPECT_EQ(s.ch(13, c), 0xB2) << c;
    EXPECT_EQ(s.ch(13, 56), before[(13 * 80 + 56) * 2]);
    expect_only_inside(s, 10, 22, 13, 56);
    // The text one column in from the frame, the interior in white on red.
    EXPECT_EQ(s.row(11).substr(24, 32), " " + message + " ");
    EXPECT_EQ(s.attr(11, 24), 0x4F);
    EXPECT_EQ(s.attr(11, 55), 0x4F);
    // The blinking prompt centred on the bottom frame row.
    EXPECT_EQ(s.row(12).substr(32, 15), "[ PRESS A KEY ]");
    // The attribute 4Fh with the blink bit 80h added.
    EXPECT_EQ(s.attr(12, 32), 0xCF);
    EXPECT_FALSE(s.cursor_visible);
    expect_restored();
}

TEST_F(ErrorWindow, MessageOfSeveralLinesAndOneEndingInALineFeed) {
    KeyFront front;
    // One key for each of the two windows; shots[0] and shots[1] follow the same order.
    front.keys("x y");
    EXPECT_EQ(Err_window("first line\nsecond, the longest line\nthird"), 'x');
    EXPECT_EQ(Err_window("ends in a line feed\n"), 'y');
    ASSERT_EQ(front.shots.size(), 2u);
    // Three lines, 24 wide: row (21 - 3) / 2 = 9, column (76 - 24) / 2 = 26.
    const Shot& a = front.shots[0];
    EXPECT_EQ(a.ch(9, 26), 0xD5);
    EXPECT_EQ(a.row(10).substr(28, 10), "first line");
    EXPECT_EQ(a.row(11).substr(28, 24), "second, the longest line");
    EXPECT_EQ(a.row(12).substr(28, 5), "third");
    EXPECT_EQ(a.ch(13, 26), 0xD4);
    EXPECT_EQ(a.ch(13, 53), 0xBE);
    // A trailing line feed makes an empty last line: two rows, (21 - 2) / 2 = 9,
    // and column (76 - 19) / 2 = 28.
    const Shot& b = front.shots[1];
    EXPECT_EQ(b.ch(9, 28), 0xD5);
    EXPECT_EQ(b.row(10).substr(30, 19), "ends in a line feed");
    // The empty last line is still painted across the whole interior, 19 + 2 = 21 columns, so
    // nothing of the old screen shows through.
    EXPECT_EQ(b.row(11).substr(29, 21), std::string(21, ' '));
    EXPECT_EQ(b.ch(12, 28), 0xD4);
    expect_restored();
}

// The four waiting keys are thrown away before the wait begins, so a message cannot be dismissed
// by a key pressed before it appeared.
TEST_F(ErrorWindow, KeysTypedAheadDoNotAnswerIt) {
    fixture::type_ahead("a b Enter Esc");
    KeyFront front;
    front.keys("z");
    EXPECT_EQ(Err_window("Disk error"), 'z');
    EXPECT_TRUE(machine().keys.empty());
    expect_restored();
}

// The prompt is 15 characters long and lies between the frame corners, so the text width is raised
// to 13, which with a blank on each side makes room for it.
TEST_F(ErrorWindow, ShortMessagesGetAWindowWideEnoughForThePrompt) {
    KeyFront front;
    front.keys("Enter");
    EXPECT_EQ(Err_window("No"), 13);
    const Shot& s = front.shots[0];
    // 13 columns of text at least: column (76 - 13) / 2 = 31, interior 15.
    EXPECT_EQ(s.ch(10, 31), 0xD5);
    EXPECT_EQ(s.ch(10, 47), 0xB8);
    EXPECT_EQ(s.row(12).substr(32, 15), "[ PRESS A KEY ]");
    EXPECT_EQ(s.row(11).substr(33, 2), "No");
    expect_restored();
}

// Without memory to save what lies under a window, the message goes on the bottom rows instead,
// its last line on row 24 with the prompt behind it. Here three lines take rows 22 to 24.
TEST_F(ErrorWindow, OneLineFormWhenTheWindowCannotBeAllocated) {
    KeyFront front;
    front.keys("Enter");
    machine().fail_allocation(1, true);
    EXPECT_EQ(Err_window("one\ntwo\nthree"), 13);
    ASSERT_EQ(front.shots.size(), 1u);
    const Shot& s = front.shots[0];
    EXPECT_EQ(s.row(22).substr(0, 4), "one ");
    EXPECT_EQ(s.row(23).substr(0, 4), "two ");
    EXPECT_EQ(s.row(24).substr(0, 23), "three [ PRESS A KEY ]  ");
    EXPECT_EQ(s.attr(22, 70), 0x4F);
    EXPECT_EQ(s.attr(24, 0), 0x4F);
    // "three" fills columns 0 to 4 and a blank column 5, so the blinking part begins with the
    // bracket in column 6.
    EXPECT_EQ(s.attr(24, 6), 0xCF);
    expect_only_inside(s, 22, 0, 24, 79);
    // The old contents of these rows were not saved, so after the key they are blanked in
    // attribute 07h, not restored. That is why expect_restored cannot be used here.
    for (int r = 22; r <= 24; ++r)
        for (int c = 0; c < 80; ++c) {
            ASSERT_EQ(char_at(r, c), ' ');
            ASSERT_EQ(attr_at(r, c), 0x07);
        }
    for (int r = 0; r < 22; ++r)
        for (int c = 0; c < 80; ++c) ASSERT_EQ(char_at(r, c), before[(r * 80 + c) * 2]);
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{7, 7, 6, 7}));
    machine().fail_allocation(0, false);
}

// The last line and the prompt with its blanks need 70 + 17 = 87 columns, more than a row has. The
// prompt then counts as a row of its own, and two lines of text start at row 22 instead of 23.
TEST_F(ErrorWindow, OneLineFormGivesThePromptItsOwnRowRatherThanScrollTheScreen) {
    KeyFront front;
    front.keys("Enter");
    machine().fail_allocation(1, true);
    std::string last(70, 'L');
    Err_window(("short\n" + last).c_str());
    const Shot& s = front.shots[0];
    EXPECT_EQ(s.row(22).substr(0, 5), "short");
    EXPECT_EQ(s.row(23).substr(0, 70), last);
    EXPECT_EQ(s.row(24).substr(0, 17), " [ PRESS A KEY ] ");
    expect_only_inside(s, 22, 0, 24, 79);
    machine().fail_allocation(0, false);
}

// Covers both limits: at most 22 lines, the rest dropped, and at most 74 characters in a row, the
// rest carried on to the next.
TEST_F(ErrorWindow, MessagesTooBigForTheScreenAreFittedToIt) {
    KeyFront front;
    front.keys("Enter Enter");
    std::string message;
    for (int i = 0; i < 30; ++i) message += "line " + std::to_string(i) + "\n";
    // This line comes after the 22 that are shown. It must not widen the window, which keeps the
    // minimum of 13.
    message += std::string(100, 'W');
    Err_window(message.c_str());
    // 22 lines: the frame from row 0, the shadow on row 24; 13 wide, from
    // column (76 - 13) / 2 = 31.
    const Shot& tall = front.shots[0];
    EXPECT_EQ(tall.ch(0, 31), 0xD5);
    EXPECT_EQ(tall.row(1).substr(33, 6), "line 0");
    EXPECT_EQ(tall.row(22).substr(33, 7), "line 21");
    EXPECT_EQ(tall.ch(24, 40), 0xB2);
    // One line of 100 characters goes on on a second line after 74.
    Err_window(std::string(100, 'W').c_str());
    const Shot& wide = front.shots[1];
    EXPECT_EQ(wide.ch(9, 1), 0xD5);
    EXPECT_EQ(wide.ch(9, 78), 0xB8);
    EXPECT_EQ(wide.row(10).substr(3, 74), std::string(74, 'W'));
    // 100 - 74 = 26 characters are left for the second row, followed by blanks. The two rows put
    // the frame at row (21 - 2) / 2 = 9, and 74 columns put it at column 1.
    EXPECT_EQ(wide.row(11).substr(3, 27), std::string(26, 'W') + " ");
    EXPECT_EQ(wide.ch(10, 0), 0xB2);
    expect_restored();
}

// With this flag set the message goes to standard output with a prompt line of its own. The key
// typed ahead is discarded here too, so Esc answers and not q.
TEST_F(ErrorWindow, StandardOutputFormLeavesTheScreenAlone) {
    use_stdout_only_ = 1;
    fixture::type_ahead("q");
    fixture::script_keys("Esc");
    machine().start_recording();
    EXPECT_EQ(Err_window("Drive C: not ready\nRetry"), 27);
    EXPECT_EQ(machine().stdout_text, "\nDrive C: not ready\nRetry\nPress a key ...\n");
    EXPECT_TRUE(machine().interrupts(0x10).empty());
    expect_restored();
}

// While it waits, Err_window refreshes the clock if clockon_ is set and the clock's cells are
// clear of the window. The first half has the clock on row 0, above the frame at row 10; the
// second puts it on the frame's top row.
TEST_F(ErrorWindow, ClockRunsWhileWaitingWhenItLiesOutsideTheWindow) {
    machine().freeze_local_time({1991, 1, 1, 2, 9, 5, 7});
    Showtime(0, 52, 0x30);
    before = screenfix::snapshot();
    clockon_ = 1;
    KeyFront front;
    // Each poll moves the time on by one second, so several polls per key let the clock change
    // before Enter arrives. The few seconds added to 9:05:07 do not reach the next minute, which
    // keeps the first 18 characters fixed.
    front.polls_per_key = 6;
    front.on_poll = [] { machine().advance_local_time(1); };
    front.keys("Enter");
    EXPECT_EQ(Err_window("The clock goes on"), 13);
    std::string clock;
    for (int c = 52; c < 80; ++c) clock += static_cast<char>(char_at(0, c));
    EXPECT_NE(clock, " Tue Jan 01  9:05:07am 1991 ");
    EXPECT_EQ(clock.substr(0, 18), " Tue Jan 01  9:05:");

    // A clock the window would cover is left alone: the wait is a plain
    // Getkey, and the only characters written alone are the message's.
    Showtime(10, 30, 0x30);
    front.keys("Enter");
    // 40 characters put the frame at columns 18 to 61, over the clock's columns 30 to 57. The
    // message is written one character per call of function 0Ah, as a refresh would be, so a count
    // of exactly 40 shows that no refresh took place.
    const char* message = "The clock stands still under this window";
    machine().start_recording();
    Err_window(message);
    EXPECT_EQ(screenfix::video_calls(0x0A).size(), std::strlen(message));
    EXPECT_GE(front.shots.size(), 2u);
}

// White on red, 4Fh, becomes 0Fh: the foreground stays and the background is dropped. Column 33
// lies inside the text, which starts at column 32.
TEST_F(ErrorWindow, BackgroundOnlyAttributesTakeABlackBackground) {
    Le_patch(1);
    KeyFront front;
    front.keys("Enter");
    Err_window("Black and white");
    EXPECT_EQ(front.shots[0].attr(11, 33), 0x0F);
}

// With no screen buffer to save from, the window form is not even tried, which the count of heap
// allocations confirms. The message goes to row 24, column 0, sent as 25;01 because the sequence
// counts from 1.
TEST_F(ErrorWindow, ConsoleWithoutAVirtualScreenUsesTheOneLineForm) {
    ansiflag = 1;
    monitor = nullptr;
    screenfix::clear_console();
    KeyFront front;
    front.keys("Enter");
    EXPECT_EQ(Err_window("console"), 13);
    std::string sent = screenfix::console_text();
    EXPECT_NE(sent.find("\\e[25;01H"), std::string::npos);
    EXPECT_NE(sent.find("console"), std::string::npos);
    EXPECT_NE(sent.find(" [ PRESS A KEY ] "), std::string::npos);
    EXPECT_EQ(machine().heap_allocations, 0u);
}

// Syserr chooses by errno alone. Codes from 80h are the program's own, while 2, 12 and 28 are the
// C library's. Anything else gets the last text, including 0, and 8Ch, the first code past the
// known range.
TEST_F(ScreenTest, SyserrTextsByErrno) {
    use_stdout_only_ = 1;
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0x80, "Not Ready Reading Drive C:  Retry or Press ESC"},
        {0x81, "General Failure reading drive C:  Disk may\nbe unformatted or incorrect format for DOS."},
        {0x82, "Unspecified Failure reading drive C:"},
        {0x83, "Error reading drive C:"},
        {0x84, "Not Enough Memory Available"},
        {0x85, "Not enough memory for FAT Jump Table."},
        {0x86, "Write protect violation writing\n\"C\"."},
        {0x87, "* ERROR * Memory allocation failure expanding RAM copy of FAT."},
        {0x88, "* ERROR * Not enough memory available to update FAT on disk."},
        {0x89, "* ERROR * Read/Write error updating FAT #C on disk."},
        {0x8A, "* ERROR * No Virtual Screen Buffer Designated."},
        {0x8B, "Unable to locate specified path."},
        {2, "Unable to locate\n\"C\"."},
        {12, "Not Enough Memory Available"},
        {28, "Out of space writing to drive C:\nData may have been lost."},
        {13, "Too Many Files Open or Other System Error."},
        {0, "Too Many Files Open or Other System Error."},
        {0x8C, "Too Many Files Open or Other System Error."},
    };
    for (const auto& c : cases) {
        errno = c.code;
        EXPECT_EQ(stdout_message(Syserr, "C"), c.text) << std::hex << c.code;
    }
}

// FFh in crit_error_low means that no critical error is recorded, and only then is errno looked
// at. The codes are not those of Syserr: 80h is "Not Ready" there and a write-protect violation
// here.
TEST_F(ScreenTest, SysErrTextsByCriticalErrorThenByErrno) {
    use_stdout_only_ = 1;
    struct {
        int critical, error;
        const char* argument;
        const char* text;   // null: nothing shown, result 0
    } cases[] = {
        {2, 0, "A", "Not Ready Reading Drive A:  Retry or Press ESC"},
        {8, 0, "A", "Sector not found drive A"},
        {10, 0, "A", "Write fault writing drive A:"},
        {11, 0, "A", "Read fault reading drive A:"},
        {12, 0, "A", "General Failure reading drive A:  Disk may\nbe unformatted or incorrect format for DOS."},
        {0x80, 0, "A:\\F", "Write protect violation writing\n\"A:\\F\"."},
        {0x81, 0, "\nC:\\ZEM1.IMG", "Not Enough Memory Available\nC:\\ZEM1.IMG"},
        {0x82, 0, "A", "ERROR Reading Root Directory.\nDirectory data may be incomplete."},
        {0x83, 0, "A", "ERROR Reading Subdirectories.\nDirectory data may be incomplete."},
        {0x84, 0, "A", "Not enough memory to identify file.Access to file denied!"},
        {0x85, 0, "A", "Unspecified Failure reading drive A:"},
        {3, 0, "X:\\Y", "Unspecified error ->\"X:\\Y\""},
        {0xFF, 2, "ZEM.CFG", "Unable to locate\n\"ZEM.CFG\"."},
        {0xFF, 12, "A", "Not Enough Memory Available"},
        {0xFF, 13, "A", "Cannot replace existing file."},
        {0xFF, 17, "A", "Cannot replace existing file."},
        {0xFF, 24, "A", "Too many files open!"},
        {0xFF, 22, "A", nullptr},
        {0xFF, 28, "A", nullptr},
        {0xFF, 0, "A", nullptr},
    };
    for (const auto& c : cases) {
        // Both values are set again for each case because the call before it has reset the
        // critical error.
        crit_error_low = static_cast<unsigned char>(c.critical);
        errno = c.error;
        if (c.text) {
            EXPECT_EQ(stdout_message(Sys_err, c.argument), c.text) << c.critical << "/" << c.error;
        } else {
            // For an errno without a text, Sys_err must return at once: nothing printed, and no
            // call to the machine, so no key is waited for either.
            machine().stdout_text.clear();
            machine().start_recording();
            EXPECT_EQ(Sys_err(c.argument), 0) << c.error;
            EXPECT_TRUE(machine().stdout_text.empty());
            EXPECT_TRUE(machine().records.empty());
        }
        // The code is used up by the call, also when nothing was shown. Left in place, it would
        // decide the message of the next, unrelated error.
        EXPECT_EQ(crit_error_low, 0xFF);
    }
}

TEST_F(ErrorWindow, SysErrConsumesTheCriticalErrorAndShowsItInTheWindow) {
    KeyFront front;
    front.keys("Esc Enter");
    // Both sources are set to 2, which means a drive that is not ready in one and a missing file
    // in the other, so the text shown tells which was used.
    crit_error_low = 2;
    errno = 2;
    EXPECT_EQ(Sys_err("A"), 27);
    EXPECT_EQ(crit_error_low, 0xFF);
    // errno is still 2 from before the first call, so showing the first message must not have
    // changed it.
    EXPECT_EQ(Sys_err("A:\\ZEM.CFG"), 13);   // now errno decides
    ASSERT_EQ(front.shots.size(), 2u);
    EXPECT_EQ(front.shots[0].row(11).substr(17, 46), "Not Ready Reading Drive A:  Retry or Press ESC");
    EXPECT_EQ(front.shots[1].row(10).substr(32, 16), "Unable to locate");
    EXPECT_EQ(front.shots[1].row(11).substr(32, 13), "\"A:\\ZEM.CFG\".");
    expect_restored();
}

// The text comes from Syserr with its line feed inside, and the window breaks it there as it does
// a message passed in directly.
TEST_F(ErrorWindow, SyserrShowsOutOfSpaceOnTwoLines) {
    KeyFront front;
    front.keys("Enter");
    errno = 28;
    EXPECT_EQ(Syserr("C"), 13);
    const Shot& s = front.shots[0];
    // Two lines, 32 wide: row 9, column 22, the text from column 24.
    EXPECT_EQ(s.row(10).substr(24, 32), "Out of space writing to drive C:");
    EXPECT_EQ(s.row(11).substr(24, 24), "Data may have been lost.");
    expect_restored();
}

// The argument is shortened before the text is put together, so that what follows it is not cut
// off.
TEST_F(ScreenTest, OverLongArgumentsAreCutSoTheTextAroundThemStays) {
    use_stdout_only_ = 1;
    std::string path(300, 'P');
    errno = 28;
    std::string shown = stdout_message(Syserr, path.c_str());
    EXPECT_EQ(shown.size(), 127u);   // the 128-byte buffer with its terminator
    EXPECT_EQ(shown.substr(0, 30), "Out of space writing to drive ");
    // The fixed parts take 30 characters before the argument and 26 after it, which leaves 127 -
    // 56 = 71 of the 300.
    EXPECT_EQ(shown.substr(shown.size() - 27), "P:\nData may have been lost.");
    crit_error_low = 0x81;
    shown = stdout_message(Sys_err, path.c_str());
    // Sys_err allows a slightly longer text, 129 characters: the 27 of the message and then 102 of
    // the argument.
    EXPECT_EQ(shown.size(), 129u);
    EXPECT_EQ(shown.substr(0, 27), "Not Enough Memory Available");
    crit_error_low = 7;
    shown = stdout_message(Sys_err, path.c_str());
    EXPECT_EQ(shown.size(), 129u);
    // Code 7 has no text of its own and takes the general form with the argument in quotes. The
    // closing quote must survive the cut: 21 characters before, 107 of the argument and the quote
    // make 129.
    EXPECT_EQ(shown.substr(shown.size() - 2), "P\"");
}

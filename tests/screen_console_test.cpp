// The console path: ANSI sequences through DOS direct console output, the
// virtual screen, window scrolling and the overlap-safe move.
#include "screen/screen.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using pc::machine;
using screenfix::clear_console;
using screenfix::console_text;
using screenfix::ScreenTest;

namespace {

class Console : public ScreenTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Setansi(1), 1);
        clear_console();
    }
    void TearDown() override {
        Setansi(0);
        ScreenTest::TearDown();
    }
    unsigned char ch(int row, int col) const { return ascrnbuf_[row * 160 + col * 2]; }
    unsigned char attr(int row, int col) const { return ascrnbuf_[row * 160 + col * 2 + 1]; }
    void fill_virtual() {
        for (int i = 0; i < 2000; ++i) {
            ascrnbuf_[i * 2] = static_cast<unsigned char>('A' + i / 80 % 26);
            ascrnbuf_[i * 2 + 1] = static_cast<unsigned char>(i / 80 + 1);
        }
    }
};

}  // namespace

TEST_F(Console, SetansiInstallsAClearedVirtualScreen) {
    EXPECT_EQ(ansiflag, 1);
    EXPECT_EQ(monitor, ascrnbuf_);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(ascrnbuf_[i * 2], ' ');
        ASSERT_EQ(ascrnbuf_[i * 2 + 1], 7);
    }
    EXPECT_EQ(machine().heap_live, 1);
}

TEST_F(Console, SgrSendsTheWholeAttributeOnlyWhenItChanges) {
    struct {
        int le, attr;
        const char* sent;
    } cases[] = {
        {0, 0x1F, "\\e[0;1;37;44m"}, {0, 0x1F, ""},  {0, 0x07, "\\e[0;37;40m"}, {0, 0x70, "\\e[0;30;47m"},
        {0, 0x8E, "\\e[0;1;5;33;40m"}, {0, 0x61, "\\e[0;34;43m"}, {0, 0x1F, "\\e[0;1;37;44m"},
        {1, 0x1F, "\\e[0;30;44m"}, {1, 0x0E, "\\e[0;1;33;40m"}, {1, 0x0E, ""},
    };
    for (const auto& c : cases) {
        LE_flag = c.le;
        clear_console();
        Sgr(c.attr);
        EXPECT_EQ(console_text(), c.sent) << std::hex << c.attr;
    }
    // Attribute 0 stands for the attribute of the cursor cell.
    LE_flag = 0;
    ascrnbuf_[5 * 160 + 5 * 2 + 1] = 0x25;
    Cursor(5, 5);
    clear_console();
    Sgr(0);
    EXPECT_EQ(console_text(), "\\e[0;35;42m");
    EXPECT_EQ(old_attr_, 0x25);
}

TEST_F(Console, AcursorSendsTwoDigitPositionsAndTracksTheCursor) {
    struct {
        int row, col;
        const char* sent;
        int offset;
    } cases[] = {{9, 9, "\\e[10;10H", 1458}, {0, 0, "\\e[01;01H", 0}, {24, 79, "\\e[25;80H", 3998}};
    for (const auto& c : cases) {
        clear_console();
        Acursor_(c.row, c.col);
        EXPECT_EQ(console_text(), c.sent);
        EXPECT_EQ(aoffset_, c.offset);
        EXPECT_EQ(acursorrow_, c.row);
        EXPECT_EQ(acursorcol_, c.col);
        EXPECT_EQ(Getrow(), c.row);
        EXPECT_EQ(Getcol(), c.col);
    }
    // Cursor clamps before it hands over.
    clear_console();
    Cursor(40, -3);
    EXPECT_EQ(console_text(), "\\e[25;01H");
    EXPECT_TRUE(machine().interrupts(0x10).empty());
}

TEST_F(Console, AwriteAdvancesTheTrackedCursorAndNeverWritesTheLastCell) {
    Cursor(3, 79);
    clear_console();
    EXPECT_EQ(Awrite('K', 0x1E), 'K');
    EXPECT_EQ(console_text(), "\\e[0;1;33;44mK");
    EXPECT_EQ(ch(3, 79), 'K');
    EXPECT_EQ(attr(3, 79), 0x1E);
    EXPECT_EQ(acursorrow_, 4);
    EXPECT_EQ(acursorcol_, 0);
    EXPECT_EQ(aoffset_, 4 * 160);

    // Control characters and FFh go out as '.'; attribute 0 is the cell's.
    EXPECT_EQ(Awrite(0x07, 0), '.');
    EXPECT_EQ(Awrite(0xFF, 0x1E), '.');
    EXPECT_EQ(ch(4, 0), '.');
    EXPECT_EQ(attr(4, 0), 0x07);
    EXPECT_EQ(ch(4, 1), '.');

    Cursor(24, 78);
    EXPECT_EQ(Awrite('y', 0x1E), 'y');
    clear_console();
    EXPECT_EQ(Awrite('z', 0x1E), 0);
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(ch(24, 79), ' ');
}

TEST_F(Console, ClsaClearsConsoleAndVirtualScreen) {
    Prat(3, 3, "text", 0x4F);
    clear_console();
    Clsa(0x17);
    EXPECT_EQ(console_text(), "\\e[0;37;44m\\e[2J\\e[01;01H");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(ascrnbuf_[i * 2], ' ');
        ASSERT_EQ(ascrnbuf_[i * 2 + 1], 0x17);
    }
    EXPECT_EQ(Getrow(), 0);
    EXPECT_EQ(Getcol(), 0);
}

TEST_F(ScreenTest, SetansiWithoutMemoryChangesNothing) {
    machine().fail_allocation(1, false);
    EXPECT_EQ(Setansi(1), 0);
    EXPECT_EQ(ansiflag, 0);
    EXPECT_EQ(monitor, nullptr);
    EXPECT_EQ(ascrnbuf_, nullptr);
    // Switched on already: a failed second attempt keeps the first screen.
    ASSERT_EQ(Setansi(1), 1);
    unsigned char* first = ascrnbuf_;
    machine().fail_allocation(1, false);
    EXPECT_EQ(Setansi(1), 0);
    EXPECT_EQ(ascrnbuf_, first);
    EXPECT_EQ(monitor, first);
    ASSERT_EQ(Setansi(1), 1);   // and a successful one replaces it
    EXPECT_EQ(machine().heap_live, 1);
    EXPECT_EQ(Setansi(0), 1);
    EXPECT_EQ(monitor, nullptr);
    EXPECT_EQ(ansiflag, 0);
}

TEST(Movmem, OverlapInEitherDirectionMatchesACopyThroughABuffer) {
    struct {
        int from, to;
        unsigned count;
    } cases[] = {{0, 10, 40}, {10, 0, 40}, {5, 6, 50}, {6, 5, 50}, {3, 3, 20}, {0, 60, 30}, {20, 20, 0}, {2, 9, 0}};
    for (const auto& c : cases) {
        unsigned char area[100], expected[100], temp[100];
        for (int i = 0; i < 100; ++i) area[i] = expected[i] = static_cast<unsigned char>(i * 7 + 1);
        std::memcpy(temp, expected + c.from, c.count);
        std::memcpy(expected + c.to, temp, c.count);
        Movmem(area + c.from, area + c.to, c.count);
        EXPECT_EQ(std::memcmp(area, expected, 100), 0) << c.from << " -> " << c.to << " x " << c.count;
    }
}

TEST_F(Console, AscrollMovesRowsFromTheVirtualScreenInOrderAndBlanksTheRest) {
    fill_virtual();
    clear_console();
    Ascroll(1, 10, 20, 14, 29, 0x30, 1);   // 5 rows of 10 cells, up by 1
    for (int r = 10; r <= 13; ++r)
        for (int c = 20; c <= 29; ++c) EXPECT_EQ(ch(r, c), 'A' + (r + 1) % 26) << r << "," << c;
    for (int c = 20; c <= 29; ++c) {
        EXPECT_EQ(ch(14, c), ' ');
        EXPECT_EQ(attr(14, c), 0x30);
    }
    EXPECT_EQ(ch(10, 19), 'A' + 10);   // outside the window
    EXPECT_EQ(ch(15, 20), 'A' + 15);
    // The rows were re-sent top to bottom, one cursor sequence each, then the
    // blank row; the cursor ends below it.
    std::string sent = console_text();
    std::vector<std::size_t> at;
    for (const char* seq : {"\\e[11;21H", "\\e[12;21H", "\\e[13;21H", "\\e[14;21H", "\\e[15;21H"})
        at.push_back(sent.find(seq));
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i;
        if (i) {
            EXPECT_LT(at[i - 1], at[i]);
        }
    }
    EXPECT_NE(sent.find("\\e[11;21H" "\\e[0;1;31;40mLLLLLLLLLL"), std::string::npos);
    EXPECT_EQ(Getrow(), 15);
    EXPECT_EQ(Getcol(), 20);

    // Down by 1: destinations from the bottom up.
    fill_virtual();
    Ascroll(1, 10, 20, 14, 29, 0x40, 0);
    EXPECT_EQ(ch(14, 20), 'A' + 13);
    EXPECT_EQ(ch(11, 29), 'A' + 10);
    EXPECT_EQ(ch(10, 25), ' ');
    EXPECT_EQ(attr(10, 25), 0x40);

    // A one-row window is only blanked.
    fill_virtual();
    clear_console();
    Ascroll(1, 3, 0, 3, 79, 0x20, 1);
    for (int c = 0; c < 80; ++c) EXPECT_EQ(ch(3, c), ' ');
    EXPECT_EQ(ch(2, 0), 'A' + 2);
    EXPECT_EQ(ch(4, 0), 'A' + 4);
}

TEST_F(Console, MputchaStopsBeforeTheLastCellAndPutsTheCursorBack) {
    Cursor(24, 0);
    clear_console();
    Mputcha('x', 7, 100);
    EXPECT_EQ(console_text(), std::string(79, 'x') + "\\e[25;01H");
    EXPECT_EQ(Getrow(), 24);
    EXPECT_EQ(Getcol(), 0);
    EXPECT_EQ(ch(24, 78), 'x');
    EXPECT_EQ(ch(24, 79), ' ');
    // Attribute 0 takes the cursor cell's; a control character goes out as '.'.
    ascrnbuf_[2 * 160 + 1] = 0x5A;
    Cursor(2, 0);
    clear_console();
    Mputcha(0x01, 0, 3);
    EXPECT_EQ(console_text(), "\\e[0;1;32;45m...\\e[03;01H");
    EXPECT_EQ(attr(2, 2), 0x5A);
}

TEST_F(Console, PutscreenSendsEachRowOnceAndGetscreenReadsTheVirtualScreen) {
    unsigned char cells[2 * 3 * 2] = {'a', 7, 'b', 7, 0x00, 0x70, 'd', 0x70, 0xFF, 0x70, 'f', 0x70};
    clear_console();
    putscreen(23, 77, 3, 2, cells);
    // Row 24 stops before its last cell.
    EXPECT_EQ(console_text(), "\\e[24;78Hab\\e[0;30;47m.\\e[25;78Hd.");
    EXPECT_EQ(ch(23, 79), 0x00);   // the virtual screen holds the bytes as given
    EXPECT_EQ(ch(24, 79), 'f');
    EXPECT_EQ(aoffset_, 24 * 160 + 77 * 2);
    unsigned char back[12];
    getscreen(23, 77, 3, 2, back);
    EXPECT_EQ(std::memcmp(back, cells, 12), 0);
    EXPECT_TRUE(screenfix::port_writes().empty());
}

TEST_F(ScreenTest, ConsoleWithoutVirtualScreen) {
    Initialize('A', 0);
    ASSERT_EQ(ansiflag, 1);
    ASSERT_EQ(monitor, nullptr);
    EXPECT_EQ(Readchar(), -1);
    EXPECT_EQ(Readattr(), -1);
    // getscreen reads through the BIOS.
    machine().colour_text[0] = 'Q';
    unsigned char cell[2] = {};
    getscreen(0, 0, 1, 1, cell);
    EXPECT_EQ(cell[0], 'Q');
    // Attribute 0 keeps the console's colours; nothing is mirrored.
    clear_console();
    Cursor(1, 0);
    Mputcha('m', 0, 2);
    Awrite('n', 0);
    EXPECT_EQ(console_text(), "\\e[02;01Hmm\\e[02;01Hn");
    // A scroll by one line has no rows to move: the window is blanked, each
    // row by a run that puts the cursor back, then a step down.
    clear_console();
    Scrollup(1, 5, 0, 6, 3, 0x07);
    EXPECT_EQ(console_text(), "\\e[06;01H    \\e[06;01H\\e[07;01H    \\e[07;01H\\e[08;01H");
}

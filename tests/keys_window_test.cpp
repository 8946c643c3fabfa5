// Windows driven by key presses as the terminal delivers them: the bytes a
// terminal sends, decoded by the terminal front end into key events, pushed
// into the keyboard queue when the program waits, read by cgetkey and lgetkey.
#include "app/app.h"
#include "screen/screen.h"
#include "system/system.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using pc::machine;
using screenfix::ScreenTest;

namespace {

// A menu of three lines in a window: Up and Down move the highlight, Enter
// chooses, Esc gives -1.
int menu() {
    static const char* items[] = {"Install", "Uninstall", "Quit"};
    window_rec* w = Open_window(8, 30, 20, 3, 2, 0x1F);
    if (!w) return -2;
    Clr_window(w, 0x1E);
    for (int i = 0; i < 3; ++i) Wprat(w, i, 1, items[i], 0);
    W_title(w, 1, "Menu", 0x1F);
    int at = 0;
    int chosen = -1;
    for (;;) {
        Ch_attr(w->in_row + at, w->in_col, w->in_width, 0x70);
        int k = cgetkey();
        Ch_attr(w->in_row + at, w->in_col, w->in_width, 0x1E);
        if (k == 328 && at > 0) --at;
        if (k == 336 && at < 2) ++at;
        if (k == 13) {
            chosen = at;
            break;
        }
        if (k == 27) break;
    }
    Close_window(w);
    return chosen;
}

// Asks for a hot key in a window and shows its name until the next key.
std::uint32_t hot_key(char* name) {
    window_rec* w = Open_window(12, 20, 30, 1, 'r', 0x4F);
    Clr_window(w, 0x4F);
    Wprat(w, 0, 1, "Press the hot key", 0);
    std::uint32_t k = lgetkey();
    Clr_window(w, 0x4F);
    Wprat(w, 0, 1, keytostr(k, name), 0);
    cgetkey();
    Close_window(w);
    return k;
}

}  // namespace

TEST_F(ScreenTest, MenuWindowFollowsTheKeysAndPutsTheScreenBack) {
    Initialize(0, 0);
    screenfix::fill_pattern();
    Cursor(2, 2);
    Cursoron();
    auto before = screenfix::snapshot();
    screenfix::KeyFront front;
    front.terminal_bytes("\x1b[B\x1bOB\x1b[B\x1b[A\x1bi\r");   // Down (both modes), Up, Alt+I, Enter
    EXPECT_EQ(menu(), 1);
    ASSERT_EQ(front.shots.size(), 6u);
    int highlighted[] = {0, 1, 2, 2, 1, 1};   // when each key was asked for
    for (int i = 0; i < 6; ++i) {
        const screenfix::Shot& s = front.shots[i];
        for (int item = 0; item < 3; ++item)
            EXPECT_EQ(s.attr(9 + item, 35), item == highlighted[i] ? 0x70 : 0x1E) << "shot " << i << " item " << item;
        EXPECT_EQ(s.row(9).substr(31, 10), " Install  ");
        EXPECT_EQ(s.row(8).substr(39, 4), "Menu");
        EXPECT_FALSE(s.cursor_visible);
    }
    EXPECT_EQ(screenfix::snapshot(), before);
    EXPECT_EQ(screenfix::cursor_state(), (screenfix::CursorState{2, 2, 6, 7}));
}

TEST_F(ScreenTest, EscLeavesTheMenuWithoutAChoice) {
    Initialize(0, 0);
    screenfix::KeyFront front;
    front.terminal_bytes("\x1b[B\x1b");   // Down, then a lone Esc
    EXPECT_EQ(menu(), -1);
}

TEST_F(ScreenTest, HotKeyWindowNamesTheKeyWithItsShiftState) {
    Initialize(0, 0);
    screenfix::fill_pattern();
    auto before = screenfix::snapshot();
    struct {
        const char* keys;
        std::uint32_t code;
        const char* name;
    } cases[] = {{"\x1b[1;2P\r", 0x00020154, "SHIFT+F1"},
                 {"\x1bi\r", 0x00080117, "ALT+I"},
                 {"\x1b[21;5~\r", 0x00040167, "CTRL+F10"},
                 {"\x1bOR\x1b", 0x0000013D, "F3"},
                 {"q\r", 'q', "q"}};
    for (const auto& c : cases) {
        screenfix::KeyFront front;
        front.terminal_bytes(c.keys);
        char name[13];
        EXPECT_EQ(hot_key(name), c.code) << c.keys;
        EXPECT_STREQ(name, c.name);
        ASSERT_EQ(front.shots.size(), 2u);
        EXPECT_EQ(front.shots[0].row(13).substr(22, 17), "Press the hot key");
        EXPECT_EQ(front.shots[1].row(13).substr(22, 17), std::string(c.name) + std::string(17 - std::strlen(c.name), ' '));
        EXPECT_EQ(front.shots[1].ch(13, 52), 0xB2);   // the shadow on the right
        EXPECT_EQ(screenfix::snapshot(), before);
    }
}

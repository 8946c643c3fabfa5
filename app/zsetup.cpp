// Entry of the set-up program.
//
// Until the form and its commands are built, this is a notice screen: it fills
// the screen in colour, says what the program is, and waits for Esc.
#include "platform/platform.h"

#include <cstring>

int clockon_ = 0;
int use_stdout_only_ = 0;

namespace {

void put_text(int row, int col, const char* s, std::uint8_t attr) {
    for (int i = 0; s[i]; ++i) {
        Regs r{};
        r.ah = 0x02;
        r.dh = static_cast<std::uint8_t>(row);
        r.dl = static_cast<std::uint8_t>(col + i);
        int86(0x10, r);
        r = Regs{};
        r.ah = 0x09;
        r.al = static_cast<std::uint8_t>(s[i]);
        r.bl = attr;
        r.cx = 1;
        int86(0x10, r);
    }
}

int read_key() {
    Regs r{};
    r.ah = 0x07;
    int86(0x21, r);
    return r.al;
}

}  // namespace

void dos_main() {
    Regs r{};
    r.ah = 0x06;   // blank the screen in white on blue
    r.bh = 0x17;
    r.dh = 24;
    r.dl = 79;
    int86(0x10, r);
    r = Regs{};
    r.ah = 0x01;   // hide the cursor
    r.ch = 0x0F;
    int86(0x10, r);
    const char* title = "ZEM Configuration Program";
    put_text(0, 0, "                                                                                ", 0x50);
    put_text(0, static_cast<int>(40 - std::strlen(title) / 2), title, 0x5F);
    put_text(10, 20, "\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
                     "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB", 0x1F);
    put_text(11, 20, "\xBA  The set-up form is being built.    \xBA", 0x1F);
    put_text(12, 20, "\xBA  Press ESC to quit.                 \xBA", 0x1F);
    put_text(13, 20, "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
                     "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC", 0x1F);
    while (true) {
        int k = read_key();
        if (k == 27) break;
        if (k == 0) read_key();   // the scan code of an extended key
    }
    r = Regs{};
    r.ah = 0x06;
    r.bh = 0x07;
    r.dh = 24;
    r.dl = 79;
    int86(0x10, r);
    dos_exit(0);
}

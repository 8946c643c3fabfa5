// Teletype output of one character.
#include "screen/screen.h"

namespace {

bool console_path() { return ansiflag && !virtflag; }

// The console scrolls its own screen on a line feed at the bottom row; the
// virtual screen is moved up by one row to match, and the new bottom line is
// blanked except for the last cell, which the console path never writes.
void console_scroll(int attr) {
    if (ascrnbuf_) Movmem(ascrnbuf_ + 160, ascrnbuf_, 3840);
    Cursor(24, 0);
    Con_out(10);
    Mputcha(' ', attr, 79);
}

void bios_scroll(int attr) {
    Scrollup(1, 0, 0, 24, 79, attr);
    Cursor(24, 0);
}

}  // namespace

int Writechar(int ch, int attr) {
    int c = ch & 0xFF;
    if (c >= 32) {
        if (console_path()) {
            Awrite(c, attr);
            if (aoffset_ >= 3998) console_scroll(attr);
            return c;
        }
        Putcha(c, attr);
        int col = Getcol() + 1;
        if (col < 80)
            Cursor(Getrow(), col);
        else if (Getrow() + 1 < 25)
            Cursor(Getrow() + 1, 0);
        else
            bios_scroll(attr);
        return c;
    }
    int r = Getrow();
    int col = Getcol();
    switch (c) {
    case 7: Con_out(7); break;   // DOS sounds the console bell
    case 8: Cursor(r, col - 1); break;
    case 10:
        if (r < 24)
            Cursor(r + 1, 0);
        else if (console_path())
            console_scroll(attr);
        else
            bios_scroll(attr);
        break;
    case 13: Cursor(r, 0); break;
    case 28: Cursor(r, col + 1); break;   // the arrow key codes move the cursor
    case 29: Cursor(r, col - 1); break;
    case 30: Cursor(r - 1, col); break;
    case 31: Cursor(r + 1, col); break;
    default: break;
    }
    return c;
}

// Cursor position.
#include "screen/screen.h"

// Clamps a position to the 25 by 80 screen and hands it to one path: virtual screen, console or
// BIOS, tested in that order.
int vcursorrow = 0;
int vcursorcol = 0;
int voffset = 0;

void Cursor(int row, int col) {
    if (row > 24) row = 24;
    if (row < 0) row = 0;
    if (col > 79) col = 79;
    if (col < 0) col = 0;
    if (virtflag) {
        vcursorrow = row;
        vcursorcol = col;
        // Row 1, column 2 gives byte 164.
        voffset = (row * 80 + col) * 2;
        return;
    }
    if (ansiflag) {
        Acursor_(row, col);
        return;
    }
    Regs r{};
    r.ah = 0x02;   // set cursor position of page 0
    r.bh = 0;
    r.dh = static_cast<std::uint8_t>(row);
    r.dl = static_cast<std::uint8_t>(col);
    int86(0x10, r);
}

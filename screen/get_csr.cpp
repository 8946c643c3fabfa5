// The cursor position.
#include "screen/screen.h"

namespace {

int bios_cursor(bool row) {
    Regs r{};
    r.ah = 0x03;   // DH row, DL column of page 0
    r.bh = 0;
    int86(0x10, r);
    return row ? r.dh : r.dl;
}

}  // namespace

int Getrow() {
    if (virtflag) return vcursorrow;
    if (ansiflag) return acursorrow_;
    return bios_cursor(true);
}

int Getcol() {
    if (virtflag) return vcursorcol;
    if (ansiflag) return acursorcol_;
    return bios_cursor(false);
}

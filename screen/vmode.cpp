// The BIOS video mode.
#include "screen/screen.h"

int Getmode() {
    if (ansiflag) return 0xFF;
    Regs r{};
    r.ah = 0x0F;   // get video mode: AL mode, AH columns, BH page
    int86(0x10, r);
    return r.al;
}

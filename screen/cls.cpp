// Clearing the whole screen.
#include "screen/screen.h"

void Cls() { Clsa(7); }

void Clsa(int attr) {
    attr &= 0xFF;
    if (virtflag) {
        // Blanking through Vscroll leaves the cursor below its last row,
        // clamped to row 24.
        Scrollup(0, 0, 0, 24, 79, attr);
        return;
    }
    if (ansiflag) {
        Sgr(attr);
        Con_out(0x1B);
        Con_out('[');
        Con_out('2');
        Con_out('J');
        if (monitor) {
            for (int i = 0; i < 4000; i += 2) {
                monitor[i] = ' ';
                monitor[i + 1] = static_cast<unsigned char>(attr);
            }
        }
        Cursor(0, 0);
        return;
    }
    Regs r{};
    r.ah = 0x06;   // scroll up with AL 0: blank the window in BH
    r.al = 0;
    r.bh = static_cast<std::uint8_t>(attr);
    r.cx = 0x0000;
    r.dx = 0x184F;   // row 24, column 79
    int86(0x10, r);
    r = Regs{};
    r.ah = 0x02;
    r.bh = 0;
    r.dx = 0;
    int86(0x10, r);
}

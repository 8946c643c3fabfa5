// Is a resident ZEM (or, under DOS 2.x, PRINT.COM) answering on INT 2Fh?
#include "app/app.h"

// 0: nothing resident; 1: PRINT.COM under DOS 2.x; otherwise AX of ZEM's
// answer to the installation check (AL = FFh, so never 0 or 1).
int tsrinmem() {
    Regs r{};
    r.ah = 0x30;
    int86(0x21, r);
    if (r.al <= 2) {
        // DOS 2.x: INT 2Fh may not exist at all, and PRINT.COM owns it when resident.
        Regs v{};
        v.ah = 0x35;
        v.al = 0x2F;
        int86(0x21, v);
        if (v.es == 0 && v.bx == 0) return 0;
        Regs p{};
        p.ax = 0xFF00;
        int86(0x2F, p);
        if (p.ah != 0xFF) return 1;
    }
    Regs z{};
    z.ah = 0xCA;   // ZEM's multiplex identifier
    z.al = 0x00;   // installation check
    int86(0x2F, z);
    if (z.al == 0xFF) return z.ax;
    return 0;
}

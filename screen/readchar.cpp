// The character and attribute under the cursor.
#include "screen/screen.h"

namespace {

int read_cell(int which) {
    if (virtflag) return monitor ? monitor[voffset + which] : -1;
    if (ansiflag) return monitor ? monitor[aoffset_ + which] : -1;
    Regs r{};
    r.ah = 0x08;   // AL character, AH attribute
    r.bh = 0;
    int86(0x10, r);
    return which ? r.ah : r.al;
}

}  // namespace

int Readchar() { return read_cell(0); }
int Readattr() { return read_cell(1); }

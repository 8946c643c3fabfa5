// The current drive (INT 21h function 19h).
#include "disk/disk.h"

int Logged_drive() {
    Regs r{};
    r.ah = 0x19;
    int86(0x21, r);
    return r.al;
}

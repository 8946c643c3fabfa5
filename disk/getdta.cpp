// The disk transfer area (INT 21h function 2Fh, ES:BX).
#include "disk/disk.h"

unsigned char* Getdta() {
    Regs r{};
    r.ah = 0x2F;
    int86(0x21, r);
    return static_cast<unsigned char*>(r.ptr);
}

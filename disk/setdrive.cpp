// Selects the current drive by its letter (INT 21h function 0Eh).
#include "disk/disk.h"

int Set_drive(char letter) {
    Regs r{};
    r.ah = 0x0E;
    r.dl = static_cast<std::uint8_t>((letter & ~0x20) - 'A');
    int86(0x21, r);
    return r.al;   // the number of logical drives
}

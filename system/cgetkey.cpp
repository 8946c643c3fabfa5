// Scan-based key codes: the character, or 256 + the scan code.
#include "system/system.h"

namespace {

int read_byte() {
    Regs r{};
    r.ah = 0x07;   // console input, waits, no echo
    int86(0x21, r);
    return r.al;
}

}  // namespace

int cgetkey() {
    int ch = read_byte();
    if (ch) return ch;
    return 256 + read_byte();
}

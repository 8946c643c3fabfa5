// Long key codes: an extended key with the shift flags it was pressed with.
#include "system/system.h"

namespace {

int read_byte() {
    Regs r{};
    r.ah = 0x07;
    int86(0x21, r);
    return r.al;
}

}  // namespace

std::uint32_t lgetkey() {
    int ch = read_byte();
    if (ch) return static_cast<std::uint32_t>(ch);
    // The flags are read before the scan code, while they are still those
    // of this key.
    Regs r{};
    r.ah = 0x02;   // BIOS keyboard: shift flags in AL
    int86(0x16, r);
    std::uint32_t flags = r.al;
    int scan = read_byte();
    return flags << 16 | static_cast<std::uint32_t>(256 + scan);
}

// Scrolling a window of the screen.
#include "screen/screen.h"

namespace {

// The corners are inclusive and zero-based, so the whole screen is 0, 0, 24, 79. Each value is cut
// to one byte without a range check.
void bios_scroll(int function, int lines, int top, int left, int bottom, int right, int attr) {
    Regs r{};
    r.ah = static_cast<std::uint8_t>(function);
    r.al = static_cast<std::uint8_t>(lines);
    r.ch = static_cast<std::uint8_t>(top);
    r.cl = static_cast<std::uint8_t>(left);
    r.dh = static_cast<std::uint8_t>(bottom);
    r.dl = static_cast<std::uint8_t>(right);
    // Attribute 0 does not keep the old colours here: the new rows become black on black. With
    // LE_flag set, 0x1F goes out as 0x10.
    r.bh = static_cast<std::uint8_t>(Le_attr(attr));
    int86(0x10, r);
}

}  // namespace

void Scrollup(int lines, int top, int left, int bottom, int right, int attr) {
    if (virtflag)
        Vscroll(lines, top, left, bottom, right, attr, 1);
    else if (ansiflag)
        Ascroll(lines, top, left, bottom, right, attr, 1);
    else
        bios_scroll(0x06, lines, top, left, bottom, right, attr);
}

// The blank rows enter at the top; the final 0 selects this direction.
void Scrolldown(int lines, int top, int left, int bottom, int right, int attr) {
    if (virtflag)
        Vscroll(lines, top, left, bottom, right, attr, 0);
    else if (ansiflag)
        Ascroll(lines, top, left, bottom, right, attr, 0);
    else
        bios_scroll(0x07, lines, top, left, bottom, right, attr);
}

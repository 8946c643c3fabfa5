// The ANSI attribute sequence (Select Graphic Rendition).
#include "screen/screen.h"

int old_attr_ = 7;

namespace {

// ANSI numbers its colours with red in bit 0 and blue in bit 2, the PC the
// other way round.
char ansi_digit(int colour) {
    static const char digits[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    return digits[colour & 7];
}

}  // namespace

void Sgr(int attr) {
    attr &= 0xFF;
    if (attr == 0) {
        attr = Readattr();
        if (attr < 0) return;   // no virtual screen to read: keep the colours
    }
    attr = Le_attr(attr);
    if (attr == old_attr_) return;
    old_attr_ = attr;
    // A reset first, then both colours: one sequence sets the whole attribute.
    Con_out(0x1B);
    Con_out('[');
    Con_out('0');
    if (attr & 0x08) {
        Con_out(';');
        Con_out('1');
    }
    if (attr & 0x80) {
        Con_out(';');
        Con_out('5');
    }
    Con_out(';');
    Con_out('3');
    Con_out(ansi_digit(attr));
    Con_out(';');
    Con_out('4');
    Con_out(ansi_digit(attr >> 4));
    Con_out('m');
}

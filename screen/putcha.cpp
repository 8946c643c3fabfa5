// Writing one cell, or a run of one cell, from the cursor on.
#include "screen/screen.h"

void Putcha(int ch, int attr) { Mputcha(ch, attr, 1); }

void Mputcha(int ch, int attr, int count) {
    attr = Le_attr(attr);
    ch &= 0xFF;
    if (count <= 0) return;
    if (virtflag) {
        if (!monitor) return;
        for (int off = voffset, n = 0; n < count && off < 4000; ++n, off += 2) {
            monitor[off] = static_cast<unsigned char>(ch);
            if (attr) monitor[off + 1] = static_cast<unsigned char>(attr);
        }
        return;
    }
    if (ansiflag) {
        // Attribute 0 takes the one of the cursor cell; without a virtual
        // screen there is none to read, and the console keeps its colours.
        if (attr == 0) attr = Readattr();
        if (attr >= 0 && attr != old_attr_) Sgr(attr);
        if (ch < 0x20 || ch == 0xFF) ch = '.';
        for (int n = 0; n < count && aoffset_ < 3998; ++n) {
            if (monitor) {   // the virtual screen
                monitor[aoffset_] = static_cast<unsigned char>(ch);
                monitor[aoffset_ + 1] = static_cast<unsigned char>(old_attr_);
            }
            Con_out(ch);
            aoffset_ += 2;
        }
        Cursor(acursorrow_, acursorcol_);
        return;
    }
    Regs r{};
    r.ah = attr ? 0x09 : 0x0A;   // 0Ah writes the characters only
    r.al = static_cast<std::uint8_t>(ch);
    r.bl = static_cast<std::uint8_t>(attr);
    r.bh = 0;
    r.cx = static_cast<std::uint16_t>(count);
    int86(0x10, r);
}

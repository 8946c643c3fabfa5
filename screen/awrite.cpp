// One character to the console at the tracked cursor.
#include "screen/screen.h"

int Awrite(int ch, int attr) {
    // The last cell is never written: the console would scroll.
    if (aoffset_ >= 3998) return 0;
    attr &= 0xFF;
    if (attr == 0) attr = Readattr();
    if (attr < 0) attr = old_attr_;   // no virtual screen: keep the colours
    attr = Le_attr(attr);
    if (attr != old_attr_) Sgr(attr);
    int c = ch & 0xFF;
    if (c < 0x20 || c == 0xFF) c = '.';
    if (monitor) {
        monitor[aoffset_] = static_cast<unsigned char>(c);
        monitor[aoffset_ + 1] = static_cast<unsigned char>(old_attr_);
    }
    Con_out(c);
    aoffset_ += 2;
    if (++acursorcol_ == 80) {
        acursorcol_ = 0;
        ++acursorrow_;
    }
    return c;
}

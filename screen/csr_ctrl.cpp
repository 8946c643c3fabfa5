// Cursor shape. The scan lines differ between the monochrome adapter (a
// 14-line cell) and the colour adapter (an 8-line cell); graphics modes and
// the console have no hardware cursor to shape.
#include "screen/screen.h"

int cursortype_ = 1;

namespace {

void shape(int mono_start, int mono_end, int colour_start, int colour_end, int type) {
    int mode = Getmode();
    if (mode != 7 && mode >= 4) return;
    Regs r{};
    r.ah = 0x01;   // set cursor shape: CH start line, CL end line
    r.ch = static_cast<std::uint8_t>(mode == 7 ? mono_start : colour_start);
    r.cl = static_cast<std::uint8_t>(mode == 7 ? mono_end : colour_end);
    int86(0x10, r);
    cursortype_ = type;
}

}  // namespace

// A start line below the end line shows nothing.
void Cursoroff() { shape(0x0F, 0x00, 0x0F, 0x00, 0); }
void Cursoron() { shape(0x0B, 0x0C, 0x06, 0x07, 1); }
void Bigcursor() { shape(0x02, 0x0A, 0x01, 0x05, 2); }

// PC text attributes as terminal colours and attributes.
#include "host/term_style.h"

namespace front {

namespace {

// PC colour bits (1 blue, 2 green, 4 red) to ANSI order (1 red, 2 green, 4 blue).
int ansi(int pc) { return (pc & 2) | (pc & 1) << 2 | (pc & 4) >> 2; }

// The brightness of PC colour 0-15 as the colour adapter shows it: the luma
// of its red, green and blue levels (two thirds for a colour bit, one third
// more for intensity; brown is dark yellow, its green at one third).
int luma(int pc) {
    int extra = pc & 8 ? 85 : 0;
    int r = (pc & 4 ? 170 : 0) + extra, b = (pc & 1 ? 170 : 0) + extra;
    int g = (pc & 2 ? ((pc & 7) == 6 ? 85 : 170) : 0) + extra;
    return 299 * r + 587 * g + 114 * b;
}

}  // namespace

CellStyle cell_style(std::uint8_t attr, int colours, bool mono) {
    CellStyle s;
    int fg = attr & 7, bg = attr >> 4 & 7;
    bool bright = attr & 0x08;
    s.blink = attr & 0x80;
    if (mono) {
        if (fg == 0 && bg == 0) {   // not shown
            s.fg = s.bg = 0;
            return s;
        }
        if (bg == 7 && fg == 0) {
            s.fg = 0;
            s.bg = 7;
            s.reverse = colours < 8;
        } else {
            s.underline = fg == 1 && bg == 0;
        }
    } else if (colours >= 8) {
        s.fg = ansi(fg);
        s.bg = ansi(bg);
    } else {
        // No colours: a background brighter than its text is reverse video,
        // so that black on white and blue on white stand out from white on blue.
        s.reverse = luma(bg) > luma(attr & 0x0F);
    }
    if (bright) {
        if (colours >= 16) s.fg |= 8;
        else s.bold = true;
    }
    return s;
}

}  // namespace front

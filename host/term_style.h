// PC text attributes as terminal colours and attributes. A pure function,
// used by the terminal front end and tested by tables.
#pragma once

#include <cstdint>

namespace front {

// How one cell is shown. `fg` and `bg` are terminal colour numbers in ANSI
// order (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan,
// 7 white; 8-15 their bright forms); they mean nothing on a terminal
// without colours, where only the flags show.
struct CellStyle {
    int fg = 7, bg = 0;
    bool bold = false, blink = false, underline = false, reverse = false;
    bool operator==(const CellStyle&) const = default;
};

// The style of attribute `attr` on a terminal with `colours` colours (16 or
// more, 8, or fewer than 8 for none).
// * Colour adapter: foreground bits 0-3, background bits 4-6, bit 7 blink.
//   The PC's colour bits are blue 1, green 2, red 4, ANSI's red 1, green 2,
//   blue 4, so bits 0 and 2 swap. Intensity (bit 3) is a bright colour on
//   16 colours, bold on 8; on no colours bold, and a background brighter
//   than the foreground reverse. (A terminal without colours normally gets
//   the monochrome adapter instead: see main.)
// * Monochrome adapter (`mono`), as the MDA shows it: background 7 with
//   foreground 0 reverse (70h), foreground 1 on background 0 underlined (01h),
//   foreground and background 0 nothing at all (00h, 08h, 80h, 88h), any
//   other attribute normal; intensity and blink as above.
CellStyle cell_style(std::uint8_t attr, int colours, bool mono);

}  // namespace front

// Rectangle copies between a cell buffer and the screen.
//
// On the colour adapter, reading or writing text memory while the adapter
// fetches it shows as snow; the copy is therefore made in one vertical retrace
// with the display switched off (mode port 3D8h: 21h off, 29h on, 80x25 text),
// once for the whole rectangle.
#include "screen/screen.h"

#include <cstring>

namespace {

// The part of buffer row r that lies on the screen: screen row `srow`,
// columns c0 to c1. False when none of it does.
bool on_screen(int row, int col, int width, int r, int& srow, int& c0, int& c1) {
    srow = row + r;
    c0 = col < 0 ? 0 : col;
    c1 = col + width - 1 > 79 ? 79 : col + width - 1;
    return srow >= 0 && srow <= 24 && c0 <= c1;
}

bool retrace_bracket() { return FP_SEG(monitor) == 0xB800 && !virtflag; }

void display_off() {
    while (!(inportb(0x3DA) & 0x08)) {
    }
    outportb(0x3D8, 0x21);
}

void display_on() { outportb(0x3D8, 0x29); }

void locate(int row, int col) {
    Regs r{};
    r.ah = 0x02;
    r.bh = 0;
    r.dh = static_cast<std::uint8_t>(row);
    r.dl = static_cast<std::uint8_t>(col);
    int86(0x10, r);
}

}  // namespace

void putscreen(int row, int col, int width, int height, const void* buffer) {
    if (width <= 0 || height <= 0) return;
    auto cells = static_cast<const unsigned char*>(buffer);
    int srow, c0, c1;
    if (monitor) {
        bool bracket = retrace_bracket();
        if (bracket) display_off();
        for (int r = 0; r < height; ++r)
            if (on_screen(row, col, width, r, srow, c0, c1))
                std::memcpy(monitor + srow * 160 + c0 * 2, cells + (r * width + (c0 - col)) * 2,
                            static_cast<std::size_t>(c1 - c0 + 1) * 2);
        if (bracket) display_on();
        if (!ansiflag || virtflag) return;
    } else if (!ansiflag) {
        for (int r = 0; r < height; ++r) {
            if (!on_screen(row, col, width, r, srow, c0, c1)) continue;
            for (int c = c0; c <= c1; ++c) {
                const unsigned char* cell = cells + (r * width + (c - col)) * 2;
                locate(srow, c);
                Regs w{};
                w.ah = 0x09;   // write character and attribute, CX times
                w.al = cell[0];
                w.bl = cell[1];
                w.bh = 0;
                w.cx = 1;
                int86(0x10, w);
            }
        }
        return;
    }
    // Console path: one cursor sequence per row, never the last screen cell
    // (the console would scroll).
    for (int r = 0; r < height; ++r) {
        if (!on_screen(row, col, width, r, srow, c0, c1)) continue;
        Cursor(srow, c0);
        int n = c1 - c0 + 1;
        int room = (3998 - aoffset_) / 2;
        if (room < n) n = room;
        for (int i = 0; i < n; ++i) {
            const unsigned char* cell = cells + (r * width + (c0 - col) + i) * 2;
            int ch = cell[0];
            if (ch < 0x20 || ch == 0xFF) ch = '.';
            if (cell[1] != old_attr_) Sgr(cell[1]);
            Con_out(ch);
        }
    }
}

void getscreen(int row, int col, int width, int height, void* buffer) {
    if (width <= 0 || height <= 0) return;
    auto cells = static_cast<unsigned char*>(buffer);
    int srow, c0, c1;
    if (monitor) {
        bool bracket = retrace_bracket();
        if (bracket) display_off();
        for (int r = 0; r < height; ++r)
            if (on_screen(row, col, width, r, srow, c0, c1))
                std::memcpy(cells + (r * width + (c0 - col)) * 2, monitor + srow * 160 + c0 * 2,
                            static_cast<std::size_t>(c1 - c0 + 1) * 2);
        if (bracket) display_on();
        return;
    }
    for (int r = 0; r < height; ++r) {
        if (!on_screen(row, col, width, r, srow, c0, c1)) continue;
        for (int c = c0; c <= c1; ++c) {
            unsigned char* cell = cells + (r * width + (c - col)) * 2;
            locate(srow, c);
            Regs q{};
            q.ah = 0x08;   // read character and attribute at the cursor
            q.bh = 0;
            int86(0x10, q);
            cell[0] = q.al;
            cell[1] = q.ah;
        }
    }
}

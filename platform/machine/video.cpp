// INT 10h on the 80x25 text screen of display page 0.
#include "platform/machine/internal.h"

namespace pc {

namespace {
constexpr int kRows = 25, kCols = 80, kCells = kRows * kCols;

void fill(std::uint8_t* mem, int row, int left, int right, std::uint8_t attr) {
    for (int c = left; c <= right; ++c) {
        mem[(row * kCols + c) * 2] = ' ';
        mem[(row * kCols + c) * 2 + 1] = attr;
    }
}

void copy_row(std::uint8_t* mem, int to, int from, int left, int right) {
    for (int c = left; c <= right; ++c) {
        mem[(to * kCols + c) * 2] = mem[(from * kCols + c) * 2];
        mem[(to * kCols + c) * 2 + 1] = mem[(from * kCols + c) * 2 + 1];
    }
}

// Functions 06h and 07h. The window is clamped to the screen; 0 lines, or
// lines not less than the window's height, blank the whole window.
void scroll(Machine& m, const Regs& r, bool up) {
    int top = r.ch, left = r.cl, bottom = r.dh, right = r.dl;
    if (bottom >= kRows) bottom = kRows - 1;
    if (right >= kCols) right = kCols - 1;
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    int lines = r.al;
    if (lines == 0 || lines >= height) lines = height;
    std::uint8_t* mem = m.screen();
    if (up) {
        for (int row = top; row + lines <= bottom; ++row) copy_row(mem, row, row + lines, left, right);
        for (int row = bottom - lines + 1; row <= bottom; ++row) fill(mem, row, left, right, r.bh);
    } else {
        for (int row = bottom; row - lines >= top; --row) copy_row(mem, row, row - lines, left, right);
        for (int row = top; row < top + lines; ++row) fill(mem, row, left, right, r.bh);
    }
    ++m.video_changes;
}

// Functions 09h and 0Ah: CX cells from the cursor on, along the row and on
// into the next rows, up to the end of the screen. The cursor stays.
void write_cells(Machine& m, const Regs& r, bool with_attr) {
    int cell = m.cursor_row * kCols + m.cursor_col;
    if (m.cursor_row >= kRows || m.cursor_col >= kCols) return;
    std::uint8_t* mem = m.screen();
    for (int n = 0; n < r.cx && cell < kCells; ++n, ++cell) {
        mem[cell * 2] = r.al;
        if (with_attr) mem[cell * 2 + 1] = r.bl;
    }
    ++m.video_changes;
}
}  // namespace

void bios_video(Regs& r) {
    Machine& m = machine();
    switch (r.ah) {
    case 0x00:   // set mode
        m.video_mode = r.al & 0x7F;
        if (!(r.al & 0x80)) {
            std::uint8_t* mem = m.screen();
            for (int i = 0; i < kCells; ++i) {
                mem[i * 2] = ' ';
                mem[i * 2 + 1] = 7;
            }
        }
        m.cursor_row = m.cursor_col = 0;
        m.cursor_start = m.video_mode == 7 ? 11 : 6;
        m.cursor_end = m.video_mode == 7 ? 12 : 7;
        ++m.video_changes;
        break;
    case 0x01:
        m.cursor_start = r.ch;
        m.cursor_end = r.cl;
        ++m.video_changes;
        break;
    case 0x02:
        if (r.bh != 0) break;   // only page 0 exists here
        m.cursor_row = r.dh;
        m.cursor_col = r.dl;
        ++m.video_changes;
        break;
    case 0x03:
        r.dh = static_cast<std::uint8_t>(m.cursor_row);
        r.dl = static_cast<std::uint8_t>(m.cursor_col);
        r.ch = m.cursor_start;
        r.cl = m.cursor_end;
        break;
    case 0x06: scroll(m, r, true); break;
    case 0x07: scroll(m, r, false); break;
    case 0x08: {
        int cell = m.cursor_row * kCols + m.cursor_col;
        if (m.cursor_row < kRows && m.cursor_col < kCols) {
            r.al = m.screen()[cell * 2];
            r.ah = m.screen()[cell * 2 + 1];
        } else {
            r.ax = 0;
        }
        break;
    }
    case 0x09: write_cells(m, r, true); break;
    case 0x0A: write_cells(m, r, false); break;
    case 0x0F:
        r.al = static_cast<std::uint8_t>(m.video_mode);
        r.ah = kCols;
        r.bh = 0;
        break;
    default: break;
    }
}

}  // namespace pc

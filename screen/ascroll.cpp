// Window scrolling of the console path (Ascroll, from the virtual screen) and
// of the direct path (Vscroll, inside the cell array).
#include "screen/screen.h"

namespace {

using MoveRow = void (*)(int from, int to, int left, int width);

// Console: re-send the source row of the virtual screen at the destination;
// putscreen copies it into the virtual screen (which is `monitor`) as well.
void console_row(int from, int to, int left, int width) {
    putscreen(to, left, width, 1, ascrnbuf_ + from * 160 + left * 2);
}

void direct_row(int from, int to, int left, int width) {
    int first = left < 0 ? 0 : left;
    int last = left + width - 1 > 79 ? 79 : left + width - 1;
    if (first > last) return;
    Movmem(monitor + from * 160 + first * 2, monitor + to * 160 + first * 2, static_cast<unsigned>(last - first + 1) * 2);
}

void blank_rows(int n, int left, int width, int attr) {
    for (int i = 0; i < n; ++i) {
        Mputcha(' ', attr, width);
        Cursor(Getrow() + 1, left);
    }
}

bool row_on_screen(int row) { return row >= 0 && row <= 24; }

void scroll(MoveRow move, bool have_rows, int lines, int top, int left, int bottom, int right, int attr, int up) {
    int h = bottom - top + 1;
    int w = right - left + 1;
    if (h <= 0 || w <= 0) return;
    // Without a copy of the rows there is nothing to move; the whole window
    // is blanked so that no stale text stays in it. A scroll by the height or
    // more blanks it too.
    if (lines <= 0 || lines >= h || !have_rows) {
        Cursor(top, left);
        blank_rows(h, left, w, attr);
        return;
    }
    if (up) {
        for (int i = 0; i < h - lines; ++i)
            if (row_on_screen(top + lines + i) && row_on_screen(top + i)) move(top + lines + i, top + i, left, w);
        Cursor(top + h - lines, left);
    } else {
        for (int d = bottom; d >= top + lines; --d)
            if (row_on_screen(d) && row_on_screen(d - lines)) move(d - lines, d, left, w);
        Cursor(top, left);
    }
    blank_rows(lines, left, w, attr);
}

}  // namespace

void Ascroll(int lines, int top, int left, int bottom, int right, int attr, int up) {
    scroll(console_row, ascrnbuf_ != nullptr, lines, top, left, bottom, right, attr, up);
}

void Vscroll(int lines, int top, int left, int bottom, int right, int attr, int up) {
    scroll(direct_row, monitor != nullptr, lines, top, left, bottom, right, attr, up);
}

// Text flowed into a window's interior, going on where the last call stopped.
#include "screen/screen.h"

namespace {

struct Flow {
    window_rec* w;
    int r, c;          // screen position
    int text_row;      // relative to the interior
    int m, right, bottom;
    int attr;
};

// A new line at the margin; past the last interior row the interior (never
// the frame) scrolls up one line and writing goes on on the last row.
void new_line(Flow& f) {
    window_rec* w = f.w;
    f.c = f.m;
    ++f.r;
    ++f.text_row;
    if (f.text_row <= w->in_height - 1) {
        Cursor(f.r, f.c);
        return;
    }
    Scrollup(1, w->in_row, w->in_col, f.bottom, f.right, f.attr ? f.attr : w->text_attr);
    --f.text_row;
    --f.r;
    Cursor(f.r, f.c);
}

// On the console the new-line test is made on the screen row.
void console_new_line(Flow& f) {
    window_rec* w = f.w;
    f.c = f.m;
    if (f.r < f.bottom) {
        ++f.r;
        ++f.text_row;
    } else {
        Scrollup(1, w->in_row, w->in_col, f.bottom, f.right, f.attr ? f.attr : w->text_attr);
    }
    Cursor(f.r, f.c);
}

}  // namespace

void Writetext(window_rec* w, const char* text, int attr) {
    Flow f{};
    f.w = w;
    f.attr = attr & 0xFF;
    f.right = w->in_col + w->in_width - 1;
    f.bottom = w->in_row + w->in_height - 1;
    f.m = w->in_col + w->margin;
    f.text_row = w->text_row;
    f.r = w->in_row + w->text_row;
    f.c = w->in_col + (w->margin > w->text_col ? w->margin : w->text_col);
    Cursor(f.r, f.c);

    bool console = ansiflag && !virtflag;
    for (int i = 0; text[i]; ++i) {
        int ch = static_cast<unsigned char>(text[i]);
        if (console) {
            if (ch >= 32) {
                Awrite(ch, f.attr);   // moves the console cursor itself
                if (++f.c > f.right) console_new_line(f);
            } else if (ch == 8) {
                --f.c;
                Cursor(f.r, f.c);
            } else if (ch == 13) {
                f.c = f.m;
                Cursor(f.r, f.c);
            } else if (ch == 10) {
                console_new_line(f);
            }
            continue;
        }
        if (ch >= 32)
            Putcha(ch, f.attr);
        else if (ch == 8)
            f.c -= 2;   // back one, after the common step
        else if (ch == 13)
            f.c = f.m - 1;
        if (ch == 10) {
            new_line(f);
            continue;
        }
        if (++f.c <= f.right)
            Cursor(f.r, f.c);
        else
            new_line(f);   // words are not kept together
    }
    w->text_row = static_cast<std::uint16_t>(f.text_row);
    w->text_col = static_cast<std::uint16_t>(Getcol() - w->in_col);
}

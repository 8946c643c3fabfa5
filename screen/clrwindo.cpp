// Blanking a window's interior.
#include "screen/screen.h"

// Blanks the interior through a zero-line scroll, then restarts the window's text at row 0, column
// margin.
void Clr_window(window_rec* w, int attr) {
    Scrollup(0, w->in_row, w->in_col, w->in_row + w->in_height - 1, w->in_col + w->in_width - 1, attr);
    Cursor(w->in_row, w->in_col);
    w->text_row = 0;
    w->text_col = w->margin;
    w->text_attr = static_cast<std::uint16_t>(attr & 0xFF);
}

// A string at a place relative to a window's interior (not clipped to it).
#include "screen/screen.h"

void Wprat(window_rec* w, int row, int col, const char* text, int attr) {
    Prat(w->in_row + row, w->in_col + col, text, attr);
}

// A title centred on a window's top or bottom frame row.
#include "screen/screen.h"

#include <cstring>

void W_title(window_rec* w, int top, const char* text, int attr) {
    int row0 = Getrow();
    int col0 = Getcol();
    int len = static_cast<int>(std::strlen(text));
    int col = w->in_col + (w->in_width - len) / 2;   // a long title starts left of the interior
    int row = top ? w->save_row : w->in_row + w->in_height;
    Prat(row, col, text, attr);
    Cursor(row0, col0);
}

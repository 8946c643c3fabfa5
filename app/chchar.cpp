// Rewriting the characters of a run of cells in place.
#include "app/app.h"
#include "screen/screen.h"

void Ch_char(unsigned row, unsigned col, unsigned length, unsigned new_char) {
    unsigned char lbuffer[160];
    if (length > 80) length = 80;
    int r = static_cast<int>(row), c = static_cast<int>(col), n = static_cast<int>(length);
    getscreen(r, c, n, 1, lbuffer);
    for (int i = 0; i < n; ++i) lbuffer[i * 2] = static_cast<unsigned char>(new_char & 0xFF);
    putscreen(r, c, n, 1, lbuffer);
}

// Recolouring a run of cells in place.
#include "app/app.h"
#include "screen/screen.h"

// Reads the run of cells into a local buffer, overwrites every second byte with the translated
// attribute and writes the run back.
void Ch_attr(unsigned row, unsigned col, unsigned length, unsigned new_attribute) {
    unsigned char lbuffer[160];
    int attr = Le_attr(static_cast<int>(new_attribute & 0xFF));
    // At two bytes a cell, 80 cells fill lbuffer's 160 bytes exactly; a longer run would overflow
    // it.
    if (length > 80) length = 80;
    int r = static_cast<int>(row), c = static_cast<int>(col), n = static_cast<int>(length);
    getscreen(r, c, n, 1, lbuffer);
    for (int i = 0; i < n; ++i) lbuffer[i * 2 + 1] = static_cast<unsigned char>(attr);
    putscreen(r, c, n, 1, lbuffer);
}

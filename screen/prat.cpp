// A string at a place on the screen.
#include "screen/screen.h"

// Control characters are not interpreted: on the BIOS path they show as
// their glyphs. Nothing wraps; past column 79 every character lands there.
void Prat(int row, int col, const char* text, int attr) {
    Cursor(row, col);
    if (ansiflag && !virtflag) {
        for (int i = 0; text[i]; ++i) Awrite(static_cast<unsigned char>(text[i]), attr);
        return;
    }
    for (int n = 0; text[n]; ++n) {
        Putcha(static_cast<unsigned char>(text[n]), attr);
        Cursor(row, col + n + 1);   // the BIOS write does not advance the cursor
    }
}

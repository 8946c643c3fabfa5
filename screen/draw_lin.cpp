// A horizontal line of one character.
#include "screen/screen.h"

// Styles 1 and 2 select ruled lines, in ASCII on the console; any other style supplies the
// character itself.
void Draw_line(int row, int col, int length, int style, int attr) {
    bool console = ansiflag != 0;
    int ch;
    if (style == 1)
        ch = console ? '-' : 0xC4;
    else if (style == 2)
        ch = console ? '=' : 0xCD;
    else {
        ch = style & 0xFF;
        if (console && ch < 32) ch = ' ';
    }
    Cursor(row, col);
    Mputcha(ch, attr, length);
}

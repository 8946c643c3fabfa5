// Frames, with the drop shadow of styles 'l' and 'r'.
#include "screen/screen.h"

namespace {

struct Frame {
    int tl, tr, bl, br, h, v;
};

// The console gets ASCII frames because its output turns codes below 20h into dots. Any other
// style is itself the character for all six parts, blanked on the console when it is a control
// code.
Frame frame_of(int style) {
    bool console = ansiflag != 0;
    switch (style) {
    case 0:
    case 'l':
    case 'r': return console ? Frame{'/', '\\', '\\', '/', '=', '|'} : Frame{0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3};
    case 1: return console ? Frame{'/', '\\', '\\', '/', '-', '|'} : Frame{0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
    case 2: return console ? Frame{'*', '*', '*', '*', '*', '*'} : Frame{0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};
    default: {
        int c = style & 0xFF;
        if (console && c < 32) c = ' ';
        return Frame{c, c, c, c, c, c};
    }
    }
}

void put_at(int row, int col, int ch, int attr) {
    Cursor(row, col);
    Putcha(ch, attr);
}

// The shadow darkens the cell it covers: its background with a black
// foreground, or dark grey on black where the background is black.
void shadow_at(int row, int col) {
    Cursor(row, col);
    int a = Readattr();
    // Attribute 1Fh gives 10h and 07h gives 08h; -1, when no cell can be read, gives 08h too.
    int shade = (a >= 0 && (a & 0x70)) ? (a & 0x70) : 0x08;
    Putcha(0xB2, shade);
}

}  // namespace

// Width and height count the interior: column 5 with width 10 puts the right side in column 16. A
// shadow needs a free column on its side and a free row below, since Cursor clamps positions to
// the screen edge.
void Draw_box(int row, int col, int width, int height, int style, int attr) {
    Frame f = frame_of(style);
    int right = col + width + 1;
    int rb = row + height + 1;

    put_at(row, col, f.tl, attr);
    if (width > 0) {
        Cursor(row, col + 1);
        Mputcha(f.h, attr, width);
    }
    put_at(row, right, f.tr, attr);

    for (int r = row + 1; r <= row + height; ++r) {
        if (style == 'l') shadow_at(r, col - 1);
        put_at(r, col, f.v, attr);
        put_at(r, right, f.v, attr);
        if (style == 'r') shadow_at(r, right + 1);
    }

    if (style == 'l') shadow_at(rb, col - 1);
    put_at(rb, col, f.bl, attr);
    if (width > 0) {
        Cursor(rb, col + 1);
        Mputcha(f.h, attr, width);
    }
    put_at(rb, right, f.br, attr);
    if (style == 'r') shadow_at(rb, right + 1);

    if (style == 'l' || style == 'r') {
        // The bottom shadow is as wide as the frame but shifted one column: for column 5, width
        // 10, it covers 4 to 15 or 6 to 17.
        int start = style == 'l' ? col - 1 : col + 1;
        for (int i = 0; i < width + 2; ++i) shadow_at(rb + 1, start + i);
    }
}

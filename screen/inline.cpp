// The line editor: a fixed-width text field edited in place.
#include "screen/screen.h"
#include "system/system.h"

#include <cstring>

namespace {

int read_key() {
    if (!clockon_) return Getkey();
    int key;
    while ((key = Iskey()) == 0) Showtime(-1, 0, 0);
    return key;
}

// Just after the last non-blank character, the last position if that
// character is in it, 0 for a blank field.
int end_position(const char* buffer, int width) {
    int last = width - 1;
    while (last >= 0 && buffer[last] == ' ') --last;
    if (last < 0) return 0;
    return last == width - 1 ? last : last + 1;
}

}  // namespace

int Edit_key_(char* text, int width, int key, int store, int* pos, int* inserting, int row, int col, int attr) {
    bool known = key == 29 || key == 28 || key == 200 || key == 201 || key == 206 || key == 8 || key == 207 || store;
    if (width <= 0) return known;   // a field without room: nothing to edit
    switch (key) {
    case 29:   // Left
        if (*pos > 0) --*pos;
        return 1;
    case 28:   // Right
        if (*pos < width - 1) ++*pos;
        return 1;
    case 200: *pos = 0; return 1;   // Home
    case 201: *pos = end_position(text, width); return 1;   // End
    case 206: *inserting = !*inserting; return 1;   // Ins
    case 8:   // Backspace: one left, then as Del
        if (*pos > 0) --*pos;
        [[fallthrough]];
    case 207:   // Del
        std::memmove(text + *pos, text + *pos + 1, static_cast<std::size_t>(width - 1 - *pos));
        text[width - 1] = ' ';
        Prat(row, col, text, attr);
        return 1;
    default:
        if (!store) return 0;
        if (*inserting) {
            std::memmove(text + *pos + 1, text + *pos, static_cast<std::size_t>(width - 1 - *pos));
            text[*pos] = static_cast<char>(key);
            Prat(row, col, text, attr);
        } else {
            text[*pos] = static_cast<char>(key);
            Putcha(key, attr);
        }
        if (*pos < width - 1) ++*pos;
        return 1;
    }
}

namespace {

void restore_shape(int type) {
    if (type == 0)
        Cursoroff();
    else if (type == 1)
        Cursoron();
    else
        Bigcursor();
}

}  // namespace

int Inline(int row, int col, int width, int attr, char* buffer) {
    int row0 = Getrow();
    int col0 = Getcol();
    int type = cursortype_;
    if (width < 0) width = 0;

    int len = 0;
    while (len < width && buffer[len]) ++len;
    for (int i = len; i < width; ++i) buffer[i] = ' ';
    buffer[width] = 0;

    Cursoroff();
    Prat(row, col, buffer, attr);
    Cursor(row, col);
    Cursoron();
    int pos = 0;
    int inserting = 0;
    while (Iskey()) {
    }

    int key;
    do {
        key = read_key();
        Cursoroff();
        // Keys that do not apply are ignored, without a sound.
        Edit_key_(buffer, width, key, key >= 32 && key <= 126, &pos, &inserting, row, col, attr);
        Cursor(row, col + pos);
        if (inserting)
            Bigcursor();
        else
            Cursoron();
    } while (key != 13 && key != 27 && key != 210);

    Cursor(row0, col0);
    restore_shape(type);
    return key;
}

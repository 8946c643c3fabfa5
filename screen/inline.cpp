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
    bool inserting = false;
    while (Iskey()) {
    }

    int key;
    do {
        key = read_key();
        Cursoroff();
        if (width > 0) {
            switch (key) {
            case 29:   // Left
                if (pos > 0) --pos;
                break;
            case 28:   // Right
                if (pos < width - 1) ++pos;
                break;
            case 200: pos = 0; break;   // Home
            case 201: pos = end_position(buffer, width); break;   // End
            case 206: inserting = !inserting; break;   // Ins
            case 8:   // Backspace: one left, then as Del
                if (pos > 0) --pos;
                [[fallthrough]];
            case 207:   // Del
                std::memmove(buffer + pos, buffer + pos + 1, static_cast<std::size_t>(width - 1 - pos));
                buffer[width - 1] = ' ';
                Prat(row, col, buffer, attr);
                break;
            default:
                if (key >= 32 && key <= 126) {
                    if (inserting) {
                        std::memmove(buffer + pos + 1, buffer + pos, static_cast<std::size_t>(width - 1 - pos));
                        buffer[pos] = static_cast<char>(key);
                        Prat(row, col, buffer, attr);
                    } else {
                        buffer[pos] = static_cast<char>(key);
                        Putcha(key, attr);
                    }
                    if (pos < width - 1) ++pos;
                }
                break;   // any other key is ignored
            }
        }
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

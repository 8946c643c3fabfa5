// Printable names of long key codes: "A", "CTRL+M", "SHIFT+F1", "CTRL+ALT+F10".
#include "system/system.h"

#include <cstring>

const char* const f_key[10] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"};

// The letters of the three letter rows, by scan code from 10h.
const char alttable[35] = {
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 0, 0, 0, 0,
    'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', 0,   0, 0, 0, 0,
    'Z', 'X', 'C', 'V', 'B', 'N', 'M',
};

namespace {

void append_char(char* buffer, int c) {
    std::size_t n = std::strlen(buffer);
    buffer[n] = static_cast<char>(c);
    buffer[n + 1] = 0;
}

// After ALT+: a digit of the top row, a function key or a letter.
void alt_suffix(char* buffer, int s) {
    if (s >= 0x78 && s <= 0x80)
        append_char(buffer, s - 0x47);   // Alt+1 ... Alt+9
    else if (s == 0x81)
        append_char(buffer, '0');
    else if (s >= 0x68 && s <= 0x71)
        std::strcat(buffer, f_key[s - 0x68]);
    else if (s >= 0x10 && s <= 0x32 && alttable[s - 0x10])
        append_char(buffer, alttable[s - 0x10]);
}

}  // namespace

char* keytostr(std::uint32_t key, char* buffer) {
    buffer[0] = 0;
    if (key < 256) {
        int c = static_cast<int>(key);
        if (c < 32) {
            std::strcpy(buffer, "CTRL+");
            append_char(buffer, c + 64);
        } else if (c < 127) {
            append_char(buffer, c);
        }
        return buffer;
    }
    int s = static_cast<int>(key & 0xFF);
    int f = static_cast<int>(key >> 16 & 0x0F);   // Right Shift, Left Shift, Ctrl, Alt
    switch (f) {
    case 0:
        if (s >= 0x3B && s <= 0x44) std::strcpy(buffer, f_key[s - 0x3B]);
        break;
    case 1:
    case 2:
        std::strcpy(buffer, "SHIFT+");
        if (s >= 0x54 && s <= 0x5D) std::strcat(buffer, f_key[s - 0x54]);
        break;
    case 4:
        std::strcpy(buffer, "CTRL+");
        if (s >= 0x5E && s <= 0x67) std::strcat(buffer, f_key[s - 0x5E]);
        break;
    case 8:
        std::strcpy(buffer, "ALT+");
        alt_suffix(buffer, s);
        break;
    case 12:
        std::strcpy(buffer, "CTRL+ALT+");
        alt_suffix(buffer, s);
        break;
    default: break;   // both Shift keys, or Shift with Ctrl or Alt
    }
    return buffer;
}

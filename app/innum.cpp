// Numeric entry: a number typed into a fixed-width field.
#include "app/app.h"
#include "screen/screen.h"
#include "system/system.h"

#include <cstring>

char inumbuff_[82];
int inumboffset_ = 0;

namespace {

bool number_key(int key) {
    return (key >= '0' && key <= '9') || (key >= 'A' && key <= 'F') || (key >= 'a' && key <= 'f') || key == 'x' ||
           key == 'X' || key == 'h' || key == 'H' || key == '-';
}

void put_back(int row, int col, int type) {
    Cursor(row, col);
    if (type == 0)
        Cursoroff();
    else if (type == 1)
        Cursoron();
    else
        Bigcursor();
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Converts the text of the field; false when it is not a number. The value
// is built in 32 bits without an overflow test: the field width is the limit.
bool convert(int width, std::int32_t& value) {
    int last = width - 1;
    while (last >= 0 && inumbuff_[last] == ' ') --last;
    bool hex = false;
    if (last >= 0 && (inumbuff_[last] == 'h' || inumbuff_[last] == 'H')) {
        hex = true;
        inumbuff_[last] = 0;
    } else {
        inumbuff_[last + 1] = 0;
    }
    for (char* p = inumbuff_; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');

    int start = inumbuff_[0] == '-' ? 1 : 0;
    if (!hex) {
        for (int i = 0; inumbuff_[i]; ++i) {
            if (inumbuff_[i] == 'X') {
                hex = true;
                start = i + 1;   // whatever stands before the X is not looked at
                break;
            }
            if (inumbuff_[i] >= 'A' && inumbuff_[i] <= 'F') {
                hex = true;
                break;
            }
        }
    }
    std::uint32_t sum = 0, weight = 1;
    for (int i = static_cast<int>(std::strlen(inumbuff_)) - 1; i >= start; --i) {
        int d = digit_value(inumbuff_[i], hex);
        if (d < 0) return false;
        sum += static_cast<std::uint32_t>(d) * weight;
        weight *= hex ? 16u : 10u;
    }
    if (inumbuff_[0] == '-') sum = 0u - sum;
    value = static_cast<std::int32_t>(sum);
    return true;
}

}  // namespace

int Innum(int row, int col, int len, int attr, std::int32_t* output) {
    int pos = inumboffset_;
    inumboffset_ = 0;
    int row0 = Getrow();
    int col0 = Getcol();
    int type = cursortype_;
    // The field's text lives in inumbuff_, which holds 81 characters.
    if (len > 81) len = 81;
    if (len < 0) len = 0;
    if (pos > len - 1) pos = len - 1;
    if (pos < 0) pos = 0;

    std::memset(inumbuff_, ' ', static_cast<std::size_t>(len));
    inumbuff_[len] = 0;
    Cursoroff();
    Prat(row, col, inumbuff_, attr);
    Cursor(row, col + pos);
    Cursoron();
    int inserting = 0;

    int key;
    while ((key = Getkey()) != 13 && key != 27) {
        Cursoroff();
        if (!Edit_key_(inumbuff_, len, key, number_key(key), &pos, &inserting, row, col, attr))
            Con_out(7);   // the console bell: not part of a number
        Cursor(row, col + pos);
        if (inserting)
            Bigcursor();
        else
            Cursoron();
    }

    if (key == 27) {
        put_back(row0, col0, type);
        inumbuff_[0] = 0;
        return 27;
    }
    std::int32_t value = 0;
    bool ok = convert(len, value);
    put_back(row0, col0, type);
    if (!ok) return -1;
    if (output) *output = value;
    return 13;
}

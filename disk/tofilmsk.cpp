// A name or pattern as the 11-character mask of a directory entry: base name
// in positions 0-7, extension in 8-10, '?' for any character, upper case.
#include "disk/disk.h"

namespace {
char mask[12];

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

const char* To_file_mask(const char* name) {
    if (!*name) return name;
    const char* p = name;
    while (*p == ' ') ++p;

    // Base name: blanks take no place; past 8 places the rest is passed over.
    int n = 0;
    for (; *p && *p != '*' && *p != '.'; ++p)
        if (*p != ' ' && n < 8) mask[n++] = upper(*p);
    char fill = *p == '*' ? '?' : ' ';
    while (n < 8) mask[n++] = fill;

    while (*p && *p != '.') ++p;
    if (*p == '.') ++p;

    // Extension: blanks stay.
    for (; *p && *p != '*' && n < 11; ++p) mask[n++] = upper(*p);
    fill = *p == '*' ? '?' : ' ';
    while (n < 11) mask[n++] = fill;
    mask[11] = 0;
    return mask;
}

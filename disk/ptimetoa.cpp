// A DOS directory time as text on the 12-hour clock: bits 5-10 minutes,
// 11-15 hours (the seconds in bits 0-4 are not shown).
#include "disk/disk.h"

#include <cstdio>

namespace {
char time_text[8];
}  // namespace

char* Ptimetoa(std::uint16_t time) {
    int minutes = (time >> 5) & 0x3F;
    int hours = (time >> 11) & 0x1F;
    char suffix = hours < 12 ? 'a' : 'p';
    int shown = hours % 12 == 0 ? 12 : hours % 12;
    std::snprintf(time_text, sizeof time_text, "%2d:%02d%cm", shown, minutes, suffix);
    return time_text;
}

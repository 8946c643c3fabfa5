// A DOS directory date as text: bits 0-4 day, 5-8 month, 9-15 year - 1980.
#include "disk/disk.h"

#include <cstdio>

namespace {
char date_text[14];
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// The text lies in one static buffer that the next call overwrites; 0x0021 gives "Jan  1, 1980".
char* Pdatetoa(std::uint16_t date) {
    int day = date & 0x1F;
    int month = (date >> 5) & 0x0F;
    int year = ((date >> 9) & 0x7F) + 1980;
    // The four month bits can also hold 0 or 13 to 15, which would index outside kMonths.
    const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "***";
    std::snprintf(date_text, sizeof date_text, "%s %2d, %4d", name, day, year);
    return date_text;
}

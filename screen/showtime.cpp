// The clock: the date and time at a fixed place, kept current by rewriting
// only the characters that changed.
#include "screen/screen.h"

#include <cstdio>
#include <cstring>

int shorow_ = 0;
int shocol_ = 0;

namespace {

char shown[29];   // the last text shown; all zero before the first

// " Tue Jan 01  9:05:07am 1991 ": the date-text layout of the C library,
// with the hour on the 12-hour clock.
void clock_text(char* text) {
    static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    DosDateTime t;
    dos_localtime(&t);
    int hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
    std::snprintf(text, 29, " %s %s %02d %2d:%02d:%02d%s %04d ", days[(t.weekday % 7 + 7) % 7],
                  months[((t.month - 1) % 12 + 12) % 12], t.day % 100, hour, t.minute % 100, t.second % 100,
                  t.hour < 12 ? "am" : "pm", t.year % 10000);
}

}  // namespace

char* Showtime(int row, int col, int attr) {
    int type = cursortype_;
    char text[29];
    clock_text(text);
    if (row >= 0) {
        shorow_ = row;
        shocol_ = col;
        Prat(row, col, text, attr);
    } else {
        // The cursor is looked at only when something is rewritten, so that
        // a refresh that finds nothing changed makes no screen call at all.
        bool rewritten = false;
        int row0 = 0, col0 = 0;
        for (int i = 1; i < 28; ++i) {
            if (text[i] == shown[i]) continue;
            if (!rewritten) {
                row0 = Getrow();
                col0 = Getcol();
                rewritten = true;
            }
            Cursoroff();
            Cursor(shorow_, shocol_ + i);
            Putcha(static_cast<unsigned char>(text[i]), 0);   // the colours of the first drawing stay
        }
        if (rewritten && type != 0 && cursortype_ == 0) {
            Cursor(row0, col0);
            if (type == 1)
                Cursoron();
            else
                Bigcursor();
        }
    }
    std::memcpy(shown, text, sizeof shown);
    return shown;
}

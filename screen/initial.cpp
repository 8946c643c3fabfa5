// Display detection: the path to the screen and the colour set.
#include "screen/screen.h"

#include <cstring>

int ansiflag = 0;
int virtflag = 0;
char vid_com = 0;

int BLACK = 0x00, BLUE = 0x01, GREEN = 0x02, CYAN = 0x03;
int RED = 0x04, MAGENTA = 0x05, BROWN = 0x06, WHITE = 0x07;
int GREY = 0x08, HBLUE = 0x09, HGREEN = 0x0A, HCYAN = 0x0B;
int HRED = 0x0C, HMAGENTA = 0x0D, YELLOW = 0x0E, HWHITE = 0x0F;
int BLACKB = 0x00, BLUEB = 0x10, GREENB = 0x20, CYANB = 0x30;
int REDB = 0x40, MAGENTAB = 0x50, BROWNB = 0x60, WHITEB = 0x70;
int BLINK = 0x80, NORMAL = 0x07, HIGHINTENS = 0x0F, REVERSE = 0x70;

namespace {

// A monochrome display knows black, white, bright white and their reverse:
// every colour becomes the one of these it is nearest to.
void mono_colours() {
    BLUE = RED = BROWN = GREY = BLACK;
    BLUEB = REDB = BROWNB = BLACK;
    GREEN = CYAN = MAGENTA = WHITE;
    GREENB = CYANB = MAGENTAB = WHITEB;
    HBLUE = HGREEN = HCYAN = HRED = HMAGENTA = YELLOW = HWHITE;
}

}  // namespace

void Initialize(int letter, int virtual_screen) {
    int mode = Getmode();
    int c = letter & 0xFF;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    vid_com = static_cast<char>(c);

    if (c == 0 || !std::strchr("ABCDIMX", c)) c = mode < 4 ? 'I' : 'M';
    if (c == 'B' || c == 'I') {
        if (mode >= 4)
            c = 'M';
        else
            Setmonitor(MK_FP(0xB800, 0));
    }
    if (c == 'M') {
        if (mode == 7) {
            Setmonitor(MK_FP(0xB000, 0));
        } else {
            Setmonitor(MK_FP(0xB800, 0));
            c = 'B';
        }
    } else if (vid_com == 'L' || c == 'D') {
        Le_patch(1);
    } else if ((c == 'A' || c == 'X') && virtual_screen) {
        if (!Setansi(1)) {
            dos_puts("\nNot enough memory available to support ANSI screen maintenance.");
            dos_puts("\nReturning to DOS.");
            dos_exit(1);
        }
    } else if (c == 'A' || c == 'X') {
        ansiflag = 1;   // console path without a virtual screen
    }
    if (c == 'B' || c == 'D' || c == 'M' || c == 'X') mono_colours();
    if (ansiflag) Cls();
}

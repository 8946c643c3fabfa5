// The console cursor: the ANSI cursor-position sequence and its tracked copy.
#include "screen/screen.h"

int acursorrow_ = 0;
int acursorcol_ = 0;
int aoffset_ = 0;

namespace {

void two_digits(int n) {
    Con_out('0' + n / 10 % 10);
    Con_out('0' + n % 10);
}

}  // namespace

void Acursor_(int row, int col) {
    Con_out(0x1B);
    Con_out('[');
    two_digits(row + 1);
    Con_out(';');
    two_digits(col + 1);
    Con_out('H');
    aoffset_ = row * 160 + col * 2;
    acursorrow_ = row;
    acursorcol_ = col;
}

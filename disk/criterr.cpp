// The record of the last critical error, and the INT 24h handler that fills
// it instead of letting DOS ask the user.
#include "disk/disk.h"

unsigned char crit_error_low = 0xFF;

namespace {
// The INT 24h vector of before Trap. `trapped` tells an installed handler
// from an empty vector that was saved.
IntHandler saved_vector = nullptr;
int trapped = 0;

void set_vector(IntHandler h) {
    Regs r{};
    r.ah = 0x25;
    r.al = 0x24;
    r.vec = h;
    int86(0x21, r);
}
}  // namespace

// DOS enters with AH bit 7 clear for a disk error and the error code in the
// low byte of DI. It touches nothing but the record (and chains).
void Crit_error_handler(Regs& r) {
    if (!(r.ah & 0x80)) {
        crit_error_low = static_cast<unsigned char>(r.di & 0xFF);
        r.al = 0;   // ignore the error
        return;
    }
    if (saved_vector) saved_vector(r);
}

void Trap() {
    if (trapped) return;
    Regs r{};
    r.ah = 0x35;
    r.al = 0x24;
    int86(0x21, r);
    saved_vector = r.vec;
    trapped = 1;
    set_vector(Crit_error_handler);
}

void Untrap() {
    if (trapped) set_vector(saved_vector);
    saved_vector = nullptr;
    trapped = 0;
}

int Trapped_() { return trapped; }

// The byte sink of the console path: DOS direct console output.
#include "screen/screen.h"

// DOS function 06h reads the keyboard instead when DL is FFh, so that byte
// is never sent.
void Con_out(int ch) {
    Regs r{};
    r.ah = 0x06;
    r.dl = static_cast<std::uint8_t>(ch);
    int86(0x21, r);
}

// Silencing the speaker.
#include "system/system.h"

void Nosound() {
    std::uint8_t gate = inportb(0x61);
    outportb(0x61, static_cast<std::uint8_t>(gate & ~0x03));   // the other bits stay
}

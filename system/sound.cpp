// A tone on the speaker from timer channel 2.
#include "system/system.h"

void Sound(unsigned frequency) {
    // The timer counts down from the divisor at 1193181 Hz; below 19 Hz the
    // divisor would not fit the 16-bit counter, 0 Hz is no tone at all, and
    // above 1193181 Hz the divisor would be 0.
    if (frequency < 19) return;
    unsigned long divisor = 1193181UL / frequency;
    if (divisor == 0) return;
    outportb(0x43, 0xB6);   // channel 2, low byte then high byte, mode 3 (square wave)
    outportb(0x42, static_cast<std::uint8_t>(divisor & 0xFF));
    outportb(0x42, static_cast<std::uint8_t>(divisor >> 8));
    std::uint8_t gate = inportb(0x61);
    outportb(0x61, static_cast<std::uint8_t>(gate | 0x03));   // timer gate and speaker data on
}

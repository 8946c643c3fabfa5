// Logical sector to INT 13h registers: the drive's own DOS driver does the
// translation. INT 13h is hooked for the length of one absolute read of the
// sector; the hook keeps CX and DX of the driver's call and returns without
// touching the disk.
#include "app/app.h"

std::uint16_t I13CX = 0;
std::uint16_t I13DX = 0;
INT25PKT EXTINT25 = {0, 1, {0, 0}};
std::uint8_t READBUF[512];

namespace {
// Set by ISR13, so that ltop can tell whether the driver called INT 13h at all.
int isr13_entered = 0;
}  // namespace

// Entered by the driver's INT 13h. No data is transferred and the flags are
// left as the driver passed them, so the read looks done.
void ISR13(Regs& r) {
    I13CX = r.cx;
    I13DX = r.dx;
    isr13_entered = 1;
}

// Sets I13CX/I13DX to the INT 13h registers of logical sector `sector` of DOS
// drive `drive` (0 for A). Returns 1 when the driver called INT 13h for the
// read, 0 when it did not (a sector it cannot address, a driver without
// INT 13h); I13CX/I13DX then still hold the previous call's values.
int ltop(unsigned long sector, int drive) {
    Regs v{};
    v.ah = 0x35;
    v.al = 0x13;
    int86(0x21, v);
    IntHandler saved = v.vec;

    Regs s{};
    s.ah = 0x25;
    s.al = 0x13;
    s.vec = ISR13;
    int86(0x21, s);

    Regs ver{};
    ver.ah = 0x30;
    int86(0x21, ver);
    unsigned version = ver.al * 256u + ver.ah;

    isr13_entered = 0;
    Regs r{};
    r.al = static_cast<std::uint8_t>(drive);
    if (version >= 0x031F) {
        // DOS 3.31 and later: the packet carries the whole 32-bit sector number.
        EXTINT25.STSECTNO = static_cast<std::uint32_t>(sector);
        EXTINT25.TRANADDR[0] = FP_OFF(READBUF);
        EXTINT25.TRANADDR[1] = FP_SEG(READBUF);
        r.cx = 0xFFFF;
        r.ptr = &EXTINT25;
    } else {
        r.cx = 1;
        r.dx = static_cast<std::uint16_t>(sector);
        r.ptr = READBUF;
    }
    int86(0x25, r);   // the result is not looked at

    s.vec = saved;
    int86(0x21, s);
    return isr13_entered;
}

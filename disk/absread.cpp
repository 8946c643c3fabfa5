// One absolute disk read (INT 25h) in the form the drive needs.
#include "disk/disk.h"

int long_sect_flag = 0;

namespace {
INT25PKT packet;
}  // namespace

// DOS 3.31 and later take a 32-bit sector number in a request packet (CX =
// FFFFh, DS:BX = the packet); the classic form carries 16 bits in DX, and DOS
// refuses it on a partition that needs more with error 0207h.
int Absread(int drive, int count, std::uint32_t sector, void* buffer) {
    Regs r{};
    r.al = static_cast<std::uint8_t>(drive);
    if (long_sect_flag == 0) {
        r.cx = static_cast<std::uint16_t>(count);
        r.dx = static_cast<std::uint16_t>(sector);
        r.ptr = buffer;
    } else {
        packet.STSECTNO = sector;
        packet.NOOFSECTS = static_cast<std::uint16_t>(count);
        packet.TRANADDR[0] = FP_OFF(buffer);
        packet.TRANADDR[1] = FP_SEG(buffer);
        r.cx = 0xFFFF;
        r.ptr = &packet;
    }
    int86(0x25, r);
    if (!r.cflag) return 0;
    if (r.ax == 0x0207) long_sect_flag = 1;   // later reads use the packet
    return r.al;
}

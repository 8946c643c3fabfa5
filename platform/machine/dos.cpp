// INT 21h: the functions of the console, vectors, version and exit here; the
// drives, directories and files in the disk part.
#include "platform/machine/internal.h"

namespace pc {

void dos_services(Regs& r) {
    Machine& m = machine();
    switch (r.ah) {
    case 0x06:
    case 0x07: dos_console(r); return;
    case 0x25: m.vectors[r.al] = r.vec; return;
    case 0x35: {
        IntHandler h = m.vectors[r.al];
        r.vec = h;
        // ES:BX of a handler; 0000:0000 when the vector is empty.
        r.es = h ? 0xF000 : 0;
        r.bx = h ? static_cast<std::uint16_t>(0x1000 + r.al * 4) : 0;
        return;
    }
    case 0x30:
        // DOS 1.x does not know the function and leaves AL at 0.
        if (m.dos_major < 2) {
            r.al = 0;
            r.ah = 0;
        } else {
            r.al = static_cast<std::uint8_t>(m.dos_major);
            r.ah = static_cast<std::uint8_t>(m.dos_minor);
        }
        r.bx = 0;
        r.cx = 0;
        return;
    case 0x4C:
        dos_close_all_files();
        throw ProgramExit{r.al};
    default:
        if (dos_disk_service(r)) return;
        dos_fail(r, 0x01);   // invalid function
        return;
    }
}

}  // namespace pc

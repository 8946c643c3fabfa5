// The first directory entry matching a pattern (INT 21h function 4Eh); DOS
// describes it in the disk transfer area.
#include "disk/disk.h"

int Findfirst(const char* path, int attrib) {
    Regs r{};
    r.ah = 0x4E;
    r.cx = static_cast<std::uint16_t>(attrib);
    r.ptr = const_cast<char*>(path);
    int86(0x21, r);
    return r.cflag ? 0 : 1;
}

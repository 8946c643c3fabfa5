// Setting a file's attributes through DOS.
#include "system/system.h"

// Attribute bits: 1 read-only, 2 hidden, 4 system, 32 archive.
int setfa(int attribute, const char* path) {
    Regs r{};
    r.ax = 0x4301;   // set file attributes: CX the bits, DS:DX the path
    r.cx = static_cast<std::uint16_t>(attribute);
    r.ptr = const_cast<char*>(path);
    int86(0x21, r);
    return r.cflag ? 1 : 0;
}

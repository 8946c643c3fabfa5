// Conventional memory size from the BIOS.
#include "system/system.h"

int mem_size() {
    Regs r{};
    int86(0x12, r);   // AX: kilobytes
    return r.ax;
}

// The disks and the DOS file system. This machine has no drives yet: every
// drive is unknown to DOS, every path fails as a path of an unknown drive.
#include "platform/internal.h"

namespace pc {

bool dos_disk_service(Regs& r) {
    switch (r.ah) {
    case 0x19: r.al = 2; return true;
    case 0x0E: r.al = 3; return true;
    case 0x36: r.ax = 0xFFFF; return true;
    case 0x32: r.al = 0xFF; return true;
    default: return false;
    }
}

void dos_absolute_read(Regs& r) { dos_fail(r, 0x0208); }

void bios_disk(Regs& r) {
    r.ah = 0x01;
    r.cflag = 1;
}

void dos_close_all_files() {}

}  // namespace pc

DosFile* dos_fopen(const char*, const char*) {
    errno = 2;
    return nullptr;
}
std::size_t dos_fread(void*, std::size_t, std::size_t, DosFile*) { return 0; }
std::size_t dos_fwrite(const void*, std::size_t, std::size_t, DosFile*) { return 0; }
int dos_fclose(DosFile*) { return -1; }
int dos_remove(const char*) {
    errno = 2;
    return -1;
}
char* dos_getcwd(char* buf, int buflen) {
    if (buflen < 4) {
        errno = 34;
        return nullptr;
    }
    buf[0] = 'C';
    buf[1] = ':';
    buf[2] = '\\';
    buf[3] = 0;
    return buf;
}

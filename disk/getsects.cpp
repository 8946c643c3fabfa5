// Absolute reads with the retry of a drive that is not ready and the
// messages of the other failures.
#include "disk/disk.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstring>

int Get_sectors(int drive, int count, std::uint32_t sector, void* buffer) {
    char drive_string[2] = {static_cast<char>('A' + drive), 0};
    for (;;) {
        int e = Absread(drive, count, sector, buffer);
        if (e == 0) return 0;
        std::memset(buffer, 0, static_cast<std::size_t>(count) * 512);
        switch (e) {
        case 2:   // not ready: again, until the user gives up with Esc
            errno = 0x80;
            if (Syserr(drive_string) == 27) return 2;
            continue;
        case 4:   // CRC
        case 8:   // sector not found
        case 0x0B:   // read fault
            return e;
        case 0x0C:
            errno = 0x81;
            Syserr(drive_string);
            return 12;
        default:
            errno = 0x82;
            Syserr(drive_string);
            return e;
        }
    }
}

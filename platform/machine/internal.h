// Pieces of the emulated PC shared between the files of platform/.
#pragma once

#include "platform/machine/machine.h"

#include <cerrno>

namespace pc {

// Keeps the program's errno across the platform's own host calls.
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

private:
    int saved_;
};

// Service entries, by interrupt.
void bios_video(Regs& r);        // INT 10h
void bios_keyboard(Regs& r);     // INT 16h
void dos_services(Regs& r);      // INT 21h
void dos_console(Regs& r);       // INT 21h functions 06h and 07h

// The disks and the DOS file system (disk part of the platform).
// dos_disk_service handles the INT 21h functions of drives, directories and
// files and returns false for any other function.
bool dos_disk_service(Regs& r);
void dos_absolute_read(Regs& r);   // INT 25h
void dos_close_all_files();        // at program exit
// The program waits for a key: what it wrote is made lasting first, when
// the machine's flush_writes asks for it (flush_images, in disks.h).
void flush_before_wait();

// Gives back every far-heap block still held: the end of a program.
void release_far_heap();

// Sets the carry flag and AX to a DOS error code.
inline void dos_fail(Regs& r, std::uint16_t code) {
    r.cflag = 1;
    r.ax = code;
}
inline void dos_ok(Regs& r) { r.cflag = 0; }

}  // namespace pc

// The PC as the system sees it: registers and interrupts, real-mode addresses,
// ports, the far heap, and the C library stand-ins over the emulated DOS.
//
// This is the only header of platform/ that the system code (app/, screen/,
// disk/, system/) includes. Everything behind it is emulated; the host is
// reached only from platform/.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Registers and interrupts

// The register record of an interrupt call. Word registers with their byte
// halves, the segment registers, the carry and zero flags, and the memory a
// service takes or returns: where DOS or the BIOS pass DS:DX, DS:BX or ES:BX,
// `ptr` carries the address; functions 25h and 35h pass the handler in `vec`.
struct Regs;
using IntHandler = void (*)(Regs&);

struct Regs {
    union { std::uint16_t ax; struct { std::uint8_t al, ah; }; };
    union { std::uint16_t bx; struct { std::uint8_t bl, bh; }; };
    union { std::uint16_t cx; struct { std::uint8_t cl, ch; }; };
    union { std::uint16_t dx; struct { std::uint8_t dl, dh; }; };
    std::uint16_t si, di, bp, ds, es;
    std::uint16_t cflag;   // carry flag: 1 set, 0 clear
    std::uint16_t zflag;   // zero flag: 1 set, 0 clear
    void* ptr;             // DS:DX / DS:BX / ES:BX, as the service names it
    IntHandler vec;        // interrupt vector of functions 25h and 35h
};

// Issues software interrupt `intno` with the registers in `r`; the results
// come back in `r`. Vectors 13h, 24h and 2Fh go through the vector table and
// so reach whatever handler is installed there.
void int86(int intno, Regs& r);

// ---------------------------------------------------------------------------
// Real-mode addresses

// Far pointers are ordinary pointers. MK_FP maps the addresses the system
// names to memory: B800:0000 and B000:0000 are the colour and monochrome text
// memories (4000 bytes each), 0000:0000 is null. Any other segment is one that
// FP_SEG handed out for a pointer of the program.
void* MK_FP(std::uint16_t seg, std::uint16_t off);
std::uint16_t FP_SEG(const void* p);
std::uint16_t FP_OFF(const void* p);

// Word and byte reads of real-mode memory. 0040:006Ch and 0040:006Eh are the
// low and high words of the BIOS tick count since midnight.
std::uint16_t peek(std::uint16_t seg, std::uint16_t off);
std::uint8_t peekb(std::uint16_t seg, std::uint16_t off);

// ---------------------------------------------------------------------------
// I/O ports: 3DAh (colour adapter status, bit 3 vertical retrace), 3D8h
// (colour adapter mode), 42h/43h (timer channel 2), 61h (speaker bits 0 and 1).

std::uint8_t inportb(std::uint16_t port);
void outportb(std::uint16_t port, std::uint8_t value);

// ---------------------------------------------------------------------------
// The far heap of the run-time library. One block is at most 65535 bytes; a
// larger request fails like an exhausted heap (null).

void* farmalloc(unsigned long nbytes);
void* farcalloc(unsigned long nunits, unsigned long unitsize);
void* farrealloc(void* block, unsigned long nbytes);  // a smaller size always succeeds
void farfree(void* block);                             // null is allowed

// ---------------------------------------------------------------------------
// C library stand-ins over the emulated DOS file system. Paths are DOS paths:
// an optional drive letter, '\' separators, relative to the current directory
// of their drive. Failures set `errno` (2 no such file, 13 access denied,
// 24 too many open files, 28 no space left) as the DOS run-time does.

struct DosFile;

DosFile* dos_fopen(const char* path, const char* mode);  // "rb", "wb", "r+b"
std::size_t dos_fread(void* buf, std::size_t size, std::size_t count, DosFile* f);
std::size_t dos_fwrite(const void* buf, std::size_t size, std::size_t count, DosFile* f);
int dos_fclose(DosFile* f);                // 0, or EOF (-1) when a write-back failed
int dos_remove(const char* path);          // 0, or -1 with errno set
char* dos_getcwd(char* buf, int buflen);   // "C:\DIR"; null with errno when too small

// Standard output and process exit.
void dos_stdout(const char* s);            // s as it stands
int dos_puts(const char* s);               // s and a line feed
[[noreturn]] void dos_exit(int status);    // flushes and closes open streams
// A failure the program shows the user (an error window, a file Uninstall
// could not delete): kept for the host, which repeats it on standard error
// after a headless run and ends that run with exit status 5.
void dos_report_failure(const char* text);

// The local date and time of the DOS clock.
struct DosDateTime {
    int year;      // 1980...
    int month;     // 1-12
    int day;       // 1-31
    int weekday;   // 0 Sunday - 6 Saturday
    int hour;      // 0-23
    int minute;
    int second;
};
void dos_localtime(DosDateTime* t);

// A floppy booted on a real BIOS, with a disk image as the first hard disk:
// QEMU with SeaBIOS, or Bochs with its own BIOS. Each run is headless and
// bounded by a timeout; it ends once the floppy's program has written its
// last line to COM1 (the emulator is then stopped by its process id).
#pragma once

#include <ostream>

#include "platform/disks/disks.h"

#include <string>
#include <vector>

namespace fixture {

enum class Bios { Qemu, Bochs };
// The BIOS in words, in a parameterised test's listing.
inline void PrintTo(Bios b, std::ostream* os) { *os << (b == Bios::Qemu ? "QEMU" : "Bochs"); }

struct BootRun {
    bool ended = false;          // the last line came before the timeout
    std::string serial;          // what reached COM1
    std::vector<std::string> lines;   // the same, line by line, without CR LF
    std::string log;             // the emulator's own output, for failures
    std::string describe() const;
    // The first line that begins with `prefix`, "" when none does.
    std::string line(const std::string& prefix) const;
    // The line after that one, "" when there is none.
    std::string after(const std::string& prefix) const;
};

// Boots `floppy` as drive A: with the raw image `disk` as hard disk 80h (and
// on QEMU `second`, when given, as 81h), until COM1 has a line beginning with
// `last` (or the timeout). QEMU gives a disk the geometry it guesses, as
// `-drive file=DISK,format=raw` does; Bochs the `chs` of its ata0-master
// line, with translation=none.
BootRun boot_floppy(Bios bios, const std::string& floppy, const std::string& disk, const pc::Geometry& chs,
                    const std::string& second = "", const std::string& last = "Halted");

}  // namespace fixture

// What --prove and its real-mode program (bios/mapwrite.asm) say to each
// other: the list of fragments the program takes from its boot floppy (or,
// under DOSBox, from FRAGS.BIN), the pattern it writes into every sector, and
// the lines of its report.
#pragma once

#include "host/checks/check.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace front {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFloppyBytes = 1474560;   // 1.44 MB
constexpr std::size_t kProgramSectors = 8;      // floppy sectors 0-7: the program; from 8: the list
constexpr std::size_t kListSectors = 40;        // what its boot sector loads of the list

// One fragment as the program takes it.
struct ListEntry {
    std::uint16_t cx = 0, dx = 0, sectors = 0, file = 0;
    std::uint32_t first = 0;
    std::size_t image = 0, fragment = 0;   // where it is in the inspection
};

// The fragments of every stored map, in order.
std::vector<ListEntry> fragment_list(const Inspection& in);

// "ZFL1", the count, 0, then per fragment CX, DX, sectors, file, first
// (16-bit words, little-endian; `first` as two of them).
Bytes list_bytes(const std::vector<ListEntry>& list);

// The boot floppy: the program in sectors 0-7, the list from sector 8. False
// with a message when the list is longer than the program loads.
bool boot_floppy(const std::uint8_t* program, std::size_t size, const Bytes& list, Bytes& floppy,
                 std::string& error);

// Whether a sector holds the program's pattern, and for which sector of
// which image file: 32 records of 'Z' 'E' 'M' ('0' + file), index, NOT
// index, record number, CR LF.
bool mapwrite_sector(const std::uint8_t* s, int& image, std::uint32_t& index);

// The status the program reports for a fragment it does not write because
// its count is more than one INT 13h call takes.
constexpr unsigned kNotWritten = 256;

// What the program reported.
struct Report {
    bool finished = false;
    bool list_error = false;
    bool have_geometry = false;
    unsigned geometry_error = 0;
    pc::Geometry reported;
    unsigned hard_disks = 0;
    // Drive 81h, asked when there is a second hard disk.
    bool have_second = false;
    unsigned second_error = 0;
    pc::Geometry second;
    unsigned fragments = 0, sectors = 0, errors = 0;
    std::vector<std::pair<unsigned, unsigned>> failed;   // (list index, AH or kNotWritten)
};

// The report's lines, found among whatever else shares the stream (an
// emulator's own output): GEOMETRY C H S N, GEOMETRY ERROR AH, GEOMETRY 81H
// C H S N, GEOMETRY 81H ERROR AH, ERROR INDEX AH, DONE FRAGMENTS SECTORS
// ERRORS, LIST ERROR.
Report parse_report(const std::string& text);

}  // namespace front

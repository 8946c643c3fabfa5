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
constexpr std::size_t kListHeader = 12, kListEntry = 12;

// One fragment as the program takes it.
struct ListEntry {
    std::uint16_t cx = 0, dx = 0, sectors = 0, file = 0;
    std::uint32_t first = 0;
    std::size_t image = 0, fragment = 0;   // where it is in the inspection
};

// The fragments of every stored map, in order.
std::vector<ListEntry> fragment_list(const Inspection& in);

// A tag for one run: random, never 0, so that a sector holding the pattern
// of an earlier run is not taken for one this run wrote.
std::uint32_t new_tag();

// "ZFL2", the count, 0, the tag, then per fragment CX, DX, sectors, file,
// first (16-bit words, little-endian; the tag and `first` as two of them).
Bytes list_bytes(std::uint32_t tag, const std::vector<ListEntry>& list);

// The boot floppy: the program in sectors 0-7, the list from sector 8. False
// with a message when the list is longer than the program loads.
bool boot_floppy(const std::uint8_t* program, std::size_t size, const Bytes& list, Bytes& floppy,
                 std::string& error);

// The pattern the program writes into sector `index` of image file `file`
// in the run of `tag`: 32 records of 'Z' 'E' 'M' ('0' + file), u32 index,
// u32 tag, u16 record number, CR LF.
void mapwrite_pattern(std::uint32_t tag, int file, std::uint32_t index, std::uint8_t* out);
// Whether a sector holds the pattern of the run of `tag`, and for which
// sector of which image file.
bool mapwrite_sector(std::uint32_t tag, const std::uint8_t* s, int& image, std::uint32_t& index);

// The status the program reports for a fragment it does not write because
// it holds no sector or more than one INT 13h call moves (pc::kMaxTransfer).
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

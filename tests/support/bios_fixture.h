// Maps proven on other BIOSes: the fragments of ZEM.CFG handed to the
// real-mode program mapwrite (tests/bios/mapwrite.asm), which writes through
// every fragment with INT 13h under QEMU with SeaBIOS or under DOSBox, each
// run headless and bounded by a timeout.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// One fragment as mapwrite takes it: the stored CX, DX and length, the image
// file (1 or 2) and the index within that file of the fragment's first sector.
struct ListEntry {
    std::uint16_t cx = 0, dx = 0, sectors = 0, file = 0;
    std::uint32_t first = 0;
};

// The fragments of both maps of a ZEM.CFG, read through the system's own
// record. Fails the test when the file does not hold a record with maps.
std::vector<ListEntry> fragment_list(const std::vector<std::uint8_t>& zem_cfg);

// The image file paths of a ZEM.CFG ("C:\ZEM1.IMG"), one per image file.
std::vector<std::string> image_paths(const std::vector<std::uint8_t>& zem_cfg);

// The 512 bytes mapwrite writes into sector `index` of image file `file`.
std::vector<std::uint8_t> mapwrite_sector(int file, std::uint32_t index);

// What a run reported.
struct BiosRun {
    bool finished = false;       // the program ran to its end (DONE)
    std::string output;          // its report
    std::string log;             // the emulator's own output, for failures
    bool have_geometry = false;  // AH=08h answered
    pc::Geometry reported;       // last cylinder + 1, last head + 1, sectors
    int hard_disks = 0;          // DL of AH=08h
    unsigned fragments = 0, sectors = 0, errors = 0;
    std::string describe() const;   // the report and the log, for a failure message
};

// Runs mapwrite from a boot floppy under QEMU (SeaBIOS), `image` the first
// IDE hard disk in `format` ("raw" or "vpc"), as
// qemu-system-i386 -drive file=IMAGE,format=FORMAT gives it; a raw `second`
// image, when given, the second IDE disk (81h).
BiosRun run_qemu(const std::string& image, const std::string& format, const std::vector<ListEntry>& list,
                 const std::string& second = "");

// Runs mapwrite as a DOS program under DOSBox, `image` mounted as BIOS hard
// disk 80h with `imgmount 2 IMAGE -size 512,S,H,C -t hdd -fs none`, and a
// `second` image, when given, as 81h with `imgmount 3` and `g2`.
BiosRun run_dosbox(const std::string& image, const pc::Geometry& g, const std::vector<ListEntry>& list,
                   const std::string& second = "", const pc::Geometry& g2 = {});

}  // namespace fixture

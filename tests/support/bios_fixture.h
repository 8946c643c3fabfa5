// Maps proven on other BIOSes with --prove: the fragments of ZEM.CFG as the
// proof program (host/checks/bios/mapwrite.asm) takes them, and the pattern
// it writes, for the tests' own reading of the disk it leaves.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// One fragment as the proof program takes it: the stored CX, DX and length, the image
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

// The 512 bytes the proof program writes into sector `index` of image file
// `file` in the run of `tag` (what --prove --json reports as prove.tag).
std::vector<std::uint8_t> mapwrite_sector(std::uint32_t tag, int file, std::uint32_t index);

}  // namespace fixture

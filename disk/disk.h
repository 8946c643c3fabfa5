// The disk library: drive parameters, absolute sector reads, critical errors,
// the FAT image, the directory tree and the file search.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// Request packet of the large-partition form of INT 25h (CX = FFFFh), as DOS
// 3.31 and later take it.
#pragma pack(push, 1)
struct INT25PKT {
    std::uint32_t STSECTNO;     // first logical sector
    std::uint16_t NOOFSECTS;    // number of sectors
    std::uint16_t TRANADDR[2];  // transfer address: offset, then segment
};
#pragma pack(pop)
static_assert(sizeof(INT25PKT) == 10);

// The disk-structure library: drive parameters, absolute sector reading and
// critical errors, the FAT image, the directory tree and the file search.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Critical errors (criterr)
//
// The code of the last failed disk operation: DOS's critical-error code (2
// drive not ready, 8 sector not found, 10 write fault, 11 read fault, 12
// general failure, ...), a code 81h-83h of the file search, or FFh when
// nothing has failed since the last report. Sys_err reads it and sets it back
// to FFh. The critical-error handler and its installation (Crit_error_handler,
// Trap, Untrap) join it here.
extern unsigned char crit_error_low;

// ---------------------------------------------------------------------------
// Absolute reads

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

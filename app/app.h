// The set-up application: its routines, records and globals.
#pragma once

#include "disk/disk.h"
#include "platform/platform.h"

#include <cstdint>

// Resident-copy detection.
int tsrinmem();

// Logical-to-physical sector translation.
extern std::uint16_t I13CX;
extern std::uint16_t I13DX;
extern INT25PKT EXTINT25;
extern std::uint8_t READBUF[512];
int ltop(unsigned long sector, int drive);
void ISR13(Regs& r);

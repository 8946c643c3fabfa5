// The set-up application: its routines over the screen library.
#pragma once

#include <cstdint>

// Set the attribute (Ch_attr) or the character (Ch_char) of `length` cells
// of one row from (row, col), at most 80; the other byte of each cell stays.
// The run is not clipped at the end of the row.
void Ch_attr(unsigned row, unsigned col, unsigned length, unsigned new_attribute);
void Ch_char(unsigned row, unsigned col, unsigned length, unsigned new_char);

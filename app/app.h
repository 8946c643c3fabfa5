// The set-up application: its routines over the screen library.
#pragma once

#include <cstdint>

// Set the attribute (Ch_attr) or the character (Ch_char) of `length` cells
// of one row from (row, col), at most 80; the other byte of each cell stays.
// The run is not clipped at the end of the row.
void Ch_attr(unsigned row, unsigned col, unsigned length, unsigned new_attribute);
void Ch_char(unsigned row, unsigned col, unsigned length, unsigned new_char);

// Numeric entry in the field (row, col) to (row, col + len - 1), at most 81
// wide. Decimal, or hexadecimal with a leading X, a trailing H or a letter
// A-F, with an optional leading minus. Returns 13 with the value stored
// through `output` (0 for an empty field), 27 for Esc (output unchanged,
// inumbuff_[0] 0), or -1 when the text is not a number (output unchanged).
extern char inumbuff_[82];     // the field's text; after the call trimmed and upper-cased
extern int inumboffset_;       // the starting position of the next call only
int Innum(int row, int col, int len, int attr, std::int32_t* output);

// Bit arrays over clusters: bit i is bit i mod 8 of byte i / 8.
#include "disk/disk.h"

void Mark_chart(unsigned char* chart, std::uint16_t i, int value) {
    unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
    chart[i / 8] = static_cast<unsigned char>(chart[i / 8] & ~bit);
    if (value & 1) chart[i / 8] = static_cast<unsigned char>(chart[i / 8] | bit);
}

int Read_chart(const unsigned char* chart, std::uint16_t i) { return (chart[i / 8] >> (i % 8)) & 1; }

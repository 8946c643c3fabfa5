// The FAT image in compact form and its look-ups.
//
// A cluster's successor is c + 1 (next), 0 (free) or the end mark without
// any storage beyond its two bits; only the jump clusters have a word in
// fat_jump_, at the place given by the number of jump clusters below them.
// Counting those from cluster 0 costs in proportion to the cluster number,
// so a rank directory keeps the count below every block of kRankBlock
// clusters: a look-up then counts within one block only (64 table bytes,
// eight at a time). Without the directory the count is made from the count
// of the look-up before, forward or back: the test of a copy and the walk of
// a chain ask in rising order, so a pass over the drive counts each table
// byte about once instead of once per look-up.
#include "disk/disk.h"

#include <cstring>

unsigned char* fat_table = nullptr;
std::uint16_t* fat_jump_ = nullptr;
std::uint16_t* fat_rank_ = nullptr;
std::uint16_t stop = 0;
std::uint16_t max_jumps_ = 0;
int twelve_bit = 0;
std::uint16_t end_of_file_ = 0;
disk_info fatdisk;

namespace {

constexpr unsigned kRankBytes = kRankBlock / 4;   // table bytes per block

// The jump pairs of a table byte: L bits (low nibble) whose H bit (the same
// position in the high nibble) is clear.
constexpr unsigned jump_bits(unsigned b) { return b & ~(b >> 4) & 0x0F; }

// The bits set in the low nibbles of eight bytes.
unsigned nibble_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x0505050505050505ull);
    x = (x & 0x0303030303030303ull) + ((x >> 2) & 0x0303030303030303ull);
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// Jump clusters in table bytes [from, to), eight bytes at a time.
unsigned jumps_in_bytes(std::size_t from, std::size_t to) {
    unsigned n = 0;
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, fat_table + i, 8);
        // (w >> 4) brings each high nibble under its own low nibble.
        n += nibble_bits(w & ~(w >> 4) & 0x0F0F0F0F0F0F0F0Full);
    }
    for (; i < to; ++i) n += nibble_bits(jump_bits(fat_table[i]));
    return n;
}

// Jump clusters of c's own table byte below c.
unsigned jumps_in_own_byte(std::uint16_t c) {
    unsigned below = c % 4;
    if (below == 0) return 0;
    return nibble_bits(jump_bits(fat_table[c / 4]) & ((1u << below) - 1));
}

// The count below the table byte `scan_byte` of the table at `scan_table`,
// kept from the last look-up without the rank directory; forgotten whenever
// the table is made or released.
const unsigned char* scan_table = nullptr;
std::size_t scan_byte = 0;
unsigned scan_jumps = 0;

// The count as the table alone gives it, from the kept count on.
std::uint16_t scan_count(std::uint16_t c) {
    std::size_t byte = c / 4u;
    if (scan_table != fat_table) {
        scan_table = fat_table;
        scan_byte = 0;
        scan_jumps = 0;
    }
    if (byte >= scan_byte)
        scan_jumps += jumps_in_bytes(scan_byte, byte);
    else
        scan_jumps -= jumps_in_bytes(byte, scan_byte);
    scan_byte = byte;
    return static_cast<std::uint16_t>(scan_jumps + jumps_in_own_byte(c));
}

}  // namespace

void Free_fat_rank_() {
    scan_table = nullptr;
    farfree(fat_rank_);
    fat_rank_ = nullptr;
}

// One count per block, for the blocks that begin at or below fat_entries.
int Make_fat_rank_() {
    Free_fat_rank_();
    if (!fat_table) return 0;
    unsigned entries = fatdisk.fat_entries;
    unsigned blocks = entries / kRankBlock + 1;
    fat_rank_ = static_cast<std::uint16_t*>(farmalloc(blocks * sizeof(std::uint16_t)));
    if (!fat_rank_) return 0;
    unsigned n = 0;
    for (unsigned b = 0; b < blocks; ++b) {
        fat_rank_[b] = static_cast<std::uint16_t>(n);
        if (b + 1 < blocks) n += jumps_in_bytes(std::size_t{b} * kRankBytes, std::size_t{b + 1} * kRankBytes);
    }
    return 1;
}

std::uint16_t Fat_jump_count_(std::uint16_t c) {
    if (!fat_table) return 0;
    // Clusters at or beyond fat_entries (the spare places of the last table
    // byte) are never counted.
    if (c == 0xFFFF || c > fatdisk.fat_entries) c = fatdisk.fat_entries;
    if (!fat_rank_) return scan_count(c);
    unsigned block = c / kRankBlock;
    unsigned n = fat_rank_[block] + jumps_in_bytes(std::size_t{block} * kRankBytes, c / 4u) + jumps_in_own_byte(c);
    return static_cast<std::uint16_t>(n);
}

std::uint16_t Fattable(std::uint16_t c) {
    // A cluster number read from a damaged directory may lie beyond the drive:
    // it has no successor.
    if (!fat_table || c >= fatdisk.fat_entries) return 0xFFFF;
    unsigned b = fat_table[c / 4];
    unsigned link = b >> (c % 4) & 1, next = b >> (c % 4 + 4) & 1;
    if (link && next) return 0xFFFF;
    if (next) return static_cast<std::uint16_t>(c + 1);
    if (!link) return 0;
    std::uint16_t n = Fat_jump_count_(c);
    if (!fat_jump_ || n >= max_jumps_) return 0xFFFF;
    return fat_jump_[n];
}

// Reads a drive's FAT copies into the compact image and checks them, until
// one is accepted.
#include "disk/disk.h"
#include "screen/screen.h"

#include <bit>
#include <cerrno>
#include <cstring>

namespace {

enum State : unsigned { kFree = 0, kJump = 1, kNext = 0x10, kEnd = 0x11 };

void release_tables() {
    farfree(fat_table);
    fat_table = nullptr;
    farfree(fat_jump_);
    fat_jump_ = nullptr;
    Free_fat_rank_();
}

// The states of clusters c to c + 3 (c a multiple of 4) from their entries
// v[0..3], as one table byte: for each, free, end of chain, the next cluster
// or a jump (the bad-cluster mark and the reserved values included). L for a
// jump or the end, H for the next cluster or the end: without a branch, since
// the FAT's entries follow no pattern a branch could learn.
unsigned char state_byte(std::uint32_t c, const std::uint16_t v[4], std::uint16_t end_mark) {
    unsigned byte = 0;
    for (unsigned k = 0; k < 4; ++k) {
        std::uint32_t n = c + k + 1;
        unsigned link = (v[k] != 0) & (v[k] != n), next = (v[k] >= end_mark) | (v[k] == n);
        byte |= (link | next << 4) << k;
    }
    return static_cast<unsigned char>(byte);
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// state_byte for four 16-bit entries at `p` (little-endian), the four
// compared at once as the lanes of one 64-bit word.
unsigned char state_byte16(std::uint32_t c, const unsigned char* p) {
    if (c + 4 > 0xFFFF) {   // a lane cannot hold c + 4
        std::uint16_t v[4] = {le16(p), le16(p + 2), le16(p + 4), le16(p + 6)};
        return state_byte(c, v, 0xFFF8);
    }
    constexpr std::uint64_t kLow = 0x7FFF7FFF7FFF7FFFull, kHigh = 0x8000800080008000ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Four free clusters, or four ends of chains (0xFFFF, which none of
    // c + 1 to c + 4 can be here): what most of a FAT holds.
    if (w == 0) return 0;
    if (w == ~std::uint64_t{0}) return 0xFF;
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);   // lane k: entry k
    // Bit 15 of each lane: set where the lane is not 0.
    auto nonzero = [](std::uint64_t x) { return (((x & kLow) + kLow) | x) & kHigh; };
    std::uint64_t succ = std::uint64_t{c + 1} | std::uint64_t{c + 2} << 16 | std::uint64_t{c + 3} << 32 |
                         std::uint64_t{c + 4} << 48;
    std::uint64_t not_next = nonzero(w ^ succ);
    std::uint64_t link = nonzero(w) & not_next;
    std::uint64_t next = ~(nonzero((w & 0xFFF8FFF8FFF8FFF8ull) ^ 0xFFF8FFF8FFF8FFF8ull) & not_next) & kHigh;
    // Bits 15, 31, 47 and 63 gathered into bits 0 to 3: one product moves
    // each to its place among bits 48 to 51, and its other terms fall on
    // distinct bits below them (or beyond bit 63), so that nothing carries.
    auto four = [](std::uint64_t m) {
        constexpr std::uint64_t kGather = 1ull << 48 | 1ull << 33 | 1ull << 18 | 1ull << 3;
        return static_cast<unsigned>(((m >> 15) * kGather) >> 48 & 0x0F);
    };
    return static_cast<unsigned char>(four(link) | four(next) << 4);
}

bool is_jump(std::uint32_t c, std::uint16_t v, std::uint16_t end_mark) { return v != c + 1 && v != 0 && v < end_mark; }

// Entry c of a 12-bit FAT held in `bytes` bytes, or false past its end: two
// entries in three bytes, entry 2n the low 12 bits of the word at 3n, entry
// 2n + 1 the word at 3n + 1 shifted right by 4.
bool entry12(const unsigned char* fat, std::uint32_t bytes, std::uint32_t c, std::uint16_t& v) {
    std::uint32_t at = c / 2 * 3 + (c & 1);
    if (at + 1 >= bytes) return false;
    std::uint16_t w = le16(fat + at);
    v = static_cast<std::uint16_t>(c & 1 ? w >> 4 : w & 0x0FFF);
    return true;
}

// The jump table for `stop` jump clusters, or false (with the message, and
// the compact table cleared so that every look-up gives 0).
bool allocate_jumps(std::uint32_t table_size) {
    stop = Fat_jump_count_(0xFFFF);
    max_jumps_ = static_cast<std::uint16_t>(stop + 20);
    // Counted in 32 bits: beyond 32747 jumps no single block can hold them.
    fat_jump_ = static_cast<std::uint16_t*>(farcalloc(std::uint32_t{stop} + 20, sizeof(std::uint16_t)));
    if (fat_jump_) return true;
    errno = 0x85;
    Syserr("");
    std::memset(fat_table, 0, table_size);
    Free_fat_rank_();
    return false;
}

// The state pair of cluster c: kFree, kJump, kNext or kEnd.
inline unsigned state_of(std::uint32_t c) { return fat_table[c / 4] >> (c % 4) & 0x11; }

// The test of a copy: no successor beyond the drive or reserved, none of 1,
// none pointing to its own cluster, and no cluster reached from two others.
// Free, next and end clusters are judged from their states alone: only the
// last cluster can lead beyond the drive as the next one, and the next
// clusters' successors are all different, so that a cluster is reached
// twice only as the successor of two jumps, or of a jump and the cluster
// before it. The jumps are met in cluster order, as fat_jump_ holds them.
bool copy_is_sound(std::uint16_t bad) {
    std::uint16_t entries = fatdisk.fat_entries;
    if (entries > 2 && state_of(entries - 1u) == kNext) return false;
    const std::size_t bytes = (std::size_t{entries} + 3) / 4;
    // The successor of the n-th jump cluster, as Fattable gives it.
    auto jump_successor = [](std::uint32_t n) { return fat_jump_ && n < max_jumps_ ? fat_jump_[n] : 0xFFFF; };
    // Calls `each(c, successor)` for the jump clusters c from 2 up to the
    // last entry, in order; false as soon as it does.
    auto for_jumps = [&](auto each) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Eight table bytes without a jump are passed at once (a byte's
            // high half shifted onto its low half, whatever the byte order).
            if (i % 8 == 0 && i + 8 <= bytes) {
                std::uint64_t x;
                std::memcpy(&x, fat_table + i, 8);
                if ((x & ~(x >> 4) & 0x0F0F0F0F0F0F0F0Full) == 0) {
                    i += 7;
                    continue;
                }
            }
            unsigned jumps = fat_table[i] & ~(fat_table[i] >> 4) & 0x0F;
            for (unsigned k = 0; jumps; ++k, jumps >>= 1) {
                if (!(jumps & 1)) continue;
                std::uint32_t c = i * 4 + k;
                std::uint16_t v = jump_successor(n++);
                if (c >= 2 && c < entries && !each(c, v)) return false;
            }
        }
        return true;
    };
    if (!for_jumps([&](std::uint32_t c, std::uint16_t v) { return !((v >= entries && v < bad) || v == 1 || v == c); }))
        return false;
    unsigned char* chart = static_cast<unsigned char*>(farcalloc(entries / 8u + 1, 1));
    if (!chart) return true;   // accepted unchecked for cross-links
    bool sound = for_jumps([&](std::uint32_t, std::uint16_t v) {
        if (v == 0 || v >= entries) return true;
        if (Read_chart(chart, v) || (v - 1u >= 2 && state_of(v - 1u) == kNext)) return false;
        Mark_chart(chart, v, 1);
        return true;
    });
    farfree(chart);
    return sound;
}

// Reading one copy. Each gives 1 when the copy was read whole (then checked
// by the caller), 0 when it was not (next copy), -1 for no read buffer and
// -2 for no jump table.
int read_copy16(std::uint32_t first, std::uint32_t table_size) {
    const disk_info& d = fatdisk;
    unsigned char* buffer = static_cast<unsigned char*>(farmalloc(d.sector_size));
    if (!buffer) return -1;
    std::uint32_t per_sector = d.sector_size / 2u;
    std::uint32_t clusters = table_size * 4;

    // First pass: the states, until the table is full.
    std::uint32_t c = 0;
    for (std::uint32_t s = 0; s < d.fat_size && c < clusters; ++s) {
        if (Get_sectors(d.drive, 1, first + s, buffer) != 0) {
            farfree(buffer);
            return 0;
        }
        // Whole table bytes: a sector holds a multiple of four entries, and
        // the table ends on a byte.
        unsigned char* table = fat_table;
        for (std::uint32_t j = 0; j + 4 <= per_sector && c < clusters; j += 4, c += 4)
            table[c / 4] = state_byte16(c, buffer + 2 * j);
    }
    Make_fat_rank_();
    if (!allocate_jumps(table_size)) {
        farfree(buffer);
        return -2;
    }

    // Second pass: the successors of the jump clusters, in cluster order.
    std::uint32_t collected = 0;
    c = 0;
    for (std::uint32_t s = 0; s < d.fat_size && collected < stop; ++s) {
        if (Get_sectors(d.drive, 1, first + s, buffer) != 0) break;
        for (std::uint32_t j = 0; j < per_sector && collected < stop; ++j, ++c) {
            std::uint16_t v = le16(buffer + 2 * j);
            if (is_jump(c, v, 0xFFF8)) fat_jump_[collected++] = v;
        }
    }
    farfree(buffer);
    return collected < stop ? 0 : 1;
}

int read_copy12(std::uint32_t first, std::uint32_t table_size) {
    const disk_info& d = fatdisk;
    // In 32 bits: a block of 64 KB or more cannot be had.
    std::uint32_t bytes = std::uint32_t{d.sector_size} * d.fat_size;
    unsigned char* buffer = static_cast<unsigned char*>(farmalloc(bytes));
    if (!buffer) return -1;
    if (Get_sectors(d.drive, d.fat_size, first, buffer) != 0) {
        farfree(buffer);
        return 0;
    }
    std::uint32_t clusters = table_size * 4;
    std::uint16_t v;
    // Four entries a table byte; the entries past the FAT's end stay free.
    for (std::uint32_t c = 0; c < clusters; c += 4) {
        std::uint16_t four[4] = {0, 0, 0, 0};
        bool past = false;
        for (unsigned k = 0; k < 4; ++k) past = past || !entry12(buffer, bytes, c + k, four[k]);
        fat_table[c / 4] = state_byte(c, four, 0xFF8);
        if (past) break;
    }
    Make_fat_rank_();
    if (!allocate_jumps(table_size)) {
        farfree(buffer);
        return -2;
    }
    std::uint32_t collected = 0;
    for (std::uint32_t c = 0; collected < stop && entry12(buffer, bytes, c, v); ++c)
        if (is_jump(c, v, 0xFF8)) fat_jump_[collected++] = v == 0xFF7 ? 0xFFF7 : v;
    farfree(buffer);
    return collected < stop ? 0 : 1;
}

}  // namespace

int Read_fat(char letter) {
    if (!Read_disk(letter)) return -1;
    fatdisk = vdrive;
    release_tables();   // they described the drive read before
    std::uint32_t entries = fatdisk.fat_entries;
    std::uint32_t size = entries / 4 + (entries % 4 ? 1 : 0);
    // DOS's rule: a FAT of fewer than 4085 clusters has 12-bit entries.
    bool twelve = fatdisk.tcc < 4085;

    int accepted = 0;
    for (std::uint32_t copy = 1; copy <= fatdisk.no_fats && !accepted; ++copy) {
        release_tables();
        fat_table = static_cast<unsigned char*>(farcalloc(size, 1));
        if (!fat_table) {
            errno = 0x84;
            Syserr("");
            return -1;
        }
        std::uint32_t first = fatdisk.fat_start + (copy - 1) * std::uint32_t{fatdisk.fat_size};
        std::uint16_t bad;
        int got;
        if (twelve) {
            twelve_bit = 1;
            bad = 0xFF7;
            end_of_file_ = 0xFFF;
            got = read_copy12(first, size);
        } else {
            twelve_bit = 0;
            bad = 0xFFF7;
            end_of_file_ = 0xFFFF;
            got = read_copy16(first, size);
        }
        if (got == -1) {
            errno = 0x84;
            Syserr("");
            farfree(fat_table);
            fat_table = nullptr;
            return -1;
        }
        if (got == -2) return 0;   // no jump table: no further copy
        if (got == 1 && copy_is_sound(bad)) accepted = static_cast<int>(copy);
    }
    vdrive.fat_ok = fatdisk.fat_ok = static_cast<std::uint16_t>(accepted);
    return accepted ? 1 : 0;
}

// Reads a drive's FAT copies into the compact image and checks them, until
// one is accepted.
#include "disk/disk.h"
#include "screen/screen.h"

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

// Entry v of cluster c: free, end of chain, the next cluster, or a jump (the
// bad-cluster mark and the reserved values included).
void classify(std::uint32_t c, std::uint16_t v, std::uint16_t end_mark) {
    // L for a jump or the end, H for the next cluster or the end: without a
    // branch, since the FAT's entries follow no pattern a branch could learn.
    unsigned link = (v != 0) & (v != c + 1), next = (v >= end_mark) | (v == c + 1);
    fat_table[c / 4] = static_cast<unsigned char>(fat_table[c / 4] | (link | next << 4) << (c % 4));
}

bool is_jump(std::uint32_t c, std::uint16_t v, std::uint16_t end_mark) { return v != c + 1 && v != 0 && v < end_mark; }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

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

// Fattable's answer for cluster c, taken from the table byte when the state
// alone gives it (free, next, end), so that a pass over the drive makes a
// call only for the clusters in the jump state.
inline std::uint16_t successor(std::uint32_t c) {
    unsigned pair = fat_table[c / 4] >> (c % 4) & 0x11;
    if (pair == kFree) return 0;
    if (pair == kNext) return static_cast<std::uint16_t>(c + 1);
    if (pair == kEnd) return 0xFFFF;
    return Fattable(static_cast<std::uint16_t>(c));
}

// The test of a copy: no successor beyond the drive or reserved, none of 1,
// none pointing to its own cluster, and no cluster reached from two others.
bool copy_is_sound(std::uint16_t bad) {
    std::uint16_t entries = fatdisk.fat_entries;
    for (std::uint32_t c = 2; c < entries; ++c) {
        std::uint16_t v = successor(c);
        if ((v >= entries && v < bad) || v == 1 || v == c) return false;
    }
    unsigned char* chart = static_cast<unsigned char*>(farcalloc(entries / 8u + 1, 1));
    if (!chart) return true;   // accepted unchecked for cross-links
    bool sound = true;
    for (std::uint32_t c = 2; c < entries && sound; ++c) {
        std::uint16_t v = successor(c);
        if (v == 0 || v >= entries) continue;
        if (Read_chart(chart, v))
            sound = false;
        else
            Mark_chart(chart, v, 1);
    }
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
        for (std::uint32_t j = 0; j < per_sector && c < clusters; ++j, ++c) classify(c, le16(buffer + 2 * j), 0xFFF8);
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
    for (std::uint32_t c = 0; c < clusters && entry12(buffer, bytes, c, v); ++c) classify(c, v, 0xFF8);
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

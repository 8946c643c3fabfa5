// What an image, or a partition of it, holds when it is no FAT12 or FAT16
// file system: the formats DOS cannot read, told by their signatures, so
// that a refused image says what was found and what to do about it.
#include "platform/disks/disk_internal.h"

#include <cstring>

namespace pc {

namespace {

constexpr const char* kFatOnly =
    "DOS reads FAT12 and FAT16 only: make a FAT16 image with mkfs.fat -F 16 -C new.img 32768 (32 MB), "
    "or a hard disk with --new-disk new.img 32M";

// `count` sectors from `lba`.
bool read_sectors(const SectorReader& read, std::uint64_t lba, std::uint32_t count, std::uint8_t* buf) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (!read(lba + i, buf + std::size_t{i} * kSector)) return false;
    return true;
}

bool pow2(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A FAT32 boot sector: a FAT parameter block with no root directory entries
// and no 16-bit FAT size, and the 32-bit FAT size at offset 36.
bool fat32_boot(const std::uint8_t* s) {
    if (s[0] != 0xEB && s[0] != 0xE9) return false;
    std::uint32_t bps = get16(s + 11);
    return pow2(bps) && bps >= 512 && bps <= 4096 && pow2(s[13]) && get16(s + 14) != 0 && s[16] >= 1 && s[16] <= 4 &&
           get16(s + 17) == 0 && get16(s + 22) == 0 && get32(s + 36) != 0;
}

// ext2, ext3, ext4: the superblock 1024 bytes in, magic EF53h at its
// offset 56. A journal (compatible feature 4) makes ext3; extents, 64-bit
// block numbers or flexible block groups (incompatible 40h, 80h, 200h) ext4.
const char* ext_kind(const std::uint8_t* sb) {
    if (get16(sb + 56) != 0xEF53) return nullptr;
    std::uint32_t compat = get32(sb + 0x5C), incompat = get32(sb + 0x60);
    if (incompat & (0x40 | 0x80 | 0x200)) return "an ext4 file system";
    if (compat & 0x4) return "an ext3 file system";
    return "an ext2 file system";
}

}  // namespace

std::string fat_only_remedy() { return kFatOnly; }

bool recognise_format(const SectorReader& read, std::uint64_t lba, Format& out, bool past_first_sector) {
    std::uint8_t s[kSector];
    if (read_sectors(read, lba, 1, s)) {
        const char* name = nullptr;
        if (std::memcmp(s + 3, "NTFS    ", 8) == 0) name = "an NTFS file system";
        else if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) name = "an exFAT file system";
        else if (fat32_boot(s)) name = "a FAT32 file system";
        if (name) {
            out = {name, kFatOnly};
            return true;
        }
    }
    if (!past_first_sector) return false;
    std::uint8_t sb[2 * kSector];
    if (read_sectors(read, lba + 2, 2, sb))
        if (const char* name = ext_kind(sb)) {
            out = {name, kFatOnly};
            return true;
        }
    // ISO 9660: a volume descriptor at 32 KB (sector 16 of 2048 bytes),
    // "CD001" after its type byte.
    std::uint8_t vd[kSector];
    if (read_sectors(read, lba + 64, 1, vd) && std::memcmp(vd + 1, "CD001", 5) == 0) {
        out = {"an ISO 9660 file system (a CD image)", kFatOnly};
        return true;
    }
    return false;
}

}  // namespace pc

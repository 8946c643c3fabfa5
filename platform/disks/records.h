// The on-disk records of a PC disk, decoded in one place: the little-endian
// fields, a FAT directory entry, the states of a FAT entry, the boot
// signature and the four entries of an MBR partition table. Plain views over
// the bytes, for the disks, the DOS's FAT engine and the host's checks alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

// Little-endian fields of the on-disk structures.
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// ---------------------------------------------------------------------------
// Sector 0: the 55h AAh signature that ends a boot sector or an MBR.
inline bool has_boot_signature(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
inline void set_boot_signature(std::uint8_t* sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// One of the four 16-byte entries of an MBR's partition table (at 1BEh).
// `chs_first` and `chs_last` point at the 3-byte CHS fields of the first and
// last sector (head; sector and cylinder bits 8-9; cylinder bits 0-7).
struct PartitionEntry {
    static constexpr std::size_t kTable = 0x1BE, kBytes = 16;
    const std::uint8_t* e;
    PartitionEntry(const std::uint8_t* mbr, int index) : e(mbr + kTable + kBytes * index) {}
    std::uint8_t status() const { return e[0]; }   // 00h, or 80h for the active one
    std::uint8_t type() const { return e[4]; }     // 00h for an unused entry
    const std::uint8_t* chs_first() const { return e + 1; }
    const std::uint8_t* chs_last() const { return e + 5; }
    std::uint32_t start() const { return get32(e + 8); }
    std::uint32_t sectors() const { return get32(e + 12); }
};
// A CHS field's parts: the head, the sector (1-63) and the 10-bit cylinder.
inline std::uint32_t chs_head(const std::uint8_t* f) { return f[0]; }
inline std::uint32_t chs_sector(const std::uint8_t* f) { return f[1] & 0x3Fu; }
inline std::uint32_t chs_cylinder(const std::uint8_t* f) { return f[2] | (f[1] & 0xC0u) << 2; }

// ---------------------------------------------------------------------------
// FAT entries as the FAT engine gives them: FAT12 values widened to FAT16's
// (FF0h-FFFh read as FFF0h-FFFFh), so one set of states serves both.
constexpr std::uint32_t kFatFree = 0, kFatBad = 0xFFF7, kFatEndMin = 0xFFF8;
constexpr bool fat_free(std::uint32_t n) { return n == kFatFree; }
constexpr bool fat_bad(std::uint32_t n) { return n == kFatBad; }
constexpr bool fat_end(std::uint32_t n) { return n >= kFatEndMin; }
// Neither free nor bad: a cluster that holds data.
constexpr bool fat_in_use(std::uint32_t n) { return n != kFatFree && n != kFatBad; }
// Leads on to another cluster: neither free, bad nor the end of a chain.
constexpr bool fat_links(std::uint32_t n) { return n != kFatFree && n < kFatBad; }

// ---------------------------------------------------------------------------
// Directory entries: attributes, and the 32-byte slot decoded by name.
constexpr std::uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kLabel = 0x08, kDirectory = 0x10,
                       kArchive = 0x20, kLongName = 0x0F;
constexpr std::size_t kDirEntryBytes = 32;
constexpr std::uint8_t kEntryDeleted = 0xE5;
// A name that starts with the byte E5h is stored with 05h in its place.
constexpr std::uint8_t kEntryE5Stored = 0x05;

struct DirEntry {
    const std::uint8_t* e;
    const std::uint8_t* name() const { return e; }   // 11 bytes, the FCB form
    bool unused() const { return e[0] == 0; }         // this slot and all after it were never used
    bool deleted() const { return e[0] == kEntryDeleted; }
    bool dot() const { return e[0] == '.'; }          // "." or ".."
    std::uint8_t attributes() const { return e[11]; }
    bool long_name_part() const { return e[11] == kLongName; }
    bool label() const { return (e[11] & kLabel) != 0; }   // a long name's part has the bit too
    bool directory() const { return (e[11] & kDirectory) != 0; }
    std::uint16_t time() const { return get16(e + 22); }   // of the last write, DOS packed
    std::uint16_t date() const { return get16(e + 24); }
    std::uint32_t first_cluster() const { return get16(e + 26); }
    std::uint32_t size() const { return get32(e + 28); }
    // An entry of the tree: a file or a directory, neither deleted, "." nor
    // "..", nor a label or a long name's part.
    bool of_tree() const { return !deleted() && !dot() && !label(); }
};
inline void set_entry_attributes(std::uint8_t* e, std::uint8_t a) { e[11] = a; }
// Created now: the creation time and date, and the date of the last access.
inline void set_created(std::uint8_t* e, std::uint16_t time, std::uint16_t date) {
    put16(e + 14, time);
    put16(e + 16, date);
    put16(e + 18, date);
}
inline void set_written(std::uint8_t* e, std::uint16_t time, std::uint16_t date) {
    put16(e + 22, time);
    put16(e + 24, date);
}
inline void set_first_cluster(std::uint8_t* e, std::uint32_t c) { put16(e + 26, static_cast<std::uint16_t>(c)); }
inline void set_size(std::uint8_t* e, std::uint32_t bytes) { put32(e + 28, bytes); }

}  // namespace pc

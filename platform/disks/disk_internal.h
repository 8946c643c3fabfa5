// Pieces of the disks shared by the files of platform/disks/: images, disks,
// drives, and the sector I/O under the BIOS and the DOS file system.
#pragma once

#include "platform/disks/disks.h"
#include "platform/machine/internal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// An image: a host file (or block device), or the memory of the RAM drive.
struct Image {
    std::string path;
    int fd = -1;
    bool writable = false;
    bool ram = false;
    std::vector<std::uint8_t> memory;   // the RAM drive's sectors
    std::uint64_t sectors = 0;          // 512-byte sectors
};

// A BIOS disk and the FAT partitions on it (a bare partition image or a
// floppy has one, from sector 0).
struct Disk {
    Image image;
    int bios = -1;                      // -1 for the RAM drive
    bool floppy = false;
    Geometry geometry;
    struct Part {
        std::uint32_t start = 0, sectors = 0;
    };
    std::vector<Part> parts;
};

struct Volume;   // a mounted FAT file system (fatfs.cpp)

// A DOS drive.
struct Drive {
    char letter = 0;
    Disk* disk = nullptr;
    std::uint32_t start = 0;            // partition start on the disk
    std::uint32_t sectors = 0;          // 512-byte sectors of the partition
    std::uint32_t bps = 512;            // bytes per logical sector (from the boot sector)
    std::uint32_t logical_sectors = 0;  // logical sectors of the file system (DOS's size of the drive)
    int unit = 0;
    std::string cwd;                    // current directory: "" root, else "DIR\SUB"
    Volume* volume = nullptr;           // mounted on first use
    std::uint8_t dpb[0x40] = {};        // drive parameter block handed out by 32h
    Drive() = default;
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    ~Drive();                           // unmounts
};

// The BIOS parameter block of a FAT12/FAT16 boot sector.
struct Bpb {
    std::uint32_t bps = 0, spc = 0, reserved = 0, nfats = 0, root_entries = 0, total = 0;
    std::uint32_t media = 0, fat_sectors = 0, spt = 0, heads = 0, hidden = 0;
    std::uint32_t root_sectors() const { return (root_entries * 32 + bps - 1) / bps; }
    std::uint32_t first_data() const { return reserved + nfats * fat_sectors + root_sectors(); }
    std::uint32_t clusters() const { return total > first_data() ? (total - first_data()) / spc : 0; }
    bool fat12() const { return clusters() < 4085; }
};
// Reads the parameter block of a boot sector; false when the sector holds no
// usable FAT12/FAT16 parameter block (FAT32 included).
bool parse_bpb(const std::uint8_t* sector, Bpb& out);

// The drive with DOS number n (0 = A), or null when DOS does not know it.
Drive* drive_by_number(int n);
int current_drive();                    // 0 = A
void set_current_drive(int n);
int drive_letters_in_use();             // highest letter in use + 1 (at least 5, as LASTDRIVE=E)

// Sector I/O of a drive in 512-byte sectors counted from its partition start,
// kept inside the partition. 0, or the BIOS status of the failure (04h for a
// sector outside the partition, 03h for a write to a read-only image).
// `dos` marks a read of the DOS file system (faults injected for DOS meet it).
std::uint8_t drive_read(Drive& d, std::uint64_t sector, std::uint32_t count, void* buf, bool dos);
std::uint8_t drive_write(Drive& d, std::uint64_t sector, std::uint32_t count, const void* buf);
bool drive_writable(const Drive& d);

// The DOS error code (critical-error numbering) of a BIOS disk status.
std::uint8_t dos_code_of_bios_status(std::uint8_t status);

// fatfs.cpp: forgets the mounted file system of a drive (its caches).
void unmount(Drive& d);
// dosfs.cpp: closes the open streams of every drive (before detaching).
void close_streams_for_detach();

}  // namespace pc

// The disks of the emulated PC as the host sees them: disk images and their
// BIOS geometry, the DOS drives on them, injected read faults, the log of
// sector writes, and the formatter. Included by platform/, host/,
// tests/ and bench/, never by the system code.
#pragma once

#include "platform/machine/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// BIOS geometry of a disk: cylinders, heads, sectors per track.
struct Geometry {
    std::uint32_t cylinders = 0, heads = 0, sectors = 0;
    bool operator==(const Geometry&) const = default;
};

// ---------------------------------------------------------------------------
// Attaching images

// Attaches an image file: a hard disk with an MBR (its primary FAT12/FAT16
// partitions become drives), a bare partition image (one drive on a hard
// disk of its own) or a floppy image (recognised by its size, or always with
// `as_floppy`). `given` is the BIOS geometry from the command line, or null to
// take it from the image. The image is opened for writing when the host
// allows it and then locked against other writers. Nothing in the image is
// changed. False, with a one-line message naming the file, when the image is
// not usable.
bool attach_image(const std::string& path, bool as_floppy, const Geometry* given, std::string& error);

// Adds a formatted RAM drive of `bytes` bytes (its own driver, unit 0), after
// the hard disks.
bool attach_ramdisk(std::uint64_t bytes, std::string& error);

// Closes every image (releasing their locks) and forgets every drive; the
// current drive goes back to C:. Open streams are closed first.
void detach_disks();

// Sets the current drive and its current directory from "C:\DIR" or "C:".
bool set_current_directory(const std::string& dos_path, std::string& error);

// The drives as DOS sees them, in letter order.
struct DriveInfo {
    char letter = 0;
    int bios = -1;               // BIOS drive number of its disk; -1 for the RAM drive
    std::uint32_t start = 0;     // first sector of the partition on its disk (hidden sectors)
    std::uint32_t sectors = 0;   // 512-byte sectors of the partition
    int unit = 0;                // unit number within its driver
    bool ram = false;
};
std::vector<DriveInfo> drives();

struct DiskInfo {
    std::string path;
    int bios = 0;                // 00h, 01h floppies; 80h, 81h, ... hard disks
    Geometry geometry;
    std::uint64_t sectors = 0;   // 512-byte sectors of the image
};
std::vector<DiskInfo> disks();

// ---------------------------------------------------------------------------
// Faults

// Makes reads of logical sector `sector` of drive `drive` (0 = A) fail with
// the DOS error `dos_code` (02h not ready, 04h CRC, 08h sector not found,
// 0Ch general failure), the next `times` times (every time when `times` is
// negative). The BIOS reports them to
// INT 25h (and the RAM drive's driver to its caller). With `dos_too`, the DOS
// file system's own reads meet the fault as well (and raise INT 24h).
void inject_read_fault(int drive, std::uint32_t sector, std::uint8_t dos_code, int times = 1, bool dos_too = false);
// Makes the `nth` read from now on of any image fail with the DOS error
// `dos_code` (also 07h media type not recognised, 0Bh read fault), once:
// reads as the BIOS makes them for INT 25h, one request each, and with
// `dos_too` also those of the DOS file system.
void inject_nth_read_fault(std::uint64_t nth, std::uint8_t dos_code, bool dos_too = false);
// Makes the `nth` sector write from now on (1 the next one), to any image,
// fail with the BIOS status of the DOS error `dos_code` (00h write-protected,
// 08h sector not found, 0Ah write fault, 0Ch general failure), and the
// `times` - 1 sector writes after it too (all of them when `times` is
// negative). The sectors of the same transfer before the failing one are
// written. DOS raises INT 24h for it.
void inject_write_fault(std::uint64_t nth, std::uint8_t dos_code, int times = 1);
// Sector writes attempted so far, failed ones included.
std::uint64_t sector_write_attempts();
void clear_faults();

// ---------------------------------------------------------------------------
// The write log: every 512-byte sector written to an image, in order.

struct SectorWrite {
    std::string image;           // path of the image file ("" for the RAM drive)
    std::uint64_t offset = 0;    // byte offset in the image
    std::vector<std::uint8_t> data;   // 512 bytes
};
void start_write_log();
void stop_write_log();
const std::vector<SectorWrite>& write_log();

// The read log: every read of the images, in order, as the BIOS (or, with
// `dos`, the DOS file system) asked for it.
struct SectorRead {
    std::string image;
    std::uint64_t lba = 0;       // 512-byte sector of the image
    std::uint32_t count = 0;
    bool dos = false;
};
void start_read_log();
void stop_read_log();
const std::vector<SectorRead>& read_log();

// Every sector written to the images since start, counted (tests of "the
// image untouched").
std::uint64_t sectors_written();

// ---------------------------------------------------------------------------
// The formatter

// "512K", "32M", "2G" or a plain number of bytes; false when it is none.
bool parse_size(const std::string& text, std::uint64_t& bytes);

// Lays out a FAT12 or FAT16 file system over `sectors` 512-byte sectors
// (FAT12 when small), with `hidden` hidden sectors, the geometry in its boot
// sector and the volume label `label`: `head` receives the sectors from the
// boot sector to the end of the root directory (the data area is left as it
// is). `ram`: the layout of a RAM drive (one FAT, 64 root entries).
bool format_fat(std::uint32_t sectors, std::uint32_t hidden, const Geometry& geometry, const char* label, bool ram,
                std::vector<std::uint8_t>& head, std::string& error);

// Creates a new hard-disk image of `bytes` bytes at `path` (which must not
// exist): an MBR with one FAT16 (FAT12 when small) primary partition from
// sector 63, 16 heads and 63 sectors up to 504 MB and more heads above,
// formatted with the volume label ZEMDISK.
bool create_disk_image(const std::string& path, std::uint64_t bytes, std::string& error);

// The geometry create_disk_image gives a disk of `sectors` sectors.
Geometry new_disk_geometry(std::uint64_t sectors);

}  // namespace pc

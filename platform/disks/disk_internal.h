// Pieces of the disks shared by the files of platform/disks/: images, disks,
// drives, and the sector I/O under the BIOS and the DOS file system.
#pragma once

#include "platform/disks/disks.h"
#include "platform/disks/records.h"
#include "platform/machine/internal.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pc {

constexpr std::uint32_t kSector = 512;   // bytes of a BIOS sector

class BlockDevice;   // blocks.h

// An image: a host file (or block device) in its container, or the memory of
// the RAM drive.
// The host file of an image as our own last read or write of it left it:
// its times and size, and when they were taken (CLOCK_REALTIME).
struct HostStamp {
    bool valid = false;
    timespec mtime{}, ctime{}, taken{};
    std::int64_t size = 0;
};

struct Image {
    std::string path;
    int fd = -1;                        // the host file (-1 for the RAM drive)
    HostStamp stamp;                    // note_own_io
    std::uint64_t outside_changes = 0;  // counts the times another writer may have written to it
    std::uint64_t own_writes = 0;       // counts our own writes to it (a copy held knows which it saw)
    std::uint64_t flushes = 0;          // counts the flushes that made its writes lasting
    bool writable = false;              // writes reach the container (the file, or the overlay)
    std::string read_only_why;          // why the host would not open the file for writing
    bool ram = false;
    std::unique_ptr<BlockDevice> blocks;
    std::uint64_t sectors = 0;          // 512-byte sectors of the disk
    Image();
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();
};

// A BIOS disk and the FAT partitions on it (a bare partition image or a
// floppy has one, from sector 0).
struct Disk {
    Image image;
    int bios = -1;                      // -1 for the RAM drive
    bool floppy = false;
    Geometry geometry;
    GeometrySource source = GeometrySource::size;
    std::string source_detail;          // "the boot sector of partition 2", "the target qemu"
    std::string container;              // "raw", "fixed VHD", "dynamic VHD"
    std::vector<std::string> warnings;
    std::string note;                   // a named target's line for the user
    std::string target;                 // the named target whose geometry it has, or ""
    std::vector<std::string> elsewhere; // known targets whose BIOS uses another geometry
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
    std::uint32_t fat_sectors = 0;      // logical sectors of one FAT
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

// formats.cpp: a file system DOS cannot read, found from sector `lba` of a
// disk whose 512-byte sectors `read` gives (false past its end): FAT32,
// exFAT, NTFS, ext2/3/4, ISO 9660; what it is ("an NTFS file system") and
// what the user can do instead. False when nothing known is there. Without
// `past_first_sector` only the boot sector at `lba` is looked at (FAT32,
// exFAT, NTFS). The container formats are recognize.cpp's.
struct Format {
    std::string name;
    std::string remedy;
};
using SectorReader = std::function<bool(std::uint64_t lba, void* buf)>;
bool recognise_format(const SectorReader& read, std::uint64_t lba, Format& out, bool past_first_sector = true);
// What to do with an image that holds no FAT12 or FAT16 file system.
std::string fat_only_remedy();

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

// Sector I/O of an image in 512-byte sectors: 0, or the BIOS status of the
// failure. Reads meet the injected faults (those for DOS only when `dos`);
// writes go to the write log.
std::uint8_t image_read(const Image& img, std::uint64_t lba, std::uint32_t count, void* buf, bool dos);
std::uint8_t image_write(Image& img, std::uint64_t lba, std::uint32_t count, const void* buf);
// Whether another program may have written to an image's host file since
// our own last read or write of it (note_own_io): the cheap proof is its
// times and size, unchanged. They prove nothing when our stamp was taken
// within the file system's timestamp granularity of the file's last change
// (a later write in the same tick leaves the times as they were), unless the
// question comes a moment after our own write (our writes of one operation
// in a row). note_own_io records the stamp after our own I/O.
bool image_unchanged(const Image& img);
void note_own_io(Image& img);
// Whether a fault is armed on given sectors: a copy held of a sector must
// not stand in for a read that is to meet it. (The fault of the n-th read
// counts the reads as they are made, copies held or not.)
bool read_faults_armed();

// The BIOS disk of a BIOS drive number, or null; the number of attached
// floppies (or hard disks); forgetting the mounted file systems on a disk
// after a write that went past DOS.
Disk* disk_of_bios(int bios);
int disk_count(bool floppy);
void unmount_drives_of(const Disk& disk);

// The heads and sectors per track that every CHS field of a partition table
// (the MBR, 512 bytes) agrees with, the cylinders left 0; `prefer` first when
// it fits. False when no field holds a usable value or none fits them all.
bool partition_table_geometry(const std::uint8_t* mbr, const Geometry* prefer, Geometry& out);

// recognize.cpp: a one-line message naming a container format this program
// does not attach (QCOW2, VMDK, VDI, ...) and the conversion to use, from the
// first `n` bytes of the file; "" when the file is none of them.
std::string foreign_format_message(const std::string& path, const std::uint8_t* head, std::size_t n);

// Geometry: CHS of an LBA; whether a partition table CHS field (3 bytes)
// agrees with an LBA under a geometry (or holds no usable value); "C/H/S";
// the floppy format of an image size; the geometry of a disk whose image
// tells none.
void lba_to_chs(const Geometry& g, std::uint64_t lba, std::uint32_t& c, std::uint32_t& h, std::uint32_t& s);
bool chs_field_agrees(const std::uint8_t* f, const Geometry& g, std::uint64_t lba);
bool floppy_geometry_of_size(std::uint64_t bytes, Geometry& g);

// The RAM drive's disk of `sectors` sectors, `head` (its formatted first
// sectors) written at its start; after the hard disks. For the DOS's RAM
// drive (attach_ramdisk).
bool attach_ram_disk(std::uint64_t sectors, const std::vector<std::uint8_t>& head, std::string& error);

// What the DOS above (platform/dos/) does for the disks when they change or
// go: forget the mounted file system of a drive (its caches); write what it
// still holds for a drive and forget it; close the open streams of every
// drive (before detaching).
void unmount(Drive& d);
void release_drive(Drive& d);
void close_streams_for_detach();

}  // namespace pc

// The disks of the emulated PC as the host sees them: disk images and their
// BIOS geometry, the DOS drives on them, injected read faults, the log of
// sector writes. The DOS above them has its own header, platform/dos/dos.h.
// Included by platform/, host/, tests/ and bench/, never by the system code.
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

// Where a disk's BIOS geometry came from.
enum class GeometrySource {
    given,             // the command line (--disk FILE,C/H/S)
    target,            // a named target: what that emulator's BIOS reports (--disk FILE,qemu)
    vhd_footer,        // the CHS geometry in a VHD's footer
    partition_table,   // the CHS fields of the partition table
    boot_sector,       // heads and sectors per track in a FAT boot sector
    floppy_size,       // the floppy format of the image's size
    new_disk,          // the geometry --new-disk gives a disk of this size, which the image agrees with
    lba_assist,        // the BIOSes disagree: the standard LBA-assist translation for its size
    size,              // a floppy that names none: the LBA-assist translation for its size
    bioses,            // what the BIOSes of QEMU (SeaBIOS) and Bochs agree on for the image
};

// ---------------------------------------------------------------------------
// Attaching images

struct AttachOptions {
    bool as_floppy = false;            // a floppy image whatever its size
    const Geometry* given = nullptr;   // the BIOS geometry from the command line
    std::string target;                // or a named target whose BIOS geometry to use ("qemu")
    // The host file is opened read-only and never written: every write goes
    // to an overlay in memory, lost at detach.
    bool overlay = false;
};

// Attaches an image file: a hard disk with an MBR (its primary FAT12/FAT16
// partitions become drives), a bare partition image (one drive on a hard
// disk of its own) or a floppy image (recognised by its size, or always with
// `as_floppy`). `given` is the BIOS geometry from the command line, or null to
// take it from the image. The image is opened for writing when the host
// allows it and then locked against other writers. Nothing in the image is
// changed. False, with a one-line message naming the file, when the image is
// not usable.
//
// Containers: a raw file (hard disk, partition, floppy, block device) or a
// VHD (fixed or dynamic, checked whole before anything is written); other
// containers (QCOW2, VMDK, VDI, a differencing VHD) are refused with the
// conversion to use.
//
// The geometry, unless given or named by a target, is chosen by
// choose_geometry (choose.h): for a hard disk, what the BIOSes of QEMU and
// Bochs report for it when they agree, a VHD's footer when the boot sector
// agrees with it, else the standard LBA-assist translation for its size;
// for a floppy, its own sources. A warning names the image's fields that
// differ and the options that pick each. A given or target geometry is taken even when it
// contradicts the image (with a warning); refused are heads outside 1-255,
// sectors outside 1-63, cylinders outside 1-65535, and a geometry that ends
// more than one cylinder before the file systems do, within the 1024
// cylinders INT 13h can address (a BIOS may keep the last one back).
bool attach_image(const std::string& path, const AttachOptions& options, std::string& error);

// Closes every image (releasing their locks) and forgets every drive; the
// current drive goes back to C:. Open streams are closed first.
void detach_disks();

// Sets the current drive and its current directory from "C:\DIR" or "C:".
bool set_current_directory(const std::string& dos_path, std::string& error);
// The letter of the current drive.
char current_drive_letter();

// The drives as DOS sees them, in letter order.
struct DriveInfo {
    char letter = 0;
    int bios = -1;               // BIOS drive number of its disk; -1 for the RAM drive
    std::uint32_t start = 0;     // first sector of the partition on its disk (hidden sectors)
    std::uint32_t sectors = 0;   // 512-byte sectors of the partition
    int unit = 0;                // unit number within its driver
    bool ram = false;
    std::uint32_t bps = 512;     // bytes per logical sector of its file system
    std::uint32_t logical_sectors = 0;   // its size in those sectors, as DOS counts it
    std::uint32_t fat_sectors = 0;       // logical sectors of one FAT
};
std::vector<DriveInfo> drives();

struct DiskInfo {
    std::string path;
    int bios = 0;                // 00h, 01h floppies; 80h, 81h, ... hard disks
    Geometry geometry;
    std::uint64_t sectors = 0;   // 512-byte sectors of the disk
    GeometrySource source = GeometrySource::size;
    std::string source_detail;   // the source in words: "the partition table's CHS fields"
    std::string container;       // "raw", "fixed VHD", "dynamic VHD"
    std::vector<std::string> warnings;   // one line each, sources that disagree among them
    std::string note;            // a named target's line for the user (the imgmount line)
    std::string target;          // the named target whose geometry the disk has ("qemu"), or ""
    // Without a given geometry or a target: each known target whose BIOS uses
    // other heads or sectors for this image, with the option that picks it
    // ("the BIOS of dosbox uses 21/16/63 for it: --disk 'c.img,dosbox'").
    std::vector<std::string> elsewhere;
    std::string read_only_why;   // when the host would not open the file for writing, why
                                 // ("Permission denied"); "" when it did (or for an overlay)
};
std::vector<DiskInfo> disks();

// The standard LBA-assist translation for a disk of `sectors` sectors, what
// the BIOSes of PCs and emulators report for it: 63 sectors per track, the
// fewest heads of 16, 32, 64, 128 and 255 that reach the disk within 1024
// cylinders, and the whole cylinders of the disk (at least one).
Geometry lba_assist_geometry(std::uint64_t sectors);
// The geometry create_disk_image gives a disk of `sectors` sectors: the
// LBA-assist translation for its size.
Geometry new_disk_geometry(std::uint64_t sectors);

// Geometry in words and numbers: "1015/16/63", a CHS address "2/6/3", and the
// LBA a CHS address names under a geometry ((c x H + h) x S + s - 1).
std::string geometry_text(const Geometry& g);
std::string chs_text(unsigned c, unsigned h, unsigned s);
std::uint64_t chs_to_lba(const Geometry& g, unsigned c, unsigned h, unsigned s);

// "disk 80h (c.img): BIOS geometry 1015/16/63 (cylinders/heads/sectors per
// track), from the partition table's CHS fields": the line shown for each
// disk before the program starts, with the known targets whose BIOS uses
// another geometry for it.
std::string geometry_line(const DiskInfo& disk);

// Whole reads and writes of a host file (EINTR taken care of) at an offset; false on an error or a
// short transfer (the end of the file).
bool read_all(int fd, void* buf, std::size_t n, std::uint64_t offset);
bool write_all(int fd, const void* buf, std::size_t n, std::uint64_t offset);

// Sector I/O of the BIOS disk `bios` by LBA, as a disk controller sees it:
// 0, or the BIOS status of the failure (01h no such disk, 04h past its end,
// 03h a read-only image). A write goes to the write log and makes the DOS
// read the disk's drives again. For the checks that bring in what another
// BIOS wrote to a copy of the disk.
std::uint8_t read_disk_sectors(int bios, std::uint64_t lba, std::uint32_t count, void* buf);
std::uint8_t write_disk_sectors(int bios, std::uint64_t lba, std::uint32_t count, const void* buf);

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
// Lets the next `n` writes to host files through (data and container
// metadata alike), then fails every other, as if the program had stopped
// there; negative: no limit.
void stop_host_writes_after(long n);

// Makes every write to the attached images lasting (fdatasync of each image
// file written since its last flush); false with a one-line message naming
// the first that failed, whose writes may then not be on its disk.
bool flush_images(std::string& error);
// The first write to an image that the host refused (a full file system,
// say), in one line with what helps; "" when there was none. The DOS saw it
// as a failed write of the disk.
const std::string& host_write_problem();
// What helps against a host error: "; ..." for a full file system (ENOSPC,
// EDQUOT) and a read-only one (EROFS), "" for others.
std::string host_remedy(int error);
// A point of order for the DOS: what was written before is made lasting
// before anything after is written, when the run flushes at all (the
// machine's flush_writes). A failure is kept for flush_images to tell.
void flush_in_order();

// Sectors an overlay in memory may keep by a short name instead of their
// 512 bytes: `name` gives a sector's name, or false; `make` gives back the
// sector of a name. The overlay keeps a name only when `make` gives back
// exactly the bytes written, so what it reads back is what was written.
// Null (the default): every sector is kept whole. An overlay that kept a
// name uses these `names` to read it back: they must last the run.
struct SectorNames {
    bool (*name)(const std::uint8_t* sector, std::uint64_t& name);
    void (*make)(std::uint64_t name, std::uint8_t* sector);
};
void set_overlay_names(const SectorNames* names);

// ---------------------------------------------------------------------------
// The write log: every 512-byte sector written to an image, in order.

struct SectorWrite {
    std::string image;           // path of the image file ("" for the RAM drive)
    std::uint64_t offset = 0;    // byte offset in the image
    std::vector<std::uint8_t> data;   // 512 bytes
    std::uint64_t flushes = 0;   // flushes of that image made before this write
};
// What the write log keeps of each write: the sector's bytes too, or only
// where it went (data empty).
enum class WriteLog { WithData, PlacesOnly };
void start_write_log(WriteLog keeps = WriteLog::WithData);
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

}  // namespace pc

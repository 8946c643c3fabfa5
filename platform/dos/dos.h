// The DOS of the emulated PC as the host sees it: the formatter, the RAM
// drive, and read-only views of a drive's file system for the host's checks.
// Included by platform/, host/, tests/ and bench/, never by the system code.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// Adds a formatted RAM drive of `bytes` bytes (its own driver, unit 0), after
// the hard disks.
bool attach_ramdisk(std::uint64_t bytes, std::string& error);

// The first fault of the FAT and directory tree of a drive ("C"), in words,
// that makes the DOS refuse to write to it: "clusters 12 and 30 both lead to
// cluster 31 (a cross-link)". "" when the allocation is sound, or the drive
// cannot be read at all. The drive stays mounted with the verdict, so that
// the DOS's first write to it does not check again.
std::string allocation_fault(char letter);

// Files the program has open through the DOS (0 when no write can be under
// way between two of its calls).
std::size_t open_file_count();

// What the program did to files through the DOS in this run, in order, for
// the host's account of a run: each file opened for writing, each removed,
// and each that could not be made.
struct FileEvent {
    enum Kind { Written, Removed, NotMade };
    Kind kind = Written;
    std::string path;          // the full DOS path: "C:\SAVE\ZEM1.IMG"
    bool existed = false;      // Written: the file was there before it was opened
    int error = 0;             // NotMade: the errno
    std::string missing_dir;   // NotMade for want of a directory: the first one missing ("C:\SAVE")
};
const std::vector<FileEvent>& file_events();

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
// formatted with the volume label ZEMDISK. A path ending in ".vhd" gets a
// fixed VHD of the whole cylinders, with that geometry in its footer.
bool create_disk_image(const std::string& path, std::uint64_t bytes, std::string& error);


// ---------------------------------------------------------------------------
// Read-only views of a drive's file system, for the host's checks. They go
// through the emulated DOS's own mount of the drive and write nothing.

// The areas of a FAT12/FAT16 file system, in 512-byte sectors counted from
// the start of its partition.
struct FatLayout {
    char letter = 0;
    int bios = -1;                       // BIOS drive of its disk; -1 for the RAM drive
    std::string image;                   // the image file ("" for the RAM drive)
    std::uint32_t start = 0;             // first sector of the partition on its disk
    std::uint32_t sectors = 0;           // 512-byte sectors of the partition
    std::uint32_t fs_sectors = 0;        // of them, the file system's
    std::uint32_t sector_bytes = 512;    // logical sector size
    std::uint32_t cluster_sectors = 0;   // 512-byte sectors per cluster
    std::uint32_t fat_start = 0, fat_sectors = 0, fats = 0;   // FAT copy i at fat_start + i x fat_sectors
    std::uint32_t root_start = 0, root_sectors = 0;
    std::uint32_t data_start = 0;        // cluster 2
    std::uint32_t clusters = 0;          // data clusters: 2 to clusters + 1
    bool fat12 = false;
    std::uint32_t cluster_sector(std::uint32_t c) const { return data_start + (c - 2) * cluster_sectors; }
};

// A file or directory of a drive and its clusters in chain order.
struct FileChain {
    std::string path;                    // "\SAVE\ZEM1.IMG"
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;              // bytes; 0 for a directory
    std::vector<std::uint32_t> clusters;
    bool whole = true;                   // false: the chain breaks (leaves the volume, meets a free or
                                         // bad cluster, runs in a circle); `clusters` holds the part before
};

// The layout of drive `letter`, its FAT entries (clusters 0 to clusters + 1,
// FAT12 values widened: FFF7h bad, FFF8h and above the end), and for every
// cluster the file or directory entry whose chain holds it: the first in the
// order of the walk (breadth first, directories before what they hold) when
// chains meet. Built in one pass over the FAT and the directories, into two
// arrays: an entry is a number, and its path is kept only when its chain
// holds a sector of `described` (those the caller will name).
// False with a one-line message when there is no such drive or DOS cannot
// read it.
struct DriveSurvey {
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    static constexpr std::uint32_t kDirectory = 0x80000000;   // in an owner: the entry is a directory's
    FatLayout layout;
    std::vector<std::uint16_t> fat;
    std::vector<std::uint32_t> owner;    // per cluster: the entry's number (kDirectory set for a
                                         // directory), or kNone
    std::vector<std::pair<std::uint32_t, std::string>> paths;   // owner -> "\SAVE\ZEM1.IMG", as kept
    // The kept path of an owner; "" when it was not kept.
    std::string path_of(std::uint32_t owner) const;
    static bool is_directory(std::uint32_t owner) { return owner & kDirectory; }
};
// Sectors of a BIOS disk.
struct SectorRun {
    int bios;
    std::uint64_t lba;
    std::uint32_t count;
};
bool survey_drive(char letter, DriveSurvey& out, std::string& error, const std::vector<SectorRun>& described = {});

// The file at a DOS path (a drive letter and directories as DOS takes them,
// relative to the current drive and its directory): its drive's layout and
// its chain. False with a message when the drive or the file is not there.
bool find_file(const std::string& dos_path, FatLayout& layout, FileChain& file, std::string& error);

}  // namespace pc

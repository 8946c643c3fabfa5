// Disk images for the tests: made by mkfs.fat or by the platform's own
// formatter, filled and checked with mtools and fsck.fat, attached to the
// emulated PC.
#pragma once

#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// An image made by mkfs.fat. A hard disk gets an MBR with one primary
// partition from `start` (hidden sectors = start) and the BIOS geometry
// `heads`/`sectors` in its boot sector; a floppy, or a hard disk's partition
// made `bare`, is an image of the file system alone.
struct MkfsSpec {
    bool floppy = false;
    bool bare = false;               // a hard disk's partition alone, without an MBR
    int sector_size = 512;           // logical sector size of the file system
    std::uint32_t kb = 0;            // size of the file system in KB
    int fat = 16;                    // 12 or 16
    int cluster = 0;                 // sectors per cluster, 0 for mkfs.fat's choice
    std::uint32_t root_entries = 0;  // entries of the root directory, 0 for mkfs.fat's choice
    std::uint32_t start = 63;        // first sector of the partition
    std::uint32_t heads = 16, sectors = 63;
    std::string label;               // "" for none
};

// Makes the image at `path`; fails the test (and returns false) when a tool fails.
bool make_image(const std::string& path, const MkfsSpec& spec);

// The mtools image argument for a partition at `start` sectors: "file@@offset".
std::string mtools_image(const std::string& path, std::uint32_t start);
// Runs an mtools command line ("mcopy -i IMG ...") with the checks mtools
// makes on geometry switched off; its exit status, its output in `out`.
int mtools(const std::string& args, std::string* out = nullptr);
// The clusters of a file in chain order, from what mshowfat printed for it
// ("<3-36> <59-112> ...").
std::vector<std::uint32_t> mshowfat_clusters(const std::string& out);

// Copies `count` sectors from sector `start` of `image` into a file of their
// own (sparse where the image is), for fsck.fat.
std::string extract_partition(const std::string& image, std::uint32_t start, std::uint64_t count);
// fsck.fat -n on the partition at `start` (0 for a bare image): its exit
// status and its report.
int fsck(const std::string& image, std::uint32_t start, std::string* out = nullptr);

// Places a file in the root directory of the FAT12/FAT16 file system at
// sector `start` of `image`, on exactly the clusters of `runs` (first
// cluster, count), in that order: its data, its chain in every FAT copy, and
// its entry (`name` as "NAME.EXT", attributes `attr`). The clusters must be
// free and the runs must hold the data. False (and a test failure) otherwise.
struct Run {
    std::uint32_t first, count;
};
bool place_file(const std::string& image, std::uint32_t start, const std::string& name,
                const std::vector<std::uint8_t>& data, const std::vector<Run>& runs, std::uint8_t attr = 0x20);

// Bytes of a file.
std::vector<std::uint8_t> file_bytes(const std::string& path, std::uint64_t offset, std::size_t n);
std::vector<std::uint8_t> whole_file(const std::string& path);
// Whether two files hold the same bytes (a hole reads as zeros): compared
// where either holds data, so that a sparse disk image of gigabytes costs
// what its data costs. False when either cannot be read.
bool same_bytes(const std::string& a, const std::string& b);
void write_file(const std::string& path, const std::vector<std::uint8_t>& data);
// Deterministic contents for test files.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed);

// Attaches one image (failing the test when refused). A hard disk without
// `geometry` is attached in the one it was made in, its first FAT boot
// sector's heads and sectors (the program's own default is what the BIOSes
// report, tested through the program and choose_geometry); a floppy by the
// floppy rule.
void attach(const std::string& path, const pc::Geometry* geometry = nullptr, bool floppy = false);

// Writes entries [from, to) of `log` onto the file `copy`, in place of the
// image they were made on; `shift` bytes earlier (a partition copied out of
// its disk image).
void replay(const std::vector<pc::SectorWrite>& log, std::size_t from, std::size_t to, const std::string& copy,
            std::uint64_t shift = 0);

}  // namespace fixture

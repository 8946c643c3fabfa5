// The containers that hold a disk's sectors: a raw host file (a hard disk
// with an MBR, a bare partition, a floppy, a block device), a VHD file (fixed
// or dynamic), the RAM drive's memory, and an overlay in memory over any of
// them. The BIOS and the DOS file system see only this interface and never
// know which container they work on.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pc {

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // 512-byte sectors of the disk.
    virtual std::uint64_t sectors() const = 0;
    // Whole transfers of 512-byte sectors inside the disk; false on a host
    // error (the caller checks the range).
    virtual bool read(std::uint64_t lba, std::uint32_t count, void* buf) = 0;
    virtual bool write(std::uint64_t lba, std::uint32_t count, const void* buf) = 0;
    // What the container holds of the host file beyond a transfer is
    // forgotten: the next read asks the file.
    virtual void forget() {}
    // A transfer of `count` sectors into `into` that is about to be read in
    // parts, in order, each into its place in `into` (the BIOS splits a
    // transfer at a track's end): a container may read it whole now, and
    // then find each part already in place. A count of 0 ends it.
    virtual void expect(std::uint64_t lba, std::uint32_t count, void* into) {
        (void)lba;
        (void)count;
        (void)into;
    }
};

// The sectors of a host file from byte 0 (the file is not owned: the image
// closes it).
std::unique_ptr<BlockDevice> raw_blocks(int fd, std::uint64_t sectors);
// Sectors in memory, zero at first.
std::unique_ptr<BlockDevice> memory_blocks(std::uint64_t sectors);
// Reads come from `below` until a sector is written; every write stays in
// memory, so `below` is never written.
std::unique_ptr<BlockDevice> overlay_blocks(std::unique_ptr<BlockDevice> below);

// What a VHD file holds (the footer's fields this program uses).
struct VhdInfo {
    bool dynamic = false;
    std::uint64_t size = 0;          // bytes of the virtual disk (the footer's current size)
    Geometry geometry;               // the footer's CHS geometry (zero when it gives none)
    std::uint32_t block_size = 0;    // dynamic: bytes of a block
    std::uint32_t blocks_allocated = 0;
};

// A VHD file: true when the file ends (or, for a dynamic disk, begins) with a
// VHD footer's cookie.
bool looks_like_vhd(int fd, std::uint64_t bytes);
// Opens a VHD file after checking its footer (cookie, checksum, type, size
// against the file), and for a dynamic disk its header (cookie, checksum,
// block size) and block allocation table (clear of the header, and every
// block inside the file, clear of the metadata and of the other blocks).
// Nothing is written here.
// False with a message naming `path` for a differencing disk and for any
// damage.
bool open_vhd(const std::string& path, int fd, std::uint64_t bytes, std::unique_ptr<BlockDevice>& out, VhdInfo& info,
              std::string& error);
// The 512-byte footer of a fixed VHD of `size` bytes (a multiple of 512)
// with geometry `g`.
std::vector<std::uint8_t> vhd_fixed_footer(std::uint64_t size, const Geometry& g);

// Every write to a host file (image data and container metadata alike) goes
// through here, so that tests can stop the writes as a crash would
// (stop_host_writes_after, in disks.h).
bool host_write(int fd, const void* buf, std::size_t n, std::uint64_t offset);
// Makes what host_write wrote to `fd` since its last flush lasting
// (fdatasync); true when there was nothing to flush. errno on a failure.
bool flush_host_writes(int fd);

}  // namespace pc

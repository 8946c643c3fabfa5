// The BIOS geometry of a named emulator: what the BIOS of the machine that
// will run the resident ZEM reports for an image, so that the maps are made in
// that geometry rather than in the one the image itself names.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// The longest transfer of one INT 13h AH=02h/03h call, in sectors, on every
// target: 64 KB. SeaBIOS and Bochs's BIOS refuse a count above it with
// status 01h; DOSBox's takes up to 255 but keeps the buffer's offset in 16
// bits, so that from sector 128 on it moves the buffer's start again.
constexpr std::uint32_t kMaxTransfer = 128;

// The sectors of a hard disk that `target`'s BIOS reaches, whatever its
// geometry says: DOSBox 0.74 keeps a disk's byte offset in 32 bits, so that
// sector 2^23 (4 GiB) on wraps to the disk's start and a transfer there goes
// over what lies 4 GiB before. 0: no limit but the cylinders.
constexpr std::uint64_t kDosboxReach = std::uint64_t{1} << 23;
std::uint64_t target_reach(const std::string& target);
// For a disk whose file systems go on to sector `fs_end` and that was given
// no target: the line that says which target's BIOS does not reach all of
// them (DOSBox past 4 GiB), else "".
std::string reach_note(const std::string& path, std::uint64_t fs_end);

// The names of the targets whose geometry rule is known and proven by the
// test suite on the emulator itself ("bochs", "dosbox", "qemu").
std::vector<std::string> target_names();
// Whether `name` is a target: one of those, or "bochs-none", "bochs-large",
// "bochs-rechs", "bochs-lba" (Bochs with that translation= in its
// ata0-master line; "bochs" is translation=auto).
bool is_target(const std::string& name);

// An image as a target's emulator is given it: its first sector (the MBR or
// boot sector, 512 bytes; null when there is none), its size in 512-byte
// sectors, its container ("raw", "fixed VHD", "dynamic VHD") and a VHD's
// footer geometry (zero for none).
struct TargetImage {
    const std::uint8_t* sector0 = nullptr;
    std::uint64_t sectors = 0;
    std::string container = "raw";
    Geometry footer;
};

// The BIOS geometry that `target`'s BIOS reports for an image of
// `image_sectors` 512-byte sectors whose first sector (the MBR or boot sector,
// 512 bytes; null when there is none) is `sector0`. The cylinders are those
// INT 13h addresses; a BIOS that keeps the last cylinder back reports one
// fewer through AH=08h (QEMU). `note` receives a line for the user when the
// target needs one (DOSBox: the imgmount line to use, naming the image FILE
// and the drive letter of BIOS disk `bios`, c for 80h, d for 81h), else "".
// False, with `error`, for an unknown target or an image the target cannot
// take.
bool target_geometry(const std::string& target, const std::uint8_t* sector0, std::uint64_t image_sectors,
                     Geometry& out, std::string& note, std::string& error, int bios = 0x80);
// The same for an image in any container: Bochs reads a VHD itself
// (mode=vpc) and takes the drive geometry from its footer; QEMU and DOSBox
// read its sectors as they would a raw image's.
bool target_geometry(const std::string& target, const TargetImage& image, Geometry& out, std::string& note,
                     std::string& error, int bios = 0x80);

// Whether `target` reads an image held in `container` ("raw", "fixed VHD",
// "dynamic VHD"); false, with `error` naming the conversion to use, when it
// does not.
bool target_reads(const std::string& target, const std::string& container, std::string& error);

// What Bochs 2.7's BIOS reports through INT 13h for a flat image of
// `sectors` sectors given in bochsrc with `translation` ("auto", "none",
// "large", "rechs", "lba"; "" is auto) and the drive geometry
// `drive_given` (its cylinders=, heads=, spt=; null when not given, which
// Bochs detects as 16 heads and 63 sectors). False, with `error`, for what
// Bochs refuses.
bool bochs_geometry(const Geometry* drive_given, const std::string& translation, std::uint64_t sectors,
                    Geometry& out, std::string& error);

// The bochsrc line that gives `file` as the first ATA disk with `translation`,
// in `mode` ("flat" for a raw image, "vpc" for a VHD).
std::string bochs_ata_line(const std::string& file, const std::string& translation, const std::string& mode = "flat");

// The DOSBox command that mounts `file` as drive `letter` (and as the BIOS
// hard disk after those already mounted) with the geometry `g`.
std::string dosbox_imgmount(char letter, const std::string& file, const Geometry& g);

}  // namespace pc

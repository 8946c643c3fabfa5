// The default BIOS geometry of a disk, chosen from what is on the image:
// the geometry the BIOSes that will read the disk report for it, modelled
// from the same fields they read. A pure function of those fields, with each
// BIOS's model beside it, so that the rule can be seen and tested apart from
// the files it is read from.
#pragma once

#include "platform/disks/disks.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// One field of the image that names a geometry.
struct GeometryField {
    GeometrySource source;
    Geometry geometry;      // cylinders 0 unless the field names them
    std::string detail;     // in words: "the boot sector of partition 1"
};

// What is on an image, as the BIOSes and DOS read it.
struct ImageFields {
    std::string path;                          // named in the options the texts give
    std::string container = "raw";             // "raw", "fixed VHD", "dynamic VHD"
    std::uint64_t sectors = 0;                 // 512-byte sectors of the disk
    std::array<std::uint8_t, 512> sector0{};   // the MBR, or the boot sector of a bare partition or floppy
    Geometry footer;                           // a VHD footer's geometry (zero for none)
    // The partition table's CHS fields and the FAT boot sectors (for a
    // floppy, the boot sector and the format of its size), most trusted
    // first; the footer is not among them.
    std::vector<GeometryField> fields;
    std::uint64_t parts_end = 0;               // the sector after the last partition
    std::uint64_t fs_end = 0;                  // the sector after the last file system
    bool floppy = false;
    bool ours = false;                         // the first file system was made by this program
};

// What one emulator's BIOS reports for the image, by its target's rule.
struct BiosModel {
    std::string target;     // "bochs", "dosbox", "qemu"
    bool reads = false;     // the emulator takes the image as a hard disk
    Geometry geometry;      // when it does: the cylinders INT 13h addresses, heads, sectors
    std::string why_not;    // when it does not
};

// The models of every known target, in the order of target_names(); none
// for a floppy (the targets are hard-disk rules).
std::vector<BiosModel> bios_models(const ImageFields& image);

// The default geometry with its reasons.
struct GeometryChoice {
    Geometry geometry;
    GeometrySource source = GeometrySource::size;
    std::string detail;                     // the source in words, for the geometry line
    std::vector<std::string> warnings;      // one line each
    std::vector<std::string> elsewhere;     // the targets whose BIOS uses other heads or sectors
};

// The default geometry of the image:
//  * a floppy: its sources when they agree, else the boot sector, from which
//    DOS reads the format;
//  * a VHD whose footer the first boot sector agrees with: the footer, the
//    geometry its emulators use (a partition table's 255/63 does not
//    outvote them);
//  * else what the BIOSes of QEMU (SeaBIOS) and Bochs report for it, when
//    they agree on heads and sectors: a table's CHS fields or a boot sector
//    count only as far as those BIOSes read them;
//  * else the standard LBA-assist translation for the disk's size, what PC
//    BIOSes report.
// A warning names each image field that differs from the choice, with the
// options that pick each geometry; `elsewhere` names each target whose BIOS
// uses other heads or sectors.
GeometryChoice choose_geometry(const ImageFields& image);

// Whether a VHD footer's geometry is one INT 13h can use as it stands:
// heads 1-255, sectors 1-63, cylinders 1-1024. A footer of more cylinders is
// a drive geometry that the BIOS translates (Bochs reports 2081/16/63 as
// 520/64/63), never the map's.
bool footer_usable(const Geometry& footer);

// Whole cylinders of a disk of `sectors` in the heads and sectors of `g`; a
// partial one at its end counts when a partition (ending at `parts_end`)
// reaches into it. 1 to 65535.
std::uint32_t cylinders_of(const Geometry& g, std::uint64_t sectors, std::uint64_t parts_end);

bool same_heads_and_sectors(const Geometry& a, const Geometry& b);
// "16 heads and 63 sectors per track".
std::string heads_and_sectors(const Geometry& g);
// The fields that disagree with `g` on heads or sectors, as "X: H heads and
// S sectors per track", joined by "; "; "" when none does.
std::string disagreeing(const std::vector<GeometryField>& fields, const Geometry& g);

}  // namespace pc

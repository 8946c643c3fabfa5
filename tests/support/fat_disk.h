// A disk image made by mkfs.fat with one FAT partition, worked on with
// mtools: the disk of the application's and the checks' tests.
#pragma once

#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// One disk image with one FAT partition, and what is known of its layout.
struct FatDisk {
    std::string dir, img;
    std::uint32_t start = 63, heads = 16, spt = 63;
    std::string m() const { return mtools_image(img, start); }   // mtools' -i argument
    dfix::Fs fs() const { return dfix::open_fs(img, start); }     // the layout as the boot sector gives it
};

FatDisk make_fat_disk(const MkfsSpec& s);
// FAT16 (FAT12 when small) of `kb` KB, label ZEMTEST; `cluster` 0 for
// mkfs.fat's choice.
FatDisk make_fat_disk(std::uint32_t kb = 32 * 1024, int cluster = 0, std::uint32_t heads = 16,
                      std::uint32_t spt = 63, std::uint32_t start = 63);

// Files through mtools: `dos` a path such as "/SAVE/ZEM1.IMG".
void put_file(const FatDisk& d, const std::string& dos, std::size_t size, unsigned seed);   // pattern(size, seed)
void put_bytes(const FatDisk& d, const std::string& dos, const std::vector<std::uint8_t>& bytes);
bool has_file(const FatDisk& d, const std::string& dos);
std::vector<std::uint8_t> get_file(const FatDisk& d, const std::string& dos);   // empty when missing
// The clusters of a file in chain order, as mshowfat lists them.
std::vector<std::uint32_t> clusters(const FatDisk& d, const std::string& dos);
// Moves ZEM1.IMG (in the root) elsewhere on the disk, as a defragmenter
// would: a copy made after another file took its first clusters.
void move_image_file(const FatDisk& d);

}  // namespace fixture

// Fixtures of the disk-structure tests: FAT images made by mkfs.fat and then
// laid out sector by sector (directories and files at chosen clusters,
// damaged FAT entries), the messages the library showed, and the release of
// the library's tables so that each test can check the far heap.
#pragma once

#include "tests/support/disk_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dfix {

// Error messages go to standard output, where messages() collects them; the
// keys that answer them come from fixture::script_keys. At the end the
// library's tables are released and the far heap must be empty.
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The messages shown since the last call, in order.
std::vector<std::string> messages();
// Releases the FAT image and the directory table.
void release_library();

// A FAT file system inside an image file, edited directly.
struct Fs {
    std::string path;
    std::uint32_t start = 0;          // first sector of the partition in the file
    std::uint32_t bps = 0, spc = 0, reserved = 0, nfats = 0, root_entries = 0, fat_sectors = 0, total = 0;
    std::uint32_t root_sector = 0, data_sector = 0, clusters = 0;
    bool fat12 = false;
    std::uint32_t entries() const { return clusters + 2; }
    std::uint32_t cluster_sector(std::uint32_t c) const { return data_sector + (c - 2) * spc; }

    std::vector<std::uint8_t> read(std::uint32_t sector, std::uint32_t count = 1) const;
    void write(std::uint32_t sector, const std::vector<std::uint8_t>& data) const;
    // FAT entry of cluster c in copy `copy` (0-based); set_fat with copy -1
    // writes every copy.
    std::uint32_t fat(std::uint32_t c, int copy = 0) const;
    void set_fat(std::uint32_t c, std::uint32_t value, int copy = -1) const;
    // Every entry of copy `copy`, clusters 0 to entries() - 1; write_fat
    // writes them (to every copy with -1).
    std::vector<std::uint32_t> fat_copy(int copy = 0) const;
    void write_fat(const std::vector<std::uint32_t>& values, int copy = -1) const;
    // Links a chain: each cluster to the next, the last to the end mark.
    void chain(const std::vector<std::uint32_t>& clusters) const;

    // A 32-byte entry in directory `dir` (0 the root, else its first cluster;
    // the chain is followed), in its first free slot. `name` is "NAME.EXT".
    void add_entry(std::uint32_t dir, const std::string& name, std::uint8_t attr, std::uint32_t first,
                   std::uint32_t size, std::uint16_t date = 0x5A21, std::uint16_t time = 0x6000) const;
    // A directory on the clusters `chain` (zeroed, with its . and .. entries),
    // entered in `dir` with attribute `attr`.
    void add_dir(std::uint32_t dir, const std::string& name, const std::vector<std::uint32_t>& chain,
                 std::uint8_t attr = 0x10) const;
    // A file on the clusters `chain` (contents left as they are).
    void add_file(std::uint32_t dir, const std::string& name, const std::vector<std::uint32_t>& chain,
                  std::uint32_t size = 0, std::uint8_t attr = 0x20) const;
    // A whole directory written at once: with `self` 0 the root (its
    // sectors), else the clusters `chain` of directory `self` in `parent`,
    // beginning with its . and .. entries; the rest of the space is zero.
    // The FAT is left to the caller.
    struct Entry {
        std::string name;   // "NAME.EXT"
        std::uint8_t attr;
        std::uint32_t first;
        std::uint32_t size;
    };
    void write_dir(std::uint32_t self, std::uint32_t parent, const std::vector<std::uint32_t>& chain,
                   const std::vector<Entry>& entries) const;
    // Replaces entry `slot` of directory `dir` with raw bytes.
    void put_slot(std::uint32_t dir, std::uint32_t slot, const std::uint8_t entry[32]) const;
};

// mkfs.fat of `kb` KB with its own options (`options`, such as "-a -R 4
// -s 1"): a hard disk with an MBR and the partition from `start`, or with
// `start` 0 a bare partition image.
Fs make_fs(const std::string& path, int fat, std::uint32_t kb, const std::string& options,
           const std::string& label = "", std::uint32_t start = 63);
// The file system of an existing image at `start`.
Fs open_fs(const std::string& path, std::uint32_t start);

// The 11-byte form of "NAME.EXT".
std::string name83(const std::string& name);

// A new file in a fresh directory of the test.
std::string temp_image(const std::string& name = "disk.img");

// The successor that Fattable must give for a raw FAT entry: 0 free, 0xFFFF
// end, 0xFFF7 bad, else the entry.
std::uint16_t successor_of(const Fs& fs, std::uint32_t entry);

// The path of a directory of the table, "\DOS\UTIL" (the root "").
std::string tree_path(std::uint16_t index);

// Runs an mtools command against the partition of `fs`: "mdir -/ -a" gives
// "mdir -/ -a -i IMAGE@@OFFSET"; its output.
std::string mtools_on(const Fs& fs, const std::string& command, const std::string& args = "");

}  // namespace dfix

// The proof on real emulators, as the tests of --prove drive it: the disks
// they Install on (each with other files that must stay as they are), the
// Install that records what the proof compares with afterwards, the --prove
// run with each hard disk kept as the emulator left it, and the reading of
// that disk with mtools and fsck.fat: every sector of the image files must
// hold its pattern, nothing else may have changed.
#pragma once

#include "platform/disks/disks.h"
#include "tests/support/bios_fixture.h"
#include "tests/support/fixture.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace prooffix {

using Bytes = std::vector<std::uint8_t>;
using fixture::ListEntry;

// The emulators --prove runs: the target's name, the suffix of a case's
// name, and how GoogleTest prints one.
enum class Emulator { Qemu, Bochs, Dosbox };

const char* target_of(Emulator e);
std::string suffix_of(Emulator e);
void PrintTo(Emulator e, std::ostream* os);

// A disk image for the proof: the file the emulator is given.
struct Disk {
    std::string file;
    std::string format = "raw";   // "raw", or "vpc" for a VHD
    std::uint32_t start = 63;     // the partition that holds the image files
    std::string second;           // a second hard disk (81h, raw) that holds them, or ""
    std::string cwd;              // the DOS current directory, where ZEM.CFG goes ("": C:\\)
};

// The disk as a raw image, where mtools and fsck.fat read it: the file
// itself, or what qemu-img makes of a VHD.
std::string raw_of(const Disk& d);

// The raw image that holds the image files.
std::string holder(const Disk& d);

// The --disk options of the disk, each with `target` ("" for the image's own
// geometry), and its --cwd.
std::vector<std::string> disk_args(const Disk& d, const std::string& target);

// A disk image after Install, and what the proof compares with afterwards.
struct Installed {
    Disk disk;
    std::string err;                       // what the program said before it started
    Bytes cfg;                             // ZEM.CFG
    std::vector<ListEntry> list;           // its fragments
    std::vector<std::string> images;       // the image files, as mtools names them
    std::map<std::string, Bytes> others;   // every other file, as it was
    std::string before, before2;           // the image files (80h, 81h) before the runs
    std::string line;                      // the target's bochsrc or imgmount line, as printed
};

// A file of the drive `m` (an mtools image), or nothing when mtools cannot
// copy it.
Bytes get_file(const std::string& m, const std::string& dos);

// A file of the pattern of `seed` to be copied into a drive.
struct NewFile {
    std::string dos;   // "/DATA/TABLE.DAT"
    std::size_t size;
    unsigned seed;
};

// The files copied into the drive in the order given, as one mcopy per
// directory does it: each takes the free clusters after the one before.
void put_files(const std::string& m, const std::vector<NewFile>& files);

void put_file(const std::string& m, const std::string& dos, std::size_t size, unsigned seed);

// The files "/F<first>.DAT", "/F<first + step>.DAT", ... below "/F<end>.DAT".
std::vector<std::string> numbered(int first, int end, int step);

// The files of 40000 bytes "/F0.DAT" to "/F<count - 1>.DAT" copied in, then
// every other one deleted: the free space in pieces.
void scatter(const std::string& m, int count);

// "C:\SAVE\ZEM1.IMG" as mtools lists it: "/SAVE/ZEM1.IMG".
std::string mtools_path(const std::string& dos);

// Every file of the drive with its contents, read with one mcopy for all
// the files whose names differ (and one more for each that repeats a name).
std::map<std::string, Bytes> all_files(const std::string& m);

// Those of the files that are not in `skip`.
std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::vector<std::string>& skip);

// The line a target printed for the emulator: DOSBox's imgmount, Bochs's
// ata0-master; "" when there is none.
std::string emulator_line(const std::string& err);

// The geometry the program said it makes the maps of disk `bios` with.
pc::Geometry used_geometry(const std::string& err, const std::string& bios = "80h");

inline const std::string kInstallOne = "Space Alt+I Enter Enter Esc";
inline const std::string kInstallTwoInSave = "Space Down Enter '2' Enter Enter 'C:\\SAVE\\' Enter Alt+I Enter Enter Esc";

// Runs Install on the disk, with the geometry of `target` ("" for the
// image's own), and records what the proof needs.
Installed install(const Disk& d, const std::string& target, const std::string& keys = kInstallOne);

// The disks of the proof. Each holds other files that must stay as they are.

// A disk made by --new-disk.
Disk new_disk(const std::string& size);

// A disk partitioned by sfdisk (its CHS fields for 255 heads and 63 sectors)
// and formatted by mkfs.fat --offset without a geometry (8 heads and 32
// sectors in the boot sector, as on a file), the usual way on Linux:
// `mb` MB with a partition of `kb` KB (0: to the end) from sector 2048. With
// `scatter`, files of 40000 bytes fill it and every other one is deleted, so
// that the free space is in pieces.
Disk sfdisk_disk(std::uint64_t mb, std::uint64_t kb, const std::string& mkfs_options, bool scattered);

// A disk made by mkfs.fat with a partition table of 8 heads and 32 sectors.
Disk mkfs_8x32();

// A disk of 64 MB from sfdisk_disk with its free space in pieces.
Disk sfdisk_scattered();

// A VHD made by qemu-img from a new disk.
Disk vhd_disk(const std::string& subformat);

// A copy of a disk made by one of the above, in a directory of its own, for
// a test that Installs on the same disk more than once: made once, copied
// for each Install.
Disk copy_of(const Disk& d);

// A copy of an image as it is now, to be told later with same_bytes that it
// is unchanged: only where it holds data is read, and a failure names the
// file instead of printing all its bytes.
std::string snapshot(const std::string& img);

// The sectors of a file of the drive at `start`, as mtools's FAT chain gives
// them, counted from the start of the image.
std::set<std::uint64_t> sectors_of(const std::string& img, std::uint32_t start, const std::string& dos);

// The sectors in which two image files differ, read where either holds data.
std::vector<std::uint64_t> changed_sectors(const std::string& a, const std::string& b);

// What is wrong with the disk the emulator left (`raw`, the one that holds
// the image files): every sector of every image file must hold its pattern,
// every other file must be as it was, and fsck.fat must find the drive
// clean; no sector outside the image files may differ from the image.
std::vector<std::string> problems(const Installed& in, const std::string& raw, std::uint32_t tag);

// What --prove said, and the disk as the emulator left it.
struct Proved {
    int code = -1;
    nlohmann::json report;
    std::string err;
    std::string kept;     // the disk of the image files as the emulator left it
    std::string kept80;   // with a second disk: the first, as the emulator left it
    std::string describe() const { return "exit " + std::to_string(code) + "\n" + err + "\n" + report.dump(1); }
};

// Runs --prove on the disk as a user would, with the line the target
// printed at Install as the emulator's settings (DOSBox, Bochs), and each
// hard disk kept as the emulator left it; the image files must be byte for
// byte as they were.
Proved prove(Emulator e, const Installed& in, const std::string& with = "-", const std::string& env = "");

// What is wrong with the disk the emulator left in that run, its pattern
// being that run's own.
std::vector<std::string> problems(const Installed& in, const Proved& p);

// The geometry the emulator's BIOS reported for drive 80h, or 81h.
pc::Geometry reported(const Proved& p, bool second = false);

// The geometry of `target` for a raw image, or for the VHD `vhd` whose raw
// image it is (Bochs takes a VHD's drive geometry from its footer).
pc::Geometry target_of_raw(const std::string& raw, const char* target, const std::string& vhd = "");

// The geometry of `target` for the disk that holds the image files.
pc::Geometry target_of_disk(const Disk& d, const char* target);

// The geometry the BIOS's AH=08h reports for the disk that holds the image
// files: the target's, but for the last cylinder that SeaBIOS keeps back
// (Bochs and DOSBox report them all).
pc::Geometry expected_report(Emulator e, const Disk& d);

// The sectors of all the fragments of a list.
std::uint32_t total_sectors(const std::vector<ListEntry>& list);

// The fragments --prove found failed, as "image/fragment: status".
std::vector<std::string> failed_fragments(const Proved& p);

// The map passes on the emulator as it comes (Bochs with the detected
// geometry, DOSBox with the line the dosbox target prints) or with the line
// printed at Install: every sector lands in its image file, and the BIOS
// reports the geometry its target computes.
void expect_passes(Emulator e, const Installed& in);

}  // namespace prooffix

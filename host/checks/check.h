// Checking the result of Install on the disks of a run, without running the
// program: ZEM.CFG decoded through the system's record, every stored map
// checked against its image file's cluster chain as the disk holds it now
// (--inspect), proved by writing through the emulated BIOS on an in-memory
// overlay of the disks (--verify), and drawn as a block map (--picture).
#pragma once

#include "app/app.h"
#include "host/options.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace front {

// DOS text (code page 437 bytes: a stored path, a file name) as UTF-8 for the
// reports, control bytes shown as their PC glyphs, so that no byte of a
// record reaches a terminal, a JSON string or an SVG text as it stands.
std::string shown(const std::string& dos_text);

// A number in hex as the reports write it, `digits` wide: "0180h".
std::string hex(unsigned v, int digits);

// Exit status of the checks: 0 every map matches its image file; 2 the disk
// or ZEM.CFG cannot be used; 4 a map is stale or wrong.
constexpr int kExitChecked = 0;
constexpr int kExitUnusable = 2;
constexpr int kExitMapWrong = 4;

// What lies at a sector of a disk, as the file systems on it say.
enum class Area {
    Outside,     // outside every partition (the MBR, the gap before the first one, past the last)
    Reserved,    // boot sector and reserved sectors
    Fat,         // a FAT copy
    Root,        // the root directory
    Free,        // a free cluster
    File,        // a cluster of a file
    Directory,   // a cluster of a subdirectory
    Lost,        // allocated in the FAT, in no file's chain
    Bad,         // marked bad
    Tail,        // inside the partition, past its file system
};

// The drives of the run's hard disks, surveyed once: who owns every sector.
struct Atlas {
    struct Drive {
        pc::DriveSurvey survey;   // its entries, and the entry that holds each cluster
    };
    std::vector<Drive> drives;

    struct Place {
        Area area = Area::Outside;
        const Drive* drive = nullptr;
        std::uint32_t file = pc::DriveSurvey::kNone;   // File, Directory: its owner in drive->survey
        int fat_copy = 0;    // Fat: 0 for the first copy
    };
    using Run = pc::SectorRun;   // sectors whose owner will be described
    // Surveys every drive on a BIOS disk; drives DOS cannot read are left
    // out. The paths of the files and directories are kept for the sectors
    // of `described` (describe names other sectors' owners only by kind).
    void load(const std::vector<Run>& described = {});
    const Drive* drive_of_letter(char letter) const;
    Place place(int bios, std::uint64_t lba) const;
    // "free space of C:", "\OTHER.DAT", "FAT copy 2 of C:", ...
    std::string describe(int bios, std::uint64_t lba) const;
};

// How a stored map, or one fragment of it, compares with its image file:
// Ok, or the first difference found.
enum class MapStatus {
    Ok,
    Empty,       // the fragment holds no sector
    Drive,       // it names a BIOS drive that is not the file's
    Geometry,    // its C/H/S lies outside this run's geometry (or fits another)
    Cylinder,    // it runs past cylinder 1023
    Length,      // more than one INT 13h transfer
    Reach,       // past what the target's BIOS reaches
    Truncated,   // past the file's end
    Chain,       // past where the file's cluster chain breaks
    Overlap,     // on sectors of another fragment
    Moved,       // not on the file's sectors
    Missing,     // the image file is not on the disk
    Gap,         // the map ends before the file
};
// The word the reports (text and JSON) give it: "ok", "empty", ... "gap".
const char* status_name(MapStatus s);

// How the writes through one fragment, or one map, came out.
enum class WriteStatus {
    Ok,
    WriteFailed,   // the BIOS refused the write
    Differs,       // the file read back through DOS does not hold what was written
};
// "ok", "write failed", "differs".
const char* status_name(WriteStatus s);

// One stored fragment decoded with the BIOS geometry of this run, and its
// check against the image file's chain.
struct FragmentCheck {
    unsigned index = 0;
    std::uint16_t cx = 0, dx = 0, count = 0;
    unsigned bios = 0, cylinder = 0, head = 0, sector = 0;
    bool addressable = false;        // a disk with that BIOS number, and the C/H/S inside its geometry
    std::uint64_t lba = 0;           // on the disk
    std::int64_t part_lba = 0;       // in the image file's partition (negative: before it)
    std::uint32_t first = 0;         // the file's sectors it covers: first ... first + count - 1
    MapStatus status = MapStatus::Ok;   // Ok, or the first difference (not Missing or Gap)
    std::string detail;              // what differs, in words
};

struct ImageCheck {
    int number = 1;                  // 1 or 2
    std::string path;                // as stored: "C:\ZEM1.IMG"
    bool found = false;
    std::string lookup_error;        // when not found: why
    pc::FatLayout layout;            // of its drive (when found)
    pc::FileChain chain;             // when found
    std::uint32_t file_sectors = 0;  // the file's size in 512-byte sectors
    std::uint32_t map_sectors = 0;   // what the map covers
    std::vector<FragmentCheck> fragments;
    // Ok, or the first difference: a fragment's, Missing or Gap.
    MapStatus status = MapStatus::Ok;
    std::string detail;
    bool other_geometry = false;     // the map matches the file with this geometry instead
    pc::Geometry matching;           // heads and sectors; cylinders 0
    // The disk sector of each of the file's sectors, as its chain lies now.
    std::vector<std::uint64_t> file_lbas;
    bool ok() const { return status == MapStatus::Ok; }
};

struct Inspection {
    std::string cfg_path;            // "C:\ZEM.CFG"
    std::uint32_t cfg_bytes = 0;     // the file's length
    sf_struct record{};              // the file's bytes in the system's record
    std::vector<std::string> notes;  // oddities that do not stop the check
    std::vector<pc::DiskInfo> disks;
    std::vector<ImageCheck> images;
    Atlas atlas;
    bool ok() const;
};

// Reads ZEM.CFG from the current directory of the emulated DOS, decodes it
// and checks every map. False with a one-line message when ZEM.CFG is missing
// or cannot be a record written by Install, or the disks cannot be read.
bool inspect(Inspection& out, std::string& error);
// A partition cut into runs of sectors of one length, each shown by the most
// telling thing it holds (later kinds win).
enum class Block { Outside, Free, Tail, Bad, Lost, Reserved, Root, Fat, Directory, File, Image1, Image2 };
struct BlockCell {
    Block block = Block::Outside;
    // Stored fragments whose first sector lies here: (image file, fragment).
    std::vector<std::pair<int, unsigned>> starts;
    bool stale = false;              // one of them is not ok
};
struct BlockMap {
    const Atlas::Drive* drive = nullptr;
    std::uint64_t first = 0;         // disk sector where cell 0 begins
    std::uint32_t per_cell = 1;      // sectors a cell
    std::vector<BlockCell> cells;
};
// The drive the block maps show: the first image file's, else the current one.
const Atlas::Drive* mapped_drive(const Inspection& in);
// `count` cells of `per_cell` sectors from disk sector `first` of that
// drive's disk; false when the drive was not surveyed.
bool block_map(const Inspection& in, std::uint64_t first, std::uint32_t per_cell, std::uint32_t count, BlockMap& out);

// The fragments Install's map of the file takes: runs of consecutive
// clusters, cut at every 64 sectors (32 KB) of the file. More than
// kMaxFragments and Install cannot map it.
unsigned fragments_needed(const pc::FatLayout& layout, const pc::FileChain& file);
// The way out for a file in more pieces than a map holds, after "...: ":
// what to run so that the next Install finds its free space in one run.
std::string too_many_fragments_advice(const pc::FatLayout& layout, unsigned fragments);

// The inspection as text for a person, and as JSON text for scripts.
std::string inspection_text(const Inspection& in);
std::string inspection_json(const Inspection& in, const struct Verification* verified);
// One cell per run of clusters of the image files' partition, in terminal
// colours (SGR), with a legend: `width` cells a line.
std::string terminal_block_map(const Inspection& in, int width);

// The outcome of --verify for one fragment and one image file.
struct VerifyFragment {
    unsigned index = 0;
    WriteStatus status = WriteStatus::Ok;
    std::string detail;
};
struct VerifyImage {
    int number = 1;
    std::vector<VerifyFragment> fragments;
    WriteStatus status = WriteStatus::Ok;   // the first fragment's that is not Ok
    std::string detail;
};
struct Verification {
    std::vector<VerifyImage> images;
    // Sectors written outside the image files, as ranges with what held them.
    std::vector<std::string> outside;
    std::uint64_t sectors_written = 0;
    bool ok() const;
};

// Writes a pattern through every stored fragment with INT 13h AH=03h on the
// overlay of the disks, reads the image files back through the emulated DOS
// and compares sector by sector, then checks that no other sector changed.
// The disks must have been attached over their overlays (configure_disks with
// `overlay`), so that the writes stay in memory.
void verify(const Inspection& in, Verification& out);
std::string verification_text(const Inspection& in, const Verification& v);
// Its part after the heading: each image file's fragments, what was written
// outside them, the result line.
std::string verification_body(const Inspection& in, const Verification& v);

// The judging half of --verify, for writes made by any BIOS: the image files
// read back through the emulated DOS, each sector recognised by `which` (the
// image file and the sector of it that the writer meant it for, or false),
// and every sector in the write log that is not an image file's own listed
// as written outside. `out` holds an entry per image file, its fragments'
// write failures already marked. `where`, when given, tells where a written
// sector was found on the disks (false: nowhere); else the fragment's
// decoded LBA is named.
using PatternReader = std::function<bool(const std::uint8_t* sector, int& image, std::uint32_t& index)>;
using WhereWritten = std::function<bool(int image, std::uint32_t index, int& bios, std::uint64_t& lba)>;
void judge_writes(const Inspection& in, Verification& out, const PatternReader& which, const WhereWritten& where);

// The words for an INT 13h status ("sector not found").
const char* bios_status_text(unsigned status);

// The image files' partition as an SVG block map.
std::string picture_svg(const Inspection& in);

// --proof-floppy: the maps of ZEM.CFG as the floppy's checker takes them.
struct ProofFragment {
    std::uint16_t cx = 0, dx = 0, count = 0;
    std::uint32_t first = 0;         // the file's sector where it begins
};
struct ProofFile {
    std::string path;                // as stored: "C:\ZEM1.IMG"
    std::uint8_t drive = 0x80;       // the DL of its fragments
    std::uint16_t heads = 0, sectors = 0;   // the geometry the map fits; 0: not known
    std::uint32_t file_sectors = 0;
    std::vector<ProofFragment> fragments;
};
// The 512 bytes written into sector `index` of image file `file` (1 or 2):
// 32 records of 16 bytes, 'Z' 'P' ('0' + file) record, the tag, the index
// and its complement (little-endian).
void proof_signature(std::uint32_t tag, int file, std::uint32_t index, std::uint8_t* out);
// The 1.44 MB floppy image: the checker in its boot sector and reserved
// sectors, the table of the maps, an empty FAT12 file system labelled
// ZEM PROOF. False with a message when the maps do not fit its table.
bool proof_floppy_image(std::uint32_t tag, const std::vector<ProofFile>& files, std::vector<std::uint8_t>& out,
                        std::string& error);
// The whole of --proof-floppy FILE: the signatures written into the image
// files through the emulated DOS, then the floppy; 0 when it was written, 2
// when the disk, ZEM.CFG or FILE cannot be used, 4 when an image file is
// missing or not as Install leaves it. Nothing is written before all is
// known to be usable; an existing FILE is replaced only when it is an
// earlier proof floppy.
int run_proof_floppy(const Options& opt);

// The whole of --inspect, --verify and --picture for the options given: the
// disks attached read-only, the reports written, the exit status returned.
int run_checks(Options& opt);

// The JSON object of inspection_json, for reports that add to it.
nlohmann::json inspection_object(const Inspection& in, const Verification* verified);

// --prove TARGET: the maps written through by the proof program under a real
// emulator (qemu, bochs, dosbox) on a copy of the disks, judged as --verify
// judges; the report and the exit status as --verify's.
int run_prove(const Options& opt);

}  // namespace front

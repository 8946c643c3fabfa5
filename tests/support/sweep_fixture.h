// The fault sweeps: one whole operation of the program run again and again,
// each time with another fault (an allocation that fails, a sector that
// cannot be read or written, the disk cut off after so many writes), each
// run in a child process of its own on a copy of a disk made by mkfs.fat,
// and what it left judged by fsck.fat and mtools.
#pragma once

#include "platform/disks/disks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sweep {

using Bytes = std::vector<std::uint8_t>;

// Conventional memory as INT 12h reports it in the sweeps: image files of
// 144 KB (288 sectors). The far heap keeps its usual budget.
constexpr int kMemoryKb = 16;
constexpr std::uint32_t kFileSectors = 2 * kMemoryKb + 256;

// A 2 MB hard disk: MBR, one FAT12 partition from sector 63 with 2 KB
// clusters and 64 root entries, 16 heads and 63 sectors, label SWEEP; with
// `save_dir` a directory SAVE in its root, holding `save_files` empty files
// (62 fill its first cluster).
struct Disk {
    std::string path;
    std::uint32_t start = 63;
    std::string m() const;   // the mtools image argument
};
Disk make_disk(const std::string& dir, bool save_dir = false, int save_files = 0);
// A copy of a disk's image in `dir`.
Disk copy_of(const Disk& d, const std::string& dir, const std::string& name);

// What one run of the program left.
struct Run {
    int code = -1;                        // its exit code; kHung or -signal when it did not end itself
    std::vector<std::string> screens;     // the screen each time it waited for an answer, and at its end
    int live_at_end = 0;                  // far-heap blocks it held when it ended
    int tables = 0;                       // ... of them held by the library's FAT image and directory table
    std::vector<unsigned long> allocations;   // sizes of the allocations attempted (with log_heap)
    std::vector<pc::SectorRead> reads;        // with log_reads
    std::vector<pc::SectorWrite> writes;      // with log_writes
    std::uint64_t write_attempts = 0;         // sector writes attempted
    std::string failure;                      // what went wrong in the child itself
    bool shows(const std::string& text) const;   // on any of the screens
    std::string all_screens() const;
};
constexpr int kHung = 1000;

struct Options {
    std::string keys;                     // given first; every later wait is answered with Esc,
    bool retry = false;                   // ... but "Retry or Press ESC" with Enter when `retry`
    std::function<void()> before;         // in the child, once the disk is attached: the faults
    bool log_heap = false, log_reads = false, log_writes = false;
    std::string cwd;                      // the current directory, "C:\DIR"; the root when empty
};
// Runs the program on `image` in a child process.
Run run(const std::string& image, const Options& o);

// The keys of an Install, whether or not the notice that ZEM.CFG is missing
// comes first: Alt+I, Enter; with `two` two image files, with `dir` that
// directory ("C:\SAVE").
std::string install_keys(bool two, const std::string& dir = "");

// What fsck.fat -n finds beyond lost clusters (and, with `unequal_fats`,
// FAT copies that differ): "" when nothing, else its report.
std::string fsck_problems(const Disk& d, bool unequal_fats);
// A file of the disk ("/ZEM.CFG"), or nullopt when there is none.
std::optional<Bytes> file_of(const Disk& d, const std::string& dos);
bool has_file(const Disk& d, const std::string& dos);
// "" when ZEM.CFG `cfg` is whole and each of its maps covers its image file
// exactly as mshowfat lists the file's clusters (cut at every 64 sectors of
// the file, with the CX and DX of each run's first sector in the disk's
// geometry); else what is wrong.
std::string cfg_problems(const Disk& d, const Bytes& cfg);

// The texts of the program's error window for an Install that failed (the
// application's error numbers 2 to 13) and for the library's messages.
const std::vector<std::string>& install_errors();

// Steps of a sweep in shards: those of shard `shard` of `shards`.
inline bool mine(std::size_t step, int shard, int shards) { return static_cast<int>(step % shards) == shard; }

}  // namespace sweep

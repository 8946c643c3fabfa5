// The tree of all directories of a drive: the root and every subdirectory
// reachable from it, read from the disk, directories only.
#include "disk/disk.h"
#include "screen/screen.h"

#include <cstring>

subdir_entry* sub = nullptr;
std::uint16_t sub_count = 0;
unsigned char* bof_chart = nullptr;

namespace {

constexpr char kNoMemory[] = "Not enough memory to process subdirectory data.";
constexpr char kTooMany[] = "Too many subdirectories to process.";

struct Walk {
    unsigned char* chart;     // the caller's chart of first clusters, or null
    std::uint16_t count;
    std::uint16_t capacity;
};

// The name of a directory entry as text: the base up to its first blank,
// then a dot and the extension up to its first blank when there is one.
void entry_name(const unsigned char* e, char* name) {
    int n = 0;
    for (int i = 0; i < 8 && e[i] != ' '; ++i) name[n++] = static_cast<char>(e[i]);
    if (e[8] != ' ') {
        name[n++] = '.';
        for (int i = 8; i < 11 && e[i] != ' '; ++i) name[n++] = static_cast<char>(e[i]);
    }
    name[n] = 0;
}

// Walks the entries of one directory sector or cluster for directory
// `parent`. False when the directory ends here (an entry beginning with 0)
// or the table is full.
bool walk_entries(Walk& w, const unsigned char* buffer, std::uint32_t bytes, std::uint16_t parent) {
    for (std::uint32_t at = 0; at + 32 <= bytes; at += 32) {
        const unsigned char* e = buffer + at;
        if (e[0] == 0) return false;
        if (w.count == w.capacity) return false;
        if (e[0] == 0xE5 || e[0] == 0x05 || e[0] == '.') continue;
        std::uint16_t first = static_cast<std::uint16_t>(e[0x1A] | e[0x1B] << 8);
        // The chart has a bit for each cluster of the drive.
        if (w.chart && first < vdrive.fat_entries) Mark_chart(w.chart, first, 1);
        // A directory whatever its other bits (archive, hidden, system,
        // read-only: other systems set them), but not the label bit, which
        // a volume label and the parts of a long name carry.
        if ((e[0x0B] & 0x18) != 0x10) continue;
        subdir_entry& s = sub[w.count];
        s.parent = parent;
        s.first_cluster = first;
        entry_name(e, s.name);
        if (++w.count == w.capacity) Err_window(kTooMany);
    }
    return true;
}

}  // namespace

int Read_subs(char letter) {
    Walk w{bof_chart, 0, 0};
    bof_chart = nullptr;
    farfree(sub);
    sub = nullptr;
    sub_count = 0;

    int r = Read_fat(letter);
    if (r == -1) return -1;
    vdrive.fat_ok = static_cast<std::uint16_t>(r);
    if (r == 0) return 1;

    std::uint32_t cluster_bytes = std::uint32_t{vdrive.cluster_size} * vdrive.sector_size;
    unsigned char* buffer = static_cast<unsigned char*>(farmalloc(cluster_bytes));
    if (!buffer) {
        Err_window(kNoMemory);
        return 1;
    }
    std::uint16_t capacity = 3000;
    while (!(sub = static_cast<subdir_entry*>(farcalloc(capacity, sizeof(subdir_entry)))) && capacity - 100 > 100)
        capacity = static_cast<std::uint16_t>(capacity - 100);
    if (!sub) {
        Err_window(kNoMemory);
        farfree(buffer);
        return 1;
    }
    w.capacity = capacity;
    sub[0].parent = 0;
    sub[0].name[0] = static_cast<char>('A' + vdrive.drive);
    std::memcpy(sub[0].name + 1, ":\\", 3);
    sub[0].first_cluster = 0;
    w.count = 1;

    // The root directory, one sector at a time; an unreadable sector is skipped.
    long_sect_flag = vdrive.long_sect_flag;
    std::uint32_t root = std::uint32_t{vdrive.no_fats} * vdrive.fat_size + vdrive.fat_start;
    for (std::uint32_t s = 0; s < vdrive.root_sectors; ++s) {
        if (Get_sectors(vdrive.drive, 1, root + s, buffer) != 0) continue;
        if (!walk_entries(w, buffer, vdrive.sector_size, 0)) break;
    }

    // The subdirectories in the order of the table, one cluster at a time.
    // A chain is followed through data clusters only (0 and 1 hold no
    // data), for at most fat_entries clusters, and not past its return to
    // its first cluster: a FAT without cross-links can close a chain into a
    // cycle only there.
    for (std::uint16_t i = 1; i < w.count && w.count < w.capacity; ++i) {
        std::uint16_t first = sub[i].first_cluster;
        std::uint16_t cluster = first;
        for (std::uint32_t steps = 0; cluster >= 2 && cluster < vdrive.fat_entries && steps < vdrive.fat_entries;
             ++steps) {
            std::uint32_t sector = Cluster_sector_(cluster);
            int failed = Get_sectors(vdrive.drive, vdrive.cluster_size, sector, buffer);
            cluster = Fattable(cluster);
            if (failed) {
                if (cluster == first) break;
                continue;
            }
            if (!walk_entries(w, buffer, cluster_bytes, i)) break;
            if (cluster == first) break;
        }
    }

    farfree(buffer);
    sub_count = w.count;
    sub = static_cast<subdir_entry*>(farrealloc(sub, std::uint32_t{sub_count} * sizeof(subdir_entry)));
    return 1;
}

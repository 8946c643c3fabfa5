// The FAT12/FAT16 file system of the emulated DOS: mounted volumes, the FAT,
// directories, paths, and the files under the streams. Shared by
// fatfs.cpp (the engine) and dosfs.cpp (the INT 21h
// services and the C library stand-ins).
#pragma once

#include "platform/disks/disk_internal.h"
#include "platform/dos/dos.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pc {

// DOS error codes (INT 21h numbering) used by the engine.
enum : int {
    kErrFileNotFound = 0x02,
    kErrPathNotFound = 0x03,
    kErrTooManyFiles = 0x04,
    kErrAccessDenied = 0x05,
    kErrInvalidDrive = 0x0F,
    kErrNoMoreFiles = 0x12,
    kErrNotReady = 0x15,
    kErrFailOnInt24 = 0x53,
};

struct Volume {
    Drive* drive = nullptr;
    std::uint32_t bps = 512, spc = 1, cluster_bytes = 512;
    std::uint32_t fat_start = 0, fat_sectors = 0, nfats = 0;
    std::uint32_t root_start = 0, root_sectors = 0, root_entries = 0;
    std::uint32_t data_start = 0, clusters = 0, total = 0;
    std::uint8_t media = 0;
    bool fat12 = false;
    std::vector<std::uint8_t> fat;      // FAT copy 1, as on the disk
    std::vector<std::uint8_t> dirty;    // per FAT sector: to be written to every copy
    bool copies_differ = false;         // the copies disagreed when mounted
    std::uint32_t free_clusters = 0;
    int allocation = 0;                 // 0 not checked, 1 sound, -1 unsure (writes refused)
    std::vector<std::uint32_t> lost_ends;   // lost chains that lead into a free cluster, ended before a write
    std::uint32_t next_free = 2;        // no cluster below this one is free
    std::uint64_t seen_changes = 0;     // the image's outside_changes this volume was checked against
    // The root directory as last read or written by the DOS, held while no
    // other write reached the image (own_writes) and the image's host file
    // is proven unchanged: DOS reads it on every open, find and close.
    std::vector<std::uint8_t> root;
    bool root_held = false;
    std::uint64_t root_writes = 0;      // the image's own_writes the held root is current with
    std::uint32_t max_cluster() const { return clusters + 1; }
};

// The file system of a drive, mounted on first use; null when it cannot be
// read (the DOS error code in `error`).
Volume* mount(Drive& d, int& error);
// Called before the DOS decides or writes anything from what it holds of a
// drive: makes sure that is still what the image holds, since another
// program (mtools, say, which takes no lock) may have written meanwhile.
// Without the cheap proof of the image's host file (image_unchanged), the
// held boot-sector layout and FAT are compared with the image; when they
// differ the drive is forgotten and read again at its next use, as DOS does
// after a media change. False when it was forgotten (a Volume* held before
// is gone).
bool volume_current(Drive& d);

// FAT entries, in the states of records.h (kFatFree, kFatBad, fat_end); an
// entry past the FAT's sectors reads as bad. fat_get is inline: the check of
// the allocation and first fit ask it once or more for every cluster of the
// drive.
inline std::uint32_t fat_get(const Volume& v, std::uint32_t c) {
    if (v.fat12) {
        std::size_t off = c + c / 2;
        if (off + 1 >= v.fat.size()) return kFatBad;
        std::uint32_t w = get16(&v.fat[off]);
        std::uint32_t e = (c & 1) ? w >> 4 : w & 0xFFF;
        // Callers see FAT16 values: FF0h-FFFh widen to FFF0h-FFFFh.
        return e >= 0xFF0 ? e | 0xF000 : e;
    }
    std::size_t off = std::size_t{c} * 2;
    if (off + 1 >= v.fat.size()) return kFatBad;
    return get16(&v.fat[off]);
}
void fat_set(Volume& v, std::uint32_t c, std::uint32_t value);
std::uint32_t fat_eoc(const Volume& v);       // the end mark written: FFFh / FFFFh
bool fat_is_end(const Volume& v, std::uint32_t value);
// The clusters of a chain from `first`, at most one per cluster of the
// volume; false when it leaves the volume, meets a free or bad cluster or
// runs in a circle (`out` then holds the part before). Its work is the
// length of the chain, not the size of the volume.
bool walk_chain(const Volume& v, std::uint32_t first, std::vector<std::uint32_t>& out);

// Logical-sector I/O of the file system. A failure raises INT 24h (area:
// 0 DOS, 1 FAT, 2 directory, 3 data) and, unless the handler ignores it,
// returns false.
bool vol_read(Volume& v, std::uint32_t lsec, std::uint32_t count, void* buf, int area);
bool vol_write(Volume& v, std::uint32_t lsec, std::uint32_t count, const void* buf, int area);
std::uint32_t cluster_sector(const Volume& v, std::uint32_t c);
// Writes the changed FAT sectors: copy 1 first, then the other copies; when
// a write fails, the rest of that copy, and the copies after it, are left to
// the next flush. fat_pending: sectors wait to be written.
bool flush_fat(Volume& v);
bool fat_pending(const Volume& v);
// True when the allocation can be trusted for writing (the FAT and the
// directory tree are checked once per mount). A chain no entry holds that
// runs into a free cluster is lost, not damage; it is ended where it is.
bool allocation_sound(Volume& v);
// First-fit: the lowest free clusters, marked as allocated in memory (chained
// in order, the last one an end mark) and linked from `after` when that is a
// cluster. Fewer than `n` when the disk is full. The search starts where the
// last one ended unless a cluster below was freed since, so a file written
// block by block costs one pass over the FAT, not one per block.
std::vector<std::uint32_t> allocate(Volume& v, std::uint32_t n, std::uint32_t after);
void free_chain(Volume& v, const std::vector<std::uint32_t>& chain);

// A directory loaded whole: its 32-byte slots and the logical sector of each
// slot's sector. The root holds whole sectors but only as many slots as the
// boot sector declares: DOS neither reads nor writes an entry past that count,
// even when it is no multiple of a sector's 16.
// Bytes that a read fills: a vector of them grows without zeroing first.
template <class T>
struct NoInit : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <class U>
    NoInit(const NoInit<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using ReadBytes = std::vector<std::uint8_t, NoInit<std::uint8_t>>;

struct Dir {
    std::uint32_t cluster = 0;                 // 0 for the root
    ReadBytes bytes;                           // as read (not zeroed before)
    std::vector<std::uint32_t> sectors;        // per sector of `bytes`
    std::vector<std::uint32_t> chain;          // a subdirectory's clusters
    std::uint32_t limit = 0xFFFFFFFF;          // the root's declared entries
    std::uint32_t slots() const { return std::min(static_cast<std::uint32_t>(bytes.size() / 32), limit); }
    std::uint8_t* slot(std::uint32_t i) { return bytes.data() + std::size_t{i} * 32; }
};
bool load_dir(Volume& v, std::uint32_t cluster, Dir& out);
bool write_dir_slot(Volume& v, Dir& d, std::uint32_t index);   // writes the sector holding the slot
// A free slot (deleted or never used), extending a subdirectory by a cluster
// when it is full; -1 with `error` set when there is none.
int free_slot(Volume& v, Dir& d, int& error);

// Paths. A path resolves to its drive, the directory that holds its last
// component, and that component as an 11-byte FCB name (wildcards when
// allowed). A path that ends in a directory separator, or is only a drive,
// names a directory (`has_name` false).
struct Resolved {
    Drive* drive = nullptr;
    Volume* vol = nullptr;
    std::uint32_t dir_cluster = 0;
    std::string dir_path;                      // "DIR\SUB", "" for the root
    char name[11] = {};
    bool has_name = false;
    bool wild = false;
};
int resolve(const char* path, Resolved& out, bool wild_ok);
// Converts one path component to its FCB form; false when it is no valid
// 8.3 name. '*' fills the rest of its part with '?' when wildcards are allowed.
bool fcb_name(const std::string& comp, char out[11], bool wild_ok, bool& wild);
// "NAME.EXT" from an entry's FCB name (a label's name gets the dot after 8).
std::string name_of_entry(const std::uint8_t* e);
bool fcb_match(const char* pattern, const std::uint8_t* name);

// Looks `name` up in a loaded directory among files and directories (not the
// volume label or long-name parts); the slot index or -1.
int find_in_dir(Dir& d, const char name[11]);

// The directory tree from the root, one entry of the tree (DirEntry::of_tree)
// at a time, in each directory the order of its slots. `visit(entry, path)`
// gets the path of the entry's directory ("" for the root, else "\\DIR\\SUB")
// and answers kEnter to have a directory entered (once: one that leads back,
// or that another entry names too, is not entered again), kNext to go on, or
// kStop to end the walk. Depth first takes the directory found last next;
// breadth first takes them in the order found. False when a directory cannot
// be read (its path in `unreadable`), unless `skip_unreadable`.
enum class WalkStep { kNext, kEnter, kStop };
enum class WalkOrder { kDepthFirst, kBreadthFirst };
template <class Visit>
bool walk_tree(Volume& v, WalkOrder order, Visit visit, std::string* unreadable = nullptr, bool skip_unreadable = false) {
    struct Pending {
        std::uint32_t cluster;
        std::string path;
    };
    std::vector<Pending> pending{{0, ""}};
    std::vector<std::uint8_t> entered(std::size_t{v.max_cluster()} + 1, 0);
    std::size_t next = 0;   // breadth first: the next one of `pending`
    Dir d;
    while (order == WalkOrder::kBreadthFirst ? next < pending.size() : !pending.empty()) {
        Pending p;
        if (order == WalkOrder::kBreadthFirst) {
            p = std::move(pending[next++]);
        } else {
            p = std::move(pending.back());
            pending.pop_back();
        }
        if (!load_dir(v, p.cluster, d)) {
            if (skip_unreadable) continue;
            if (unreadable) *unreadable = p.path.empty() ? "\\" : p.path;
            return false;
        }
        const std::uint32_t slots = d.slots();
        for (std::uint32_t i = 0; i < slots; ++i) {
            const DirEntry e{d.slot(i)};
            if (e.unused()) break;
            if (!e.of_tree()) continue;
            WalkStep step = visit(e, p.path);
            if (step == WalkStep::kStop) return true;
            std::uint32_t c = e.first_cluster();
            if (step == WalkStep::kEnter && e.directory() && c >= 2 && c <= v.max_cluster() && !entered[c]) {
                entered[c] = 1;
                pending.push_back({c, p.path + "\\" + name_of_entry(e.e)});
            }
        }
    }
    return true;
}

// The DOS date and time of now.
void dos_now(std::uint16_t& date, std::uint16_t& time);

}  // namespace pc

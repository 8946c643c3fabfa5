// The FAT12/FAT16 engine of the emulated DOS: mounting, the FAT in memory
// with first-fit allocation, directories, and paths.
#include "platform/dos/fatfs.h"
#include "platform/disks/blocks.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pc {

namespace {

constexpr int kMaxRetries = 1000;

// INT 24h for a failed disk operation of DOS: AH bit 7 clear (disk error),
// bit 0 write, bits 1-2 the area, bits 3-5 fail, retry and ignore allowed;
// AL the drive, DI the error code. The handler answers in AL.
std::uint8_t critical_error(Drive& d, bool write, int area, std::uint8_t code) {
    Regs r{};
    r.ah = static_cast<std::uint8_t>((write ? 1 : 0) | (area & 3) << 1 | 0x38);
    r.al = static_cast<std::uint8_t>(d.letter - 'A');
    r.di = code;
    int86(0x24, r);
    return r.al;
}

// After a write of the DOS: the held root takes what was written into it,
// and stays current if no other write came between; a failed write into
// it leaves it unknown.
void root_after_write(Volume& v, std::uint64_t writes_before, bool ok, std::uint32_t lsec, std::uint32_t count,
                      const void* buf) {
    if (!v.root_held || v.root_writes != writes_before) return;
    std::uint32_t from = std::max(lsec, v.root_start), to = std::min(lsec + count, v.root_start + v.root_sectors);
    if (!ok) {
        v.root_held = from >= to;
        return;
    }
    if (from < to)
        std::memcpy(v.root.data() + std::size_t{from - v.root_start} * v.bps,
                    static_cast<const std::uint8_t*>(buf) + std::size_t{from - lsec} * v.bps, std::size_t{to - from} * v.bps);
    v.root_writes = v.drive->disk->image.own_writes;
}

std::uint64_t g_failed_transfers = 0;   // transfers of the DOS that failed, counted

bool vol_io(Volume& v, bool write, std::uint32_t lsec, std::uint32_t count, void* buf, int area) {
    std::uint32_t per = v.bps / 512;
    for (int attempt = 0;; ++attempt) {
        std::uint64_t before = v.drive->disk->image.own_writes;
        std::uint8_t st = write ? drive_write(*v.drive, std::uint64_t{lsec} * per, count * per, buf)
                                : drive_read(*v.drive, std::uint64_t{lsec} * per, count * per, buf, true);
        if (write) root_after_write(v, before, st == 0, lsec, count, buf);
        if (st == 0) return true;
        ++g_failed_transfers;
        std::uint8_t answer = critical_error(*v.drive, write, area, dos_code_of_bios_status(st));
        if (answer == 0) {                                  // ignore
            // What a read that failed left in the buffer is not the disk's:
            // the sectors read as zeros, as if never written.
            if (!write) std::memset(buf, 0, std::size_t{count} * v.bps);
            return true;
        }
        if (answer == 1 && attempt < kMaxRetries) continue;  // retry
        return false;                                       // fail (or abort)
    }
}

}  // namespace

bool vol_read(Volume& v, std::uint32_t lsec, std::uint32_t count, void* buf, int area) {
    return vol_io(v, false, lsec, count, buf, area);
}
bool vol_write(Volume& v, std::uint32_t lsec, std::uint32_t count, const void* buf, int area) {
    return vol_io(v, true, lsec, count, const_cast<void*>(buf), area);
}

std::uint32_t cluster_sector(const Volume& v, std::uint32_t c) { return v.data_start + (c - 2) * v.spc; }

Volume* mount(Drive& d, int& error) {
    if (d.volume) return d.volume;
    std::vector<std::uint8_t> boot(4096);
    std::uint8_t st = drive_read(d, 0, 1, boot.data(), true);
    while (st != 0) {
        std::uint8_t answer = critical_error(d, false, 0, dos_code_of_bios_status(st));
        if (answer != 1) {
            error = kErrNotReady;
            return nullptr;
        }
        st = drive_read(d, 0, 1, boot.data(), true);
    }
    Bpb b;
    if (!parse_bpb(boot.data(), b)) {
        error = kErrNotReady;
        return nullptr;
    }
    auto v = new Volume;
    v->drive = &d;
    v->bps = b.bps;
    v->spc = b.spc;
    v->cluster_bytes = b.bps * b.spc;
    v->fat_start = b.reserved;
    v->fat_sectors = b.fat_sectors;
    v->nfats = b.nfats;
    v->root_entries = b.root_entries;
    v->root_sectors = b.root_sectors();
    v->root_start = b.reserved + b.nfats * b.fat_sectors;
    v->data_start = b.first_data();
    v->clusters = b.clusters();
    v->total = b.total;
    v->media = static_cast<std::uint8_t>(b.media);
    v->fat12 = b.fat12();
    // The volume must lie within the partition.
    if (std::uint64_t{b.total} * (b.bps / 512) > d.sectors) {
        delete v;
        error = kErrNotReady;
        return nullptr;
    }
    v->fat.assign(std::size_t{v->fat_sectors} * v->bps, 0);
    v->dirty.assign(v->fat_sectors, 0);
    bool got = false;
    for (std::uint32_t copy = 0; copy < v->nfats && !got; ++copy)
        got = vol_read(*v, v->fat_start + copy * v->fat_sectors, v->fat_sectors, v->fat.data(), 1);
    if (!got) {
        delete v;
        error = kErrNotReady;
        return nullptr;
    }
    // The other copies are compared a few sectors at a time: a second whole
    // FAT in memory would be the largest block of a mount.
    constexpr std::uint32_t kCompare = 16;
    ReadBytes other(std::size_t{kCompare} * v->bps);
    std::uint32_t per = v->bps / 512;
    for (std::uint32_t copy = 1; copy < v->nfats && !v->copies_differ; ++copy)
        for (std::uint32_t s = 0; s < v->fat_sectors && !v->copies_differ; s += kCompare) {
            std::uint32_t n = std::min(kCompare, v->fat_sectors - s);
            // The file system's own read: faults meant for the absolute reads
            // only are not met (nor used up) here.
            if (drive_read(d, std::uint64_t{v->fat_start + copy * v->fat_sectors + s} * per, n * per, other.data(),
                           true) != 0 ||
                std::memcmp(other.data(), v->fat.data() + std::size_t{s} * v->bps, std::size_t{n} * v->bps) != 0)
                v->copies_differ = true;
        }
    // The free clusters, and the lowest of them, where first fit begins.
    v->next_free = v->max_cluster() + 1;
    if (!v->fat12 && v->fat.size() >= (std::size_t{v->max_cluster()} + 1) * 2) {
        // A FAT16 that holds every entry: its words counted in place.
        const std::uint8_t* words = v->fat.data();
        const std::uint32_t max = v->max_cluster();
        // Four words at a time, as the lanes of one 64-bit word (a lane is
        // free where it is 0, in either byte order), without a branch; the
        // lowest free one by a scan that stops there.
        constexpr std::uint64_t kLow = 0x7FFF7FFF7FFF7FFFull, kHigh = 0x8000800080008000ull;
        auto used = [words](std::size_t at) {   // bit 15 of each lane set where the word is not 0
            std::uint64_t x;
            std::memcpy(&x, words + at, 8);
            return (((x & kLow) + kLow) | x) & kHigh;
        };
        std::uint32_t free = 0, lowest = max + 1;
        const std::size_t end = (std::size_t{max} + 1) * 2;
        std::size_t at = 4;
        for (; at + 8 <= end; at += 8)
            free += 4 - static_cast<std::uint32_t>(((used(at) >> 15) * 0x0001000100010001ull) >> 48);
        for (; at < end; at += 2) free += (words[at] | words[at + 1]) == 0;
        if (free) {
            std::size_t low = 4;
            while (low + 8 <= end && used(low) == kHigh) low += 8;
            while ((words[low] | words[low + 1]) != 0) low += 2;   // a free word lies ahead
            lowest = static_cast<std::uint32_t>(low / 2);
        }
        v->free_clusters = free;
        v->next_free = lowest;
    } else {
        for (std::uint32_t c = v->max_cluster(); c >= 2; --c)
            if (fat_get(*v, c) == 0) {
                ++v->free_clusters;
                v->next_free = c;
            }
    }
    note_own_io(d.disk->image);   // what is held is what the image holds now
    v->seen_changes = d.disk->image.outside_changes;
    d.volume = v;
    return v;
}

namespace {

// The held layout and FAT copy 1 against the image, read past the DOS (no
// injected fault, no read log: it is the host file that is asked). FAT
// sectors still to be written are ours and not compared.
bool held_sectors_match(Volume& v) {
    Image& img = v.drive->disk->image;
    img.blocks->forget();
    std::uint32_t per = v.bps / 512;
    std::vector<std::uint8_t> boot(v.bps);
    Bpb b;
    if (!img.blocks->read(v.drive->start, per, boot.data()) || !parse_bpb(boot.data(), b) || b.bps != v.bps ||
        b.spc != v.spc || b.reserved != v.fat_start || b.fat_sectors != v.fat_sectors || b.nfats != v.nfats ||
        b.root_entries != v.root_entries || b.total != v.total)
        return false;
    std::vector<std::uint8_t> fat(v.fat.size());
    if (!img.blocks->read(v.drive->start + std::uint64_t{v.fat_start} * per, v.fat_sectors * per, fat.data()))
        return false;
    for (std::uint32_t s = 0; s < v.fat_sectors; ++s) {
        std::size_t at = std::size_t{s} * v.bps;
        if (!v.dirty[s] && std::memcmp(&fat[at], &v.fat[at], v.bps) != 0) return false;
    }
    return true;
}

// The held root against the image's, read past the DOS as above. Whether
// the copy is used then never depends on the clock: the DOS's own reads are
// the same in every run on the same disk.
bool held_root_matches(Volume& v) {
    Image& img = v.drive->disk->image;
    img.blocks->forget();
    std::uint32_t per = v.bps / 512;
    std::vector<std::uint8_t> root(v.root.size());
    return img.blocks->read(v.drive->start + std::uint64_t{v.root_start} * per, v.root_sectors * per, root.data()) &&
           root == v.root;
}

}  // namespace

bool volume_current(Drive& d) {
    Volume* v = d.volume;
    if (!v) return true;   // nothing held: the next use reads the image
    Image& img = d.disk->image;
    // A change seen on the host file concerns every drive of the image.
    if (!image_unchanged(img)) ++img.outside_changes;
    if (v->seen_changes == img.outside_changes) return true;
    // The compare covers the layout, the FAT and a held root.
    bool same = held_sectors_match(*v) && (!v->root_held || held_root_matches(*v));
    note_own_io(img);
    if (same) {
        v->seen_changes = img.outside_changes;
        return true;
    }
    unmount(d);
    return false;
}

Drive::~Drive() { unmount(*this); }

void unmount(Drive& d) {
    delete d.volume;
    d.volume = nullptr;
}

// FAT sectors a failed write left behind are written before the disk is let
// go, as DOS writes its dirty buffers before it forgets a disk.
void release_drive(Drive& d) {
    if (d.volume && fat_pending(*d.volume)) flush_fat(*d.volume);
    unmount(d);
}

// ---------------------------------------------------------------------------
// The FAT

void fat_set(Volume& v, std::uint32_t c, std::uint32_t value) {
    if (value == 0 && c < v.next_free) v.next_free = c;   // first fit looks here again
    if (v.fat12) {
        std::size_t off = c + c / 2;
        if (off + 1 >= v.fat.size()) return;
        std::uint32_t w = get16(&v.fat[off]);
        value &= 0xFFF;
        w = (c & 1) ? (w & 0x000F) | value << 4 : (w & 0xF000) | value;
        put16(&v.fat[off], static_cast<std::uint16_t>(w));
        v.dirty[off / v.bps] = 1;
        v.dirty[(off + 1) / v.bps] = 1;
        return;
    }
    std::size_t off = std::size_t{c} * 2;
    if (off + 1 >= v.fat.size()) return;
    put16(&v.fat[off], static_cast<std::uint16_t>(value));
    v.dirty[off / v.bps] = 1;
}

std::uint32_t fat_eoc(const Volume&) { return 0xFFFF; }
bool fat_is_end(const Volume&, std::uint32_t value) { return fat_end(value); }

bool walk_chain(const Volume& v, std::uint32_t first, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::uint32_t c = first;;) {
        if (c < 2 || c > v.max_cluster()) return false;   // off the volume
        // More links than the volume has clusters: the chain runs round a
        // circle. Only then are the clusters marked, to end it before the
        // first one met twice.
        if (out.size() >= v.clusters) {
            std::vector<bool> seen(v.max_cluster() + 1, false);
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (seen[out[i]]) {
                    out.resize(i);
                    break;
                }
                seen[out[i]] = true;
            }
            return false;
        }
        out.push_back(c);
        std::uint32_t next = fat_get(v, c);
        if (fat_is_end(v, next)) return true;
        if (!fat_links(next)) return false;
        c = next;
    }
}

bool flush_fat(Volume& v) {
    bool ok = true;
    for (std::uint32_t copy = 0; copy < v.nfats; ++copy) {
        bool all = copy > 0 && v.copies_differ;
        std::uint32_t s = 0;
        while (s < v.fat_sectors) {
            if (!(all || v.dirty[s])) {
                ++s;
                continue;
            }
            std::uint32_t e = s;
            while (e < v.fat_sectors && (all || v.dirty[e])) ++e;
            ok = vol_write(v, v.fat_start + copy * v.fat_sectors + s, e - s, &v.fat[std::size_t{s} * v.bps], 1) && ok;
            s = e;
        }
        // Copy 1 leads: when it could not be written, the others keep the
        // old FAT too, so that the copies still agree (and what was not
        // written stays to be written by the next flush).
        if (!ok) return false;
    }
    std::fill(v.dirty.begin(), v.dirty.end(), 0);
    v.copies_differ = false;
    return true;
}

bool fat_pending(const Volume& v) { return std::find(v.dirty.begin(), v.dirty.end(), 1) != v.dirty.end(); }

std::vector<std::uint32_t> allocate(Volume& v, std::uint32_t n, std::uint32_t after) {
    std::vector<std::uint32_t> got;
    std::uint32_t c = std::max<std::uint32_t>(v.next_free, 2);
    for (; c <= v.max_cluster() && got.size() < n; ++c)
        if (fat_get(v, c) == 0) got.push_back(c);
    v.next_free = c;   // the free ones below were all taken just now
    for (std::size_t i = 0; i < got.size(); ++i) fat_set(v, got[i], i + 1 < got.size() ? got[i + 1] : fat_eoc(v));
    if (!got.empty() && after >= 2) fat_set(v, after, got.front());
    v.free_clusters -= static_cast<std::uint32_t>(got.size());
    return got;
}

void free_chain(Volume& v, const std::vector<std::uint32_t>& chain) {
    for (std::uint32_t c : chain) {
        if (fat_get(v, c) != 0) ++v.free_clusters;
        fat_set(v, c, 0);
    }
}

// ---------------------------------------------------------------------------
// Directories

bool load_dir(Volume& v, std::uint32_t cluster, Dir& out) {
    out = Dir{};
    out.cluster = cluster;
    if (cluster == 0) {
        out.bytes.resize(std::size_t{v.root_sectors} * v.bps);
        out.limit = v.root_entries;
        for (std::uint32_t i = 0; i < v.root_sectors; ++i) out.sectors.push_back(v.root_start + i);
        Image& img = v.drive->disk->image;
        if (v.root_held && v.root_writes == img.own_writes && v.seen_changes == img.outside_changes &&
            !read_faults_armed() && (image_unchanged(img) || held_root_matches(v))) {
            std::memcpy(out.bytes.data(), v.root.data(), out.bytes.size());
            return true;
        }
        v.root_held = false;
        std::uint64_t before = img.own_writes, failed = g_failed_transfers;
        if (vol_read(v, v.root_start, v.root_sectors, out.bytes.data(), 2)) {
            // Held only when the read met no fault (a critical error's
            // "ignore" leaves zeros) and nothing was written meanwhile.
            if (img.own_writes == before && failed == g_failed_transfers && !read_faults_armed()) {
                v.root.assign(out.bytes.begin(), out.bytes.end());
                v.root_held = true;
                v.root_writes = before;
            }
            return true;
        }
        std::fill(out.bytes.begin(), out.bytes.end(), 0);
        return false;
    }
    walk_chain(v, cluster, out.chain);   // a broken chain: the part before the break
    out.bytes.resize(out.chain.size() * v.cluster_bytes);
    out.sectors.reserve(out.chain.size() * v.spc);
    for (std::size_t i = 0; i < out.chain.size(); ++i) {
        std::uint32_t s = cluster_sector(v, out.chain[i]);
        for (std::uint32_t k = 0; k < v.spc; ++k) out.sectors.push_back(s + k);
        if (!vol_read(v, s, v.spc, out.bytes.data() + i * v.cluster_bytes, 2)) {
            // The clusters not read hold no entries.
            std::memset(out.bytes.data() + i * v.cluster_bytes, 0, (out.chain.size() - i) * v.cluster_bytes);
            return false;
        }
    }
    return true;
}

bool write_dir_slot(Volume& v, Dir& d, std::uint32_t index) {
    std::uint32_t k = index * 32 / v.bps;
    return vol_write(v, d.sectors[k], 1, d.bytes.data() + std::size_t{k} * v.bps, 2);
}

int free_slot(Volume& v, Dir& d, int& error) {
    for (std::uint32_t i = 0; i < d.slots(); ++i) {
        const DirEntry e{d.slot(i)};
        if (e.unused() || e.deleted()) return static_cast<int>(i);
    }
    if (d.cluster == 0 || d.chain.empty()) {
        error = kErrAccessDenied;   // the root directory is full
        return -1;
    }
    // A full subdirectory grows by one zeroed cluster: the cluster first, on
    // the disk before its link in the FAT.
    std::vector<std::uint32_t> got = allocate(v, 1, d.chain.back());
    if (got.empty()) {
        error = kErrAccessDenied;
        return -1;
    }
    std::vector<std::uint8_t> zero(v.cluster_bytes, 0);
    bool zeroed = vol_write(v, cluster_sector(v, got[0]), v.spc, zero.data(), 2);
    if (zeroed) flush_in_order();
    if (!zeroed || !flush_fat(v)) {
        error = kErrAccessDenied;
        return -1;
    }
    int index = static_cast<int>(d.slots());
    d.chain.push_back(got[0]);
    d.bytes.insert(d.bytes.end(), zero.begin(), zero.end());
    for (std::uint32_t k = 0; k < v.spc; ++k) d.sectors.push_back(cluster_sector(v, got[0]) + k);
    return index;
}

// ---------------------------------------------------------------------------
// The check before writing: the FAT's chains and the directory tree must
// describe one clear allocation.

namespace {

std::string num(std::uint32_t n) { return std::to_string(n); }

// The path of the first entry, in the order of the walk below, that starts
// at cluster `fc` (for the message of a cross-link).
std::string first_entry_at(Volume& v, std::uint32_t fc) {
    std::string found = "another entry";
    walk_tree(
        v, WalkOrder::kDepthFirst,
        [&](const DirEntry& e, const std::string& path) {
            if (e.first_cluster() != fc) return WalkStep::kEnter;
            found = path + "\\" + name_of_entry(e.e);
            return WalkStep::kStop;
        },
        nullptr, true);
    return found;
}

// Every FAT entry of clusters 0 to max as fat_get gives it, read through
// one of two views: a FAT16 that holds them all is read in place, others
// are decoded into an array once. The check below is made for each view, so
// that its passes read plain words instead of asking per entry which it is.
// (four(c): the entries of c to c + 3 as the lanes of one 64-bit word, for
// the tests that hold in either byte order: all 0, all 0xFFFF.)
struct FatWords {
    const std::uint8_t* words;
    std::uint32_t operator[](std::uint32_t c) const { return get16(words + std::size_t{c} * 2); }
    std::uint64_t four(std::uint32_t c) const {
        std::uint64_t x;
        std::memcpy(&x, words + std::size_t{c} * 2, 8);
        return x;
    }
};
struct FatArray {
    const std::uint16_t* entries;
    std::uint32_t operator[](std::uint32_t c) const { return entries[c]; }
    std::uint64_t four(std::uint32_t c) const {
        std::uint64_t x;
        std::memcpy(&x, entries + c, 8);
        return x;
    }
};

// The check's byte marks per cluster: some cluster leads here; an entry
// starts here.
constexpr std::uint8_t kPred = 1, kClaimed = 2;

// The first cluster that leads to cluster `n`, or 0.
template <class Fat>
std::uint32_t predecessor_of(const Fat& fat, std::uint32_t max, std::uint32_t n) {
    for (std::uint32_t c = 2; c <= max; ++c)
        if (fat[c] == n) return c;
    return 0;
}

// What is wrong with an entry at `path` that starts at cluster `fc`: outside
// the drive, free, inside another chain, or where another entry starts. Kept
// out of the walk of every entry, whose test is then a few instructions.
template <class Fat>
[[gnu::cold, gnu::noinline]] std::string entry_fault(Volume& v, const Fat& fat, const std::uint8_t* mark,
                                                     const DirEntry& e, const std::string& path, std::uint32_t fc) {
    std::uint32_t max = v.max_cluster();
    std::string at = "the entry " + path + "\\" + name_of_entry(e.e) + " starts at cluster " + num(fc);
    if (fc < 2 || fc > max) return at + ", outside the drive's clusters 2 to " + num(max);
    if (fat_free(fat[fc])) return at + ", which is free";
    if (mark[fc] & kPred)
        return at + ", inside the chain through cluster " + num(predecessor_of(fat, max, fc)) + " (a cross-link)";
    return at + ", as " + first_entry_at(v, fc) + " does (a cross-link)";
}

// The first fault of the allocation, in words; "" when it is sound. A chain
// that no entry holds and that runs into a free cluster is lost, as fsck.fat
// sees it, not damage: an interruption between the writes of two FAT sectors
// leaves one. Its clusters that lead into free ones go to `lost_ends`.
template <class Fat>
std::string allocation_fault_in(Volume& v, const Fat fat, std::vector<std::uint32_t>& lost_ends) {
    std::uint32_t max = v.max_cluster();
    // Byte marks keep the check within the caches on the largest drives;
    // which cluster leads where is looked up again for a fault's message.
    // (Held by a plain pointer: its stores of bytes would otherwise make the
    // compiler read the vector's and the FAT's pointers again after each.)
    std::vector<std::uint8_t> marks(max + 1, 0);
    std::uint8_t* const mark = marks.data();
    std::uint32_t allocated = 0;   // clusters that hold data (neither free nor bad)
    std::uint32_t ends = 0;        // clusters that end a chain
    std::uint32_t led_ends = 0;    // of them, those some cluster leads to
    std::vector<std::uint32_t> links;       // clusters that lead to another, in order
    std::vector<std::uint32_t> into_free;   // of them, those that lead into a free one
    for (std::uint32_t c = 2; c <= max; ++c) {
        // Four free clusters, or four that each end a chain, passed at once:
        // what most of an empty or a full drive holds.
        if (c % 4 == 0 && c + 3 <= max) {
            std::uint64_t four = fat.four(c);
            if (four == 0 || four == ~std::uint64_t{0}) {
                if (four != 0) {
                    allocated += 4;
                    ends += 4;
                }
                c += 3;
                continue;
            }
        }
        std::uint32_t n = fat[c];
        if (!fat_in_use(n)) continue;
        ++allocated;
        if (fat_end(n)) {
            ++ends;
            continue;
        }
        if (n == c) return "cluster " + num(c) + " leads to itself";
        if (n < 2 || n > max)
            return "cluster " + num(c) + " leads to " + num(n) + ", outside the drive's clusters 2 to " + num(max);
        links.push_back(c);
        std::uint32_t after = fat[n];
        if (after == 0) {
            into_free.push_back(c);   // judged once the entries are known
            continue;
        }
        if (mark[n] & kPred)
            return "clusters " + num(predecessor_of(fat, max, n)) + " and " + num(c) + " both lead to cluster " + num(n) +
                   " (a cross-link)";
        mark[n] |= kPred;
        led_ends += fat_end(after);
    }
    // Every allocated cluster must be reached from the head of its chain
    // (otherwise it lies on a circle). No cluster has two predecessors, so
    // the chains from the heads are disjoint, none runs into a circle, and
    // each cluster is visited at most once: the walks reach every allocated
    // cluster exactly when they visit as many as are allocated. A chain of
    // one cluster (an end no cluster leads to) is counted, not walked; the
    // others start at a cluster that leads on and that none leads to, and end
    // at an end or, for a lost chain, before the free cluster it leads into.
    // Only when they fall short (a circle) are the visits marked, to name the
    // first cluster left out.
    std::uint32_t visited = ends - led_ends;
    for (std::uint32_t c : links) {
        if (mark[c] & kPred) continue;
        for (std::uint32_t x = c;;) {
            std::uint32_t next = fat[x];
            if (next == 0) break;   // past the end of a lost chain
            ++visited;
            if (fat_end(next)) break;
            if (fat_bad(next)) return "the chain from cluster " + num(c) + " runs into a bad cluster";
            if (visited > allocated) break;   // cannot happen: chains are disjoint
            x = next;                         // within the volume: checked above
        }
    }
    if (visited != allocated) {
        std::vector<std::uint8_t> seen(max + 1, 0);
        for (std::uint32_t c = 2; c <= max; ++c) {
            std::uint32_t n = fat[c];
            if (!fat_in_use(n) || (mark[c] & kPred)) continue;
            for (std::uint32_t x = c; !seen[x];) {
                seen[x] = 1;
                std::uint32_t next = fat[x];
                if (!fat_links(next)) break;
                x = next;
            }
        }
        for (std::uint32_t c = 2; c <= max; ++c) {
            std::uint32_t n = fat[c];
            if (fat_in_use(n) && !seen[c]) return "the chain through cluster " + num(c) + " runs in a circle";
        }
    }
    // Every entry starts a chain of its own, at its head. Names are made
    // only for the message of a fault.
    std::string fault, unreadable;
    bool read = walk_tree(v, WalkOrder::kDepthFirst, [&](const DirEntry& e, const std::string& path) {
        std::uint32_t fc = e.first_cluster();
        if (fc == 0) return WalkStep::kNext;
        // One test for the usual entry; the faults are told apart after it.
        if (fc - 2 > max - 2 || fat_free(fat[fc]) || mark[fc] != 0) [[unlikely]] {
            fault = entry_fault(v, fat, mark, e, path, fc);
            return WalkStep::kStop;
        }
        mark[fc] = kClaimed;
        return WalkStep::kEnter;
    }, &unreadable);
    if (!read) return "the directory " + unreadable + " cannot be read";
    if (!fault.empty()) return fault;
    // A chain that an entry holds and that runs into a free cluster is
    // damage; the chains are disjoint, so each cluster is walked once.
    if (!into_free.empty()) {
        constexpr std::uint8_t kHeld = 4;
        for (std::uint32_t c = 2; c <= max; ++c) {
            if (!(mark[c] & kClaimed)) continue;
            for (std::uint32_t x = c; x >= 2 && x <= max && !(mark[x] & kHeld);) {
                mark[x] |= kHeld;
                std::uint32_t next = fat[x];
                if (!fat_links(next)) break;
                if (fat[next] == 0) return "cluster " + num(x) + " leads into cluster " + num(next) + ", which is free";
                x = next;
            }
        }
        lost_ends = into_free;
    }
    return "";
}

std::string first_allocation_fault(Volume& v, std::vector<std::uint32_t>& lost_ends) {
    std::uint32_t max = v.max_cluster();
    if (!v.fat12 && v.fat.size() >= (std::size_t{max} + 1) * 2)
        return allocation_fault_in(v, FatWords{v.fat.data()}, lost_ends);
    std::vector<std::uint16_t> decoded(std::size_t{max} + 1);
    for (std::uint32_t c = 0; c <= max; ++c) decoded[c] = static_cast<std::uint16_t>(fat_get(v, c));
    return allocation_fault_in(v, FatArray{decoded.data()}, lost_ends);
}

// The verdict on a drive's allocation, kept with the mount.
std::string check_allocation(Volume& v) {
    v.lost_ends.clear();
    std::string fault = first_allocation_fault(v, v.lost_ends);
    v.allocation = fault.empty() ? 1 : -1;
    return fault;
}

}  // namespace

bool allocation_sound(Volume& v) {
    if (v.allocation == 0) check_allocation(v);
    // Before anything is written, a lost chain is ended where it is, so that
    // the free cluster it led into can be given to a file without the file's
    // chain having a second way in (a cross-link). The end marks reach the
    // disk with the next write of the FAT.
    if (v.allocation > 0)
        for (std::uint32_t c : v.lost_ends) fat_set(v, c, fat_eoc(v));
    v.lost_ends.clear();
    return v.allocation > 0;
}

std::string allocation_fault(char letter) {
    Drive* d = drive_by_number(std::toupper(static_cast<unsigned char>(letter)) - 'A');
    if (!d || d->disk->image.ram) return "";
    int error = 0;
    Volume* v = mount(*d, error);
    if (!v) return "";
    // The verdict stays with the mount: the first write-open does not check again.
    return check_allocation(*v);
}

// ---------------------------------------------------------------------------
// Names and paths

bool fcb_name(const std::string& comp, char out[11], bool wild_ok, bool& wild) {
    static const char* bad = "\"*+,./:;<=>?[\\]|";
    std::memset(out, ' ', 11);
    wild = false;
    if (comp.empty() || comp[0] == '.') return false;
    std::size_t dot = comp.find('.');
    if (dot != std::string::npos && comp.find('.', dot + 1) != std::string::npos) return false;
    std::string base = comp.substr(0, dot), ext = dot == std::string::npos ? "" : comp.substr(dot + 1);
    auto fill = [&](const std::string& part, int at, int len) {
        int pos = 0;
        for (char ch : part) {
            auto c = static_cast<unsigned char>(ch);
            if (wild_ok && c == '*') {
                for (; pos < len; ++pos) out[at + pos] = '?';
                wild = true;
                return true;
            }
            if (wild_ok && c == '?') {
                if (pos < len) out[at + pos++] = '?';
                wild = true;
                continue;
            }
            if (c < 0x20 || c == ' ' || c == 0x7F || std::strchr(bad, c)) return false;
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            if (pos < len) out[at + pos++] = static_cast<char>(c);   // longer names are cut, as DOS does
        }
        return true;
    };
    if (base.empty() || !fill(base, 0, 8) || !fill(ext, 8, 3)) return false;
    if (static_cast<unsigned char>(out[0]) == kEntryDeleted) out[0] = kEntryE5Stored;
    return true;
}

std::string name_of_entry(const std::uint8_t* e) {
    std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
    if (!base.empty() && static_cast<unsigned char>(base[0]) == kEntryE5Stored) base[0] = static_cast<char>(kEntryDeleted);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

bool fcb_match(const char* pattern, const std::uint8_t* name) {
    for (int i = 0; i < 11; ++i) {
        auto p = static_cast<unsigned char>(pattern[i]);
        unsigned char n = name[i];
        if (i == 0 && n == kEntryE5Stored) n = kEntryDeleted;
        if (i == 0 && p == kEntryE5Stored) p = kEntryDeleted;
        if (p != '?' && p != n) return false;
    }
    return true;
}

int find_in_dir(Dir& d, const char name[11]) {
    for (std::uint32_t i = 0; i < d.slots(); ++i) {
        const DirEntry e{d.slot(i)};
        if (e.unused()) break;
        if (e.deleted() || e.label()) continue;
        if (std::memcmp(e.name(), name, 11) == 0) return static_cast<int>(i);
    }
    return -1;
}

int resolve(const char* path, Resolved& out, bool wild_ok) {
    out = Resolved{};
    if (!path) return kErrPathNotFound;
    std::string p = path;
    int n = current_drive();
    if (p.size() >= 2 && p[1] == ':') {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        if (letter < 'A' || letter > 'Z') return kErrInvalidDrive;
        n = letter - 'A';
        p = p.substr(2);
    }
    Drive* d = drive_by_number(n);
    if (!d) return kErrInvalidDrive;
    int error = 0;
    Volume* v = mount(*d, error);
    if (!v) return error;
    out.drive = d;
    out.vol = v;
    std::vector<std::string> comps;
    auto split = [&](const std::string& s, std::vector<std::string>& into) {
        std::string cur;
        for (char c : s) {
            if (c == '\\' || c == '/') {
                into.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        into.push_back(cur);
    };
    bool absolute = !p.empty() && (p[0] == '\\' || p[0] == '/');
    if (absolute) p = p.substr(1);
    std::vector<std::string> parts;
    if (!p.empty()) split(p, parts);
    if (!absolute && !d->cwd.empty()) split(d->cwd, comps);
    // The last part names the file (or is empty: the path names a directory).
    std::string last;
    if (!parts.empty()) {
        last = parts.back();
        parts.pop_back();
    }
    for (const std::string& c : parts) {
        if (c.empty()) return kErrPathNotFound;
        comps.push_back(c);
    }
    if (last == "." || last == "..") {
        comps.push_back(last);
        last.clear();
    }
    std::uint32_t cluster = 0;
    std::vector<std::uint32_t> stack;
    std::vector<std::string> names;
    for (const std::string& c : comps) {
        if (c == ".") continue;
        if (c == "..") {
            if (stack.empty()) return kErrPathNotFound;
            stack.pop_back();
            names.pop_back();
            cluster = stack.empty() ? 0 : stack.back();
            continue;
        }
        char fcb[11];
        bool wild = false;
        if (!fcb_name(c, fcb, false, wild)) return kErrPathNotFound;
        Dir dir;
        if (!load_dir(*v, cluster, dir)) return kErrPathNotFound;
        int i = find_in_dir(dir, fcb);
        if (i < 0) return kErrPathNotFound;
        const DirEntry e{dir.slot(static_cast<std::uint32_t>(i))};
        if (!e.directory()) return kErrPathNotFound;
        std::uint32_t fc = e.first_cluster();
        if (fc < 2 || fc > v->max_cluster()) return kErrPathNotFound;
        cluster = fc;
        stack.push_back(cluster);
        names.push_back(name_of_entry(e.e));
    }
    out.dir_cluster = cluster;
    for (std::size_t i = 0; i < names.size(); ++i) out.dir_path += (i ? "\\" : "") + names[i];
    if (!last.empty()) {
        if (!fcb_name(last, out.name, wild_ok, out.wild)) return kErrFileNotFound;
        out.has_name = true;
    }
    return 0;
}

void dos_now(std::uint16_t& date, std::uint16_t& time) {
    DosDateTime t{};
    dos_localtime(&t);
    int year = std::max(0, t.year - 1980);
    date = static_cast<std::uint16_t>(year << 9 | t.month << 5 | t.day);
    time = static_cast<std::uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
}

}  // namespace pc

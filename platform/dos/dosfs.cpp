// The DOS services of drives, directories and files (INT 21h), and the C
// library stand-ins (streams, remove, getcwd) over the FAT engine.
//
// Safety of the images: a stream that writes builds its content in clusters
// of its own (a chain no directory entry refers to yet); data is written
// before the FAT, FAT copy 1 before the other copies, and the directory entry
// last, when the stream is closed; a chain replaced by an update ("r+") is
// freed only then. A file opened with "w" is emptied at the open, as DOS
// does: its entry first, then its chain; a deleted file's entry goes before
// its chain too. The host's disk may take the writes between two flushes in
// any order, so each of these steps is flushed before the next one
// (flush_in_order): an entry never reaches the disk before its chain, and a
// chain is freed only once no entry on the disk refers to it. An
// interruption at any point therefore leaves at most lost clusters or FAT
// copies that differ; a file deleted before another file's chain is freed
// is gone from the disk by then.
#include "platform/dos/fatfs.h"

#include <algorithm>
#include <cstring>
#include <memory>

struct DosFile {
    pc::Drive* drive = nullptr;
    std::uint32_t dir_cluster = 0;   // the directory holding the entry
    std::uint32_t slot = 0;          // the entry's slot in it
    std::uint8_t entry[32] = {};
    bool can_read = false, can_write = false;
    std::uint32_t size = 0, pos = 0;
    std::vector<std::uint32_t> chain;       // the clusters of the content
    std::vector<std::uint32_t> old_chain;   // the chain the entry refers to, freed at close
    bool detached = false;                  // `chain` is not yet the entry's
    bool modified = false;
    bool failed = false;
};

namespace pc {

namespace {

constexpr std::size_t kMaxOpenFiles = 15;   // FILES=20 less the five standard handles
std::vector<DosFile*> g_files;
std::uint8_t g_default_dta[128];
std::uint8_t* g_dta = g_default_dta;

int errno_of(int dos_error) {
    switch (dos_error) {
    case kErrTooManyFiles: return 24;
    case kErrAccessDenied:
    case kErrNotReady:
    case kErrFailOnInt24: return 13;
    default: return 2;   // file or path not found, invalid drive
    }
}

bool entry_open(const Drive* d, std::uint32_t dir_cluster, std::uint32_t slot, const DosFile* except, bool* writing) {
    bool any = false;
    for (const DosFile* f : g_files) {
        if (f == except || f->drive != d || f->dir_cluster != dir_cluster || f->slot != slot) continue;
        any = true;
        if (writing && f->can_write) *writing = true;
    }
    return any;
}

// The mounted file system of a drive, made current first (volume_current):
// every service that goes on from what is held of a drive starts here or
// in resolve_current.
Volume* volume_of(Drive* d) {
    int error = 0;
    if (d) volume_current(*d);
    return d ? mount(*d, error) : nullptr;
}

// resolve() for a service that writes: when what was held of the drive was
// no longer what the image holds, the path is resolved again on the drive
// as it is now.
int resolve_current(const char* path, Resolved& out, bool wild_ok) {
    int err = resolve(path, out, wild_ok);
    if (err == 0 && out.drive && !volume_current(*out.drive)) err = resolve(path, out, wild_ok);
    return err;
}

// The drive of a DL value that counts 0 as the current drive and 1 as A.
Drive* drive_of_dl(std::uint8_t dl) { return drive_by_number(dl == 0 ? current_drive() : dl - 1); }

// ---------------------------------------------------------------------------
// Find first / find next. The reserved first 21 bytes of the DTA hold the
// search: drive, template, attribute mask, next slot, directory cluster.

bool search(Volume& v, Drive& d, std::uint8_t* dta) {
    char tmpl[11];
    std::memcpy(tmpl, dta + 1, 11);
    std::uint8_t mask = dta[12];
    std::uint32_t start = get16(dta + 13);
    std::uint32_t cluster = get16(dta + 15);
    Dir dir;
    if (!load_dir(v, cluster, dir)) return false;
    for (std::uint32_t i = start; i < dir.slots(); ++i) {
        const std::uint8_t* e = dir.slot(i);
        const DirEntry entry{e};
        if (entry.unused()) break;
        std::uint8_t attr = entry.attributes();
        if (entry.deleted() || entry.long_name_part()) continue;
        if (mask == kLabel) {
            // Exactly the label bit: the volume label alone.
            if (!(attr & kLabel)) continue;
        } else {
            if (attr & kLabel) continue;
            // Hidden, system and directory entries only when asked for.
            if (attr & (kHidden | kSystem | kDirectory) & ~mask) continue;
        }
        if (!fcb_match(tmpl, e)) continue;
        dta[0] = static_cast<std::uint8_t>(d.letter - 'A');
        put16(dta + 13, static_cast<std::uint16_t>(i + 1));
        dta[0x15] = attr;
        put16(dta + 0x16, entry.time());
        put16(dta + 0x18, entry.date());
        put32(dta + 0x1A, (attr & (kDirectory | kLabel)) ? 0 : entry.size());
        std::memset(dta + 0x1E, 0, 13);
        std::string name = name_of_entry(e);
        std::memcpy(dta + 0x1E, name.data(), std::min<std::size_t>(name.size(), 12));
        return true;
    }
    put16(dta + 13, 0xFFFF);
    return false;
}

void find_first(Regs& r) {
    Resolved res;
    int err = resolve(static_cast<const char*>(r.ptr), res, true);
    if (err) return dos_fail(r, err == kErrFileNotFound ? kErrFileNotFound : kErrPathNotFound);
    if (!res.has_name) return dos_fail(r, kErrNoMoreFiles);
    std::uint8_t* dta = g_dta;
    std::memset(dta, 0, 0x15);
    dta[0] = static_cast<std::uint8_t>(res.drive->letter - 'A');
    std::memcpy(dta + 1, res.name, 11);
    dta[12] = static_cast<std::uint8_t>(r.cx);
    put16(dta + 13, 0);
    put16(dta + 15, static_cast<std::uint16_t>(res.dir_cluster));
    std::memcpy(dta + 17, "ZEM", 4);
    if (!search(*res.vol, *res.drive, dta)) return dos_fail(r, kErrNoMoreFiles);
    r.ax = 0;
    dos_ok(r);
}

void find_next(Regs& r) {
    std::uint8_t* dta = g_dta;
    Drive* d = drive_by_number(dta[0]);
    Volume* v = volume_of(d);
    if (!v || std::memcmp(dta + 17, "ZEM", 4) != 0 || get16(dta + 13) == 0xFFFF) return dos_fail(r, kErrNoMoreFiles);
    if (!search(*v, *d, dta)) return dos_fail(r, kErrNoMoreFiles);
    r.ax = 0;
    dos_ok(r);
}

// ---------------------------------------------------------------------------
// Drive parameter block, in the layout of the DOS version.

void drive_parameters(Regs& r) {
    Drive* d = drive_of_dl(r.dl);
    Volume* v = volume_of(d);
    if (!v) {
        r.al = 0xFF;
        return;
    }
    Machine& m = machine();
    std::uint8_t* p = d->dpb;
    std::memset(p, 0, sizeof d->dpb);
    p[0] = static_cast<std::uint8_t>(d->letter - 'A');
    p[1] = static_cast<std::uint8_t>(d->unit);
    put16(p + 2, static_cast<std::uint16_t>(v->bps));
    p[4] = static_cast<std::uint8_t>(v->spc - 1);
    std::uint8_t shift = 0;
    while ((1u << shift) < v->spc) ++shift;
    p[5] = shift;
    put16(p + 6, static_cast<std::uint16_t>(v->fat_start));
    p[8] = static_cast<std::uint8_t>(v->nfats);
    put16(p + 9, static_cast<std::uint16_t>(v->root_entries));
    put16(p + 0x0B, static_cast<std::uint16_t>(v->data_start));
    put16(p + 0x0D, static_cast<std::uint16_t>(v->clusters + 1));
    int at;
    if (m.dos_major >= 4) {
        put16(p + 0x0F, static_cast<std::uint16_t>(v->fat_sectors));
        put16(p + 0x11, static_cast<std::uint16_t>(v->root_start));
        at = 0x13;
    } else {
        p[0x0F] = static_cast<std::uint8_t>(v->fat_sectors);
        put16(p + 0x10, static_cast<std::uint16_t>(v->root_start));
        at = 0x12;
    }
    // Device header (none to show), media, access flag, next block (none).
    p[at + 4] = v->media;
    p[at + 5] = 0;
    put32(p + at + 6, 0xFFFFFFFF);
    put16(p + at + 10, 2);
    put16(p + at + 12, static_cast<std::uint16_t>(v->free_clusters));
    r.al = 0;
    r.ptr = p;
    r.ds = FP_SEG(p);
    r.bx = FP_OFF(p);
}

void free_space(Regs& r) {
    Volume* v = volume_of(drive_of_dl(r.dl));
    if (!v) {
        r.ax = 0xFFFF;
        return;
    }
    r.ax = static_cast<std::uint16_t>(v->spc);
    r.bx = static_cast<std::uint16_t>(v->free_clusters);
    r.cx = static_cast<std::uint16_t>(v->bps);
    r.dx = static_cast<std::uint16_t>(v->clusters);
}

// ---------------------------------------------------------------------------
// Entries by path: attributes and deletion.

struct Found {
    Resolved res;
    Dir dir;
    int slot = -1;
};

int find_path(const char* path, Found& f, bool write = false) {
    int err = write ? resolve_current(path, f.res, false) : resolve(path, f.res, false);
    if (err) return err;
    if (!f.res.has_name) return kErrFileNotFound;
    if (!load_dir(*f.res.vol, f.res.dir_cluster, f.dir)) return kErrAccessDenied;
    f.slot = find_in_dir(f.dir, f.res.name);
    return f.slot < 0 ? kErrFileNotFound : 0;
}

int set_attributes(const char* path, std::uint16_t attr) {
    Found f;
    if (int err = find_path(path, f, true)) return err;
    std::uint8_t* e = f.dir.slot(static_cast<std::uint32_t>(f.slot));
    if (attr & ~(kReadOnly | kHidden | kSystem | kArchive)) return kErrAccessDenied;
    // A damaged drive gets no write at all, as with every other write.
    if (!allocation_sound(*f.res.vol)) return kErrAccessDenied;
    set_entry_attributes(e, static_cast<std::uint8_t>(attr | (DirEntry{e}.attributes() & kDirectory)));
    return write_dir_slot(*f.res.vol, f.dir, static_cast<std::uint32_t>(f.slot)) ? 0 : kErrAccessDenied;
}

int delete_file(const char* path) {
    Found f;
    if (int err = find_path(path, f, true)) return err;
    Volume& v = *f.res.vol;
    auto slot = static_cast<std::uint32_t>(f.slot);
    std::uint8_t* e = f.dir.slot(slot);
    if (DirEntry{e}.attributes() & (kDirectory | kReadOnly)) return kErrAccessDenied;
    if (entry_open(f.res.drive, f.res.dir_cluster, slot, nullptr, nullptr)) return kErrAccessDenied;
    if (!allocation_sound(v)) return kErrAccessDenied;
    std::vector<std::uint32_t> chain;
    std::uint32_t first = DirEntry{e}.first_cluster();
    if (first != 0 && !walk_chain(v, first, chain)) return kErrAccessDenied;
    // The long-name parts before the entry go first, then the entry, then
    // its clusters: an interruption leaves lost clusters at most.
    std::uint32_t k = slot;
    while (k > 0 && DirEntry{f.dir.slot(k - 1)}.long_name_part() && !DirEntry{f.dir.slot(k - 1)}.deleted()) {
        --k;
        f.dir.slot(k)[0] = kEntryDeleted;
    }
    std::uint32_t entry_sector = slot * 32 / v.bps;
    for (std::uint32_t i = k; i < slot; ++i)
        if (i * 32 / v.bps != entry_sector && (i == k || i * 32 / v.bps != (i - 1) * 32 / v.bps))
            if (!write_dir_slot(v, f.dir, i)) return kErrAccessDenied;
    e[0] = kEntryDeleted;
    if (!write_dir_slot(v, f.dir, slot)) return kErrAccessDenied;
    flush_in_order();
    free_chain(v, chain);
    flush_fat(v);
    flush_in_order();
    return 0;
}

void get_current_directory(Regs& r) {
    Drive* d = drive_of_dl(r.dl);
    if (!d) return dos_fail(r, kErrInvalidDrive);
    auto out = static_cast<char*>(r.ptr);
    if (out) {
        std::size_t n = std::min<std::size_t>(d->cwd.size(), 63);
        std::memcpy(out, d->cwd.data(), n);
        out[n] = 0;
    }
    r.ax = 0x0100;
    dos_ok(r);
}

int change_directory(const char* path) {
    Resolved res;
    if (int err = resolve(path, res, false)) return err == kErrFileNotFound ? kErrPathNotFound : err;
    std::string dir = res.dir_path;
    if (res.has_name) {
        Dir d;
        if (!load_dir(*res.vol, res.dir_cluster, d)) return kErrPathNotFound;
        int i = find_in_dir(d, res.name);
        if (i < 0 || !DirEntry{d.slot(static_cast<std::uint32_t>(i))}.directory()) return kErrPathNotFound;
        dir += (dir.empty() ? "" : "\\") + name_of_entry(d.slot(static_cast<std::uint32_t>(i)));
    }
    if (dir.size() > 63) return kErrPathNotFound;
    res.drive->cwd = dir;
    return 0;
}

// ---------------------------------------------------------------------------
// Streams

// Sectors from byte `inside` of cluster `index` of the stream to the end of
// the run of physically consecutive clusters there (at most 128: one transfer).
std::uint32_t contiguous_sectors(const Volume& v, const DosFile& f, std::uint32_t index, std::uint32_t inside) {
    std::uint32_t n = v.spc - inside / v.bps;
    for (std::uint32_t k = index; n < 128 && k + 1 < f.chain.size() && f.chain[k + 1] == f.chain[k] + 1; ++k) n += v.spc;
    return std::min<std::uint32_t>(n, 128);
}

bool read_part(Volume& v, DosFile& f, std::uint8_t* out, std::uint32_t n, std::uint32_t& done) {
    done = 0;
    std::vector<std::uint8_t> sector(v.bps);
    while (done < n) {
        std::uint32_t pos = f.pos + done;
        std::uint32_t index = pos / v.cluster_bytes;
        if (index >= f.chain.size()) break;
        std::uint32_t in = pos % v.cluster_bytes;
        std::uint32_t lsec = cluster_sector(v, f.chain[index]) + in / v.bps;
        std::uint32_t off = in % v.bps;
        std::uint32_t left = n - done;
        if (off == 0 && left >= v.bps) {
            std::uint32_t count = std::min(left / v.bps, contiguous_sectors(v, f, index, in));
            if (!vol_read(v, lsec, count, out + done, 3)) return false;
            done += count * v.bps;
        } else {
            if (!vol_read(v, lsec, 1, sector.data(), 3)) return false;
            std::uint32_t take = std::min(left, v.bps - off);
            std::memcpy(out + done, sector.data() + off, take);
            done += take;
        }
    }
    return true;
}

bool write_part(Volume& v, DosFile& f, const std::uint8_t* in, std::uint32_t n, std::uint32_t old_size) {
    std::uint32_t done = 0;
    std::vector<std::uint8_t> sector(v.bps);
    while (done < n) {
        std::uint32_t pos = f.pos + done;
        std::uint32_t index = pos / v.cluster_bytes;
        std::uint32_t inside = pos % v.cluster_bytes;
        std::uint32_t lsec = cluster_sector(v, f.chain[index]) + inside / v.bps;
        std::uint32_t off = inside % v.bps;
        std::uint32_t left = n - done;
        if (off == 0 && left >= v.bps) {
            std::uint32_t count = std::min(left / v.bps, contiguous_sectors(v, f, index, inside));
            if (!vol_write(v, lsec, count, in + done, 3)) return false;
            done += count * v.bps;
        } else {
            std::uint32_t sector_start = pos - off;
            if (sector_start < old_size) {
                if (!vol_read(v, lsec, 1, sector.data(), 3)) return false;
            } else {
                std::fill(sector.begin(), sector.end(), 0);
            }
            std::uint32_t take = std::min(left, v.bps - off);
            std::memcpy(sector.data() + off, in + done, take);
            if (!vol_write(v, lsec, 1, sector.data(), 3)) return false;
            done += take;
        }
    }
    return true;
}

// Gives a stream opened for update a chain of its own, a copy of the one its
// entry refers to, before the file grows past its clusters.
bool detach(Volume& v, DosFile& f) {
    std::vector<std::uint32_t> fresh = allocate(v, static_cast<std::uint32_t>(f.chain.size()), 0);
    if (fresh.size() < f.chain.size()) {
        free_chain(v, fresh);
        return false;
    }
    std::vector<std::uint8_t> buf(v.cluster_bytes);
    for (std::size_t i = 0; i < f.chain.size(); ++i)
        if (!vol_read(v, cluster_sector(v, f.chain[i]), v.spc, buf.data(), 3) ||
            !vol_write(v, cluster_sector(v, fresh[i]), v.spc, buf.data(), 3)) {
            free_chain(v, fresh);
            return false;
        }
    f.old_chain = f.chain;
    f.chain = fresh;
    f.detached = true;
    return true;
}

int close_file(DosFile* f) {
    int result = f->failed ? -1 : 0;
    Volume* v = volume_of(f->drive);
    if (f->modified && v) {
        // A chain longer than the size (after a failed write) is cut first.
        std::size_t need = (std::uint64_t{f->size} + v->cluster_bytes - 1) / v->cluster_bytes;
        if (f->detached && f->chain.size() > need) {
            std::vector<std::uint32_t> extra(f->chain.begin() + static_cast<std::ptrdiff_t>(need), f->chain.end());
            f->chain.resize(need);
            if (!f->chain.empty()) fat_set(*v, f->chain.back(), fat_eoc(*v));
            free_chain(*v, extra);
            if (!flush_fat(*v)) result = -1;
        }
        // The clusters the writes took reach the FAT copies here, after
        // their data and before the entry that refers to them; when they
        // cannot, the entry is left as it was (the clusters are at most lost).
        bool fat_written = !fat_pending(*v) || flush_fat(*v);
        Dir dir;
        std::uint8_t* e = nullptr;
        if (fat_written && load_dir(*v, f->dir_cluster, dir) && f->slot < dir.slots() &&
            std::memcmp(dir.slot(f->slot), f->entry, 11) == 0)
            e = dir.slot(f->slot);
        if (!e) {
            result = -1;
        } else {
            std::uint16_t date, time;
            dos_now(date, time);
            set_entry_attributes(e, static_cast<std::uint8_t>(DirEntry{f->entry}.attributes() | kArchive));
            set_written(e, time, date);
            set_first_cluster(e, f->chain.empty() ? 0 : f->chain[0]);
            set_size(e, f->size);
            // The chain is on the disk before the entry that leads to it,
            // and the entry before the old chain is freed.
            if (fat_pending(*v) && !flush_fat(*v)) result = -1;
            flush_in_order();
            if (!write_dir_slot(*v, dir, f->slot)) {
                result = -1;
            } else if (!f->old_chain.empty()) {
                flush_in_order();
                free_chain(*v, f->old_chain);
                if (!flush_fat(*v)) result = -1;
            }
        }
    }
    g_files.erase(std::remove(g_files.begin(), g_files.end(), f), g_files.end());
    delete f;
    return result;
}

// The access of an fopen mode ("r", "w", "r+", "w+", each with or without
// "b"); false for any other.
bool parse_mode(const char* mode, bool& read, bool& write, bool& create) {
    std::string m = mode;
    m.erase(std::remove(m.begin(), m.end(), 'b'), m.end());
    read = m == "r" || m == "r+" || m == "w+";
    write = m != "r";
    create = m == "w" || m == "w+";
    return m == "r" || m == "w" || m == "r+" || m == "w+";
}

// Truncation on open, as DOS does it (INT 21h 3Ch on an existing file): the
// entry is written empty first, then its chain is freed, so that the new
// contents may take the old clusters again (a file rewritten on a full disk
// still fits where it was). An interruption between the two leaves lost
// clusters; a failed write afterwards leaves the file as far as it was
// written, and the entry empty until the stream is closed. The freed FAT
// sectors that cannot be written now are written by the stream's next flush,
// as DOS writes its FAT buffers later; only a failed entry fails the open.
bool truncate_entry(Volume& v, Dir& dir, std::uint32_t slot, const std::vector<std::uint32_t>& chain) {
    std::uint8_t* e = dir.slot(slot);
    set_entry_attributes(e, kArchive);   // as created with no attributes
    set_first_cluster(e, 0);
    set_size(e, 0);
    if (!write_dir_slot(v, dir, slot)) return false;
    if (!chain.empty()) flush_in_order();
    free_chain(v, chain);
    flush_fat(v);
    return true;
}

// Opens the existing entry in `slot` for `f`: a directory, a read-only file
// opened for writing, or a file open elsewhere in a conflicting way is
// refused (13). Opening with `create` truncates it (truncate_entry); the new
// contents get their clusters as they are written, the entry at close.
int open_existing(Volume& v, Dir& dir, std::uint32_t slot, bool write, bool create, DosFile& f) {
    std::uint8_t* e = dir.slot(slot);
    bool other_writer = false;
    bool shared = entry_open(f.drive, f.dir_cluster, slot, nullptr, &other_writer);
    const DirEntry entry{e};
    if (entry.directory() || (write && (entry.attributes() & kReadOnly)) || (shared && (write || other_writer))) return 13;
    f.slot = slot;
    std::memcpy(f.entry, e, 32);
    std::uint32_t first = entry.first_cluster();
    if (first != 0) walk_chain(v, first, f.chain);   // a broken chain reads as far as it goes
    f.size = entry.size();
    if (create) {
        if (!truncate_entry(v, dir, slot, f.chain)) return 13;
        std::memcpy(f.entry, e, 32);
        f.chain.clear();
        f.size = 0;
        f.detached = true;
        f.modified = true;
    }
    return 0;
}

// Makes a new, empty entry `name` in `dir` for `f`; 0 or the errno.
int create_entry(Volume& v, Dir& dir, const char name[11], DosFile& f) {
    int e = 0;
    int s = free_slot(v, dir, e);
    if (s < 0) return errno_of(e);
    std::uint8_t* ent = dir.slot(static_cast<std::uint32_t>(s));
    std::memset(ent, 0, kDirEntryBytes);
    std::memcpy(ent, name, 11);
    set_entry_attributes(ent, kArchive);
    std::uint16_t date, time;
    dos_now(date, time);
    set_created(ent, time, date);
    set_written(ent, time, date);
    if (!write_dir_slot(v, dir, static_cast<std::uint32_t>(s))) return 13;
    f.slot = static_cast<std::uint32_t>(s);
    std::memcpy(f.entry, ent, 32);
    f.detached = true;
    f.modified = true;
    return 0;
}

std::vector<FileEvent> g_events;

// The full path of a resolved name: "C:\SAVE\ZEM1.IMG".
std::string full_path(const Resolved& r) {
    std::string out = std::string(1, r.drive->letter) + ":\\" + r.dir_path;
    if (!r.dir_path.empty()) out += '\\';
    return out + name_of_entry(reinterpret_cast<const std::uint8_t*>(r.name));
}

// The first directory of `path` (a file's path) that is not there, as a full
// path; "" when each is there or the path does not name a drive DOS has.
std::string first_missing_directory(const std::string& path) {
    Resolved r;
    if (resolve((path + "\\").c_str(), r, false) == kErrInvalidDrive || !r.drive) return "";
    std::string rest = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    std::string prefix = std::string(1, r.drive->letter) + ":";
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
        // Relative to the drive's current directory.
        if (!r.drive->cwd.empty()) prefix += "\\" + r.drive->cwd;
        rest = "\\" + rest;
    }
    for (std::size_t at = 1; (at = rest.find_first_of("\\/", at)) != std::string::npos; ++at) {
        std::string dir = prefix + rest.substr(0, at);
        Resolved probe;
        if (resolve((dir + "\\X").c_str(), probe, false) == kErrPathNotFound) {
            std::replace(dir.begin(), dir.end(), '/', '\\');
            return dir;
        }
    }
    return "";
}

void note_not_made(const char* path, int err) {
    FileEvent e;
    e.kind = FileEvent::NotMade;
    e.error = err;
    Resolved r;
    if (resolve(path, r, false) == 0 && r.has_name) {
        e.path = full_path(r);
    } else {
        e.path = path;
        e.missing_dir = first_missing_directory(path);
    }
    g_events.push_back(std::move(e));
}

DosFile* open_file(const char* path, const char* mode, int& err) {
    bool read = false, write = false, create = false;
    if (!mode || !path || !parse_mode(mode, read, write, create)) {
        err = 22;
        return nullptr;
    }
    if (g_files.size() >= kMaxOpenFiles) {
        err = 24;
        return nullptr;
    }
    Resolved res;
    if (int e = write ? resolve_current(path, res, false) : resolve(path, res, false)) {
        err = errno_of(e);
        return nullptr;
    }
    if (!res.has_name) {
        err = 2;
        return nullptr;
    }
    Volume& v = *res.vol;
    Dir dir;
    if (!load_dir(v, res.dir_cluster, dir)) {
        err = 13;
        return nullptr;
    }
    int slot = find_in_dir(dir, res.name);
    if (slot < 0 && !create) {
        err = 2;
        return nullptr;
    }
    if (write && (!drive_writable(*res.drive) || !allocation_sound(v))) {
        err = 13;
        return nullptr;
    }
    auto f = std::make_unique<DosFile>();
    f->drive = res.drive;
    f->dir_cluster = res.dir_cluster;
    f->can_read = read;
    f->can_write = write;
    err = slot >= 0 ? open_existing(v, dir, static_cast<std::uint32_t>(slot), write, create, *f)
                    : create_entry(v, dir, res.name, *f);
    if (err) return nullptr;
    if (write) g_events.push_back({FileEvent::Written, full_path(res), slot >= 0, 0, ""});
    g_files.push_back(f.get());
    return f.release();
}

}  // namespace

// ---------------------------------------------------------------------------

bool dos_disk_service(Regs& r) {
    // The result of a function that only succeeds or fails with a code.
    auto done = [&r](int err) {
        if (err)
            dos_fail(r, static_cast<std::uint16_t>(err));
        else
            dos_ok(r);
        return true;
    };
    switch (r.ah) {
    case 0x0E:
        if (drive_by_number(r.dl)) set_current_drive(r.dl);
        r.al = static_cast<std::uint8_t>(drive_letters_in_use());
        return true;
    case 0x19: r.al = static_cast<std::uint8_t>(current_drive()); return true;
    case 0x1A: g_dta = r.ptr ? static_cast<std::uint8_t*>(r.ptr) : g_default_dta; return true;
    case 0x2F:
        r.ptr = g_dta;
        r.es = FP_SEG(g_dta);
        r.bx = FP_OFF(g_dta);
        return true;
    case 0x32: drive_parameters(r); return true;
    case 0x36: free_space(r); return true;
    case 0x3B: return done(change_directory(static_cast<const char*>(r.ptr)));
    case 0x41: return done(delete_file(static_cast<const char*>(r.ptr)));
    case 0x43:
        if (r.al == 0x00) {
            Found f;
            if (int err = find_path(static_cast<const char*>(r.ptr), f)) return done(err);
            r.cx = DirEntry{f.dir.slot(static_cast<std::uint32_t>(f.slot))}.attributes();
            r.ax = r.cx;
            return done(0);
        }
        if (r.al != 0x01) return done(0x01);
        return done(set_attributes(static_cast<const char*>(r.ptr), r.cx));
    case 0x47: get_current_directory(r); return true;
    case 0x4E: find_first(r); return true;
    case 0x4F: find_next(r); return true;
    default: return false;
    }
}

void dos_close_all_files() {
    while (!g_files.empty()) close_file(g_files.back());
}

void close_streams_for_detach() { dos_close_all_files(); }

std::size_t open_file_count() { return g_files.size(); }

const std::vector<FileEvent>& file_events() { return g_events; }

bool set_current_directory(const std::string& dos_path, std::string& error) {
    if (dos_path.size() < 2 || dos_path[1] != ':') {
        error = "bad value for --cwd (a drive and directory such as C:\\DIR): " + dos_path;
        return false;
    }
    int n = std::toupper(static_cast<unsigned char>(dos_path[0])) - 'A';
    if (!drive_by_number(n)) {
        error = "--cwd " + dos_path + ": there is no drive " + dos_path.substr(0, 2);
        return false;
    }
    std::string p = dos_path;
    if (p.size() == 2) p += "\\";
    if (p[2] != '\\' && p[2] != '/') {
        error = "bad value for --cwd (a drive and directory such as C:\\DIR): " + dos_path;
        return false;
    }
    Drive* d = drive_by_number(n);
    std::string saved = d->cwd;
    d->cwd.clear();
    if (change_directory(p.c_str()) != 0) {
        d->cwd = saved;
        error = "--cwd " + dos_path + ": no such directory";
        return false;
    }
    set_current_drive(n);
    return true;
}

}  // namespace pc

// ---------------------------------------------------------------------------
// The C library stand-ins

DosFile* dos_fopen(const char* path, const char* mode) {
    int err = 0;
    DosFile* f = pc::open_file(path, mode, err);
    if (!f) {
        if (path && mode && mode[0] == 'w') pc::note_not_made(path, err);
        errno = err;
    }
    return f;
}

std::size_t dos_fread(void* buf, std::size_t size, std::size_t count, DosFile* f) {
    if (!f || !buf || !f->can_read || size == 0 || count == 0) return 0;
    pc::Volume* v = pc::volume_of(f->drive);
    if (!v) return 0;
    std::uint64_t want = std::uint64_t{size} * count;
    std::uint32_t avail = f->pos < f->size ? f->size - f->pos : 0;
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, avail));
    std::uint32_t done = 0;
    bool ok = pc::read_part(*v, *f, static_cast<std::uint8_t*>(buf), n, done);
    f->pos += done;
    if (!ok) errno = 13;
    return done / size;
}

std::size_t dos_fwrite(const void* buf, std::size_t size, std::size_t count, DosFile* f) {
    using namespace pc;
    if (!f || !buf || !f->can_write || size == 0 || count == 0) return 0;
    Volume* v = volume_of(f->drive);
    if (!v || !allocation_sound(*v)) {
        errno = 13;
        return 0;
    }
    std::uint64_t want = std::uint64_t{size} * count;
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{f->pos} + want, 0xFFFFFFFFu);
    std::uint64_t need = (end + v->cluster_bytes - 1) / v->cluster_bytes;
    bool full = false;
    if (need > f->chain.size()) {
        if (!f->detached && !detach(*v, *f)) {
            errno = 28;
            return 0;
        }
        std::vector<std::uint32_t> more =
            allocate(*v, static_cast<std::uint32_t>(need - f->chain.size()), f->chain.empty() ? 0 : f->chain.back());
        f->chain.insert(f->chain.end(), more.begin(), more.end());
        if (f->chain.size() < need) {
            full = true;
            end = std::min<std::uint64_t>(end, std::uint64_t{f->chain.size()} * v->cluster_bytes);
        }
    }
    std::uint32_t old_size = f->size;
    bool ok = true;
    // A write past the end fills the gap with zeros.
    if (f->pos > f->size && end > f->size) {
        std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(f->pos, end) - f->size, 0);
        std::uint32_t at = f->pos;
        f->pos = f->size;
        ok = write_part(*v, *f, zeros.data(), static_cast<std::uint32_t>(zeros.size()), old_size);
        f->pos = at;
    }
    std::uint32_t n = end > f->pos ? static_cast<std::uint32_t>(end - f->pos) : 0;
    if (ok && n > 0) ok = write_part(*v, *f, static_cast<const std::uint8_t*>(buf), n, old_size);
    // Data first; the FAT copies follow when the stream closes (or another
    // operation of the DOS writes the FAT), then the entry. A file written
    // block by block so writes its FAT sectors once, not once a block.
    if (!ok) {
        f->failed = true;
        errno = 13;
        return 0;
    }
    f->pos += n;
    f->size = std::max(f->size, f->pos);
    f->modified = true;
    if (full) errno = 28;
    return n / size;
}

int dos_fclose(DosFile* f) {
    if (!f) return -1;
    pc::ErrnoGuard keep;
    return pc::close_file(f);
}

int dos_remove(const char* path) {
    pc::Resolved res;
    bool named = pc::resolve(path, res, false) == 0 && res.has_name;
    int err = pc::delete_file(path);
    if (err == 0) {
        if (named) pc::g_events.push_back({pc::FileEvent::Removed, pc::full_path(res), true, 0, ""});
        return 0;
    }
    errno = pc::errno_of(err);
    return -1;
}

char* dos_getcwd(char* buf, int buflen) {
    pc::Drive* d = pc::drive_by_number(pc::current_drive());
    std::string cwd = std::string(1, d ? d->letter : 'C') + ":\\" + (d ? d->cwd : std::string());
    if (!buf) {
        errno = 22;
        return nullptr;
    }
    if (buflen < 0 || cwd.size() + 1 > static_cast<std::size_t>(buflen)) {
        errno = 34;
        return nullptr;
    }
    std::memcpy(buf, cwd.c_str(), cwd.size() + 1);
    return buf;
}

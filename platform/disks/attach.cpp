// Attaching disk images: the kind of image, its partitions and BIOS
// geometry, and the DOS drives and drive letters on them.
#include "platform/disks/disk_internal.h"
#include "platform/disks/fatfs.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pc {

namespace {

std::vector<std::unique_ptr<Disk>> g_disks;            // floppies and hard disks, in attach order
std::unique_ptr<Disk> g_ram;                           // the RAM drive's "disk"
std::vector<std::unique_ptr<Drive>> g_drive_store;     // every drive ever made, owned here
Drive* g_letters[26] = {};
int g_current = 2;



bool is_fat_type(std::uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E; }

void rebuild_letters() {
    for (Drive*& d : g_letters) d = nullptr;
    int next_floppy = 0;
    int next = 2;
    auto place = [&](Disk& disk, std::size_t part, int letter) {
        // Drives are kept with their disk; find or make the one for this partition.
        Drive* found = nullptr;
        for (auto& d : g_drive_store)
            if (d->disk == &disk && d->start == disk.parts[part].start) found = d.get();
        if (!found) {
            g_drive_store.push_back(std::make_unique<Drive>());
            found = g_drive_store.back().get();
            found->disk = &disk;
            found->start = disk.parts[part].start;
            found->sectors = disk.parts[part].sectors;
            std::uint8_t boot[kSector];
            Bpb b;
            if (image_read(disk.image, found->start, 1, boot, false) == 0 && parse_bpb(boot, b)) {
                found->bps = b.bps;
                found->logical_sectors = b.total;
            }
        }
        found->letter = static_cast<char>('A' + letter);
        found->unit = disk.image.ram ? 0 : letter;
        g_letters[letter] = found;
    };
    for (auto& d : g_disks)
        if (d->floppy) place(*d, 0, next_floppy++);
    for (auto& d : g_disks)
        if (!d->floppy)
            for (std::size_t i = 0; i < d->parts.size() && next < 26; ++i) place(*d, i, next++);
    if (g_ram && next < 26) place(*g_ram, 0, next++);
    // BIOS numbers: floppies from 00h, hard disks from 80h, in attach order.
    int nf = 0, nh = 0;
    for (auto& d : g_disks) d->bios = d->floppy ? nf++ : 0x80 + nh++;
}

int count_letters_needed(const Disk& extra) {
    int n = 2;
    for (auto& d : g_disks)
        if (!d->floppy) n += static_cast<int>(d->parts.size());
    if (!extra.floppy) n += static_cast<int>(extra.parts.size());
    if (g_ram || extra.image.ram) n += 1;
    return n;
}

}  // namespace

Disk* disk_of_bios(int bios) {
    for (auto& d : g_disks)
        if (d->bios == bios) return d.get();
    return nullptr;
}

int disk_count(bool floppy) {
    int n = 0;
    for (auto& d : g_disks) n += d->floppy == floppy ? 1 : 0;
    return n;
}

void unmount_drives_of(const Disk& disk) {
    for (auto& d : g_drive_store)
        if (d->disk == &disk) unmount(*d);
}

// ---------------------------------------------------------------------------

bool parse_bpb(const std::uint8_t* s, Bpb& b) {
    if (!((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9 || s[0] == 0xEB)) return false;
    b.bps = get16(s + 11);
    b.spc = s[13];
    b.reserved = get16(s + 14);
    b.nfats = s[16];
    b.root_entries = get16(s + 17);
    b.total = get16(s + 19) ? get16(s + 19) : get32(s + 32);
    b.media = s[21];
    b.fat_sectors = get16(s + 22);
    b.spt = get16(s + 24);
    b.heads = get16(s + 26);
    b.hidden = get32(s + 28);
    auto pow2 = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!pow2(b.bps) || b.bps < 512 || b.bps > 4096) return false;
    if (!pow2(b.spc) || b.spc > 128) return false;
    if (b.reserved == 0 || b.nfats == 0 || b.nfats > 4 || b.root_entries == 0) return false;
    if (b.fat_sectors == 0 || b.total == 0 || b.media < 0xE5) return false;
    if (b.first_data() >= b.total) return false;
    std::uint32_t clusters = b.clusters();
    if (clusters == 0 || clusters > 65524) return false;
    // The FAT must hold an entry for every cluster.
    std::uint64_t fat_bytes = std::uint64_t{b.fat_sectors} * b.bps;
    std::uint64_t need = b.fat12() ? (std::uint64_t{clusters} + 2) * 3 / 2 : (std::uint64_t{clusters} + 2) * 2;
    return fat_bytes >= need;
}

Drive* drive_by_number(int n) { return n >= 0 && n < 26 ? g_letters[n] : nullptr; }
int current_drive() { return g_current; }
void set_current_drive(int n) { g_current = n; }

int drive_letters_in_use() {
    int last = 0;
    for (int i = 0; i < 26; ++i)
        if (g_letters[i]) last = i + 1;
    return std::max(last, 5);
}

// ---------------------------------------------------------------------------
// Attaching, step by step: open and lock the file, read its partitions (a
// boot sector at sector 0, or a partition table), choose the BIOS geometry,
// and give the disk its drives.

namespace {

// A host file opened as an image, locked, with its first sector. Closes the
// file unless `release` handed it on.
struct OpenedFile {
    int fd = -1;
    bool writable = false;
    std::uint64_t bytes = 0;
    std::uint8_t s0[kSector] = {};
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool open_image_file(const std::string& path, OpenedFile& f, std::string& error) {
    f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    f.writable = f.fd >= 0;
    if (f.fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == EISDIR))
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        error = path + ": cannot open the image: " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = path + ": not a disk image (not a file or block device)";
        return false;
    }
    for (auto& d : g_disks) {
        struct stat other{};
        if (::fstat(d->image.fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
            error = path + ": the image is attached twice";
            return false;
        }
    }
    // Another writer's lock (flock or fcntl) refuses the image; ours keeps
    // other writers out while it is attached.
    struct flock fl{};
    fl.l_type = f.writable ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::flock(f.fd, (f.writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 || ::fcntl(f.fd, F_SETLK, &fl) != 0) {
        error = path + ": the image is in use by another program (locked)";
        return false;
    }
    off_t end = ::lseek(f.fd, 0, SEEK_END);
    f.bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    if (f.bytes < kSector) {
        error = path + ": not a disk image (" + (f.bytes == 0 ? "empty" : "shorter than one sector") + ")";
        return false;
    }
    if (!read_all(f.fd, f.s0, kSector, 0)) {
        error = path + ": cannot read the image";
        return false;
    }
    return true;
}

std::string truncated_message(const std::string& path, std::uint64_t need, std::uint64_t bytes) {
    return path + ": truncated image (the file system needs " + std::to_string(need * kSector) + " bytes, the file has " +
           std::to_string(bytes) + ")";
}

bool usable_chs(std::uint32_t heads, std::uint32_t sectors) {
    return sectors >= 1 && sectors <= 63 && heads >= 1 && heads <= 255;
}

// What the partitions of an image tell: the partitions, and the heads and
// sectors per track the image itself names (cylinders left 0).
struct Layout {
    std::vector<Disk::Part> parts;
    bool floppy = false;
    Geometry geometry;
};

// An image with a boot sector at sector 0: a floppy (by its size, or always
// with `as_floppy`) or a bare partition. Sets `found` false when sector 0
// holds no FAT boot sector.
bool read_bare_image(const std::string& path, const OpenedFile& f, bool as_floppy, bool& found, Layout& out,
                     std::string& error) {
    std::uint64_t sectors = f.bytes / kSector;
    Bpb b;
    found = f.s0[510] == 0x55 && f.s0[511] == 0xAA && parse_bpb(f.s0, b);
    // A floppy's boot sector may lack the signature; its size tells it.
    Geometry fg;
    bool floppy_size = floppy_geometry_of_size(f.bytes, fg);
    if (!found && (floppy_size || as_floppy) && parse_bpb(f.s0, b)) found = true;
    if (!found) return true;
    std::uint64_t fs_sectors = std::uint64_t{b.total} * (b.bps / kSector);
    if (fs_sectors > sectors) {
        error = truncated_message(path, fs_sectors, f.bytes);
        return false;
    }
    out.floppy = as_floppy || floppy_size;
    out.parts.push_back({0, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu))});
    if (out.floppy && floppy_size && b.spt == fg.sectors && b.heads == fg.heads)
        out.geometry = fg;
    else if (usable_chs(b.heads, b.spt))
        out.geometry = {0, b.heads, b.spt};
    else if (out.floppy && floppy_size)
        out.geometry = fg;
    else
        out.geometry = default_geometry(sectors);
    return true;
}

// An image with a partition table: its primary FAT partitions. The geometry
// is the first FAT partition's boot sector's, else the end of that partition
// in the table.
bool read_partition_table(const std::string& path, const OpenedFile& f, Layout& out, std::string& error) {
    const std::uint8_t* s0 = f.s0;
    if (s0[510] != 0x55 || s0[511] != 0xAA) {
        error = path + ": not a disk image (no boot sector or partition table)";
        return false;
    }
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = s0 + 0x1BE + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80) {
            error = path + ": not a disk image (no boot sector or partition table)";
            return false;
        }
        if (e[4] != 0) any = true;
    }
    if (!any) {
        error = path + ": not a disk image (the partition table is empty)";
        return false;
    }
    int first_fat = -1;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = s0 + 0x1BE + 16 * i;
        if (!is_fat_type(e[4])) continue;
        std::uint32_t start = get32(e + 8), count = get32(e + 12);
        if (start == 0 || count == 0) {
            error = path + ": partition " + std::to_string(i + 1) + " of the partition table is empty or overlaps the MBR";
            return false;
        }
        if (std::uint64_t{start} + count > f.bytes / kSector) {
            error = truncated_message(path, std::uint64_t{start} + count, f.bytes);
            return false;
        }
        std::uint8_t boot[kSector];
        Bpb pb;
        if (!read_all(f.fd, boot, kSector, std::uint64_t{start} * kSector) || !parse_bpb(boot, pb)) {
            char t[8];
            std::snprintf(t, sizeof t, "%02Xh", e[4]);
            error = path + ": partition " + std::to_string(i + 1) + " (type " + t + ") holds no FAT file system";
            return false;
        }
        if (std::uint64_t{pb.total} * (pb.bps / kSector) > count) {
            error = path + ": the file system of partition " + std::to_string(i + 1) + " is larger than the partition";
            return false;
        }
        if (first_fat < 0) {
            first_fat = i;
            if (usable_chs(pb.heads, pb.spt)) out.geometry = {0, pb.heads, pb.spt};
        }
        out.parts.push_back({start, count});
    }
    if (out.parts.empty()) {
        error = path + ": no FAT12 or FAT16 primary partition in the partition table";
        return false;
    }
    if (out.geometry.heads == 0) {
        // The first partition's end in the table tells heads and sectors.
        const std::uint8_t* e = s0 + 0x1BE + 16 * first_fat;
        std::uint32_t h = e[5], s = e[6] & 0x3F;
        out.geometry = s ? Geometry{0, h + 1, s} : default_geometry(f.bytes / kSector);
    }
    return true;
}

// A geometry from the command line: possible for INT 13h, agreeing with the
// boot sector (bare images) or the partition table, and covering every file
// system on the image.
bool check_given_geometry(const std::string& path, const OpenedFile& f, bool bare, const Layout& layout,
                          const Geometry& g, std::string& error) {
    if (!bare) {
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* e = f.s0 + 0x1BE + 16 * i;
            if (e[4] == 0) continue;
            std::uint32_t start = get32(e + 8), count = get32(e + 12);
            if (!chs_field_agrees(e + 1, g, start) || !chs_field_agrees(e + 5, g, std::uint64_t{start} + count - 1)) {
                error = path + ": the geometry " + geometry_text(g) + " contradicts the partition table";
                return false;
            }
        }
    } else if (g.heads != layout.geometry.heads || g.sectors != layout.geometry.sectors) {
        Bpb b;
        parse_bpb(f.s0, b);
        error = path + ": the geometry " + geometry_text(g) + " contradicts the boot sector (" + std::to_string(b.heads) +
                " heads, " + std::to_string(b.spt) + " sectors per track)";
        return false;
    }
    std::uint64_t end = 0;
    for (const Disk::Part& p : layout.parts) {
        std::uint64_t e = p.start;
        std::uint8_t boot[kSector];
        Bpb pb;
        if (read_all(f.fd, boot, kSector, std::uint64_t{p.start} * kSector) && parse_bpb(boot, pb))
            e += std::uint64_t{pb.total} * (pb.bps / kSector);
        end = std::max(end, e);
    }
    if (std::uint64_t{g.cylinders} * g.heads * g.sectors < end) {
        error = path + ": the geometry " + geometry_text(g) + " contradicts the image (it holds " + std::to_string(end) +
                " sectors)";
        return false;
    }
    return true;
}

// Whole cylinders of the image; a partial one at its end counts when a
// partition reaches into it.
std::uint32_t cylinders_of(const Geometry& g, std::uint64_t sectors, const std::vector<Disk::Part>& parts) {
    std::uint64_t per_cyl = std::uint64_t{g.heads} * g.sectors, end = 0;
    for (const Disk::Part& p : parts) end = std::max(end, std::uint64_t{p.start} + p.sectors);
    std::uint64_t cyls = std::max<std::uint64_t>(sectors / per_cyl, (end + per_cyl - 1) / per_cyl);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(cyls, 1), 65535));
}

// Room for the disk's drives: two floppies, 26 letters.
bool room_for(const std::string& path, const Disk& disk, std::string& error) {
    if (disk.floppy) {
        if (disk_count(true) >= 2) {
            error = path + ": there are only two floppy drives, A: and B:";
            return false;
        }
    } else if (count_letters_needed(disk) > 26) {
        error = path + ": more drives than letters";
        return false;
    }
    return true;
}

}  // namespace

bool attach_image(const std::string& path, bool as_floppy, const Geometry* given, std::string& error) {
    ErrnoGuard keep;
    OpenedFile f;
    if (!open_image_file(path, f, error)) return false;
    if (given && (given->heads < 1 || given->heads > 255 || given->sectors < 1 || given->sectors > 63 ||
                  given->cylinders < 1 || given->cylinders > 65535)) {
        error = path + ": the geometry " + geometry_text(*given) + " is impossible (heads 1-255, sectors 1-63)";
        return false;
    }
    Layout layout;
    bool bare = false;
    if (!read_bare_image(path, f, as_floppy, bare, layout, error)) return false;
    if (!bare && !read_partition_table(path, f, layout, error)) return false;

    auto disk = std::make_unique<Disk>();
    disk->image.path = path;
    disk->image.sectors = f.bytes / kSector;
    disk->image.writable = f.writable;
    disk->floppy = layout.floppy;
    disk->parts = layout.parts;
    if (given) {
        if (!check_given_geometry(path, f, bare, layout, *given, error)) return false;
        disk->geometry = *given;
    } else {
        disk->geometry = layout.geometry;
        disk->geometry.cylinders = cylinders_of(layout.geometry, disk->image.sectors, layout.parts);
    }
    if (!room_for(path, *disk, error)) return false;
    disk->image.fd = f.release();
    g_disks.push_back(std::move(disk));
    rebuild_letters();
    return true;
}

bool attach_ramdisk(std::uint64_t bytes, std::string& error) {
    if (g_ram) {
        error = "only one RAM drive";
        return false;
    }
    if (bytes < 16 * 1024 || bytes > 64ull * 1024 * 1024) {
        error = "bad value for --ramdisk (16K to 64M): " + std::to_string(bytes) + " bytes";
        return false;
    }
    auto disk = std::make_unique<Disk>();
    disk->image.ram = true;
    disk->image.writable = true;
    disk->image.sectors = bytes / kSector;
    disk->image.memory.assign(disk->image.sectors * kSector, 0);
    std::vector<std::uint8_t> head;
    if (!format_fat(static_cast<std::uint32_t>(disk->image.sectors), 0, Geometry{0, 1, 1}, "RAMDRIVE", true, head, error))
        return false;
    std::copy(head.begin(), head.end(), disk->image.memory.begin());
    disk->parts.push_back({0, static_cast<std::uint32_t>(disk->image.sectors)});
    if (count_letters_needed(*disk) > 26) {
        error = "more drives than letters";
        return false;
    }
    g_ram = std::move(disk);
    rebuild_letters();
    return true;
}

void detach_disks() {
    close_streams_for_detach();
    // FAT sectors a failed write left behind are written before the disk is
    // let go, as DOS writes its dirty buffers before it forgets a disk.
    for (auto& d : g_drive_store) {
        if (d->volume && fat_pending(*d->volume)) flush_fat(*d->volume);
        unmount(*d);
    }
    g_drive_store.clear();
    for (Drive*& d : g_letters) d = nullptr;
    ErrnoGuard keep;
    for (auto& d : g_disks)
        if (d->image.fd >= 0) ::close(d->image.fd);
    g_disks.clear();
    g_ram.reset();
    clear_faults();
    g_current = 2;
}

std::vector<DriveInfo> drives() {
    std::vector<DriveInfo> out;
    for (Drive* d : g_letters) {
        if (!d) continue;
        DriveInfo i;
        i.letter = d->letter;
        i.bios = d->disk->bios;
        i.start = d->start;
        i.sectors = d->sectors;
        i.unit = d->unit;
        i.ram = d->disk->image.ram;
        out.push_back(i);
    }
    return out;
}

std::vector<DiskInfo> disks() {
    std::vector<DiskInfo> out;
    for (auto& d : g_disks) out.push_back({d->image.path, d->bios, d->geometry, d->image.sectors});
    return out;
}

}  // namespace pc

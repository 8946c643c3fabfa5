// Attaching disk images: the kind of image, its partitions and BIOS
// geometry, and the DOS drives and drive letters on them.
#include "platform/disks/blocks.h"
#include "platform/disks/choose.h"
#include "platform/disks/disk_internal.h"
#include "platform/disks/targets.h"

#include <algorithm>
#include <cstdio>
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



constexpr std::uint64_t kLargestFloppySectors = 5760;   // 2880 KB, the 3.5-inch ED format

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
                found->fat_sectors = b.fat_sectors;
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

std::uint8_t read_disk_sectors(int bios, std::uint64_t lba, std::uint32_t count, void* buf) {
    Disk* d = disk_of_bios(bios);
    if (!d) return 0x01;
    return image_read(d->image, lba, count, buf, false);
}

std::uint8_t write_disk_sectors(int bios, std::uint64_t lba, std::uint32_t count, const void* buf) {
    Disk* d = disk_of_bios(bios);
    if (!d) return 0x01;
    std::uint8_t st = image_write(d->image, lba, count, buf);
    unmount_drives_of(*d);
    return st;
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
char current_drive_letter() { return static_cast<char>('A' + g_current); }
void set_current_drive(int n) { g_current = n; }

int drive_letters_in_use() {
    int last = 0;
    for (int i = 0; i < 26; ++i)
        if (g_letters[i]) last = i + 1;
    return std::max(last, 5);
}

// ---------------------------------------------------------------------------
// Attaching, step by step: open and lock the file, open its container (raw
// or VHD), read its partitions (a boot sector at sector 0, or a partition
// table) and what they say of the geometry, choose the BIOS geometry, and
// give the disk its drives.

namespace {

// A host file opened as an image, locked, in its container, with the disk's
// first sector. Closes the file unless `release` handed it on.
struct OpenedFile {
    int fd = -1;
    bool writable = false;              // the host file is open for writing
    std::string read_only_why;          // why the host would not open it for writing
    bool held_elsewhere = false;        // read under an overlay while another program holds its lock
    std::uint64_t bytes = 0;            // of the host file
    std::unique_ptr<BlockDevice> blocks;
    std::string container = "raw";
    bool vhd = false;
    VhdInfo vhd_info;
    std::uint64_t sectors = 0;          // of the disk
    std::uint8_t s0[kSector] = {};
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
    bool read(std::uint64_t lba, void* buf) const { return lba < sectors && blocks->read(lba, 1, buf); }
};

// What a file that is no disk image is, for the message that refuses it.
std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

bool open_image_file(const std::string& path, bool overlay, OpenedFile& f, std::string& error) {
    // O_NONBLOCK: a FIFO (or a device that waits for a peer) is opened at
    // once and refused below, instead of blocking the open.
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    f.fd = overlay ? -1 : ::open(path.c_str(), O_RDWR | kFlags);
    f.writable = f.fd >= 0;
    if (overlay || (f.fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == EISDIR))) {
        if (!overlay) f.read_only_why = std::strerror(errno);
        f.fd = ::open(path.c_str(), O_RDONLY | kFlags);
    }
    if (f.fd < 0) {
        error = path + ": cannot open the image: " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = path + ": not a disk image: " + file_kind(st.st_mode) +
                ", not a file or block device; give an image file";
        return false;
    }
    ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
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
        // The checks only read (their writes go to the overlay): they look
        // at the image as it is now, as they do while an emulator that takes
        // no whole-file lock has it open, and say so.
        if (overlay) {
            f.held_elsewhere = true;
        } else {
            error = path + ": the image is in use by another program (locked)";
            return false;
        }
    }
    off_t end = ::lseek(f.fd, 0, SEEK_END);
    f.bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    if (f.bytes < kSector) {
        error = path + ": not a disk image (" + (f.bytes == 0 ? "empty" : "shorter than one sector") + ")";
        return false;
    }
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(f.bytes, 4096));
    if (!read_all(f.fd, head.data(), head.size(), 0)) {
        error = path + ": cannot read the image";
        return false;
    }
    std::string foreign = foreign_format_message(path, head.data(), head.size());
    if (!foreign.empty()) {
        error = foreign;
        return false;
    }
    if (looks_like_vhd(f.fd, f.bytes)) {
        if (!open_vhd(path, f.fd, f.bytes, f.blocks, f.vhd_info, error)) return false;
        f.vhd = true;
        f.container = f.vhd_info.dynamic ? "dynamic VHD" : "fixed VHD";
    } else {
        f.blocks = raw_blocks(f.fd, f.bytes / kSector);
    }
    f.sectors = f.blocks->sectors();
    if (overlay) f.blocks = overlay_blocks(std::move(f.blocks));
    if (!f.read(0, f.s0)) {
        error = path + ": cannot read the image";
        return false;
    }
    return true;
}

std::string truncated_message(const std::string& path, std::uint64_t need, std::uint64_t sectors) {
    return path + ": truncated image (the file system needs " + std::to_string(need * kSector) + " bytes, the disk has " +
           std::to_string(sectors * kSector) + ")";
}

bool usable_chs(std::uint32_t heads, std::uint32_t sectors) {
    return sectors >= 1 && sectors <= 63 && heads >= 1 && heads <= 255;
}

// What the partitions of an image tell.
struct Layout {
    std::vector<Disk::Part> parts;
    bool floppy = false;
    std::vector<GeometryField> sources; // most trusted first
    std::uint64_t fs_end = 0;           // the sector after the last file system
    bool ours = false;                  // the first file system was made by this program's formatter
};

bool made_here(const std::uint8_t* boot) { return std::memcmp(boot + 3, "ZEM 1.0 ", 8) == 0; }

// An image with a boot sector at sector 0: a floppy (by its size, or always
// with `as_floppy`) or a bare partition. Sets `found` false when sector 0
// holds no FAT boot sector.
bool read_bare_image(const std::string& path, const OpenedFile& f, bool as_floppy, bool& found, Layout& out,
                     std::string& error) {
    Bpb b;
    found = has_boot_signature(f.s0) && parse_bpb(f.s0, b);
    // A floppy's boot sector may lack the signature; its size tells it.
    Geometry fg;
    bool floppy_size = !f.vhd && floppy_geometry_of_size(f.bytes, fg);
    if (!found && (floppy_size || as_floppy) && parse_bpb(f.s0, b)) found = true;
    if (!found) return true;
    std::uint64_t fs_sectors = std::uint64_t{b.total} * (b.bps / kSector);
    if (fs_sectors > f.sectors) {
        error = truncated_message(path, fs_sectors, f.sectors);
        return false;
    }
    // The largest PC floppy holds 2880 KB; a larger file system is a hard
    // disk's partition, which the floppy BIOS could not address.
    if (as_floppy && fs_sectors > kLargestFloppySectors) {
        error = path + ": not a floppy image: its file system has " + std::to_string(fs_sectors / 2) +
                " KB, a floppy at most 2880 KB (give a hard disk's partition with --disk)";
        return false;
    }
    out.floppy = as_floppy || floppy_size;
    out.parts.push_back({0, static_cast<std::uint32_t>(std::min<std::uint64_t>(f.sectors, 0xFFFFFFFFu))});
    out.fs_end = fs_sectors;
    out.ours = made_here(f.s0);
    bool boot_usable = usable_chs(b.heads, b.spt);
    GeometryField boot{GeometrySource::boot_sector, {0, b.heads, b.spt}, "the boot sector"};
    if (out.floppy && floppy_size) {
        GeometryField size{GeometrySource::floppy_size, fg, "the floppy format of its size (" + std::to_string(f.bytes / 1024) + " KB)"};
        // The boot sector decides when the two disagree, as it always has.
        if (boot_usable && !(b.heads == fg.heads && b.spt == fg.sectors)) out.sources.push_back(boot);
        out.sources.push_back(size);
        if (boot_usable && b.heads == fg.heads && b.spt == fg.sectors) out.sources.push_back(boot);
    } else if (boot_usable) {
        out.sources.push_back(boot);
    }
    return true;
}

// The disk's sectors, for the recognition of formats.
SectorReader reader(const OpenedFile& f) {
    return [&f](std::uint64_t lba, void* buf) { return f.read(lba, buf); };
}

std::string type_text(std::uint8_t type) {
    char t[8];
    std::snprintf(t, sizeof t, "%02Xh", type);
    return t;
}

// Sector 0 is no FAT boot sector and no usable partition table: the image
// is refused, naming the format it holds when that is one DOS cannot read.
bool not_a_disk_image(const std::string& path, const OpenedFile& f, const char* why, std::string& error) {
    Format fm;
    if (recognise_format(reader(f), 0, fm))
        error = path + ": the image holds " + fm.name + "; " + fm.remedy;
    else
        error = path + ": not a disk image (" + why + "); " + fat_only_remedy();
    return false;
}

// The partitions of a table without a FAT12 or FAT16 one, as the refusal
// names them: "partition 1, type 07h, holds an NTFS file system".
std::string partitions_found(const OpenedFile& f, std::string& remedy) {
    std::string out;
    remedy = fat_only_remedy();
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(f.s0, i);
        if (e.type() == 0) continue;
        std::string what = "partition " + std::to_string(i + 1) + ", type " + type_text(e.type());
        Format fm;
        if (e.type() == 0xEE) {
            what += ", marks a GUID partition table (GPT), which DOS cannot read";
            remedy = "make a hard disk with an MBR partition table (fdisk's o command, or --new-disk new.img 32M)";
        } else if (e.type() == 0x05 || e.type() == 0x0F || e.type() == 0x85) {
            what += ", is an extended partition (its logical drives are not read)";
        } else if (recognise_format(reader(f), e.start(), fm)) {
            what += ", holds " + fm.name;
        } else {
            what += ", holds no file system known here";
        }
        out += (out.empty() ? "" : "; ") + what;
    }
    return out;
}

bool read_partitions(const std::string& path, const OpenedFile& f, Layout& out, std::string& error);

// An image with a partition table: its primary FAT partitions, the
// geometry of the table's CHS fields and of each partition's boot sector.
bool read_partition_table(const std::string& path, const OpenedFile& f, Layout& out, std::string& error) {
    const std::uint8_t* s0 = f.s0;
    if (!has_boot_signature(s0)) return not_a_disk_image(path, f, "no boot sector or partition table", error);
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(s0, i);
        if (e.status() != 0x00 && e.status() != 0x80)
            return not_a_disk_image(path, f, "no boot sector or partition table", error);
        if (e.type() != 0) any = true;
    }
    if (!any) return not_a_disk_image(path, f, "the partition table is empty", error);
    if (read_partitions(path, f, out, error)) return true;
    // The boot sector of a file system DOS cannot read may hold what looks
    // like a partition table: then what it is says more.
    Format fm;
    if (recognise_format(reader(f), 0, fm, false)) error = path + ": the image holds " + fm.name + "; " + fm.remedy;
    return false;
}

// The primary FAT partitions of a partition table.
bool read_partitions(const std::string& path, const OpenedFile& f, Layout& out, std::string& error) {
    const std::uint8_t* s0 = f.s0;
    std::vector<GeometryField> boots;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(s0, i);
        if (!is_fat_type(e.type())) continue;
        std::uint32_t start = e.start(), count = e.sectors();
        if (start == 0 || count == 0) {
            error = path + ": partition " + std::to_string(i + 1) + " of the partition table is empty or overlaps the MBR";
            return false;
        }
        if (std::uint64_t{start} + count > f.sectors) {
            error = truncated_message(path, std::uint64_t{start} + count, f.sectors);
            return false;
        }
        std::uint8_t boot[kSector];
        Bpb pb;
        if (!f.read(start, boot) || !parse_bpb(boot, pb)) {
            error = path + ": partition " + std::to_string(i + 1) + " (type " + type_text(e.type()) + ") holds no FAT file system";
            Format pf;
            if (recognise_format(reader(f), start, pf)) error += ": it holds " + pf.name + "; " + pf.remedy;
            return false;
        }
        std::uint64_t fs = std::uint64_t{pb.total} * (pb.bps / kSector);
        if (fs > count) {
            error = path + ": the file system of partition " + std::to_string(i + 1) + " is larger than the partition";
            return false;
        }
        if (out.parts.empty()) out.ours = made_here(boot);
        out.fs_end = std::max(out.fs_end, start + fs);
        if (usable_chs(pb.heads, pb.spt))
            boots.push_back({GeometrySource::boot_sector, {0, pb.heads, pb.spt},
                             "the boot sector of partition " + std::to_string(i + 1)});
        out.parts.push_back({start, count});
    }
    if (out.parts.empty()) {
        std::string remedy, found = partitions_found(f, remedy);
        error = path + ": no FAT12 or FAT16 primary partition in the partition table (" + found + "); " + remedy;
        return false;
    }
    Geometry table;
    if (partition_table_geometry(s0, boots.empty() ? nullptr : &boots.front().geometry, table))
        out.sources.push_back({GeometrySource::partition_table, table, "the partition table's CHS fields"});
    out.sources.insert(out.sources.end(), boots.begin(), boots.end());
    return true;
}

// The sector after the last partition.
std::uint64_t parts_end(const Layout& layout) {
    std::uint64_t end = 0;
    for (const Disk::Part& p : layout.parts) end = std::max(end, std::uint64_t{p.start} + p.sectors);
    return end;
}

// What the image holds of its geometry, for choose_geometry.
ImageFields fields_of(const std::string& path, const OpenedFile& f, const Layout& layout) {
    ImageFields im;
    im.path = path;
    im.container = f.container;
    im.sectors = f.sectors;
    std::copy(std::begin(f.s0), std::end(f.s0), im.sector0.begin());
    if (f.vhd) im.footer = f.vhd_info.geometry;
    im.fields = layout.sources;
    im.parts_end = parts_end(layout);
    im.fs_end = layout.fs_end;
    im.floppy = layout.floppy;
    im.ours = layout.ours;
    return im;
}

void choose_geometry(const std::string& path, const OpenedFile& f, const Layout& layout, Disk& disk) {
    GeometryChoice c = choose_geometry(fields_of(path, f, layout));
    disk.geometry = c.geometry;
    disk.source = c.source;
    disk.source_detail = c.detail;
    disk.warnings.insert(disk.warnings.end(), c.warnings.begin(), c.warnings.end());
    disk.elsewhere = c.elsewhere;
}

// A geometry from the command line or a target: possible for INT 13h, and
// reaching the end of every file system within the 1024 cylinders INT 13h
// addresses. Taken even when the image's own sources say otherwise: the
// warning names them.
bool take_geometry(const std::string& path, const OpenedFile& f, const Layout& layout, const Geometry& g,
                   const std::string& what, Disk& disk, std::string& error) {
    if (g.heads < 1 || g.heads > 255 || g.sectors < 1 || g.sectors > 63 || g.cylinders < 1 || g.cylinders > 65535) {
        error = path + ": the geometry " + geometry_text(g) +
                " is impossible (heads 1-255, sectors 1-63, cylinders 1-65535)";
        return false;
    }
    // A BIOS may keep the last cylinder back (QEMU's reports one fewer than
    // the disk has, and a partial one at the end is never addressable): its
    // sectors are then out of reach, which the warning below says. A geometry
    // that ends more than a cylinder before the file systems do is not this
    // disk's.
    std::uint64_t per_cyl = std::uint64_t{g.heads} * g.sectors;
    std::uint64_t need = std::min<std::uint64_t>(layout.fs_end, 1024 * per_cyl);
    std::uint64_t need_cyl = (need + per_cyl - 1) / per_cyl;
    if (std::uint64_t{g.cylinders} + 1 < need_cyl) {
        error = path + ": the geometry " + geometry_text(g) + " is too small for the image: it ends at sector " +
                std::to_string(std::uint64_t{g.cylinders} * per_cyl) + ", the file systems go on to sector " +
                std::to_string(layout.fs_end) + " (give at least " + std::to_string(need_cyl - 1) + " cylinders)";
        return false;
    }
    disk.geometry = g;
    std::vector<GeometryField> sources;
    if (f.vhd && footer_usable(f.vhd_info.geometry))
        sources.push_back({GeometrySource::vhd_footer, f.vhd_info.geometry, "the VHD footer"});
    sources.insert(sources.end(), layout.sources.begin(), layout.sources.end());
    std::string others = disagreeing(sources, g);
    if (!others.empty())
        disk.warnings.push_back(path + ": the geometry " + geometry_text(g) + " of " + what + " differs from the image's own: " +
                                others + ". The map uses " + geometry_text(g) +
                                ": it must be what the BIOS that runs ZEM reports for this disk");
    return true;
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

bool attach_image(const std::string& path, const AttachOptions& options, std::string& error) {
    ErrnoGuard keep;
    OpenedFile f;
    if (!open_image_file(path, options.overlay, f, error)) return false;
    Layout layout;
    bool bare = false;
    if (!read_bare_image(path, f, options.as_floppy, bare, layout, error)) return false;
    if (!bare && !read_partition_table(path, f, layout, error)) return false;
    if (options.as_floppy && !bare) {
        error = path + ": not a floppy image: it is a hard disk with a partition table (give it with --disk)";
        return false;
    }

    auto disk = std::make_unique<Disk>();
    disk->image.path = path;
    disk->image.sectors = f.sectors;
    disk->image.writable = f.writable || options.overlay;
    disk->image.read_only_why = f.read_only_why;
    if (f.held_elsewhere)
        disk->warnings.push_back(path + ": another program holds the image (a run of this program, say): this "
                                        "check reads it as it is now, and what that program writes meanwhile may "
                                        "show as a difference");
    disk->floppy = layout.floppy;
    disk->parts = layout.parts;
    disk->container = f.container;
    if (options.given) {
        if (!take_geometry(path, f, layout, *options.given, "the command line", *disk, error)) return false;
        disk->source = GeometrySource::given;
        disk->source_detail = "the command line";
    } else if (!options.target.empty()) {
        Geometry g;
        std::string why_not;
        // Hard disks are numbered from 80h in attach order.
        int bios = layout.floppy ? 0 : 0x80 + disk_count(false);
        TargetImage ti;
        ti.sector0 = f.s0;
        ti.sectors = f.sectors;
        ti.container = f.container;
        if (f.vhd) ti.footer = f.vhd_info.geometry;
        if (!target_reads(options.target, f.container, why_not) ||
            !target_geometry(options.target, ti, g, disk->note, why_not, bios)) {
            error = path + ": " + why_not;
            return false;
        }
        // The note names the image FILE.
        if (std::size_t at = disk->note.find("FILE"); at != std::string::npos) disk->note.replace(at, 4, path);
        std::string what = "the target " + options.target;
        if (!take_geometry(path, f, layout, g, what, *disk, error)) return false;
        disk->source = GeometrySource::target;
        disk->source_detail = what + " (what its BIOS reports for this image)";
        disk->target = options.target;
    } else {
        choose_geometry(path, f, layout, *disk);
    }
    const Geometry& g = disk->geometry;
    std::uint64_t reach = std::uint64_t{std::min<std::uint32_t>(g.cylinders, 1024)} * g.heads * g.sectors;
    std::uint64_t target_limit = target_reach(disk->target);
    bool wraps = target_limit && target_limit < reach;
    if (wraps) reach = target_limit;
    if (!disk->floppy && layout.fs_end > reach)
        disk->warnings.push_back(path + ": with " + geometry_text(g) + " INT 13h reaches the first " +
                                 std::to_string(reach) + " sectors" +
                                 (wraps ? " (DOSBox 0.74 wraps a disk offset at 4 GiB)"
                                  : g.cylinders >= 1024 ? " (cylinder 1023 at most)" : "") +
                                 ", the file systems go on to sector " + std::to_string(layout.fs_end) +
                                 ": Install refuses image files placed beyond those " + std::to_string(reach) + " sectors");
    if (!room_for(path, *disk, error)) return false;
    disk->image.blocks = std::move(f.blocks);
    disk->image.fd = f.release();
    g_disks.push_back(std::move(disk));
    rebuild_letters();
    return true;
}

bool attach_ram_disk(std::uint64_t sectors, const std::vector<std::uint8_t>& head, std::string& error) {
    if (g_ram) {
        error = "only one RAM drive";
        return false;
    }
    auto disk = std::make_unique<Disk>();
    disk->image.ram = true;
    disk->image.writable = true;
    disk->image.sectors = sectors;
    disk->image.blocks = memory_blocks(disk->image.sectors);
    disk->image.blocks->write(0, static_cast<std::uint32_t>(head.size() / kSector), head.data());
    disk->parts.push_back({0, static_cast<std::uint32_t>(disk->image.sectors)});
    if (count_letters_needed(*disk) > 26) {
        error = "more drives than letters";
        return false;
    }
    g_ram = std::move(disk);
    rebuild_letters();
    return true;
}

namespace {
std::string g_flush_error;   // the first flush that failed
}  // namespace

bool flush_images(std::string& error) {
    ErrnoGuard keep;
    for (auto& d : g_disks) {
        if (d->image.fd < 0) continue;
        if (flush_host_writes(d->image.fd)) {
            ++d->image.flushes;
            continue;
        }
        if (!g_flush_error.empty()) continue;
        g_flush_error = d->image.path + ": what was written could not be made lasting on its disk (fdatasync: " +
                        std::strerror(errno) + "); after a power loss the image may not hold it: check it with fsck.fat";
    }
    error = g_flush_error;
    return error.empty();
}

void flush_in_order() {
    std::string ignored;   // told when the run ends
    if (machine().flush_writes) flush_images(ignored);
}

void flush_before_wait() {
    std::string ignored;   // told when the run ends
    if (machine().flush_writes) flush_images(ignored);
}

void detach_disks() {
    close_streams_for_detach();
    for (auto& d : g_drive_store) release_drive(*d);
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
        i.bps = d->bps;
        i.logical_sectors = d->logical_sectors;
        i.fat_sectors = d->fat_sectors;
        out.push_back(i);
    }
    return out;
}

std::vector<DiskInfo> disks() {
    std::vector<DiskInfo> out;
    for (auto& d : g_disks)
        out.push_back({d->image.path, d->bios, d->geometry, d->image.sectors, d->source, d->source_detail, d->container,
                       d->warnings, d->note, d->target, d->elsewhere, d->image.read_only_why});
    return out;
}

}  // namespace pc

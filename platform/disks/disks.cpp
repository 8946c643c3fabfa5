// Disk images, their BIOS geometry and the DOS drives on them; the sector
// I/O of the images with injected faults and the write log; the BIOS disk
// service (INT 13h) and DOS's absolute disk read (INT 25h).
#include "platform/disks/disk_internal.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

namespace {

// A Disk's address must not change while it is attached: drives point to it and faults point to
// the Image inside it. That is why each disk is held by its own unique_ptr, so growth of this
// vector moves only the pointers.
std::vector<std::unique_ptr<Disk>> g_disks;            // floppies and hard disks, in attach order
std::unique_ptr<Disk> g_ram;                           // the RAM drive's "disk"
std::vector<std::unique_ptr<Drive>> g_drive_store;     // every drive ever made, owned here
// Borrowed pointers into g_drive_store, indexed by letter (0 = A), null for a letter not in use.
// rebuild_letters fills the table anew after each attach.
Drive* g_letters[26] = {};
int g_current = 2;

struct Fault {
    const Image* image;
    std::uint64_t first, count;   // 512-byte sectors of the image
    std::uint8_t status;          // BIOS status reported
    // Reads still to fail: each hit lowers a positive count, 0 means spent, and a negative count
    // is never lowered, so such a fault stays until the faults are cleared.
    int remaining;
    // When false, reads made by the DOS file system pass this fault by; other reads still meet it.
    bool dos;
};
std::vector<Fault> g_faults;

bool g_logging = false;
std::vector<SectorWrite> g_log;
// Counts every sector image_write stored, whether or not the log is running, on the RAM drive too.
std::uint64_t g_sectors_written = 0;

constexpr std::uint32_t kSector = 512;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// pread may deliver less than was asked, so the loop goes on from where it stopped and retries
// after a signal. Reaching the end of the file (a result of 0) counts as failure, and the buffer
// may then be partly filled.
bool read_all(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    auto p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The counterpart of read_all. On failure the bytes already written stay in the file, so false
// does not mean that nothing changed.
bool write_all(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
    auto p = static_cast<const std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// BIOS status of an injected DOS error code.
std::uint8_t bios_status_of_dos_code(std::uint8_t code) {
    // For the codes listed here, dos_code_of_bios_status gives the same DOS code back when the
    // read fails. Any other code becomes 20h and comes back as 0Ch, the general failure.
    switch (code) {
    case 0x02: return 0x80;   // time-out: drive not ready
    case 0x04: return 0x10;   // bad CRC
    case 0x08: return 0x04;   // sector not found
    case 0x06: return 0x40;   // seek failed
    case 0x07: return 0x0C;   // media type not found
    default: return 0x20;     // controller failure: general failure
    }
}

// Reads 512-byte sectors of an image, meeting the injected faults first.
std::uint8_t image_read(const Image& img, std::uint64_t lba, std::uint32_t count, void* buf, bool dos) {
    if (lba + count > img.sectors) return 0x04;
    for (Fault& f : g_faults) {
        // A fault names its image by address, so the Image must not move while the fault is armed.
        if (f.image != &img || f.remaining == 0 || (dos && !f.dos)) continue;
        // Both ranges are half-open. With a fault on sectors 73 and 74, a read of 3 sectors from
        // 70 ends before 73 and passes, while a read of 4 from 70 meets it. The first matching
        // fault in order of injection decides, only its count goes down, and the whole read fails
        // with nothing copied.
        if (f.first < lba + count && lba < f.first + f.count) {
            if (f.remaining > 0) --f.remaining;
            return f.status;
        }
    }
    if (img.ram) {
        std::memcpy(buf, img.memory.data() + lba * kSector, std::size_t{count} * kSector);
        return 0;
    }
    ErrnoGuard keep;
    return read_all(img.fd, buf, std::size_t{count} * kSector, lba * kSector) ? 0 : 0x20;
}

std::uint8_t image_write(Image& img, std::uint64_t lba, std::uint32_t count, const void* buf) {
    // The range is tested before write protection, so a write past the end of a read-only image
    // reports 04h and not 03h. Injected faults play no part in writes.
    if (lba + count > img.sectors) return 0x04;
    if (!img.writable) return 0x03;
    auto p = static_cast<const std::uint8_t*>(buf);
    if (img.ram) {
        std::memcpy(img.memory.data() + lba * kSector, p, std::size_t{count} * kSector);
    } else {
        ErrnoGuard keep;
        if (!write_all(img.fd, p, std::size_t{count} * kSector, lba * kSector)) return 0x20;
    }
    // Reached only after the data is stored, so failed writes appear neither in the count nor in
    // the log.
    g_sectors_written += count;
    if (g_logging)
        for (std::uint32_t i = 0; i < count; ++i) {
            SectorWrite w;
            w.image = img.path;
            // The log holds one entry for each sector, with its byte offset in the image: a write
            // of 2 sectors at LBA 10 gives entries at 5120 and 5632.
            w.offset = (lba + i) * kSector;
            w.data.assign(p + i * kSector, p + (i + 1) * kSector);
            g_log.push_back(std::move(w));
        }
    return 0;
}

// ---------------------------------------------------------------------------
// Geometry

Geometry default_geometry(std::uint64_t sectors) { return new_disk_geometry(sectors); }

// CHS of an LBA with a geometry, as the MBR and INT 13h hold it.
void lba_to_chs(const Geometry& g, std::uint64_t lba, std::uint32_t& c, std::uint32_t& h, std::uint32_t& s) {
    // Heads and sectors must not be zero here, as both are divisors. Cylinders and heads count
    // from 0, sectors from 1. With 16 heads and 63 sectors, LBA 1136 is cylinder 1136 / 1008 = 1,
    // head 18 % 16 = 2, sector 1136 % 63 + 1 = 3.
    c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    h = static_cast<std::uint32_t>((lba / g.sectors) % g.heads);
    s = static_cast<std::uint32_t>(lba % g.sectors + 1);
}

// An MBR CHS field (3 bytes) agrees with the LBA under the geometry, or holds
// no usable value (zero, or the 1023 that stands for "beyond").
bool chs_field_agrees(const std::uint8_t* f, const Geometry& g, std::uint64_t lba) {
    // The second byte holds the sector in its low six bits and bits 8-9 of the cylinder in its top
    // two. Bytes 02 43 05 mean head 2, sector 3, cylinder 100h + 05h = 261.
    std::uint32_t head = f[0], sector = f[1] & 0x3F, cyl = static_cast<std::uint32_t>(f[2] | (f[1] & 0xC0) << 2);
    if (sector == 0 || cyl >= 1023) return true;
    std::uint32_t c, h, s;
    lba_to_chs(g, lba, c, h, s);
    return c == cyl && h == head && s == sector;
}

std::string geometry_text(const Geometry& g) {
    return std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" + std::to_string(g.sectors);
}

// Floppy formats by image size: geometry.
bool floppy_geometry_of_size(std::uint64_t bytes, Geometry& g) {
    struct F {
        std::uint64_t kb;
        std::uint32_t c, h, s;
    };
    // Each size is cylinders * heads * sectors / 2 in KB, as two sectors make 1 KB: 80 * 2 * 18 =
    // 2880 sectors for 1440. The size must match to the byte, so an image with anything appended
    // is not recognized here.
    static constexpr F table[] = {{160, 40, 1, 8},  {180, 40, 1, 9},   {320, 40, 2, 8},   {360, 40, 2, 9},
                                  {720, 80, 2, 9},  {1200, 80, 2, 15}, {1440, 80, 2, 18}, {2880, 80, 2, 36}};
    for (const F& f : table)
        if (bytes == f.kb * 1024) {
            g = {f.c, f.h, f.s};
            return true;
        }
    return false;
}

bool is_fat_type(std::uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E; }

// Assigns all letters from scratch: floppies from A, then the FAT partitions of the hard disks
// from C in attach order, then the RAM drive. The RAM drive therefore moves when a hard disk comes
// later: with C and D on one disk and the RAM drive at E, attaching a disk with one partition
// makes that partition E and the RAM drive F.
void rebuild_letters() {
    for (Drive*& d : g_letters) d = nullptr;
    int next_floppy = 0;
    int next = 2;
    auto place = [&](Disk& disk, std::size_t part, int letter) {
        // Drives are kept with their disk; find or make the one for this partition.
        Drive* found = nullptr;
        // Reusing the Drive of the same disk and start keeps its current directory, its mounted
        // volume and pointers to it valid when letters are dealt out again.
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
            // When the boot sector cannot be read or parsed, logical_sectors stays 0, and
            // dos_absolute_read then refuses every sector of the drive.
            if (image_read(disk.image, found->start, 1, boot, false) == 0 && parse_bpb(boot, b)) {
                found->bps = b.bps;
                found->logical_sectors = b.total;
            }
        }
        found->letter = static_cast<char>('A' + letter);
        // For drives other than the RAM drive the unit equals the letter's number and follows it
        // when the letter changes.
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
    // The RAM drive is not in g_disks, so it keeps bios = -1 and no INT 13h call can reach it.
    for (auto& d : g_disks) d->bios = d->floppy ? nf++ : 0x80 + nh++;
}

int count_letters_needed(const Disk& extra) {
    // A and B stay reserved for floppies even when none is attached, so at most 24 letters are
    // left for partitions and the RAM drive.
    int n = 2;
    for (auto& d : g_disks)
        if (!d->floppy) n += static_cast<int>(d->parts.size());
    if (!extra.floppy) n += static_cast<int>(extra.parts.size());
    // One letter serves for the RAM drive whether it is already attached or is the disk being
    // added; attach_ramdisk refuses a second one.
    if (g_ram || extra.image.ram) n += 1;
    return n;
}

Disk* disk_of_bios(int bios) {
    for (auto& d : g_disks)
        if (d->bios == bios) return d.get();
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

bool parse_bpb(const std::uint8_t* s, Bpb& b) {
    // A boot sector begins with a jump, EBh or E9h. The fields are stored in `b` before they are
    // checked, so after a false result its contents must not be used.
    if (!((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9 || s[0] == 0xEB)) return false;
    b.bps = le16(s + 11);
    b.spc = s[13];
    b.reserved = le16(s + 14);
    b.nfats = s[16];
    b.root_entries = le16(s + 17);
    // The 16-bit count at offset 19 is zero when the file system is too large for it; the 32-bit
    // count at offset 32 then holds the size.
    b.total = le16(s + 19) ? le16(s + 19) : le32(s + 32);
    b.media = s[21];
    b.fat_sectors = le16(s + 22);
    b.spt = le16(s + 24);
    b.heads = le16(s + 26);
    b.hidden = le32(s + 28);
    auto pow2 = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    // These tests must come before first_data() and clusters(), which divide by the sector size
    // and by the sectors per cluster.
    if (!pow2(b.bps) || b.bps < 512 || b.bps > 4096) return false;
    if (!pow2(b.spc) || b.spc > 128) return false;
    // FAT32 drops out here or on the next line, since it keeps its root directory in clusters and
    // leaves the root entry count and the 16-bit FAT size zero.
    if (b.reserved == 0 || b.nfats == 0 || b.nfats > 4 || b.root_entries == 0) return false;
    if (b.fat_sectors == 0 || b.total == 0 || b.media < 0xE5) return false;
    if (b.first_data() >= b.total) return false;
    std::uint32_t clusters = b.clusters();
    if (clusters == 0 || clusters > 65524) return false;
    // The FAT must hold an entry for every cluster.
    std::uint64_t fat_bytes = std::uint64_t{b.fat_sectors} * b.bps;
    // Entries 0 and 1 of a FAT belong to no cluster, hence the + 2. A FAT12 entry takes a byte and
    // a half: 2847 clusters need 2849 * 3 / 2 = 4273 bytes, which 9 sectors of 512 bytes hold and
    // 8 do not.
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

bool drive_writable(const Drive& d) { return d.disk->image.writable; }

std::uint8_t drive_read(Drive& d, std::uint64_t sector, std::uint32_t count, void* buf, bool dos) {
    // The image's own range check is not enough, since a transfer past the end of this partition
    // could land in the next one on the same disk.
    if (sector + count > d.sectors) return 0x04;
    return image_read(d.disk->image, d.start + sector, count, buf, dos);
}

std::uint8_t drive_write(Drive& d, std::uint64_t sector, std::uint32_t count, const void* buf) {
    if (sector + count > d.sectors) return 0x04;
    return image_write(d.disk->image, d.start + sector, count, buf);
}

std::uint8_t dos_code_of_bios_status(std::uint8_t st) {
    switch (st) {
    case 0x80: return 0x02;   // time-out: not ready
    case 0x10: return 0x04;   // bad CRC
    case 0x04: return 0x08;   // sector not found
    case 0x02: return 0x08;   // address mark not found
    case 0x40: return 0x06;   // seek failed
    // Write protection is code 0 in DOS's numbering, so a zero result is not a sign of success;
    // callers must test the BIOS status itself.
    case 0x03: return 0x00;   // write protected
    case 0x0C: return 0x07;   // media type not found
    case 0x01: return 0x03;   // bad command
    default: return 0x0C;     // general failure
    }
}

// ---------------------------------------------------------------------------
// Attaching

bool attach_image(const std::string& path, bool as_floppy, const Geometry* given, std::string& error) {
    ErrnoGuard keep;
    auto disk = std::make_unique<Disk>();
    Image& img = disk->image;
    img.path = path;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool writable = fd >= 0;
    // Only a refusal of write access leads to a second try without it; a missing file keeps its
    // own error. A directory (EISDIR) does open read-only, and so gets the clearer message of the
    // file type check below.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == EISDIR)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open the image: " + std::strerror(errno);
        return false;
    }
    // Closes the file on every early return. It holds a reference to `fd`, so setting `fd` to -1
    // once the image is accepted turns it off.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = path + ": not a disk image (not a file or block device)";
        return false;
    }
    for (auto& d : g_disks) {
        struct stat other{};
        // Device and inode identify the file even when two paths or links lead to it. This must
        // come before the locks: our own flock on the first descriptor would refuse the second
        // one, and the message would blame another program.
        if (::fstat(d->image.fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
            error = path + ": the image is attached twice";
            return false;
        }
    }
    // Another writer's lock (flock or fcntl) refuses the image; ours keeps
    // other writers out while it is attached.
    if (::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        error = path + ": the image is in use by another program (locked)";
        return false;
    }
    struct flock fl{};
    // A write lock needs a descriptor opened for writing, so a read-only image takes a shared
    // lock. The zeroed start and length cover the whole file, however long it grows.
    fl.l_type = writable ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        error = path + ": the image is in use by another program (locked)";
        return false;
    }
    // Seeking to the end gives the size of a block device as well, for which fstat reports 0.
    // Bytes after the last whole sector are left out of the disk.
    off_t end = ::lseek(fd, 0, SEEK_END);
    std::uint64_t bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    img.sectors = bytes / kSector;
    img.fd = fd;
    img.writable = writable;
    if (img.sectors == 0) {
        error = path + ": not a disk image (" + (bytes == 0 ? "empty" : "shorter than one sector") + ")";
        img.fd = -1;
        return false;
    }
    std::uint8_t s0[kSector];
    if (!read_all(fd, s0, kSector, 0)) {
        error = path + ": cannot read the image";
        img.fd = -1;
        return false;
    }
    img.fd = -1;   // not owned by the image until it is accepted

    if (given && (given->heads < 1 || given->heads > 255 || given->sectors < 1 || given->sectors > 63 ||
                  given->cylinders < 1 || given->cylinders > 65535)) {
        error = path + ": the geometry " + geometry_text(*given) + " is impossible (heads 1-255, sectors 1-63)";
        return false;
    }
    auto truncated = [&](std::uint64_t need) {
        error = path + ": truncated image (the file system needs " + std::to_string(need * kSector) +
                " bytes, the file has " + std::to_string(bytes) + ")";
        return false;
    };

    Bpb b;
    // A partition table sector ends with the same 55 AA signature, so the parameter block is tried
    // first and the sector is read as an MBR only when that fails.
    bool bpb = s0[510] == 0x55 && s0[511] == 0xAA && parse_bpb(s0, b);
    // A floppy's boot sector may lack the signature; its size tells it.
    Geometry fg;
    bool floppy_size = floppy_geometry_of_size(bytes, fg);
    if (!bpb && (floppy_size || as_floppy) && parse_bpb(s0, b)) bpb = true;
    Geometry geo;
    if (bpb) {
        // The file system counts its own logical sectors, the image 512-byte ones: 1000 sectors of
        // 1024 bytes need 2000 here.
        std::uint64_t fs_sectors = std::uint64_t{b.total} * (b.bps / kSector);
        if (fs_sectors > img.sectors) return truncated(fs_sectors);
        disk->floppy = as_floppy || floppy_size;
        // A bare file system gets one partition from sector 0 over the whole image, even where the
        // file system itself is smaller.
        disk->parts.push_back({0, static_cast<std::uint32_t>(std::min<std::uint64_t>(img.sectors, 0xFFFFFFFFu))});
        if (disk->floppy && floppy_size && b.spt == fg.sectors && b.heads == fg.heads) {
            geo = fg;
        } else if (b.spt >= 1 && b.spt <= 63 && b.heads >= 1 && b.heads <= 255) {
            // The cylinders stay 0 for now; they are worked out from the image size, or taken from
            // the given geometry, once the partitions are known.
            geo = {0, b.heads, b.spt};
        } else if (disk->floppy && floppy_size) {
            geo = fg;
        } else {
            geo = default_geometry(img.sectors);
        }
        if (given) {
            if (given->heads != geo.heads || given->sectors != geo.sectors) {
                error = path + ": the geometry " + geometry_text(*given) + " contradicts the boot sector (" +
                        std::to_string(b.heads) + " heads, " + std::to_string(b.spt) + " sectors per track)";
                return false;
            }
        }
    } else {
        if (s0[510] != 0x55 || s0[511] != 0xAA) {
            error = path + ": not a disk image (no boot sector or partition table)";
            return false;
        }
        bool any = false;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* e = s0 + 0x1BE + 16 * i;
            // The first byte of an entry is its boot flag, 00h or 80h. Another value means that
            // these bytes are no partition table, although the signature is there.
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
        int first_bpb_entry = -1;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* e = s0 + 0x1BE + 16 * i;
            // Partitions of other types are passed over and get no letter. Extended partitions are
            // among them, so logical drives inside them are not found.
            if (!is_fat_type(e[4])) continue;
            std::uint32_t start = le32(e + 8), count = le32(e + 12);
            if (start == 0 || count == 0) {
                error = path + ": partition " + std::to_string(i + 1) + " of the partition table is empty or overlaps the MBR";
                return false;
            }
            if (std::uint64_t{start} + count > img.sectors) return truncated(std::uint64_t{start} + count);
            std::uint8_t boot[kSector];
            Bpb pb;
            if (!read_all(fd, boot, kSector, std::uint64_t{start} * kSector) || !parse_bpb(boot, pb)) {
                char t[8];
                std::snprintf(t, sizeof t, "%02Xh", e[4]);
                error = path + ": partition " + std::to_string(i + 1) + " (type " + t + ") holds no FAT file system";
                return false;
            }
            if (std::uint64_t{pb.total} * (pb.bps / kSector) > count) {
                error = path + ": the file system of partition " + std::to_string(i + 1) +
                        " is larger than the partition";
                return false;
            }
            if (first_bpb_entry < 0) {
                first_bpb_entry = i;
                // Only the first FAT partition sets the geometry; the parameter blocks of later
                // ones are not compared with it.
                if (pb.spt >= 1 && pb.spt <= 63 && pb.heads >= 1 && pb.heads <= 255) geo = {0, pb.heads, pb.spt};
            }
            disk->parts.push_back({start, count});
        }
        if (disk->parts.empty()) {
            error = path + ": no FAT12 or FAT16 primary partition in the partition table";
            return false;
        }
        if (geo.heads == 0) {
            // The first partition's end in the table tells heads and sectors.
            const std::uint8_t* e = s0 + 0x1BE + 16 * first_bpb_entry;
            // This relies on partitions ending on a cylinder boundary, so that the end field names
            // the highest head and the last sector. Head 15 and sector 63 give 16 heads, as heads
            // count from 0, and 63 sectors, as sectors count from 1.
            std::uint32_t h = e[5], s = e[6] & 0x3F;
            geo = s ? Geometry{0, h + 1, s} : default_geometry(img.sectors);
        }
        if (given) {
            for (int i = 0; i < 4; ++i) {
                const std::uint8_t* e = s0 + 0x1BE + 16 * i;
                // Every used entry must agree with the given geometry, at its first and its last
                // sector, including entries whose type gets no drive.
                if (e[4] == 0) continue;
                std::uint32_t start = le32(e + 8), count = le32(e + 12);
                Geometry g = *given;
                if (g.heads >= 1 && g.sectors >= 1 &&
                    (!chs_field_agrees(e + 1, g, start) || !chs_field_agrees(e + 5, g, std::uint64_t{start} + count - 1))) {
                    error = path + ": the geometry " + geometry_text(g) + " contradicts the partition table";
                    return false;
                }
            }
        }
    }
    if (given) {
        const Geometry& g = *given;
        std::uint64_t end = 0;
        for (const Disk::Part& p : disk->parts) {
            std::uint64_t e = p.start;
            std::uint8_t boot[kSector];
            Bpb pb;
            // Measures to the end of the file system, not of the partition, so a given geometry
            // may leave unused space at a partition's end out of reach. A file system ending at
            // sector 20223 does not fit 20/16/63 (20160 sectors) but fits 21/16/63 (21168).
            if (read_all(fd, boot, kSector, std::uint64_t{p.start} * kSector) && parse_bpb(boot, pb))
                e += std::uint64_t{pb.total} * (pb.bps / kSector);
            end = std::max(end, e);
        }
        if (std::uint64_t{g.cylinders} * g.heads * g.sectors < end) {
            error = path + ": the geometry " + geometry_text(g) + " contradicts the image (it holds " +
                    std::to_string(end) + " sectors)";
            return false;
        }
        geo = g;
    } else {
        // Whole cylinders of the image; a partial one at its end counts when
        // a partition reaches into it.
        std::uint64_t per_cyl = std::uint64_t{geo.heads} * geo.sectors, end = 0;
        for (const Disk::Part& p : disk->parts) end = std::max(end, std::uint64_t{p.start} + p.sectors);
        // With 16 heads and 63 sectors a cylinder has 1008 sectors. An image of 20500 sectors has
        // 20 whole cylinders, but a partition ending at 20223 reaches into the next, so the result
        // is 21.
        std::uint64_t cyls = std::max<std::uint64_t>(img.sectors / per_cyl, (end + per_cyl - 1) / per_cyl);
        geo.cylinders = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(cyls, 1), 65535));
    }
    disk->geometry = geo;

    if (disk->floppy) {
        int floppies = 0;
        for (auto& d : g_disks) floppies += d->floppy ? 1 : 0;
        if (floppies >= 2) {
            error = path + ": there are only two floppy drives, A: and B:";
            return false;
        }
    } else if (count_letters_needed(*disk) > 26) {
        error = path + ": more drives than letters";
        return false;
    }
    // From here nothing can fail, so the descriptor passes to the image, which keeps the locks for
    // as long as it is attached.
    img.fd = fd;
    fd = -1;   // now owned by the image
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
    // Rounds down to whole sectors: 20000 bytes give 39 sectors, 19968 bytes.
    disk->image.sectors = bytes / kSector;
    disk->image.memory.assign(disk->image.sectors * kSector, 0);
    std::vector<std::uint8_t> head;
    // format_fat supplies only the start of the file system in `head`; the rest of the drive stays
    // zero from the assign above.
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
    // The order matters. Streams and mounted file systems go first, while their drives and disks
    // still exist; then the drives, since ~Drive unmounts and each drive points to its disk; and
    // the disks last. The write log and the sector count are left as they are.
    close_streams_for_detach();
    for (auto& d : g_drive_store) unmount(*d);
    g_drive_store.clear();
    for (Drive*& d : g_letters) d = nullptr;
    ErrnoGuard keep;
    for (auto& d : g_disks)
        if (d->image.fd >= 0) ::close(d->image.fd);
    g_disks.clear();
    g_ram.reset();
    // The faults hold addresses of images that no longer exist after this.
    g_faults.clear();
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
    // Only disks with a BIOS number are listed; the RAM drive shows up in drives() alone.
    for (auto& d : g_disks) out.push_back({d->image.path, d->bios, d->geometry, d->image.sectors});
    return out;
}

// ---------------------------------------------------------------------------
// Faults and the write log

void inject_read_fault(int drive, std::uint32_t sector, std::uint8_t dos_code, int times, bool dos_too) {
    Drive* d = drive_by_number(drive);
    if (!d) return;
    // `sector` counts the drive's logical sectors. On a drive starting at 63 with 1024-byte
    // sectors, sector 5 becomes a fault on the image's sectors 73 and 74. A drive number not in
    // use is ignored.
    std::uint32_t per = d->bps / kSector;
    g_faults.push_back({&d->disk->image, d->start + std::uint64_t{sector} * per, per, bios_status_of_dos_code(dos_code),
                        times, dos_too});
}

void clear_faults() { g_faults.clear(); }

void start_write_log() {
    g_log.clear();
    g_logging = true;
}
// The entries stay readable through write_log() until the next start clears them.
void stop_write_log() { g_logging = false; }
const std::vector<SectorWrite>& write_log() { return g_log; }
std::uint64_t sectors_written() { return g_sectors_written; }

// ---------------------------------------------------------------------------
// INT 13h: the BIOS disk service over the images.

void bios_disk(Regs& r) {
    Disk* d = disk_of_bios(r.dl);
    auto fail = [&](std::uint8_t status) {
        r.ah = status;
        r.cflag = 1;
    };
    switch (r.ah) {
    case 0x00:   // reset
        r.ah = 0;
        r.cflag = d ? 0 : 1;
        if (!d) r.ah = 0x01;
        return;
    case 0x08: {   // drive parameters
        if (!d) return fail(0x01);
        // The call returns the highest cylinder number, not the count, and its ten bits stop at
        // 1023. For 615 cylinders and 17 sectors per track it is 614 = 266h: CH gets 66h, and CL
        // gets the top two bits (80h) with the sectors (11h), 91h.
        std::uint32_t maxc = std::min<std::uint32_t>(d->geometry.cylinders, 1024) - 1;
        r.ch = static_cast<std::uint8_t>(maxc);
        r.cl = static_cast<std::uint8_t>((maxc >> 2 & 0xC0) | d->geometry.sectors);
        r.dh = static_cast<std::uint8_t>(d->geometry.heads - 1);
        int n = 0;
        // DL returns how many drives of the same kind, floppy or hard disk, are attached.
        for (auto& x : g_disks) n += (x->floppy == d->floppy) ? 1 : 0;
        r.dl = static_cast<std::uint8_t>(n);
        r.ah = 0;
        r.cflag = 0;
        return;
    }
    case 0x02:
    case 0x03: {
        if (!d) return fail(0x01);
        const Geometry& g = d->geometry;
        // Undoes the packing of function 08h: the top two bits of CL are bits 8-9 of the cylinder.
        std::uint32_t cyl = r.ch | (r.cl & 0xC0) << 2, sec = r.cl & 0x3F, head = r.dh;
        std::uint32_t count = r.al;
        if (count == 0 || sec == 0 || sec > g.sectors || head >= g.heads || cyl >= g.cylinders) return fail(0x04);
        // The inverse of lba_to_chs: cylinder 1, head 2, sector 3 with 16 heads and 63 sectors is
        // (16 + 2) * 63 + 2 = 1136. Only the first sector is checked against the geometry; the
        // transfer may run on over tracks, up to the end of the image.
        std::uint64_t lba = (std::uint64_t{cyl} * g.heads + head) * g.sectors + sec - 1;
        if (!r.ptr) return fail(0x09);
        std::uint8_t st;
        if (r.ah == 0x02) {
            st = image_read(d->image, lba, count, r.ptr, false);
        } else {
            // Writes stay inside the partitions.
            bool inside = false;
            // The whole transfer must lie in a single partition. On a partitioned disk this
            // refuses writes to the MBR and to partitions without a drive, with the status of a
            // write-protected disk.
            for (const Disk::Part& p : d->parts) inside = inside || (lba >= p.start && lba + count <= std::uint64_t{p.start} + p.sectors);
            st = inside ? image_write(d->image, lba, count, r.ptr) : 0x03;
            if (st == 0)
                for (auto& drv : g_drive_store)
                    if (drv->disk == d) unmount(*drv);   // the file system may have changed under DOS
        }
        if (st) {
            // AL reports the sectors transferred, so it is cleared on failure; on success it still
            // holds the count asked for.
            r.al = 0;
            return fail(st);
        }
        r.ah = 0;
        r.cflag = 0;
        return;
    }
    default: return fail(0x01);
    }
}

// ---------------------------------------------------------------------------
// INT 25h: DOS's absolute disk read, as its block driver performs it.

void dos_absolute_read(Regs& r) {
    Machine& m = machine();
    int version = m.dos_major * 256 + m.dos_minor;
    Drive* d = drive_by_number(r.al);
    if (!d) return dos_fail(r, 0x0101);   // unknown unit
    std::uint32_t sector, count;
    std::uint8_t* buf;
    // CX = FFFFh asks for the packet form, known from DOS 3.31 (031Fh) on: a 32-bit sector, a
    // 16-bit count, then the buffer's offset and segment. Under an older version FFFFh is an
    // ordinary count.
    if (r.cx == 0xFFFF && version >= 0x031F) {
        auto pkt = static_cast<const std::uint8_t*>(r.ptr);
        if (!pkt) return dos_fail(r, 0x000C);
        sector = le32(pkt);
        count = le16(pkt + 4);
        buf = static_cast<std::uint8_t*>(MK_FP(le16(pkt + 8), le16(pkt + 6)));
    } else {
        // DX cannot address every sector of such a drive, so the register form is refused even for
        // low sectors.
        if (version >= 0x031F && d->logical_sectors > 0xFFFF) return dos_fail(r, 0x0207);
        sector = r.dx;
        count = r.cx;
        buf = static_cast<std::uint8_t*>(r.ptr);
    }
    if (count == 0) return dos_ok(r);
    // One transfer stays within the 64 KB of its buffer's segment (a count of
    // FFFFh under a DOS without the packet form is refused here).
    if (std::uint64_t{count} * d->bps > 0x10000) return dos_fail(r, 0x0408);
    if (!buf) return dos_fail(r, 0x000C);
    if (std::uint64_t{sector} + count > d->logical_sectors) return dos_fail(r, 0x0408);
    std::uint32_t per = d->bps / kSector;
    std::uint64_t lba = d->start + std::uint64_t{sector} * per;
    std::uint32_t left = count * per;
    // The RAM drive has no BIOS number and its geometry is left at zero, which lba_to_chs could
    // not divide by, so it is read directly.
    if (d->disk->image.ram) {
        std::uint8_t st = image_read(d->disk->image, lba, left, buf, false);
        // Errors carry the BIOS status in the high byte and the DOS code in the low one: status
        // 04h gives 0408h.
        if (st) return dos_fail(r, static_cast<std::uint16_t>(st << 8 | dos_code_of_bios_status(st)));
        return dos_ok(r);
    }
    const Geometry& g = d->disk->geometry;
    std::uint8_t* p = buf;
    // Splits the read at track ends. With 18 sectors per track, 20 sectors from sector 10 become 9
    // (sectors 10 to 18) and then 11 on the next track.
    while (left > 0) {
        std::uint32_t c, h, s;
        lba_to_chs(g, lba, c, h, s);
        // Ten bits are all the INT 13h cylinder field has. The test is made for each piece, so
        // earlier pieces may already be in the buffer when the call fails.
        if (c > 1023 || c >= g.cylinders) return dos_fail(r, 0x0408);
        // The BIOS reads within one track.
        std::uint32_t n = std::min<std::uint32_t>(left, g.sectors - (s - 1));
        Regs b{};
        b.ah = 0x02;
        b.al = static_cast<std::uint8_t>(n);
        b.ch = static_cast<std::uint8_t>(c);
        b.cl = static_cast<std::uint8_t>((c >> 2 & 0xC0) | s);
        b.dh = static_cast<std::uint8_t>(h);
        b.dl = static_cast<std::uint8_t>(d->disk->bios);
        b.ptr = p;
        b.cflag = 0;
        int86(0x13, b);
        if (b.cflag) return dos_fail(r, static_cast<std::uint16_t>(b.ah << 8 | dos_code_of_bios_status(b.ah)));
        lba += n;
        left -= n;
        p += std::size_t{n} * kSector;
    }
    dos_ok(r);
}

}  // namespace pc

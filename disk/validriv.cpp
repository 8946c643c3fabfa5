// The geometry of a drive as DOS reports it: free space (function 36h) and
// the drive parameter block (function 32h).
#include "disk/disk.h"

#include <cstring>

disk_info vdrive;

namespace {
std::uint16_t word_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

int dos_major() {
    Regs r{};
    r.ah = 0x30;
    int86(0x21, r);
    return r.al;
}
}  // namespace

// Cluster n begins at k + n x cluster_size, that is fus + (n - 2) x
// cluster_size: counted from fus, a k that wrapped below 0 does no harm.
std::uint32_t Cluster_sector_(std::uint16_t cluster) {
    return vdrive.fus + (std::uint32_t{cluster} - 2) * vdrive.cluster_size;
}

int Validrive(int drive) {
    std::memset(&vdrive, 0, sizeof vdrive);
    Regs r{};
    r.ah = 0x36;
    r.dl = static_cast<std::uint8_t>(drive);
    int86(0x21, r);
    if (r.ax == 0xFFFF) return 0;
    vdrive.cluster_size = r.ax;
    vdrive.free_clusters = r.bx;
    vdrive.sector_size = r.cx;
    vdrive.tcc = r.dx;
    vdrive.fat_entries = static_cast<std::uint16_t>(r.dx + 2);
    vdrive.drive = static_cast<std::uint16_t>(drive == 0 ? Logged_drive() : drive - 1);

    Regs p{};
    p.ah = 0x32;
    p.dl = static_cast<std::uint8_t>(drive);
    int86(0x21, p);
    if (p.al == 0xFF || !p.ptr) {
        std::memset(&vdrive, 0, sizeof vdrive);
        return 0;
    }
    const std::uint8_t* dpb = static_cast<const std::uint8_t*>(p.ptr);
    vdrive.fus = word_at(dpb + 0x0B);
    vdrive.k = static_cast<std::uint16_t>(vdrive.fus - 2 * (dpb[0x04] + 1));
    vdrive.no_fats = dpb[0x08];
    vdrive.fat_start = word_at(dpb + 0x06);
    vdrive.alt_designator = dpb[0x01];
    vdrive.root_entries = word_at(dpb + 0x09);
    // From DOS 4.0 on, sectors per FAT is a word at +0Fh and the root
    // directory sector moves to +11h; before, a byte at +0Fh and +10h.
    if (dos_major() >= 4) {
        vdrive.fat_size = word_at(dpb + 0x0F);
        vdrive.dir_start = word_at(dpb + 0x11);
    } else {
        vdrive.fat_size = dpb[0x0F];
        vdrive.dir_start = word_at(dpb + 0x10);
    }
    // In 32 bits: a root of 2048 entries or more is 64 KB or more.
    if (vdrive.sector_size)
        vdrive.root_sectors = static_cast<std::uint16_t>(std::uint32_t{vdrive.root_entries} * 32 / vdrive.sector_size);
    // The first sector past the last cluster decides the form of the reads:
    // beyond FFF0h the packet form of INT 25h. It is tcc x cluster_size +
    // fus, summed in 32 bits from fus: k wraps round below 0 when the first
    // user sector lies below two clusters (large clusters on a small drive).
    std::uint32_t end = std::uint32_t{vdrive.tcc} * vdrive.cluster_size + vdrive.fus;
    vdrive.long_sect_flag = end > 0xFFF0 ? 1 : 0;
    return 1;
}

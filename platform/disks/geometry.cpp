// BIOS geometry: CHS of an LBA, the partition table's CHS fields, the floppy
// formats by size.
#include "platform/disks/disk_internal.h"

namespace pc {

Geometry default_geometry(std::uint64_t sectors) { return new_disk_geometry(sectors); }

// CHS of an LBA with a geometry, as the MBR and INT 13h hold it.
void lba_to_chs(const Geometry& g, std::uint64_t lba, std::uint32_t& c, std::uint32_t& h, std::uint32_t& s) {
    c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    h = static_cast<std::uint32_t>((lba / g.sectors) % g.heads);
    s = static_cast<std::uint32_t>(lba % g.sectors + 1);
}

// An MBR CHS field (3 bytes) agrees with the LBA under the geometry, or holds
// no usable value (zero, or the 1023 that stands for "beyond").
bool chs_field_agrees(const std::uint8_t* f, const Geometry& g, std::uint64_t lba) {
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
    static constexpr F table[] = {{160, 40, 1, 8},  {180, 40, 1, 9},   {320, 40, 2, 8},   {360, 40, 2, 9},
                                  {720, 80, 2, 9},  {1200, 80, 2, 15}, {1440, 80, 2, 18}, {2880, 80, 2, 36}};
    for (const F& f : table)
        if (bytes == f.kb * 1024) {
            g = {f.c, f.h, f.s};
            return true;
        }
    return false;
}

}  // namespace pc

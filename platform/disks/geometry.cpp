// BIOS geometry: CHS of an LBA, the partition table's CHS fields, the floppy
// formats by size.
#include "platform/disks/disk_internal.h"

#include <cstdio>

namespace pc {

Geometry new_disk_geometry(std::uint64_t sectors) { return lba_assist_geometry(sectors); }

Geometry lba_assist_geometry(std::uint64_t sectors) {
    Geometry g{0, 255, 63};
    for (std::uint32_t h : {16u, 32u, 64u, 128u})
        if (sectors <= std::uint64_t{1024} * h * 63) {
            g.heads = h;
            break;
        }
    g.cylinders = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, sectors / (g.heads * g.sectors)));
    return g;
}

// CHS of an LBA with a geometry, as the MBR and INT 13h hold it.
void lba_to_chs(const Geometry& g, std::uint64_t lba, std::uint32_t& c, std::uint32_t& h, std::uint32_t& s) {
    c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    h = static_cast<std::uint32_t>((lba / g.sectors) % g.heads);
    s = static_cast<std::uint32_t>(lba % g.sectors + 1);
}

// An MBR CHS field (3 bytes) agrees with the LBA under the geometry, or holds
// no usable value (zero, or the 1023 that stands for "beyond").
bool chs_field_agrees(const std::uint8_t* f, const Geometry& g, std::uint64_t lba) {
    std::uint32_t head = chs_head(f), sector = chs_sector(f), cyl = chs_cylinder(f);
    if (sector == 0 || cyl >= 1023) return true;
    std::uint32_t c, h, s;
    lba_to_chs(g, lba, c, h, s);
    return c == cyl && h == head && s == sector;
}

bool partition_table_geometry(const std::uint8_t* mbr, const Geometry* prefer, Geometry& out) {
    struct Field {
        const std::uint8_t* chs;
        std::uint64_t lba;
    };
    std::vector<Field> fields;
    std::vector<Geometry> tries;
    if (prefer) tries.push_back({0, prefer->heads, prefer->sectors});
    bool usable = false;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(mbr, i);
        if (e.type() == 0) continue;
        std::uint32_t start = e.start(), count = e.sectors();
        if (count == 0) continue;
        fields.push_back({e.chs_first(), start});
        fields.push_back({e.chs_last(), std::uint64_t{start} + count - 1});
        for (const std::uint8_t* f : {e.chs_first(), e.chs_last()})
            if (chs_sector(f) != 0 && chs_cylinder(f) < 1023) usable = true;
        // A partition that ends on a cylinder boundary (or past cylinder
        // 1023, where the field is capped at the last head and sector) tells
        // the heads and sectors at once.
        if (chs_sector(e.chs_last()) != 0) tries.push_back({0, chs_head(e.chs_last()) + 1u, chs_sector(e.chs_last())});
    }
    if (!usable) return false;
    for (std::uint32_t h : {255u, 16u, 32u, 64u, 128u, 240u}) tries.push_back({0, h, 63});
    auto fits = [&](const Geometry& g) {
        for (const Field& f : fields)
            if (!chs_field_agrees(f.chs, g, f.lba)) return false;
        return true;
    };
    for (const Geometry& g : tries)
        if (g.heads >= 1 && g.heads <= 255 && g.sectors >= 1 && g.sectors <= 63 && fits(g)) {
            out = g;
            return true;
        }
    for (std::uint32_t s = 63; s >= 1; --s)
        for (std::uint32_t h = 1; h <= 255; ++h)
            if (fits({0, h, s})) {
                out = {0, h, s};
                return true;
            }
    return false;
}

std::string geometry_text(const Geometry& g) { return chs_text(g.cylinders, g.heads, g.sectors); }

std::string chs_text(unsigned c, unsigned h, unsigned s) {
    return std::to_string(c) + "/" + std::to_string(h) + "/" + std::to_string(s);
}

std::uint64_t chs_to_lba(const Geometry& g, unsigned c, unsigned h, unsigned s) {
    return (std::uint64_t{c} * g.heads + h) * g.sectors + s - 1;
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

std::string geometry_line(const DiskInfo& d) {
    char bios[8];
    std::snprintf(bios, sizeof bios, "%02Xh", d.bios);
    std::string line = "disk " + std::string(bios) + " (" + d.path;
    if (d.container != "raw" && !d.container.empty()) line += ", " + d.container;
    line += "): BIOS geometry " + geometry_text(d.geometry) + " (cylinders/heads/sectors per track), from " +
            d.source_detail;
    for (const std::string& other : d.elsewhere) line += "; " + other;
    return line;
}

}  // namespace pc

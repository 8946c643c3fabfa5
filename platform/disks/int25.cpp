// INT 25h: DOS's absolute disk read, as its block driver performs it.
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"
#include "platform/disks/targets.h"

#include <algorithm>

namespace pc {

void dos_absolute_read(Regs& r) {
    Machine& m = machine();
    int version = m.dos_major * 256 + m.dos_minor;
    Drive* d = drive_by_number(r.al);
    if (!d) return dos_fail(r, 0x0101);   // unknown unit
    std::uint32_t sector, count;
    std::uint8_t* buf;
    if (r.cx == 0xFFFF && version >= 0x031F) {
        auto pkt = static_cast<const std::uint8_t*>(r.ptr);
        if (!pkt) return dos_fail(r, 0x000C);
        sector = get32(pkt);
        count = get16(pkt + 4);
        buf = static_cast<std::uint8_t*>(MK_FP(get16(pkt + 8), get16(pkt + 6)));
    } else {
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
    if (d->disk->image.ram) {
        std::uint8_t st = image_read(d->disk->image, lba, left, buf, false);
        if (st) return dos_fail(r, static_cast<std::uint16_t>(st << 8 | dos_code_of_bios_status(st)));
        return dos_ok(r);
    }
    const Geometry& g = d->disk->geometry;
    std::uint8_t* p = buf;
    // A transfer that runs past a track's end is read by the BIOS in parts:
    // when the BIOS's own handler reads them (nothing else runs between the
    // parts to touch the buffer), the image reads it whole, once, into it.
    BlockDevice& blocks = *d->disk->image.blocks;
    bool announced = false;
    if (m.vectors[0x13] == bios_disk) {
        std::uint32_t c, h, s;
        lba_to_chs(g, lba, c, h, s);
        announced = left > g.sectors - (s - 1) && lba + left <= d->disk->image.sectors;
        if (announced) blocks.expect(lba, left, buf);
    }
    struct End {
        BlockDevice& blocks;
        bool announced;
        ~End() {
            if (announced) blocks.expect(0, 0, nullptr);
        }
    } end{blocks, announced};
    while (left > 0) {
        std::uint32_t c, h, s;
        lba_to_chs(g, lba, c, h, s);
        if (c > 1023 || c >= g.cylinders) return dos_fail(r, 0x0408);
        // Nor beyond what the target's BIOS reaches (DOSBox's 4 GiB): Install
        // then maps no image file there.
        if (std::uint64_t reach = target_reach(d->disk->target); reach && lba + std::min(left, g.sectors - (s - 1)) > reach)
            return dos_fail(r, 0x0408);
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

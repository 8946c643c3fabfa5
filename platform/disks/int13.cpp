// INT 13h: the BIOS disk service over the images.
#include "platform/disks/disk_internal.h"
#include "platform/disks/targets.h"

#include <algorithm>

namespace pc {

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
        std::uint32_t maxc = std::min<std::uint32_t>(d->geometry.cylinders, 1024) - 1;
        r.ch = static_cast<std::uint8_t>(maxc);
        r.cl = static_cast<std::uint8_t>((maxc >> 2 & 0xC0) | d->geometry.sectors);
        r.dh = static_cast<std::uint8_t>(d->geometry.heads - 1);
        r.dl = static_cast<std::uint8_t>(disk_count(d->floppy));
        r.ah = 0;
        r.cflag = 0;
        return;
    }
    case 0x02:
    case 0x03: {
        if (!d) return fail(0x01);
        const Geometry& g = d->geometry;
        std::uint32_t cyl = r.ch | (r.cl & 0xC0) << 2, sec = r.cl & 0x3F, head = r.dh;
        std::uint32_t count = r.al;
        // More than 64 KB is refused as SeaBIOS and Bochs's BIOS refuse it.
        if (count > kMaxTransfer) return fail(0x01);
        if (count == 0 || sec == 0 || sec > g.sectors || head >= g.heads || cyl >= g.cylinders) return fail(0x04);
        std::uint64_t lba = chs_to_lba(g, cyl, head, sec);
        // Past what the target's BIOS reaches (DOSBox's 4 GiB) it would write
        // somewhere else: not found here.
        if (std::uint64_t reach = target_reach(d->target); reach && lba + count > reach) return fail(0x04);
        if (!r.ptr) return fail(0x09);
        std::uint8_t st;
        if (r.ah == 0x02) {
            st = image_read(d->image, lba, count, r.ptr, false);
        } else {
            // Writes stay inside the partitions.
            bool inside = false;
            for (const Disk::Part& p : d->parts) inside = inside || (lba >= p.start && lba + count <= std::uint64_t{p.start} + p.sectors);
            st = inside ? image_write(d->image, lba, count, r.ptr) : 0x03;
            if (st == 0) unmount_drives_of(*d);   // the file system may have changed under DOS
        }
        if (st) {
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

}  // namespace pc

// Sector I/O of the images: reads and writes of 512-byte sectors with the
// injected faults and the write log, and the BIOS and DOS codes of their
// failures.
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"

#include <cstring>
#include <unistd.h>

namespace pc {

namespace {

struct Fault {
    const Image* image;
    std::uint64_t first, count;   // 512-byte sectors of the image
    std::uint8_t status;          // BIOS status reported
    int remaining;
    bool dos;
};
std::vector<Fault> g_faults;

bool g_logging = false;
bool g_log_data = true;   // the log keeps each sector's bytes, not only where it went
std::vector<SectorWrite> g_log;
std::uint64_t g_sectors_written = 0;

// BIOS status of an injected DOS error code.
std::uint8_t bios_status_of_dos_code(std::uint8_t code) {
    switch (code) {
    case 0x02: return 0x80;   // time-out: drive not ready
    case 0x04: return 0x10;   // bad CRC
    case 0x08: return 0x04;   // sector not found
    case 0x06: return 0x40;   // seek failed
    case 0x07: return 0x0C;   // media type not found
    default: return 0x20;     // controller failure: general failure
    }
}


}  // namespace

Image::Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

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

// Reads 512-byte sectors of an image, meeting the injected faults first.
std::uint8_t image_read(const Image& img, std::uint64_t lba, std::uint32_t count, void* buf, bool dos) {
    if (lba + count > img.sectors) return 0x04;
    for (Fault& f : g_faults) {
        if (f.image != &img || f.remaining == 0 || (dos && !f.dos)) continue;
        if (f.first < lba + count && lba < f.first + f.count) {
            if (f.remaining > 0) --f.remaining;
            return f.status;
        }
    }
    ErrnoGuard keep;
    return img.blocks->read(lba, count, buf) ? 0 : 0x20;
}

std::uint8_t image_write(Image& img, std::uint64_t lba, std::uint32_t count, const void* buf) {
    if (lba + count > img.sectors) return 0x04;
    if (!img.writable) return 0x03;
    auto p = static_cast<const std::uint8_t*>(buf);
    {
        ErrnoGuard keep;
        if (!img.blocks->write(lba, count, p)) return 0x20;
    }
    g_sectors_written += count;
    if (g_logging)
        for (std::uint32_t i = 0; i < count; ++i) {
            SectorWrite w;
            w.image = img.path;
            w.offset = (lba + i) * kSector;
            if (g_log_data) w.data.assign(p + i * kSector, p + (i + 1) * kSector);
            g_log.push_back(std::move(w));
        }
    return 0;
}

bool drive_writable(const Drive& d) { return d.disk->image.writable; }

std::uint8_t drive_read(Drive& d, std::uint64_t sector, std::uint32_t count, void* buf, bool dos) {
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
    case 0x03: return 0x00;   // write protected
    case 0x0C: return 0x07;   // media type not found
    case 0x01: return 0x03;   // bad command
    default: return 0x0C;     // general failure
    }
}

// ---------------------------------------------------------------------------
// Faults and the write log

void inject_read_fault(int drive, std::uint32_t sector, std::uint8_t dos_code, int times, bool dos_too) {
    Drive* d = drive_by_number(drive);
    if (!d) return;
    std::uint32_t per = d->bps / kSector;
    g_faults.push_back({&d->disk->image, d->start + std::uint64_t{sector} * per, per, bios_status_of_dos_code(dos_code),
                        times, dos_too});
}

void clear_faults() { g_faults.clear(); }

void start_write_log(bool with_data) {
    g_log.clear();
    g_logging = true;
    g_log_data = with_data;
}
void stop_write_log() { g_logging = false; }
const std::vector<SectorWrite>& write_log() { return g_log; }
std::uint64_t sectors_written() { return g_sectors_written; }

}  // namespace pc

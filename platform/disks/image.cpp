// Sector I/O of the images: reads and writes of 512-byte sectors with the
// injected faults and the write log, and the BIOS and DOS codes of their
// failures.
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"

#include <cstring>
#include <sys/stat.h>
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

// The injected write fault: sector writes are counted from its injection.
struct WriteFault {
    std::uint64_t at = 0;         // the sector write that fails first (1-based), 0 none
    int remaining = 0;            // how many in a row (negative: every one from then on)
    std::uint8_t status = 0;
};
WriteFault g_write_fault;
std::uint64_t g_write_attempts = 0;

// The injected fault of the Nth read: reads are counted from its injection,
// the BIOS's alone or, with `dos`, DOS's too.
struct NthRead {
    std::uint64_t left = 0;       // reads to go until the one that fails; 0 none
    std::uint8_t status = 0;
    bool dos = false;
};
NthRead g_nth_read;

bool g_reads_logged = false;
std::vector<SectorRead> g_read_log;

bool g_logging = false;
bool g_log_data = true;   // the log keeps each sector's bytes, not only where it went
std::vector<SectorWrite> g_log;
std::uint64_t g_sectors_written = 0;
std::string g_host_write_error;   // the first write the host refused

// BIOS status of an injected DOS error code.
std::uint8_t bios_status_of_dos_code(std::uint8_t code) {
    switch (code) {
    case 0x02: return 0x80;   // time-out: drive not ready
    case 0x04: return 0x10;   // bad CRC
    case 0x08: return 0x04;   // sector not found
    case 0x06: return 0x40;   // seek failed
    case 0x07: return 0x0C;   // media type not found
    case 0x00: return 0x03;   // write protected
    case 0x0A: return 0xCC;   // write fault
    case 0x0B: return 0xBB;   // read fault: the BIOS's "undefined error"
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
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;   // nothing taken: the file system is full
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Reads 512-byte sectors of an image, meeting the injected faults first.
std::uint8_t image_read(const Image& img, std::uint64_t lba, std::uint32_t count, void* buf, bool dos) {
    if (lba + count > img.sectors) return 0x04;
    if (g_reads_logged) g_read_log.push_back({img.path, lba, count, dos});
    if (g_nth_read.left != 0 && (!dos || g_nth_read.dos) && --g_nth_read.left == 0) return g_nth_read.status;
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

namespace {

// The sector of a write of `count` sectors that meets the injected write
// fault, or `count` when none does; counts the attempts.
std::uint32_t write_fault_within(std::uint32_t count) {
    WriteFault& f = g_write_fault;
    std::uint64_t first = g_write_attempts + 1;
    std::uint32_t hit = count;
    if (f.at != 0 && f.remaining != 0 && f.at < first + count) {
        hit = static_cast<std::uint32_t>(f.at > first ? f.at - first : 0);
        if (f.remaining > 0) --f.remaining;
        f.at = first + hit + 1;   // the next one fails too while any remain
    }
    g_write_attempts += hit < count ? hit + 1 : count;
    return hit;
}

// Writes sectors that met no fault, and logs them.
std::uint8_t write_sectors(Image& img, std::uint64_t lba, std::uint32_t count, const std::uint8_t* p) {
    {
        ErrnoGuard keep;
        if (!img.blocks->write(lba, count, p)) {
            if (g_host_write_error.empty())
                g_host_write_error = img.path + ": a write to the image failed (" + std::strerror(errno) + ")" +
                                     host_remedy(errno);
            return 0x20;
        }
    }
    g_sectors_written += count;
    if (g_logging)
        for (std::uint32_t i = 0; i < count; ++i) {
            SectorWrite w;
            w.image = img.path;
            w.offset = (lba + i) * kSector;
            if (g_log_data) w.data.assign(p + i * kSector, p + (i + 1) * kSector);
            w.flushes = img.flushes;
            g_log.push_back(std::move(w));
        }
    return 0;
}

}  // namespace

std::uint8_t image_write(Image& img, std::uint64_t lba, std::uint32_t count, const void* buf) {
    if (lba + count > img.sectors) return 0x04;
    if (!img.writable) return 0x03;
    auto p = static_cast<const std::uint8_t*>(buf);
    // A sector that fails ends the transfer there, as a BIOS does: the
    // sectors before it are on the disk.
    std::uint32_t hit = write_fault_within(count);
    std::uint8_t st = hit < count ? (hit > 0 ? write_sectors(img, lba, hit, p) : 0) : write_sectors(img, lba, count, p);
    if (hit > 0) {
        ++img.own_writes;
        note_own_io(img);
    }
    if (hit < count && st == 0) st = g_write_fault.status;
    return st;
}

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Nanoseconds from `a` to `b`.
std::int64_t between(const timespec& a, const timespec& b) {
    return (static_cast<std::int64_t>(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// How far apart two changes of a file can be and still get the same
// modification time. Linux stamps a change with its coarse clock (a tick of
// at most 10 ms), or finer; a file system whose times are whole milliseconds
// or coarser (FAT's 2 s, ext3's 1 s, exFAT's 10 ms) shows it in the
// nanoseconds, which are then round.
std::int64_t granularity(const timespec& mtime) {
    return mtime.tv_nsec % 1000000 == 0 ? 2000000000 : 20000000;
}

// Our writes of one DOS operation follow each other within this time.
constexpr std::int64_t kOwnBurst = 20000000;

}  // namespace

void note_own_io(Image& img) {
    struct stat st{};
    if (img.fd < 0 || ::fstat(img.fd, &st) != 0) {
        img.stamp.valid = false;
        return;
    }
    img.stamp.valid = true;
    img.stamp.mtime = st.st_mtim;
    img.stamp.ctime = st.st_ctim;
    img.stamp.size = st.st_size;
    ::clock_gettime(CLOCK_REALTIME, &img.stamp.taken);
}

bool read_faults_armed() { return !g_faults.empty(); }

bool image_unchanged(const Image& img) {
    if (img.fd < 0) return true;   // the RAM drive: no other writer
    struct stat st{};
    const HostStamp& s = img.stamp;
    if (!s.valid || ::fstat(img.fd, &st) != 0 || !same_time(st.st_mtim, s.mtime) || !same_time(st.st_ctim, s.ctime) ||
        st.st_size != s.size)
        return false;
    std::int64_t settled = between(s.mtime, s.taken);   // how long the file had been unchanged when we looked
    if (settled >= granularity(s.mtime) && between(s.ctime, s.taken) >= granularity(s.mtime)) return true;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return between(s.taken, now) < kOwnBurst;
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
    case 0xCC: return 0x0A;   // write fault
    case 0xBB: return 0x0B;   // undefined error: read fault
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

void inject_nth_read_fault(std::uint64_t nth, std::uint8_t dos_code, bool dos_too) {
    g_nth_read = {nth, bios_status_of_dos_code(dos_code), dos_too};
}

void inject_write_fault(std::uint64_t nth, std::uint8_t dos_code, int times) {
    g_write_fault = {nth == 0 ? 0 : g_write_attempts + nth, times, bios_status_of_dos_code(dos_code)};
}

std::uint64_t sector_write_attempts() { return g_write_attempts; }

void clear_faults() {
    g_faults.clear();
    g_write_fault = {};
    g_nth_read = {};
}

void start_write_log(WriteLog keeps) {
    g_log.clear();
    g_logging = true;
    g_log_data = keeps == WriteLog::WithData;
}
void stop_write_log() { g_logging = false; }
void start_read_log() {
    g_read_log.clear();
    g_reads_logged = true;
}
void stop_read_log() { g_reads_logged = false; }
const std::vector<SectorRead>& read_log() { return g_read_log; }
const std::vector<SectorWrite>& write_log() { return g_log; }
const std::string& host_write_problem() { return g_host_write_error; }

std::string host_remedy(int error) {
    switch (error) {
    case ENOSPC: return "; the host's file system is full: free space on it, then run the command again";
    case EDQUOT: return "; your disk quota on the host is used up: free space within it, then run the command again";
    case EROFS: return "; the host's file system is mounted read-only: use one that can be written";
    default: return "";
    }
}
std::uint64_t sectors_written() { return g_sectors_written; }

}  // namespace pc

// The formatter: FAT12/FAT16 file systems for new disk images and the RAM
// drive, and new hard-disk images with an MBR.
#include "platform/disks/blocks.h"
#include "platform/dos/dos.h"
#include "platform/dos/fatfs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <cstdio>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

namespace {

// FAT12 keeps below 4078 clusters and FAT16 above 4086, clear of the
// thresholds that different DOS versions use to tell the two apart.
constexpr std::uint32_t kMaxFat12 = 4077;
constexpr std::uint32_t kMinFat16 = 4087;
// The highest cluster number is the count plus one, so 65524 clusters end at 0xFFF5, below the
// 0xFFF7 that marks a bad cluster.
constexpr std::uint32_t kMaxFat16 = 65524;

// Sizes are in sectors, and clusters leaves out the two reserved FAT entries. A caller may change
// nfats and root_entries before lay_out, which keeps them and fills in the rest.
struct Layout {
    std::uint32_t spc = 1, reserved = 1, nfats = 2, root_entries = 512, fat_sectors = 1, clusters = 0;
    bool fat12 = false;
};

// The FAT's size depends on the cluster count and the count on the room the FATs leave, so the
// loop grows the FAT from one sector until it covers its clusters. For 2880 sectors, FAT12,
// one-sector clusters and the defaults, 2845 clusters need 9 FAT sectors; with 9 there are 2829
// clusters, which still need 9. On false, l holds a half-tried layout.
bool lay_out(std::uint32_t sectors, bool fat12, std::uint32_t spc, Layout& l) {
    l.fat12 = fat12;
    l.spc = spc;
    std::uint32_t root = l.root_entries * 32 / kSector;
    l.fat_sectors = 1;
    for (int i = 0; i < 16; ++i) {
        std::uint32_t meta = l.reserved + l.nfats * l.fat_sectors + root;
        // This also keeps the unsigned subtraction below from wrapping on a tiny volume.
        if (meta >= sectors) return false;
        l.clusters = (sectors - meta) / spc;
        // A FAT12 entry takes a byte and a half; the extra byte covers the half lost when the
        // count is odd.
        std::uint32_t bytes = fat12 ? (l.clusters + 2) * 3 / 2 + 1 : (l.clusters + 2) * 2;
        std::uint32_t need = (bytes + kSector - 1) / kSector;
        if (need <= l.fat_sectors) break;
        l.fat_sectors = need;
    }
    return fat12 ? l.clusters >= 1 && l.clusters <= kMaxFat12 : l.clusters >= kMinFat16 && l.clusters <= kMaxFat16;
}

// Cluster size of a FAT16 volume by its size, as DOS FORMAT chooses it.
std::uint32_t fat16_cluster(std::uint32_t sectors) {
    if (sectors <= 262144) return 4;      // up to 128 MB: 2 KB
    if (sectors <= 524288) return 8;      // 256 MB: 4 KB
    if (sectors <= 1048576) return 16;    // 512 MB: 8 KB
    if (sectors <= 2097152) return 32;    // 1 GB: 16 KB
    return 64;                            // 2 GB: 32 KB
}

// Packs a sector address into the three CHS bytes of a partition entry: head, then sector with
// cylinder bits 8 and 9 on top, then the low cylinder byte. Cylinder 600 (0x258) gives 0x80 in the
// second byte and 0x58 in the third.
void put_chs(std::uint8_t* f, const Geometry& g, std::uint64_t lba) {
    std::uint32_t c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    std::uint32_t h = static_cast<std::uint32_t>((lba / g.sectors) % g.heads);
    std::uint32_t s = static_cast<std::uint32_t>(lba % g.sectors + 1);
    // Ten bits hold no cylinder above 1023, so later addresses are pinned to the last one that can
    // be expressed.
    if (c > 1023) {
        c = 1023;
        h = g.heads - 1;
        s = g.sectors;
    }
    f[0] = static_cast<std::uint8_t>(h);
    f[1] = static_cast<std::uint8_t>((c >> 2 & 0xC0) | s);
    f[2] = static_cast<std::uint8_t>(c);
}

}  // namespace

// Accepts digits, then optionally K, M or G in either case, then optionally B; "512B" fails
// because B needs a unit before it. bytes is written only on success.
bool parse_size(const std::string& text, std::uint64_t& bytes) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked at each digit, so the multiplication by ten cannot overflow however long the
        // text is.
        if (v > (1ull << 40)) return false;
        ++i;
    }
    std::uint64_t unit = 1;
    if (i < text.size()) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (u == 'K') unit = 1024;
        else if (u == 'M') unit = 1024 * 1024;
        else if (u == 'G') unit = 1024ull * 1024 * 1024;
        else return false;
        ++i;
        if (i < text.size() && (text[i] == 'B' || text[i] == 'b')) ++i;
    }
    // Dividing the limit avoids overflow in the test itself: with G it allows 1024, so "1025G" is
    // refused. Leftover text is refused too.
    if (i != text.size() || v > (1ull << 40) / unit) return false;   // no size wraps round
    bytes = v * unit;
    return true;
}

bool format_fat(std::uint32_t sectors, std::uint32_t hidden, const Geometry& geometry, const char* label, bool ram,
                std::vector<std::uint8_t>& head, std::string& error) {
    Layout l;
    if (ram) {
        l.nfats = 1;
        l.root_entries = 64;
    }
    bool ok = false;
    if (sectors < 32680) {
        // Small volumes: FAT12 with the smallest clusters that fit.
        for (std::uint32_t spc = 1; spc <= 64 && !ok; spc *= 2) ok = lay_out(sectors, true, spc, l);
    }
    if (!ok) {
        for (std::uint32_t spc = fat16_cluster(sectors); spc <= 64 && !ok; spc *= 2) ok = lay_out(sectors, false, spc, l);
        for (std::uint32_t spc = fat16_cluster(sectors) / 2; spc >= 1 && !ok; spc /= 2) ok = lay_out(sectors, false, spc, l);
    }
    if (!ok) {
        error = "no FAT12 or FAT16 layout fits " + std::to_string(sectors) + " sectors";
        return false;
    }
    std::uint32_t root_sectors = l.root_entries * 32 / kSector;
    std::uint32_t meta = l.reserved + l.nfats * l.fat_sectors + root_sectors;
    head.assign(std::size_t{meta} * kSector, 0);
    std::uint8_t* b = head.data();
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "ZEM 1.0 ", 8);
    put16(b + 11, kSector);
    b[13] = static_cast<std::uint8_t>(l.spc);
    put16(b + 14, static_cast<std::uint16_t>(l.reserved));
    b[16] = static_cast<std::uint8_t>(l.nfats);
    put16(b + 17, static_cast<std::uint16_t>(l.root_entries));
    put16(b + 19, static_cast<std::uint16_t>(sectors < 65536 ? sectors : 0));
    b[21] = 0xF8;
    put16(b + 22, static_cast<std::uint16_t>(l.fat_sectors));
    put16(b + 24, static_cast<std::uint16_t>(geometry.sectors));
    put16(b + 26, static_cast<std::uint16_t>(geometry.heads));
    put32(b + 28, hidden);
    put32(b + 32, sectors < 65536 ? 0 : sectors);
    b[36] = ram ? 0x00 : 0x80;
    b[38] = 0x29;
    put32(b + 39, static_cast<std::uint32_t>(std::time(nullptr)) ^ sectors);
    char name[11];
    std::memset(name, ' ', 11);
    for (int i = 0; i < 11 && label[i]; ++i) name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[i])));
    std::memcpy(b + 43, name, 11);
    std::memcpy(b + 54, l.fat12 ? "FAT12   " : "FAT16   ", 8);
    // Not a system disk: INT 18h, and stop.
    b[62] = 0xCD;
    b[63] = 0x18;
    b[64] = 0xEB;
    b[65] = 0xFE;
    set_boot_signature(b);
    for (std::uint32_t copy = 0; copy < l.nfats; ++copy) {
        std::uint8_t* f = b + std::size_t{l.reserved + copy * l.fat_sectors} * kSector;
        f[0] = 0xF8;
        f[1] = 0xFF;
        f[2] = 0xFF;
        if (!l.fat12) f[3] = 0xFF;
    }
    std::uint8_t* root = b + std::size_t{l.reserved + l.nfats * l.fat_sectors} * kSector;
    std::memcpy(root, name, 11);
    set_entry_attributes(root, kLabel);
    std::uint16_t date, time;
    dos_now(date, time);
    set_written(root, time, date);
    return true;
}

// The smallest drive, 16K, is 32 sectors: 6 for boot sector, FAT and root, leaving 26 clusters.
bool attach_ramdisk(std::uint64_t bytes, std::string& error) {
    if (bytes < 16 * 1024 || bytes > 64ull * 1024 * 1024) {
        error = "bad value for --ramdisk (16K to 64M): " + std::to_string(bytes) + " bytes";
        return false;
    }
    std::vector<std::uint8_t> head;
    if (!format_fat(static_cast<std::uint32_t>(bytes / kSector), 0, Geometry{0, 1, 1}, "RAMDRIVE", true, head, error))
        return false;
    return attach_ram_disk(bytes / kSector, head, error);
}

bool create_disk_image(const std::string& path, std::uint64_t bytes, std::string& error) {
    ErrnoGuard keep;
    if (bytes < 1024 * 1024 || bytes > 2048ull * 1024 * 1024) {
        error = "bad size for a new disk (1M to 2G): " + std::to_string(bytes) + " bytes";
        return false;
    }
    std::uint64_t sectors = bytes / kSector;
    Geometry g = new_disk_geometry(sectors);
    std::uint32_t start = g.sectors;   // the partition begins on the second track
    std::uint64_t end = std::uint64_t{g.cylinders} * g.heads * g.sectors;
    auto part = static_cast<std::uint32_t>(end - start);
    std::vector<std::uint8_t> head;
    if (!format_fat(part, start, g, "ZEMDISK", false, head, error)) {
        error = path + ": " + error;
        return false;
    }
    Bpb bpb;
    parse_bpb(head.data(), bpb);
    std::uint8_t mbr[kSector] = {};
    mbr[0] = 0xCD;   // no boot code: INT 18h
    mbr[1] = 0x18;
    mbr[2] = 0xEB;
    mbr[3] = 0xFE;
    put32(mbr + 440, static_cast<std::uint32_t>(std::time(nullptr)));
    std::uint8_t* e = mbr + PartitionEntry::kTable;
    e[0] = 0x80;
    put_chs(e + 1, g, start);
    e[4] = bpb.fat12() ? 0x01 : part < 65536 ? 0x04 : 0x06;
    put_chs(e + 5, g, end - 1);
    put32(e + 8, start);
    put32(e + 12, part);
    set_boot_signature(mbr);

    // A VHD holds the whole cylinders, so that its size and the geometry in
    // its footer agree (readers size the disk by either).
    bool vhd = path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".vhd") == 0;
    std::uint64_t data = vhd ? end * kSector : bytes;
    const std::string exists = path + ": the file exists (a new disk is never written over a file)";
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        error = exists;
        return false;
    }
    // The disk is written under a name of its own in the same directory,
    // flushed, and only then given its name: a run that stops half-way
    // leaves no half-made disk under the name asked for.
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                       path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = path + ": cannot create: " + std::strerror(errno) + host_remedy(errno);
        return false;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    std::vector<std::uint8_t> footer;
    if (vhd) footer = vhd_fixed_footer(data, g);
    // A short write on a full file system sets no errno: it is ENOSPC.
    int why = 0;
    auto put = [&](const void* buf, std::size_t n, std::uint64_t at) {
        ssize_t done = ::pwrite(fd, buf, n, static_cast<off_t>(at));
        if (done != static_cast<ssize_t>(n)) why = done < 0 ? errno : ENOSPC;
        return why == 0;
    };
    auto step = [&](int result) {
        if (result != 0) why = errno;
        return why == 0;
    };
    bool ok = step(::fchmod(fd, 0666 & ~mask)) && step(::ftruncate(fd, static_cast<off_t>(data + footer.size()))) &&
              put(mbr, kSector, 0) && put(head.data(), head.size(), std::uint64_t{start} * kSector) &&
              (!vhd || put(footer.data(), footer.size(), data)) && step(::fdatasync(fd));
    ok = step(::close(fd)) && ok;
    if (!ok) {
        error = path + ": cannot write the new disk: " + std::strerror(why) + host_remedy(why);
        ::unlink(temp.c_str());
        return false;
    }
    // Never over a file made meanwhile: renameat2's RENAME_NOREPLACE, or a
    // link where the file system has no such rename.
    int moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        moved = ::link(temp.c_str(), path.c_str());
        if (moved == 0) ::unlink(temp.c_str());
    }
    if (moved != 0) {
        int why = errno;
        ::unlink(temp.c_str());
        error = why == EEXIST ? exists : path + ": cannot create: " + std::strerror(why) + host_remedy(why);
        return false;
    }
    // The new name is lasting too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace pc

// VHD files, fixed and dynamic, in the layout Microsoft published for the
// format. All fields are big-endian.
//
// Footer (512 bytes; at the end of every VHD, and copied at byte 0 of a
// dynamic one): cookie "conectix" at 0, data offset at 16 (the dynamic disk
// header; all ones for a fixed disk), creator application at 28, current
// size at 48, CHS geometry at 56 (cylinders 16 bits, heads 8, sectors per
// track 8), disk type at 60 (2 fixed, 3 dynamic, 4 differencing), checksum at
// 64 (the one's complement of the sum of every other byte of the footer).
//
// Dynamic disk header (1024 bytes): cookie "cxsparse" at 0, the block
// allocation table's byte offset at 16, its number of entries at 28, the block
// size at 32, checksum at 36. The table holds, for each block of the disk, the
// sector offset in the file of the block's sector bitmap (one bit a sector,
// most significant bit first, padded to whole sectors), which the block's data
// follows; all ones for a block never written, which reads as zeros.
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <unistd.h>

namespace pc {

namespace {

constexpr std::uint32_t kUnallocated = 0xFFFFFFFFu;
constexpr std::uint32_t kFixed = 2, kDynamic = 3, kDifferencing = 4;
constexpr std::time_t kVhdEpoch = 946684800;   // 2000-01-01 00:00:00 UTC

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// The one's complement of the byte sum, the checksum field (4 bytes at
// `field`) counted as zero.
std::uint32_t checksum(const std::uint8_t* p, std::size_t n, std::size_t field) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i < field || i >= field + 4) sum += p[i];
    return ~sum;
}

bool has_cookie(const std::uint8_t* f) { return std::memcmp(f, "conectix", 8) == 0; }
bool checksum_ok(const std::uint8_t* f) { return be32(f + 64) == checksum(f, kSector, 64); }
Geometry footer_geometry(const std::uint8_t* f) {
    return {static_cast<std::uint32_t>(f[56] << 8 | f[57]), f[58], f[59]};
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// A dynamic VHD. Blocks are allocated at the end of the file, where the
// footer is (from the sector boundary at or after it: the table addresses
// blocks in sectors, and a file may end off a boundary; and past the table's
// padding to whole sectors, which may reach beyond the footer's start when
// the table does not begin on a boundary), in an order that leaves a valid
// file after every host write: the footer first at the new end (the old one
// is left in what is still free space), then the block's data and its
// bitmap there, then its table entry, which is what makes the block part of
// the disk. Like the writes of the DOS file system, the order is kept for a
// program that stops; and the footer, data and bitmap are flushed to the
// host's disk before the table entry is written, so that it holds for a
// power loss too.
class DynamicVhd : public BlockDevice {
public:
    DynamicVhd(int fd, std::uint64_t size, std::uint32_t block_size, std::uint64_t bat_offset, std::uint64_t bat_end,
               std::vector<std::uint32_t> bat, const std::uint8_t* footer, std::uint64_t footer_at)
        : fd_(fd),
          sectors_(size / kSector),
          per_block_(block_size / kSector),
          block_size_(block_size),
          bitmap_bytes_(((per_block_ + 7) / 8 + kSector - 1) / kSector * kSector),
          bat_offset_(bat_offset),
          bat_end_(bat_end),
          bat_(std::move(bat)),
          bitmaps_(bat_.size()),
          footer_(footer, footer + kSector),
          footer_at_(footer_at) {}

    std::uint64_t sectors() const override { return sectors_; }

    bool read(std::uint64_t lba, std::uint32_t count, void* buf) override {
        auto p = static_cast<std::uint8_t*>(buf);
        while (count > 0) {
            auto block = static_cast<std::uint32_t>(lba / per_block_);
            auto first = static_cast<std::uint32_t>(lba % per_block_);
            std::uint32_t n = std::min(count, per_block_ - first);
            if (bat_[block] == kUnallocated) {
                std::memset(p, 0, std::size_t{n} * kSector);
            } else {
                const std::vector<std::uint8_t>* bm = bitmap(block);
                if (!bm) return false;
                // Runs of sectors in use are read; sectors not in use read as zeros.
                std::uint32_t i = 0;
                while (i < n) {
                    bool used = bit(*bm, first + i);
                    std::uint32_t run = 1;
                    while (i + run < n && bit(*bm, first + i + run) == used) ++run;
                    std::uint8_t* at = p + std::size_t{i} * kSector;
                    if (used) {
                        if (!read_all(fd_, at, std::size_t{run} * kSector, data_offset(block, first + i))) return false;
                    } else {
                        std::memset(at, 0, std::size_t{run} * kSector);
                    }
                    i += run;
                }
            }
            lba += n;
            count -= n;
            p += std::size_t{n} * kSector;
        }
        return true;
    }

    bool write(std::uint64_t lba, std::uint32_t count, const void* buf) override {
        auto p = static_cast<const std::uint8_t*>(buf);
        while (count > 0) {
            auto block = static_cast<std::uint32_t>(lba / per_block_);
            auto first = static_cast<std::uint32_t>(lba % per_block_);
            std::uint32_t n = std::min(count, per_block_ - first);
            if (!(bat_[block] == kUnallocated ? allocate(block, first, n, p) : write_in(block, first, n, p)))
                return false;
            lba += n;
            count -= n;
            p += std::size_t{n} * kSector;
        }
        return true;
    }

private:
    static bool bit(const std::vector<std::uint8_t>& bm, std::uint32_t i) { return bm[i / 8] >> (7 - i % 8) & 1; }
    std::uint64_t data_offset(std::uint32_t block, std::uint32_t sector) const {
        return std::uint64_t{bat_[block]} * kSector + bitmap_bytes_ + std::uint64_t{sector} * kSector;
    }

    // The block's sector bitmap, read once.
    const std::vector<std::uint8_t>* bitmap(std::uint32_t block) {
        std::vector<std::uint8_t>& bm = bitmaps_[block];
        if (bm.empty()) {
            std::vector<std::uint8_t> fresh(bitmap_bytes_);
            if (!read_all(fd_, fresh.data(), fresh.size(), std::uint64_t{bat_[block]} * kSector)) return nullptr;
            bm = std::move(fresh);
        }
        return &bm;
    }

    // Into an allocated block: the data, then the bitmap sectors whose bits
    // were clear (a sector not yet in use reads as zeros until its bit is set).
    bool write_in(std::uint32_t block, std::uint32_t first, std::uint32_t n, const std::uint8_t* p) {
        const std::vector<std::uint8_t>* bm = bitmap(block);
        if (!bm) return false;
        if (!host_write(fd_, p, std::size_t{n} * kSector, data_offset(block, first))) return false;
        std::vector<std::uint8_t> next = *bm;
        for (std::uint32_t i = first; i < first + n; ++i) next[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        if (next == *bm) return true;
        std::uint32_t from = first / 8 / kSector * kSector, to = ((first + n - 1) / 8 / kSector + 1) * kSector;
        if (!host_write(fd_, next.data() + from, to - from, std::uint64_t{bat_[block]} * kSector + from)) return false;
        bitmaps_[block] = std::move(next);
        return true;
    }

    bool allocate(std::uint32_t block, std::uint32_t first, std::uint32_t n, const std::uint8_t* p) {
        std::uint64_t at = (std::max(footer_at_, bat_end_) + kSector - 1) / kSector * kSector;
        // A table entry holds the block's sector as 32 bits, all ones taken
        // by "never written": a block beyond that cannot be added.
        if (at / kSector >= kUnallocated) return false;
        std::uint64_t new_end = at + bitmap_bytes_ + block_size_;
        // 1. The footer at the new end: the file is longer, and still valid.
        if (!host_write(fd_, footer_.data(), kSector, new_end)) return false;
        footer_at_ = new_end;
        // 2. The data and the bitmap (every sector in use: the rest of the
        //    block lies past the old end of the file and reads as zeros).
        std::vector<std::uint8_t> bm(bitmap_bytes_, 0);
        std::fill(bm.begin(), bm.begin() + per_block_ / 8, 0xFF);
        for (std::uint32_t i = per_block_ / 8 * 8; i < per_block_; ++i) bm[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        if (!host_write(fd_, p, std::size_t{n} * kSector, at + bitmap_bytes_ + std::uint64_t{first} * kSector) ||
            !host_write(fd_, bm.data(), bm.size(), at))
            return false;
        // 3. The table entry, once the footer, data and bitmap are on the
        //    host's disk: a power loss before it leaves the block unused.
        if (!flush_host_writes(fd_)) return false;
        std::uint8_t entry[4];
        put_be32(entry, static_cast<std::uint32_t>(at / kSector));
        if (!host_write(fd_, entry, 4, bat_offset_ + std::uint64_t{block} * 4)) return false;
        bat_[block] = static_cast<std::uint32_t>(at / kSector);
        bitmaps_[block] = std::move(bm);
        return true;
    }

    int fd_;
    std::uint64_t sectors_;
    std::uint32_t per_block_, block_size_, bitmap_bytes_;
    std::uint64_t bat_offset_, bat_end_;   // the table, and the end of its padding to whole sectors
    std::vector<std::uint32_t> bat_;
    std::vector<std::vector<std::uint8_t>> bitmaps_;
    std::vector<std::uint8_t> footer_;
    std::uint64_t footer_at_;
};

bool overlaps(std::uint64_t a, std::uint64_t a_end, std::uint64_t b, std::uint64_t b_end) { return a < b_end && b < a_end; }

}  // namespace

bool looks_like_vhd(int fd, std::uint64_t bytes) {
    std::uint8_t f[kSector];
    if (bytes >= kSector && read_all(fd, f, kSector, bytes - kSector) && has_cookie(f)) return true;
    return bytes >= kSector && read_all(fd, f, kSector, 0) && has_cookie(f);
}

bool open_vhd(const std::string& path, int fd, std::uint64_t bytes, std::unique_ptr<BlockDevice>& out, VhdInfo& info,
              std::string& error) {
    auto damaged = [&](const std::string& what) {
        error = path + ": damaged VHD (" + what + ")";
        return false;
    };
    std::uint8_t foot[kSector], head[kSector];
    if (bytes < kSector || !read_all(fd, foot, kSector, bytes - kSector) || !read_all(fd, head, kSector, 0)) {
        error = path + ": cannot read the VHD footer";
        return false;
    }
    if (!has_cookie(foot)) {
        error = path + (has_cookie(head) ? ": truncated or damaged VHD (its footer is missing from the end of the file)"
                                         : ": not a VHD");
        return false;
    }
    if (!checksum_ok(foot)) return damaged("the footer's checksum is wrong");
    std::uint32_t type = be32(foot + 60);
    if (type == kDifferencing) {
        error = path + ": a differencing VHD (part of its data is in its parent disk): merge the two into one raw image "
                       "with qemu-img convert -O raw '" + path + "' NEW.img and give that";
        return false;
    }
    if (type != kFixed && type != kDynamic) return damaged("unknown disk type " + number(type));
    std::uint64_t size = be64(foot + 48);
    if (size == 0 || size % kSector != 0) return damaged("the footer gives a disk size of " + number(size) + " bytes");
    info.size = size;
    info.geometry = footer_geometry(foot);
    info.dynamic = type == kDynamic;
    if (type == kFixed) {
        if (bytes - kSector != size) {
            error = path + ": the VHD footer says the disk holds " + number(size) + " bytes, but the file holds " +
                    number(bytes - kSector) + " before its footer (truncated or damaged)";
            return false;
        }
        out = raw_blocks(fd, size / kSector);
        return true;
    }

    // Dynamic: the copy of the footer at the start, the header, the table.
    if (!has_cookie(head) || !checksum_ok(head) || std::memcmp(head + 16, foot + 16, 8) != 0 ||
        std::memcmp(head + 48, foot + 48, 16) != 0)
        return damaged("the copy of the footer at the start of the file disagrees with the footer at its end");
    std::uint64_t footer_at = bytes - kSector;
    std::uint64_t header_at = be64(foot + 16);
    if (header_at < kSector || header_at > footer_at || footer_at - header_at < 1024)
        return damaged("the dynamic disk header lies outside the file");
    std::uint8_t h[1024];
    if (!read_all(fd, h, sizeof h, header_at)) return damaged("cannot read the dynamic disk header");
    if (std::memcmp(h, "cxsparse", 8) != 0) return damaged("no dynamic disk header where the footer points");
    if (be32(h + 36) != checksum(h, sizeof h, 36)) return damaged("the dynamic disk header's checksum is wrong");
    std::uint64_t bat_at = be64(h + 16);
    std::uint32_t entries = be32(h + 28), block_size = be32(h + 32);
    if (block_size < kSector || (block_size & (block_size - 1)) != 0 || block_size > (1u << 30))
        return damaged("block size " + number(block_size));
    if (std::uint64_t{entries} * block_size < size)
        return damaged("its block allocation table covers less than the disk size");
    std::uint64_t bat_bytes = std::uint64_t{entries} * 4;
    if (bat_at < kSector || bat_at > footer_at || footer_at - bat_at < bat_bytes)
        return damaged("the block allocation table lies outside the file");
    // A table entry written into the header would break its checksum.
    if (overlaps(bat_at, bat_at + bat_bytes, header_at, header_at + 1024))
        return damaged("the block allocation table overlaps the dynamic disk header");
    std::vector<std::uint8_t> raw(bat_bytes);
    if (!read_all(fd, raw.data(), raw.size(), bat_at)) return damaged("cannot read the block allocation table");
    std::uint64_t per_block = block_size / kSector;
    std::uint64_t bitmap_bytes = ((per_block + 7) / 8 + kSector - 1) / kSector * kSector;
    std::uint64_t blocks = (size + block_size - 1) / block_size;
    std::vector<std::uint32_t> bat(blocks);
    struct Extent {
        std::uint64_t start, end;
        std::uint32_t block;
    };
    std::vector<Extent> used;
    std::uint64_t bat_end = bat_at + (bat_bytes + kSector - 1) / kSector * kSector;
    for (std::uint32_t b = 0; b < entries; ++b) {
        std::uint32_t e = be32(raw.data() + std::size_t{b} * 4);
        if (b < blocks) bat[b] = e;
        if (e == kUnallocated) continue;
        std::uint64_t start = std::uint64_t{e} * kSector, end = start + bitmap_bytes + block_size;
        if (end > footer_at)
            return damaged("block " + number(b) + " of the allocation table points outside the file (to byte " +
                           number(start) + " of " + number(bytes) + ")");
        if (overlaps(start, end, 0, kSector) || overlaps(start, end, header_at, header_at + 1024) ||
            overlaps(start, end, bat_at, bat_end))
            return damaged("block " + number(b) + " of the allocation table points into the VHD's own header or table");
        used.push_back({start, end, b});
    }
    std::sort(used.begin(), used.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < used.size(); ++i)
        if (used[i].start < used[i - 1].end)
            return damaged("blocks " + number(used[i - 1].block) + " and " + number(used[i].block) +
                           " of the allocation table overlap");
    info.block_size = block_size;
    info.blocks_allocated = static_cast<std::uint32_t>(used.size());
    out = std::make_unique<DynamicVhd>(fd, size, block_size, bat_at, bat_end, std::move(bat), foot, footer_at);
    return true;
}

std::vector<std::uint8_t> vhd_fixed_footer(std::uint64_t size, const Geometry& g) {
    std::vector<std::uint8_t> f(kSector, 0);
    std::uint8_t* p = f.data();
    std::memcpy(p, "conectix", 8);
    put_be32(p + 8, 2);              // features: the reserved bit, always set
    put_be32(p + 12, 0x00010000);    // format version 1.0
    put_be64(p + 16, ~0ull);         // no dynamic disk header
    put_be32(p + 24, static_cast<std::uint32_t>(std::time(nullptr) - kVhdEpoch));
    std::memcpy(p + 28, "zem ", 4);
    put_be32(p + 32, 0x00010000);
    std::memcpy(p + 36, "Wi2k", 4);
    put_be64(p + 40, size);
    put_be64(p + 48, size);
    p[56] = static_cast<std::uint8_t>(g.cylinders >> 8);
    p[57] = static_cast<std::uint8_t>(g.cylinders);
    p[58] = static_cast<std::uint8_t>(g.heads);
    p[59] = static_cast<std::uint8_t>(g.sectors);
    put_be32(p + 60, kFixed);
    std::random_device rd;
    for (int i = 0; i < 16; ++i) p[68 + i] = static_cast<std::uint8_t>(rd());
    put_be32(p + 64, checksum(p, kSector, 64));
    return f;
}

}  // namespace pc

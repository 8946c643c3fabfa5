// VHD files from the input, fixed and dynamic: the container reader under
// attaching, the emulated DOS and sector I/O through its block interface.
// The input describes the file compactly (its size and pieces of it, the
// rest zeros), so that seeds of disks of megabytes stay a few kilobytes.
//
// Each input: the file is attached as a run attaches it. Refused, the
// refusal is one line naming the file and the file is byte for byte as it
// was. Attached, its drives are mounted and examined, a file is written on
// each, and the disk is attached again and the files read back. Then,
// whether the disk attached or only its container opened, every sector is
// read through the block interface (of a large disk the first 4 MB, its end,
// every allocated block and the sectors written), the input's writes go
// through it (into blocks of a dynamic VHD never written before among them),
// the file is closed, and it is opened again and read once more.
//
// Checks: the reader accepts exactly the files that an independent reading
// of the published layout (VhdView below) finds sound, and reads from them
// what that reading finds; every write succeeds and reads back, at once and
// after the file was opened again; a write changes only what it owns (the
// sectors written, their bits in their blocks' bitmaps, the table entry of a
// block it allocated, and the end of the file, which grows by whole blocks
// and ends in the footer as it was); no far-heap block is left over.
//
// Input: byte 0 flags (bit 0 the checksums of the footer, of its copy at
// byte 0 and of the dynamic disk header set right after the pieces are in
// place; bit 1 the footer at the end copied to byte 0 first; bits 2-7 the
// size of the file written on each drive, in 4 KB); bytes 1-4 the size of
// the file (at most 16 MB); byte 5 the number of pieces; each piece one byte
// (bit 0: its offset counts back from the end of the file), a 32-bit offset,
// a 16-bit length and its bytes (a piece is cut at the end of the file); the
// rest the writes, 4 bytes each: a 24-bit LBA (modulo the disk's sectors)
// and the sectors written - 1 (at most 64 writes).
#pragma once

#include "fuzz/fuzz_common.h"
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

namespace vhd_fuzz {

using fuzzing::Bytes;

constexpr std::uint64_t kMaxFile = 16u << 20;        // the file the input describes
constexpr std::uint64_t kMaxGrown = 64u << 20;       // the file after the writes: a write that would grow it
                                                     // further is left out
constexpr std::uint64_t kWholeDisk = 32768;          // every sector is read of a disk up to this size
constexpr std::uint64_t kDosBlockLimit = 4u << 20;   // the drives are written when a block is at most this
constexpr std::size_t kMaxWrites = 64;
constexpr std::uint32_t kUnallocated = 0xFFFFFFFFu;

inline std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}
// The one's complement of the sum of the bytes, the 4 at `field` left out.
inline std::uint32_t vhd_checksum(const std::uint8_t* p, std::size_t n, std::size_t field) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i < field || i >= field + 4) sum += p[i];
    return ~sum;
}
inline bool has_cookie(const std::uint8_t* p, const char* cookie) { return std::memcmp(p, cookie, 8) == 0; }

inline Bytes pattern(std::size_t n, std::uint64_t seed) {
    Bytes b(n);
    std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 7);
    for (auto& c : b) c = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return b;
}

// ---------------------------------------------------------------------------
// An independent reading of a VHD file in memory, after the published
// layout (all fields big-endian): the footer in the last 512 bytes (cookie
// "conectix", the dynamic header's offset at 16, the size at 48, the CHS
// geometry at 56, the type at 60, the checksum at 64), and for a dynamic
// disk its copy at byte 0, the header (cookie "cxsparse", the table's offset
// at 16, its entries at 28, the block size at 32, the checksum at 36), the
// table of 32-bit sector offsets of the blocks (all ones: never written),
// and each block: its sector bitmap, padded to whole sectors, then its data.
// Sound means that every structure lies inside the file and apart from the
// others, so that any sector can be read and written without touching
// another one's bytes.
struct VhdView {
    bool vhd = false;          // the file ends, or begins, with a footer's cookie
    std::string fault;         // why it is no sound fixed or dynamic VHD; "" when it is one
    bool dynamic = false;
    std::uint64_t size = 0;    // bytes of the disk
    std::uint64_t footer_at = 0;
    pc::Geometry geometry;
    std::uint32_t block_size = 0, entries = 0;
    std::uint64_t header_at = 0, bat_at = 0, bitmap_bytes = 0;
    std::vector<std::uint32_t> bat;   // the entries of the disk's blocks
    std::uint32_t allocated = 0;      // entries of the table in use, the disk's or not

    bool sound() const { return vhd && fault.empty(); }
    std::uint64_t sectors() const { return size / 512; }
    std::uint64_t per_block() const { return block_size / 512; }
    // Sector `lba` of the disk, as the file holds it.
    void sector(const Bytes& file, std::uint64_t lba, std::uint8_t* out) const {
        if (!dynamic) {
            std::memcpy(out, &file[lba * 512], 512);
            return;
        }
        std::uint32_t e = bat[lba / per_block()];
        std::uint64_t s = lba % per_block();
        std::uint64_t start = std::uint64_t{e} * 512;
        if (e == kUnallocated || !(file[start + s / 8] & (0x80 >> (s % 8)))) std::memset(out, 0, 512);
        else std::memcpy(out, &file[start + bitmap_bytes + s * 512], 512);
    }
};

inline VhdView view(const Bytes& f) {
    VhdView v;
    auto fail = [&](const std::string& why) {
        v.fault = why;
        return v;
    };
    if (f.size() < 512) return v;
    const std::uint8_t* foot = &f[f.size() - 512];
    v.vhd = has_cookie(foot, "conectix") || has_cookie(f.data(), "conectix");
    if (!v.vhd) return v;
    if (!has_cookie(foot, "conectix")) return fail("no footer at the end");
    if (be32(foot + 64) != vhd_checksum(foot, 512, 64)) return fail("footer checksum");
    std::uint32_t type = be32(foot + 60);
    if (type != 2 && type != 3) return fail("disk type " + std::to_string(type));
    v.size = be64(foot + 48);
    if (v.size == 0 || v.size % 512 != 0) return fail("disk size " + std::to_string(v.size));
    v.footer_at = f.size() - 512;
    v.geometry = {static_cast<std::uint32_t>(foot[56] << 8 | foot[57]), foot[58], foot[59]};
    if (type == 2) return v.footer_at == v.size ? v : fail("a fixed disk's size is not the file's");
    v.dynamic = true;
    const std::uint8_t* copy = f.data();
    if (!has_cookie(copy, "conectix") || be32(copy + 64) != vhd_checksum(copy, 512, 64) ||
        std::memcmp(copy + 16, foot + 16, 8) != 0 || std::memcmp(copy + 48, foot + 48, 16) != 0)
        return fail("the copy of the footer");
    v.header_at = be64(foot + 16);
    if (v.header_at < 512 || v.header_at > v.footer_at || v.footer_at - v.header_at < 1024)
        return fail("the header outside the file");
    const std::uint8_t* h = &f[v.header_at];
    if (!has_cookie(h, "cxsparse") || be32(h + 36) != vhd_checksum(h, 1024, 36)) return fail("the header");
    v.bat_at = be64(h + 16);
    v.entries = be32(h + 28);
    v.block_size = be32(h + 32);
    if (v.block_size < 512 || (v.block_size & (v.block_size - 1)) || v.block_size > (1u << 30))
        return fail("block size " + std::to_string(v.block_size));
    if (std::uint64_t{v.entries} * v.block_size < v.size) return fail("a table shorter than the disk");
    std::uint64_t bat_bytes = std::uint64_t{v.entries} * 4;
    if (v.bat_at < 512 || v.bat_at > v.footer_at || v.footer_at - v.bat_at < bat_bytes)
        return fail("the table outside the file");
    if (v.bat_at < v.header_at + 1024 && v.header_at < v.bat_at + bat_bytes) return fail("the table in the header");
    // The table fills whole sectors.
    std::uint64_t bat_end = v.bat_at + (bat_bytes + 511) / 512 * 512;
    v.bitmap_bytes = (v.per_block() + 4095) / 4096 * 512;
    std::uint64_t blocks = (v.size + v.block_size - 1) / v.block_size;
    v.bat.resize(blocks);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    for (std::uint64_t b = 0; b < v.entries; ++b) {
        std::uint32_t e = be32(&f[v.bat_at + b * 4]);
        if (b < blocks) v.bat[b] = e;
        if (e == kUnallocated) continue;
        std::uint64_t start = std::uint64_t{e} * 512, end = start + v.bitmap_bytes + v.block_size;
        if (end > v.footer_at) return fail("block " + std::to_string(b) + " past the footer");
        if (start < 512 || (start < v.header_at + 1024 && v.header_at < end) || (start < bat_end && v.bat_at < end))
            return fail("block " + std::to_string(b) + " over the copy, the header or the table");
        used.push_back({start, end});
    }
    std::sort(used.begin(), used.end());
    for (std::size_t i = 1; i < used.size(); ++i)
        if (used[i].first < used[i - 1].second) return fail("two blocks overlap");
    v.allocated = static_cast<std::uint32_t>(used.size());
    return v;
}

// "" when `after` differs from `before` only in what writes of the sectors
// `written` may change; else the first difference found.
inline std::string changed_only_owned(const Bytes& before, const VhdView& vb, const Bytes& after, const VhdView& va,
                                      const std::set<std::uint64_t>& written) {
    // Byte ranges of `before` that the writes own; the rest must stay.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> owned;
    std::uint64_t limit = before.size();
    if (!vb.dynamic) {
        if (after.size() != before.size()) return "the fixed VHD changed its size";
        for (std::uint64_t lba : written) owned.push_back({lba * 512, lba * 512 + 512});
    } else {
        if (std::memcmp(&before[before.size() - 512], &after[after.size() - 512], 512) != 0)
            return "the footer changed";
        limit = vb.footer_at;
        std::set<std::uint64_t> blocks;
        for (std::uint64_t lba : written) blocks.insert(lba / vb.per_block());
        std::uint64_t fresh = 0;
        for (std::uint64_t b : blocks) {
            std::string name = "block " + std::to_string(b);
            if (vb.bat[b] == kUnallocated) {
                if (va.bat[b] == kUnallocated) return name + " written and still not allocated";
                if (std::uint64_t{va.bat[b]} * 512 < vb.footer_at)
                    return name + " allocated before the end of the file";
                owned.push_back({vb.bat_at + b * 4, vb.bat_at + b * 4 + 4});
                ++fresh;
                continue;
            }
            // The bitmap gains the bits of the sectors written, and no other.
            std::uint64_t start = std::uint64_t{vb.bat[b]} * 512;
            Bytes bits(vb.bitmap_bytes, 0);
            auto it = written.lower_bound(b * vb.per_block());
            for (; it != written.end() && *it / vb.per_block() == b; ++it) {
                std::uint64_t s = *it % vb.per_block();
                bits[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
                owned.push_back({start + vb.bitmap_bytes + s * 512, start + vb.bitmap_bytes + s * 512 + 512});
            }
            for (std::uint64_t i = 0; i < vb.bitmap_bytes; ++i)
                if (after[start + i] != (before[start + i] | bits[i]))
                    return "byte " + std::to_string(i) + " of the bitmap of " + name +
                           " is not what the writes make it";
            owned.push_back({start, start + vb.bitmap_bytes});
        }
        for (std::uint64_t b = 0; b < vb.bat.size(); ++b)
            if (vb.bat[b] == kUnallocated && va.bat[b] != kUnallocated && !blocks.count(b))
                return "block " + std::to_string(b) + " allocated without a write";
        // New blocks go after the footer's start and the table's padding,
        // from a sector boundary.
        std::uint64_t bat_end = vb.bat_at + (std::uint64_t{vb.entries} * 4 + 511) / 512 * 512;
        std::uint64_t from = (std::max(vb.footer_at, bat_end) + 511) / 512 * 512;
        std::uint64_t grown = fresh == 0 ? before.size() : from + fresh * (vb.bitmap_bytes + vb.block_size) + 512;
        if (after.size() != grown)
            return "the file holds " + std::to_string(after.size()) + " bytes after " + std::to_string(fresh) +
                   " blocks were allocated, not " + std::to_string(grown);
    }
    std::sort(owned.begin(), owned.end());
    owned.push_back({limit, limit});
    std::uint64_t at = 0;
    for (const auto& [from, to] : owned) {
        if (from > at) {
            const std::uint8_t *p = &before[at], *q = &after[at];
            std::uint64_t n = std::min(from, limit) - at;
            if (std::memcmp(p, q, n) != 0)
                return "byte " + std::to_string(at + (std::mismatch(p, p + n, q).first - p)) +
                       " changed, not what a write owns";
        }
        at = std::max(at, to);
    }
    return "";
}

// ---------------------------------------------------------------------------
// What the disk must hold: runs of sectors and their bytes.
class Model {
public:
    void add(std::uint64_t first, std::uint64_t end) {
        if (first < end) runs_.push_back({first, end, 0});
    }
    // Merges the runs; the bytes start as zeros.
    void seal() {
        std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
        std::vector<Run> merged;
        for (const Run& r : runs_) {
            if (!merged.empty() && r.first <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
            else merged.push_back(r);
        }
        runs_ = merged;
        std::uint64_t at = 0;
        for (Run& r : runs_) {
            r.offset = at;
            at += (r.end - r.first) * 512;
        }
        bytes_.assign(at, 0);
    }
    std::uint8_t* at(std::uint64_t lba) {
        auto it = std::upper_bound(runs_.begin(), runs_.end(), lba,
                                   [](std::uint64_t l, const Run& r) { return l < r.first; });
        --it;
        return &bytes_[it->offset + (lba - it->first) * 512];
    }
    // Each run through `device`, in transfers of 127 sectors (so that they
    // start at every place of a block); "" or what failed.
    std::string read(pc::BlockDevice& device, Bytes& out) const {
        out.assign(bytes_.size(), 0);
        for (const Run& r : runs_)
            for (std::uint64_t lba = r.first; lba < r.end; lba += 127) {
                auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(127, r.end - lba));
                if (!device.read(lba, n, &out[r.offset + (lba - r.first) * 512]))
                    return "a read of sectors " + std::to_string(lba) + "-" + std::to_string(lba + n - 1) + " failed";
            }
        return "";
    }
    // The first sector where `got` differs from the model, as words; "" when none.
    std::string differs(const Bytes& got) const {
        for (const Run& r : runs_)
            for (std::uint64_t lba = r.first; lba < r.end; ++lba) {
                std::uint64_t at = r.offset + (lba - r.first) * 512;
                if (std::memcmp(&got[at], &bytes_[at], 512) != 0) return "sector " + std::to_string(lba);
            }
        return "";
    }
    void fill(const Bytes& file, const VhdView& v) {
        for (const Run& r : runs_)
            for (std::uint64_t lba = r.first; lba < r.end; ++lba) v.sector(file, lba, at(lba));
    }
    // The first sector the file holds otherwise than the model, as words; "" when none.
    std::string differs(const Bytes& file, const VhdView& v) const {
        std::uint8_t sector[512];
        for (const Run& r : runs_)
            for (std::uint64_t lba = r.first; lba < r.end; ++lba) {
                v.sector(file, lba, sector);
                if (std::memcmp(sector, &bytes_[r.offset + (lba - r.first) * 512], 512) != 0)
                    return "sector " + std::to_string(lba);
            }
        return "";
    }
    void clear() {
        runs_.clear();
        bytes_.clear();
    }
    const Bytes& bytes() const { return bytes_; }
    std::uint64_t sectors() const { return bytes_.size() / 512; }

private:
    struct Run {
        std::uint64_t first, end, offset;
    };
    std::vector<Run> runs_;
    Bytes bytes_;
};

// ---------------------------------------------------------------------------

struct Write {
    std::uint64_t lba;
    std::uint32_t count;
};

// The file the input describes, and its writes.
struct Input {
    Bytes file;
    std::size_t dos_bytes = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;   // LBA (before the modulo), sectors
};

inline bool parse(const std::uint8_t* data, std::size_t size, Input& in) {
    in.writes.clear();
    if (size < 6) return false;
    std::uint64_t bytes = fuzzing::le32(data + 1) % (kMaxFile + 1);
    in.file.assign(bytes, 0);
    in.dos_bytes = static_cast<std::size_t>(data[0] >> 2) * 4096;
    std::size_t at = 6;
    for (int k = 0; k < data[5] && at + 7 <= size; ++k) {
        bool from_end = data[at] & 1;
        std::uint64_t off = fuzzing::le32(data + at + 1);
        std::size_t len = std::min<std::size_t>(fuzzing::le16(data + at + 5), size - at - 7);
        const std::uint8_t* p = data + at + 7;
        at += 7 + len;
        std::uint64_t where = from_end ? (off > bytes ? 0 : bytes - off) : off;
        for (std::size_t i = 0; i < len && where + i < bytes; ++i) in.file[where + i] = p[i];
    }
    if (bytes >= 1024 && (data[0] & 2)) std::memcpy(in.file.data(), &in.file[bytes - 512], 512);
    if (bytes >= 512 && (data[0] & 1)) {
        std::uint8_t* foot = &in.file[bytes - 512];
        std::uint8_t* copy = in.file.data();
        if (has_cookie(copy, "conectix") && bytes >= 1024) put_be32(copy + 64, vhd_checksum(copy, 512, 64));
        put_be32(foot + 64, vhd_checksum(foot, 512, 64));
        std::uint64_t h = be64(foot + 16);
        if (h <= bytes && bytes - h >= 1024 && has_cookie(&in.file[h], "cxsparse"))
            put_be32(&in.file[h + 36], vhd_checksum(&in.file[h], 1024, 36));
    }
    for (; at + 4 <= size && in.writes.size() < kMaxWrites; at += 4)
        in.writes.push_back({data[at] | data[at + 1] << 8 | data[at + 2] << 16, 1u + data[at + 3]});
    return true;
}

// The drives' file systems forgotten, so that the emulated DOS holds nothing
// of the disk while the block interface writes under it.
inline void unmount_all() {
    for (int n = 0; n < 26; ++n)
        if (pc::Drive* d = pc::drive_by_number(n)) pc::unmount(*d);
}

inline Regs dos(std::uint8_t ah, std::uint8_t dl, const char* path = nullptr, std::uint16_t cx = 0) {
    Regs r{};
    r.ah = ah;
    r.dl = dl;
    r.cx = cx;
    r.ptr = const_cast<char*>(path);
    int86(0x21, r);
    return r;
}

inline bool write_whole(const std::string& path, const Bytes& data) {
    DosFile* f = dos_fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (std::size_t at = 0; at < data.size(); at += 3000) {
        std::size_t n = std::min<std::size_t>(3000, data.size() - at);
        ok = dos_fwrite(data.data() + at, 1, n, f) == n && ok;
    }
    return dos_fclose(f) == 0 && ok;
}

using fuzzing::read_whole;

// The file with holes where it holds pages of zeros, as the seeds' disks
// mostly do: the writing of megabytes of zeros would cost most of a run.
inline bool write_sparse(const std::string& path, const Bytes& data) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    static const std::uint8_t zeros[4096] = {};
    for (std::size_t at = 0; ok && at < data.size(); at += 4096) {
        std::size_t n = std::min<std::size_t>(4096, data.size() - at);
        const std::uint8_t* p = data.data() + at;
        if (std::memcmp(p, zeros, n) == 0) continue;
        ok = ::pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// The whole file into `out`.
inline bool load(const std::string& path, Bytes& out) {
    out.resize(fuzzing::file_size(path));
    int fd = ::open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0 && pc::read_all(fd, out.data(), out.size(), 0);
    if (fd >= 0) ::close(fd);
    return ok;
}

struct Result {
    std::string failed;       // "" when every check held
    bool opened = false;      // the container opened: `model` is what its disk holds now
    std::uint64_t sectors = 0;
    Model model;
};

// One input. With `keep`, the file as the run left it is moved there.
inline Result run(const std::uint8_t* data, std::size_t size, const std::string& keep = "") {
    Result res;
    auto fail = [&](const std::string& what) {
        if (res.failed.empty()) res.failed = what;
    };
    // The large buffers are kept from run to run: fresh pages for each would
    // cost most of the time of a run.
    static Input in;
    static Bytes bytes1, bytes2, got;
    static Model model;
    model.clear();
    if (!parse(data, size, in)) return res;
    static const std::string path = fuzzing::scratch("vhd") + ".vhd";
    if (!write_sparse(path, in.file)) {
        res.failed = "cannot write " + path;
        return res;
    }
    fuzzing::reset_machine();
    pc::Machine& m = pc::machine();
    fuzzing::EnterFront front;
    m.front = &front;
    std::unique_ptr<pc::BlockDevice> own;   // the container opened alone
    int fd = -1;
    auto close_all = [&] {
        pc::detach_disks();
        own.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto finish = [&]() -> Result& {
        close_all();
        pc::stop_write_log();
        m.front = nullptr;
        if (m.heap_live != 0) fail("far-heap blocks left: " + std::to_string(m.heap_live));
        if (!keep.empty()) {
            ::rename(path.c_str(), keep.c_str());
            res.model = model;
        } else {
            ::unlink(path.c_str());
        }
        return res;
    };

    // The reader's verdict on the container, against the independent one.
    const Bytes& bytes0 = in.file;
    VhdView v0 = view(bytes0);
    std::string verdict;
    {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::unique_ptr<pc::BlockDevice> dev;
        pc::VhdInfo info;
        bool ok = v0.vhd && pc::open_vhd(path, fd, bytes0.size(), dev, info, verdict);
        ::close(fd);
        if (v0.vhd && ok != v0.sound())
            fail(ok ? "the reader accepts a VHD the layout forbids (" + v0.fault + ")"
                    : "the reader refuses a sound VHD: " + verdict);
        if (ok && (info.dynamic != v0.dynamic || info.size != v0.size || info.geometry != v0.geometry ||
                   (v0.dynamic && (info.block_size != v0.block_size || info.blocks_allocated != v0.allocated))))
            fail("the reader's VhdInfo differs from the footer and the header");
    }

    // Attached as a run attaches it; the drives examined and written.
    std::uint64_t written = pc::sectors_written(), attempts = pc::sector_write_attempts();
    std::string error;
    bool attached = pc::attach_image(path, {}, error);
    bytes1 = bytes0;
    VhdView v1 = v0;
    if (!attached) {
        if (error.rfind(path + ": ", 0) != 0 || error.find('\n') != std::string::npos)
            fail("a refusal that is not one line naming the file: " + error);
        if (pc::sectors_written() != written || !load(path, bytes2) || bytes2 != bytes0)
            fail("a refused file changed");
    } else if (v0.sound()) {
        pc::DiskInfo first = pc::disks().front();
        if (first.container != (v0.dynamic ? "dynamic VHD" : "fixed VHD") || first.sectors != v0.sectors())
            fail("attached as a " + first.container + " of " + std::to_string(first.sectors) + " sectors");
        bool dos_writes = !v0.dynamic || v0.block_size <= kDosBlockLimit;
        std::vector<std::pair<std::string, Bytes>> files;
        pc::start_write_log(pc::WriteLog::PlacesOnly);
        for (const pc::DriveInfo& d : pc::drives()) {
            auto n = static_cast<std::uint8_t>(d.letter - 'A' + 1);
            dos(0x36, n);
            dos(0x32, n);
            std::string all = std::string(1, d.letter) + ":\\*.*";
            dos(0x4E, 0, all.c_str(), 0x37);
            if (!dos_writes || in.dos_bytes == 0) continue;
            std::string name = std::string(1, d.letter) + ":\\FUZZ.DAT";
            Bytes content = pattern(in.dos_bytes, d.letter);
            if (write_whole(name, content)) files.push_back({name, content});
        }
        pc::detach_disks();
        pc::stop_write_log();
        std::set<std::uint64_t> dos_lbas;
        for (const pc::SectorWrite& w : pc::write_log()) dos_lbas.insert(w.offset / 512);
        if (pc::sector_write_attempts() - attempts != pc::sectors_written() - written)
            fail("a write of the emulated DOS failed on a sound VHD");
        load(path, bytes1);
        v1 = view(bytes1);
        if (!v1.sound()) fail("the emulated DOS's writes left a VHD the layout forbids (" + v1.fault + ")");
        else if (std::string c = changed_only_owned(bytes0, v0, bytes1, v1, dos_lbas); !c.empty())
            fail("the emulated DOS's writes: " + c);
        if (!res.failed.empty()) return finish();
        attached = pc::attach_image(path, {}, error);
        if (!attached) {
            fail("the disk does not attach again after the emulated DOS wrote to it: " + error);
            return finish();
        }
        pc::DiskInfo again = pc::disks().front();
        if (again.geometry != first.geometry || again.sectors != first.sectors || again.container != first.container)
            fail("the disk attached again is another one");
        for (const auto& [name, content] : files) {
            Bytes back;
            if (!read_whole(name, back) || back != content) fail(name + " does not read back");
        }
        unmount_all();
    } else if (v0.vhd) {
        fail("a VHD the layout forbids attached (" + v0.fault + ")");
    }
    if (!v1.sound()) return finish();

    // Sector I/O through the block interface: of the attached disk, or of
    // the container opened alone when the disk in it is not one to attach.
    pc::BlockDevice* dev = nullptr;
    if (attached) {
        dev = pc::disk_of_bios(pc::disks().front().bios)->image.blocks.get();
    } else {
        fd = ::open(path.c_str(), O_RDWR);
        pc::VhdInfo info;
        if (fd >= 0 && pc::open_vhd(path, fd, bytes1.size(), own, info, error)) dev = own.get();
        else fail("the container does not open: " + error);
    }
    if (!dev) return finish();
    res.opened = true;
    res.sectors = v1.sectors();
    std::uint64_t sectors = v1.sectors();
    std::vector<Write> writes;
    std::uint64_t grown = bytes1.size();
    std::set<std::uint64_t> allocated;   // blocks the writes allocate
    for (const auto& [lba, count] : in.writes) {
        Write w{lba % sectors, count};
        w.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.count, sectors - w.lba));
        if (v1.dynamic) {
            std::uint64_t more = 0;
            for (std::uint64_t b = w.lba / v1.per_block(); b <= (w.lba + w.count - 1) / v1.per_block(); ++b)
                if (v1.bat[b] == kUnallocated && !allocated.count(b)) more += v1.bitmap_bytes + v1.block_size;
            if (grown + more > kMaxGrown) continue;
            grown += more;
            for (std::uint64_t b = w.lba / v1.per_block(); b <= (w.lba + w.count - 1) / v1.per_block(); ++b)
                if (v1.bat[b] == kUnallocated) allocated.insert(b);
        }
        writes.push_back(w);
    }
    if (sectors <= kWholeDisk) {
        model.add(0, sectors);
    } else {
        model.add(0, 8192);
        model.add(sectors - 64, sectors);
        for (std::uint64_t b = 0; v1.dynamic && b < v1.bat.size(); ++b)
            if (v1.bat[b] != kUnallocated) model.add(b * v1.per_block(), std::min(sectors, (b + 1) * v1.per_block()));
        for (const Write& w : writes) model.add(w.lba, w.lba + w.count);
    }
    model.seal();
    model.fill(bytes1, v1);
    if (std::string e = model.read(*dev, got); !e.empty()) fail(e);
    else if (std::string d = model.differs(got); !d.empty())
        fail("the reader reads " + d + " otherwise than the file holds it");

    std::set<std::uint64_t> lbas;
    for (std::size_t i = 0; i < writes.size() && res.failed.empty(); ++i) {
        const Write& w = writes[i];
        Bytes content = pattern(std::size_t{w.count} * 512, w.lba * 131 + i);
        if (!dev->write(w.lba, w.count, content.data())) {
            fail("a write of sectors " + std::to_string(w.lba) + "-" + std::to_string(w.lba + w.count - 1) + " failed");
            break;
        }
        for (std::uint32_t s = 0; s < w.count; ++s) {
            std::memcpy(model.at(w.lba + s), &content[std::size_t{s} * 512], 512);
            lbas.insert(w.lba + s);
        }
    }
    if (res.failed.empty()) {
        if (std::string e = model.read(*dev, got); !e.empty()) fail("after the writes, " + e);
        else if (std::string d = model.differs(got); !d.empty()) fail("after the writes, " + d + " does not read back");
    }
    close_all();
    if (!res.failed.empty()) return finish();

    // The file after the writes, and opened again.
    load(path, bytes2);
    VhdView v2 = view(bytes2);
    if (!v2.sound()) {
        fail("the writes left a VHD the layout forbids (" + v2.fault + ")");
        return finish();
    }
    if (std::string c = changed_only_owned(bytes1, v1, bytes2, v2, lbas); !c.empty()) fail("the writes: " + c);
    if (std::string d = model.differs(bytes2, v2); !d.empty()) fail("the file holds " + d + " otherwise than written");
    fd = ::open(path.c_str(), O_RDWR);
    pc::VhdInfo info;
    if (fd < 0 || !pc::open_vhd(path, fd, bytes2.size(), own, info, error)) {
        fail("the file does not open again after the writes: " + error);
    } else {
        if (info.size != v1.size || info.dynamic != v1.dynamic || info.geometry != v1.geometry ||
            info.blocks_allocated != v2.allocated)
            fail("the file opened again is another disk");
        if (std::string e = model.read(*own, got); !e.empty()) fail("opened again, " + e);
        else if (std::string d = model.differs(got); !d.empty()) fail("opened again, " + d + " does not read back");
    }
    return finish();
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) { return run(data, size).failed; }

// ---------------------------------------------------------------------------
// Seeds

// The input that describes `file`: its runs of bytes that are not zero (the
// last 512 counted from the end, so that the footer stays there when the
// size changes), then the writes.
inline Bytes describe(const Bytes& file, std::uint8_t flags, const std::vector<Write>& writes) {
    Bytes out = {flags, 0, 0, 0, 0, 0};
    fuzzing::put32(&out[1], static_cast<std::uint32_t>(file.size()));
    std::size_t tail = file.size() >= 512 ? file.size() - 512 : 0;
    int pieces = 0;
    auto piece = [&](std::size_t from, std::size_t to) {
        bool end = from >= tail;
        Bytes h(7, 0);
        h[0] = end ? 1 : 0;
        fuzzing::put32(&h[1], static_cast<std::uint32_t>(end ? file.size() - from : from));
        fuzzing::put16(&h[5], static_cast<std::uint32_t>(to - from));
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(to));
        ++pieces;
    };
    for (std::size_t at = 0; at < file.size();) {
        if (file[at] == 0) {
            ++at;
            continue;
        }
        // A run ends at 32 zeros in a row, at the footer, or at 60000 bytes.
        std::size_t end = at, zeros = 0;
        std::size_t limit = std::min(file.size(), at < tail ? tail : file.size());
        while (end < limit && zeros < 32 && end - at < 60000) {
            zeros = file[end] == 0 ? zeros + 1 : 0;
            ++end;
        }
        piece(at, end - zeros);
        at = end;
    }
    out[5] = static_cast<std::uint8_t>(std::min(pieces, 255));
    for (const Write& w : writes) {
        out.push_back(static_cast<std::uint8_t>(w.lba));
        out.push_back(static_cast<std::uint8_t>(w.lba >> 8));
        out.push_back(static_cast<std::uint8_t>(w.lba >> 16));
        out.push_back(static_cast<std::uint8_t>(w.count - 1));
    }
    return out;
}

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A hard disk of `sectors` sectors: an MBR with one FAT16 partition from
// sector 63 to the end, made by mkfs.fat.
inline Bytes fat16_disk(std::uint32_t sectors) {
    std::string part = fuzzing::scratch("vhd-part") + ".img";
    std::uint32_t kb = (sectors - 63) / 2;
    ::unlink(part.c_str());
    bool ok = sh("mkfs.fat -F 16 -s 1 -h 63 -g 16/63 -i 2fa11ed0 -C '" + part + "' " + std::to_string(kb));
    Bytes fs = fuzzing::read_file(part);
    ::unlink(part.c_str());
    if (!ok || fs.size() != kb * 1024u) return {};
    Bytes disk(std::size_t{sectors} * 512, 0);
    std::copy(fs.begin(), fs.end(), disk.begin() + 63 * 512);
    std::uint8_t* e = &disk[0x1BE];
    std::uint32_t last = 63 + kb * 2 - 1;
    auto chs = [](std::uint8_t* p, std::uint32_t lba) {
        std::uint32_t c = lba / (16 * 63), h = lba / 63 % 16, s = lba % 63 + 1;
        p[0] = static_cast<std::uint8_t>(h);
        p[1] = static_cast<std::uint8_t>((c >> 2 & 0xC0) | s);
        p[2] = static_cast<std::uint8_t>(c);
    };
    e[0] = 0x80;
    chs(e + 1, 63);
    e[4] = 0x04;
    chs(e + 5, last);
    fuzzing::put32(e + 8, 63);
    fuzzing::put32(e + 12, kb * 2);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

// A dynamic VHD of `disk` with blocks of `block_size` bytes, as this
// harness lays it out: the blocks that hold bytes other than zeros, with
// the bits of only those sectors set in their bitmaps.
inline Bytes dynamic_vhd(const Bytes& disk, std::uint32_t block_size, const pc::Geometry& g) {
    std::uint64_t per = block_size / 512, blocks = (disk.size() + block_size - 1) / block_size;
    std::uint64_t bat_bytes = (blocks * 4 + 511) / 512 * 512, bitmap = (per + 4095) / 4096 * 512;
    Bytes foot(512, 0);
    std::memcpy(foot.data(), "conectix", 8);
    put_be32(&foot[8], 2);
    put_be32(&foot[12], 0x00010000);
    put_be64(&foot[16], 512);
    std::memcpy(&foot[28], "zem ", 4);
    put_be32(&foot[32], 0x00010000);
    std::memcpy(&foot[36], "Wi2k", 4);
    put_be64(&foot[40], disk.size());
    put_be64(&foot[48], disk.size());
    foot[56] = static_cast<std::uint8_t>(g.cylinders >> 8);
    foot[57] = static_cast<std::uint8_t>(g.cylinders);
    foot[58] = static_cast<std::uint8_t>(g.heads);
    foot[59] = static_cast<std::uint8_t>(g.sectors);
    put_be32(&foot[60], 3);
    for (int i = 0; i < 16; ++i) foot[68 + i] = static_cast<std::uint8_t>(i * 17 + 1);
    put_be32(&foot[64], vhd_checksum(foot.data(), 512, 64));
    Bytes out = foot;
    Bytes head(1024, 0);
    std::memcpy(head.data(), "cxsparse", 8);
    put_be64(&head[8], ~0ull);
    put_be64(&head[16], 1536);
    put_be32(&head[24], 0x00010000);
    put_be32(&head[28], static_cast<std::uint32_t>(blocks));
    put_be32(&head[32], block_size);
    put_be32(&head[36], vhd_checksum(head.data(), 1024, 36));
    out.insert(out.end(), head.begin(), head.end());
    out.resize(out.size() + bat_bytes, 0xFF);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        Bytes bm(bitmap, 0), data(block_size, 0);
        bool any = false;
        for (std::uint64_t s = 0; s < per && (b * per + s) * 512 < disk.size(); ++s) {
            const std::uint8_t* p = &disk[(b * per + s) * 512];
            if (std::all_of(p, p + 512, [](std::uint8_t c) { return c == 0; })) continue;
            any = true;
            bm[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
            std::memcpy(&data[s * 512], p, 512);
        }
        if (!any) continue;
        put_be32(&out[1536 + b * 4], static_cast<std::uint32_t>(out.size() / 512));
        out.insert(out.end(), bm.begin(), bm.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    out.insert(out.end(), foot.begin(), foot.end());
    return out;
}

// Seeds: a FAT16 disk of 4 MB in fixed and dynamic VHDs that qemu-img made,
// empty ones that qemu-img created, a fixed VHD of --new-disk, and a
// dynamic VHD of 4 KB blocks over a disk of the formatter; each with writes
// into blocks allocated and not, across block boundaries and at the end.
// Empty (a failing test) when a tool fails.
inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    std::string dir = fuzzing::scratch("vhd-seed");
    std::string raw = dir + ".img", vhd = dir + ".vhd";
    struct Gone {
        std::string path;
        ~Gone() { ::unlink(path.c_str()); }
    } gone_raw{raw}, gone_vhd{vhd};
    auto made = [&](const std::string& command) {
        ::unlink(vhd.c_str());
        Bytes b = sh(command) ? fuzzing::read_file(vhd) : Bytes{};
        ::unlink(vhd.c_str());
        if (b.empty()) std::fprintf(stderr, "vhd seeds: %s failed\n", command.c_str());
        return b;
    };
    Bytes disk = fat16_disk(8192);
    if (disk.empty() || !fuzzing::write_file(raw, disk)) {
        std::fprintf(stderr, "vhd seeds: mkfs.fat failed\n");
        return {};
    }
    std::vector<Write> writes = {{4000, 200}, {8190, 8}, {100, 3}, {8191, 1}, {0x7FFFFF, 1}};
    for (const char* sub : {"fixed", "dynamic"}) {
        std::string to = "-O vpc -o subformat=" + std::string(sub);
        Bytes b = made("qemu-img convert -f raw " + to + " '" + raw + "' '" + vhd + "'");
        if (b.empty()) return {};
        // A dynamic VHD's copy of its footer follows the footer's changes.
        std::uint8_t copy = std::string(sub) == "dynamic" ? 2 : 0;
        out.push_back(describe(b, 1 | copy | 4 << 2, writes));
        b = made("qemu-img create -q -f vpc -o subformat=" + std::string(sub) + " '" + vhd + "' 1M");
        if (b.empty()) return {};
        out.push_back(describe(b, 1 | copy, {{0, 1}, {1000, 100}, {2047, 1}}));
    }
    ::unlink(raw.c_str());
    std::string error;
    ::unlink(vhd.c_str());
    if (!pc::create_disk_image(vhd, 4u << 20, error)) {
        std::fprintf(stderr, "vhd seeds: %s\n", error.c_str());
        return {};
    }
    Bytes fixed = fuzzing::read_file(vhd);
    ::unlink(vhd.c_str());
    out.push_back(describe(fixed, 1 | 16 << 2, writes));
    // The formatter's disk of 2016 sectors, in blocks of 8 sectors.
    if (!pc::create_disk_image(raw, 1u << 20, error)) {
        std::fprintf(stderr, "vhd seeds: %s\n", error.c_str());
        return {};
    }
    Bytes small = fuzzing::read_file(raw);
    ::unlink(raw.c_str());
    small.resize(2016 * 512);
    Bytes blocks = dynamic_vhd(small, 4096, {2, 16, 63});
    out.push_back(describe(blocks, 1 | 2 | 8 << 2, {{3, 9}, {70, 1}, {1500, 40}, {2015, 1}}));
    return out;
}

}  // namespace vhd_fuzz

// An independent reading of a FAT12/FAT16 file system in an image file, for
// the harnesses' checks: the boot sector's layout, FAT copy 1, the chain of a
// file found by its path, and the map of physical runs that the chain must
// give under a BIOS geometry. It shares no code with the emulated DOS or the
// program's own reader.
#pragma once

#include "fuzz/fuzz_common.h"

#include <cctype>
#include <optional>

namespace fuzzing {

struct Fragment {
    std::uint16_t cx = 0, dx = 0, sectors = 0;
    bool operator==(const Fragment&) const = default;
};

class FatView {
public:
    // The file system whose boot sector is sector `start` of `image`.
    FatView(const std::string& image, std::uint64_t start) : start_(start) {
        fd_ = ::open(image.c_str(), O_RDONLY);
        Bytes b = read(0, 1);
        if (b.size() < 512 || le16(&b[11]) != 512) return;
        spc = b[13];
        reserved = le16(&b[14]);
        nfats = b[16];
        root_entries = le16(&b[17]);
        total = le16(&b[19]) ? le16(&b[19]) : le32(&b[32]);
        fat_sectors = le16(&b[22]);
        if (!spc || (spc & (spc - 1)) || !reserved || !nfats || !root_entries || !fat_sectors) return;
        root_start = reserved + nfats * fat_sectors;
        data_start = root_start + (root_entries * 32 + 511) / 512;
        if (total <= data_start) return;
        clusters = (total - data_start) / spc;
        fat12 = clusters < 4085;
        fat = read(reserved, fat_sectors);
        ok = fat.size() == fat_sectors * 512u;
    }
    ~FatView() {
        if (fd_ >= 0) ::close(fd_);
    }
    FatView(const FatView&) = delete;
    FatView& operator=(const FatView&) = delete;

    bool ok = false;
    std::uint32_t spc = 0, reserved = 0, nfats = 0, root_entries = 0, total = 0, fat_sectors = 0;
    std::uint32_t root_start = 0, data_start = 0, clusters = 0;
    bool fat12 = false;
    Bytes fat;   // copy 1

    Bytes read(std::uint64_t sector, std::uint32_t count) const {
        Bytes out(std::size_t{count} * 512);
        if (fd_ < 0 || ::pread(fd_, out.data(), out.size(), static_cast<off_t>((start_ + sector) * 512)) !=
                           static_cast<ssize_t>(out.size()))
            return {};
        return out;
    }
    std::uint32_t cluster_sector(std::uint32_t c) const { return data_start + (c - 2) * spc; }

    // FAT entry of cluster c in copy 1, widened to 16 bits (FF8h-FFFh become
    // FFF8h-FFFFh).
    std::uint32_t entry(std::uint32_t c) const {
        if (fat12) {
            std::size_t at = c * 3 / 2;
            if (at + 1 >= fat.size()) return 0xFFF7;
            std::uint32_t w = le16(&fat[at]), e = c & 1 ? w >> 4 : w & 0xFFF;
            return e >= 0xFF0 ? e | 0xF000 : e;
        }
        std::size_t at = std::size_t{c} * 2;
        return at + 1 < fat.size() ? le16(&fat[at]) : 0xFFF7;
    }

    // The clusters of the chain from `first`; nullopt when it is not a sound
    // chain (it leaves the drive, meets a free, bad or reserved entry, or
    // runs in a circle).
    std::optional<std::vector<std::uint32_t>> chain(std::uint32_t first) const {
        std::vector<std::uint32_t> out;
        std::vector<bool> seen(clusters + 2, false);
        for (std::uint32_t c = first;;) {
            if (c < 2 || c >= clusters + 2 || seen[c]) return std::nullopt;
            seen[c] = true;
            out.push_back(c);
            std::uint32_t n = entry(c);
            if (n >= 0xFFF8) return out;
            c = n;
        }
    }

    struct Entry {
        std::uint8_t attr = 0;
        std::uint32_t first = 0, size = 0;
        std::uint16_t date = 0;   // of the last write
    };
    // The entry of a file or directory by its path from the root ("\A\B.C",
    // any case); nullopt when a component is missing. Root entries past the
    // boot sector's count are not looked at, nor entries past a directory's
    // end mark.
    std::optional<Entry> find(const std::string& path) const {
        std::vector<std::string> parts;
        std::string cur;
        for (char ch : path) {
            if (ch == '\\') {
                if (!cur.empty()) parts.push_back(cur);
                cur.clear();
            } else {
                cur += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        if (!cur.empty()) parts.push_back(cur);
        if (parts.empty()) return std::nullopt;
        std::uint32_t dir = 0;
        Entry found;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto e = lookup(dir, name11(parts[i]));
            if (!e) return std::nullopt;
            found = *e;
            if (i + 1 < parts.size()) {
                if (!(e->attr & 0x10)) return std::nullopt;
                dir = e->first;
            }
        }
        return found;
    }

    static std::string name11(const std::string& name) {
        std::string out(11, ' ');
        std::size_t dot = name.find('.');
        std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        for (std::size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
        for (std::size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
        return out;
    }

private:
    std::optional<Entry> lookup(std::uint32_t dir, const std::string& name) const {
        Bytes bytes;
        if (dir == 0) {
            bytes = read(root_start, (root_entries * 32 + 511) / 512);
            bytes.resize(std::min<std::size_t>(bytes.size(), root_entries * 32u));
        } else {
            auto ch = chain(dir);
            if (!ch) return std::nullopt;
            for (std::uint32_t c : *ch) {
                Bytes b = read(cluster_sector(c), spc);
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        }
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const std::uint8_t* e = &bytes[at];
            if (e[0] == 0) break;
            if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
            if (std::memcmp(e, name.data(), 11) == 0)
                return Entry{e[11], le16(e + 26), le32(e + 28), static_cast<std::uint16_t>(le16(e + 24))};
        }
        return std::nullopt;
    }

    int fd_ = -1;
    std::uint64_t start_ = 0;
};

// The INT 13h registers of an LBA under a geometry; false beyond cylinder
// 1023 (or the disk), where no INT 13h call reaches.
inline bool chs_registers(const pc::Geometry& g, std::uint64_t lba, int bios, std::uint16_t& cx, std::uint16_t& dx) {
    if (!g.heads || !g.sectors) return false;
    std::uint64_t c = lba / (std::uint64_t{g.heads} * g.sectors);
    std::uint32_t h = static_cast<std::uint32_t>(lba / g.sectors % g.heads), s = static_cast<std::uint32_t>(lba % g.sectors) + 1;
    if (c > 1023 || c >= g.cylinders) return false;
    cx = static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 2 & 0xC0) | s);
    dx = static_cast<std::uint16_t>(h << 8 | (bios & 0xFF));
    return true;
}

// The map a chain must give: runs of physically consecutive clusters, cut
// wherever the file's running sector count reaches a multiple of 64 at the
// end of a cluster, each with the registers of its first sector. nullopt
// when it needs more than `max_fragments` runs or a run begins where INT 13h
// cannot reach.
inline std::optional<std::vector<Fragment>> expected_map(const FatView& v, const std::vector<std::uint32_t>& chain,
                                                         std::uint64_t part_start, const pc::Geometry& g, int bios,
                                                         std::size_t max_fragments = 370) {
    std::vector<Fragment> out;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < chain.size();) {
        Fragment f;
        if (out.size() == max_fragments ||
            !chs_registers(g, part_start + v.cluster_sector(chain[i]), bios, f.cx, f.dx))
            return std::nullopt;
        std::uint32_t length = v.spc;
        std::size_t j = i;
        while (j + 1 < chain.size() && chain[j + 1] == chain[j] + 1 && (total + length) % 64 != 0) {
            ++j;
            length += v.spc;
        }
        f.sectors = static_cast<std::uint16_t>(length);
        total += length;
        out.push_back(f);
        i = j + 1;
    }
    return out;
}

// Map `n` (1 or 2) of a ZEM.CFG as the resident ZEM reads it: at 91, and the
// second right after the first; nullopt when the file does not hold it whole.
inline std::optional<std::vector<Fragment>> stored_map(const Bytes& cfg, int n) {
    if (cfg.size() < 93) return std::nullopt;
    std::size_t at = 91;
    if (n == 2) at += le16(&cfg[89]);
    if (at + 2 > cfg.size()) return std::nullopt;
    std::size_t count = le16(&cfg[at]);
    if (at + 2 + 6 * count > cfg.size()) return std::nullopt;
    std::vector<Fragment> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* f = &cfg[at + 2 + 6 * i];
        out.push_back({static_cast<std::uint16_t>(le16(f)), static_cast<std::uint16_t>(le16(f + 2)),
                       static_cast<std::uint16_t>(le16(f + 4))});
    }
    return out;
}

}  // namespace fuzzing

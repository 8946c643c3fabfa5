// The image file map and the logical-to-physical translation over random
// geometries and chains: a hard disk whose BIOS geometry, partition start,
// FAT type, cluster size and DOS version come from the input, holding
// ZEM1.IMG (in the root or in a subdirectory) on a chain the input lays out,
// perhaps damaged. Read_subs and map_file map it; the map must be exactly
// the one an independent reading of the chain gives under that geometry, or
// map_file must say that it has none (0 sectors). When nothing stands in the
// way (a sound chain the reader can follow, at most 370 runs, every run
// within cylinder 1023), the map must be made.
//
// Input: byte 0 flags (bit 0 FAT16; bits 1-3 log2 sectors per cluster; bit 4
// two FATs; bit 5 DOS 3.30; bit 6 the file in a subdirectory), byte 1 heads
// - 1, byte 2 sectors per track (0 is 63), bytes 3-5 the partition start,
// bytes 6-7 the cluster count, byte 8 damage (0 none; 1 a circle; 2 a link
// to a free cluster; 3 no end mark; 4 a link beyond the drive); then pairs
// (run length, gap) lay out the chain from cluster 3 on.
#pragma once

#include "app/app.h"
#include "fuzz/fat_oracle.h"

namespace map_fuzz {

using fuzzing::Bytes;
using fuzzing::put16;
using fuzzing::put32;

struct Layout {
    bool fat16 = false, two_fats = false, dos3 = false, in_dir = false;
    std::uint32_t spc = 1, heads = 16, spt = 63, start = 63, clusters = 0;
    std::uint32_t reserved = 1, root_entries = 64, fat_sectors = 0, data = 0, total = 0;
    std::uint32_t nfats() const { return two_fats ? 2 : 1; }
};

inline void chs_field(std::uint8_t* f, const Layout& l, std::uint64_t lba) {
    std::uint64_t c = lba / (l.heads * l.spt);
    std::uint32_t h = static_cast<std::uint32_t>(lba / l.spt % l.heads), s = static_cast<std::uint32_t>(lba % l.spt) + 1;
    if (c > 1023) {   // beyond what the field holds: the usual 1023/254/63
        c = 1023;
        h = l.heads - 1;
        s = l.spt;
    }
    f[0] = static_cast<std::uint8_t>(h);
    f[1] = static_cast<std::uint8_t>((c >> 2 & 0xC0) | s);
    f[2] = static_cast<std::uint8_t>(c);
}

inline void set_fat(Bytes& fat, bool fat16, std::uint32_t c, std::uint32_t v) {
    if (fat16) {
        put16(&fat[2 * c], v);
        return;
    }
    std::size_t at = c * 3 / 2;
    std::uint32_t w = fuzzing::le16(&fat[at]);
    w = c & 1 ? (w & 0x000F) | (v & 0xFFF) << 4 : (w & 0xF000) | (v & 0xFFF);
    put16(&fat[at], w);
}

inline Bytes dir_entry(const char* name11, std::uint8_t attr, std::uint32_t cluster, std::uint32_t size) {
    Bytes e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    put16(&e[26], cluster);
    put32(&e[28], size);
    return e;
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return "";
    Layout l;
    l.fat16 = data[0] & 1;
    l.spc = 1u << ((data[0] >> 1) & 7);
    l.two_fats = data[0] & 0x10;
    l.dos3 = data[0] & 0x20;
    l.in_dir = data[0] & 0x40;
    l.heads = 1 + data[1];
    l.spt = data[2] % 64 ? data[2] % 64 : 63;
    l.start = 1 + (data[3] | data[4] << 8 | (data[5] & 3) << 16);   // up to 256K sectors in
    std::uint32_t n = data[6] | data[7] << 8;
    l.clusters = l.fat16 ? 4085 + n % 30000 : 16 + n % 4062;
    if (l.spc == 128 && l.fat16) l.spc = 64;   // keep the image within 4 GB
    int damage = data[8] % 5;
    std::uint32_t entries = l.clusters + 2;
    l.fat_sectors = ((l.fat16 ? entries * 2 : (entries * 3 + 1) / 2) + 511) / 512;
    l.data = l.reserved + l.nfats() * l.fat_sectors + l.root_entries * 32 / 512;
    l.total = l.data + l.clusters * l.spc;

    // The chain: cluster 2 is the subdirectory (when there is one); the file
    // from cluster 3, in runs with gaps, at most 1500 clusters.
    std::vector<std::uint32_t> chain;
    std::vector<bool> used(entries, false);
    used[2] = true;
    std::uint32_t c = 3;
    for (std::size_t at = 9; at + 1 < size && chain.size() < 1500; at += 2) {
        std::uint32_t run = 1 + data[at] % 64;
        int gap = static_cast<std::int8_t>(data[at + 1]);
        for (std::uint32_t k = 0; k < run && chain.size() < 1500; ++k) {
            while (c < entries && used[c]) ++c;
            if (c >= entries) break;
            used[c] = true;
            chain.push_back(c++);
        }
        std::int64_t next = static_cast<std::int64_t>(c) + gap;
        c = next < 3 || next >= entries ? 3 : static_cast<std::uint32_t>(next);
    }
    if (chain.empty()) chain.push_back(3);

    Bytes fat(l.fat_sectors * 512, 0);
    set_fat(fat, l.fat16, 0, 0xFFF8);
    set_fat(fat, l.fat16, 1, 0xFFFF);
    set_fat(fat, l.fat16, 2, 0xFFFF);
    for (std::size_t i = 0; i < chain.size(); ++i)
        set_fat(fat, l.fat16, chain[i], i + 1 < chain.size() ? chain[i + 1] : 0xFFFF);
    std::uint32_t last = chain.back();
    if (damage == 1) set_fat(fat, l.fat16, last, chain.front());
    if (damage == 2) {
        std::uint32_t free_c = 3;
        while (free_c < entries && used[free_c]) ++free_c;
        if (free_c < entries) set_fat(fat, l.fat16, last, free_c);
    }
    if (damage == 3) set_fat(fat, l.fat16, last, 0);
    if (damage == 4) set_fat(fat, l.fat16, last, entries + 5);

    Bytes boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::memcpy(&boot[3], "FUZZMAP ", 8);
    put16(&boot[11], 512);
    boot[13] = static_cast<std::uint8_t>(l.spc);
    put16(&boot[14], l.reserved);
    boot[16] = static_cast<std::uint8_t>(l.nfats());
    put16(&boot[17], l.root_entries);
    if (l.total < 65536) put16(&boot[19], l.total); else put32(&boot[32], l.total);
    boot[21] = 0xF8;
    put16(&boot[22], l.fat_sectors);
    put16(&boot[24], l.spt);
    put16(&boot[26], l.heads);
    put32(&boot[28], l.start);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    Bytes mbr(512, 0);
    std::uint8_t* p = &mbr[0x1BE];
    p[0] = 0x80;
    chs_field(p + 1, l, l.start);
    p[4] = !l.fat16 ? 0x01 : l.total < 65536 ? 0x04 : 0x06;
    chs_field(p + 5, l, std::uint64_t{l.start} + l.total - 1);
    put32(p + 8, l.start);
    put32(p + 12, l.total);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::uint32_t cluster_bytes = l.spc * 512;
    std::uint32_t file_bytes = static_cast<std::uint32_t>(chain.size()) * cluster_bytes;
    Bytes root(l.root_entries * 32, 0), subdir;
    Bytes img = dir_entry("ZEM1    IMG", 0x26, chain.front(), file_bytes);
    if (l.in_dir) {
        Bytes e = dir_entry("SAVE       ", 0x10, 2, 0);
        std::copy(e.begin(), e.end(), root.begin());
        subdir.assign(cluster_bytes, 0);
        Bytes dot = dir_entry(".          ", 0x10, 2, 0), dotdot = dir_entry("..         ", 0x10, 0, 0);
        std::copy(dot.begin(), dot.end(), subdir.begin());
        std::copy(dotdot.begin(), dotdot.end(), subdir.begin() + 32);
        std::copy(img.begin(), img.end(), subdir.begin() + 64);
    } else {
        std::copy(img.begin(), img.end(), root.begin());
    }

    static const std::string path = fuzzing::scratch("map") + ".img";
    std::uint64_t disk_sectors = std::uint64_t{l.start} + l.total;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "cannot create " + path;
    bool ok = ::ftruncate(fd, static_cast<off_t>(disk_sectors * 512)) == 0;
    auto put = [&](std::uint64_t sector, const Bytes& b) {
        ok = ok && ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(b.size());
    };
    put(0, mbr);
    put(l.start, boot);
    for (std::uint32_t k = 0; k < l.nfats(); ++k) put(l.start + l.reserved + k * l.fat_sectors, fat);
    put(l.start + l.reserved + l.nfats() * l.fat_sectors, root);
    if (l.in_dir) put(l.start + l.data, subdir);
    ::close(fd);
    if (!ok) return "cannot write " + path;

    fuzzing::reset_machine();
    pc::Machine& m = pc::machine();
    m.dos_major = l.dos3 ? 3 : 6;
    m.dos_minor = l.dos3 ? 30 : 22;
    use_stdout_only_ = 1;
    long_sect_flag = 0;
    crit_error_low = 0xFF;
    fuzzing::EnterFront front;
    m.front = &front;
    std::string error;
    if (!pc::attach_image(path, {}, error)) {
        m.front = nullptr;
        ::unlink(path.c_str());
        // Only a geometry the partition table cannot hold is refused.
        return error.find("impossible") != std::string::npos || error.find("contradicts") != std::string::npos
                   ? ""
                   : "the disk was refused: " + error;
    }
    pc::Geometry g = pc::disks().front().geometry;

    std::string failed;
    auto fail = [&](const std::string& what) {
        if (failed.empty()) failed = what;
    };
    file_map* fm = static_cast<file_map*>(farmalloc(sizeof(file_map)));
    fm->no_of_frags = 0;
    unsigned mapped = 0;
    const char* file = l.in_dir ? "C:\\SAVE\\ZEM1.IMG" : "C:\\ZEM1.IMG";
    if (Read_subs('C') == 1 && sub_count > 0) {
        int before = Logged_drive();
        mapped = map_file(file, fm);
        if (Logged_drive() != before) fail("map_file left another drive current");
    }
    m.front = nullptr;

    // What the chain must give.
    fuzzing::FatView v(path, l.start);
    auto entry = v.find(l.in_dir ? "\\SAVE\\ZEM1.IMG" : "\\ZEM1.IMG");
    auto sound = entry ? v.chain(entry->first) : std::nullopt;
    auto want = sound ? fuzzing::expected_map(v, *sound, l.start, g, 0x80) : std::nullopt;
    if (mapped != 0) {
        if (!want) {
            fail("a map of " + std::to_string(mapped) + " sectors for a chain that has none");
        } else {
            std::uint32_t total = static_cast<std::uint32_t>(sound->size()) * l.spc;
            if (mapped != total) fail("mapped " + std::to_string(mapped) + " of " + std::to_string(total) + " sectors");
            std::vector<fuzzing::Fragment> got;
            for (unsigned i = 0; i < fm->no_of_frags && i < kMaxFragments; ++i)
                got.push_back({fm->frag[i].Int13CX, fm->frag[i].Int13DX, fm->frag[i].no_of_sectors});
            if (got != *want) fail("the map differs from the chain's");
        }
    }
    // Nothing in the way: the reader can read the drive (a cluster buffer
    // within a block; under DOS 3.30 16-bit sector numbers and a byte of
    // sectors per FAT) and the chain is sound.
    bool readable = l.spc <= 64 && !(l.dos3 && (l.total > 0xFFF0 || l.fat_sectors > 255));
    if (readable && want && damage == 0 && mapped == 0) fail("no map of a sound chain");
    if (fm && fm->no_of_frags > kMaxFragments) fail("more fragments than the map holds");

    farfree(fm);
    farfree(fat_table);
    farfree(fat_jump_);
    Free_fat_rank_();
    farfree(sub);
    fuzzing::forget_library_tables();
    if (m.heap_live != 0) fail("far-heap blocks left: " + std::to_string(m.heap_live));
    pc::detach_disks();
    ::unlink(path.c_str());
    return failed;
}

inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // FAT12, 4-sector clusters, 16/63, from 63: runs of 20 with gaps.
    out.push_back({0x04, 15, 63, 63, 0, 0, 0xE8, 0x03, 0, 20, 5, 20, 5, 20, 5, 30, 0});
    // FAT16 from sector 70000 (clusters past 65535), 255/63, in a directory.
    out.push_back({0x47, 254, 63, 0x70, 0x11, 0x01, 0x10, 0x27, 0, 63, 2, 63, 2, 63, 2, 63, 2});
    // Small geometry: cylinders beyond 1023; DOS 3.30.
    out.push_back({0x23, 1, 17, 63, 0, 0, 0x00, 0x0F, 0, 63, 0, 63, 0, 63, 0});
    // A circle, and 1-sector clusters with a run every other cluster.
    out.push_back({0x00, 15, 63, 63, 0, 0, 0xE8, 0x03, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    Bytes many = {0x00, 15, 63, 63, 0, 0, 0xA0, 0x0F, 0};
    for (int i = 0; i < 400; ++i) many.insert(many.end(), {0, 1});
    out.push_back(many);
    return out;
}

}  // namespace map_fuzz

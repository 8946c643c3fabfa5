// One run of the disk structures over a disk image made from fuzz input:
// the image is laid out from a few parameters and then patched byte for byte
// by the input, attached to the emulated PC, and read with Read_subs and
// Findall. The run checks what an independent reading of the same bytes
// says: which FAT copy must be accepted, every successor of that copy, the
// rank directory against the scan, and the shape of the tree. Shared by the
// libFuzzer target and the test that replays the kept inputs.
//
// Input: byte 0 flags (bit 0 FAT16; bits 1-3 log2 sectors per cluster, at
// most 64; bit 4 two FATs; bit 5 DOS 3.30 instead of 6.22; bit 6 the
// critical-error handler installed), bytes 1-2 the cluster count (within
// the range of the FAT type, small ones more often), byte 3 root entries / 16 - 1, byte 4 reserved
// sectors - 1; then patches: region (0 both FAT copies, 1 the second copy,
// 2 the root directory, 3 the data area), a 24-bit offset in the region, a
// length and the bytes.
#pragma once

#include "disk/disk.h"
#include "fuzz/fuzz_common.h"
#include "platform/disks/disks.h"
#include "screen/screen.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace dstruct_fuzz {

using fuzzing::EnterFront;   // every message answered with Enter

struct Layout {
    bool fat16 = false, two_fats = false, dos3 = false, trap = false;
    std::uint32_t spc = 1, clusters = 0, root_entries = 16, reserved = 1;
    std::uint32_t fat_sectors = 0, root_sectors = 0, data = 0, total = 0;
    std::uint32_t nfats() const { return two_fats ? 2 : 1; }
    std::uint32_t entries() const { return clusters + 2; }
};

inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Entry c of a FAT copy held in `fat`.
inline std::uint32_t entry_of(const std::vector<std::uint8_t>& fat, bool fat16, std::uint32_t c) {
    if (fat16) return fat[2 * c] | fat[2 * c + 1] << 8;
    std::uint32_t at = c * 3 / 2, w = fat[at] | fat[at + 1] << 8;
    return c & 1 ? w >> 4 : w & 0xFFF;
}

// What Fattable must answer for an entry.
inline std::uint16_t successor(bool fat16, std::uint32_t v) {
    if (v == 0) return 0;
    if (v >= (fat16 ? 0xFFF8u : 0xFF8u)) return 0xFFFF;
    if (v == (fat16 ? 0xFFF7u : 0xFF7u)) return 0xFFF7;
    return static_cast<std::uint16_t>(v);
}

// The test of a copy, made here from the raw entries: no successor beyond
// the drive below the bad mark, none of 1, none to itself, no two to one.
inline bool copy_passes(const std::vector<std::uint8_t>& fat, const Layout& l) {
    std::uint32_t e = l.entries(), bad = l.fat16 ? 0xFFF7 : 0xFF7;
    std::vector<bool> reached(e, false);
    for (std::uint32_t c = 2; c < e; ++c) {
        std::uint32_t raw = entry_of(fat, l.fat16, c), v = successor(l.fat16, raw);
        if ((v >= e && v < bad) || v == 1 || v == c) return false;
        if (v != 0 && v < e) {
            if (reached[v]) return false;
            reached[v] = true;
        }
    }
    return true;
}

inline std::uint32_t jumps_of(const std::vector<std::uint8_t>& fat, const Layout& l) {
    std::uint32_t n = 0;
    for (std::uint32_t c = 0; c < l.entries(); ++c) {
        std::uint32_t v = entry_of(fat, l.fat16, c);
        n += v != 0 && v < (l.fat16 ? 0xFFF8u : 0xFF8u) && v != c + 1;
    }
    return n;
}

// Rank directory and scan agree at cluster c, for counts and successors.
inline bool rank_agrees(std::uint16_t c) {
    std::uint16_t with = Fat_jump_count_(c), next = c < fatdisk.fat_entries ? Fattable(c) : 0;
    std::uint16_t* saved = fat_rank_;
    fat_rank_ = nullptr;
    std::uint16_t without = Fat_jump_count_(c), next_scan = c < fatdisk.fat_entries ? Fattable(c) : 0;
    fat_rank_ = saved;
    return with == without && next == next_scan;
}

inline void release_library() {
    farfree(fat_table);
    fat_table = nullptr;
    farfree(fat_jump_);
    fat_jump_ = nullptr;
    Free_fat_rank_();
    farfree(sub);
    sub = nullptr;
    sub_count = 0;
}

// Runs one input with the image at `path`. "" when every check held, else
// what failed.
inline std::string run_one(const std::uint8_t* data, std::size_t size, const std::string& path) {
    if (size < 5) return "";
    Layout l;
    l.fat16 = data[0] & 1;
    l.spc = 1u << std::min(6, (data[0] >> 1) & 7);
    l.two_fats = data[0] & 0x10;
    l.dos3 = data[0] & 0x20;
    l.trap = data[0] & 0x40;
    std::uint32_t n = data[1] | data[2] << 8;
    // Small FAT16s more often than large ones (they run faster); n = FFFFh
    // still gives the largest.
    l.clusters = l.fat16 ? 4085 + static_cast<std::uint32_t>(std::uint64_t{n} * n * (65524 - 4085) / (65535u * 65535u))
                         : 1 + n % 4084;
    l.root_entries = (data[3] % 32 + 1) * 16;
    l.reserved = 1 + data[4] % 8;
    std::uint32_t fat_bytes = l.fat16 ? l.entries() * 2 : (l.entries() * 3 + 1) / 2;
    l.fat_sectors = (fat_bytes + 511) / 512;
    l.root_sectors = l.root_entries * 32 / 512;
    l.data = l.reserved + l.nfats() * l.fat_sectors + l.root_sectors;
    l.total = l.data + l.clusters * l.spc;

    // The layout, then the patches.
    std::vector<std::uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "FUZZFAT ", 8);
    put16(&boot[11], 512);
    boot[13] = static_cast<std::uint8_t>(l.spc);
    put16(&boot[14], l.reserved);
    boot[16] = static_cast<std::uint8_t>(l.nfats());
    put16(&boot[17], l.root_entries);
    if (l.total < 65536) put16(&boot[19], l.total); else put32(&boot[32], l.total);
    boot[21] = 0xF8;
    put16(&boot[22], l.fat_sectors);
    put16(&boot[24], 63);
    put16(&boot[26], 255);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::vector<std::uint8_t> fat1(l.fat_sectors * 512, 0), root(l.root_sectors * 512, 0);
    fat1[0] = 0xF8;
    fat1[1] = 0xFF;
    fat1[2] = 0xFF;
    if (l.fat16) fat1[3] = 0xFF;
    struct Patch {
        std::uint32_t offset;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Patch> data_patches, copy2_patches;
    for (std::size_t at = 5; at + 5 <= size;) {
        int region = data[at] % 4;
        std::uint32_t offset = data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16;
        std::size_t len = std::min<std::size_t>(data[at + 4], size - at - 5);
        const std::uint8_t* bytes = data + at + 5;
        at += 5 + len;
        if (region == 0 || region == 2) {
            std::vector<std::uint8_t>& into = region == 0 ? fat1 : root;
            for (std::size_t i = 0; i < len; ++i) into[(offset + i) % into.size()] = bytes[i];
        } else {
            (region == 1 ? copy2_patches : data_patches).push_back({offset, std::vector<std::uint8_t>(bytes, bytes + len)});
        }
    }
    std::vector<std::uint8_t> fat2 = fat1;
    for (const Patch& p : copy2_patches)
        for (std::size_t i = 0; i < p.bytes.size(); ++i) fat2[(p.offset + i) % fat2.size()] = p.bytes[i];

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "cannot create " + path;
    bool ok = ::ftruncate(fd, static_cast<off_t>(l.total) * 512) == 0;
    auto put = [&](std::uint64_t sector, const std::uint8_t* p, std::size_t n) {
        ok = ok && ::pwrite(fd, p, n, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(n);
    };
    put(0, boot.data(), boot.size());
    put(l.reserved, fat1.data(), fat1.size());
    if (l.two_fats) put(l.reserved + l.fat_sectors, fat2.data(), fat2.size());
    put(l.reserved + l.nfats() * l.fat_sectors, root.data(), root.size());
    std::uint64_t data_bytes = std::uint64_t{l.clusters} * l.spc * 512;
    for (const Patch& p : data_patches) {
        // In runs up to the end of the data area, then round to its start.
        std::uint64_t at = p.offset % data_bytes;
        for (std::size_t done = 0; done < p.bytes.size();) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.bytes.size() - done, data_bytes - at));
            ok = ok && ::pwrite(fd, p.bytes.data() + done, n, static_cast<off_t>(std::uint64_t{l.data} * 512 + at)) ==
                           static_cast<ssize_t>(n);
            done += n;
            at = 0;
        }
    }
    ::close(fd);
    if (!ok) return "cannot write " + path;

    // The machine for this run.
    pc::Machine& m = pc::machine();
    m.dos_major = l.dos3 ? 3 : 6;
    m.dos_minor = l.dos3 ? 30 : 22;
    m.stdout_text.clear();
    m.keys.clear();
    EnterFront front;
    m.front = &front;
    use_stdout_only_ = 1;
    long_sect_flag = 0;
    crit_error_low = 0xFF;
    std::string error, failed;
    if (!pc::attach_image(path, {}, error)) {
        m.front = nullptr;
        return "the image was refused: " + error;
    }
    char letter = pc::drives().front().letter;
    if (l.trap) Trap();

    int r = Read_subs(letter);
    auto fail = [&](const std::string& what) {
        if (failed.empty()) failed = what;
    };

    // The outcome an independent reading predicts, where every read of the
    // FAT reaches the image: below DOS 3.31 the packet form does not exist,
    // and DOS 3.x gives sectors per FAT as a byte.
    bool long_form = std::uint64_t{l.entries()} * l.spc + l.data - 2 * l.spc > 0xFFF0;
    bool readable = !(l.dos3 && long_form) && !(l.dos3 && l.fat_sectors > 255);
    if (l.dos3 && long_form && r != -1) fail("DOS 3.30 cannot read this drive, Read_subs gave " + std::to_string(r));
    if (readable) {
        int expect_copy = 0;
        bool room = true;
        for (std::uint32_t copy = 1; copy <= l.nfats() && !expect_copy && room; ++copy) {
            const std::vector<std::uint8_t>& f = copy == 1 ? fat1 : fat2;
            // Beyond 32747 jump clusters the jump table is larger than a block.
            if (jumps_of(f, l) + 20 > 32767) room = false;
            else if (copy_passes(f, l)) expect_copy = static_cast<int>(copy);
        }
        if (r != 1) fail("Read_subs gave " + std::to_string(r));
        if (fatdisk.fat_ok != expect_copy)
            fail("copy " + std::to_string(fatdisk.fat_ok) + " accepted, not " + std::to_string(expect_copy));
        if (expect_copy && fatdisk.fat_ok == expect_copy) {
            const std::vector<std::uint8_t>& f = expect_copy == 1 ? fat1 : fat2;
            for (std::uint32_t c = 2; c < l.entries() && failed.empty(); ++c)
                if (Fattable(static_cast<std::uint16_t>(c)) != successor(l.fat16, entry_of(f, l.fat16, c)))
                    fail("successor of cluster " + std::to_string(c));
        }
    }
    if (fat_table && fatdisk.fat_entries) {
        // The rank directory against the scan (which costs in proportion to
        // the cluster): everywhere on small FATs; on large ones at the first
        // and last cluster of some blocks, at the end, and at a spread of
        // clusters chosen by the input.
        std::uint32_t e = fatdisk.fat_entries;
        std::vector<std::uint32_t> at;
        if (e <= 1024) {
            for (std::uint32_t c = 0; c <= e; ++c) at.push_back(c);
        } else {
            std::uint32_t x = 2166136261u;
            for (std::size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 16777619u;
            for (int i = 0; i < 16; ++i) {
                x = x * 1103515245u + 12345u;
                std::uint32_t c = (x >> 8) % (e + 1), block = c / kRankBlock * kRankBlock;
                at.insert(at.end(), {c, block, block + kRankBlock - 1});
            }
            at.insert(at.end(), {0, 255, 256, e - 1, e});
        }
        for (std::uint32_t c : at)
            if (c <= e && failed.empty() && !rank_agrees(static_cast<std::uint16_t>(c)))
                fail("rank and scan differ at " + std::to_string(c));
    }

    // The tree, and the search in each of its first directories.
    if (sub && sub_count == 0) fail("a table without records");
    if (!sub && sub_count) fail("records without a table");
    for (std::uint16_t i = 1; i < sub_count && failed.empty(); ++i) {
        if (sub[i].parent >= i) fail("a parent after its child");
        if (!std::memchr(sub[i].name, 0, sizeof sub[i].name)) fail("a name without its end");
    }
    for (std::uint16_t i = 0; i < sub_count && i < 16 && failed.empty(); ++i) {
        std::string p;
        for (std::uint16_t d = i; d != 0; d = sub[d].parent) p = "\\" + std::string(sub[d].name) + p;
        for (int mask : {0x37, 0xFF}) {
            f_entry* found = Findall((p + "\\*.*").c_str(), mask);
            if (findall_matches_ > 2699) fail("more matches than the table holds");
            for (std::uint16_t k = 0; found && k < findall_matches_; ++k) {
                // The path walk may stop at an earlier directory of the same name.
                if (found[k].parent < 0 || found[k].parent > i) fail("a match outside the directory searched");
            }
            farfree(found);
        }
    }

    if (l.trap) Untrap();
    release_library();
    pc::detach_disks();
    m.front = nullptr;
    if (m.heap_live != 0) fail("far-heap blocks left: " + std::to_string(m.heap_live));
    m.heap_live = 0;
    m.heap_used = 0;
    ::unlink(path.c_str());
    return failed;
}

// Inputs to start from: a tree with fragmented files, a cycle, a cross-link
// in the first copy, a large FAT16 with a directory far up.
inline std::vector<std::vector<std::uint8_t>> seed_inputs() {
    std::vector<std::vector<std::uint8_t>> seeds;
    auto patch = [](std::vector<std::uint8_t>& in, int region, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        in.push_back(static_cast<std::uint8_t>(region));
        in.push_back(static_cast<std::uint8_t>(offset));
        in.push_back(static_cast<std::uint8_t>(offset >> 8));
        in.push_back(static_cast<std::uint8_t>(offset >> 16));
        in.push_back(static_cast<std::uint8_t>(bytes.size()));
        in.insert(in.end(), bytes.begin(), bytes.end());
    };
    auto dir_entry = [](const char* name11, std::uint8_t attr, std::uint16_t cluster) {
        std::vector<std::uint8_t> e(32, 0);
        std::memcpy(e.data(), name11, 11);
        e[11] = attr;
        e[26] = static_cast<std::uint8_t>(cluster);
        e[27] = static_cast<std::uint8_t>(cluster >> 8);
        e[28] = 1;
        return e;
    };
    auto fat16_chain = [](std::vector<std::uint16_t> links) {
        std::vector<std::uint8_t> b;
        for (std::uint16_t v : links) {
            b.push_back(static_cast<std::uint8_t>(v));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return b;
    };
    for (int variant = 0; variant < 4; ++variant) {
        bool fat16 = variant != 0;
        std::vector<std::uint8_t> in = {static_cast<std::uint8_t>((fat16 ? 1 : 0) | 0x10 | (variant == 3 ? 0x40 : 0)),
                                        static_cast<std::uint8_t>(variant == 2 ? 0xFF : 100),
                                        static_cast<std::uint8_t>(variant == 2 ? 0xFF : 0),
                                        1, 0};
        // Root: DOS (cluster 2), UTIL (3); UTIL holds BIN (4) and a file on 5, 6, 9.
        std::vector<std::uint8_t> root;
        for (auto& e : {dir_entry("DOS        ", 0x10, 2), dir_entry("UTIL       ", 0x10, 3),
                        dir_entry("ZEM1    IMG", 0x20, 7)})
            root.insert(root.end(), e.begin(), e.end());
        patch(in, 2, 0, root);
        std::uint32_t cluster_bytes = 512u << std::min(6, (in[0] >> 1) & 7);
        std::vector<std::uint8_t> util;
        for (auto& e : {dir_entry(".          ", 0x10, 3), dir_entry("..         ", 0x10, 0),
                        dir_entry("BIN        ", 0x10, 4), dir_entry("TOOL    EXE", 0x20, 5)})
            util.insert(util.end(), e.begin(), e.end());
        patch(in, 3, (3 - 2) * cluster_bytes, util);
        if (fat16) {
            // 2 end, 3 end, 4 end, 5 -> 6 -> 9 end, 7 -> 8 end.
            std::vector<std::uint16_t> links = {0xFFFF, 0xFFFF, 0xFFFF, 6, 9, 8, 0xFFFF, 0xFFFF};
            if (variant == 2) links[1] = 10;   // UTIL 3 -> 10 -> 3: a cycle
            patch(in, 0, 4, fat16_chain(links));
            if (variant == 2) patch(in, 0, 20, fat16_chain({3}));
            if (variant == 3) patch(in, 0, 16, fat16_chain({9}));   // 7 -> 9 and 6 -> 9 in both
            if (variant == 1) patch(in, 1, 16, fat16_chain({0xFFF7}));   // copy 2: 7 bad
        } else {
            // 12-bit: entries 2-9 as above, packed.
            patch(in, 0, 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x6F, 0x00, 0x09, 0x80, 0x00, 0xFF, 0xFF, 0xFF});
        }
        seeds.push_back(in);
    }
    return seeds;
}

// The harness's entry points as the other targets have them.
inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    static const std::string path = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR"))
                                                                                     : std::string("/tmp")) +
                                    "/zem-fuzz-dstruct-" + std::to_string(::getpid()) + ".img";
    return run_one(data, size, path);
}
inline std::vector<std::vector<std::uint8_t>> seeds() { return seed_inputs(); }

}  // namespace dstruct_fuzz

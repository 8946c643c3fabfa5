#include "tests/support/disk_fixture.h"

#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace fixture {

namespace {

// Low byte first, as the disk structures need, whatever the host's own order: 0x12345678 is stored
// as 78 56 34 12.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills the three CHS bytes of a partition entry from a sector number. With 16 heads and 63
// sectors, sector 63 is cylinder 0, head 1, sector 1, stored as 01 01 00; sectors count from 1,
// the other two from 0.
void chs(std::uint8_t* f, std::uint32_t heads, std::uint32_t sectors, std::uint64_t lba) {
    std::uint64_t c = lba / (heads * sectors), h = (lba / sectors) % heads, s = lba % sectors + 1;
    // The field has ten bits for the cylinder. An address beyond that is stored as the last one it
    // can express: with 16/63 the bytes are 0F FF FF, and the LBA fields of the entry tell the
    // real place.
    if (c > 1023) {
        c = 1023;
        h = heads - 1;
        s = sectors;
    }
    f[0] = static_cast<std::uint8_t>(h);
    // Bits 8 and 9 of the cylinder share this byte with the sector number. For cylinder 600
    // (0x258) the shift gives 0x96 and the mask leaves 0x80; the low byte 0x58 follows in f[2].
    f[1] = static_cast<std::uint8_t>((c >> 2 & 0xC0) | s);
    f[2] = static_cast<std::uint8_t>(c);
}

}  // namespace

bool make_image(const std::string& path, const MkfsSpec& spec) {
    ::unlink(path.c_str());
    std::string opts = " -F " + std::to_string(spec.fat);
    if (spec.cluster) opts += " -s " + std::to_string(spec.cluster);
    if (spec.root_entries) opts += " -r " + std::to_string(spec.root_entries);
    if (!spec.label.empty()) opts += " -n " + quote(spec.label);
    if (spec.sector_size != 512) opts += " -S " + std::to_string(spec.sector_size);
    std::string out;
    // Here only a bare partition passes the geometry; a floppy keeps the one mkfs.fat picks, and
    // the partitioned case adds its own -g below.
    if (spec.bare) opts += " -g " + std::to_string(spec.heads) + "/" + std::to_string(spec.sectors);
    if (spec.floppy || spec.bare) {
        int rc = shell("mkfs.fat -C" + opts + " " + quote(path) + " " + std::to_string(spec.kb), &out);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }
    // Two 512-byte sectors to a KB, computed in 64 bits. With kb = 32768 and start = 63 the
    // partition has 65536 sectors and the image 65599.
    std::uint64_t part = std::uint64_t{spec.kb} * 2;
    std::uint64_t total = spec.start + part;
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        if (fd < 0) return false;
        std::uint8_t mbr[512] = {};
        std::uint8_t* e = mbr + 0x1BE;
        e[0] = 0x80;
        chs(e + 1, spec.heads, spec.sectors, spec.start);
        // Type 01 is FAT12, 04 is FAT16 with fewer than 65536 sectors, 06 is FAT16 from there on:
        // 32767 KB gives 65534 sectors and 04, 32768 KB gives 65536 and 06.
        e[4] = spec.fat == 12 ? 0x01 : part < 65536 ? 0x04 : 0x06;
        // The end address is inclusive, hence the last sector and not the one after it.
        chs(e + 5, spec.heads, spec.sectors, total - 1);
        put32(e + 8, spec.start);
        put32(e + 12, static_cast<std::uint32_t>(part));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        // Extending by ftruncate leaves a hole, so a large image takes hardly any space until
        // something is written to it.
        bool ok = ::ftruncate(fd, static_cast<off_t>(total * 512)) == 0 && ::pwrite(fd, mbr, 512, 0) == 512;
        ::close(fd);
        EXPECT_TRUE(ok);
        if (!ok) return false;
    }
    // The hidden-sector count (-h) must equal the partition's start, since boot code adds it to
    // the volume's own sector numbers. No -C here: the file exists already, and its MBR has to
    // survive.
    int rc = shell("mkfs.fat" + opts + " --offset=" + std::to_string(spec.start) + " -h " + std::to_string(spec.start) +
                       " -g " + std::to_string(spec.heads) + "/" + std::to_string(spec.sectors) + " " + quote(path) +
                       " " + std::to_string(spec.kb),
                   &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

// Sector 63 becomes "path@@32256". The product is taken in 64 bits because from sector 8388608 on
// it no longer fits in 32.
std::string mtools_image(const std::string& path, std::uint32_t start) {
    return start ? path + "@@" + std::to_string(std::uint64_t{start} * 512) : path;
}

// The settings stand before the command as environment assignments, so `args` must begin with the
// tool's name. It reaches the shell as it is; paths in it have to be quoted by the caller.
int mtools(const std::string& args, std::string* out) {
    return shell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 MTOOLSRC=/dev/null " + args, out);
}

// Expands ranges in the order printed: "<3-5> <9>" gives 3, 4, 5, 9. Text outside such brackets is
// ignored.
std::vector<std::uint32_t> mshowfat_clusters(const std::string& out) {
    std::vector<std::uint32_t> list;
    std::regex run("<(\\d+)(?:-(\\d+))?>");
    for (std::sregex_iterator it(out.begin(), out.end(), run), end; it != end; ++it) {
        // A lone number leaves the second group unmatched and counts as a range of one cluster.
        std::uint32_t a = std::stoul((*it)[1]), b = (*it)[2].matched ? std::stoul((*it)[2]) : a;
        for (std::uint32_t c = a; c <= b; ++c) list.push_back(c);
    }
    return list;
}

// The copy lands in a directory from temp_dir(), and removing both is up to the caller, as fsck
// does.
std::string extract_partition(const std::string& image, std::uint32_t start, std::uint64_t count) {
    std::string out = temp_dir() + "/part.img";
    int in = ::open(image.c_str(), O_RDONLY);
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(in, 0);
    EXPECT_GE(fd, 0);
    off_t base = static_cast<off_t>(std::uint64_t{start} * 512), len = static_cast<off_t>(count * 512);
    // The full length is set first, so parts that are skipped below, including a hole at the end,
    // read as zeros.
    EXPECT_EQ(::ftruncate(fd, len), 0);
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (pos < len) {
        // Jumps to the next data at or after this point. A negative result (no data up to the end
        // of the file) or data past the partition ends the copy.
        off_t data = ::lseek(in, base + pos, SEEK_DATA);
        if (data < 0 || data >= base + len) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // A data extent may run on into whatever follows the partition; the copy stops at the
        // partition's end.
        if (hole > base + len) hole = base + len;
        for (off_t at = data; at < hole;) {
            ssize_t n = ::pread(in, buf.data(), static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size()))), at);
            if (n <= 0) break;
            EXPECT_EQ(::pwrite(fd, buf.data(), static_cast<std::size_t>(n), at - base), n);
            at += n;
        }
        pos = hole - base;
    }
    ::close(in);
    ::close(fd);
    return out;
}

int fsck(const std::string& image, std::uint32_t start, std::string* out) {
    std::string target = image;
    if (start) {
        auto mbr = file_bytes(image, 0, 512);
        std::uint32_t count = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* e = mbr.data() + 0x1BE + 16 * i;
            std::uint32_t s = e[8] | e[9] << 8 | e[10] << 16 | static_cast<std::uint32_t>(e[11]) << 24;
            if (s == start) count = e[12] | e[13] << 8 | e[14] << 16 | static_cast<std::uint32_t>(e[15]) << 24;
        }
        EXPECT_NE(count, 0u) << "no partition at " << start;
        target = extract_partition(image, start, count);
    }
    int status = run({"fsck.fat", "-n", target}, out);
    if (target != image) {
        // The copy goes at once: the sweeps run fsck.fat thousands of times.
        ::unlink(target.c_str());
        ::rmdir(target.substr(0, target.rfind('/')).c_str());
    }
    return status;
}

// Takes the layout from the boot sector, then writes the data clusters, the FAT copies and last
// the directory entry. The size of the runs and the state of their clusters are checked before the
// first write.
bool place_file(const std::string& image, std::uint32_t start, const std::string& name,
                const std::vector<std::uint8_t>& data, const std::vector<Run>& runs, std::uint8_t attr) {
    std::uint64_t base = std::uint64_t{start} * 512;
    auto boot = file_bytes(image, base, 512);
    if (boot.size() < 512) {
        ADD_FAILURE() << "no boot sector";
        return false;
    }
    auto u16 = [&](int at) { return static_cast<std::uint32_t>(boot[at] | boot[at + 1] << 8); };
    std::uint32_t bps = u16(11), spc = boot[13], reserved = u16(14), nfats = boot[16], root_entries = u16(17);
    // The 16-bit total at offset 19 is 0 when the count does not fit there; the 32-bit field at
    // offset 32 then holds it.
    std::uint32_t total = u16(19) ? u16(19) : (u16(32) | u16(34) << 16), fat_sectors = u16(22);
    std::uint32_t root_start = reserved + nfats * fat_sectors, root_sectors = (root_entries * 32 + bps - 1) / bps;
    std::uint32_t data_start = root_start + root_sectors, clusters = (total - data_start) / spc;
    // FAT12 or FAT16 follows from the cluster count alone, not from any label in the boot sector:
    // 4084 clusters are FAT12, 4085 are FAT16.
    bool fat12 = clusters < 4085;
    std::uint64_t cluster_bytes = std::uint64_t{bps} * spc;
    std::vector<std::uint32_t> chain;
    for (const Run& r : runs)
        for (std::uint32_t i = 0; i < r.count; ++i) chain.push_back(r.first + i);
    // The count must match exactly, rounded up to whole clusters: 5000 bytes in clusters of 2048
    // need 3. Empty data needs empty runs.
    if (chain.size() != (data.size() + cluster_bytes - 1) / cluster_bytes) {
        ADD_FAILURE() << "the runs do not fit the data";
        return false;
    }
    // The first copy is edited in memory and later written over each copy, so they end up alike.
    std::vector<std::uint8_t> fat = file_bytes(image, base + std::uint64_t{reserved} * bps, std::size_t{fat_sectors} * bps);
    auto get = [&](std::uint32_t c) -> std::uint32_t {
        if (!fat12) return fat[c * 2] | fat[c * 2 + 1] << 8;
        // FAT12 entries take a byte and a half. Cluster 5 starts at byte 7 and, being odd, has the
        // upper 12 bits of the word there; an even cluster has the lower 12.
        std::uint32_t w = fat[c + c / 2] | fat[c + c / 2 + 1] << 8;
        return c & 1 ? w >> 4 : w & 0xFFF;
    };
    auto set = [&](std::uint32_t c, std::uint32_t v) {
        if (!fat12) {
            fat[c * 2] = static_cast<std::uint8_t>(v);
            fat[c * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
            return;
        }
        std::size_t o = c + c / 2;
        std::uint32_t w = fat[o] | fat[o + 1] << 8;
        // The word also holds four bits of the neighbouring entry, which must be kept.
        w = c & 1 ? (w & 0x000F) | (v & 0xFFF) << 4 : (w & 0xF000) | (v & 0xFFF);
        fat[o] = static_cast<std::uint8_t>(w);
        fat[o + 1] = static_cast<std::uint8_t>(w >> 8);
    };
    for (std::uint32_t c : chain)
        if (c < 2 || c > clusters + 1 || get(c) != 0) {
            ADD_FAILURE() << "cluster " << c << " is not free";
            return false;
        }
    // Links each cluster to the next and ends the chain with 0xFFFF, which the mask in `set` turns
    // into 0xFFF on FAT12.
    for (std::size_t i = 0; i < chain.size(); ++i) set(chain[i], i + 1 < chain.size() ? chain[i + 1] : 0xFFFF);
    int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Zero-filled, so the slack after the data in the last cluster is zeros and not old disk
        // contents.
        std::vector<std::uint8_t> piece(cluster_bytes, 0);
        std::size_t at = i * cluster_bytes;
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size())),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(at + cluster_bytes, data.size())), piece.begin());
        // Cluster numbers start at 2, which is the first cluster of the data area.
        std::uint64_t off = base + (std::uint64_t{data_start} + (chain[i] - 2) * std::uint64_t{spc}) * bps;
        ok = ok && ::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(piece.size());
    }
    for (std::uint32_t copy = 0; copy < nfats; ++copy)
        ok = ok && ::pwrite(fd, fat.data(), fat.size(),
                            static_cast<off_t>(base + (std::uint64_t{reserved} + copy * fat_sectors) * bps)) ==
                       static_cast<ssize_t>(fat.size());
    std::vector<std::uint8_t> root = file_bytes(image, base + std::uint64_t{root_start} * bps, std::size_t{root_sectors} * bps);
    // A first byte of 0 marks a slot never used, 0xE5 a deleted one; either may be taken.
    std::size_t slot = 0;
    while (slot < root_entries && root[slot * 32] != 0 && root[slot * 32] != 0xE5) ++slot;
    if (slot == root_entries) {
        ADD_FAILURE() << "the root directory is full";
        ::close(fd);
        return false;
    }
    std::uint8_t e[32] = {};
    // Name and extension are padded with spaces to 8 and 3 characters. Longer parts are cut, and
    // letters are stored in the case given.
    std::memset(e, ' ', 11);
    std::size_t dot = name.find('.');
    std::string b = name.substr(0, dot), x = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::memcpy(e, b.data(), std::min<std::size_t>(b.size(), 8));
    std::memcpy(e + 8, x.data(), std::min<std::size_t>(x.size(), 3));
    e[11] = attr;
    e[24] = 0x21;   // 1 January 1981
    e[25] = 0x02;
    // An empty file owns no cluster and has 0 here.
    std::uint32_t first = chain.empty() ? 0 : chain[0];
    e[26] = static_cast<std::uint8_t>(first);
    e[27] = static_cast<std::uint8_t>(first >> 8);
    put32(e + 28, static_cast<std::uint32_t>(data.size()));
    ok = ok && ::pwrite(fd, e, 32, static_cast<off_t>(base + std::uint64_t{root_start} * bps + slot * 32)) == 32;
    ::close(fd);
    EXPECT_TRUE(ok);
    return ok;
}

// The result is shorter than `n` when the file ends early, and empty on an error, so callers check
// its size before they index into it.
std::vector<std::uint8_t> file_bytes(const std::string& path, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return {};
    ssize_t got = ::pread(fd, b.data(), n, static_cast<off_t>(offset));
    ::close(fd);
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
}

// Unlike file_bytes, a file that cannot be opened gives an empty result without failing the test.
std::vector<std::uint8_t> whole_file(const std::string& path) {
    std::vector<std::uint8_t> b;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return b;
    off_t size = ::lseek(fd, 0, SEEK_END);
    b.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    ssize_t got = ::pread(fd, b.data(), b.size(), 0);
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(fd);
    return b;
}

// Lengths are compared first. Then the data extents of both files are walked in turn, because data
// in one may face a hole in the other, and must then be zeros to match.
bool same_bytes(const std::string& a, const std::string& b) {
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    off_t end = same ? ::lseek(fa, 0, SEEK_END) : 0;
    if (same) same = end == ::lseek(fb, 0, SEEK_END);
    std::vector<char> x(1 << 20), y(1 << 20);
    // The data extents of each file, compared with the other file's bytes
    // there; where both have holes both read as zeros.
    for (int fd : {fa, fb})
        for (off_t at = 0; same && at < end;) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
            for (off_t p = data; same && p < hole;) {
                auto n = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(x.size())));
                // Both files are read whichever one supplied the extent. pread takes its own
                // offset, so the seeks above do not disturb it.
                same = ::pread(fa, x.data(), n, p) == static_cast<ssize_t>(n) &&
                       ::pread(fb, y.data(), n, p) == static_cast<ssize_t>(n) && std::memcmp(x.data(), y.data(), n) == 0;
                p += static_cast<off_t>(n);
            }
            at = hole;
        }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A xorshift generator whose low byte is taken at each step. The same seed gives the same bytes,
// and a shorter result is a prefix of a longer one.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> b(n);
    // The + 1 lets seed 0 start at 1: from a state of 0 xorshift would yield nothing but zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    // Eight bytes to a store: the tests are built without optimisation (and
    // with the sanitizers' checks on every store), and the disks of the
    // proofs take files of megabytes.
    static_assert(std::endian::native == std::endian::little, "the bytes go in little-endian order");
    std::uint8_t* p = b.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The first byte made goes into the lowest place, and so first into memory, which
            // keeps the order the same as in the byte loop below.
            v |= std::uint64_t{x & 0xFF} << (8 * k);
        }
        std::memcpy(p + i, &v, 8);
    }
    // The last bytes, at most seven, continue from the same state.
    for (; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<std::uint8_t>(x);
    }
    return b;
}

namespace {

// The heads and sectors of the image's first FAT boot sector (at sector 0,
// or where the first partition starts), with the image's whole cylinders and
// a last partial one that the partition reaches into, as the image's own
// geometry counts them; false when there is none.
bool made_geometry(const std::string& path, pc::Geometry& g) {
    auto get16 = [](const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; };
    auto get32 = [&](const std::vector<std::uint8_t>& b, std::size_t at) {
        return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
    };
    std::vector<std::uint8_t> s = file_bytes(path, 0, 512);
    if (s.size() < 512) return false;
    std::uint64_t end = 0;
    if (!((s[0] == 0xEB || s[0] == 0xE9) && get16(s, 11) == 512)) {
        std::uint32_t start = get32(s, 0x1C6);
        end = std::uint64_t{start} + get32(s, 0x1CA);
        s = file_bytes(path, std::uint64_t{start} * 512, 512);
        if (s.size() < 512) return false;
    } else {
        end = get16(s, 19) ? get16(s, 19) : get32(s, 32);
    }
    std::uint32_t spt = get16(s, 24), heads = get16(s, 26);
    if (spt < 1 || spt > 63 || heads < 1 || heads > 255) return false;
    std::uint64_t sectors = std::filesystem::file_size(path) / 512, per = std::uint64_t{heads} * spt;
    std::uint64_t c = std::max(sectors / per, (end + per - 1) / per);
    g = {static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 65535)), heads, spt};
    return true;
}

}  // namespace

void attach(const std::string& path, const pc::Geometry* geometry, bool floppy) {
    std::string error;
    pc::Geometry made;
    if (!geometry && !floppy && made_geometry(path, made)) geometry = &made;
    pc::AttachOptions how;
    how.as_floppy = floppy;
    how.given = geometry;
    ASSERT_TRUE(pc::attach_image(path, how, error)) << error;
}

// Writes go on in log order, so a later one wins where two overlap. A `to` past the end means the
// whole rest of the log. With a shift of 32256, a write made at 32768 lands at 512; offsets must
// not lie below the shift.
void replay(const std::vector<pc::SectorWrite>& log, std::size_t from, std::size_t to, const std::string& copy,
            std::uint64_t shift) {
    int fd = ::open(copy.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (std::size_t i = from; i < to && i < log.size(); ++i)
        ASSERT_EQ(::pwrite(fd, log[i].data.data(), log[i].data.size(), static_cast<off_t>(log[i].offset - shift)),
                  static_cast<ssize_t>(log[i].data.size()));
    ::close(fd);
}

}  // namespace fixture

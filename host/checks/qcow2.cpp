// The qcow2 overlay of --prove qemu, after the format's public description:
// a header (big-endian fields), a refcount table and block, and the L1 and
// L2 tables that map each cluster of the virtual disk to one of the file.
#include "host/checks/qcow2.h"

#include "platform/disks/disks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace front::prove {

namespace {

constexpr std::uint32_t kMagic = 0x514649FB;             // "QFI\xfb"
constexpr std::uint32_t kBackingFormat = 0xE2792ACA;     // header extension: the backing file's format
constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;
constexpr std::uint64_t kCompressed = 1ull << 62;
constexpr std::uint32_t kClusterBits = 16;
constexpr std::uint32_t kHeaderLength = 104;

void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool make_qcow2_overlay(const std::string& path, std::uint64_t size, const std::string& backing,
                        const std::string& backing_format, std::string& error) {
    const std::uint64_t cluster = 1ull << kClusterBits, l2_entries = cluster / 8;
    const std::uint64_t l1_size = (size + cluster * l2_entries - 1) / (cluster * l2_entries);
    const std::uint64_t l1_clusters = std::max<std::uint64_t>(1, (l1_size * 8 + cluster - 1) / cluster);
    // Cluster 0 the header, 1 the refcount table, 2 its one block, then L1.
    const std::uint64_t clusters = 3 + l1_clusters;
    std::vector<std::uint8_t> head(3 * cluster, 0);
    std::uint8_t* h = head.data();
    std::size_t ext = kHeaderLength, format_padded = (backing_format.size() + 7) / 8 * 8;
    std::size_t name_at = ext + 8 + format_padded + 8;
    if (name_at + backing.size() > cluster) {
        error = "the path of the image is too long for a qcow2 header: " + backing;
        return false;
    }
    put_be(h + 0, kMagic, 4);
    put_be(h + 4, 3, 4);
    put_be(h + 8, name_at, 8);
    put_be(h + 16, backing.size(), 4);
    put_be(h + 20, kClusterBits, 4);
    put_be(h + 24, size, 8);
    put_be(h + 36, l1_size, 4);
    put_be(h + 40, 3 * cluster, 8);          // L1
    put_be(h + 48, cluster, 8);              // the refcount table
    put_be(h + 56, 1, 4);                    // of one cluster
    put_be(h + 96, 4, 4);                    // refcounts of 16 bits
    put_be(h + 100, kHeaderLength, 4);
    put_be(h + ext, kBackingFormat, 4);
    put_be(h + ext + 4, backing_format.size(), 4);
    std::memcpy(h + ext + 8, backing_format.data(), backing_format.size());
    // (The extension after it, of type 0 and length 0, ends the list: zeros.)
    std::memcpy(h + name_at, backing.data(), backing.size());
    put_be(h + cluster, 2 * cluster, 8);   // the table's first block
    for (std::uint64_t c = 0; c < clusters; ++c) put_be(h + 2 * cluster + 2 * c, 1, 2);
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0 || !pc::write_all(f.fd, head.data(), head.size(), 0) ||
        ::ftruncate(f.fd, static_cast<off_t>(clusters * cluster)) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool read_qcow2_overlay(const std::string& path, const std::string& raw,
                        std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::string& error) {
    ranges.clear();
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::uint8_t h[kHeaderLength] = {};
    if (f.fd < 0 || !pc::read_all(f.fd, h, 72, 0)) {
        error = "cannot read " + path + ": " + (f.fd < 0 ? std::strerror(errno) : "it is too short");
        return false;
    }
    std::uint32_t version = static_cast<std::uint32_t>(get_be(h + 4, 4)),
                  bits = static_cast<std::uint32_t>(get_be(h + 20, 4));
    if (get_be(h, 4) != kMagic || version < 2 || version > 3 || bits < 9 || bits > 21 || get_be(h + 32, 4) != 0) {
        error = path + " is no plain qcow2 (its magic, version, cluster size or encryption)";
        return false;
    }
    if (version == 3) {
        if (!pc::read_all(f.fd, h, kHeaderLength, 0)) {
            error = "cannot read the header of " + path;
            return false;
        }
        // Corrupt, an external data file, subclusters: none of them read here.
        if (get_be(h + 72, 8) & (2 | 4 | 16)) {
            error = path + " has features of qcow2 this does not read (incompatible features " +
                    std::to_string(get_be(h + 72, 8)) + ")";
            return false;
        }
    }
    const std::uint64_t cluster = 1ull << bits, l2_entries = cluster / 8, size = get_be(h + 24, 8);
    const std::uint64_t l1_size = get_be(h + 36, 4), l1_at = get_be(h + 40, 8);
    std::vector<std::uint8_t> l1(l1_size * 8), l2(cluster), data(cluster);
    if (!pc::read_all(f.fd, l1.data(), l1.size(), l1_at)) {
        error = "cannot read the L1 table of " + path;
        return false;
    }
    Fd out{::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
        error = "cannot write " + raw + ": " + std::strerror(errno);
        return false;
    }
    for (std::uint64_t i = 0; i < l1_size; ++i) {
        std::uint64_t table = get_be(&l1[i * 8], 8) & kOffsetMask;
        if (table == 0) continue;
        if (!pc::read_all(f.fd, l2.data(), l2.size(), table)) {
            error = "cannot read an L2 table of " + path;
            return false;
        }
        for (std::uint64_t j = 0; j < l2_entries; ++j) {
            std::uint64_t e = get_be(&l2[j * 8], 8), guest = (i * l2_entries + j) * cluster;
            if (guest >= size) break;
            if (e & kCompressed) {
                error = path + " holds a compressed cluster";
                return false;
            }
            std::uint64_t at = e & kOffsetMask;
            bool zero = version == 3 && (e & 1);
            if (at == 0 && !zero) continue;   // the backing file's
            std::uint64_t length = std::min(cluster, size - guest);
            if (!ranges.empty() && ranges.back().first + ranges.back().second == guest) ranges.back().second += length;
            else ranges.emplace_back(guest, length);
            if (zero) continue;   // a hole of the raw file reads as zeros
            if (!pc::read_all(f.fd, data.data(), length, at)) {
                error = "cannot read a cluster of " + path;
                return false;
            }
            bool blank = true;
            for (std::uint64_t k = 0; k < length && blank; ++k) blank = data[k] == 0;
            if (!blank && !pc::write_all(out.fd, data.data(), length, guest)) {
                error = "cannot write " + raw + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    if (::ftruncate(out.fd, static_cast<off_t>(size)) != 0) {
        error = "cannot write " + raw + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace front::prove

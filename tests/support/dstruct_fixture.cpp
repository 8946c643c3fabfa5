#include "tests/support/dstruct_fixture.h"

#include "disk/disk.h"
#include "fuzz/dstruct_harness.h"
#include "screen/screen.h"
#include "tests/support/fixture.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dfix {

using pc::machine;

// The captured output is emptied so that messages() does not return text from an earlier test.
void DiskTest::SetUp() {
    use_stdout_only_ = 1;
    machine().stdout_text.clear();
}

// The library is released and the disks detached before the heap count is read, so that only
// blocks still held after that count as leaks. Keys left in the script mean that the code asked
// for fewer than the test expected.
void DiskTest::TearDown() {
    release_library();
    pc::detach_disks();
    EXPECT_EQ(machine().heap_live, 0) << "far-heap blocks left";
    EXPECT_TRUE(machine().script.empty()) << "keys left unused";
}

// Cuts the captured output at each key prompt: "\nDisk full\nPress a key ...\n" gives "Disk full".
// Text after the last prompt is dropped, and the buffer is emptied, so a second call returns only
// newer messages.
std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string& text = machine().stdout_text;
    const std::string tail = "\nPress a key ...\n";
    std::size_t at = 0;
    for (std::size_t end; (end = text.find(tail, at)) != std::string::npos; at = end + tail.size()) {
        // One newline before a message is not part of it.
        std::size_t from = text[at] == '\n' ? at + 1 : at;
        out.push_back(text.substr(from, end - from));
    }
    text.clear();
    return out;
}

void release_library() { dstruct_fuzz::release_library(); }   // the one the fuzz harness uses

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift, so a set top bit stays an unsigned value.
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
// Keeps the low 16 bits of `v`; put32 relies on this for its lower half.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

using fixture::quote;

}  // namespace

// Fewer bytes come back when the file ends early, as file_bytes cuts its result.
std::vector<std::uint8_t> Fs::read(std::uint32_t sector, std::uint32_t count) const {
    return fixture::file_bytes(path, (std::uint64_t{start} + sector) * 512, std::size_t{count} * bps);
}

// The length of `data` decides how much is overwritten. The file must exist, as it is opened
// without O_CREAT.
void Fs::write(std::uint32_t sector, const std::vector<std::uint8_t>& data) const {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    // The result is kept and checked after the close, because a failing ASSERT returns at once.
    ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>((std::uint64_t{start} + sector) * 512));
    ::close(fd);
    ASSERT_EQ(put, static_cast<ssize_t>(data.size()));
}

// Returns the entry as stored, so an end mark on FAT12 is 0xFFF and not 0xFFFF; successor_of
// brings such values to the 16-bit form.
std::uint32_t Fs::fat(std::uint32_t c, int copy) const {
    std::uint32_t base = reserved + static_cast<std::uint32_t>(copy) * fat_sectors;
    std::uint32_t at = fat12 ? c * 3 / 2 : c * 2;
    // Two sectors, since a FAT12 entry can straddle them: with 512-byte sectors, cluster 341 has
    // its entry in bytes 511 and 512.
    auto b = read(base + at / bps, 2);
    std::uint16_t w = le16(b.data() + at % bps);
    if (!fat12) return w;
    return c & 1 ? w >> 4 : w & 0x0FFF;
}

// A negative `copy` changes every FAT; a number from 0 changes that one alone, which lets a test
// make the copies differ.
void Fs::set_fat(std::uint32_t c, std::uint32_t value, int copy) const {
    for (std::uint32_t i = 0; i < nfats; ++i) {
        if (copy >= 0 && i != static_cast<std::uint32_t>(copy)) continue;
        std::uint32_t base = reserved + i * fat_sectors;
        std::uint32_t at = fat12 ? c * 3 / 2 : c * 2;
        std::uint32_t sector = base + at / bps;
        // Both sectors an entry may touch are read and written back, for the same straddling as in
        // fat().
        auto b = read(sector, 2);
        std::uint8_t* p = b.data() + at % bps;
        if (!fat12) {
            put16(p, value);
        } else {
            std::uint16_t w = le16(p);
            // Four bits of the word belong to the neighbour. Setting an odd cluster to 0xFFF where
            // the word is 0x0005 gives 0xFFF5.
            w = c & 1 ? static_cast<std::uint16_t>((w & 0x000F) | (value & 0xFFF) << 4)
                      : static_cast<std::uint16_t>((w & 0xF000) | (value & 0xFFF));
            put16(p, w);
        }
        write(sector, b);
    }
}

// Decodes a whole copy from a single read, which is far cheaper than a call of fat() for each
// cluster.
std::vector<std::uint32_t> Fs::fat_copy(int copy) const {
    auto b = read(reserved + static_cast<std::uint32_t>(copy) * fat_sectors, fat_sectors);
    std::vector<std::uint32_t> out(entries());
    for (std::uint32_t c = 0; c < entries(); ++c) {
        std::uint32_t at = fat12 ? c * 3 / 2 : c * 2;
        // An entry beyond the bytes read counts as 0.
        std::uint16_t w = at + 1 < b.size() ? le16(b.data() + at) : 0;
        out[c] = !fat12 ? w : c & 1 ? w >> 4 : w & 0x0FFFu;
    }
    return out;
}

// Replaces the entries from cluster 0 on, with one write per copy. `copy` selects as in set_fat.
void Fs::write_fat(const std::vector<std::uint32_t>& values, int copy) const {
    for (std::uint32_t i = 0; i < nfats; ++i) {
        if (copy >= 0 && i != static_cast<std::uint32_t>(copy)) continue;
        std::uint32_t base = reserved + i * fat_sectors;
        // The old table is the starting point, so entries past the end of `values` keep their
        // contents.
        auto b = read(base, fat_sectors);
        for (std::uint32_t c = 0; c < values.size(); ++c) {
            std::uint32_t at = fat12 ? c * 3 / 2 : c * 2;
            // Values that would lie beyond the table are dropped.
            if (at + 1 >= b.size()) break;
            std::uint8_t* p = b.data() + at;
            if (!fat12) {
                put16(p, values[c]);
            } else {
                std::uint16_t w = le16(p);
                w = c & 1 ? static_cast<std::uint16_t>((w & 0x000F) | (values[c] & 0xFFF) << 4)
                          : static_cast<std::uint16_t>((w & 0xF000) | (values[c] & 0xFFF));
                put16(p, w);
            }
        }
        write(base, b);
    }
}

// Maps the marks of both FAT widths to those of FAT16: on FAT12 0xFF8 to 0xFFF become 0xFFFF and
// 0xFF7 becomes 0xFFF7. Other values pass unchanged, so FAT12's 0xFF0 stays 0x0FF0.
std::uint16_t successor_of(const Fs& fs, std::uint32_t v) {
    std::uint32_t end = fs.fat12 ? 0xFF8 : 0xFFF8, bad = fs.fat12 ? 0xFF7 : 0xFFF7;
    if (v == 0) return 0;
    if (v >= end) return 0xFFFF;
    if (v == bad) return 0xFFF7;
    return static_cast<std::uint16_t>(v);
}

// Links the clusters in the order given, which need not ascend: {5, 9, 6} sets 5 to 9, 9 to 6, and
// 6 to the end mark. An empty list changes nothing.
void Fs::chain(const std::vector<std::uint32_t>& clusters) const {
    for (std::size_t i = 0; i < clusters.size(); ++i)
        set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : (fat12 ? 0xFFF : 0xFFFF));
}

// "AB.TXT" becomes "AB", six spaces and "TXT". Parts longer than 8 and 3 are cut, and the case is
// left as given.
std::string name83(const std::string& name) {
    std::string out(11, ' ');
    std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
    for (std::size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
    return out;
}

// Overwrites a slot whatever it holds. Directory 0 is the root, a fixed area without a chain; any
// other is named by its first cluster.
void Fs::put_slot(std::uint32_t dir, std::uint32_t slot, const std::uint8_t entry[32]) const {
    std::uint32_t per_sector = bps / 32;
    std::uint32_t sector;
    if (dir == 0) {
        sector = root_sector + slot / per_sector;
    } else {
        // With 512-byte sectors and 4 to a cluster there are 64 slots in a cluster: slot 70 is one
        // step along the chain, in its first sector, at index 6. The chain must be long enough for
        // the slot.
        std::uint32_t per_cluster = per_sector * spc, c = dir;
        for (std::uint32_t n = slot / per_cluster; n > 0; --n) c = fat(c);
        sector = cluster_sector(c) + slot % per_cluster / per_sector;
    }
    auto b = read(sector);
    std::memcpy(b.data() + slot % per_sector * 32, entry, 32);
    write(sector, b);
}

namespace {
void make_entry(std::uint8_t* e, const std::string& name, std::uint8_t attr, std::uint32_t first, std::uint32_t size,
                std::uint16_t date, std::uint16_t time) {
    std::memset(e, 0, 32);
    // The dot names bypass name83, which would take their first dot as the start of an extension
    // and leave the name blank.
    std::string n = name == "." || name == ".." ? (name + "          ").substr(0, 11) : name83(name);
    std::memcpy(e, n.data(), 11);
    e[0x0B] = attr;
    put16(e + 0x16, time);
    put16(e + 0x18, date);
    // The entry has 16 bits for the first cluster, which is enough for FAT12 and FAT16.
    put16(e + 0x1A, first);
    put32(e + 0x1C, size);
}
}  // namespace

// Builds the directory in memory and replaces all of its old contents; the zeros after the last
// entry mark its end. The FAT is not touched, so the clusters have to be linked separately, as by
// chain(). For the root (self 0) the parent and the clusters are ignored.
void Fs::write_dir(std::uint32_t self, std::uint32_t parent, const std::vector<std::uint32_t>& chain_clusters,
                   const std::vector<Entry>& entries) const {
    std::uint32_t cluster_bytes = bps * spc;
    std::uint32_t room = self == 0 ? root_entries * 32 : static_cast<std::uint32_t>(chain_clusters.size()) * cluster_bytes;
    std::vector<std::uint8_t> bytes(room, 0);
    std::size_t at = 0;
    auto put = [&](const std::string& name, std::uint8_t attr, std::uint32_t first, std::uint32_t size) {
        // The assertion leaves just this lambda: the entry is not stored and the test is marked as
        // failed.
        ASSERT_LE(at + 32, bytes.size()) << "directory too small";
        // A fixed date and time, so that the same entries give the same bytes on each run.
        make_entry(bytes.data() + at, name, attr, first, size, 0x5A21, 0x6000);
        at += 32;
    };
    if (self != 0) {
        put(".", 0x10, self, 0);
        put("..", 0x10, parent, 0);
    }
    for (const Entry& e : entries) put(e.name, e.attr, e.first, e.size);
    if (self == 0) {
        write(root_sector, bytes);
        return;
    }
    for (std::size_t i = 0; i < chain_clusters.size(); ++i)
        write(cluster_sector(chain_clusters[i]),
              std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(i * cluster_bytes),
                                        bytes.begin() + static_cast<long>((i + 1) * cluster_bytes)));
}

// Takes the first slot that is unused or deleted, starting the search at slot 0. The directory
// does not grow: when it is full the test fails.
void Fs::add_entry(std::uint32_t dir, const std::string& name, std::uint8_t attr, std::uint32_t first,
                   std::uint32_t size, std::uint16_t date, std::uint16_t time) const {
    std::uint8_t e[32];
    make_entry(e, name, attr, first, size, date, time);
    // The first free slot: past the last used one.
    std::uint32_t per_sector = bps / 32;
    for (std::uint32_t slot = 0;; ++slot) {
        std::uint32_t sector;
        if (dir == 0) {
            ASSERT_LT(slot, root_entries) << "root directory full";
            sector = root_sector + slot / per_sector;
        } else {
            std::uint32_t per_cluster = per_sector * spc, c = dir;
            // Follows the chain from its start to the cluster that holds this slot.
            for (std::uint32_t k = slot / per_cluster; k > 0; --k) {
                c = fat(c);
                // An end mark is larger than any cluster number, so running off the chain shows up
                // here.
                ASSERT_LT(c, entries()) << "directory full";
            }
            sector = cluster_sector(c) + slot % per_cluster / per_sector;
        }
        auto b = read(sector);
        std::uint8_t* p = b.data() + slot % per_sector * 32;
        if (p[0] == 0 || p[0] == 0xE5) {
            std::memcpy(p, e, 32);
            write(sector, b);
            return;
        }
    }
}

// The order matters: the clusters are cleared so that their slots read as free, and linked before
// add_entry may have to follow the chain. The parent's entry comes last. At least one cluster is
// needed.
void Fs::add_dir(std::uint32_t dir, const std::string& name, const std::vector<std::uint32_t>& chain_clusters,
                 std::uint8_t attr) const {
    std::vector<std::uint8_t> zero(std::size_t{bps} * spc, 0);
    for (std::uint32_t c : chain_clusters) write(cluster_sector(c), zero);
    chain(chain_clusters);
    add_entry(chain_clusters[0], ".", 0x10, chain_clusters[0], 0);
    // For a directory in the root, `dir` is 0, which is also what FAT stores in ".." for the root.
    add_entry(chain_clusters[0], "..", 0x10, dir, 0);
    add_entry(dir, name, attr, chain_clusters[0], 0);
}

// Writes the chain and the entry but no data, so the clusters keep what they held.
void Fs::add_file(std::uint32_t dir, const std::string& name, const std::vector<std::uint32_t>& chain_clusters,
                  std::uint32_t size, std::uint8_t attr) const {
    if (!chain_clusters.empty()) chain(chain_clusters);
    // Size 0 stands for the full length of the chain: 3 clusters of 4 sectors of 512 bytes give
    // 6144. Without clusters it stays 0.
    if (size == 0) size = static_cast<std::uint32_t>(chain_clusters.size()) * bps * spc;
    add_entry(dir, name, attr, chain_clusters.empty() ? 0 : chain_clusters[0], size);
}

// Derives the layout in disk order: reserved sectors, FAT copies, root directory, data area. With
// less than a boot sector to read, the test fails and just the path and start are filled in.
Fs open_fs(const std::string& path, std::uint32_t start) {
    Fs fs;
    fs.path = path;
    fs.start = start;
    auto b = fixture::file_bytes(path, std::uint64_t{start} * 512, 512);
    EXPECT_EQ(b.size(), 512u);
    if (b.size() < 512) return fs;
    fs.bps = le16(b.data() + 11);
    fs.spc = b[13];
    fs.reserved = le16(b.data() + 14);
    fs.nfats = b[16];
    fs.root_entries = le16(b.data() + 17);
    // The 16-bit total is 0 when the count needs the 32-bit field.
    fs.total = le16(b.data() + 19) ? le16(b.data() + 19) : le32(b.data() + 32);
    fs.fat_sectors = le16(b.data() + 22);
    fs.root_sector = fs.reserved + fs.nfats * fs.fat_sectors;
    // The root directory is rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors
    // of 512.
    fs.data_sector = fs.root_sector + (fs.root_entries * 32 + fs.bps - 1) / fs.bps;
    fs.clusters = (fs.total - fs.data_sector) / fs.spc;
    // The cluster count alone decides the FAT width, which every entry access above depends on.
    fs.fat12 = fs.clusters < 4085;
    return fs;
}

// With start 0 the image is the file system alone; otherwise it is a disk with an MBR and one
// partition there. `options` goes to the shell unquoted and may hold several mkfs.fat options.
Fs make_fs(const std::string& path, int fat, std::uint32_t kb, const std::string& options,
           const std::string& label, std::uint32_t start) {
    ::unlink(path.c_str());
    std::string opts = " -F " + std::to_string(fat) + " " + options;
    if (!label.empty()) opts += " -n " + quote(label);
    std::string out;
    int rc;
    if (start == 0) {
        rc = fixture::shell("mkfs.fat -C" + opts + " " + quote(path) + " " + std::to_string(kb), &out);
    } else {
        std::uint64_t part = std::uint64_t{kb} * 2, total = start + part;
        std::uint8_t mbr[512] = {};
        std::uint8_t* e = mbr + 0x1BE;
        e[0] = 0x80;
        // CHS fields left 0: no geometry is claimed by the table.
        e[4] = fat == 12 ? 0x01 : part < 65536 ? 0x04 : 0x06;
        put32(e + 8, start);
        put32(e + 12, static_cast<std::uint32_t>(part));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(total * 512)) == 0 && ::pwrite(fd, mbr, 512, 0) == 512;
        if (fd >= 0) ::close(fd);
        EXPECT_TRUE(ok);
        // The file already has its full length, so mkfs.fat works inside it from the partition's
        // first sector and leaves the MBR alone.
        rc = fixture::shell("mkfs.fat" + opts + " --offset=" + std::to_string(start) + " -h " +
                                std::to_string(start) + " -g 16/63 " + quote(path) + " " + std::to_string(kb),
                            &out);
    }
    EXPECT_EQ(rc, 0) << out;
    return open_fs(path, start);
}

std::string temp_image(const std::string& name) { return fixture::temp_dir() + "/" + name; }

// Climbs from the entry to the root at index 0, putting each name in front of the path so far, as
// in "\A\B". The root itself gives an empty string.
std::string tree_path(std::uint16_t index) {
    std::string p;
    while (index != 0 && index < sub_count) {
        p = "\\" + std::string(sub[index].name) + p;
        index = sub[index].parent;
    }
    return p;
}

// The output is returned even when the tool fails, with the failure recorded by EXPECT_EQ. `args`
// is passed on unquoted.
std::string mtools_on(const Fs& fs, const std::string& command, const std::string& args) {
    std::string out;
    int rc = fixture::mtools(command + " -i " + quote(fixture::mtools_image(fs.path, fs.start)) + " " + args, &out);
    EXPECT_EQ(rc, 0) << command << " " << args << ": " << out;
    return out;
}

}  // namespace dfix

// The directory entries matching a path, found by reading the one directory
// that the path names, on the drive whose tree is in memory.
#include "disk/disk.h"
#include "screen/screen.h"

#include <cstring>

std::uint16_t findall_matches_ = 0;
unsigned char* entry_ptr = nullptr;
int attrib__ = 0;
const char* fmask_ = nullptr;

namespace {

constexpr char kForFindall[] = "\nfor \"Findall()\" search.";
constexpr int kMaxPath = 80;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(const char* a, const char* b, std::size_t b_len) {
    std::size_t i = 0;
    for (; i < b_len; ++i)
        if (!a[i] || upper(a[i]) != upper(b[i])) return false;
    return a[i] == 0;
}

struct Search {
    f_entry* table;
    std::uint16_t count;
    std::uint16_t capacity;
};

// Walks the entries of one directory sector or cluster of directory
// `parent`. False when the walk stopped inside it.
bool collect(Search& s, unsigned char* buffer, std::uint32_t bytes, std::uint16_t parent) {
    for (entry_ptr = buffer; entry_ptr + 32 <= buffer + bytes; entry_ptr += 32) {
        const unsigned char* e = entry_ptr;
        if (e[0] == 0 && attrib__ != 0xFF) return false;
        if (s.count == s.capacity) return false;
        if (attrib__ == 0xFF || Istype_()) {
            f_entry& f = s.table[s.count];
            f.parent = static_cast<std::int16_t>(parent);
            // Copied as text: a NUL ends it, NULs fill the rest.
            std::size_t n = 0;
            for (; n < 11 && e[n]; ++n) f.filename[n] = static_cast<char>(e[n]);
            for (; n < 11; ++n) f.filename[n] = 0;
            f.attributes = e[0x0B];
            f.time = static_cast<std::uint16_t>(e[0x16] | e[0x17] << 8);
            f.date = static_cast<std::uint16_t>(e[0x18] | e[0x19] << 8);
            f.first_cluster = static_cast<std::uint16_t>(e[0x1A] | e[0x1B] << 8);
            f.filesize = static_cast<std::uint32_t>(e[0x1C]) | static_cast<std::uint32_t>(e[0x1D]) << 8 |
                         static_cast<std::uint32_t>(e[0x1E]) << 16 | static_cast<std::uint32_t>(e[0x1F]) << 24;
            if (++s.count == s.capacity) {
                crit_error_low = 0x81;
                Sys_err(kForFindall);
            }
        }
    }
    return true;
}

}  // namespace

int Istype_() {
    const unsigned char* e = entry_ptr;
    unsigned attributes = e[0x0B];
    if (attributes != 0 && !(attributes & static_cast<unsigned>(attrib__))) return 0;
    if ((e[0x1A] | e[0x1B]) == 0) return 0;   // empty files and labels have no cluster
    if (e[0] == '.') return 0;
    // The mask of an empty name is empty: it matches nothing.
    for (int i = 0; i < 11; ++i) {
        if (fmask_[i] == 0) return 0;
        if (fmask_[i] != '?' && static_cast<unsigned char>(fmask_[i]) != e[i]) return 0;
    }
    return 1;
}

f_entry* Findall(const char* path, int attrib) {
    findall_matches_ = 0;

    // The full path; a bare name is taken in the current directory.
    // Static: fmask_ may point into it (the mask of an empty name is the name).
    static char full[kMaxPath + 1];
    if (!std::strchr(path, '\\')) {
        char cwd[kMaxPath + 1];
        if (!dos_getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        std::size_t n = std::strlen(cwd);
        if (n == 0 || cwd[n - 1] != '\\') {
            if (n < kMaxPath) cwd[n++] = '\\';
            cwd[n] = 0;
        }
        std::strncpy(full, cwd, sizeof full);
        full[kMaxPath] = 0;
        std::strncat(full, path, kMaxPath - std::strlen(full));
    } else {
        std::strncpy(full, path, kMaxPath);
        full[kMaxPath] = 0;
    }

    if (!sub) return nullptr;
    if (full[0] && full[1] == ':' && upper(full[0]) != 'A' + vdrive.drive) return nullptr;

    // The components after the first backslash: directories, then the name.
    const char* rest = std::strchr(full, '\\');
    rest = rest ? rest + 1 : full;
    std::uint16_t dir = 0, position = 0;
    for (const char* sep; (sep = std::strchr(rest, '\\')) != nullptr; rest = sep + 1) {
        std::size_t len = static_cast<std::size_t>(sep - rest);
        std::uint16_t i = static_cast<std::uint16_t>(position + 1);
        while (i < sub_count && !(sub[i].parent == dir && same_name(sub[i].name, rest, len))) ++i;
        if (i >= sub_count) return nullptr;
        dir = position = i;
    }
    fmask_ = To_file_mask(rest);
    attrib__ = attrib;

    std::uint32_t cluster_bytes = std::uint32_t{vdrive.cluster_size} * vdrive.sector_size;
    unsigned char* buffer = static_cast<unsigned char*>(farmalloc(cluster_bytes));
    if (!buffer) {
        crit_error_low = 0x81;
        Sys_err(kForFindall);
        return nullptr;
    }
    Search s{nullptr, 0, 0};
    // 3000, 2900 and 2800 records are more than one block can hold.
    std::uint16_t size = 3000;
    while (!(s.table = static_cast<f_entry*>(farcalloc(size, sizeof(f_entry)))) && size - 100 > 100)
        size = static_cast<std::uint16_t>(size - 100);
    if (!s.table) {
        farfree(buffer);
        crit_error_low = 0x81;
        Sys_err(kForFindall);
        return nullptr;
    }
    s.capacity = static_cast<std::uint16_t>(size - 1);   // one record for the closing zeros

    long_sect_flag = vdrive.long_sect_flag;
    if (dir == 0) {
        std::uint32_t root = std::uint32_t{vdrive.no_fats} * vdrive.fat_size + vdrive.fat_start;
        for (std::uint32_t n = 0; n < vdrive.root_sectors; ++n) {
            if (Get_sectors(vdrive.drive, 1, root + n, buffer) != 0) {
                crit_error_low = 0x82;
                Sys_err("");
                continue;
            }
            if (!collect(s, buffer, vdrive.sector_size, 0) && attrib != 0xFF) break;
        }
    } else {
        // Bounded as in the tree: data clusters only, at most fat_entries of
        // them, and not round a cycle back to the first.
        std::uint16_t first = sub[dir].first_cluster;
        std::uint16_t cluster = first;
        for (std::uint32_t steps = 0; cluster >= 2 && cluster < vdrive.fat_entries && steps < vdrive.fat_entries;
             ++steps) {
            std::uint32_t sector = Cluster_sector_(cluster);
            int failed = Get_sectors(vdrive.drive, vdrive.cluster_size, sector, buffer);
            cluster = Fattable(cluster);
            if (failed) {
                crit_error_low = 0x83;
                Sys_err("");
            } else if (!collect(s, buffer, cluster_bytes, dir) && attrib != 0xFF) {
                break;
            }
            if (cluster == first) break;
        }
    }

    farfree(buffer);
    findall_matches_ = s.count;
    if (s.count == 0) {
        farfree(s.table);
        return nullptr;
    }
    std::memset(&s.table[s.count], 0, sizeof(f_entry));
    return static_cast<f_entry*>(farrealloc(s.table, (std::uint32_t{s.count} + 1) * sizeof(f_entry)));
}

// Install: the image files, their maps of physical sectors, and the disk
// error report.
#include "app/app.h"
#include "disk/disk.h"
#include "screen/screen.h"
#include "system/system.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kBlock = 32768;
std::uint8_t write_block[kBlock];   // what the image files are filled with is of no significance

// Creates one image file of `bytes` bytes, hidden and system. 0, or the
// error to report: 8 when it cannot be opened or written; 7 when the disk
// fills before the file is whole, which the free-space check cannot always
// foresee (a new entry may need a cluster for its directory). A short file
// is removed again: a later Install would take it for an image file it made.
int create_image(DosFile*& f, const char* path, unsigned long bytes) {
    f = dos_fopen(path, "wb");
    if (!f) return 8;
    bool whole = true;
    int why = 0;
    while (bytes > 0 && whole) {
        unsigned n = bytes >= kBlock ? kBlock : static_cast<unsigned>(bytes);
        whole = dos_fwrite(write_block, n, 1, f) == 1;
        if (!whole) why = errno;
        bytes -= n;
    }
    if (dos_fclose(f) != 0 && whole) {
        whole = false;
        why = errno;
    }
    f = nullptr;
    if (!whole) {
        dos_remove(path);
        return why == ENOSPC ? 7 : 8;
    }
    setfa(6, path);
    return 0;
}

bool image_exists(const char* path) {
    DosFile* f = dos_fopen(path, "rb");
    if (f) dos_fclose(f);
    return f != nullptr;
}

// The image files exist and the record holds maps: do the maps still describe
// them? Maps them again the way Install does and compares. 0 when they match,
// else the error to report (2 and 3 as Install reports them, 12 when a file
// cannot be mapped, 13 when a map differs).
int stored_maps_current(char letter, file_map* fm) {
    int r = Read_subs(letter);
    if (r == -1) return 2;
    if (sub_count == 0) return 3;
    const char* paths[2] = {setup_file.im_file1_path, setup_file.im_file2_path};
    for (int n = 1; n <= (setup_file.num_of_files == 2 ? 2 : 1); ++n) {
        unsigned size = 0;
        const file_map* stored = stored_map(setup_file, n, size);
        if (!stored) return 13;
        // A file that cannot be mapped now (no memory for the search, a
        // directory that cannot be read) is error 12, as at its Install;
        // a map that differs from the stored one is 13.
        if (map_file(paths[n - 1], fm) == 0) return 12;
        unsigned map_size = 2 + 6u * fm->no_of_frags;
        if (map_size != size || std::memcmp(fm, stored, size) != 0) return 13;
    }
    return 0;
}

// The sectors a stored map covers.
unsigned long map_sectors(const file_map& m) {
    unsigned long n = 0;
    for (unsigned i = 0; i < m.no_of_frags; ++i) n += m.frag[i].no_of_sectors;
    return n;
}

// The length ZEM.CFG keeps once the stored maps were found to describe the
// image files: the record's first file_size bytes, as loaded, where they end
// with the maps. A file_size that claims more than the header and the maps
// the record holds (a hand-made one) would save the rest of the record with
// them: it is cut to the header, map 1, and map 2 where that lies whole after
// map 1 and maps a file of map 1's size. Map 2 is kept whatever the count: a
// count of 1 still saves the map of ZEM2.IMG, which a count of 2 finds again.
unsigned held_length(const sf_struct& r) {
    unsigned size1 = 0, size2 = 0;
    const file_map* m1 = stored_map(r, 1, size1);
    if (!m1) return r.file_size;
    unsigned held = kHeaderSize + size1;
    const file_map* m2 = stored_map(r, 2, size2);
    if (m2 && m2->no_of_frags > 0 && map_sectors(*m2) == map_sectors(*m1)) held += size2;
    return held < r.file_size ? held : r.file_size;
}

// A directory the editor would refuse (a loaded ZEM.CFG may hold one): the
// image files would be made where DOS resolves it, under the current
// directory or under a name cut to 8.3, while the map's search looks from
// the root for the whole name and may find another file there.
void path_err(const char* dir) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "The path for image files is not a full path of DOS\n"
                  "names (8.3 names from the root, such as C:\\SAVE):\n%.*s\n"
                  "Please change it in the form and Install again.",
                  kMaxDirectory, dir);
    Err_window(text);
}

// Reads the drive's tree, maps the image files of `file_sectors` sectors each
// and packs the maps into the record after its header. 0, or the error.
int store_maps(char letter, unsigned file_sectors, file_map* fm) {
    sf_struct& s = setup_file;
    if (Read_subs(letter) == -1) return 2;
    if (sub_count == 0) return 3;
    auto* sf_index = reinterpret_cast<std::uint8_t*>(&s) + kHeaderSize;
    if (map_file(s.im_file1_path, fm) != file_sectors) return 12;
    unsigned map_size = 2 + 6u * fm->no_of_frags;
    Movmem(fm, sf_index, map_size);
    s.f1_mapsize = static_cast<std::uint16_t>(map_size);
    s.file_size = static_cast<std::uint16_t>(kHeaderSize + map_size);
    sf_index += map_size;
    if (s.num_of_files == 2) {
        if (map_file(s.im_file2_path, fm) != file_sectors) {
            // The record never claims two files with one map.
            s.file_size = kHeaderSize;
            return 12;
        }
        map_size = 2 + 6u * fm->no_of_frags;
        Movmem(fm, sf_index, map_size);
        s.file_size = static_cast<std::uint16_t>(s.file_size + map_size);
    }
    return 0;
}

}  // namespace

void disk_err(int err_no) { Err_window(err_msg[err_no]); }

int files_exist(const char* fname1, const char* fname2) {
    if (!Findfirst(fname1, 6)) return 0;
    if (setup_file.num_of_files == 1) return 1;
    return Findfirst(fname2, 6) ? 1 : 0;
}

void found_wind() {
    Clr_window(i_window, mw_attr);
    Wprat(i_window, 1, 1, message[23], 0);
    Wprat(i_window, 2, 1, message[25], 0);
    wait_enter_or_esc();
    Close_window(i_window);
    Ch_attr(2, 9, 7, bgd_attr);
}

int inst_zem() {
    sf_struct& s = setup_file;
    if (!full_directory(s.im_file1_path)) {
        path_err(s.im_file1_path);
        return 1;
    }
    // The second character counts only within the string: a directory form
    // shorter than two characters (the root, typed as a lone backslash) may
    // leave an old ':' behind its NUL.
    bool prefixed = s.im_file1_path[0] != 0 && s.im_file1_path[1] == ':';
    char letter = prefixed ? static_cast<char>(std::toupper(static_cast<unsigned char>(s.im_file1_path[0])))
                           : static_cast<char>('A' + Logged_drive());
    if (letter < 'C') {
        disk_err(6);
        return 1;
    }

    // Full paths. The directory form holds at most kMaxDirectory characters
    // (the editor takes 15, a loaded path is checked), so both fit their fields.
    std::size_t len = strnlen(s.im_file1_path, kMaxDirectory);
    s.im_file1_path[len] = 0;
    std::memcpy(s.im_file2_path, s.im_file1_path, len);
    std::memcpy(s.im_file1_path + len, "\\ZEM1.IMG", 10);
    std::memcpy(s.im_file2_path + len, "\\ZEM2.IMG", 10);

    if (files_exist(s.im_file1_path, s.im_file2_path)) {
        if (s.file_size <= kHeaderSize) {
            disk_err(13);
            return 1;
        }
        // Maps made before the files were moved (or for another directory)
        // would send the resident ZEM's writes over other data.
        auto* fm = static_cast<file_map*>(farmalloc(sizeof(file_map)));
        if (!fm) fatal_err(1);
        int check = stored_maps_current(letter, fm);
        farfree(fm);
        if (check != 0) {
            disk_err(check);
            return 1;
        }
        s.file_size = static_cast<std::uint16_t>(held_length(s));
        found_wind();
        return 0;
    }

    Clr_window(i_window, mw_attr);
    Wprat(i_window, 1, 1, message[24], 0);

    int dos_mem = mem_size();
    if (dos_mem % 16 != 0) dos_mem += 16 - dos_mem % 16;
    unsigned total_space = s.num_of_files == 2 ? 2u * dos_mem + 256 : dos_mem + 128u;

    // A drive DOS does not know is reported as such rather than by its
    // cleared sector size.
    if (!Validrive(letter - 'A' + 1)) {
        disk_err(2);
        return 1;
    }
    if (vdrive.sector_size != 512) {
        disk_err(4);
        return 1;
    }
    if (vdrive.alt_designator == 0) {
        disk_err(5);
        return 1;
    }
    unsigned long free_kb = static_cast<unsigned long>(vdrive.free_clusters) * vdrive.cluster_size / 2;
    if (free_kb < total_space) {
        disk_err(7);
        return 1;
    }

    // A ZEM.CFG saved before may map an image file that is made again here:
    // its clusters are freed and may go to other data, which the resident
    // ZEM would then write over. ZEM.CFG goes before such a file is touched;
    // the new one is saved when Install completes.
    if (image_exists(s.im_file1_path) || (s.num_of_files == 2 && image_exists(s.im_file2_path))) {
        if (config_present() && dos_remove(cfg_filename) != 0) {
            disk_err(10);
            return 1;
        }
    }
    unsigned long file_bytes = (static_cast<unsigned long>(dos_mem) + 128) * 1024;
    int made = create_image(fil1, s.im_file1_path, file_bytes);
    if (made == 0 && s.num_of_files == 2) made = create_image(fil2, s.im_file2_path, file_bytes);
    if (made != 0) {
        disk_err(made);
        return 1;
    }

    auto* fm = static_cast<file_map*>(farmalloc(sizeof(file_map)));
    if (!fm) fatal_err(1);
    int err = store_maps(letter, 2u * dos_mem + 256, fm);
    farfree(fm);
    if (err != 0) {
        disk_err(err);
        return 1;
    }
    Wprat(i_window, 3, 1, message[25], 0);
    wait_enter_or_esc();
    Close_window(i_window);
    Ch_attr(2, 9, 7, bgd_attr);
    return 0;
}

// ---------------------------------------------------------------------------
// The maps stored in the record

const file_map* stored_map(const sf_struct& record, int n, unsigned& size) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
    unsigned end = record.file_size <= sizeof record ? record.file_size : 0;
    unsigned at = kHeaderSize;
    if (n == 2) at += record.f1_mapsize;
    if (at + 2 > end) return nullptr;
    unsigned count = base[at] | base[at + 1] << 8;
    unsigned len = 2 + 6u * count;
    if (count > kMaxFragments || at + len > end || (n == 1 && len != record.f1_mapsize)) return nullptr;
    size = len;
    return reinterpret_cast<const file_map*>(base + at);
}

// ---------------------------------------------------------------------------
// The image file map

unsigned long cl_to_s(unsigned int cluster_no) {
    return (static_cast<unsigned long>(cluster_no) - 2) * vdrive.cluster_size + vdrive.fus;
}

// Maps the file at `path` into runs of physically consecutive sectors, cut at
// every 32 KB of the file, each with the INT 13h registers of its first
// sector. Returns the sectors mapped: 0 when the file is not found, and also
// when the map cannot be trusted (a damaged chain, more runs than the map
// holds, a sector the driver did not translate), so that the caller's size
// check fails.
unsigned int map_file(const char* path, file_map* map) {
    char saved = static_cast<char>('A' + Logged_drive());
    int drive;
    const char* search;
    if (path[1] == ':') {
        drive = std::toupper(static_cast<unsigned char>(path[0])) - 'A';
        Set_drive(path[0]);
        search = path + 2;
    } else {
        drive = Logged_drive();
        search = path;
    }

    unsigned total = 0;
    unsigned frags = 0;
    bool sound = true;
    if (f_entry* found = Findall(search, 0x37)) {
        unsigned next = found->first_cluster;
        farfree(found);
        unsigned walked = 0;   // a chain longer than the drive runs in a circle
        const unsigned entries = vdrive.fat_entries;
        while (next != 0xFFFF) {
            if (next < 2 || next >= entries || frags == kMaxFragments || ltop(cl_to_s(next), drive) == 0) {
                sound = false;
                break;
            }
            fragment& f = map->frag[frags];
            f.Int13CX = I13CX;
            f.Int13DX = I13DX;
            unsigned last = next, count = 1, length = vdrive.cluster_size;
            for (;;) {
                if (++walked > entries) break;
                unsigned succ = Fattable(static_cast<std::uint16_t>(last));
                if (succ == last + 1 && succ < entries && (length + total) % 64 != 0) {
                    last = succ;
                    ++count;
                    length = vdrive.cluster_size * count;
                    continue;
                }
                next = succ;
                break;
            }
            if (walked > entries) {
                sound = false;
                break;
            }
            f.no_of_sectors = static_cast<std::uint16_t>(length);
            total += length;
            ++frags;
        }
    }
    map->no_of_frags = static_cast<std::uint16_t>(frags);
    Set_drive(saved);
    return sound ? total : 0;
}

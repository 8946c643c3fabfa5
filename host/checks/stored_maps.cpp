// --inspect: ZEM.CFG read through the system's record, and every stored map
// checked, fragment by fragment, against the image file's cluster chain as
// the disk holds it now.
#include "host/checks/check.h"
#include "platform/disks/records.h"
#include "platform/disks/targets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace front {

// Pads with leading zeros to `digits` and widens when the value needs more, so no digit is lost:
// hex(0x80, 2) gives "80h", hex(0x1F0, 2) gives "1F0h". A 32-bit value takes at most eight digits,
// which the buffer holds with room to spare.
std::string hex(unsigned v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*Xh", digits, v);
    return b;
}

namespace {

std::string drive_name(char letter) { return std::string(1, letter) + ":"; }

// The result points into `disks`, so it holds only while that vector is left unchanged. Null means
// that no attached disk has this BIOS number, and callers test for it before they read a geometry.
const pc::DiskInfo* disk_of(const std::vector<pc::DiskInfo>& disks, int bios) {
    for (const pc::DiskInfo& d : disks)
        if (d.bios == bios) return &d;
    return nullptr;
}

// Every sector of the file in order, on its disk, as far as its chain goes
// and no further than its size.
std::vector<std::uint64_t> sectors_of(const pc::FatLayout& l, const pc::FileChain& f, std::uint32_t file_sectors) {
    // Element i becomes the absolute LBA of the file's sector i. With 4 sectors a cluster and a
    // file of 10 sectors, the third cluster adds just 2. A chain that breaks early gives fewer
    // elements than file_sectors, and check_fragments tells a broken chain from a short file by
    // that difference.
    std::vector<std::uint64_t> out;
    for (std::uint32_t c : f.clusters)
        for (std::uint32_t k = 0; k < l.cluster_sectors && out.size() < file_sectors; ++k)
            out.push_back(std::uint64_t{l.start} + l.cluster_sector(c) + k);
    return out;
}

// The fragment's sectors lie on consecutive sectors of the file's chain.
bool contiguous_in_file(const ImageCheck& im, const FragmentCheck& f) {
    // The sum is widened to 64 bits because both values come from the stored map and could wrap in
    // 32. Passing this test also guarantees that file_lbas[f.first] exists, which the geometry
    // search and check_image depend on.
    if (f.count == 0 || std::uint64_t{f.first} + f.count > im.file_lbas.size()) return false;
    for (unsigned j = 1; j < f.count; ++j)
        if (im.file_lbas[f.first + j] != im.file_lbas[f.first] + j) return false;
    return true;
}

// Heads and sectors per track under which every fragment lands on the file,
// other than `current`. Searched when the map misses the file in this run's
// geometry: a map made for another BIOS translation matches under that one.
bool find_matching_geometry(const ImageCheck& im, const pc::Geometry& current, pc::Geometry& found) {
    if (im.fragments.empty()) return false;
    // Each fragment must name the image's own disk and run unbroken in the file. That is what lets
    // the search below compare first sectors alone: if the start matches, the rest of the fragment
    // matches too. Sector 0 is refused because CHS sectors count from 1.
    for (const FragmentCheck& f : im.fragments)
        if (f.bios != static_cast<unsigned>(im.layout.bios) || f.sector == 0 || !contiguous_in_file(im, f)) return false;
    // The same C/H/S lands elsewhere under each translation: 1/0/1 is LBA 1008 with 16 heads and
    // 63 sectors, but LBA 16065 with 255 and 63. A candidate must place all fragments correctly,
    // and one in which a head or sector number cannot occur is dropped before its LBA is computed.
    auto fits = [&](std::uint32_t h, std::uint32_t s) {
        if (h == current.heads && s == current.sectors) return false;
        pc::Geometry g{0, h, s};
        for (const FragmentCheck& f : im.fragments)
            if (f.head >= h || f.sector > s || chs_to_lba(g, f.cylinder, f.head, f.sector) != im.file_lbas[f.first])
                return false;
        return true;
    };
    // A map within the first cylinders fits many; the translations BIOSes
    // use are named first.
    static constexpr std::uint32_t kCommon[][2] = {{16, 63}, {255, 63}, {128, 63}, {64, 63}, {32, 63}, {240, 63},
                                                   {15, 17}, {16, 17}, {8, 17}, {4, 17}};
    for (const auto& c : kCommon)
        if (fits(c[0], c[1])) {
            found = {0, c[0], c[1]};
            return true;
        }
    // Falls back to trying all pairs, with 63 as the top because the sector field in CX has six
    // bits. The counter is unsigned, and the loop ends when it reaches 0.
    for (std::uint32_t s = 63; s >= 1; --s)
        for (std::uint32_t h = 1; h <= 255; ++h)
            if (fits(h, s)) {
                found = {0, h, s};
                return true;
            }
    return false;
}

void check_fragments(Inspection& in, ImageCheck& im, const file_map& map) {
    std::uint32_t at = 0;
    for (unsigned i = 0; i < map.no_of_frags; ++i) {
        const fragment& fr = map.frag[i];
        FragmentCheck f;
        f.index = i;
        f.cx = fr.Int13CX;
        f.dx = fr.Int13DX;
        f.count = fr.no_of_sectors;
        f.bios = fr.Int13DX & 0xFF;
        f.head = fr.Int13DX >> 8;
        f.cylinder = (fr.Int13CX >> 8) | (fr.Int13CX & 0xC0) << 2;
        f.sector = fr.Int13CX & 0x3F;
        f.first = at;
        at += f.count;
        const pc::DiskInfo* disk = disk_of(in.disks, static_cast<int>(f.bios));
        if (disk) {
            const pc::Geometry& g = disk->geometry;
            f.addressable = f.sector >= 1 && f.sector <= g.sectors && f.head < g.heads && f.cylinder < g.cylinders;
            if (f.sector >= 1) f.lba = chs_to_lba(g, f.cylinder, f.head, f.sector);
            f.part_lba = static_cast<std::int64_t>(f.lba) - (im.found ? im.layout.start : 0);
        }
        auto fail = [&f](MapStatus status, std::string detail) {
            f.status = status;
            f.detail = std::move(detail);
        };
        std::uint32_t last = f.first + f.count - 1;
        if (f.count == 0) {
            fail(MapStatus::Empty, "holds no sectors");
        } else if (!disk) {
            fail(MapStatus::Drive, "names BIOS drive " + hex(f.bios, 2) + ", which is not attached");
        } else if (!im.found) {
            fail(MapStatus::Missing, "the image file is not on the disk");
        } else if (im.layout.bios < 0) {
            fail(MapStatus::Drive, "the file is on the RAM drive, which no INT 13h call reaches");
        } else if (static_cast<int>(f.bios) != im.layout.bios) {
            fail(MapStatus::Drive, "names BIOS drive " + hex(f.bios, 2) + "; the file is on " +
                                       hex(static_cast<unsigned>(im.layout.bios), 2));
        } else if (!f.addressable) {
            fail(MapStatus::Geometry, "C/H/S " + pc::chs_text(f.cylinder, f.head, f.sector) +
                                          " lies outside this run's geometry " + geometry_text(disk->geometry));
        } else if ((f.lba + f.count - 1) / (std::uint64_t{disk->geometry.heads} * disk->geometry.sectors) > 1023) {
            fail(MapStatus::Cylinder, "runs on to cylinder " +
                                          std::to_string((f.lba + f.count - 1) / (std::uint64_t{disk->geometry.heads} *
                                                                                  disk->geometry.sectors)) +
                                          ", beyond cylinder 1023, where INT 13h cannot reach");
        } else if (f.count > pc::kMaxTransfer) {
            fail(MapStatus::Length, "holds " + std::to_string(f.count) +
                                        " sectors, more than one INT 13h transfer moves (" +
                                        std::to_string(pc::kMaxTransfer) + ", 64 KB)");
        } else if (std::uint64_t reach = pc::target_reach(disk->target); reach && f.lba + f.count > reach) {
            fail(MapStatus::Reach, "runs on to LBA " + std::to_string(f.lba + f.count - 1) + ", beyond the first " +
                                       std::to_string(reach) + " sectors (4 GiB) that the BIOS of the target " +
                                       disk->target + " reaches: from there on it writes 4 GiB before instead");
        } else if (last >= im.file_sectors) {
            fail(MapStatus::Truncated, "covers the file's sectors " + std::to_string(f.first) + "-" +
                                           std::to_string(last) + "; the file has only " +
                                           std::to_string(im.file_sectors));
        } else if (last >= im.file_lbas.size()) {
            fail(MapStatus::Chain, "the file's cluster chain breaks after " + std::to_string(im.file_lbas.size()) +
                                       " sectors (fsck.fat reports it)");
        }
        if (f.status == MapStatus::Ok)
            for (const FragmentCheck& e : im.fragments)
                if (e.bios == f.bios && e.count && e.lba < f.lba + f.count && f.lba < e.lba + e.count) {
                    std::uint64_t a = std::max(e.lba, f.lba), b = std::min(e.lba + e.count, f.lba + f.count) - 1;
                    fail(MapStatus::Overlap, "shares the sectors at LBA " + std::to_string(a) + "-" +
                                                 std::to_string(b) + " with fragment " + std::to_string(e.index));
                    break;
                }
        if (f.status == MapStatus::Ok)
            for (unsigned j = 0; j < f.count; ++j) {
                std::uint64_t want = im.file_lbas[f.first + j];
                if (want == f.lba + j) continue;
                std::string there = in.atlas.describe(static_cast<int>(f.bios), f.lba + j);
                if (j == 0)
                    fail(MapStatus::Moved, "the file's sector " + std::to_string(f.first) + " lies at LBA " +
                                               std::to_string(want) + " now; the map points to LBA " +
                                               std::to_string(f.lba) + " (" + there + ")");
                else
                    fail(MapStatus::Moved, "runs on past a break in the file: its sector " +
                                               std::to_string(f.first + j) + " lies at LBA " + std::to_string(want) +
                                               ", the fragment's is LBA " + std::to_string(f.lba + j) + " (" + there +
                                               ")");
                break;
            }
        im.fragments.push_back(f);
    }
    im.map_sectors = at;
}

void check_image(Inspection& in, ImageCheck& im, const file_map& map) {
    im.found = pc::find_file(im.path, im.layout, im.chain, im.lookup_error);
    im.lookup_error = shown(im.lookup_error);
    if (im.found) {
        im.file_sectors = (im.chain.size + 511) / 512;
        im.file_lbas = sectors_of(im.layout, im.chain, im.file_sectors);
    }
    check_fragments(in, im, map);

    // A map made for another BIOS translation of the disk: every fragment
    // lands on the file with other heads and sectors per track.
    const pc::DiskInfo* disk = im.found ? disk_of(in.disks, im.layout.bios) : nullptr;
    bool missed = std::any_of(im.fragments.begin(), im.fragments.end(), [](const FragmentCheck& f) {
        return f.status == MapStatus::Moved || f.status == MapStatus::Geometry || f.status == MapStatus::Cylinder;
    });
    if (disk && missed && find_matching_geometry(im, disk->geometry, im.matching)) {
        im.other_geometry = true;
        for (FragmentCheck& f : im.fragments) {
            if (f.status != MapStatus::Moved && f.status != MapStatus::Geometry && f.status != MapStatus::Cylinder)
                continue;
            f.status = MapStatus::Geometry;
            f.detail = "C/H/S " + pc::chs_text(f.cylinder, f.head, f.sector) + " is LBA " + std::to_string(f.lba) +
                       " in this run's geometry; with " + std::to_string(im.matching.heads) + " heads and " +
                       std::to_string(im.matching.sectors) + " sectors per track it is LBA " +
                       std::to_string(im.file_lbas[f.first]) + ", where the file is";
        }
    }

    if (!im.found) {
        im.status = MapStatus::Missing;
        im.detail = shown(im.path) + " is not on the disk (" + im.lookup_error + ")";
        return;
    }
    for (const FragmentCheck& f : im.fragments)
        if (f.status != MapStatus::Ok) {
            im.status = f.status;
            im.detail = "fragment " + std::to_string(f.index) + ": " + f.detail;
            if (im.other_geometry)
                im.detail = "the map was made for " + std::to_string(im.matching.heads) + " heads and " +
                            std::to_string(im.matching.sectors) + " sectors per track; this run addresses the disk as " +
                            geometry_text(disk->geometry) + " (first: fragment " + std::to_string(f.index) + ")";
            return;
        }
    if (im.map_sectors < im.file_sectors) {
        im.status = MapStatus::Gap;
        im.detail = "the map covers " + std::to_string(im.map_sectors) + " of the file's " +
                    std::to_string(im.file_sectors) + " sectors: the rest would never be written";
    }
}

// The directory form of a stored path, as the form shows it.
std::string directory_of(const char* path) {
    // Drops the last backslash along with the file name: C:\DATA\ZEM1.IMG gives C:\DATA, and
    // C:\ZEM1.IMG gives C: alone.
    std::string p = path;
    std::size_t cut = p.rfind('\\');
    return cut == std::string::npos ? p : p.substr(0, cut);
}

std::string attributes_text(std::uint8_t a) {
    std::string out;
    auto add = [&](std::uint8_t bit, const char* name) {
        if (a & bit) out += (out.empty() ? "" : " ") + std::string(name);
    };
    add(0x01, "read-only");
    add(0x02, "hidden");
    add(0x04, "system");
    add(0x20, "archive");
    return out.empty() ? "no attributes" : out;
}

// The runs of consecutive clusters of a chain: "3-386, 400-401".
std::string runs_text(const std::vector<std::uint32_t>& clusters, std::size_t& runs) {
    // Follows the chain's order and does not sort, so a step backwards starts a new run: 5, 6, 3
    // gives "5-6, 3" and sets `runs` to 2. An empty chain gives "none" and 0.
    std::string out;
    runs = 0;
    for (std::size_t i = 0; i < clusters.size();) {
        std::size_t j = i;
        while (j + 1 < clusters.size() && clusters[j + 1] == clusters[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(clusters[i]);
        if (j > i) out += "-" + std::to_string(clusters[j]);
        ++runs;
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

}  // namespace

const char* status_name(MapStatus s) {
    switch (s) {
    case MapStatus::Ok: return "ok";
    case MapStatus::Empty: return "empty";
    case MapStatus::Drive: return "drive";
    case MapStatus::Geometry: return "geometry";
    case MapStatus::Cylinder: return "cylinder";
    case MapStatus::Length: return "length";
    case MapStatus::Reach: return "reach";
    case MapStatus::Truncated: return "truncated";
    case MapStatus::Chain: return "chain";
    case MapStatus::Overlap: return "overlap";
    case MapStatus::Moved: return "moved";
    case MapStatus::Missing: return "missing";
    case MapStatus::Gap: return "gap";
    }
    return "?";
}

// Turns DOS text into UTF-8. Control bytes and 7Fh are translated as well as the upper half, so
// none reaches the terminal raw. Apply it once: a second pass would take the UTF-8 bytes for CP437
// characters. The cast keeps bytes from 80h up from turning negative where char is signed.
std::string shown(const std::string& dos_text) {
    std::string out;
    for (char ch : dos_text) {
        auto b = static_cast<std::uint8_t>(ch);
        if (b >= 0x20 && b < 0x7F)
            out += ch;
        else
            pc::append_utf8(out, pc::cp437_to_unicode(b));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The atlas of the disks

void Atlas::load(const std::vector<Run>& described) {
    // Rebuilds the list from scratch, so pointers from earlier lookups end here. RAM drives and
    // BIOS numbers below 80h, where hard disks begin, are left out. A drive that cannot be
    // surveyed is left out too, and its sectors then count as outside the partitions.
    drives.clear();
    for (const pc::DriveInfo& d : pc::drives()) {
        if (d.ram || d.bios < 0x80) continue;
        Drive a;
        std::string ignored;
        if (!pc::survey_drive(d.letter, a.survey, ignored, described)) continue;
        drives.push_back(std::move(a));
    }
}

const Atlas::Drive* Atlas::drive_of_letter(char letter) const {
    for (const Drive& d : drives)
        if (d.survey.layout.letter == letter) return &d;
    return nullptr;
}

Atlas::Place Atlas::place(int bios, std::uint64_t lba) const {
    Place p;
    for (const Drive& d : drives) {
        const pc::FatLayout& l = d.survey.layout;
        if (l.bios != bios || lba < l.start || lba >= std::uint64_t{l.start} + l.sectors) continue;
        p.drive = &d;
        std::uint64_t rel = lba - l.start;
        if (rel >= l.fs_sectors) {
            p.area = Area::Tail;
        } else if (rel < l.fat_start) {
            p.area = Area::Reserved;
        } else if (rel < std::uint64_t{l.fat_start} + std::uint64_t{l.fats} * l.fat_sectors) {
            p.area = Area::Fat;
            p.fat_copy = static_cast<int>((rel - l.fat_start) / l.fat_sectors);
        } else if (rel < l.data_start) {
            p.area = Area::Root;
        } else {
            std::uint64_t c = (rel - l.data_start) / l.cluster_sectors + 2;
            if (c > std::uint64_t{l.clusters} + 1) {
                p.area = Area::Tail;
            } else if (d.survey.owner[c] != pc::DriveSurvey::kNone) {
                p.file = d.survey.owner[c];
                p.area = d.survey.is_directory(d.survey.owner[c]) ? Area::Directory : Area::File;
            } else {
                std::uint32_t e = d.survey.fat[c];
                p.area = pc::fat_free(e) ? Area::Free : pc::fat_bad(e) ? Area::Bad : Area::Lost;
            }
        }
        return p;
    }
    return p;
}

std::string Atlas::describe(int bios, std::uint64_t lba) const {
    Place p = place(bios, lba);
    if (!p.drive) return "outside the partitions of disk " + hex(static_cast<unsigned>(bios), 2);
    std::string d = drive_name(p.drive->survey.layout.letter);
    switch (p.area) {
    case Area::Reserved: return lba == p.drive->survey.layout.start ? "the boot sector of " + d : "the reserved sectors of " + d;
    case Area::Fat: return "FAT copy " + std::to_string(p.fat_copy + 1) + " of " + d;
    case Area::Root: return "the root directory of " + d;
    case Area::Free: return "free space of " + d;
    case Area::File:
    case Area::Directory: {
        std::string path = p.drive->survey.path_of(p.file);
        const char* kind = p.area == Area::File ? "a file of " : "a directory of ";
        if (path.empty()) return kind + d;   // a sector no map touches
        return (p.area == Area::Directory ? "the directory " : "") + d + shown(path);
    }
    case Area::Lost: return "lost clusters of " + d;
    case Area::Bad: return "bad clusters of " + d;
    case Area::Tail: return "the end of " + d + "'s partition, past its file system";
    case Area::Outside: break;
    }
    return "outside the partitions";
}

// ---------------------------------------------------------------------------
// Reading and checking

bool Inspection::ok() const {
    // True for an empty list as well, so the answer means something only after inspect has
    // returned true and filled `images`.
    return std::all_of(images.begin(), images.end(), [](const ImageCheck& i) { return i.ok(); });
}

unsigned fragments_needed(const pc::FatLayout& layout, const pc::FileChain& file) {
    const std::vector<std::uint32_t>& c = file.clusters;
    const std::uint32_t cs = layout.cluster_sectors;
    unsigned frags = 0;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < c.size();) {
        std::uint32_t length = cs;
        std::size_t j = i + 1;
        for (; j < c.size() && c[j] == c[j - 1] + 1 && (length + total) % 64 != 0; ++j) length += cs;
        total += length;
        ++frags;
        i = j;
    }
    return frags;
}

std::string too_many_fragments_advice(const pc::FatLayout& layout, unsigned fragments) {
    std::string d = drive_name(layout.letter);
    return "the free space of " + d + " lay in so many pieces that the file needs " + std::to_string(fragments) +
           " fragments, and a map holds at most " + std::to_string(kMaxFragments) +
           ": run Uninstall, then defragment drive " + d +
           " (DEFRAG on DOS) or choose a drive whose free space lies in one run, and Install again";
}

namespace {

// Without a map to go on (no ZEM.CFG, or an empty one), Install works from
// the form's defaults and looks for C:\ZEM1.IMG: when that is there, as an
// Install that was stopped before it saved ZEM.CFG leaves it, Install
// refuses (error 13) until Uninstall has removed it. The advice says so; ""
// when there is no such file.
std::string image_without_map() {
    sf_struct defaults = default_setup();
    pc::FatLayout layout;
    pc::FileChain chain;
    std::string ignored;
    if (!pc::find_file(defaults.im_file1_path, layout, chain, ignored)) return "";
    // An Install that could not map the file leaves it too: Install again
    // would place it in the same pieces.
    unsigned fragments = fragments_needed(layout, chain);
    if (fragments > kMaxFragments)
        return std::string(defaults.im_file1_path) + " is there without a map, which Install could not make: " +
               too_many_fragments_advice(layout, fragments);
    return std::string(defaults.im_file1_path) +
           " is there without a map (an Install that did not finish), and Install refuses to go on from it: "
           "run Uninstall, then Install";
}

}  // namespace

// The record of ZEM.CFG (`bytes`, the whole file) checked as Install writes
// it: its size field, its count, its paths and where its maps lie (`maps`);
// what is odd but usable goes into the notes. False with the reason.
bool check_record(Inspection& out, const std::vector<std::uint8_t>& bytes, const file_map* maps[2],
                  std::string& error) {
    // The record is raw bytes from disk, so the tests go from the outside in: enough bytes for the
    // header, a plausible size field, the whole record present, then count, paths and maps. Each
    // relies on the ones before it, so keep their order. With one image file, maps[1] is not
    // filled.
    const std::string& cfg = out.cfg_path;
    const sf_struct& r = out.record;
    const std::string again = "; run Install again";
    if (bytes.empty()) {
        std::string unmapped = image_without_map();
        error = cfg + " is empty (Install writes at least " + std::to_string(kHeaderSize + 8) + " bytes)" +
                (unmapped.empty() ? again : ", and " + unmapped);
        return false;
    }
    if (bytes.size() < kHeaderSize) {
        error = cfg + " is truncated: " + std::to_string(bytes.size()) + " bytes, less than its " +
                std::to_string(kHeaderSize) + "-byte header" + again;
        return false;
    }
    if (r.file_size < kHeaderSize || r.file_size > sizeof(sf_struct)) {
        error = cfg + " is not a ZEM configuration: its size field says " + std::to_string(r.file_size) +
                " bytes (" + std::to_string(kHeaderSize) + " to " + std::to_string(sizeof(sf_struct)) + " in one)" + again;
        return false;
    }
    if (bytes.size() < r.file_size) {
        error = cfg + " is truncated: " + std::to_string(bytes.size()) + " bytes of the " + std::to_string(r.file_size) +
                " its record holds" + again;
        return false;
    }
    if (r.num_of_files != 1 && r.num_of_files != 2) {
        error = cfg + " is not a ZEM configuration: it names " + std::to_string(r.num_of_files) +
                " image files (1 or 2)" + again;
        return false;
    }
    for (int n = 1; n <= r.num_of_files; ++n) {
        const char* p = n == 1 ? r.im_file1_path : r.im_file2_path;
        // The search for the terminator stays within the field, so a path without one cannot lead
        // into the bytes after it. Past this point both paths in use can be read as ordinary C
        // strings.
        if (!std::memchr(p, 0, sizeof r.im_file1_path) || !*p) {
            error = cfg + " is not a ZEM configuration: the path of image file " + std::to_string(n) +
                    " is empty or not terminated within its 40 bytes" + again;
            return false;
        }
    }
    if (r.file_size == kHeaderSize) {
        error = cfg + " holds no map of the image files, only its " + std::to_string(kHeaderSize) + "-byte header" + again;
        return false;
    }
    // Adds up the header and the maps. The sum must come out at exactly the size field, so a
    // record with unexplained bytes between or after its maps is refused.
    unsigned end = kHeaderSize;
    for (int n = 1; n <= r.num_of_files; ++n) {
        unsigned size = 0;
        maps[n - 1] = stored_map(r, n, size);
        if (!maps[n - 1]) {
            error = cfg + " is not a ZEM configuration: map " + std::to_string(n) +
                    " does not fit its record (size field " + std::to_string(r.file_size) + ", map 1 " +
                    std::to_string(r.f1_mapsize) + " bytes)" + again;
            return false;
        }
        end += size;
    }
    // Install keeps the map of ZEM2.IMG after map 1 when the count went from
    // 2 to 1 (the resident ZEM then reads map 1 only; a count of 2 finds it
    // again).
    unsigned size2 = 0;
    // The second map is accepted only if it fills the remainder exactly. In any other case `end`
    // stays as it was and the comparison below rejects the record.
    if (r.num_of_files == 1 && end != r.file_size && stored_map(r, 2, size2) && end + size2 == r.file_size) {
        out.notes.push_back("a map of image file 2 follows map 1 (" + std::to_string(size2) +
                            " bytes); with one image file the resident ZEM reads map 1 only");
        end += size2;
    }
    if (end != r.file_size) {
        error = cfg + " is not a ZEM configuration: its maps end at byte " + std::to_string(end) +
                ", its size field says " + std::to_string(r.file_size) + again;
        return false;
    }
    if (bytes.size() > r.file_size)
        out.notes.push_back(cfg + " is " + std::to_string(bytes.size()) + " bytes; only the first " +
                            std::to_string(r.file_size) + " belong to its record");
    if (r.time_interval % kTicksPerMinute != 0 || r.time_interval > 60 * kTicksPerMinute)
        out.notes.push_back("the interval, " + std::to_string(r.time_interval) +
                            " ticks, is not a whole number of minutes from 0 to 60");
    if (r.hk_scan_code != 0x4C || r.hk_shift_stat != 0x02)
        out.notes.push_back("the hot key is not the one Install stores (scan code 4Ch, shift mask 02h)");

    return true;
}

// True means that the record could be read and each image was checked, not that the maps are
// right; Inspection::ok gives that verdict. False comes with a reason in `error`.
bool inspect(Inspection& out, std::string& error) {
    char cwd[80];
    if (!dos_getcwd(cwd, sizeof cwd)) {
        error = "the current directory cannot be read";
        return false;
    }
    std::string dir = cwd;
    // The root directory already ends in a backslash, as in C:\, while other directories do not,
    // so one is added where needed.
    out.cfg_path = shown(dir + (dir.back() == '\\' ? "" : "\\") + cfg_filename);
    const std::string& cfg = out.cfg_path;

    DosFile* f = dos_fopen(cfg_filename, "rb");
    if (!f) {
        std::string unmapped = errno == 2 ? image_without_map() : "";
        if (!unmapped.empty())
            error = cfg + " not found, and " + unmapped + " (or give the directory ZEM.CFG was saved in with --cwd)";
        else if (errno == 2)
            error = cfg + " not found: run Install first, or give the directory it was saved in with --cwd";
        else
            error = cfg + " cannot be read (DOS error " + std::to_string(errno) + ")";
        return false;
    }
    // The record takes the file's first 4535 bytes, as the program loads it;
    // the rest is only counted.
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    // Each pass appends just the bytes that were read, so a short last block brings in nothing
    // stale. The whole file is taken in because its true length is compared with the size field
    // later.
    for (std::size_t n; (n = dos_fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    dos_fclose(f);
    out.cfg_bytes = static_cast<std::uint32_t>(bytes.size());
    // Copies no more than either side holds. An empty file is skipped, since its data pointer may
    // be null, and check_record turns it away before it looks at the record.
    if (!bytes.empty()) std::memcpy(&out.record, bytes.data(), std::min(bytes.size(), sizeof out.record));

    const file_map* maps[2] = {};
    if (!check_record(out, bytes, maps, error)) return false;
    const sf_struct& r = out.record;

    // Must come before the atlas is loaded and the images are checked, because both steps look up
    // geometries in this list.
    out.disks = pc::disks();
    // The sectors the maps name, the only ones whose owners are described.
    std::vector<Atlas::Run> runs;
    for (int n = 1; n <= r.num_of_files; ++n)
        for (unsigned i = 0; i < maps[n - 1]->no_of_frags; ++i) {
            const fragment& fr = maps[n - 1]->frag[i];
            // Unpacks CX and DX just as check_fragments does. The two must stay in step, or the
            // atlas would learn the owners of sectors other than those the checks ask about.
            unsigned bios = fr.Int13DX & 0xFF, head = fr.Int13DX >> 8;
            unsigned cylinder = (fr.Int13CX >> 8) | (fr.Int13CX & 0xC0) << 2, sector = fr.Int13CX & 0x3F;
            const pc::DiskInfo* disk = disk_of(out.disks, static_cast<int>(bios));
            if (disk && sector >= 1)
                runs.push_back({static_cast<int>(bios), chs_to_lba(disk->geometry, cylinder, head, sector),
                                fr.no_of_sectors});
        }
    // Has to precede check_image, which asks the atlas what now lies at a sector whenever a
    // fragment has moved.
    out.atlas.load(runs);
    for (int n = 1; n <= r.num_of_files; ++n) {
        ImageCheck im;
        im.number = n;
        im.path = n == 1 ? r.im_file1_path : r.im_file2_path;
        check_image(out, im, *maps[n - 1]);
        out.images.push_back(std::move(im));
    }
    return true;
}

// ---------------------------------------------------------------------------
// The report for a person

std::string inspection_text(const Inspection& in) {
    const sf_struct& r = in.record;
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\n"; };
    line("ZEM.CFG      " + in.cfg_path + ", " + std::to_string(in.cfg_bytes) + " bytes");
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, r.time_interval % kTicksPerMinute ? "%.2f" : "%.0f",
                  r.time_interval / static_cast<double>(kTicksPerMinute));
    line("  interval   " + std::string(minutes) + " minutes (" + std::to_string(r.time_interval) + " ticks)");
    line("  files      " + std::to_string(r.num_of_files));
    line("  directory  " + shown(directory_of(r.im_file1_path)));
    std::string key = r.hk_scan_code == 0x4C && r.hk_shift_stat == 0x02 ? "Left Shift + keypad 5" : "as stored";
    line("  hot key    " + key + " (scan code " + hex(r.hk_scan_code, 2) + ", shift mask " + hex(r.hk_shift_stat, 2) + ")");
    for (const std::string& n : in.notes) line("  note       " + n);

    std::vector<int> shown_disks;
    std::vector<char> shown_drives;
    for (const ImageCheck& im : in.images) {
        line("");
        if (im.found && std::find(shown_disks.begin(), shown_disks.end(), im.layout.bios) == shown_disks.end()) {
            shown_disks.push_back(im.layout.bios);
            if (const pc::DiskInfo* d = disk_of(in.disks, im.layout.bios)) {
                line("Disk         " + pc::geometry_line(*d) + "; " + std::to_string(d->sectors) + " sectors");
                for (const std::string& w : d->warnings) line("  warning    " + w);
                if (!d->note.empty()) line("  target     " + d->note);
            }
        }
        if (im.found && std::find(shown_drives.begin(), shown_drives.end(), im.layout.letter) == shown_drives.end()) {
            shown_drives.push_back(im.layout.letter);
            const pc::FatLayout& l = im.layout;
            line("Drive " + drive_name(l.letter) + "     partition at sector " + std::to_string(l.start) + ", " +
                 std::to_string(l.sectors) + " sectors; FAT" + (l.fat12 ? "12" : "16") + ", " +
                 std::to_string(l.cluster_sectors) + " sectors a cluster, " + std::to_string(l.clusters) + " clusters");
            line("             FATs at " + std::to_string(l.fat_start) + " (" + std::to_string(l.fats) + " x " +
                 std::to_string(l.fat_sectors) + " sectors), root directory at " + std::to_string(l.root_start) +
                 ", cluster 2 at " + std::to_string(l.data_start) + " (in the partition)");
            line("");
        }
        line("Image file " + std::to_string(im.number) + " " + shown(im.path) +
             (im.found ? ", " + std::to_string(im.chain.size) + " bytes (" + std::to_string(im.file_sectors) + " sectors), " +
                             attributes_text(im.chain.attributes)
                       : ": not found (" + im.lookup_error + ")"));
        if (im.found) {
            std::size_t runs = 0;
            std::string text = runs_text(im.chain.clusters, runs);
            line("  clusters   " + text + " (" + std::to_string(runs) + (runs == 1 ? " run" : " runs") +
                 (im.chain.whole ? "" : "; the chain breaks after these") + ")");
        }
        line("  map        " + std::to_string(im.fragments.size()) + " fragments, " + std::to_string(im.map_sectors) +
             " sectors");
        line("   frag     CX     DX drive  cyl head sec count   disk LBA   part LBA  file sectors  check");
        for (const FragmentCheck& f : im.fragments) {
            char b[160];
            std::string range = f.count ? std::to_string(f.first) + "-" + std::to_string(f.first + f.count - 1) : "-";
            std::snprintf(b, sizeof b, "  %5u  %s  %s   %s %4u %4u %3u %5u %10llu %10lld  %12s  ", f.index,
                          hex(f.cx, 4).c_str(), hex(f.dx, 4).c_str(), hex(f.bios, 2).c_str(), f.cylinder, f.head,
                          f.sector, f.count, static_cast<unsigned long long>(f.lba),
                          static_cast<long long>(f.part_lba), range.c_str());
            line(b + (f.status == MapStatus::Ok ? std::string("ok") : status_name(f.status) + (": " + f.detail)));
        }
        line("  check      " + (im.ok() ? std::string("ok: every fragment lies on the file's sectors in order")
                                        : status_name(im.status) + (": " + im.detail)));
    }
    line("");
    if (in.ok())
        line("Result: every map matches its image file");
    else
        line("Result: a map is stale or wrong (exit " + std::to_string(kExitMapWrong) +
             "); the resident ZEM would write over other data. Run Uninstall and Install again.");
    return t;
}

}  // namespace front

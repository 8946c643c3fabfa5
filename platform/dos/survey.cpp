// Read-only views of a drive's file system for the host's checks: its
// layout, its FAT, its files and directories with their chains.
#include "platform/dos/fatfs.h"

#include <cctype>
#include <cstring>

namespace pc {

namespace {

FatLayout layout_of(const Volume& v) {
    const Drive& d = *v.drive;
    std::uint32_t per = v.bps / 512;
    FatLayout l;
    l.letter = d.letter;
    l.bios = d.disk->bios;
    l.image = d.disk->image.ram ? std::string() : d.disk->image.path;
    l.start = d.start;
    l.sectors = d.sectors;
    l.fs_sectors = v.total * per;
    l.sector_bytes = v.bps;
    l.cluster_sectors = v.spc * per;
    l.fat_start = v.fat_start * per;
    l.fat_sectors = v.fat_sectors * per;
    l.fats = v.nfats;
    l.root_start = v.root_start * per;
    l.root_sectors = v.root_sectors * per;
    l.data_start = v.data_start * per;
    l.clusters = v.clusters;
    l.fat12 = v.fat12;
    return l;
}

Volume* mounted(char letter, std::string& error) {
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    Drive* d = up >= 'A' && up <= 'Z' ? drive_by_number(up - 'A') : nullptr;
    if (!d) {
        error = std::string("there is no drive ") + up + ":";
        return nullptr;
    }
    int code = 0;
    Volume* v = mount(*d, code);
    if (!v) error = std::string("drive ") + up + ": cannot be read (no FAT file system DOS can mount)";
    return v;
}

FileChain chain_of(const Volume& v, const std::string& path, const std::uint8_t* e) {
    FileChain f;
    f.path = path;
    const DirEntry entry{e};
    f.attributes = entry.attributes();
    f.size = entry.directory() ? 0 : entry.size();
    std::uint32_t first = entry.first_cluster();
    if (first != 0) f.whole = walk_chain(v, first, f.clusters);
    return f;
}

}  // namespace

bool survey_drive(char letter, DriveSurvey& out, std::string& error, const std::vector<SectorRun>& described) {
    out = DriveSurvey{};
    Volume* v = mounted(letter, error);
    if (!v) return false;
    out.layout = layout_of(*v);
    std::uint32_t max = v->max_cluster();
    out.fat.resize(std::size_t{max} + 1);
    for (std::uint32_t c = 0; c <= max; ++c) out.fat[c] = static_cast<std::uint16_t>(c < 2 ? 0 : fat_get(*v, c));
    out.owner.assign(std::size_t{max} + 1, DriveSurvey::kNone);
    // The clusters of the data area that the described sectors lie in.
    std::vector<std::uint8_t> want(std::size_t{max} + 1, 0);
    const FatLayout& l = out.layout;
    for (const SectorRun& r : described)
        for (std::uint32_t k = 0; r.bios == l.bios && k < r.count; ++k) {
            std::uint64_t lba = r.lba + k;
            if (lba < std::uint64_t{l.start} + l.data_start || l.cluster_sectors == 0) continue;
            std::uint64_t c = (lba - l.start - l.data_start) / l.cluster_sectors + 2;
            if (c <= max) want[c] = 1;
        }

    // Directories breadth first; a directory met twice (a cross-linked or
    // looping tree) is listed once and not entered again. Only directories
    // keep their path.
    std::uint32_t number = 0;   // of the entry met last
    std::string unreadable;
    auto visit = [&](const DirEntry& e, const std::string& path) {
        std::uint32_t self = (number++ & ~DriveSurvey::kDirectory) | (e.directory() ? DriveSurvey::kDirectory : 0);
        // The clusters of the chain that no entry before holds. A chain is
        // a function of its clusters: where it meets a cluster already
        // held, the rest was walked from there before (or it runs round a
        // circle of its own). So each cluster is walked once.
        bool kept = false;
        for (std::uint32_t c = e.first_cluster(); c >= 2 && c <= max && out.owner[c] == DriveSurvey::kNone;) {
            out.owner[c] = self;
            if (want[c] && !kept) {
                out.paths.push_back({self, path + "\\" + name_of_entry(e.e)});
                kept = true;
            }
            std::uint32_t next = out.fat[c];
            if (!fat_links(next)) break;   // free, bad or the end
            c = next;
        }
        return WalkStep::kEnter;
    };
    if (!walk_tree(*v, WalkOrder::kBreadthFirst, visit, &unreadable)) {
        error = std::string("drive ") + out.layout.letter + ": the directory " + unreadable + " cannot be read";
        return false;
    }
    return true;
}

std::string DriveSurvey::path_of(std::uint32_t o) const {
    for (const auto& [who, path] : paths)
        if (who == o) return path;
    return "";
}

bool find_file(const std::string& dos_path, FatLayout& layout, FileChain& file, std::string& error) {
    Resolved r;
    int code = resolve(dos_path.c_str(), r, false);
    if (code == kErrInvalidDrive) {
        error = dos_path + ": there is no such drive";
        return false;
    }
    if (code == kErrNotReady || (code != 0 && !r.vol)) {
        error = dos_path + ": the drive cannot be read";
        return false;
    }
    if (code != 0 || !r.has_name) {
        error = dos_path + ": not found";
        return false;
    }
    Dir d;
    int slot = load_dir(*r.vol, r.dir_cluster, d) ? find_in_dir(d, r.name) : -1;
    if (slot < 0 || DirEntry{d.slot(static_cast<std::uint32_t>(slot))}.directory()) {
        error = dos_path + ": not found";
        return false;
    }
    layout = layout_of(*r.vol);
    std::string dir = r.dir_path.empty() ? "" : "\\" + r.dir_path;
    file = chain_of(*r.vol, dir + "\\" + name_of_entry(d.slot(static_cast<std::uint32_t>(slot))), d.slot(static_cast<std::uint32_t>(slot)));
    return true;
}

}  // namespace pc

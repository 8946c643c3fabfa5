// Running the checks of the command line (--inspect, --verify, --picture,
// --json) on read-only disks, and the JSON report.
#include "host/checks/check.h"
#include "host/term_caps.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace front {

namespace {

using nlohmann::json;

json geometry_json(const pc::Geometry& g) {
    return {{"cylinders", g.cylinders}, {"heads", g.heads}, {"sectors", g.sectors}};
}

std::string source_name(pc::GeometrySource s) {
    switch (s) {
    case pc::GeometrySource::given: return "given";
    case pc::GeometrySource::target: return "target";
    case pc::GeometrySource::vhd_footer: return "vhd footer";
    case pc::GeometrySource::partition_table: return "partition table";
    case pc::GeometrySource::boot_sector: return "boot sector";
    case pc::GeometrySource::floppy_size: return "floppy size";
    case pc::GeometrySource::new_disk: return "new disk";
    case pc::GeometrySource::lba_assist: return "lba assist";
    case pc::GeometrySource::size: return "size";
    case pc::GeometrySource::bioses: return "bioses";
    }
    return "";
}

// Turns the attribute byte of a directory entry into names, lowest bit first: 0x21 gives
// ["read-only", "archive"]. Bits not tested here are dropped, and a byte with none of the four set
// gives an empty array.
json attributes_json(std::uint8_t a) {
    json out = json::array();
    if (a & 0x01) out.push_back("read-only");
    if (a & 0x02) out.push_back("hidden");
    if (a & 0x04) out.push_back("system");
    if (a & 0x20) out.push_back("archive");
    return out;
}

// The chain as runs of consecutive clusters.
json runs_json(const std::vector<std::uint32_t>& clusters) {
    json out = json::array();
    // Each pass consumes one run: j stops at the last index whose cluster follows its predecessor
    // by one. Clusters 5, 6, 7, 20 give j = 2 and {first 5, count 3}, then i = j = 3 and {first
    // 20, count 1}. As j is never below i, the step to j + 1 always advances.
    for (std::size_t i = 0; i < clusters.size();) {
        std::size_t j = i;
        while (j + 1 < clusters.size() && clusters[j + 1] == clusters[j] + 1) ++j;
        out.push_back({{"first", clusters[i]}, {"count", j - i + 1}});
        i = j + 1;
    }
    return out;
}

// "partition_start" is a sector of the disk, while the FAT, root and data starts count from the
// beginning of the partition. The letter is wrapped in a string because the library would write a
// bare char as a number.
json layout_json(const pc::FatLayout& l) {
    return {{"letter", std::string(1, l.letter)},
            {"bios", l.bios},
            {"partition_start", l.start},
            {"partition_sectors", l.sectors},
            {"fat", l.fat12 ? 12 : 16},
            {"sector_bytes", l.sector_bytes},
            {"cluster_sectors", l.cluster_sectors},
            {"clusters", l.clusters},
            {"fat_start", l.fat_start},
            {"fat_sectors", l.fat_sectors},
            {"fats", l.fats},
            {"root_start", l.root_start},
            {"root_sectors", l.root_sectors},
            {"data_start", l.data_start}};
}

void write_stdout(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string inspection_json(const Inspection& in, const Verification* verified) {
    // Every string is UTF-8 already; a host path that is not is shown with
    // replacement characters rather than refused.
    return inspection_object(in, verified).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json inspection_object(const Inspection& in, const Verification* verified) {
    const sf_struct& r = in.record;
    // The record is packed: its fields are copied out, never bound by reference.
    const std::uint16_t file_size = r.file_size, f1_mapsize = r.f1_mapsize, load_address = r.load_address,
                        ticks = r.time_interval;
    json j;
    j["config"] = {{"path", in.cfg_path}, {"bytes", in.cfg_bytes}, {"file_size", file_size},
                   {"f1_mapsize", f1_mapsize}, {"load_address", load_address}, {"notes", in.notes}};
    std::string dir = r.im_file1_path;
    if (std::size_t cut = dir.rfind('\\'); cut != std::string::npos) dir.resize(cut);
    dir = shown(dir);
    const std::uint8_t files = r.num_of_files, scan = r.hk_scan_code, shift = r.hk_shift_stat;
    j["options"] = {{"interval_minutes", ticks / static_cast<double>(kTicksPerMinute)},
                    {"interval_ticks", ticks},
                    {"image_files", files},
                    {"directory", dir},
                    {"hot_key", {{"scan_code", scan}, {"shift_mask", shift}}}};
    j["disks"] = json::array();
    for (const pc::DiskInfo& d : in.disks)
        j["disks"].push_back({{"bios", d.bios},
                              {"image", d.path},
                              {"container", d.container},
                              {"sectors", d.sectors},
                              {"geometry", geometry_json(d.geometry)},
                              {"geometry_source", source_name(d.source)},
                              {"geometry_line", pc::geometry_line(d)},
                              {"warnings", d.warnings},
                              {"note", d.note}});
    j["images"] = json::array();
    for (const ImageCheck& im : in.images) {
        json i = {{"number", im.number}, {"path", shown(im.path)}, {"found", im.found},
                  {"status", status_name(im.status)}, {"detail", im.detail}, {"map_sectors", im.map_sectors}};
        if (im.found) {
            i["size"] = im.chain.size;
            i["sectors"] = im.file_sectors;
            i["attributes"] = attributes_json(im.chain.attributes);
            i["drive"] = layout_json(im.layout);
            i["clusters"] = runs_json(im.chain.clusters);
            i["chain_whole"] = im.chain.whole;
        } else {
            i["lookup_error"] = im.lookup_error;
        }
        i["matching_geometry"] = im.other_geometry ? json{{"heads", im.matching.heads}, {"sectors", im.matching.sectors}} : json(nullptr);
        i["fragments"] = json::array();
        for (const FragmentCheck& f : im.fragments)
            i["fragments"].push_back({{"index", f.index},
                                      {"cx", f.cx},
                                      {"dx", f.dx},
                                      {"drive", f.bios},
                                      {"cylinder", f.cylinder},
                                      {"head", f.head},
                                      {"sector", f.sector},
                                      {"count", f.count},
                                      {"addressable", f.addressable},
                                      {"lba", f.lba},
                                      {"partition_lba", f.part_lba},
                                      {"file_first", f.first},
                                      {"file_last", f.count ? json(f.first + f.count - 1) : json(nullptr)},
                                      {"status", status_name(f.status)},
                                      {"detail", f.detail}});
        j["images"].push_back(i);
    }
    bool ok = in.ok();
    if (verified) {
        json v = {{"sectors_written", verified->sectors_written}, {"outside", verified->outside},
                  {"status", verified->ok() ? "ok" : "failed"}};
        v["images"] = json::array();
        for (const VerifyImage& vi : verified->images) {
            json i = {{"number", vi.number},
                      {"status", status_name(vi.status)},
                      {"detail", vi.detail},
                      {"fragments", json::array()}};
            for (const VerifyFragment& f : vi.fragments)
                i["fragments"].push_back({{"index", f.index}, {"status", status_name(f.status)}, {"detail", f.detail}});
            v["images"].push_back(i);
        }
        j["verify"] = v;
        ok = ok && verified->ok();
    }
    j["status"] = ok ? "ok" : "stale";
    j["exit"] = ok ? kExitChecked : kExitMapWrong;
    return j;
}

int run_checks(Options& opt) {
    auto refuse = [&opt](const std::string& message) {
        say(message);
        if (opt.json)
            write_stdout(json{{"status", "unusable"}, {"error", message}, {"exit", kExitUnusable}}.dump(
                             2, ' ', false, json::error_handler_t::replace) +
                         "\n");
        return kExitUnusable;
    };
    // The host files are opened read-only; what the emulated PC writes stays
    // in memory.
    std::string error;
    if (!configure_disks(opt.disks, error, DiskWrites::ToOverlay)) return refuse(error);
    // A damaged drive is named with its way out, whatever the maps say:
    // Install and Uninstall cannot mend it.
    for (const std::string& note : damaged_drive_notes()) say(note);

    Inspection in;
    if (!inspect(in, error)) return refuse(error);
    Verification verified;
    if (opt.verify) verify(in, verified);

    if (!opt.picture.empty()) {
        std::string svg = picture_svg(in);
        if (svg.empty()) return refuse("no block map: the drive of the image files cannot be read");
        if (!opt.picture_out.write(svg, error)) return refuse(error);
    }
    // What the picture shows: after the text of the checks, or beside their
    // JSON on standard error.
    std::string wrote;
    if (!opt.picture.empty()) {
        const Atlas::Drive* drive = mapped_drive(in);
        std::string names;
        for (const ImageCheck& im : in.images) {
            std::size_t cut = im.path.rfind('\\');
            names += (names.empty() ? "" : " and ") + shown(cut == std::string::npos ? im.path : im.path.substr(cut + 1));
        }
        wrote = "zemsetup: wrote " + opt.picture + ", the block map of drive " +
                std::string(1, drive ? drive->survey.layout.letter : '?') + ": with " + names + "\n";
        if (opt.json) std::fputs(wrote.c_str(), stderr);
    }
    if (opt.json) {
        write_stdout(inspection_json(in, opt.verify ? &verified : nullptr));
    } else {
        std::string text;
        if (opt.inspect) {
            text += inspection_text(in);
            // A compact block map where the terminal shows colours.
            const char* term = std::getenv("TERM");
            if (isatty(STDOUT_FILENO) && terminal_colours(term, STDOUT_FILENO) >= 8)
                text += "\n" + terminal_block_map(in, 64);
        }
        if (opt.verify) text += (text.empty() ? "" : "\n") + verification_text(in, verified);
        if (!wrote.empty()) text += (text.empty() ? "" : "\n") + wrote;
        write_stdout(text);
    }
    bool ok = in.ok() && (!opt.verify || verified.ok());
    return ok ? kExitChecked : kExitMapWrong;
}

}  // namespace front

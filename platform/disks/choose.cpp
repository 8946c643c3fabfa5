// The default BIOS geometry of a disk: see choose.h.
//
// The map is right only in the geometry the BIOS that runs the resident
// reports, and the BIOSes read few of the image's fields: SeaBIOS (through
// QEMU's guess) reads the partition table's end head and sector, and only
// where they give at most 16 heads; Bochs reads nothing of a raw image but
// its size, and a VHD's footer; PC BIOSes in LBA mode read the size. A
// table's 255/63 from sfdisk, a table whose CHS fields are maxed out or
// zeroed, or a boot sector alone are no BIOS's geometry, so the fields are
// evidence only through the models below.
#include "platform/disks/choose.h"

#include "platform/disks/targets.h"

#include <algorithm>

namespace pc {

namespace {

constexpr const char* kLbaAssist = "the standard LBA-assist translation for its size";

bool usable_chs(std::uint32_t heads, std::uint32_t sectors) {
    return sectors >= 1 && sectors <= 63 && heads >= 1 && heads <= 255;
}

std::string option_for(const std::string& path, const std::string& value) { return "--disk '" + path + "," + value + "'"; }

// ", --disk 'FILE,TARGET' with a TARGET of bochs, dosbox or qemu for ...".
std::string targets_hint(const std::string& path) {
    std::vector<std::string> names = target_names();
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return ", " + option_for(path, "TARGET") + " with a TARGET of " + list + " for what that emulator's BIOS reports";
}

// The options that pick each of the fields' geometries not in `named`, each
// geometry once: ", --disk 'FILE,C/H/S' for FIELD".
std::string options_for_fields(const ImageFields& im, const std::vector<GeometryField>& fields,
                               std::vector<Geometry> named) {
    std::string out;
    for (const GeometryField& f : fields) {
        bool seen = false;
        for (const Geometry& g : named) seen = seen || same_heads_and_sectors(g, f.geometry);
        if (seen) continue;
        named.push_back(f.geometry);
        Geometry g = f.geometry;
        if (g.cylinders == 0) g.cylinders = cylinders_of(g, im.sectors, im.parts_end);
        out += ", " + option_for(im.path, geometry_text(g)) + " for " + f.detail;
    }
    return out;
}

// "the partition table's CHS fields and the boot sector of partition 1".
std::string names_of(const std::vector<GeometryField>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += (i == 0 ? "" : i + 1 == fields.size() ? " and " : ", ") + fields[i].detail;
    return out;
}

// ", which the boot sector of partition 1 agrees with", for the fields that
// say the same as `g`; "" when none does.
std::string agreeing(const std::vector<GeometryField>& fields, const Geometry& g) {
    std::vector<GeometryField> same;
    for (const GeometryField& f : fields)
        if (same_heads_and_sectors(f.geometry, g)) same.push_back(f);
    if (same.empty()) return "";
    return ", which " + names_of(same) + (same.size() > 1 ? " agree" : " agrees") + " with";
}

// The whole cylinders of the disk in `g`'s heads and sectors (at least one),
// as a BIOS counts them.
Geometry whole_cylinders(const Geometry& g, std::uint64_t sectors) {
    std::uint64_t c = sectors / (std::uint64_t{g.heads} * g.sectors);
    return {static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 65535)), g.heads, g.sectors};
}

const BiosModel* model_of(const std::vector<BiosModel>& models, const char* target) {
    for (const BiosModel& m : models)
        if (m.target == target && m.reads) return &m;
    return nullptr;
}

// A floppy has no LBA-assist and its targets no rule: its sources when they
// agree, else the boot sector, from which DOS reads the disk's format.
GeometryChoice floppy_choice(const ImageFields& im) {
    GeometryChoice out;
    if (im.fields.empty()) {
        out.geometry = lba_assist_geometry(im.sectors);
        out.detail = std::string(kLbaAssist) + " (the image names no geometry)";
        return out;
    }
    const GeometryField& first = im.fields.front();
    out.geometry = first.geometry;
    if (out.geometry.cylinders == 0) out.geometry.cylinders = cylinders_of(first.geometry, im.sectors, im.parts_end);
    out.source = first.source;
    out.detail = first.detail;
    std::string others = disagreeing(im.fields, first.geometry);
    std::vector<GeometryField> rest(im.fields.begin() + 1, im.fields.end());
    if (others.empty()) {
        out.detail += agreeing(rest, first.geometry);
        return out;
    }
    out.warnings.push_back(im.path + ": the geometries on the image disagree: " + first.detail + ": " +
                           heads_and_sectors(first.geometry) + "; " + others + ". The map uses " +
                           geometry_text(out.geometry) + ", " + first.detail +
                           "'s, from which DOS reads the disk's format. Give" +
                           options_for_fields(im, im.fields, {}).substr(1));
    return out;
}

}  // namespace

bool footer_usable(const Geometry& footer) {
    return usable_chs(footer.heads, footer.sectors) && footer.cylinders >= 1 && footer.cylinders <= 1024;
}

std::uint32_t cylinders_of(const Geometry& g, std::uint64_t sectors, std::uint64_t parts_end) {
    std::uint64_t per_cyl = std::uint64_t{g.heads} * g.sectors;
    std::uint64_t cyls = std::max<std::uint64_t>(sectors / per_cyl, (parts_end + per_cyl - 1) / per_cyl);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cyls, 1, 65535));
}

bool same_heads_and_sectors(const Geometry& a, const Geometry& b) { return a.heads == b.heads && a.sectors == b.sectors; }

std::string heads_and_sectors(const Geometry& g) {
    return std::to_string(g.heads) + " heads and " + std::to_string(g.sectors) + " sectors per track";
}

std::string disagreeing(const std::vector<GeometryField>& fields, const Geometry& g) {
    std::string out;
    for (const GeometryField& f : fields) {
        if (same_heads_and_sectors(f.geometry, g)) continue;
        if (!out.empty()) out += "; ";
        out += f.detail + ": " + heads_and_sectors(f.geometry);
    }
    return out;
}

std::vector<BiosModel> bios_models(const ImageFields& im) {
    std::vector<BiosModel> out;
    if (im.floppy) return out;
    TargetImage ti;
    ti.sector0 = im.sector0.data();
    ti.sectors = im.sectors;
    ti.container = im.container;
    ti.footer = im.footer;
    for (const std::string& t : target_names()) {
        BiosModel m;
        m.target = t;
        std::string note;
        m.reads = target_reads(t, im.container, m.why_not) && target_geometry(t, ti, m.geometry, note, m.why_not);
        out.push_back(m);
    }
    return out;
}

GeometryChoice choose_geometry(const ImageFields& im) {
    if (im.floppy) return floppy_choice(im);
    GeometryChoice out;
    std::vector<GeometryField> fields;
    bool vhd = im.container != "raw" && footer_usable(im.footer);
    if (vhd) fields.push_back({GeometrySource::vhd_footer, im.footer, "the VHD footer"});
    fields.insert(fields.end(), im.fields.begin(), im.fields.end());
    std::vector<BiosModel> models = bios_models(im);
    const BiosModel *qemu = model_of(models, "qemu"), *bochs = model_of(models, "bochs");
    Geometry lba = lba_assist_geometry(im.sectors);

    const GeometryField* boot = nullptr;
    for (const GeometryField& f : im.fields)
        if (!boot && f.source == GeometrySource::boot_sector) boot = &f;
    std::string reason;   // why the map uses it, for the warning
    if (vhd && boot && same_heads_and_sectors(boot->geometry, im.footer)) {
        // Partitioned and formatted in an emulator that reads the VHD: its
        // footer is what that emulator's BIOS and Bochs's report.
        out.geometry = im.footer;
        out.source = GeometrySource::vhd_footer;
        out.detail = "the VHD footer" + agreeing(im.fields, im.footer);
        reason = "the VHD footer's, which the emulators that read VHDs (Bochs, 86Box, Virtual PC) use for it";
    } else if (qemu && bochs && same_heads_and_sectors(qemu->geometry, bochs->geometry)) {
        out.geometry = whole_cylinders(qemu->geometry, im.sectors);
        out.source = GeometrySource::bioses;
        out.detail = "what the BIOSes of bochs and qemu report for it";
        if (same_heads_and_sectors(out.geometry, lba)) out.detail += ", " + std::string(kLbaAssist);
        reason = out.detail;
        out.detail += agreeing(fields, out.geometry);
        if (im.ours && same_heads_and_sectors(new_disk_geometry(im.sectors), out.geometry)) {
            out.source = GeometrySource::new_disk;
            out.detail = "the new-disk default for its size, which the image agrees with";
        }
    } else {
        out.geometry = lba;
        out.source = GeometrySource::lba_assist;
        std::string why = qemu && bochs ? "the BIOSes of bochs and qemu differ for it"
                                        : "the BIOS of " + std::string(qemu ? "bochs" : "qemu") + " takes no such disk";
        out.detail = std::string(kLbaAssist) + " (" + why + ")" + agreeing(fields, lba);
        reason = "the standard LBA-assist translation for the disk's size, which PC BIOSes report for it (" + why + ")";
    }

    for (const BiosModel& m : models)
        if (m.reads && !same_heads_and_sectors(m.geometry, out.geometry))
            out.elsewhere.push_back("the BIOS of " + m.target + " uses " + geometry_text(m.geometry) +
                                    " for it: " + option_for(im.path, m.target));
    if (!im.floppy)
        if (std::string note = reach_note(im.path, im.fs_end); !note.empty()) out.elsewhere.push_back(note);

    std::string others = disagreeing(fields, out.geometry);
    if (others.empty()) return out;
    bool tools = false;
    for (const GeometryField& f : fields)
        tools = tools || (f.geometry.heads == 255 && f.geometry.sectors == 63 && out.geometry.heads != 255);
    out.warnings.push_back(
        im.path + ": the image names other geometries than the map's: " + others + ". The map uses " +
        geometry_text(out.geometry) + ", " + reason +
        (tools ? " (sfdisk, fdisk and parted write 255 heads and 63 sectors for a disk of any size, no BIOS reports "
                 "them below 4032 MB)"
               : "") +
        ". Give " + option_for(im.path, geometry_text(out.geometry)) + " for it" +
        options_for_fields(im, fields, {out.geometry}) + targets_hint(im.path) +
        ", or the geometry your PC's BIOS set-up shows as C/H/S");
    return out;
}

}  // namespace pc

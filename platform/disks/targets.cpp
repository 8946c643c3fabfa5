// The geometry rules of the emulators the maps are proven on: what each one's
// BIOS answers to INT 13h for an image it is given, computed from the image
// the way the emulator does it.
#include "platform/disks/targets.h"

#include "platform/disks/disk_internal.h"

#include <algorithm>

namespace pc {

namespace {

// ---------------------------------------------------------------------------
// QEMU with SeaBIOS, the image as an IDE hard disk
// (qemu-system-i386 -drive file=FILE,format=raw|vpc, no geometry options;
// proven with QEMU 7.2 and SeaBIOS 1.16.2). A logical geometry given to the
// drive (lcyls, lheads, lsecs) would reach SeaBIOS and replace all of this.
//
// QEMU guesses the drive's geometry (the CHS its IDENTIFY data reports) and a
// BIOS translation, and passes the translation to the BIOS in CMOS byte 39h:
//  * From the partition table, when the sector ends in 55h AAh: the first of
//    the four entries with a non-zero sector count and a non-zero end head
//    gives heads = end head + 1 and sectors = its end sector (bits 0-5), on
//    the assumption that the partition ends on a cylinder boundary; an entry
//    whose end sector is 0, or whose cylinders (image sectors / (heads x
//    sectors)) fall outside 1..16383, is passed over.
//  * With such a guess of at most 16 heads, that is the drive's geometry and
//    the translation is none.
//  * With a guess of more than 16 heads (a table written under an
//    LBA-assisted BIOS), the drive gets 16 heads and 63 sectors, cylinders =
//    image sectors / 1008 (2 to 16383), and the translation is "large" when
//    cylinders x heads is at most 131072, else "lba".
//  * With no guess, the same 16/63 geometry, translation none when the
//    cylinders are at most 1024, else "lba".
// VHD files (format=vpc) are guessed the same way from their first virtual
// sector: QEMU does not take the geometry in the VHD footer for the drive.
// It sizes a VHD by the footer's current size when the creator application
// is "qem2", "win ", "d2v ", "CTXS" or "tap", and by the footer's C x H x S
// otherwise ("vpc ", and "qemu" from qemu-img convert, which rounds the size
// up to whole C x H x S so that the two agree); image_sectors is the size
// QEMU sees.
//
// SeaBIOS turns the drive geometry into the one INT 13h uses:
//  * none: the drive geometry as it stands;
//  * large: the cylinders halved and the heads doubled while there are more
//    than 1024 cylinders, stopping once the heads pass 127;
//  * lba: 63 sectors; heads from the sectors / 63 / 1024 rounded up to 16,
//    32, 64, 128 or 255; cylinders = sectors / 63 / heads; above
//    1024 x 255 x 63 sectors, 1024/255/63;
// and then keeps at most 1024 cylinders. INT 13h AH=02h/03h take every
// cylinder below that count; AH=08h reports the last cylinder as
// count - 2 (the last one reserved), so a caller adding one sees one
// cylinder fewer.

enum class Translation { None, Large, Lba };

Geometry qemu_size_guess(std::uint64_t sectors) {
    std::uint64_t c = std::clamp<std::uint64_t>(sectors / (16 * 63), 2, 16383);
    return {static_cast<std::uint32_t>(c), 16, 63};
}

// The partition table's guess, or false.
bool qemu_table_guess(const std::uint8_t* s0, std::uint64_t sectors, Geometry& g) {
    if (!s0 || !has_boot_signature(s0)) return false;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(s0, i);
        if (e.sectors() == 0 || chs_head(e.chs_last()) == 0) continue;
        std::uint32_t heads = chs_head(e.chs_last()) + 1u, secs = chs_sector(e.chs_last());
        if (secs == 0) continue;
        std::uint64_t c = sectors / (heads * secs);
        if (c < 1 || c > 16383) continue;
        g = {static_cast<std::uint32_t>(c), heads, secs};
        return true;
    }
    return false;
}

Geometry seabios_translate(const Geometry& drive, Translation t, std::uint64_t sectors) {
    Geometry g = drive;
    if (t == Translation::Large) {
        while (g.cylinders > 1024) {
            g.cylinders >>= 1;
            g.heads <<= 1;
            if (g.heads > 127) break;
        }
    } else if (t == Translation::Lba) {
        g.sectors = 63;
        if (sectors > std::uint64_t{63} * 255 * 1024) {
            g.heads = 255;
            g.cylinders = 1024;
        } else {
            auto per_head = static_cast<std::uint32_t>(sectors / 63);
            std::uint32_t h = per_head / 1024;
            g.heads = h > 128 ? 255 : h > 64 ? 128 : h > 32 ? 64 : h > 16 ? 32 : 16;
            g.cylinders = per_head / g.heads;
        }
    }
    g.cylinders = std::min<std::uint32_t>(g.cylinders, 1024);
    return g;
}

bool qemu_geometry(const std::uint8_t* s0, std::uint64_t sectors, Geometry& out) {
    Geometry guess, drive;
    Translation t;
    if (!qemu_table_guess(s0, sectors, guess)) {
        drive = qemu_size_guess(sectors);
        t = drive.cylinders <= 1024 ? Translation::None : Translation::Lba;
    } else if (guess.heads > 16) {
        drive = qemu_size_guess(sectors);
        t = drive.cylinders * drive.heads <= 131072 ? Translation::Large : Translation::Lba;
    } else {
        drive = guess;
        t = Translation::None;
    }
    out = seabios_translate(drive, t, sectors);
    return out.cylinders > 0;
}

// ---------------------------------------------------------------------------
// DOSBox 0.74, the image mounted with imgmount and -size 512,S,H,C (proven
// with 0.74-3).
//
// DOSBox's BIOS answers INT 13h for an imgmounted hard disk (an image of more
// than 2880 KB) with exactly the geometry of -size: AH=08h reports C
// cylinders, H heads and S sectors (the last cylinder is not kept back), and
// AH=02h/03h take CHS to (c x H + h) x S + s - 1 without a bound. Without
// -size it takes a FAT image only when its size is a whole number of 16 x 63
// cylinders, and then uses 16/63; an image mounted with a drive letter also
// becomes the next BIOS hard disk (80h, then 81h). Its DOS reads the FAT
// partition by LBA, so any geometry serves it; it finds that partition as
// the first entry of the partition table with a non-zero size, so an image
// without a table (a bare partition) is no hard disk to it. AH=08h gives the
// cylinders of -size in the 10 bits INT 13h has for them, without clipping
// (1174 cylinders are reported as 150).
//
// The target gives the geometry to mount the image with: 63 sectors and the
// fewest heads of 16, 32, 64, 128 and 255 that reach the image within 1024
// cylinders, the heads a new disk of the same size gets here; cylinders
// cover the image and every partition of the table, 1024 at most.

constexpr std::uint64_t kDosboxFloppyMax = 2880 * 2;   // 2880 KB in sectors

bool dosbox_geometry(const std::uint8_t* s0, std::uint64_t sectors, Geometry& out, std::string& error) {
    if (sectors <= kDosboxFloppyMax) {
        error = "DOSBox takes an image of 2880 KB or less for a floppy disk, not a hard disk";
        return false;
    }
    Geometry g{0, 255, 63};
    for (std::uint32_t h : {16u, 32u, 64u, 128u})
        if (sectors <= std::uint64_t{1024} * h * 63) {
            g.heads = h;
            break;
        }
    Bpb bare;
    if (!s0 || !has_boot_signature(s0) || parse_bpb(s0, bare)) {
        error = "DOSBox finds the FAT partition of a hard-disk image through its partition table, and this image "
                "has none";
        return false;
    }
    std::uint64_t per_cyl = std::uint64_t{g.heads} * g.sectors, end = 0;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e(s0, i);
        if (e.type() != 0) end = std::max(end, std::uint64_t{e.start()} + e.sectors());
    }
    std::uint64_t c = std::max(sectors / per_cyl, (end + per_cyl - 1) / per_cyl);
    g.cylinders = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c, 1, 1024));
    out = g;
    return true;
}


// ---------------------------------------------------------------------------
// Bochs 2.7 with its own BIOS (BIOS-bochs-latest), the image given as
// `ata0-master: type=disk, path=FILE, mode=flat` (proven with Debian's
// 2.7+dfsg).
//
// The drive's geometry (its IDENTIFY data) is the bochsrc's cylinders=,
// heads= and spt= when given (heads 1-16; an image smaller than C x H x S is
// refused), else detected: 16 heads, 63 sectors, cylinders = image sectors /
// 1008, 16383 at most. The image must hold whole 512-byte sectors.
// translation= (auto when not given) picks how the BIOS turns it into the
// geometry of INT 13h; auto takes none when the drive has at most 1024
// cylinders, 16 heads and 63 sectors, else "large" when cylinders x heads is
// at most 131072, else "lba". The BIOS then applies:
//  * none: the drive geometry;
//  * large: cylinders halved and heads doubled while there are more than
//    1024 cylinders, stopping once the heads pass 127;
//  * rechs: with 16 heads, first 15 heads and the cylinders times 16/15
//    (61439 at most before), then as large;
//  * lba: 63 sectors; heads from the image's sectors / 63 / 1024 rounded up
//    to 16, 32, 64, 128 or 255 (from the whole image, not C x H x S); cylinders
//    = sectors / 63 / heads;
// and keeps at most 1024 cylinders. AH=08h reports every one of them (none
// kept back), and AH=02h/03h take them all.
//
// A VHD, fixed or dynamic, given as `mode=vpc`: the drive's geometry is the
// footer's C/H/S, then translated as above (auto: none up to 1024
// cylinders). Measured through AH=08h: footers of 964/4/17 (32 MB) and
// 610/16/63 (300 MB) are reported as they stand, 2081/16/63 (1 GB) as
// 520/64/63 and 4162/16/63 (2 GB) as 520/128/63, fixed and dynamic alike.

enum class BochsTranslation { Auto, None, Large, Rechs, Lba };

bool bochs_translation(const std::string& target, BochsTranslation& t) {
    static const std::pair<const char*, BochsTranslation> names[] = {
        {"bochs", BochsTranslation::Auto},          {"bochs-none", BochsTranslation::None},
        {"bochs-large", BochsTranslation::Large},   {"bochs-rechs", BochsTranslation::Rechs},
        {"bochs-lba", BochsTranslation::Lba}};
    for (const auto& [name, value] : names)
        if (target == name) {
            t = value;
            return true;
        }
    return false;
}

const char* bochs_translation_name(BochsTranslation t) {
    switch (t) {
    case BochsTranslation::Auto: return "auto";
    case BochsTranslation::None: return "none";
    case BochsTranslation::Large: return "large";
    case BochsTranslation::Rechs: return "rechs";
    case BochsTranslation::Lba: return "lba";
    }
    return "auto";
}

}  // namespace

bool bochs_geometry(const Geometry* drive_given, const std::string& translation, std::uint64_t sectors,
                    Geometry& out, std::string& error) {
    BochsTranslation t;
    if (!bochs_translation(translation == "auto" || translation.empty() ? "bochs" : "bochs-" + translation, t)) {
        error = "Bochs knows no translation \"" + translation + "\" (auto, none, large, rechs or lba)";
        return false;
    }
    Geometry d{static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors / 1008, 16383)), 16, 63};
    if (drive_given) {
        d = *drive_given;
        if (d.heads < 1 || d.heads > 16 || d.sectors < 1 || d.sectors > 63 || d.cylinders < 1 || d.cylinders > 65535) {
            error = "Bochs takes a disk of 1-16 heads, 1-63 sectors a track and 1-65535 cylinders, not " +
                    std::to_string(d.cylinders) + "/" + std::to_string(d.heads) + "/" + std::to_string(d.sectors);
            return false;
        }
        if (std::uint64_t{d.cylinders} * d.heads * d.sectors > sectors) {
            error = "the image holds " + std::to_string(sectors) + " sectors, fewer than " +
                    std::to_string(d.cylinders) + "/" + std::to_string(d.heads) + "/" + std::to_string(d.sectors) +
                    " needs: Bochs refuses it";
            return false;
        }
    } else if (d.cylinders == 0) {
        error = "Bochs gives an image of less than one cylinder of 16 heads and 63 sectors (504 KB) no geometry";
        return false;
    }
    if (t == BochsTranslation::Auto)
        t = d.cylinders <= 1024 && d.heads <= 16 && d.sectors <= 63 ? BochsTranslation::None
            : std::uint64_t{d.cylinders} * d.heads <= 131072         ? BochsTranslation::Large
                                                                      : BochsTranslation::Lba;
    Geometry g = d;
    if (t == BochsTranslation::Rechs && g.heads == 16) {
        g.cylinders = std::min<std::uint32_t>(g.cylinders, 61439) * 16 / 15;
        g.heads = 15;
    }
    if (t == BochsTranslation::Large || t == BochsTranslation::Rechs) {
        while (g.cylinders > 1024) {
            g.cylinders >>= 1;
            g.heads <<= 1;
            if (g.heads > 127) break;
        }
    } else if (t == BochsTranslation::Lba) {
        auto per_head = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors / 63, 0xFFFFFFFFu));
        std::uint32_t h = per_head / 1024;
        g.sectors = 63;
        g.heads = h > 128 ? 255 : h > 64 ? 128 : h > 32 ? 64 : h > 16 ? 32 : 16;
        g.cylinders = per_head / g.heads;
    }
    g.cylinders = std::min<std::uint32_t>(g.cylinders, 1024);
    out = g;
    return true;
}

std::string bochs_ata_line(const std::string& file, const std::string& translation, const std::string& mode) {
    return "ata0-master: type=disk, path=\"" + file + "\", mode=" + mode + ", translation=" +
           (translation.empty() ? std::string("auto") : translation);
}

std::vector<std::string> target_names() { return {"bochs", "dosbox", "qemu"}; }

std::uint64_t target_reach(const std::string& target) { return target == "dosbox" ? kDosboxReach : 0; }

std::string reach_note(const std::string& path, std::uint64_t fs_end) {
    if (fs_end <= kDosboxReach) return "";
    return "DOSBox 0.74 reaches only the first " + std::to_string(kDosboxReach) +
           " sectors (4 GiB) of it, its file systems go on to sector " + std::to_string(fs_end) +
           ": for DOSBox, Install with --disk '" + path + ",dosbox', which refuses image files placed beyond";
}

bool is_target(const std::string& name) {
    BochsTranslation t;
    return name == "dosbox" || name == "qemu" || bochs_translation(name, t);
}

bool target_reads(const std::string& target, const std::string& container, std::string& error) {
    // DOSBox reads an image file as it stands: a fixed VHD is the disk's
    // sectors followed by its footer, a dynamic one is no disk to it.
    if (target == "dosbox" && container == "dynamic VHD") {
        error = "DOSBox reads raw images and fixed VHDs, not a dynamic VHD: make a raw copy with qemu-img convert -O "
                "raw, or a fixed VHD with qemu-img convert -O vpc -o subformat=fixed";
        return false;
    }
    return true;
}

std::string dosbox_imgmount(char letter, const std::string& file, const Geometry& g) {
    return std::string("imgmount ") + letter + " " + file + " -size 512," + std::to_string(g.sectors) + "," +
           std::to_string(g.heads) + "," + std::to_string(g.cylinders);
}

bool target_geometry(const std::string& target, const std::uint8_t* sector0, std::uint64_t image_sectors,
                     Geometry& out, std::string& note, std::string& error, int bios) {
    TargetImage image;
    image.sector0 = sector0;
    image.sectors = image_sectors;
    return target_geometry(target, image, out, note, error, bios);
}

bool target_geometry(const std::string& target, const TargetImage& image, Geometry& out, std::string& note,
                     std::string& error, int bios) {
    const std::uint8_t* sector0 = image.sector0;
    std::uint64_t image_sectors = image.sectors;
    note.clear();
    if (image_sectors == 0) {
        error = "an empty image has no geometry";
        return false;
    }
    if (target == "qemu") {
        if (!qemu_geometry(sector0, image_sectors, out)) {
            error = "QEMU gives this image no geometry";
            return false;
        }
        return true;
    }
    if (target == "dosbox") {
        if (!dosbox_geometry(sector0, image_sectors, out, error)) return false;
        // The first image mounted with a drive letter is BIOS disk 80h, the
        // next 81h: mounted in that order, C: is 80h and D: 81h.
        char letter = static_cast<char>('c' + std::clamp(bios - 0x80, 0, 23));
        note = "in DOSBox, mount the image with: " + dosbox_imgmount(letter, "FILE", out);
        return true;
    }
    if (BochsTranslation t; bochs_translation(target, t)) {
        bool vhd = image.container != "raw";
        if (vhd && image.footer.heads == 0) {
            error = "Bochs takes a VHD's geometry from its footer, and this one gives none";
            return false;
        }
        if (!bochs_geometry(vhd ? &image.footer : nullptr, bochs_translation_name(t), image_sectors, out, error))
            return false;
        note = "in Bochs, give the disk with this bochsrc line: " +
               bochs_ata_line("FILE", bochs_translation_name(t), vhd ? "vpc" : "flat");
        return true;
    }
    std::string names;
    for (const std::string& n : target_names()) names += (names.empty() ? "" : ", ") + n;
    error = "unknown target \"" + target + "\" (known: " + names +
            ", and bochs-none, bochs-large, bochs-rechs, bochs-lba for another translation; or give the geometry as "
            "C/H/S)";
    return false;
}

}  // namespace pc

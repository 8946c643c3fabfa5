// --verify: the maps proved on the emulated PC the way the resident ZEM uses
// them. A pattern goes through every stored fragment with INT 13h AH=03h at
// its CX/DX, in the BIOS geometry of this run; the image files are read back
// through the emulated DOS and compared sector by sector; and the sectors
// written are checked to be the image files' own. The disks run over an
// overlay in memory, so the user's image is never written.
#include "host/checks/check.h"
#include "platform/disks/targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace front {

namespace {

constexpr char kMagic[8] = {'Z', 'E', 'M', 'V', 'R', 'F', 'Y', 0};

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The run's own tag, random: a sector that holds the pattern of another run
// is never taken for one this run wrote.
std::uint32_t g_tag = 0;

// Sector `sector` of image file `image` as the check writes it: a marker,
// the file and the sector, then bytes that differ for every sector and run.
void pattern(int image, std::uint32_t sector, std::uint8_t* out) {
    std::memcpy(out, kMagic, 8);
    out[8] = static_cast<std::uint8_t>(image);
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<std::uint8_t>(sector >> (8 * i));
    // splitmix64, eight bytes a step.
    std::uint64_t x = (std::uint64_t{sector} << 8 | static_cast<std::uint8_t>(image)) ^ std::uint64_t{g_tag} << 40;
    for (int i = 16; i < 512; i += 8) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out + i, &z, 8);
    }
    out[13] = out[14] = out[15] = 0;
}

// Which written sector a sector holds, if any.
bool written_sector(const std::uint8_t* s, int& image, std::uint32_t& sector) {
    if (std::memcmp(s, kMagic, 8) != 0) return false;
    image = s[8];
    sector = le32(s + 9);
    std::uint8_t want[512];
    pattern(image, sector, want);
    return std::memcmp(want, s, 512) == 0;
}

}  // namespace

const char* bios_status_text(unsigned st) {
    switch (st) {
    case 0x01: return "bad command or no such drive";
    case 0x03: return "write-protected";
    case 0x04: return "sector not found";
    case 0x09: return "the transfer crosses a 64 KB boundary";
    case 0x20: return "controller failure";
    default: return "disk error";
    }
}

namespace {

std::string range(std::uint32_t a, std::uint32_t count) {
    return count ? std::to_string(a) + "-" + std::to_string(a + count - 1) : "none";
}

// What a real BIOS does with a call that this run's BIOS refused, where it
// does something else, as a clause to add; "" for none. This run's BIOS
// writes only inside the partitions (status 03h); a BIOS writes wherever the
// CHS address points. SeaBIOS refuses a cylinder, head or sector beyond its
// geometry with status 01h; DOSBox refuses none: it takes (c x H + h) x S +
// s - 1 as it stands, past the last head or sector too, and writes there.
std::string target_would(const Inspection& in, const FragmentCheck& f, unsigned status) {
    const pc::DiskInfo* disk = nullptr;
    for (const pc::DiskInfo& d : in.disks)
        if (static_cast<unsigned>(d.bios) == f.bios) disk = &d;
    unsigned c = (f.cx >> 8) | (f.cx & 0xC0u) << 2, h = f.dx >> 8, s = f.cx & 0x3Fu;
    if (!disk || s == 0) return "";
    std::uint64_t lba = pc::chs_to_lba(disk->geometry, c, h, s);
    std::string where = "LBA " + std::to_string(lba) + (f.count > 1 ? "-" + std::to_string(lba + f.count - 1) : "") +
                        " (" + in.atlas.describe(static_cast<int>(f.bios), lba) + ")";
    if (status == 0x03) {
        bool inside = false;
        for (const pc::DriveInfo& v : pc::drives())
            inside = inside || (v.bios == disk->bios && lba < std::uint64_t{v.start} + v.sectors && lba + f.count > v.start);
        if (!inside)
            return "; this run's BIOS writes only inside the partitions, a BIOS does not refuse it: it writes " + where;
        return "";
    }
    if (status != 0x04) return "";
    if (std::uint64_t reach = pc::target_reach(disk->target); reach && f.addressable && lba + f.count > reach) {
        std::uint64_t wrapped = lba >= reach ? lba % reach : 0;
        return "; DOSBox 0.74's BIOS (the target dosbox) does not refuse it: from sector " + std::to_string(reach) +
               " (4 GiB) on it wraps to the disk's start and writes LBA " + std::to_string(wrapped) + " on (" +
               in.atlas.describe(static_cast<int>(f.bios), wrapped) + ")";
    }
    if (disk->target == "qemu") return "; SeaBIOS (the target qemu) refuses it too, with status 01h";
    if (disk->target == "dosbox")
        return "; DOSBox's BIOS (the target dosbox) does not refuse it: it counts the head and sector on past the "
               "geometry's and writes " + where;
    return "";
}

void write_fragments(const Inspection& in, Verification& out) {
    std::vector<std::uint8_t> buf;
    for (const ImageCheck& im : in.images) {
        VerifyImage vi;
        vi.number = im.number;
        for (const FragmentCheck& f : im.fragments) {
            VerifyFragment vf;
            vf.index = f.index;
            if (f.count == 0) {
                vf.status = WriteStatus::WriteFailed;
                vf.detail = "holds no sectors: nothing to write";
            } else if (f.count > pc::kMaxTransfer) {
                vf.status = WriteStatus::WriteFailed;
                vf.detail = "holds " + std::to_string(f.count) + " sectors, more than one INT 13h transfer moves (" +
                            std::to_string(pc::kMaxTransfer) + ", 64 KB)";
            } else {
                buf.assign(std::size_t{f.count} * 512, 0);
                for (unsigned j = 0; j < f.count; ++j) pattern(im.number, f.first + j, buf.data() + std::size_t{j} * 512);
                Regs r{};
                r.ah = 0x03;
                r.al = static_cast<std::uint8_t>(f.count);
                r.cx = f.cx;
                r.dx = f.dx;
                r.ptr = buf.data();
                int86(0x13, r);
                if (r.cflag) {
                    vf.status = WriteStatus::WriteFailed;
                    vf.detail = "INT 13h AH=03h with CX=" + hex(f.cx, 4) + " DX=" + hex(f.dx, 4) +
                                " failed with status " + hex(r.ah, 2) + " (" + bios_status_text(r.ah) + ")" +
                                target_would(in, f, r.ah);
                } else {
                    out.sectors_written += f.count;
                }
            }
            vi.fragments.push_back(vf);
        }
        out.images.push_back(vi);
    }
}

// The image file read back through DOS, sector by sector, against what each
// fragment wrote.
void read_back(const Inspection& in, const ImageCheck& im, VerifyImage& vi, const PatternReader& which,
               const WhereWritten& where) {
    auto fail_all = [&vi](const std::string& why) {
        for (VerifyFragment& f : vi.fragments)
            if (f.status == WriteStatus::Ok) {
                f.status = WriteStatus::Differs;
                f.detail = why;
            }
    };
    if (!im.found) {
        fail_all("the image file is not on the disk: nothing to read back");
        return;
    }
    DosFile* file = dos_fopen(im.path.c_str(), "rb");
    if (!file) {
        fail_all("the image file cannot be opened through DOS to read it back");
        return;
    }
    // What DOS reads for each sector of the file: which sector of which file
    // it holds (-1 for none of the pattern), read 64 sectors at a time.
    struct Held {
        int image = -1;
        std::uint32_t sector = 0;
    };
    std::vector<Held> held(im.file_sectors);
    std::uint32_t readable = 0;
    std::vector<std::uint8_t> chunk(64 * 512);
    while (readable < im.file_sectors) {
        std::size_t got = dos_fread(chunk.data(), 512, std::min<std::size_t>(64, im.file_sectors - readable), file);
        if (got == 0) break;
        for (std::size_t k = 0; k < got; ++k) {
            Held& h = held[readable + k];
            std::uint32_t sector = 0;
            if (which(chunk.data() + k * 512, h.image, sector)) h.sector = sector;
            else h.image = -1;
        }
        readable += static_cast<std::uint32_t>(got);
    }
    dos_fclose(file);

    for (std::size_t k = 0; k < im.fragments.size(); ++k) {
        const FragmentCheck& f = im.fragments[k];
        VerifyFragment& vf = vi.fragments[k];
        if (vf.status != WriteStatus::Ok) continue;
        for (unsigned j = 0; j < f.count; ++j) {
            std::uint32_t s = f.first + j;
            if (s >= im.file_sectors) {
                vf.status = WriteStatus::Differs;
                vf.detail = "wrote the file's sectors up to " + std::to_string(f.first + f.count - 1) +
                            "; the file ends at sector " + std::to_string(im.file_sectors - 1);
                break;
            }
            if (s >= readable) {
                vf.status = WriteStatus::Differs;
                vf.detail = "DOS reads only " + std::to_string(readable) + " of the file's sectors";
                break;
            }
            const Held& h = held[s];
            if (h.image == im.number && h.sector == s) continue;
            std::string what = h.image >= 0 ? "what was written for sector " + std::to_string(h.sector) +
                                                  " of image file " + std::to_string(h.image)
                                            : "what it held before";
            int bios = static_cast<int>(f.bios);
            std::uint64_t lba = f.lba + j;
            bool known = where ? where(im.number, s, bios, lba) : f.addressable;
            std::string disk =
                bios != static_cast<int>(f.bios) ? "disk " + hex(static_cast<unsigned>(bios), 2) + " " : "";
            std::string went = known ? "; the fragment's write of it went to " + disk + "LBA " + std::to_string(lba) +
                                           " (" + in.atlas.describe(bios, lba) + ")"
                                     : where ? "; what the fragment wrote for it is not on the disk now (written over "
                                               "later, or not written at all)"
                                             : "";
            vf.status = WriteStatus::Differs;
            vf.detail = "the file's sector " + std::to_string(s) + " holds " + what + went;
            break;
        }
    }
    // Sectors of the file that no fragment covers.
    std::uint32_t covered = 0;
    for (const FragmentCheck& f : im.fragments) covered += f.count;
    if (covered < im.file_sectors) {
        vi.status = WriteStatus::Differs;
        vi.detail = "no fragment writes the file's sectors " + range(covered, im.file_sectors - covered);
    }
}

// The sectors written that are none of the image files' own, as ranges on
// their disk with what held them.
void check_outside(const Inspection& in, Verification& out) {
    std::set<std::pair<int, std::uint64_t>> own;
    for (const ImageCheck& im : in.images)
        if (im.found)
            for (std::uint64_t lba : im.file_lbas) own.insert({im.layout.bios, lba});
    std::map<std::string, int> bios_of;
    for (const pc::DiskInfo& d : in.disks) bios_of[d.path] = d.bios;
    std::set<std::pair<int, std::uint64_t>> stray;
    for (const pc::SectorWrite& w : pc::write_log()) {
        auto b = bios_of.find(w.image);
        int bios = b == bios_of.end() ? -1 : b->second;
        std::pair<int, std::uint64_t> at{bios, w.offset / 512};
        if (!own.count(at)) stray.insert(at);
    }
    for (auto it = stray.begin(); it != stray.end();) {
        auto end = it;
        std::uint64_t n = 0;
        while (end != stray.end() && end->first == it->first && end->second == it->second + n) {
            ++end;
            ++n;
        }
        out.outside.push_back("disk " + hex(static_cast<unsigned>(it->first), 2) + " LBA " +
                              std::to_string(it->second) + (n > 1 ? "-" + std::to_string(it->second + n - 1) : "") +
                              " (" + in.atlas.describe(it->first, it->second) + ")");
        it = end;
    }
}

}  // namespace

const char* status_name(WriteStatus s) {
    switch (s) {
    case WriteStatus::Ok: return "ok";
    case WriteStatus::WriteFailed: return "write failed";
    case WriteStatus::Differs: return "differs";
    }
    return "?";
}

bool Verification::ok() const {
    if (!outside.empty()) return false;
    for (const VerifyImage& i : images) {
        if (i.status != WriteStatus::Ok) return false;
        for (const VerifyFragment& f : i.fragments)
            if (f.status != WriteStatus::Ok) return false;
    }
    return true;
}

// The overlay keeps a sector of the pattern by its file and sector alone
// (8 bytes, not 512): the check then holds no copy of the image files.
constexpr std::uint64_t kImageBits = 8;
bool pattern_name(const std::uint8_t* s, std::uint64_t& name) {
    if (std::memcmp(s, kMagic, 8) != 0) return false;
    name = std::uint64_t{le32(s + 9)} << kImageBits | s[8];
    return true;
}
void pattern_of_name(std::uint64_t name, std::uint8_t* out) {
    pattern(static_cast<int>(name & 0xFF), static_cast<std::uint32_t>(name >> kImageBits), out);
}
constexpr pc::SectorNames kPatternNames = {pattern_name, pattern_of_name};

void verify(const Inspection& in, Verification& out) {
    out = Verification{};
    std::random_device random;
    g_tag = random();
    pc::start_write_log(pc::WriteLog::PlacesOnly);   // where each sector went is enough
    pc::set_overlay_names(&kPatternNames);
    write_fragments(in, out);
    pc::set_overlay_names(nullptr);
    pc::stop_write_log();
    judge_writes(in, out, written_sector, nullptr);
}

void judge_writes(const Inspection& in, Verification& out, const PatternReader& which, const WhereWritten& where) {
    for (std::size_t i = 0; i < in.images.size() && i < out.images.size(); ++i)
        read_back(in, in.images[i], out.images[i], which, where);
    check_outside(in, out);
    for (VerifyImage& vi : out.images)
        if (vi.status == WriteStatus::Ok)
            for (const VerifyFragment& f : vi.fragments)
                if (f.status != WriteStatus::Ok) {
                    vi.status = f.status;
                    vi.detail = "fragment " + std::to_string(f.index) + ": " + f.detail;
                    break;
                }
}

std::string verification_text(const Inspection& in, const Verification& v) {
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\n"; };
    line("Verify       " + in.cfg_path + ": every fragment written with INT 13h AH=03h on an overlay in memory,");
    line("             the image files read back through DOS; the image files on the host are not written");
    for (const pc::DiskInfo& d : in.disks) {
        if (d.bios < 0x80) continue;
        line("Disk         " + pc::geometry_line(d));
        for (const std::string& w : d.warnings) line("  warning    " + w);
        if (!d.note.empty()) line("  target     " + d.note);
    }
    return t + verification_body(in, v);
}

std::string verification_body(const Inspection& in, const Verification& v) {
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\n"; };
    for (std::size_t i = 0; i < v.images.size(); ++i) {
        const VerifyImage& vi = v.images[i];
        const ImageCheck& im = in.images[i];
        line("");
        line("Image file " + std::to_string(vi.number) + " " + shown(im.path));
        for (std::size_t k = 0; k < vi.fragments.size(); ++k) {
            const VerifyFragment& f = vi.fragments[k];
            char b[64];
            std::snprintf(b, sizeof b, "  %5u  sectors %-11s ", f.index,
                          range(im.fragments[k].first, im.fragments[k].count).c_str());
            line(b + (f.status == WriteStatus::Ok ? std::string("ok") : status_name(f.status) + (": " + f.detail)));
        }
        line("  result     " + (vi.status == WriteStatus::Ok
                                    ? std::string("ok: every sector written through the map reads back from the file")
                                    : status_name(vi.status) + (": " + vi.detail)));
    }
    line("");
    if (v.outside.empty()) {
        line("Outside the image files: no sector written (other files, directories and the FATs are unchanged)");
    } else {
        line("Outside the image files: written over");
        for (const std::string& o : v.outside) line("  " + o);
    }
    line("");
    line(v.ok() ? "Result: every map writes exactly its image file"
                : "Result: a map writes where its image file is not (exit " + std::to_string(kExitMapWrong) +
                      "); do not let the resident ZEM use it. Run Uninstall and Install again.");
    return t;
}

}  // namespace front

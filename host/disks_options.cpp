// The disk options of the command line: images and their geometry, floppies,
// a RAM drive, the current directory, a new formatted disk, and the default
// image.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "platform/disks/targets.h"
#include "host/options.h"

#include <cctype>
#include <cstdio>
#include <strings.h>
#include <sys/stat.h>

namespace front {

namespace {

// Opened from the current directory when neither --disk nor --floppy is given, and made there
// first if it does not exist, unless the run is on an overlay.
constexpr const char* kDefaultImage = "zem.img";
constexpr std::uint64_t kDefaultImageBytes = 32ull * 1024 * 1024;

// Takes digits alone, so a sign, a space or an empty string fails. The limit of six digits keeps
// the value at 999999 or less, so std::stoul cannot throw and the cast loses nothing. Zero passes.
bool parse_number(const std::string& s, std::uint32_t& out) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = static_cast<std::uint32_t>(std::stoul(s));
    return true;
}

// "C/H/S"
bool parse_geometry(const std::string& s, pc::Geometry& g) {
    // The first and the last slash mark the three parts. "615/4" has one slash, so a == b and it
    // fails; "1/2/3/4" leaves "2/3" as the middle part, which parse_number refuses.
    std::size_t a = s.find('/'), b = s.rfind('/');
    if (a == std::string::npos || a == b) return false;
    // The parts go straight into g, so a failure in a later part leaves the earlier ones changed;
    // g counts only when this returns true.
    return parse_number(s.substr(0, a), g.cylinders) && parse_number(s.substr(a + 1, b - a - 1), g.heads) &&
           parse_number(s.substr(b + 1), g.sectors);
}

std::string target_list() {
    std::string out;
    for (const std::string& t : pc::target_names()) out += (out.empty() ? "" : ", ") + t;
    return out.empty() ? "none known" : out;
}

// True for whatever stat can reach, a directory included; a path that cannot be examined counts as
// absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool new_disk(const std::string& value, std::string& error, std::string* wrote) {
    std::size_t nl = value.find('\n');
    std::string file = value.substr(0, nl), size = nl == std::string::npos ? "" : value.substr(nl + 1);
    std::uint64_t bytes = 0;
    if (file.empty() || !pc::parse_size(size, bytes)) {
        error = "bad value for --new-disk (a file and a size from 1M to 2G, such as 32M): " + file + " " + size;
        return false;
    }
    if (!pc::create_disk_image(file, bytes, error)) return false;
    if (wrote) {
        bool vhd = file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".vhd") == 0;
        std::string amount = bytes % (1ull << 30) == 0   ? std::to_string(bytes >> 30) + " GB"
                             : bytes % (1ull << 20) == 0 ? std::to_string(bytes >> 20) + " MB"
                                                         : std::to_string(bytes >> 10) + " KB";
        pc::Geometry g = pc::new_disk_geometry(bytes / 512);
        *wrote = "wrote " + file + ", a new formatted " + (vhd ? "fixed VHD" : "hard-disk image") + " of " + amount +
                 " (BIOS geometry " + pc::geometry_text(g) + ", one FAT partition from sector " +
                 std::to_string(g.sectors) + "); start the program on it with --disk " + file;
    }
    return true;
}

std::vector<std::string> disk_files(const Options& opt) {
    std::vector<std::string> out;
    bool named = false;
    for (const auto& [option, value] : opt.disks) {
        if (option == "--disk" || option == "--floppy") {
            named = true;
            std::size_t comma = value.rfind(',');
            pc::Geometry g;
            bool tail = option == "--disk" && comma != std::string::npos &&
                        (parse_geometry(value.substr(comma + 1), g) || pc::is_target(value.substr(comma + 1)));
            out.push_back(tail ? value.substr(0, comma) : value);
        } else if (option == "--new-disk") {
            out.push_back(value.substr(0, value.find('\n')));
        }
    }
    if (!named) out.push_back(kDefaultImage);
    return out;
}

bool configure_disks(const std::vector<std::pair<std::string, std::string>>& disks, std::string& error,
                     DiskWrites writes) {
    const bool overlay = writes == DiskWrites::ToOverlay;
    bool named = false;
    std::string cwd;
    std::uint64_t ram = 0;
    for (const auto& [option, value] : disks) {
        if (option == "--disk" || option == "--floppy") {
            named = true;
            std::string file = value;
            pc::Geometry g;
            pc::AttachOptions how;
            how.as_floppy = option == "--floppy";
            how.overlay = overlay;
            std::size_t comma = value.rfind(',');
            if (option == "--disk" && comma != std::string::npos) {
                std::string tail = value.substr(comma + 1);
                if (parse_geometry(tail, g)) {
                    file = value.substr(0, comma);
                    how.given = &g;
                } else if (pc::is_target(tail)) {
                    file = value.substr(0, comma);
                    how.target = tail;
                } else if (!exists(value)) {
                    error = "bad value for --disk (FILE, FILE,C/H/S or FILE,TARGET with a target of " +
                            target_list() + "): " + value;
                    return false;
                }
            }
            if (!pc::attach_image(file, how, error)) return false;
        } else if (option == "--ramdisk") {
            if (!pc::parse_size(value, ram) || ram == 0) {
                error = "bad value for --ramdisk (a size such as 512K or 4M): " + value;
                return false;
            }
        } else if (option == "--cwd") {
            cwd = value;
        } else if (option == "--new-disk") {
            if (!new_disk(value, error)) return false;
        }
    }
    if (!named) {
        // The checks look at a disk; they never make one.
        if (overlay && !exists(kDefaultImage)) {
            error = std::string(kDefaultImage) + " not found here: name the disk to check with --disk or --floppy";
            return false;
        }
        // Another run may make it at the same moment: then that one is used.
        if (!exists(kDefaultImage)) {
            if (pc::create_disk_image(kDefaultImage, kDefaultImageBytes, error))
                say(std::string("made ") + kDefaultImage + " here, a new formatted 32 MB hard disk (no --disk given)");
            else if (!exists(kDefaultImage))
                return false;
        }
        pc::AttachOptions how;
        how.overlay = overlay;
        if (!pc::attach_image(kDefaultImage, how, error)) return false;
    }
    if (ram && !pc::attach_ramdisk(ram, error)) return false;
    if (!cwd.empty()) return pc::set_current_directory(cwd, error);
    // DOS starts on C:, or on the first drive there is.
    std::string ignored;
    std::vector<pc::DriveInfo> all = pc::drives();
    if (!pc::set_current_directory("C:\\", ignored) && !all.empty())
        pc::set_current_directory(std::string(1, all.front().letter) + ":\\", ignored);
    return true;
}

// warned may be null. It is also set for a disk whose elsewhere is not empty, though no line is
// added for that; a note alone does not set it.
std::vector<std::string> disk_report_lines(bool* warned) {
    std::vector<std::string> out;
    if (warned) *warned = false;
    for (const pc::DiskInfo& d : pc::disks()) {
        out.push_back(pc::geometry_line(d));
        for (const std::string& w : d.warnings) out.push_back("warning: " + w);
        if (!d.note.empty()) out.push_back(d.note);
        if (warned && (!d.warnings.empty() || !d.elsewhere.empty())) *warned = true;
    }
    return out;
}

std::string disk_report() {
    std::string out;
    for (const std::string& line : disk_report_lines()) out += line + "\n";
    return out;
}

}  // namespace front

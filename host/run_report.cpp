// The account of a run: the files the emulated DOS wrote and removed for the
// program, as the disks hold them once it ended, and the steps a failed
// Install needs from the user.
#include "host/run_report.h"

#include "host/checks/check.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace front {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ZEM.CFG of the current directory in the system's record; false without one.
bool read_config(sf_struct& r) {
    DosFile* f = dos_fopen("ZEM.CFG", "rb");
    if (!f) return false;
    r = sf_struct{};
    std::size_t n = dos_fread(&r, 1, sizeof r, f);
    dos_fclose(f);
    if (n < kHeaderSize) r.file_size = 0;
    return true;
}

std::string path_of(const sf_struct& r, int n) {
    const char* p = n == 1 ? r.im_file1_path : r.im_file2_path;
    return std::string(p, strnlen(p, sizeof r.im_file1_path));
}

// The fragments of the stored map of image file `path`, or -1 when the
// record holds no map of it. Map 2 counts while it is kept after map 1,
// whatever the count (a count of 2 finds it again).
int mapped_fragments(const sf_struct& r, const std::string& path) {
    for (int n = 1; n <= 2; ++n) {
        unsigned size = 0;
        const file_map* m = stored_map(r, n, size);
        if (m && (n <= r.num_of_files || m->no_of_frags > 0) && upper(path_of(r, n)) == upper(path))
            return m->no_of_frags;
    }
    return -1;
}

std::string quoted(const std::string& s) {
    if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_") ==
        std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// mtools' -i argument for the drive of `layout`, "" when mtools cannot read
// its image as it stands (a VHD, the RAM drive).
std::string mtools_image(const pc::FatLayout& layout) {
    if (layout.image.empty()) return "";
    for (const pc::DiskInfo& d : pc::disks())
        if (d.bios == layout.bios && d.container != "raw") return "";
    std::string at = layout.start ? "@@" + std::to_string(std::uint64_t{layout.start} * 512) : "";
    return quoted(layout.image + at);
}

// "C:\SAVE\SUB" as mtools names it: "::/SAVE/SUB".
std::string mtools_path(const std::string& dos) {
    std::string p = dos.size() >= 2 && dos[1] == ':' ? dos.substr(2) : dos;
    std::replace(p.begin(), p.end(), '\\', '/');
    return quoted("::" + p);
}

// The layout of the drive of a DOS path; false when the drive cannot be read.
bool drive_layout(const std::string& dos, pc::FatLayout& layout) {
    if (dos.size() < 2 || dos[1] != ':') return false;
    pc::DriveSurvey survey;
    std::string ignored;
    if (!pc::survey_drive(dos[0], survey, ignored)) return false;
    layout = survey.layout;
    return true;
}

// `dir`, the first directory of the file's path that is missing, and those
// under it up to the file's own: what mmd and MD must make, in order.
std::string missing_directory_note(const std::string& dir, const std::string& file) {
    std::vector<std::string> make{dir};
    std::string parent = file.substr(0, file.find_last_of('\\'));
    for (std::size_t at = dir.size(); at < parent.size(); ++at)
        if (parent[at] == '\\' && at > dir.size()) make.push_back(parent.substr(0, at));
    if (parent.size() > dir.size()) make.push_back(parent);
    std::string text = "there is no directory " + dir + "; Install makes the image files in " + parent +
                       ", not the directory: ";
    pc::FatLayout layout;
    std::string image = drive_layout(dir, layout) ? mtools_image(layout) : "";
    if (!image.empty()) {
        text += "make it with mmd -i " + image;
        for (const std::string& d : make) text += " " + mtools_path(d);
        text += " (or MD on DOS)";
    } else {
        text += "make it with MD";
        for (const std::string& d : make) text += " " + d;
        text += " on DOS";
    }
    return text + ", then Install again";
}

std::string left_behind_note(const std::string& path, std::uint32_t size, const pc::FatLayout& layout) {
    std::string text = path + " (" + std::to_string(size) +
                       " bytes) is left from an earlier Install, and ZEM.CFG does not map it: remove it ";
    std::string image = mtools_image(layout);
    if (!image.empty()) text += "with mdel -i " + image + " " + mtools_path(path) + ", or ";
    return text + "with ATTRIB -H -S and DEL on DOS, or set the path back to its directory and Uninstall";
}

struct Touched {
    std::string path;
    bool existed = false;     // before the run first touched it
    bool made = false;        // opened for writing at least once
    bool not_made = false;
    std::string missing_dir;
};

}  // namespace

bool config_readable() {
    DosFile* f = dos_fopen("ZEM.CFG", "rb");
    if (!f) return false;
    dos_fclose(f);
    return true;
}

RunStart note_run_start() {
    RunStart start;
    sf_struct r{};
    if (!read_config(r) || r.file_size < kHeaderSize) return start;
    for (int n = 1; n <= (r.num_of_files == 2 ? 2 : 1); ++n) {
        std::string p = path_of(r, n);
        if (!p.empty()) start.images.push_back(p);
    }
    return start;
}

std::vector<std::string> run_report(const RunStart& start, RunLines which) {
    std::vector<Touched> touched;
    for (const pc::FileEvent& e : pc::file_events()) {
        auto it = std::find_if(touched.begin(), touched.end(),
                               [&](const Touched& t) { return upper(t.path) == upper(e.path); });
        if (it == touched.end()) {
            touched.push_back({e.path, e.kind == pc::FileEvent::Removed || e.existed, false, false, ""});
            it = touched.end() - 1;
        }
        if (e.kind == pc::FileEvent::Written) it->made = true;
        if (e.kind == pc::FileEvent::NotMade) {
            it->not_made = true;
            it->missing_dir = e.missing_dir;
        }
    }
    sf_struct after{};
    bool have_config = read_config(after);

    std::vector<std::string> lines, notes;
    for (const Touched& t : touched) {
        pc::FatLayout layout;
        pc::FileChain chain;
        std::string ignored;
        bool there = pc::find_file(t.path, layout, chain, ignored);
        std::string name = upper(t.path.substr(t.path.find_last_of('\\') + 1));
        std::string bytes = std::to_string(chain.size) + " bytes";
        if (there && t.made && name == "ZEM.CFG") {
            int maps = 0;
            unsigned size = 0;
            for (int n = 1; n <= after.num_of_files && n <= 2; ++n) maps += stored_map(after, n, size) != nullptr;
            lines.push_back("wrote " + t.path + ": " + bytes + ", the options" +
                            (maps == 0 ? " without a map" : " and the maps of " + std::to_string(maps) +
                                                                (maps == 1 ? " image file" : " image files")));
        } else if (there && t.made) {
            int frags = have_config ? mapped_fragments(after, t.path) : -1;
            if (frags >= 0) {
                lines.push_back("wrote " + t.path + ": " + bytes + ", mapped in ZEM.CFG in " +
                                std::to_string(frags) + (frags == 1 ? " fragment" : " fragments"));
            } else {
                lines.push_back("wrote " + t.path + ": " + bytes + ", which no map in ZEM.CFG covers");
                unsigned needed = fragments_needed(layout, chain);
                if (needed > kMaxFragments) notes.push_back(t.path + ": " + too_many_fragments_advice(layout, needed));
            }
        } else if (!there && t.existed) {
            lines.push_back("removed " + t.path);
        } else if (!there && t.made) {
            lines.push_back("made " + t.path + " and removed it again");
        } else if (t.not_made) {
            lines.push_back("did not make " + t.path);
            if (!t.missing_dir.empty()) notes.push_back(missing_directory_note(t.missing_dir, t.path));
        }
    }
    // An Install that made (or tried to make) image files and saved no
    // ZEM.CFG: there is no map of them.
    auto named = [&](const Touched& t, bool image) {
        std::string n = upper(t.path.substr(t.path.find_last_of('\\') + 1));
        return image ? n == "ZEM1.IMG" || n == "ZEM2.IMG" : n == "ZEM.CFG";
    };
    bool tried = std::any_of(touched.begin(), touched.end(), [&](const Touched& t) { return named(t, true) && !t.existed; });
    bool saved = std::any_of(touched.begin(), touched.end(), [&](const Touched& t) { return named(t, false); });
    char cwd[80];
    if (tried && !saved && dos_getcwd(cwd, sizeof cwd)) {
        std::string dir = cwd;
        lines.push_back("did not write " + dir + (dir.back() == '\\' ? "" : "\\") + "ZEM.CFG");
    }
    if (lines.empty()) lines.push_back("wrote nothing to the disks");

    // The image files ZEM.CFG named when the run began, still there while
    // the ZEM.CFG of now maps others (the path was changed) or is gone.
    for (const std::string& p : start.images) {
        if (have_config && mapped_fragments(after, p) >= 0) continue;
        pc::FatLayout layout;
        pc::FileChain chain;
        std::string ignored;
        if (pc::find_file(p, layout, chain, ignored)) notes.push_back(left_behind_note(p, chain.size, layout));
    }
    if (which == RunLines::NotesOnly) lines.clear();
    lines.insert(lines.end(), notes.begin(), notes.end());
    return lines;
}

}  // namespace front

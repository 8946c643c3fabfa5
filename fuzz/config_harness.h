// ZEM.CFG from the input, loaded by the program, and the stored-map check of
// an Install that finds the image files present. The disk is a copy of one
// on which an Install with two image files was made (once per process); the
// input becomes its ZEM.CFG, and the program runs Alt+I, Enter, Esc, Esc.
// Checks: nothing outside the record is touched (the sanitisers), a ZEM.CFG
// the program writes holds maps that are exactly those of the image files'
// chains, as an independent reading of the disk gives them, and a program
// that quits holds no far-heap block but the library's tables.
#pragma once

#include "app/app.h"
#include "fuzz/fat_oracle.h"

namespace config_fuzz {

using fuzzing::Bytes;

constexpr int kMemoryKb = 16;   // image files of 144 KB: quick to make

struct Template {
    std::string image;            // the work image
    Bytes disk;                   // the disk after the Install
    Bytes cfg;                    // the ZEM.CFG it made
    pc::Geometry geometry;        // the disk's BIOS geometry
    std::string error;
};

// Runs the program with a key script; its exit code, and the far-heap
// blocks the library's tables held at its end.
struct Ran {
    int code = -1, tables = 0;
};
inline Ran run_keys(const std::string& keys) {
    pc::Machine& m = pc::machine();
    std::vector<pc::KeyEvent> ks;
    std::string err;
    pc::parse_key_script(keys, ks, err);
    m.script.assign(ks.begin(), ks.end());
    fuzzing::ScriptFront front;
    m.front = &front;
    Ran r;
    r.code = pc::run_program(dos_main);
    m.front = nullptr;
    r.tables = fuzzing::library_blocks();
    fuzzing::forget_library_tables();
    setup_file = default_setup();
    row = 0;
    return r;
}

inline void prepare_machine() {
    fuzzing::reset_machine();
    pc::machine().memory_kb = kMemoryKb;   // the heap keeps its 500 KB
}

// A file of the disk by its path from the root, or nothing; its entry's date.
inline Bytes file_on(const std::string& image, const std::string& path, std::uint16_t* date = nullptr) {
    fuzzing::FatView v(image, 63);
    auto e = v.find(path);
    if (!v.ok || !e || !e->first) return {};
    auto chain = v.chain(e->first);
    if (!chain) return {};
    Bytes out;
    for (std::uint32_t c : *chain) {
        Bytes b = v.read(v.cluster_sector(c), v.spc);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(std::min<std::size_t>(out.size(), e->size));
    if (date) *date = e->date;
    return out;
}

// The path of a stored image file from the root, or "" when it is not on C:
// (the current drive, whose current directory is the root).
inline std::string on_c(const char* field) {
    std::string p(field, strnlen(field, 40));
    if (p.size() >= 2 && p[1] == ':') {
        if (p[0] != 'C' && p[0] != 'c') return "";
        p = p.substr(2);
    }
    return p.empty() || p[0] != '\\' ? "\\" + p : p;
}

// A ZEM.CFG the program wrote: whole, and every map that of its image file
// as the disk holds it. "" when it is.
inline std::string check_saved(const std::string& image, const Bytes& cfg, const pc::Geometry& g) {
    sf_struct s{};
    std::memcpy(&s, cfg.data(), std::min(cfg.size(), sizeof s));
    if (cfg.size() != s.file_size || cfg.size() <= kHeaderSize) return "ZEM.CFG saved torn";
    fuzzing::FatView v(image, 63);
    const char* paths[2] = {s.im_file1_path, s.im_file2_path};
    for (int n = 1; n <= (s.num_of_files == 2 ? 2 : 1); ++n) {
        std::string path = on_c(paths[n - 1]);
        auto e = path.empty() ? std::nullopt : v.find(path);
        auto chain = e ? v.chain(e->first) : std::nullopt;
        auto want = chain ? fuzzing::expected_map(v, *chain, 63, g, 0x80) : std::nullopt;
        auto got = fuzzing::stored_map(cfg, n);
        if (!want || !got || *want != *got) return "map " + std::to_string(n) + " is not that of " + paths[n - 1];
    }
    return "";
}

// The local date of the runs, so that a ZEM.CFG they write is told from the
// one the harness wrote before.
constexpr DosDateTime kBefore{1990, 1, 1, 1, 0, 0, 0}, kRun{2001, 2, 3, 6, 4, 5, 6};
constexpr std::uint16_t kRunDate = (2001 - 1980) << 9 | 2 << 5 | 3;

inline const Template& the_template() {
    static Template t = [] {
        Template t;
        t.image = fuzzing::scratch("config") + ".img";
        std::string made = fuzzing::scratch("config-template") + ".img";
        ::unlink(made.c_str());
        prepare_machine();
        if (!pc::create_disk_image(made, 1u << 20, t.error) || !pc::attach_image(made, {}, t.error))
            return t;
        t.geometry = pc::disks().front().geometry;
        run_keys("Space Down Enter '2' Enter Alt+I Enter Enter Esc");
        pc::detach_disks();
        t.disk = fuzzing::read_file(made);
        t.cfg = file_on(made, "\\ZEM.CFG");
        if (t.cfg.size() <= kHeaderSize) t.error = "the Install that makes the disk saved no maps";
        else if (std::string f = check_saved(made, t.cfg, t.geometry); !f.empty()) t.error = "the first Install: " + f;
        ::unlink(made.c_str());
        return t;
    }();
    return t;
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    const Template& t = the_template();
    if (!t.error.empty()) return t.error;
    if (size > 8192) return "";
    prepare_machine();
    std::string error;
    if (!fuzzing::write_file(t.image, t.disk) || !pc::attach_image(t.image, {}, error))
        return "the work image: " + error;
    Bytes input(data, data + size);
    pc::machine().freeze_local_time(kBefore);
    if (DosFile* f = dos_fopen("C:\\ZEM.CFG", "wb")) {
        if (size) dos_fwrite(input.data(), size, 1, f);
        dos_fclose(f);
    }
    pc::machine().freeze_local_time(kRun);
    Ran r = run_keys("Alt+I Enter Esc Esc");
    pc::detach_disks();

    std::string failed;
    int live = pc::machine().heap_live_at_end;
    if (r.code == 0 && live != r.tables)
        failed = "far-heap blocks at the end: " + std::to_string(live) + ", the tables hold " + std::to_string(r.tables);
    std::uint16_t date = 0;
    Bytes cfg = file_on(t.image, "\\ZEM.CFG", &date);
    if (failed.empty() && !cfg.empty() && date == kRunDate) failed = check_saved(t.image, cfg, t.geometry);
    ::unlink(t.image.c_str());
    return failed;
}

// The ZEM.CFG of the Install with two files, one with a single file, the
// first with a count of 1 (both maps, as a count changed from 2 to 1 saves
// them), and one whose map was edited.
inline std::vector<Bytes> seeds() {
    const Template& t = the_template();
    if (t.cfg.empty()) return {};
    std::vector<Bytes> out = {t.cfg};
    Bytes one = t.cfg;
    one[6] = 1;
    std::uint32_t size = kHeaderSize + fuzzing::le16(&one[89]);
    fuzzing::put16(&one[0], size);
    one.resize(size);
    out.push_back(one);
    Bytes both = t.cfg;
    both[6] = 1;
    out.push_back(both);
    Bytes edited = t.cfg;
    edited[kHeaderSize + 2] ^= 1;
    out.push_back(edited);
    return out;
}

}  // namespace config_fuzz

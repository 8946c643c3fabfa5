// The maps proven the way the resident ZEM uses them, on BIOSes other than
// the program's own: Install, then mapwrite writes a pattern into every
// sector of every fragment with INT 13h at exactly the stored CX and DX, under
// QEMU with SeaBIOS and under DOSBox; mtools then reads the image files back,
// every other file must be as it was and fsck.fat must find the disk clean.
#include "platform/disks/targets.h"
#include "tests/support/app_fixture.h"
#include "tests/support/bios_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::BiosRun;
using fixture::ListEntry;

enum class Emulator { Qemu, Dosbox };

const char* target_of(Emulator e) { return e == Emulator::Qemu ? "qemu" : "dosbox"; }
void PrintTo(Emulator e, std::ostream* os) { *os << target_of(e); }

// A disk image after Install, and what the proof compares with afterwards.
struct Installed {
    std::string img;
    std::uint32_t start = 0;               // the partition of drive C:
    Bytes cfg;                             // ZEM.CFG
    std::vector<ListEntry> list;           // its fragments
    std::vector<std::string> images;       // the image files, as mtools names them
    std::map<std::string, Bytes> others;   // every other file, as it was
    std::string before;                    // a copy of the image before the run
    pc::Geometry mount;                    // the geometry DOSBox mounts it with
    std::string m() const { return fixture::mtools_image(img, start); }
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

Bytes get_file(const std::string& m, const std::string& dos) {
    std::string host = fixture::temp_dir() + "/out.bin";
    if (fixture::mtools("mcopy -n -i " + quote(m) + " " + quote("::" + dos) + " " + quote(host)) != 0) return {};
    return fixture::whole_file(host);
}

void put_file(const std::string& m, const std::string& dos, std::size_t size, unsigned seed) {
    std::string host = fixture::temp_dir() + "/in.bin";
    fixture::write_file(host, fixture::pattern(size, seed));
    ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(m) + " " + quote(host) + " " + quote("::" + dos)), 0) << dos;
}

// "C:\SAVE\ZEM1.IMG" as mtools lists it: "/SAVE/ZEM1.IMG".
std::string mtools_path(const std::string& dos) {
    std::string p = dos.size() > 1 && dos[1] == ':' ? dos.substr(2) : dos;
    std::replace(p.begin(), p.end(), '\\', '/');
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

// Every file of the drive but the image files, with its contents.
std::map<std::string, Bytes> files_of(const std::string& m, const std::vector<std::string>& skip) {
    std::string out;
    EXPECT_EQ(fixture::mtools("mdir -/ -a -b -i " + quote(m) + " ::", &out), 0) << out;
    std::map<std::string, Bytes> files;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("::", 0) != 0 || line.back() == '/') continue;
        std::string path = line.substr(2);
        if (std::find(skip.begin(), skip.end(), path) == skip.end()) files[path] = get_file(m, path);
    }
    return files;
}

// The -size geometry of the DOSBox target's note on standard error.
pc::Geometry mount_geometry(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("imgmount c .* -size 512,(\\d+),(\\d+),(\\d+)"))) return {};
    return {static_cast<std::uint32_t>(std::stoul(m[3])), static_cast<std::uint32_t>(std::stoul(m[2])),
            static_cast<std::uint32_t>(std::stoul(m[1]))};
}

const std::string kInstallOne = "Space Alt+I Enter Enter Esc";
const std::string kInstallTwoInSave = "Space Down Enter '2' Enter Enter 'C:\\SAVE\\' Enter Alt+I Enter Enter Esc";

// Runs Install on `img` (the given disk option value) and records what the
// proof needs.
Installed install(const std::string& img, std::uint32_t start, const std::string& disk, const std::string& keys) {
    Installed in;
    in.img = img;
    in.start = start;
    fixture::SetupRun r = fixture::run_setup({"--disk", disk}, keys);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    in.mount = mount_geometry(r.err);
    in.cfg = get_file(in.m(), "/ZEM.CFG");
    in.list = fixture::fragment_list(in.cfg);
    for (const std::string& p : fixture::image_paths(in.cfg)) in.images.push_back(mtools_path(p));
    in.others = files_of(in.m(), in.images);
    EXPECT_TRUE(in.others.count("/ZEM.CFG"));
    in.before = fixture::temp_dir() + "/before.img";
    EXPECT_EQ(fixture::shell("cp --sparse=always " + quote(img) + " " + quote(in.before)), 0);
    return in;
}

// A new disk image of `size` with a few other files around, one image file in
// C:\ (or two in C:\SAVE), installed with the geometry of `target`.
Installed new_disk(const std::string& size, const std::string& target, bool two_in_save = false) {
    std::string img = fixture::temp_dir() + "/disk.img", out;
    EXPECT_EQ(fixture::shell(quote(ZEM_SETUP_EXE) + " --new-disk " + quote(img) + " " + size, &out), 0) << out;
    std::string m = fixture::mtools_image(img, 63);
    EXPECT_EQ(fixture::mtools("mmd -i " + quote(m) + " ::/DATA ::/SAVE"), 0);
    put_file(m, "/README.TXT", 3000, 1);
    put_file(m, "/DATA/TABLE.DAT", 200000, 2);
    put_file(m, "/SAVE/NOTES.TXT", 700, 3);
    return install(img, 63, img + "," + target, two_in_save ? kInstallTwoInSave : kInstallOne);
}

// The sectors of a file of the drive at `start`, as mtools's FAT chain gives
// them, counted from the start of the image.
std::set<std::uint64_t> sectors_of(const std::string& img, std::uint32_t start, const std::string& dos) {
    std::string out;
    EXPECT_EQ(fixture::mtools("mshowfat -i " + quote(fixture::mtools_image(img, start)) + " " + quote("::" + dos), &out),
              0)
        << out;
    dfix::Fs fs = dfix::open_fs(img, start);
    std::set<std::uint64_t> lbas;
    std::regex run("<(\\d+)(?:-(\\d+))?>");
    for (std::sregex_iterator it(out.begin(), out.end(), run), end; it != end; ++it) {
        std::uint32_t a = std::stoul((*it)[1]), b = (*it)[2].matched ? std::stoul((*it)[2]) : a;
        for (std::uint32_t c = a; c <= b; ++c)
            for (std::uint32_t k = 0; k < fs.spc; ++k) lbas.insert(std::uint64_t{start} + fs.cluster_sector(c) + k);
    }
    return lbas;
}

// The sectors in which two image files differ, read where either holds data.
std::vector<std::uint64_t> changed_sectors(const std::string& a, const std::string& b) {
    std::vector<std::uint64_t> changed;
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    EXPECT_TRUE(fa >= 0 && fb >= 0);
    off_t end = std::max(::lseek(fa, 0, SEEK_END), ::lseek(fb, 0, SEEK_END));
    // The extents that hold data in either file.
    std::vector<std::pair<off_t, off_t>> extents;
    for (int fd : {fa, fb})
        for (off_t at = 0; at < end;) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            extents.emplace_back(data / 512 * 512, (hole + 511) / 512 * 512);
            at = hole;
        }
    std::sort(extents.begin(), extents.end());
    Bytes x(1 << 20), y(1 << 20);
    off_t done = 0;
    for (auto [from, to] : extents) {
        for (off_t at = std::max(from, done); at < to;) {
            std::size_t n = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(x.size())));
            ssize_t ga = ::pread(fa, x.data(), n, at), gb = ::pread(fb, y.data(), n, at);
            if (ga < 0) ga = 0;
            if (gb < 0) gb = 0;
            std::fill(x.begin() + ga, x.begin() + static_cast<std::ptrdiff_t>(n), 0);
            std::fill(y.begin() + gb, y.begin() + static_cast<std::ptrdiff_t>(n), 0);
            for (std::size_t s = 0; s < n; s += 512)
                if (!std::equal(x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(s + 512),
                                y.begin() + static_cast<std::ptrdiff_t>(s)))
                    changed.push_back(static_cast<std::uint64_t>(at + static_cast<off_t>(s)) / 512);
            at += static_cast<off_t>(n);
        }
        done = std::max(done, to);
    }
    ::close(fa);
    ::close(fb);
    return changed;
}

// What is wrong with the disk after a run: every sector of every image file
// must hold its pattern, every other file must be as it was, and fsck.fat
// must find the drive clean; no sector outside the image files may change.
std::vector<std::string> problems(const Installed& in) {
    std::vector<std::string> found;
    std::map<int, std::uint32_t> sectors;
    for (const ListEntry& e : in.list) sectors[e.file] += e.sectors;
    for (std::size_t f = 0; f < in.images.size(); ++f) {
        Bytes got = get_file(in.m(), in.images[f]);
        std::uint32_t n = sectors[static_cast<int>(f + 1)], bad = 0, first_bad = 0;
        if (got.size() != std::size_t{n} * 512) {
            found.push_back(in.images[f] + " has " + std::to_string(got.size()) + " bytes, the map " +
                            std::to_string(n) + " sectors");
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes want = fixture::mapwrite_sector(static_cast<int>(f + 1), i);
            if (!std::equal(want.begin(), want.end(), got.begin() + std::ptrdiff_t{i} * 512)) {
                if (bad++ == 0) first_bad = i;
            }
        }
        if (bad)
            found.push_back(in.images[f] + ": " + std::to_string(bad) + " of " + std::to_string(n) +
                            " sectors do not hold their pattern, the first at sector " + std::to_string(first_bad));
    }
    // Nothing outside the image files was written.
    std::set<std::uint64_t> inside;
    for (const std::string& f : in.images) inside.merge(sectors_of(in.img, in.start, f));
    std::vector<std::uint64_t> stray;
    for (std::uint64_t lba : changed_sectors(in.before, in.img))
        if (!inside.count(lba)) stray.push_back(lba);
    if (!stray.empty())
        found.push_back(std::to_string(stray.size()) + " sectors outside the image files were written, the first " +
                        std::to_string(stray[0]));
    std::map<std::string, Bytes> now = files_of(in.m(), in.images);
    for (const auto& [path, bytes] : in.others)
        if (!now.count(path) || now[path] != bytes) found.push_back(path + " was changed");
    std::string report;
    if (fixture::fsck(in.img, in.start, &report) != 0) found.push_back("fsck.fat: " + report);
    return found;
}

BiosRun run(Emulator e, const Installed& in, const std::vector<ListEntry>& list) {
    return e == Emulator::Qemu ? fixture::run_qemu(in.img, "raw", list) : fixture::run_dosbox(in.img, in.mount, list);
}

// The geometry the emulator's AH=08h should report: the target's, with the
// last cylinder kept back under SeaBIOS.
pc::Geometry expected_report(Emulator e, const Installed& in) {
    Bytes s0 = fixture::file_bytes(in.img, 0, 512);
    pc::Geometry g;
    std::string note, error;
    EXPECT_TRUE(pc::target_geometry(target_of(e), s0.data(), fixture::whole_file(in.img).size() / 512, g, note, error))
        << error;
    if (e == Emulator::Qemu) g.cylinders -= 1;
    return g;
}

void expect_proven(Emulator e, const Installed& in) {
    ASSERT_FALSE(in.list.empty());
    if (e == Emulator::Dosbox) {
        ASSERT_NE(in.mount.heads, 0u) << "the dosbox target printed no imgmount line";
    }
    BiosRun r = run(e, in, in.list);
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_TRUE(r.have_geometry) << r.describe();
    EXPECT_EQ(r.reported, expected_report(e, in)) << r.describe();
    EXPECT_EQ(r.errors, 0u) << r.describe();
    EXPECT_EQ(r.fragments, in.list.size());
    std::uint32_t total = 0;
    for (const ListEntry& f : in.list) total += f.sectors;
    EXPECT_EQ(r.sectors, total);
    std::vector<std::string> found = problems(in);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

struct Case {
    const char* name;
    Installed (*make)(const std::string& target);
};

const Case kCases[] = {
    {"NewDisk32M", [](const std::string& t) { return new_disk("32M", t); }},
    {"NewDisk600M", [](const std::string& t) { return new_disk("600M", t); }},
    {"NewDisk2G", [](const std::string& t) { return new_disk("2G", t); }},
    {"TwoImageFilesInASubdirectory", [](const std::string& t) { return new_disk("32M", t, true); }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Proof : public ::testing::TestWithParam<std::tuple<Case, Emulator>> {};

TEST_P(Proof, EverySectorLandsInItsImageFile) {
    auto [c, e] = GetParam();
    expect_proven(e, c.make(target_of(e)));
}

INSTANTIATE_TEST_SUITE_P(Raw, Proof, ::testing::Combine(::testing::ValuesIn(kCases),
                                                        ::testing::Values(Emulator::Qemu, Emulator::Dosbox)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Emulator::Qemu ? "OnQemu" : "OnDosbox");
                         });

// A fragment moved by one sector: the BIOS takes every write, and the proof
// finds the damage. It shows that the proof can fail.
class ShiftedFragment : public ::testing::TestWithParam<Emulator> {};

TEST_P(ShiftedFragment, IsCaught) {
    Emulator e = GetParam();
    Installed in = new_disk("32M", target_of(e));
    ASSERT_GT(in.list.size(), 2u);
    // The last fragment one sector on, in the geometry of the map: its first
    // sector is not written, and one sector after the file is.
    pc::Geometry g = expected_report(e, in);
    if (e == Emulator::Qemu) g.cylinders += 1;
    std::vector<ListEntry> moved = in.list;
    ListEntry& f = moved.back();
    std::uint32_t c = (f.cx >> 8) | (f.cx & 0xC0) << 2, h = f.dx >> 8, s = f.cx & 0x3F;
    std::uint64_t lba = (std::uint64_t{c} * g.heads + h) * g.sectors + s - 1 + 1;
    c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    h = static_cast<std::uint32_t>(lba / g.sectors % g.heads);
    s = static_cast<std::uint32_t>(lba % g.sectors + 1);
    f.cx = static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 2 & 0xC0) | s);
    f.dx = static_cast<std::uint16_t>(h << 8 | (f.dx & 0xFF));
    BiosRun r = run(e, in, moved);
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_EQ(r.errors, 0u) << r.describe();
    std::vector<std::string> found = problems(in);
    // Every sector of the fragment holds its neighbour's pattern, and the one
    // after the file is ZEM.CFG's first.
    std::vector<std::string> want = {"/ZEM1.IMG: " + std::to_string(f.sectors) +
                                         " of 1536 sectors do not hold their pattern, the first at sector " +
                                         std::to_string(f.first),
                                     "1 sectors outside the image files were written, the first " +
                                         std::to_string(lba + f.sectors - 1),
                                     "/ZEM.CFG was changed"};
    EXPECT_EQ(found, want);
}

INSTANTIATE_TEST_SUITE_P(Raw, ShiftedFragment, ::testing::Values(Emulator::Qemu, Emulator::Dosbox),
                         [](const auto& info) { return info.param == Emulator::Qemu ? "OnQemu" : "OnDosbox"; });

}  // namespace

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
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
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
// In test names: "OnQemu".
std::string on(Emulator e) {
    std::string t = target_of(e);
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return "On" + t;
}
void PrintTo(Emulator e, std::ostream* os) { *os << target_of(e); }

// A disk image for the proof: the file the emulator is given.
struct Disk {
    std::string file;
    std::string format = "raw";   // "raw", or "vpc" for a VHD
    std::uint32_t start = 63;     // the partition that holds the image files
    std::string second;           // a second hard disk (81h, raw) that holds them, or ""
    std::string cwd;              // the DOS current directory, where ZEM.CFG goes ("": C:\\)
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The disk as a raw image, where mtools and fsck.fat read it: the file
// itself, or what qemu-img makes of a VHD.
std::string raw_of(const Disk& d) {
    if (d.format == "raw") return d.file;
    std::string raw = fixture::temp_dir() + "/raw.img", out;
    EXPECT_EQ(fixture::shell("qemu-img convert -f vpc -O raw " + quote(d.file) + " " + quote(raw), &out), 0) << out;
    return raw;
}

// The raw image that holds the image files.
std::string holder(const Disk& d) { return d.second.empty() ? raw_of(d) : d.second; }

// A disk image after Install, and what the proof compares with afterwards.
struct Installed {
    Disk disk;
    std::string err;                       // what the program said before it started
    Bytes cfg;                             // ZEM.CFG
    std::vector<ListEntry> list;           // its fragments
    std::vector<std::string> images;       // the image files, as mtools names them
    std::map<std::string, Bytes> others;   // every other file, as it was
    std::string before;                    // the raw image before the run
    pc::Geometry mount, mount2;            // the geometries DOSBox mounts 80h and 81h with
};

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

// The -size geometry of the DOSBox target's note for drive `letter` (c for
// disk 80h, d for 81h).
pc::Geometry mount_geometry(const std::string& err, char letter = 'c') {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(std::string("imgmount ") + letter + " .* -size 512,(\\d+),(\\d+),(\\d+)")))
        return {};
    return {static_cast<std::uint32_t>(std::stoul(m[3])), static_cast<std::uint32_t>(std::stoul(m[2])),
            static_cast<std::uint32_t>(std::stoul(m[1]))};
}

// The geometry the program said it makes the maps with.
pc::Geometry used_geometry(const std::string& err, const std::string& bios = "80h") {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("disk " + bios + " \\(.*\\): BIOS geometry (\\d+)/(\\d+)/(\\d+)")))
        return {};
    return {static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2])),
            static_cast<std::uint32_t>(std::stoul(m[3]))};
}

const std::string kInstallOne = "Space Alt+I Enter Enter Esc";
const std::string kInstallTwoInSave = "Space Down Enter '2' Enter Enter 'C:\\SAVE\\' Enter Alt+I Enter Enter Esc";

// Runs Install on the disk, with the geometry of `target` ("" for the
// image's own), and records what the proof needs.
Installed install(const Disk& d, const std::string& target, const std::string& keys = kInstallOne) {
    Installed in;
    in.disk = d;
    std::vector<std::string> args = {"--disk", target.empty() ? d.file : d.file + "," + target};
    if (!d.second.empty()) args.insert(args.end(), {"--disk", target.empty() ? d.second : d.second + "," + target});
    if (!d.cwd.empty()) args.insert(args.end(), {"--cwd", d.cwd});
    fixture::SetupRun r = fixture::run_setup(args, keys);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    in.err = r.err;
    in.mount = mount_geometry(r.err);
    in.mount2 = mount_geometry(r.err, 'd');
    std::string raw = holder(d), m = fixture::mtools_image(raw, d.start);
    in.cfg = get_file(m, "/ZEM.CFG");
    in.list = fixture::fragment_list(in.cfg);
    for (const std::string& p : fixture::image_paths(in.cfg)) in.images.push_back(mtools_path(p));
    in.others = files_of(m, in.images);
    EXPECT_TRUE(in.others.count("/ZEM.CFG"));
    in.before = fixture::temp_dir() + "/before.img";
    EXPECT_EQ(fixture::shell("cp --sparse=always " + quote(raw) + " " + quote(in.before)), 0);
    return in;
}

// The disks of the proof. Each holds other files that must stay as they are.

// A disk made by --new-disk.
Disk new_disk(const std::string& size) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    std::string out;
    EXPECT_EQ(fixture::shell(quote(ZEM_SETUP_EXE) + " --new-disk " + quote(d.file) + " " + size, &out), 0) << out;
    std::string m = fixture::mtools_image(d.file, d.start);
    EXPECT_EQ(fixture::mtools("mmd -i " + quote(m) + " ::/DATA ::/SAVE"), 0);
    put_file(m, "/README.TXT", 3000, 1);
    put_file(m, "/DATA/TABLE.DAT", 200000, 2);
    put_file(m, "/SAVE/NOTES.TXT", 700, 3);
    return d;
}

// A disk partitioned by sfdisk (its CHS fields for 255 heads and 63 sectors)
// and formatted by mkfs.fat --offset without a geometry (8 heads and 32
// sectors in the boot sector, as on a file), the usual way on Linux:
// `mb` MB with a partition of `kb` KB (0: to the end) from sector 2048. With
// `scatter`, files of 40000 bytes fill it and every other one is deleted, so
// that the free space is in pieces.
Disk sfdisk_disk(std::uint64_t mb, std::uint64_t kb, const std::string& mkfs_options, bool scatter) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 2048;
    if (kb == 0) kb = (mb * 2048 - d.start) / 2;
    std::string out, f = quote(d.file);
    EXPECT_EQ(fixture::shell("truncate -s " + std::to_string(mb) + "M " + f + " && echo 'start=2048, size=" +
                                 std::to_string(kb * 2) + ", type=6' | sfdisk -q " + f + " && mkfs.fat -F 16 " +
                                 mkfs_options + " --offset 2048 " + f + " " + std::to_string(kb),
                             &out),
              0)
        << out;
    std::string m = fixture::mtools_image(d.file, d.start);
    if (scatter) {
        for (int i = 0; i < 62; ++i) put_file(m, "/F" + std::to_string(i) + ".DAT", 40000, 10 + i);
        for (int i = 0; i < 62; i += 2)
            EXPECT_EQ(fixture::mtools("mdel -i " + quote(m) + " ::/F" + std::to_string(i) + ".DAT"), 0);
    } else {
        put_file(m, "/README.TXT", 3000, 1);
        put_file(m, "/TABLE.DAT", 200000, 2);
    }
    return d;
}

// A disk made by mkfs.fat with a partition table of 8 heads and 32 sectors.
Disk mkfs_8x32() {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 32;
    fixture::MkfsSpec spec;
    spec.kb = 20 * 1024;
    spec.start = 32;
    spec.heads = 8;
    spec.sectors = 32;
    EXPECT_TRUE(fixture::make_image(d.file, spec));
    put_file(fixture::mtools_image(d.file, d.start), "/README.TXT", 3000, 1);
    return d;
}

Disk sfdisk_scattered() { return sfdisk_disk(64, 0, "", true); }

// A VHD made by qemu-img from a new disk.
Disk vhd_disk(const std::string& subformat) {
    Disk raw = new_disk("32M");
    Disk d;
    d.file = fixture::temp_dir() + "/disk.vhd";
    d.format = "vpc";
    std::string out;
    EXPECT_EQ(fixture::shell("qemu-img convert -f raw -O vpc -o subformat=" + subformat + " " + quote(raw.file) + " " +
                                 quote(d.file),
                             &out),
              0)
        << out;
    return d;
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
    for (std::uint32_t c : fixture::mshowfat_clusters(out))
        for (std::uint32_t k = 0; k < fs.spc; ++k) lbas.insert(std::uint64_t{start} + fs.cluster_sector(c) + k);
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
    std::string raw = holder(in.disk), m = fixture::mtools_image(raw, in.disk.start);
    std::map<int, std::uint32_t> sectors;
    for (const ListEntry& e : in.list) sectors[e.file] += e.sectors;
    for (std::size_t f = 0; f < in.images.size(); ++f) {
        Bytes got = get_file(m, in.images[f]);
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
    std::set<std::uint64_t> inside;
    for (const std::string& f : in.images) inside.merge(sectors_of(raw, in.disk.start, f));
    std::vector<std::uint64_t> stray;
    for (std::uint64_t lba : changed_sectors(in.before, raw))
        if (!inside.count(lba)) stray.push_back(lba);
    if (!stray.empty())
        found.push_back(std::to_string(stray.size()) + " sectors outside the image files were written, the first " +
                        std::to_string(stray[0]));
    std::map<std::string, Bytes> now = files_of(m, in.images);
    for (const auto& [path, bytes] : in.others)
        if (!now.count(path) || now[path] != bytes) found.push_back(path + " was changed");
    std::string report;
    if (fixture::fsck(raw, in.disk.start, &report) != 0) found.push_back("fsck.fat: " + report);
    return found;
}

BiosRun run(Emulator e, const Installed& in, const std::vector<ListEntry>& list) {
    return e == Emulator::Qemu ? fixture::run_qemu(in.disk.file, in.disk.format, list, in.disk.second)
                               : fixture::run_dosbox(in.disk.file, in.mount, list, in.disk.second, in.mount2);
}

// The geometry of `target` for the disk, and the one its BIOS's AH=08h
// reports: the same, but for the last cylinder that SeaBIOS keeps back.
pc::Geometry target_of_raw(const std::string& raw, const char* target) {
    Bytes s0 = fixture::file_bytes(raw, 0, 512);
    pc::Geometry g;
    std::string note, error;
    EXPECT_TRUE(pc::target_geometry(target, s0.data(), std::filesystem::file_size(raw) / 512, g, note, error))
        << error;
    return g;
}

pc::Geometry target_of_disk(const Disk& d, const char* target) { return target_of_raw(raw_of(d), target); }

pc::Geometry expected_report(Emulator e, const Disk& d) {
    pc::Geometry g = target_of_disk(d, target_of(e));
    if (e == Emulator::Qemu) g.cylinders -= 1;
    return g;
}

std::uint32_t total_sectors(const std::vector<ListEntry>& list) {
    std::uint32_t n = 0;
    for (const ListEntry& f : list) n += f.sectors;
    return n;
}

// Installed with the target's geometry, the map passes on that target.
void expect_passes(Emulator e, const Installed& in);

void expect_proven(Emulator e, const Installed& in) {
    EXPECT_NE(in.err.find("from the target " + std::string(target_of(e))), std::string::npos) << in.err;
    expect_passes(e, in);
}

// The map passes on the emulator: every sector lands in its image file.
void expect_passes(Emulator e, const Installed& in) {
    ASSERT_FALSE(in.list.empty());
    if (e == Emulator::Dosbox) {
        ASSERT_NE(in.mount.heads, 0u) << "the dosbox target printed no imgmount line:\n" << in.err;
    }
    BiosRun r = run(e, in, in.list);
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_TRUE(r.have_geometry) << r.describe();
    EXPECT_EQ(r.reported, expected_report(e, in.disk)) << r.describe();
    EXPECT_EQ(r.errors, 0u) << r.describe();
    EXPECT_EQ(r.fragments, in.list.size());
    EXPECT_EQ(r.sectors, total_sectors(in.list));
    std::vector<std::string> found = problems(in);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

struct Case {
    const char* name;
    Disk (*make)();
    const char* keys;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Proof : public ::testing::TestWithParam<std::tuple<Case, Emulator>> {};

TEST_P(Proof, EverySectorLandsInItsImageFile) {
    auto [c, e] = GetParam();
    expect_proven(e, install(c.make(), target_of(e), c.keys));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, Emulator>>& info) {
    return std::string(std::get<0>(info.param).name) + on(std::get<1>(info.param));
}

const Case kRawCases[] = {
    {"NewDisk32M", [] { return new_disk("32M"); }, kInstallOne.c_str()},
    {"NewDisk600M", [] { return new_disk("600M"); }, kInstallOne.c_str()},
    {"NewDisk2G", [] { return new_disk("2G"); }, kInstallOne.c_str()},
    {"TwoImageFilesInASubdirectory", [] { return new_disk("32M"); }, kInstallTwoInSave.c_str()},
    // A partition table of 8 heads and 32 sectors (QEMU keeps such a table's
    // geometry when it has at most 16 heads), the partition from sector 32.
    {"MkfsTable8x32", mkfs_8x32, kInstallOne.c_str()},
    // 9 GB with a FAT16 partition of 2 GB: SeaBIOS's LBA translation (255
    // heads), DOSBox's 255 heads.
    {"Sfdisk9GWith2GPartition", [] { return sfdisk_disk(9216, 2096128, "-s 64", false); }, kInstallOne.c_str()},
};
INSTANTIATE_TEST_SUITE_P(Raw, Proof,
                         ::testing::Combine(::testing::ValuesIn(kRawCases),
                                            ::testing::Values(Emulator::Qemu, Emulator::Dosbox)),
                         case_name);

// On QEMU these are the disks whose own geometry is not QEMU's (below).
const Case kDosboxCases[] = {
    {"SfdiskScattered", sfdisk_scattered, kInstallOne.c_str()},
    {"FixedVhd", [] { return vhd_disk("fixed"); }, kInstallOne.c_str()},
};
INSTANTIATE_TEST_SUITE_P(Dosbox, Proof,
                         ::testing::Combine(::testing::ValuesIn(kDosboxCases), ::testing::Values(Emulator::Dosbox)),
                         case_name);

// Disks whose own geometry is not the one QEMU's BIOS gives them: an sfdisk
// table of 255 heads over a boot sector of 8/32 (SeaBIOS: 16/63), VHDs whose
// footer says 4 heads and 17 sectors (QEMU guesses from the partition table
// instead). The sources disagree, so the default is the LBA-assist geometry,
// and its map passes on QEMU, as the target's does; the map made with the
// image's own geometry (given as the warning's option names it) fails there
// (SeaBIOS refuses the heads beyond its 16, or the sectors land outside the
// image files).
class OnQemu : public ::testing::TestWithParam<Case> {};

TEST_P(OnQemu, TheDefaultPassesWhereTheImagesOwnGeometryFails) {
    Case c = GetParam();
    Installed def = install(c.make(), "");
    EXPECT_NE(def.err.find("the standard LBA-assist translation for its size"), std::string::npos) << def.err;
    pc::Geometry used = used_geometry(def.err), qemu = target_of_disk(def.disk, "qemu");
    EXPECT_TRUE(used.heads == qemu.heads && used.sectors == qemu.sectors) << def.err;
    expect_passes(Emulator::Qemu, def);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(def.err, m,
                                  std::regex("--disk '[^']*,(\\d+/\\d+/\\d+)' for (the partition table's CHS "
                                             "fields|the VHD footer)")))
        << def.err;
    Installed own = install(c.make(), m[1].str());
    ASSERT_FALSE(own.list.empty());
    BiosRun r = run(Emulator::Qemu, own, own.list);
    ASSERT_TRUE(r.finished) << r.describe();
    EXPECT_EQ(r.reported, expected_report(Emulator::Qemu, own.disk)) << r.describe();
    std::vector<std::string> found = problems(own);
    EXPECT_FALSE(found.empty()) << "the image's own geometry passed on QEMU:\n" << own.err;
    // SeaBIOS refuses a head or sector beyond its geometry with status 01h,
    // as --verify under the qemu target says.
    std::smatch e;
    for (auto at = r.output.cbegin(); std::regex_search(at, r.output.cend(), e, std::regex("ERROR \\d+ (\\d+)"));
         at = e[0].second)
        EXPECT_EQ(e[1], "1") << r.describe();
    std::printf("the map in %s (%s) on QEMU: %s\n", m[1].str().c_str(), m[2].str().c_str(),
                ::testing::PrintToString(found).c_str());

    expect_proven(Emulator::Qemu, install(c.make(), "qemu"));
}

INSTANTIATE_TEST_SUITE_P(Disks, OnQemu,
                         ::testing::Values(Case{"SfdiskScattered", sfdisk_scattered, nullptr},
                                           Case{"FixedVhd", [] { return vhd_disk("fixed"); }, nullptr},
                                           Case{"DynamicVhd", [] { return vhd_disk("dynamic"); }, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fragment moved by one sector: the BIOS takes every write, and the proof
// finds the damage. It shows that the proof can fail.
class ShiftedFragment : public ::testing::TestWithParam<Emulator> {};

TEST_P(ShiftedFragment, IsCaught) {
    Emulator e = GetParam();
    Installed in = install(new_disk("32M"), target_of(e));
    ASSERT_GT(in.list.size(), 2u);
    // The last fragment one sector on, in the geometry of the map: its
    // sectors each get their neighbour's pattern, and the sector after the
    // file, ZEM.CFG's first, is written.
    pc::Geometry g = target_of_disk(in.disk, target_of(e));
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
    std::vector<std::string> want = {"/ZEM1.IMG: " + std::to_string(f.sectors) +
                                         " of 1536 sectors do not hold their pattern, the first at sector " +
                                         std::to_string(f.first),
                                     "1 sectors outside the image files were written, the first " +
                                         std::to_string(lba + f.sectors - 1),
                                     "/ZEM.CFG was changed"};
    EXPECT_EQ(problems(in), want);
}

INSTANTIATE_TEST_SUITE_P(Raw, ShiftedFragment, ::testing::Values(Emulator::Qemu, Emulator::Dosbox),
                         [](const auto& info) { return on(info.param); });

// ---------------------------------------------------------------------------
// The default map, Installed with no target, on disks made the usual way on
// Linux: a partition table by sfdisk or by fdisk (its CHS fields in 255 heads
// and 63 sectors whatever the disk's size), then mkfs.fat --offset with or
// without -g. Each BIOS that uses the disk's LBA-assist geometry takes the
// default map; where a BIOS uses another, the geometry line names its target
// and the map made with that target passes there.

// One partition of a disk: its first sector and its size in KB (0: to the
// end of the disk).
struct Part {
    std::uint32_t start;
    std::uint64_t kb;
};

// `mb` MB partitioned by `tool` ("sfdisk", or "fdisk" in its DOS mode, which
// takes a partition at sector 63) and each partition formatted FAT16 by
// mkfs.fat --offset with `mkfs` options; the image files go on partition
// `holds` (0 for C:): a file of 9 MB first, so that the image files lie past
// the first cylinder of 255 heads (where CHS of any head count name the
// same sectors), then files of 40000 bytes of which every other one is
// deleted, so that the free space is in pieces.
Disk linux_disk(const char* tool, std::uint64_t mb, std::vector<Part> parts, const std::string& mkfs,
                std::size_t holds = 0) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    std::string out, f = quote(d.file);
    std::uint64_t total = mb * 2048;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].kb == 0) parts[i].kb = (total - parts[i].start) / 2;
    std::string cmd = "truncate -s " + std::to_string(mb) + "M " + f + " && ";
    if (std::string(tool) == "fdisk") {
        EXPECT_EQ(parts.size(), 1u);
        cmd += "printf 'o\\nn\\np\\n1\\n" + std::to_string(parts[0].start) + "\\n+" + std::to_string(parts[0].kb * 2 - 1) +
               "\\nt\\n6\\nw\\n' | fdisk -c=dos " + f + " >/dev/null";
    } else {
        cmd += "printf '";
        for (const Part& p : parts)
            cmd += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.kb * 2) + ", type=6\\n";
        cmd += "' | sfdisk -q " + f;
    }
    for (const Part& p : parts)
        cmd += " && mkfs.fat -F 16 " + mkfs + " --offset " + std::to_string(p.start) + " " + f + " " +
               std::to_string(p.kb) + " >/dev/null";
    EXPECT_EQ(fixture::shell(cmd, &out), 0) << cmd << "\n" << out;
    d.start = parts[holds].start;
    if (holds > 0) d.cwd = std::string(1, static_cast<char>('C' + holds)) + ":\\";
    std::string m = fixture::mtools_image(d.file, d.start);
    put_file(m, "/FIRST.DAT", 9 << 20, 9);
    for (int i = 0; i < 24; ++i) put_file(m, "/F" + std::to_string(i) + ".DAT", 40000, 10 + i);
    for (int i = 0; i < 24; i += 2)
        EXPECT_EQ(fixture::mtools("mdel -i " + quote(m) + " ::/F" + std::to_string(i) + ".DAT"), 0);
    return d;
}

// A second disk (81h) made that way beside a new disk as 80h; the image
// files and ZEM.CFG on its drive D:.
Disk second_disk() {
    Disk c = new_disk("32M");
    Disk d = linux_disk("sfdisk", 64, {{2048, 0}}, "");
    Disk both = c;
    both.second = d.file;
    both.start = d.start;
    both.cwd = "D:\\";
    return both;
}

// The geometries DOSBox mounts the disks with: the imgmount lines the
// program prints for the dosbox target (--verify shows every hard disk).
void printed_dosbox_lines(Installed& in) {
    std::vector<std::string> args = {"--disk", in.disk.file + ",dosbox", "--verify"};
    if (!in.disk.second.empty()) args.insert(args.end(), {"--disk", in.disk.second + ",dosbox"});
    if (!in.disk.cwd.empty()) args.insert(args.end(), {"--cwd", in.disk.cwd});
    std::string cmd = quote(ZEM_SETUP_EXE), out;
    for (const std::string& a : args) cmd += " " + quote(a);
    fixture::shell(cmd + " 2>&1", &out);
    in.mount = mount_geometry(out, 'c');
    in.mount2 = mount_geometry(out, 'd');
    EXPECT_NE(in.mount.heads, 0u) << "no imgmount line for disk 80h:\n" << out;
    if (!in.disk.second.empty()) {
        EXPECT_NE(in.mount2.heads, 0u) << "no imgmount line for disk 81h:\n" << out;
    }
}

const std::string kInstallOnD = "Space Down Down Enter 'D:\\' Enter Alt+I Enter Enter Esc";

const Case kLinuxDisks[] = {
    // 64 MB from sector 2048, the boot sector in mkfs.fat's own 8/32.
    {"Sfdisk64MAt2048", [] { return linux_disk("sfdisk", 64, {{2048, 0}}, ""); }, kInstallOne.c_str()},
    // Table and boot sector agree on 255/63, which no BIOS uses for 100 MB.
    {"Fdisk100MAt63With255x63", [] { return linux_disk("fdisk", 100, {{63, 0}}, "-g 255/63"); }, kInstallOne.c_str()},
    {"Sfdisk300MAt63With16x63", [] { return linux_disk("sfdisk", 300, {{63, 0}}, "-g 16/63"); }, kInstallOne.c_str()},
    // The largest size of 16 heads.
    {"Sfdisk504MAt2048", [] { return linux_disk("sfdisk", 504, {{2048, 0}}, ""); }, kInstallOne.c_str()},
    {"Fdisk1500MAt2048", [] { return linux_disk("fdisk", 1500, {{2048, 0}}, "-s 64"); }, kInstallOne.c_str()},
    {"Sfdisk1100MAt63With255x63", [] { return linux_disk("sfdisk", 1100, {{63, 0}}, "-s 64 -g 255/63"); },
     kInstallOne.c_str()},
    // The image files on D:, the second partition.
    {"SfdiskTwoPartitions", [] { return linux_disk("sfdisk", 200, {{2048, 40960}, {83968, 0}}, "", 1); },
     kInstallOnD.c_str()},
    {"SecondDisk", second_disk, kInstallOnD.c_str()},
    // A table and boot sector that agree on 8 heads and 32 sectors: the map
    // uses them. SeaBIOS and the dosbox target's line use 16/63 for this disk
    // (its partition does not end on a cylinder boundary, so QEMU guesses no
    // geometry from the table), which the geometry line names.
    {"MkfsTable8x32", mkfs_8x32, kInstallOne.c_str()},
};

class DefaultMap : public ::testing::TestWithParam<std::tuple<Case, Emulator>> {};

TEST_P(DefaultMap, PassesWhereTheBiosUsesItsGeometryElseTheLineNamesTheTargetThatDoes) {
    auto [c, e] = GetParam();
    Disk disk = c.make();
    Installed in = install(disk, "", c.keys);
    ASSERT_FALSE(in.list.empty()) << in.err;
    std::string bios = disk.second.empty() ? "80h" : "81h";
    pc::Geometry used = used_geometry(in.err, bios);
    ASSERT_NE(used.heads, 0u) << in.err;
    if (e == Emulator::Dosbox) printed_dosbox_lines(in);
    pc::Geometry theirs = e == Emulator::Dosbox ? (disk.second.empty() ? in.mount : in.mount2)
                                                : target_of_raw(holder(disk), target_of(e));
    bool same = used.heads == theirs.heads && used.sectors == theirs.sectors;
    BiosRun r = run(e, in, in.list);
    ASSERT_TRUE(r.finished) << r.describe();
    std::vector<std::string> found = problems(in);
    bool passed = r.errors == 0 && found.empty();
    // The statuses the BIOS refused writes with ("ERROR <fragment> <AH>").
    std::set<std::string> statuses;
    std::smatch m;
    for (auto at = r.output.cbegin(); std::regex_search(at, r.output.cend(), m, std::regex("ERROR \\d+ (\\d+)"));
         at = m[0].second)
        statuses.insert(m[1]);
    std::printf("default map %u/%u/%u, %s %u/%u/%u: %s\n", used.cylinders, used.heads, used.sectors, target_of(e),
                theirs.cylinders, theirs.heads, theirs.sectors,
                passed ? "passes"
                       : ("fails, " + std::to_string(r.errors) + " refused with AH " +
                          ::testing::PrintToString(statuses) + "; " + ::testing::PrintToString(found))
                             .c_str());
    if (same) {
        EXPECT_EQ(r.errors, 0u) << r.describe();
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found) << "\n" << in.err;
        return;
    }
    // DOSBox refuses no head or sector beyond its geometry (--verify under
    // the dosbox target says where it writes instead).
    if (e == Emulator::Dosbox) {
        EXPECT_EQ(r.errors, 0u) << r.describe();
    }
    std::string option = "--disk '" + (disk.second.empty() ? disk.file : disk.second) + "," + target_of(e) + "'";
    EXPECT_NE(in.err.find(option), std::string::npos) << "the geometry line does not name " << option << ":\n" << in.err;
    expect_proven(e, install(c.make(), target_of(e), c.keys));
}

// A row per BIOS: each emulator that run() starts and target_of() names.
const Emulator kBioses[] = {Emulator::Qemu, Emulator::Dosbox};

INSTANTIATE_TEST_SUITE_P(Linux, DefaultMap,
                         ::testing::Combine(::testing::ValuesIn(kLinuxDisks), ::testing::ValuesIn(kBioses)),
                         case_name);

}  // namespace

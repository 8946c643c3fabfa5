// --proof-floppy: the signatures in the image files, checked with mtools
// against their documented layout, and the floppy booted on QEMU (SeaBIOS)
// and Bochs (its own BIOS) with the disk as hard disk 80h: a good map passes,
// a moved fragment and a map for another geometry fail and are named, an
// older floppy's signatures are not taken, and no boot writes the disk.
#include "app/app.h"
#include "host/checks/check.h"
#include "tests/support/app_fixture.h"
#include "tests/support/bios_fixture.h"
#include "tests/support/boot_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/proof_fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <regex>
#include <set>

namespace {

using Bytes = std::vector<std::uint8_t>;
using fixture::Bios;
using fixture::BootRun;
using fixture::ListEntry;

constexpr std::uint32_t kStart = 63;                    // the partition of a --new-disk image
const pc::Geometry kNewDisk32M = {65, 16, 63};          // its geometry
const std::string kInstallOne = "Space Alt+I Enter Enter Esc";
const std::string kInstallTwo = "Space Down Enter '2' Enter Alt+I Enter Enter Esc";

using fixture::quote;

using Cmd = fixture::Ran;

Cmd zem(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZEM_SETUP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixture::run_apart(argv);
}

std::string copy_of(const std::string& img) {
    std::string to = fixture::temp_dir() + "/copy.img";
    EXPECT_EQ(fixture::run({"cp", img, to}), 0);
    return to;
}

bool identical(const std::string& a, const std::string& b) { return fixture::same_bytes(a, b); }

// A 32 MB disk made by --new-disk, with a file of its own, after an Install
// with `keys` and the geometry suffix `chs` of --disk ("" or ",C/H/S").
struct Disk {
    std::string img, arg;   // the file, and --disk's value
    Bytes cfg;
    std::vector<ListEntry> list;
};

Bytes get_file(const std::string& img, const std::string& dos) {
    return prooffix::get_file(fixture::mtools_image(img, kStart), dos);
}

Disk installed(const std::string& chs, const std::string& keys) {
    Disk d;
    d.img = fixture::temp_dir() + "/disk.img";
    d.arg = d.img + chs;
    Cmd made = zem({"--new-disk", d.img, "32M"});
    EXPECT_EQ(made.code, 0) << made.err;
    std::string host = fixture::temp_dir() + "/notes.txt";
    fixture::write_file(host, fixture::pattern(5000, 7));
    EXPECT_EQ(fixture::mtools("mcopy -i " + quote(fixture::mtools_image(d.img, kStart)) + " " + quote(host) + " ::/NOTES.TXT"), 0);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.arg}, keys);
    EXPECT_EQ(r.code, 0) << r.err;
    d.cfg = get_file(d.img, "/ZEM.CFG");
    d.list = fixture::fragment_list(d.cfg);
    return d;
}

std::uint32_t tag_of(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("tag ([0-9A-F]{8})h"))) {
        ADD_FAILURE() << "no tag in: " << out;
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

// The signature of sector `i` of image file `f`, as the README gives it.
Bytes signature(std::uint32_t tag, int f, std::uint32_t i) {
    Bytes s;
    for (unsigned r = 0; r < 32; ++r) {
        s.insert(s.end(), {'Z', 'P', static_cast<std::uint8_t>('0' + f), static_cast<std::uint8_t>(r)});
        for (std::uint32_t v : {tag, i, ~i})
            for (int b = 0; b < 4; ++b) s.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return s;
}

std::uint32_t count_of(const std::vector<ListEntry>& list, int file, std::size_t* fragments = nullptr) {
    std::uint32_t n = 0;
    std::size_t k = 0;
    for (const ListEntry& e : list)
        if (e.file == file) {
            n += e.sectors;
            ++k;
        }
    if (fragments) *fragments = k;
    return n;
}

// The disk sectors of a file, from mtools's FAT chain.
std::set<std::uint64_t> sectors_of(const std::string& img, const std::string& dos) {
    return prooffix::sectors_of(img, kStart, dos);
}

// The sectors in which two images of the same size differ.
std::vector<std::uint64_t> changed_sectors(const std::string& a, const std::string& b) {
    EXPECT_EQ(std::filesystem::file_size(a), std::filesystem::file_size(b));
    return prooffix::changed_sectors(a, b);
}

// After --proof-floppy: every sector of every image file holds its signature
// (read back by mtools), nothing changed but the image files and the root
// directory that holds their entries (DOS's time of the last write), both
// file systems are clean and the maps still match their files.
void expect_signed(const Disk& d, const std::string& before, std::uint32_t tag, const std::string& floppy) {
    std::vector<std::string> names = {"/ZEM1.IMG", "/ZEM2.IMG"};
    std::set<std::uint64_t> allowed;
    int files = d.cfg.size() > kHeaderSize ? d.cfg[offsetof(sf_struct, num_of_files)] : 0;
    for (int f = 1; f <= files; ++f) {
        Bytes got = get_file(d.img, names[f - 1]);
        std::uint32_t n = count_of(d.list, f);
        ASSERT_EQ(got.size(), std::size_t{n} * 512) << names[f - 1];
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes want = signature(tag, f, i);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + std::ptrdiff_t{i} * 512))
                << names[f - 1] << " sector " << i;
        }
        allowed.merge(sectors_of(d.img, names[f - 1]));
    }
    dfix::Fs fs = dfix::open_fs(d.img, kStart);
    for (std::uint64_t s = kStart + fs.root_sector; s < kStart + fs.data_sector; ++s) allowed.insert(s);
    for (std::uint64_t s : changed_sectors(before, d.img)) EXPECT_TRUE(allowed.count(s)) << "sector " << s << " changed";
    std::string report;
    EXPECT_EQ(fixture::fsck(d.img, kStart, &report), 0) << report;
    EXPECT_EQ(fixture::fsck(floppy, 0, &report), 0) << report;
    Cmd inspect = zem({"--disk", d.arg, "--inspect"});
    EXPECT_EQ(inspect.code, 0) << inspect.out << inspect.err;
}

// Boots the floppy with the disk and expects it back as it was.
BootRun boot(Bios b, const std::string& floppy, const Disk& d, const pc::Geometry& chs) {
    std::string kept = copy_of(d.img);
    BootRun r = fixture::boot_floppy(b, floppy, d.img, chs);
    EXPECT_TRUE(r.ended) << r.describe();
    EXPECT_TRUE(identical(kept, d.img)) << "booting the floppy changed the disk";
    return r;
}

// The lines the checker begins image file `f` with.
std::vector<std::string> file_lines(int f, const pc::Geometry& bios, const pc::Geometry& map) {
    return {"Image file " + std::to_string(f) + " C:\\ZEM" + std::to_string(f) + ".IMG on disk 80h",
            "  BIOS geometry " + pc::geometry_text(bios) + " (AH=08h); the map was made for " +
                std::to_string(map.heads) + " heads, " + std::to_string(map.sectors) + " sectors"};
}

// What the BIOS's AH=08h says of the 32 MB disk: SeaBIOS keeps its last
// cylinder back; Bochs reports the ata0-master line.
pc::Geometry reported(Bios b, pc::Geometry g) {
    if (b == Bios::Qemu) g.cylinders -= 1;
    return g;
}

std::string hex4(unsigned v) {
    char s[8];
    std::snprintf(s, sizeof s, "%04X", v);
    return s;
}

class OnBios : public ::testing::TestWithParam<Bios> {};
std::string bios_case(const ::testing::TestParamInfo<Bios>& info) {
    return info.param == Bios::Qemu ? "Qemu" : "Bochs";
}

TEST_P(OnBios, AGoodMapPasses) {
    Bios b = GetParam();
    Disk d = installed("", kInstallTwo);
    ASSERT_FALSE(d.list.empty());
    std::string before = copy_of(d.img), floppy = fixture::temp_dir() + "/proof.img";
    Cmd c = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.err, "");
    std::uint32_t tag = tag_of(c.out);
    expect_signed(d, before, tag, floppy);

    BootRun r = boot(b, floppy, d, kNewDisk32M);
    std::size_t f1 = 0, f2 = 0;
    std::uint32_t n1 = count_of(d.list, 1, &f1), n2 = count_of(d.list, 2, &f2);
    char tag_text[16];
    std::snprintf(tag_text, sizeof tag_text, "%08X", tag);
    std::vector<std::string> want = {"ZEM proof floppy (tag " + std::string(tag_text) +
                                     "h): reads the maps with INT 13h AH=02h only"};
    for (int f = 1; f <= 2; ++f) {
        for (const std::string& l : file_lines(f, reported(b, kNewDisk32M), kNewDisk32M)) want.push_back(l);
        want.push_back("  ok: " + std::to_string(f == 1 ? f1 : f2) + " fragments, " +
                       std::to_string(f == 1 ? n1 : n2) + " sectors, each holds its signature");
    }
    want.push_back("PASS: 2 image files, " + std::to_string(f1 + f2) + " fragments, " + std::to_string(n1 + n2) +
                   " sectors, each at its stored CX/DX");
    want.push_back("Halted; no disk was written. Remove the floppy, then press Ctrl+Alt+Del.");
    EXPECT_EQ(r.lines, want) << r.describe();
}

// One fragment of ZEM.CFG one sector on (in the map's own geometry): the
// checker reads the file's next sector there and names the fragment.
TEST_P(OnBios, AFragmentMovedByOneSectorFailsAndIsNamed) {
    Bios b = GetParam();
    Disk d = installed("", kInstallOne);
    ASSERT_GT(d.list.size(), 4u);
    std::size_t k = d.list.size() / 2;
    ListEntry f = d.list[k];
    ASSERT_GE(f.sectors, 2);
    const pc::Geometry& g = kNewDisk32M;
    std::uint32_t c = (f.cx >> 8) | (f.cx & 0xC0) << 2, h = f.dx >> 8, s = f.cx & 0x3F;
    std::uint64_t lba = pc::chs_to_lba(g, c, h, s) + 1;
    c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors));
    h = static_cast<std::uint32_t>(lba / g.sectors % g.heads);
    s = static_cast<std::uint32_t>(lba % g.sectors + 1);
    std::uint16_t cx = static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 2 & 0xC0) | s);
    std::uint16_t dx = static_cast<std::uint16_t>(h << 8 | (f.dx & 0xFF));
    Bytes cfg = d.cfg;
    std::size_t at = offsetof(sf_struct, f1_map) + 2 + 6 * k;
    cfg[at] = static_cast<std::uint8_t>(cx);
    cfg[at + 1] = static_cast<std::uint8_t>(cx >> 8);
    cfg[at + 2] = static_cast<std::uint8_t>(dx);
    cfg[at + 3] = static_cast<std::uint8_t>(dx >> 8);
    std::string host = fixture::temp_dir() + "/ZEM.CFG";
    fixture::write_file(host, cfg);
    ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(fixture::mtools_image(d.img, kStart)) + " " + quote(host) + " ::/ZEM.CFG"), 0);

    std::string floppy = fixture::temp_dir() + "/proof.img";
    Cmd made = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.err.find("zemsetup: warning: image file 1 C:\\ZEM1.IMG: moved: "), std::string::npos) << made.err;
    BootRun r = boot(b, floppy, d, kNewDisk32M);
    std::string first = std::to_string(f.first), last = std::to_string(f.first + f.sectors - 1);
    EXPECT_EQ(r.line("  FAIL fragment"), "  FAIL fragment " + std::to_string(k) + ": CX=" + hex4(cx) + "h DX=" +
                                               hex4(dx) + "h, the file's sectors " + first + "-" + last)
        << r.describe();
    EXPECT_EQ(r.after("  FAIL fragment"),
              "    instead of sector " + first + ": sector " + std::to_string(f.first + 1) + " of image file 1")
        << r.describe();
    EXPECT_EQ(r.line("FAIL:"), "FAIL: 1 of " + std::to_string(d.list.size()) +
                                   " fragments miss; the first: image file 1, fragment " + std::to_string(k))
        << r.describe();
    EXPECT_EQ(r.line("PASS"), "");
}

// What the checker says it found: a fragment of map 1 pointed at the MBR
// (no signature: its first bytes are shown), one of map 2 at a cylinder the
// disk does not have (the BIOS refuses the read).
TEST(ProofFloppy, AMissSaysWhatWasFoundInstead) {
    Disk d = installed("", kInstallTwo);
    ASSERT_FALSE(d.list.empty());
    Bytes cfg = d.cfg;
    auto put = [&cfg](std::size_t at, std::uint16_t cx, std::uint16_t dx) {
        cfg[at] = static_cast<std::uint8_t>(cx);
        cfg[at + 1] = static_cast<std::uint8_t>(cx >> 8);
        cfg[at + 2] = static_cast<std::uint8_t>(dx);
        cfg[at + 3] = static_cast<std::uint8_t>(dx >> 8);
    };
    std::size_t map1 = offsetof(sf_struct, f1_map);
    std::size_t map2 = map1 + (cfg[offsetof(sf_struct, f1_mapsize)] | cfg[offsetof(sf_struct, f1_mapsize) + 1] << 8);
    put(map1 + 2, 0x0001, 0x0080);   // cylinder 0, head 0, sector 1
    put(map2 + 2, 0xE8C1, 0x0080);   // cylinder 1000
    std::string host = fixture::temp_dir() + "/ZEM.CFG";
    fixture::write_file(host, cfg);
    ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(fixture::mtools_image(d.img, kStart)) + " " + quote(host) + " ::/ZEM.CFG"), 0);
    std::string floppy = fixture::temp_dir() + "/proof.img";
    Cmd made = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(made.code, 0) << made.err;

    BootRun r = boot(Bios::Qemu, floppy, d, {});
    Bytes mbr = fixture::file_bytes(d.img, 0, 8);
    std::string begins;
    for (std::uint8_t b : mbr) {
        char h[4];
        std::snprintf(h, sizeof h, " %02X", b);
        begins += h;
    }
    EXPECT_EQ(r.line("  FAIL fragment 0: CX=0001h"), "  FAIL fragment 0: CX=0001h DX=0080h, the file's sectors 0-" +
                                                      std::to_string(d.list[0].sectors - 1))
        << r.describe();
    EXPECT_EQ(r.after("  FAIL fragment 0: CX=0001h"), "    instead of sector 0: no signature (it begins" + begins + ")")
        << r.describe();
    std::string refused = r.after("  FAIL fragment 0: CX=E8C1h");
    EXPECT_TRUE(std::regex_match(refused, std::regex("    INT 13h AH=02h failed with status [0-9A-F]{2}h")))
        << r.describe();
    EXPECT_EQ(r.line("FAIL:"), "FAIL: 2 of " + std::to_string(d.list.size()) +
                                   " fragments miss; the first: image file 1, fragment 0")
        << r.describe();
}

// A table whose map does not add up to its file (--proof-floppy refuses to
// write one; the checker is for any table): one sector short leaves a gap
// that every sector read cannot show, one sector more runs past the file's
// end. Either is named, and the floppy fails.
TEST_P(OnBios, AMapThatDoesNotAddUpToItsFileFailsAndIsNamed) {
    Bios b = GetParam();
    Disk d = installed("", kInstallOne);
    ASSERT_GT(d.list.size(), 1u);
    std::string good = fixture::temp_dir() + "/good.img";
    Cmd made = zem({"--disk", d.arg, "--proof-floppy", good});
    ASSERT_EQ(made.code, 0) << made.err;
    std::uint32_t tag = tag_of(made.out), n = count_of(d.list, 1);
    std::string total = std::to_string(n), last = std::to_string(d.list.size() - 1);
    struct Case {
        int change;   // to the last fragment's count
        std::vector<std::pair<std::string, std::string>> lines;   // prefix, the whole line
    };
    const Case cases[] = {
        {-1,
         {{"  FAIL: the map", "  FAIL: the map covers " + std::to_string(n - 1) + " of the file's " + total +
                                  " sectors: a gap, its sectors " + std::to_string(n - 1) + "-" +
                                  std::to_string(n - 1) + " are in no fragment"},
          {"FAIL:", "FAIL: the map of image file 1 does not cover the file exactly"}}},
        {+1,
         {{"  FAIL: the map", "  FAIL: the map covers " + std::to_string(n + 1) + " of the file's " + total +
                                  " sectors: an overlap, sectors " + total + "-" + total + " past the file's end"},
          {"  FAIL fragment", "  FAIL fragment " + last + ": CX=" + hex4(d.list.back().cx) + "h DX=" +
                                  hex4(d.list.back().dx) + "h, the file's sectors " +
                                  std::to_string(d.list.back().first) + "-" + total},
          {"FAIL:", "FAIL: 1 of " + std::to_string(d.list.size()) + " fragments miss; the first: image file 1, "
                    "fragment " + last}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        front::ProofFile f;
        f.path = "C:\\ZEM1.IMG";
        f.heads = 16;
        f.sectors = 63;
        f.file_sectors = n;
        for (const ListEntry& e : d.list) f.fragments.push_back({e.cx, e.dx, e.sectors, e.first});
        f.fragments.back().count = static_cast<std::uint16_t>(f.fragments.back().count + c.change);
        Bytes image;
        std::string error;
        ASSERT_TRUE(front::proof_floppy_image(tag, {f}, image, error)) << error;
        std::string floppy = fixture::temp_dir() + "/proof.img";
        fixture::write_file(floppy, image);
        BootRun r = boot(b, floppy, d, kNewDisk32M);
        for (const auto& [prefix, line] : c.lines) EXPECT_EQ(r.line(prefix), line) << r.describe();
        EXPECT_EQ(r.line("  ok:"), "") << r.describe();
        EXPECT_EQ(r.line("PASS"), "") << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(ProofFloppy, OnBios, ::testing::Values(Bios::Qemu, Bios::Bochs), bios_case);

// Install for a BIOS of 8 heads (--disk FILE,130/8/63): the map is right in
// its own geometry, so Bochs given that geometry passes it, and SeaBIOS,
// which gives the disk 16 heads, fails it at the first fragment whose
// sectors lie elsewhere under 16 heads. The checker's screen shows that
// first fragment, not only the serial port.
TEST(ProofFloppy, AMapForAnotherGeometryFailsWhereTheBiosDiffers) {
    const pc::Geometry eight = {130, 8, 63};
    Disk d = installed(",130/8/63", kInstallTwo);
    ASSERT_FALSE(d.list.empty());
    std::string floppy = fixture::temp_dir() + "/proof.img";
    Cmd made = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.err.find("zemsetup: warning: image file"), std::string::npos) << made.err;

    BootRun bochs = boot(Bios::Bochs, floppy, d, eight);
    EXPECT_EQ(bochs.after("Image file 1"), file_lines(1, eight, eight)[1]) << bochs.describe();
    EXPECT_NE(bochs.line("PASS: 2 image files"), "") << bochs.describe();

    // The fragments that land elsewhere under 16 heads, counted per file.
    unsigned missed = 0;
    int first_file = 0;
    std::size_t first_frag = 0;
    std::size_t index[3] = {0, 0, 0};
    for (const ListEntry& f : d.list) {
        std::uint32_t c = (f.cx >> 8) | (f.cx & 0xC0) << 2, h = f.dx >> 8, s = f.cx & 0x3F;
        if (pc::chs_to_lba(eight, c, h, s) != pc::chs_to_lba(kNewDisk32M, c, h, s)) {
            if (missed++ == 0) {
                first_file = f.file;
                first_frag = index[f.file];
            }
        }
        ++index[f.file];
    }
    ASSERT_GT(missed, 20u) << "the two geometries agree on too much of the map to tell";
    std::string verdict = "FAIL: " + std::to_string(missed) + " of " + std::to_string(d.list.size()) +
                          " fragments miss; the first: image file " + std::to_string(first_file) + ", fragment " +
                          std::to_string(first_frag);
    BootRun qemu = boot(Bios::Qemu, floppy, d, {});
    EXPECT_EQ(qemu.after("Image file 1"), file_lines(1, reported(Bios::Qemu, kNewDisk32M), eight)[1])
        << qemu.describe();
    EXPECT_EQ(qemu.line("FAIL:"), verdict) << qemu.describe();
    std::string first_line = qemu.line("  FAIL fragment " + std::to_string(first_frag) + ":");
    EXPECT_NE(first_line, "") << qemu.describe();

    // The same run on QEMU's text screen, in a real terminal.
    ASSERT_TRUE(tmuxfix::have_tool("tmux")) << "tmux is missing; ./test installs it";
    std::string kept = copy_of(d.img);
    tmuxfix::Tmux t;
    t.start({"timeout", "120", "qemu-system-i386", "-nodefaults", "-machine", "pc", "-m", "16", "-vga", "std",
             "-display", "curses", "-drive", "file=" + floppy + ",format=raw,if=floppy,index=0", "-drive",
             "file=" + d.img + ",format=raw,if=ide,index=0", "-boot", "a"},
            fixture::temp_dir());
    EXPECT_TRUE(t.wait_for_text("Halted; no disk was written.", std::chrono::seconds(120))) << t.capture();
    std::string screen = t.capture();
    EXPECT_TRUE(tmuxfix::Tmux::has_line(screen, verdict)) << screen;
    EXPECT_TRUE(tmuxfix::Tmux::has_line(screen, first_line)) << screen;
    EXPECT_TRUE(identical(kept, d.img));
}

// The tag tells this floppy's signatures from an earlier one's: after a
// second --proof-floppy (which may replace the first floppy's file), the
// first floppy's copy finds the newer signatures and fails.
TEST(ProofFloppy, AnOlderFloppyDoesNotTakeNewerSignatures) {
    Disk d = installed("", kInstallOne);
    std::string floppy = fixture::temp_dir() + "/proof.img";
    Cmd one = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(one.code, 0) << one.err;
    std::string old = copy_of(floppy);
    Cmd two = zem({"--disk", d.arg, "--proof-floppy", floppy});
    ASSERT_EQ(two.code, 0) << two.err;
    ASSERT_NE(tag_of(one.out), tag_of(two.out));
    EXPECT_FALSE(identical(old, floppy));
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08X", tag_of(two.out));
    BootRun r = boot(Bios::Qemu, old, d, {});
    EXPECT_EQ(r.after("  FAIL fragment 0:"),
              "    instead of sector 0: a signature of another proof floppy (tag " + std::string(tag) + "h)")
        << r.describe();
    EXPECT_EQ(r.line("FAIL:"), "FAIL: " + std::to_string(d.list.size()) + " of " + std::to_string(d.list.size()) +
                                   " fragments miss; the first: image file 1, fragment 0")
        << r.describe();
    EXPECT_NE(boot(Bios::Qemu, floppy, d, {}).line("PASS: 1 image file"), "");
}

// The image file on the second disk (D:, BIOS disk 81h): the checker asks
// for that drive's geometry and reads its fragments there; neither disk is
// written by the boot.
TEST(ProofFloppy, AMapOnTheSecondDiskIsReadOnThatDrive) {
    std::string dir = fixture::temp_dir(), c = dir + "/c.img", dd = dir + "/d.img", floppy = dir + "/proof.img";
    ASSERT_EQ(zem({"--new-disk", c, "32M"}).code, 0);
    ASSERT_EQ(zem({"--new-disk", dd, "16M"}).code, 0);
    fixture::SetupRun r = fixture::run_setup({"--disk", c, "--disk", dd}, "Space Down Down Enter 'D:\\' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(r.code, 0) << r.err;
    Bytes cfg = get_file(c, "/ZEM.CFG");
    std::vector<ListEntry> list = fixture::fragment_list(cfg);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].dx & 0xFF, 0x81);
    Cmd made = zem({"--disk", c, "--disk", dd, "--proof-floppy", floppy});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.out.find("Boot the floppy with " + c + " as hard disk 80h and " + dd + " as 81h: "), std::string::npos)
        << made.out;
    std::string kept_c = copy_of(c), kept_d = copy_of(dd);
    BootRun run = fixture::boot_floppy(Bios::Qemu, floppy, c, {}, dd);
    ASSERT_TRUE(run.ended) << run.describe();
    EXPECT_EQ(run.line("Image file 1"), "Image file 1 D:\\ZEM1.IMG on disk 81h") << run.describe();
    EXPECT_EQ(run.after("Image file 1"), "  BIOS geometry 31/16/63 (AH=08h); the map was made for 16 heads, 63 sectors")
        << run.describe();
    EXPECT_EQ(run.line("PASS"), "PASS: 1 image file, " + std::to_string(list.size()) + " fragments, " +
                                    std::to_string(count_of(list, 1)) + " sectors, each at its stored CX/DX")
        << run.describe();
    EXPECT_TRUE(identical(kept_c, c));
    EXPECT_TRUE(identical(kept_d, dd));
}

// SIGTERM at any moment of a run: the floppy is whole or not there, no
// temporary file stays beside it, and the disk stays clean with its maps
// right. The runs take about 10 ms; the signal comes at steps of 0.2 ms.
TEST(ProofFloppy, ASignalLeavesTheFloppyWholeOrNotBegun) {
    Disk d = installed("", kInstallOne);
    std::string dir = fixture::temp_dir(), floppy = dir + "/proof.img";
    int whole = 0, none = 0;
    for (int step = 0; step < 80; ++step) {
        ::unlink(floppy.c_str());
        std::vector<std::string> args = {ZEM_SETUP_EXE, "--disk", d.arg, "--proof-floppy", floppy};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 * step));
        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string left;
        EXPECT_NE(fixture::shell("ls -A " + quote(dir) + " | grep -v -x proof.img", &left), 0) << "left: " << left;
        struct stat st{};
        if (::stat(floppy.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 1474560) << "step " << step;
            ++whole;
        } else {
            ++none;
        }
    }
    std::printf("SIGTERM at 0-16 ms: %d runs left a whole floppy, %d none\n", whole, none);
    std::string report;
    EXPECT_EQ(fixture::fsck(d.img, kStart, &report), 0) << report;
    Cmd inspect = zem({"--disk", d.arg, "--inspect"});
    EXPECT_EQ(inspect.code, 0) << inspect.out << inspect.err;
}

// What cannot be done is refused with one line before anything is written:
// the disk and FILE stay as they were.
TEST(ProofFloppy, RefusesAndWritesNothing) {
    struct Case {
        const char* name;
        bool install;
        std::string file;   // "DISK": the disk itself; relative: in the test's directory
        std::vector<std::string> commands;   // mtools commands run on the disk first (@: the partition)
        std::vector<std::string> extra;
        int code;
        std::string message;
        int cut = 0;   // sectors taken off the last fragment's count
    };
    const Case cases[] = {
        {"a floppy of the user's", true, "dos.img", {}, {}, 2, "dos.img exists and is not a proof floppy this program wrote"},
        {"the disk itself", true, "DISK", {}, {}, 2, "is one of the disks of this run"},
        {"a directory that is not there", true, "no/such/proof.img", {}, {}, 2, "cannot write the floppy image beside"},
        {"no Install", false, "proof.img", {}, {}, 2, "C:\\ZEM.CFG not found: run Install first"},
        {"an image file deleted", true, "proof.img", {"mattrib -h -s -i @ ::/ZEM1.IMG", "mdel -i @ ::/ZEM1.IMG"},
         {}, 4, "image file 1 C:\\ZEM1.IMG: "},
        {"a read-only image file", true, "proof.img", {"mattrib +r -i @ ::/ZEM1.IMG"}, {}, 2,
         "image file 1 C:\\ZEM1.IMG is read-only, so DOS will not write its signatures"},
        {"with --inspect", true, "proof.img", {}, {"--inspect"}, 2, "cannot be combined with"},
        {"a map one sector short", true, "proof.img", {}, {}, 4,
         "image file 1 C:\\ZEM1.IMG: the map covers 1535 of the file's 1536 sectors: a gap, its sectors 1535-1535 "
         "are in no fragment; the floppy's checker fails it", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Disk d;
        if (c.install) {
            d = installed("", kInstallOne);
        } else {
            d.img = fixture::temp_dir() + "/disk.img";
            d.arg = d.img;
            ASSERT_EQ(zem({"--new-disk", d.img, "32M"}).code, 0);
        }
        for (const std::string& command : c.commands) {
            std::string cmd = std::regex_replace(command, std::regex("@"), quote(fixture::mtools_image(d.img, kStart)));
            ASSERT_EQ(fixture::mtools(cmd), 0) << cmd;
        }
        if (c.cut) {
            Bytes cfg = d.cfg;
            std::size_t at = offsetof(sf_struct, f1_map) + 2 + 6 * (d.list.size() - 1) + 4;
            cfg[at] = static_cast<std::uint8_t>(cfg[at] - c.cut);
            std::string host = fixture::temp_dir() + "/ZEM.CFG";
            fixture::write_file(host, cfg);
            ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(fixture::mtools_image(d.img, kStart)) + " " + quote(host) +
                                      " ::/ZEM.CFG"),
                      0);
        }
        std::string dir = fixture::temp_dir();
        std::string file = c.file == "DISK" ? d.img : dir + "/" + c.file;
        if (c.file == "dos.img") {
            ASSERT_EQ(fixture::run({"mkfs.fat", "-C", file, "1440"}), 0);
        }
        std::string disk_before = copy_of(d.img), file_before = c.file == "dos.img" ? copy_of(file) : "";
        std::vector<std::string> args = {"--disk", d.arg, "--proof-floppy", file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Cmd r = zem(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(identical(disk_before, d.img));
        if (!file_before.empty()) {
            EXPECT_TRUE(identical(file_before, file));
        }
        EXPECT_EQ(fixture::shell("ls -A " + quote(dir) + " | grep -v -x dos.img"), 1)
            << "left in the directory: " << fixture::read_text(dir);
    }
}

}  // namespace

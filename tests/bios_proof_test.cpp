// The maps proven the way the resident ZEM uses them, on BIOSes other than
// the program's own, as a user proves them: Install, then --prove runs the
// emulator (QEMU with SeaBIOS, Bochs with its own BIOS, DOSBox), whose proof
// program writes a pattern into every sector of every fragment with INT 13h
// at exactly the stored CX and DX. The disk as the emulator left it
// (--prove-keep) is then read with mtools: every sector of the image files
// must hold its pattern, every other file must be as it was, fsck.fat must
// find the disk clean, and --prove's verdict must say the same. The user's
// image is byte for byte as it was.
#include "app/app.h"
#include "host/checks/prove_protocol.h"
#include "platform/disks/targets.h"
#include "tests/support/app_fixture.h"
#include "tests/support/bios_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"
#include "tests/support/proof_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace prooffix;
using fixture::quote;

// The caller's locale decides nothing: each emulator passes under the
// locales users have (Bochs 2.7 aborted in its sound start-up under the
// UTF-8 ones) and with none set.
TEST(ProveEnvironment, EachEmulatorPassesWhateverTheCallersLocale) {
    const struct {
        Emulator emulator;
        const char* env;
    } cases[] = {
        {Emulator::Bochs, "LANG=C.UTF-8"},
        {Emulator::Bochs, "LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8"},
        {Emulator::Bochs, "LANG=de_DE.UTF-8"},
        {Emulator::Bochs, "LC_ALL=C"},
        {Emulator::Bochs, "-u LANG -u LC_ALL -u LC_CTYPE -u LANGUAGE"},
        {Emulator::Qemu, "LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8"},
        {Emulator::Dosbox, "LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8"},
    };
    Disk d = new_disk("32M");
    std::map<Emulator, Installed> installed;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(target_of(c.emulator)) + " " + c.env);
        if (!installed.count(c.emulator)) installed.emplace(c.emulator, install(copy_of(d), target_of(c.emulator)));
        Proved p = prove(c.emulator, installed.at(c.emulator), "-", c.env);
        EXPECT_EQ(p.code, 0) << p.describe();
    }
}

// Installed with the target's geometry, the map passes on that target.
void expect_proven(Emulator e, const Installed& in) {
    EXPECT_NE(in.err.find("from the target " + std::string(target_of(e))), std::string::npos) << in.err;
    if (e != Emulator::Qemu) {
        ASSERT_NE(in.line, "") << "the target printed no line for the emulator:\n" << in.err;
    }
    expect_passes(e, in);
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
    return std::string(std::get<0>(info.param).name) + suffix_of(std::get<1>(info.param));
}

const Case kRawCases[] = {
    {"NewDisk32M", [] { return new_disk("32M"); }, kInstallOne.c_str()},
    {"NewDisk600M", [] { return new_disk("600M"); }, kInstallOne.c_str()},
    {"NewDisk2G", [] { return new_disk("2G"); }, kInstallOne.c_str()},
    {"TwoImageFilesInASubdirectory", [] { return new_disk("32M"); }, kInstallTwoInSave.c_str()},
    // A partition table of 8 heads and 32 sectors (QEMU keeps such a table's
    // geometry when it has at most 16 heads), the partition from sector 32.
    {"MkfsTable8x32", mkfs_8x32, kInstallOne.c_str()},
    // 9 GB with a FAT16 partition of 2 GB: SeaBIOS's and Bochs's LBA
    // translation (255 heads), DOSBox's 255 heads.
    {"Sfdisk9GWith2GPartition", [] { return sfdisk_disk(9216, 2096128, "-s 64", false); }, kInstallOne.c_str()},
};
INSTANTIATE_TEST_SUITE_P(Raw, Proof,
                         ::testing::Combine(::testing::ValuesIn(kRawCases),
                                            ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox)),
                         case_name);

// On QEMU and Bochs the scattered sfdisk disk is one whose own geometry is
// not theirs (below); Bochs is given raw images only.
const Case kScattered[] = {{"SfdiskScattered", sfdisk_scattered, kInstallOne.c_str()}};
const Case kFixedVhd[] = {{"FixedVhd", [] { return vhd_disk("fixed"); }, kInstallOne.c_str()}};
INSTANTIATE_TEST_SUITE_P(Scattered, Proof,
                         ::testing::Combine(::testing::ValuesIn(kScattered),
                                            ::testing::Values(Emulator::Bochs, Emulator::Dosbox)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Vhd, Proof,
                         ::testing::Combine(::testing::ValuesIn(kFixedVhd), ::testing::Values(Emulator::Dosbox)),
                         case_name);

// An image with holes where the image files lie (copied with cp
// --sparse=always after Install: the files hold zeros): the emulator's
// writes there are found all the same.
class SparseImage : public ::testing::TestWithParam<Emulator> {};

TEST_P(SparseImage, WritesIntoItsHolesAreFound) {
    Emulator e = GetParam();
    Installed in = install(new_disk("32M"), target_of(e));
    std::string sparse = fixture::temp_dir() + "/sparse.img", out;
    ASSERT_EQ(fixture::shell("cp --sparse=always " + quote(in.disk.file) + " " + quote(sparse) + " && cp " + quote(sparse) +
                                 " " + quote(in.before),
                             &out),
              0)
        << out;
    in.disk.file = sparse;
    // The image file's sectors are holes now (but where a block of the
    // host's file system holds another file's data too).
    std::set<std::uint64_t> lbas = sectors_of(sparse, in.disk.start, in.images[0]);
    auto middle = static_cast<off_t>(*std::next(lbas.begin(), static_cast<std::ptrdiff_t>(lbas.size() / 2)) * 512);
    int fd = ::open(sparse.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    off_t data = ::lseek(fd, middle, SEEK_DATA);
    ::close(fd);
    ASSERT_GT(data, middle) << "the copy holds data where the image file lies";
    expect_proven(e, in);
}

INSTANTIATE_TEST_SUITE_P(Raw, SparseImage, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// Disks whose own geometry is not the one the emulator's BIOS gives them:
// an sfdisk table of 255 heads over a boot sector of 8/32 (SeaBIOS and
// Bochs: 16/63, and so the default), VHDs whose footer says 4 heads and 17
// sectors over a table and boot sector of 16/63 (QEMU guesses from the
// table, Bochs reads the footer: the default is LBA-assist's). The default
// map passes on QEMU, as the target's does; the map made with the image's own geometry (given as the
// warning's option names it) fails (the BIOS refuses the heads beyond its
// 16, or the sectors land outside the image files), and --prove says so as
// the disk shows it.
class OtherGeometry : public ::testing::TestWithParam<std::tuple<Case, Emulator>> {};

TEST_P(OtherGeometry, TheDefaultAndTheTargetPassWhereTheImagesOwnGeometryFails) {
    auto [c, e] = GetParam();
    Disk made = c.make();
    Installed def = install(copy_of(made), "");
    EXPECT_NE(def.err.find("the standard LBA-assist translation for its size"), std::string::npos) << def.err;
    EXPECT_EQ(def.err.find("from the target"), std::string::npos) << def.err;
    pc::Geometry used = used_geometry(def.err), bios = target_of_disk(def.disk, target_of(e));
    EXPECT_TRUE(used.heads == bios.heads && used.sectors == bios.sectors) << def.err;
    expect_passes(e, def);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(def.err, m,
                                  std::regex("--disk '[^']*,(\\d+/\\d+/\\d+)' for (the partition table's CHS "
                                             "fields|the VHD footer)")))
        << def.err;
    Installed own = install(copy_of(made), m[1].str());
    ASSERT_FALSE(own.list.empty());
    Proved p = prove(e, own, "");
    EXPECT_EQ(p.code, 4) << p.describe();
    EXPECT_EQ(reported(p), expected_report(e, own.disk)) << p.describe();
    std::vector<std::string> failed = failed_fragments(p);
    EXPECT_FALSE(failed.empty()) << p.describe();
    // A write the BIOS refused is named with its status: 01h, a head or
    // sector beyond the BIOS's geometry.
    for (const auto& im : p.report["verify"]["images"])
        for (const auto& f : im["fragments"])
            if (f["status"] == "write failed") {
                EXPECT_NE(f["detail"].get<std::string>().find("failed with status 01h"), std::string::npos)
                    << p.describe();
            }
    std::vector<std::string> found = problems(own, p);
    EXPECT_FALSE(found.empty()) << "the image's own geometry passed on " << target_of(e) << ":\n" << own.err;
    std::printf("the map in %s (%s) on %s: %zu fragments failed; %s\n", m[1].str().c_str(), m[2].str().c_str(),
                target_of(e), failed.size(), ::testing::PrintToString(found).c_str());

    expect_proven(e, install(made, target_of(e)));
}

std::string other_name(const ::testing::TestParamInfo<std::tuple<Case, Emulator>>& info) {
    return std::string(std::get<0>(info.param).name) + suffix_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Qemu, OtherGeometry,
                         ::testing::Combine(
                             ::testing::Values(Case{"SfdiskScattered", sfdisk_scattered, nullptr},
                                               Case{"FixedVhd", [] { return vhd_disk("fixed"); }, nullptr},
                                               Case{"DynamicVhd", [] { return vhd_disk("dynamic"); }, nullptr}),
                             ::testing::Values(Emulator::Qemu)),
                         other_name);
INSTANTIATE_TEST_SUITE_P(Bochs, OtherGeometry,
                         ::testing::Combine(::testing::Values(Case{"SfdiskScattered", sfdisk_scattered, nullptr}),
                                            ::testing::Values(Emulator::Bochs)),
                         other_name);

// A map made for a BIOS that reports 8 heads (--disk FILE,130/8/63 at
// Install), right in its own geometry (--verify with it passes): every
// emulator reports this 32 MB disk with 16 heads as it comes, and --prove
// fails there from the first fragment that starts past cylinder 0 (heads 0
// to 7 of it are where both geometries agree); given the user's settings
// for 8 heads, the emulator's BIOS reports them and the map passes.
class ForAnotherGeometry : public ::testing::TestWithParam<Emulator> {};

TEST_P(ForAnotherGeometry, FailsWhereTheBiosDiffersFromTheFirstFragmentAndPassesWithTheUsersSettings) {
    Emulator e = GetParam();
    Installed in = install(new_disk("32M"), "130/8/63");
    ASSERT_FALSE(in.list.empty());
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", in.disk.file + ",130/8/63", "--verify"}, &out), 0)
        << out;
    std::size_t first = in.list.size();
    for (std::size_t i = 0; i < in.list.size() && first == in.list.size(); ++i) {
        const ListEntry& f = in.list[i];
        // The BIOS turns the CHS where a transfer starts into an LBA and
        // goes on from there: a fragment that starts on cylinder 0 lands
        // where the map means it, wherever it ends.
        if (((f.cx >> 8) | (f.cx & 0xC0) << 2) >= 1) first = i;
    }
    ASSERT_LT(first, in.list.size());

    Proved p = prove(e, in, "");
    EXPECT_EQ(p.code, 4) << p.describe();
    EXPECT_EQ(reported(p).heads, 16u) << p.describe();
    std::vector<std::string> failed = failed_fragments(p);
    ASSERT_FALSE(failed.empty()) << p.describe();
    EXPECT_EQ(failed.front(), "1/" + std::to_string(first) + ": differs") << p.describe();
    std::string detail = p.report["verify"]["images"][0]["detail"];
    EXPECT_EQ(detail.rfind("fragment " + std::to_string(first) + ": ", 0), 0u) << p.describe();
    EXPECT_FALSE(problems(in, p).empty());

    const char* with =
        e == Emulator::Qemu    ? "-global ide-hd.cyls=130 -global ide-hd.heads=8 -global ide-hd.secs=63"
        : e == Emulator::Bochs ? "ata0-master: type=disk, path=c.img, mode=flat, cylinders=130, heads=8, spt=63"
                               : "imgmount c c.img -size 512,63,8,130";
    p = prove(e, in, with);
    EXPECT_EQ(p.code, 0) << p.describe();
    EXPECT_EQ(reported(p), (pc::Geometry{e == Emulator::Qemu ? 129u : 130u, 8, 63})) << p.describe();
    std::vector<std::string> found = problems(in, p);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

INSTANTIATE_TEST_SUITE_P(Raw, ForAnotherGeometry, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// ZEM.CFG rewritten in place, in the sectors it holds now, and what the
// proof compares the other files with brought up to date.
void rewrite_cfg(Installed& in, const std::vector<ListEntry>& list) {
    Bytes cfg = in.cfg;
    // The fragments of map 1 follow the record's fixed part as CX, DX, count.
    std::size_t at = offsetof(sf_struct, f1_map) + offsetof(file_map, frag);
    for (const ListEntry& e : list) {
        if (e.file != 1) break;
        cfg[at] = static_cast<std::uint8_t>(e.cx);
        cfg[at + 1] = static_cast<std::uint8_t>(e.cx >> 8);
        cfg[at + 2] = static_cast<std::uint8_t>(e.dx);
        cfg[at + 3] = static_cast<std::uint8_t>(e.dx >> 8);
        at += sizeof(fragment);
    }
    std::set<std::uint64_t> lbas = sectors_of(in.disk.file, in.disk.start, "/ZEM.CFG");
    ASSERT_EQ(lbas.size() * 512 >= cfg.size(), true);
    cfg.resize(lbas.size() * 512, 0);
    Bytes old = fixture::file_bytes(in.disk.file, *lbas.begin() * 512, cfg.size());
    std::copy(old.begin() + static_cast<std::ptrdiff_t>(in.cfg.size()), old.end(),
              cfg.begin() + static_cast<std::ptrdiff_t>(in.cfg.size()));
    std::size_t k = 0;
    for (std::uint64_t lba : lbas) {
        int fd = ::open(in.disk.file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, cfg.data() + k * 512, 512, static_cast<off_t>(lba * 512)), 512);
        ::close(fd);
        ++k;
    }
    cfg.resize(in.cfg.size());
    EXPECT_EQ(get_file(fixture::mtools_image(in.disk.file, in.disk.start), "/ZEM.CFG"), cfg);
    in.cfg = cfg;
    in.others["/ZEM.CFG"] = cfg;
    in.list = list;
    EXPECT_EQ(fixture::run({"cp", "--sparse=always", in.disk.file, in.before}), 0);
}

// A fragment moved by one sector: the BIOS takes every write, and both
// --prove and the tests' own reading of the disk find the damage.
class ShiftedFragment : public ::testing::TestWithParam<Emulator> {};

TEST_P(ShiftedFragment, IsCaught) {
    Emulator e = GetParam();
    Installed in = install(new_disk("32M"), target_of(e));
    ASSERT_GT(in.list.size(), 2u);
    // The last fragment of image file 1 one sector on, in the geometry of
    // the map: its sectors each get their neighbour's pattern, and the
    // sector after the file, ZEM.CFG's first, is written.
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
    rewrite_cfg(in, moved);
    ListEntry last = moved.back();
    Proved p = prove(e, in);
    EXPECT_EQ(p.code, 4) << p.describe();
    EXPECT_EQ(failed_fragments(p), std::vector<std::string>{"1/" + std::to_string(moved.size() - 1) + ": differs"})
        << p.describe();
    ASSERT_EQ(p.report["verify"]["outside"].size(), 1u) << p.describe();
    EXPECT_NE(p.report["verify"]["outside"][0].get<std::string>().find(
                  "LBA " + std::to_string(lba + last.sectors - 1) + " (C:\\ZEM.CFG)"),
              std::string::npos)
        << p.describe();
    std::vector<std::string> want = {"/ZEM1.IMG: " + std::to_string(last.sectors) +
                                         " of 1536 sectors do not hold their pattern, the first at sector " +
                                         std::to_string(last.first),
                                     "1 sectors outside the image files were written, the first " +
                                         std::to_string(lba + last.sectors - 1),
                                     "/ZEM.CFG was changed"};
    EXPECT_EQ(problems(in, p), want);
}

INSTANTIATE_TEST_SUITE_P(Raw, ShiftedFragment, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// An image file moved as a defragmenter moves it, on the disk a proof kept:
// the map's sectors are free space now that still holds that proof's
// pattern, and the file's new sectors a copy of it. This run writes its own
// pattern there: the writes land outside the image file, which does not
// hold them.
class MovedImageFile : public ::testing::TestWithParam<Emulator> {};

TEST_P(MovedImageFile, FailsThoughTheMapsSectorsHoldAnEarlierProofsPattern) {
    Emulator e = GetParam();
    Installed in = install(new_disk("32M"), target_of(e));
    Proved first = prove(e, in);
    ASSERT_EQ(first.code, 0) << first.describe();
    Installed moved = in;
    moved.disk.file = first.kept;
    std::string m = quote(fixture::mtools_image(first.kept, in.disk.start));
    for (const std::string& c : {"mcopy -i " + m + " ::/ZEM1.IMG ::/ZEM1.NEW", "mattrib -h -s -i " + m + " ::/ZEM1.IMG",
                                 "mdel -i " + m + " ::/ZEM1.IMG", "mren -i " + m + " ::/ZEM1.NEW ::/ZEM1.IMG",
                                 "mattrib +h +s -i " + m + " ::/ZEM1.IMG"})
        ASSERT_EQ(fixture::mtools(c), 0) << c;
    std::set<std::uint64_t> was = sectors_of(in.disk.file, in.disk.start, "/ZEM1.IMG"),
                            now = sectors_of(first.kept, in.disk.start, "/ZEM1.IMG");
    ASSERT_TRUE(std::none_of(was.begin(), was.end(), [&now](std::uint64_t s) { return now.count(s) > 0; }));
    moved.before = snapshot(first.kept);

    Proved p = prove(e, moved);
    EXPECT_EQ(p.code, 4) << p.describe();
    EXPECT_NE(p.report["prove"]["tag"], first.report["prove"]["tag"]);
    EXPECT_EQ(failed_fragments(p).size(), in.list.size()) << p.describe();
    ASSERT_FALSE(p.report["verify"]["outside"].empty()) << p.describe();
    EXPECT_NE(p.report["verify"]["outside"][0].get<std::string>().find("free space of C:"), std::string::npos)
        << p.describe();
    EXPECT_FALSE(problems(moved, p).empty());
}

INSTANTIATE_TEST_SUITE_P(Raw, MovedImageFile, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// ZEM.CFG written anew with `list` as its one map, and what the proof
// compares the other files with brought up to date.
void replace_cfg(Installed& in, const std::vector<ListEntry>& list) {
    Bytes cfg(in.cfg.begin(), in.cfg.begin() + kHeaderSize);
    auto put16 = [&cfg](std::size_t at, unsigned v) {
        cfg[at] = static_cast<std::uint8_t>(v);
        cfg[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    unsigned size = 2 + 6 * static_cast<unsigned>(list.size());
    put16(offsetof(sf_struct, f1_mapsize), size);
    put16(offsetof(sf_struct, file_size), kHeaderSize + size);
    cfg.resize(kHeaderSize + size);
    put16(kHeaderSize, static_cast<unsigned>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
        put16(kHeaderSize + 2 + 6 * i, list[i].cx);
        put16(kHeaderSize + 4 + 6 * i, list[i].dx);
        put16(kHeaderSize + 6 + 6 * i, list[i].sectors);
    }
    std::string host = fixture::temp_dir() + "/ZEM.CFG";
    fixture::write_file(host, cfg);
    ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(fixture::mtools_image(in.disk.file, in.disk.start)) + " " +
                              quote(host) + " ::/ZEM.CFG"),
              0);
    in.cfg = cfg;
    in.others["/ZEM.CFG"] = cfg;
    in.list = fixture::fragment_list(cfg);
    in.before = snapshot(in.disk.file);
}

// The map of a contiguous image file cut anew: `first` sectors, then
// fragments of 64, in the geometry `g`.
std::vector<ListEntry> cut_anew(const std::vector<ListEntry>& list, const pc::Geometry& g, std::uint32_t first) {
    auto lba_of = [&g](const ListEntry& f) {
        return pc::chs_to_lba(g, (f.cx >> 8) | (f.cx & 0xC0) << 2, f.dx >> 8, f.cx & 0x3F);
    };
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_EQ(lba_of(list[i]), lba_of(list[i - 1]) + list[i - 1].sectors) << "the image file is not contiguous";
    std::uint64_t lba = lba_of(list[0]);
    std::uint32_t left = total_sectors(list), at = 0;
    std::vector<ListEntry> out;
    for (std::uint32_t n = std::min(first, left); left > 0; n = std::min<std::uint32_t>(64, left)) {
        auto c = static_cast<std::uint32_t>(lba / (g.heads * g.sectors)),
             h = static_cast<std::uint32_t>(lba / g.sectors % g.heads), s = static_cast<std::uint32_t>(lba % g.sectors + 1);
        out.push_back({static_cast<std::uint16_t>((c & 0xFF) << 8 | (c >> 2 & 0xC0) | s),
                       static_cast<std::uint16_t>(h << 8 | 0x80), static_cast<std::uint16_t>(n), 1, at});
        lba += n;
        at += n;
        left -= n;
    }
    return out;
}

// A map whose first fragment is as long as one INT 13h transfer (128
// sectors, 64 KB) or shorter passes every check; a longer one fails every
// check: --inspect, --verify and --prove on the emulator, whose BIOSes refuse
// it (SeaBIOS, Bochs) or write sector 128 on from the buffer's start again
// (DOSBox).
class FragmentLength : public ::testing::TestWithParam<Emulator> {};

TEST_P(FragmentLength, OneLimitForEveryCheck) {
    Emulator e = GetParam();
    Disk made = new_disk("32M");
    Installed base = install(copy_of(made), target_of(e));
    pc::Geometry g = target_of_disk(base.disk, target_of(e));
    for (std::uint32_t n : {64u, 127u, 128u, 129u, 192u}) {
        SCOPED_TRACE(std::to_string(n) + " sectors");
        Installed in = base;
        in.disk = copy_of(base.disk);
        replace_cfg(in, cut_anew(base.list, g, n));
        ASSERT_EQ(in.list.front().sectors, n);
        int want = n <= 128 ? 0 : 4;
        std::string out;
        for (const char* check : {"--inspect", "--verify"})
            EXPECT_EQ(fixture::shell(quote(ZEM_SETUP_EXE) + " --disk " + quote(in.disk.file) + " " + check, &out), want)
                << check << "\n" << out;
        if (n > 128) {
            EXPECT_NE(out.find("holds " + std::to_string(n) + " sectors, more than one INT 13h transfer moves (128"),
                      std::string::npos)
                << out;
        }
        Proved p = prove(e, in);
        EXPECT_EQ(p.code, want) << p.describe();
        if (n <= 128) {
            EXPECT_TRUE(problems(in, p).empty()) << ::testing::PrintToString(problems(in, p));
        } else {
            EXPECT_EQ(failed_fragments(p), std::vector<std::string>{"1/0: write failed"}) << p.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Raw, FragmentLength, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// A FAT16 partition at 6000 MiB of an 8000 MB disk, past the 4 GiB (2^23
// sectors) at which DOSBox 0.74 wraps a disk offset: DOSBox's BIOS writes a
// map there 4 GiB before, over whatever lies there, as --prove dosbox shows.
// Install with the dosbox target refuses the drive (its BIOS and DOS reach
// no further); the default map's geometry line names DOSBox's limit, and
// --inspect and --verify with the target fail that map.
TEST(DosboxReach, SectorsPast4GiBAreOutOfReachForTheDosboxTarget) {
    Disk d;
    d.file = fixture::temp_dir() + "/d8.img";
    d.start = 12288000;
    std::string out, f = quote(d.file);
    ASSERT_EQ(fixture::shell("truncate -s 8000M " + f + " && echo 'start=12288000, size=409600, type=6' | sfdisk -q " +
                                 f + " && mkfs.fat -F 16 --offset 12288000 " + f + " 204800",
                             &out),
              0)
        << out;
    put_file(fixture::mtools_image(d.file, d.start), "/README.TXT", 3000, 1);

    Disk target = copy_of(d);
    fixture::SetupRun r = fixture::run_setup(disk_args(target, "dosbox"), kInstallOne);
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("INT 13h reaches the first 8388608 sectors (DOSBox 0.74 wraps a disk offset at 4 GiB), the "
                         "file systems go on to sector"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(get_file(fixture::mtools_image(target.file, d.start), "/ZEM.CFG").empty()) << "Install wrote ZEM.CFG";

    Installed in = install(d, "");
    EXPECT_NE(in.err.find("; DOSBox 0.74 reaches only the first 8388608 sectors (4 GiB) of it, its file systems go on "
                          "to sector "),
              std::string::npos)
        << in.err;
    EXPECT_NE(in.err.find("for DOSBox, Install with --disk '" + d.file + ",dosbox'"), std::string::npos) << in.err;
    std::string with = d.file + ",dosbox";
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", with, "--inspect"}, &out), 4) << out;
    EXPECT_NE(out.find("reach: fragment 0: runs on to LBA "), std::string::npos) << out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", with, "--verify"}, &out), 4) << out;
    std::uint64_t lba = *sectors_of(d.file, d.start, "/ZEM1.IMG").begin(), wrapped = lba - (std::uint64_t{1} << 23);
    EXPECT_NE(out.find("DOSBox 0.74's BIOS (the target dosbox) does not refuse it: from sector 8388608 (4 GiB) on it "
                       "wraps to the disk's start and writes LBA " + std::to_string(wrapped) + " on"),
              std::string::npos)
        << out;

    Proved p = prove(Emulator::Dosbox, in, "");
    EXPECT_EQ(p.code, 4) << p.describe();
    ASSERT_FALSE(p.report["verify"]["outside"].empty()) << p.describe();
    EXPECT_EQ(p.report["verify"]["outside"][0].get<std::string>().rfind("disk 80h LBA " + std::to_string(wrapped) + "-", 0),
              0u)
        << p.describe();
    EXPECT_NE(p.report["verify"]["images"][0]["fragments"][0]["detail"].get<std::string>().find(
                  "; it reaches past sector 8388608 (4 GiB), from where DOSBox 0.74 writes 4 GiB before"),
              std::string::npos)
        << p.describe();
}

// Bochs's other translations on a disk of 2080 cylinders of 16 heads (1
// GB), where each gives another geometry: the map made with the target
// passes on the line it prints, and auto's map fails under lba's line.
TEST(BochsTranslations, EachTargetPassesOnTheLineItPrints) {
    Disk d = new_disk("1G");
    struct Case {
        const char* target;
        pc::Geometry bios;
    };
    const Case cases[] = {{"bochs-none", {1024, 16, 63}},
                          {"bochs-large", {520, 64, 63}},
                          {"bochs-rechs", {554, 60, 63}},
                          {"bochs-lba", {1024, 32, 63}}};
    std::string lba_line;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Each Install on the disk as it came: the last one's files go first.
        EXPECT_EQ(fixture::run_setup({"--disk", d.file}, "Alt+U Enter Enter Esc").code, 0);
        Installed in = install(d, c.target);
        ASSERT_NE(in.line.find("translation=" + std::string(c.target + 6)), std::string::npos) << in.err;
        if (std::string(c.target) == "bochs-lba") lba_line = in.line;
        Proved p = prove(Emulator::Bochs, in);
        EXPECT_EQ(p.code, 0) << p.describe();
        EXPECT_EQ(reported(p), c.bios) << p.describe();
        EXPECT_TRUE(problems(in, p).empty());
    }
    EXPECT_EQ(fixture::run_setup({"--disk", d.file}, "Alt+U Enter Enter Esc").code, 0);
    Installed in = install(d, "bochs");
    Proved p = prove(Emulator::Bochs, in, lba_line);
    EXPECT_EQ(p.code, 4) << p.describe();
    EXPECT_EQ(reported(p), (pc::Geometry{1024, 32, 63})) << p.describe();
    EXPECT_FALSE(problems(in, p).empty());
}

// The image file on D:, the second hard disk: the emulator gets both disks
// in order, the BIOS's geometry of drive 81h is reported, and neither image
// is written.
class SecondDisk : public ::testing::TestWithParam<Emulator> {};

TEST_P(SecondDisk, HoldsTheImageFileAndPasses) {
    Emulator e = GetParam();
    Disk c = new_disk("32M"), d = new_disk("64M");
    fixture::SetupRun r = fixture::run_setup({"--disk", c.file, "--disk", d.file},
                                             "Space Down Down Enter 'D:\\' Enter Alt+I Enter Enter Esc");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string before_c = snapshot(c.file), before_d = snapshot(d.file);
    std::string out, dir = fixture::temp_dir();
    int code = fixture::shell("{ " + quote(ZEM_SETUP_EXE) + " --disk " + quote(c.file) + " --disk " + quote(d.file) +
                                  " --prove " + target_of(e) + " --json 2>" + quote(dir + "/err.txt") + "; }",
                              &out);
    ASSERT_EQ(code, 0) << out << fixture::read_text(dir + "/err.txt");
    nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["images"][0]["path"], "D:\\ZEM1.IMG");
    pc::Geometry want = expected_report(e, d);
    EXPECT_EQ(j["prove"]["bios_geometry_81h"],
              (nlohmann::json{{"cylinders", want.cylinders}, {"heads", want.heads}, {"sectors", want.sectors}}));
    EXPECT_EQ(j["prove"]["bios_geometry"]["hard_disks"], 2);
    EXPECT_EQ(j["verify"]["sectors_written"], 1536);
    EXPECT_TRUE(fixture::same_bytes(c.file, before_c)) << c.file << " was written";
    EXPECT_TRUE(fixture::same_bytes(d.file, before_d)) << d.file << " was written";
}

INSTANTIATE_TEST_SUITE_P(Raw, SecondDisk, ::testing::Values(Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox),
                         [](const auto& info) { return suffix_of(info.param); });

// The report for a person: the emulator's BIOS and its geometry, each
// fragment, what was written outside the image files, the result; for a
// map for 8 heads, where the first failing fragment's sectors went and the
// exit status.
TEST(ProveReport, SaysWhatTheBiosReportedAndTheResult) {
    Installed good = install(new_disk("32M"), "bochs"), other = install(new_disk("32M"), "130/8/63");
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", good.disk.file, "--prove", "bochs"}, &out), 0) << out;
    for (const char* line :
         {"Prove        C:\\ZEM.CFG: every fragment written with INT 13h AH=03h by the proof program under Bochs",
          "\nBIOS         INT 13h AH=08h for drive 80h: 65/16/63 (cylinders/heads/sectors per track), 1 hard disk\n",
          "\n      0  sectors 0-63        ok\n",
          "\nOutside the image files: no sector written (other files, directories and the FATs are unchanged)\n",
          "\nResult: every map writes exactly its image file\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--disk", other.disk.file, "--prove", "bochs"}, &out), 4)
        << out;
    for (const char* line : {"\n  result     differs: fragment ", "; the fragment's write of it went to LBA ",
                             "\nResult: a map writes where its image file is not (exit 4)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// What --prove cannot do is refused with one line and exit status 2, the
// image as it was: an emulator that is not installed (the package named),
// settings the emulator refuses (its own words) or that hold a control
// character, a disk without ZEM.CFG, an image the emulator is not given, a
// disk to be kept in an image of the run itself (by its name, a symbolic or
// a hard link: the copy would be written over the user's disk), twice in one
// file or in any file that exists, more files to keep than disks.
TEST(ProveRefuses, WithOneLineThatSaysWhy) {
    Disk d = new_disk("32M");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.file}, kInstallOne);
    ASSERT_EQ(r.code, 0) << r.err;
    Disk bare = new_disk("32M");
    std::string dir = fixture::temp_dir(), vhd = dir + "/disk.vhd", sym = dir + "/sym.img", hard = dir + "/hard.img",
                kept = dir + "/kept.img", notes = dir + "/notes.txt", out;
    fixture::write_file(notes, fixture::pattern(100, 4));
    ASSERT_EQ(fixture::shell("qemu-img convert -O vpc -o subformat=dynamic " + quote(d.file) + " " + quote(vhd) +
                                 " && ln -s " + quote(d.file) + " " + quote(sym) + " && ln " + quote(bare.file) + " " +
                                 quote(hard),
                             &out),
              0)
        << out;
    const std::string keep_self = "--prove-keep " + quote(d.file), keep_sym = "--prove-keep " + quote(sym),
                      keep_two = "--prove-keep " + quote(kept) + " --prove-keep " + quote(dir + "/other.img"),
                      second_hard = "--disk " + quote(bare.file) + " --prove-keep " + quote(kept) + " --prove-keep " +
                                    quote(hard),
                      second_twice = "--disk " + quote(bare.file) + " --prove-keep " + quote(kept) + " --prove-keep " +
                                     quote(dir + "/./kept.img");
    struct Case {
        std::string disk, prove, with, env;
        const char* says;
        std::string more = "";   // more options, quoted
    };
    const Case cases[] = {
        {d.file, "qemu", "", "PATH=/nonexistent",
         "qemu-system-i386 is not installed: --prove needs it; install the package qemu-system-x86"},
        {d.file, "bochs", "", "PATH=/nonexistent", "install the package bochs"},
        {d.file, "dosbox", "", "PATH=/nonexistent", "install the package dosbox"},
        {d.file, "qemu", "-no-such-option", "", "QEMU exited with status 1 before the proof program reported: qemu-system-i386: -no-such-option"},
        {d.file, "bochs", "cylinders=70, heads=16, spt=63", "", "specified geometry doesn't fit on disk image"},
        {d.file, "bochs", "ata0-master: type=disk, path=c.img, mode=vpc", "", "not mode=vpc"},
        {d.file, "bochs", "ata0-master: type=disk, path=c.img, journal=x.img", "", "not \"journal=x.img\""},
        {d.file, "dosbox", "imgmount c c.img -size 512,63,16", "", "-size is not 512,SECTORS,HEADS,CYLINDERS"},
        {d.file, "dosbox", "imgmount c c.img", "", "without -size only when it holds whole cylinders"},
        {bare.file, "qemu", "", "", "ZEM.CFG"},
        {vhd, "dosbox", "", "", "not a dynamic VHD: make a raw copy with qemu-img convert -O raw"},
        // Bochs reads a VHD through its own reader.
        {vhd, "bochs", "ata0-master: type=disk, path=c.vhd, mode=flat", "", "as mode=vpc, not mode=flat"},
        {d.file, "dosbox", "", "", "itself, which --prove leaves as it was: keep the disk in another file", keep_self},
        {d.file, "bochs", "", "", "itself, which --prove leaves as it was: keep the disk in another file", keep_sym},
        {d.file, "qemu", "", "", "itself, which --prove leaves as it was: keep the disk in another file", second_hard},
        {d.file, "dosbox", "", "", "for two hard disks: give a file for each", second_twice},
        {d.file, "bochs", "", "", "--prove-keep is given 2 times for 1 hard disk: give it once for each hard disk",
         keep_two},
        {d.file, "qemu", "", "", "the file exists (a kept disk is never written over a file): name a new file",
         "--prove-keep " + quote(notes)},
        // A newline would add a line of the user's to the bochsrc.
        {d.file, "bochs", "heads=16\nata0-slave: type=disk, path=x.img", "",
         "--prove-with holds a control character (0Ah) at character 9: give the settings as one line"},
        {d.file, "dosbox", "imgmount c c.img\t-size 512,63,16,65", "", "a control character (09h) at character 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prove + " " + c.with + " " + c.env + " " + c.more);
        std::string before = snapshot(c.disk), before_bare = snapshot(bare.file);
        std::string dir = fixture::temp_dir();
        std::string cmd = (c.env.empty() ? "" : c.env + " ") + quote(ZEM_SETUP_EXE) + " --disk " + quote(c.disk) +
                          " --prove " + c.prove + (c.with.empty() ? "" : " --prove-with " + quote(c.with)) + " " +
                          c.more;
        int code = fixture::shell("{ " + cmd + " 2>" + quote(dir + "/err.txt") + "; }", &out);
        std::string err = fixture::read_text(dir + "/err.txt");
        EXPECT_EQ(code, 2) << out << err;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(fixture::same_bytes(c.disk, before)) << c.disk << " was written";
        EXPECT_TRUE(fixture::same_bytes(bare.file, before_bare)) << bare.file << " was written";
        EXPECT_FALSE(std::filesystem::exists(kept)) << "a disk was kept";
    }
    EXPECT_EQ(fixture::whole_file(notes), fixture::pattern(100, 4)) << "a file was kept over";
}

// An emulator that ends without the proof program's report (killed by the
// OOM killer, a broken install) is named in one line: how it ended, what it
// printed last (or that it printed nothing) and what to try; the temporary
// directory with the copy of the disk goes. Each emulator runs in the
// environment the program sets, whatever the caller's locale and display.
TEST(ProveRefuses, AnEmulatorThatEndsWithoutAReportIsNamedAndLeavesNothingBehind) {
    Disk d = new_disk("32M");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.file}, kInstallOne);
    ASSERT_EQ(r.code, 0) << r.err;
    struct Case {
        const char *target, *program, *script, *says;
    };
    const Case cases[] = {
        {"qemu", "qemu-system-i386", "exit 1",
         "QEMU exited with status 1 before the proof program reported, and printed nothing; try qemu-system-i386 "
         "-version"},
        {"bochs", "bochs", "echo starting; echo out of memory >&2; kill -KILL $$",
         "Bochs was ended by signal 9 (Killed) before the proof program reported: starting out of memory; try bochs"},
        {"dosbox", "dosbox", "kill -ABRT $$",
         "DOSBox was ended by signal 6 (Aborted) before the proof program reported, and printed nothing; try dosbox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string dir = fixture::temp_dir(), bin = dir + "/bin", tmp = dir + "/tmp", env = dir + "/env.txt", out;
        ASSERT_EQ(fixture::shell("mkdir " + quote(bin) + " " + quote(tmp) + " && printf '#!/bin/sh\\nenv > " + env +
                                     "\\n%s\\n' " + quote(c.script) + " > " + quote(bin + "/" + c.program) +
                                     " && chmod +x " + quote(bin + "/" + c.program),
                                 &out),
                  0)
            << out;
        std::string before = snapshot(d.file);
        int code = fixture::shell("{ TMPDIR=" + quote(tmp) + " LANG=de_DE.UTF-8 LC_ALL=en_US.UTF-8 DISPLAY=:99 PATH=" +
                                      quote(bin) + ":$PATH " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.file) +
                                      " --prove " + c.target + " 2>" + quote(dir + "/err.txt") + "; }",
                                  &out);
        std::string err = fixture::read_text(dir + "/err.txt");
        EXPECT_EQ(code, 2) << out << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR: " << fixture::run({"ls", "-R", tmp}, &out)
                                                    << out;
        EXPECT_TRUE(fixture::same_bytes(d.file, before)) << d.file << " was written";
        std::string seen = fixture::read_text(env);
        for (const char* want : {"LC_ALL=C\n", "LANG=C\n", "SDL_AUDIODRIVER=dummy\n"})
            EXPECT_NE(seen.find(want), std::string::npos) << want << " not in the emulator's environment:\n" << seen;
        EXPECT_EQ(seen.find("DISPLAY="), std::string::npos) << seen;
        EXPECT_NE(seen.find("TMPDIR=" + tmp + "/zemprove."), std::string::npos) << seen;
    }
}

// QEMU gets io_uring where the kernel offers it; a QEMU that the kernel
// refuses it (the real one, its io_uring_setup failed by strace) is run again
// without it, and the proof passes all the same.
TEST(ProveQemu, AQemuThatCannotUseIoUringIsRunAgainWithout) {
    Disk d = new_disk("32M");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.file}, kInstallOne);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string real, out;
    ASSERT_EQ(fixture::shell("sh -c 'command -v qemu-system-i386'", &real), 0);
    real.erase(real.find_last_not_of('\n') + 1);
    std::string dir = fixture::temp_dir(), bin = dir + "/bin", runs = dir + "/runs.txt";
    ASSERT_EQ(fixture::shell("mkdir " + quote(bin) + " && printf '#!/bin/sh\\necho \"$*\" >> " + runs +
                                 "\\nexec strace -f -qq -o /dev/null --seccomp-bpf -e trace=io_uring_setup -e "
                                 "inject=io_uring_setup:error=ENOSYS " +
                                 real + " \"$@\"\\n' > " + quote(bin + "/qemu-system-i386") + " && chmod +x " +
                                 quote(bin + "/qemu-system-i386"),
                             &out),
              0)
        << out;
    int code = fixture::shell("PATH=" + quote(bin) + ":$PATH " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.file) +
                                  " --prove qemu",
                              &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Result: every map writes exactly its image file"), std::string::npos) << out;
    std::string seen = fixture::read_text(runs);
    std::uint8_t params[120] = {};   // struct io_uring_params
    long ring = ::syscall(__NR_io_uring_setup, 1, params);
    if (ring >= 0) ::close(static_cast<int>(ring));
    if (ring >= 0) {
        // Two runs: with io_uring, refused, then without.
        std::size_t first = seen.find('\n');
        ASSERT_NE(first, std::string::npos) << seen;
        EXPECT_NE(seen.substr(0, first).find(",aio=io_uring"), std::string::npos) << seen;
        EXPECT_EQ(seen.substr(first + 1).find(",aio=io_uring"), std::string::npos) << seen;
    } else {
        EXPECT_EQ(seen.find(",aio=io_uring"), std::string::npos) << seen;
    }
    std::size_t shown = out.find("Emulator ");
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_EQ(out.find(",aio=io_uring", shown), std::string::npos) << "the report shows the run that was not used:\n"
                                                                   << out;
}

// An emulator that does not end is stopped at --prove-timeout, with every
// process it started (its whole process group).
TEST(ProveRefuses, AnEmulatorThatHangsIsStoppedWithItsChildren) {
    Disk d = new_disk("32M");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.file}, kInstallOne);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string dir = fixture::temp_dir(), bin = dir + "/bin", pid = dir + "/child.pid", out;
    ASSERT_EQ(fixture::shell("mkdir " + quote(bin) + " && printf '#!/bin/sh\\nsleep 600 &\\necho $! > " + pid +
                             "\\nwait\\n' > " + quote(bin + "/dosbox") + " && chmod +x " + quote(bin + "/dosbox"),
                             &out),
              0)
        << out;
    auto start = std::chrono::steady_clock::now();
    int code = fixture::shell("PATH=" + quote(bin) + ":$PATH " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.file) +
                                  " --prove dosbox --prove-timeout 2",
                              &out);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("DOSBox did not end within 2 seconds and was stopped"), std::string::npos) << out;
    EXPECT_LT(seconds, 60) << "a hang, not an answer";
    std::string child = fixture::read_text(pid);
    ASSERT_FALSE(child.empty());
    // Killed, it is gone or a zombie that its new parent has not reaped yet.
    std::string state;
    fixture::shell("ps -o stat= -p " + child, &state);
    EXPECT_TRUE(state.empty() || state[0] == 'Z') << "the emulator's child " << child << " still runs: " << state;
}

// A signal while the emulator runs (Ctrl+C, a kill) ends --prove by that
// signal, but only after the emulator's process group and the temporary
// copies of the disk are gone.
TEST(ProveRefuses, ASignalStopsTheEmulatorAndRemovesTheCopies) {
    Disk d = new_disk("32M");
    fixture::SetupRun r = fixture::run_setup({"--disk", d.file}, kInstallOne);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string before = snapshot(d.file);
    std::string dir = fixture::temp_dir(), bin = dir + "/bin", tmp = dir + "/tmp", pid = dir + "/child.pid", out;
    ASSERT_EQ(fixture::shell("mkdir " + quote(bin) + " " + quote(tmp) + " && printf '#!/bin/sh\\nsleep 600 &\\necho $! > " +
                             pid + "\\nwait\\n' > " + quote(bin + "/dosbox") + " && chmod +x " + quote(bin + "/dosbox"),
                             &out),
              0)
        << out;
    // The emulator is waited for (up to 60 s), then the program is sent SIGTERM.
    fixture::shell("{ TMPDIR=" + quote(tmp) + " PATH=" + quote(bin) + ":$PATH " + quote(ZEM_SETUP_EXE) + " --disk " +
                       quote(d.file) + " --prove dosbox & z=$!; for i in $(seq 600); do [ -s " + quote(pid) +
                       " ] && break; sleep 0.1; done; kill -TERM $z; wait $z; echo status=$?; }",
                   &out);
    EXPECT_NE(out.find("--prove stopped by signal 15"), std::string::npos) << out;
    EXPECT_NE(out.find("status=143"), std::string::npos) << out;   // ended by SIGTERM
    std::string child = fixture::read_text(pid), state;
    ASSERT_FALSE(child.empty());
    fixture::shell("ps -o stat= -p " + child, &state);
    EXPECT_TRUE(state.empty() || state[0] == 'Z') << "the emulator's child " << child << " still runs: " << state;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the copies were left in " << tmp;
    EXPECT_TRUE(fixture::same_bytes(d.file, before)) << d.file << " was written";
}

// ---------------------------------------------------------------------------
// The default map, Installed with no target, on disks made the usual way on
// Linux: a partition table by sfdisk or by fdisk (its CHS fields in 255 heads
// and 63 sectors whatever the disk's size), then mkfs.fat --offset with or
// without -g; and disks whose own fields are no BIOS's geometry (below).
// Each BIOS that reports the default map's geometry takes the map; where a
// BIOS reports another, the geometry line names its target and the map made
// with that target passes there.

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
        cmd += "printf 'o\\nn\\np\\n1\\n" + std::to_string(parts[0].start) + "\\n+" +
               std::to_string(parts[0].kb * 2 - 1) + "\\nt\\n6\\nw\\n' | fdisk -c=dos " + f + " >/dev/null";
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
    scatter(m, 24);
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
    // A table and boot sector that agree on 8 heads and 32 sectors: SeaBIOS,
    // Bochs and the dosbox target's line use 16/63 for this disk (its
    // partition does not end on a cylinder boundary, so QEMU guesses no
    // geometry from the table), and so does the map.
    {"MkfsTable8x32", mkfs_8x32, kInstallOne.c_str()},
};

// The BIOS's geometry is the one it reports to the proof program (AH=08h):
// QEMU's SeaBIOS as QEMU guesses it, Bochs's with translation=auto (the
// bochs target), DOSBox's the -size of the imgmount line the dosbox target
// prints (what --prove dosbox mounts without --prove-with).
class DefaultMap : public ::testing::TestWithParam<std::tuple<Case, Emulator>> {};

TEST_P(DefaultMap, PassesWhereTheBiosUsesItsGeometryElseTheLineNamesTheTargetThatDoes) {
    auto [c, e] = GetParam();
    Disk made = c.make(), disk = copy_of(made);
    Installed in = install(disk, "", c.keys);
    ASSERT_FALSE(in.list.empty()) << in.err;
    bool second = !disk.second.empty();
    pc::Geometry used = used_geometry(in.err, second ? "81h" : "80h");
    ASSERT_NE(used.heads, 0u) << in.err;
    Proved p = prove(e, in, "");
    ASSERT_TRUE(p.code == 0 || p.code == 4) << p.describe();
    pc::Geometry theirs = reported(p, second);
    EXPECT_EQ(theirs, expected_report(e, disk)) << p.describe();
    bool same = used.heads == theirs.heads && used.sectors == theirs.sectors;
    std::vector<std::string> found = problems(in, p);
    bool passed = p.code == 0 && found.empty();
    std::printf("default map %u/%u/%u, %s %u/%u/%u: %s\n", used.cylinders, used.heads, used.sectors, target_of(e),
                theirs.cylinders, theirs.heads, theirs.sectors,
                passed ? "passes"
                       : ("fails, " + std::to_string(failed_fragments(p).size()) + " fragments; " +
                          ::testing::PrintToString(found))
                             .c_str());
    if (same) {
        EXPECT_EQ(p.code, 0) << p.describe();
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found) << "\n" << in.err;
        return;
    }
    // --prove's verdict and the disk it left say the same.
    EXPECT_EQ(p.code == 0, found.empty()) << p.describe() << ::testing::PrintToString(found);
    std::string option = "--disk '" + (second ? disk.second : disk.file) + "," + target_of(e) + "'";
    EXPECT_NE(in.err.find(option), std::string::npos) << "the geometry line does not name " << option << ":\n" << in.err;
    expect_proven(e, install(made, target_of(e), c.keys));
}

// A row per BIOS that --prove runs.
const Emulator kBioses[] = {Emulator::Qemu, Emulator::Bochs, Emulator::Dosbox};

INSTANTIATE_TEST_SUITE_P(Linux, DefaultMap,
                         ::testing::Combine(::testing::ValuesIn(kLinuxDisks), ::testing::ValuesIn(kBioses)),
                         case_name);

// The files the default-map disks hold: one of 9 MB first, then files of
// 40000 bytes of which every other one is deleted.
void fill(const std::string& raw, std::uint32_t start) {
    std::string m = fixture::mtools_image(raw, start);
    put_file(m, "/FIRST.DAT", 9 << 20, 9);
    scatter(m, 24);
}

// 300 MB partitioned by fdisk in its DOS cylinder mode with 64 heads and 32
// sectors, and formatted in them: table and boot sector agree on a geometry
// that neither SeaBIOS (which keeps a table's only up to 16 heads) nor
// Bochs reports.
Disk fdisk_64x32() {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 32;
    std::string out, f = quote(d.file);
    EXPECT_EQ(fixture::shell("truncate -s 300M " + f + " && printf 'o\\nn\\np\\n1\\n\\n\\nt\\n6\\nw\\n' | fdisk -c=dos "
                             "-u=cylinders -H 64 -S 32 " + f + " >/dev/null 2>&1 && mkfs.fat -F 16 -g 64/32 --offset 32 " +
                                 f + " 307184 >/dev/null",
                             &out),
              0)
        << out;
    fill(d.file, d.start);
    return d;
}

// 1 GB partitioned by sfdisk, the boot sector in 16/63, and the table's CHS
// fields replaced by the three bytes `chs` (octal escapes for printf): maxed
// out (1023/254/63) or zero.
Disk table_chs_1g(const std::string& chs) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 2048;
    std::string out, f = quote(d.file);
    EXPECT_EQ(fixture::shell("truncate -s 1G " + f + " && echo 'start=2048, type=06' | sfdisk -q " + f +
                                 " && mkfs.fat -F 16 -s 64 -g 16/63 --offset 2048 " + f + " >/dev/null && for at in " +
                                 std::to_string(0x1BF) + " " + std::to_string(0x1C3) + "; do printf '" + chs +
                                 "' | dd of=" + f + " bs=1 seek=$at conv=notrunc status=none; done",
                             &out),
              0)
        << out;
    fill(d.file, d.start);
    return d;
}

// A VHD of 64 MB by qemu-img (footer 8 heads and 17 sectors), partitioned by
// sfdisk (255/63 in its CHS fields) and formatted with mkfs.fat -g 8/17: the
// footer and the boot sector agree.
Disk footer_vhd(const std::string& subformat) {
    Disk d;
    std::string dir = fixture::temp_dir(), raw = dir + "/raw.img", out;
    d.file = dir + "/disk.vhd";
    d.format = "vpc";
    d.start = 2048;
    EXPECT_EQ(fixture::shell("truncate -s 64M " + quote(raw) + " && echo 'start=2048, type=06' | sfdisk -q " + quote(raw) +
                                 " && mkfs.fat -F 16 -g 8/17 --offset 2048 " + quote(raw) + " >/dev/null",
                             &out),
              0)
        << out;
    fill(raw, d.start);
    EXPECT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=" + subformat, raw, d.file},
                             &out),
              0)
        << out;
    return d;
}

// The disks where fields the image agrees on are no BIOS's, where the BIOSes
// disagree, and VHDs at their footer's geometry, on the two BIOSes the
// default follows.
const Case kBiosClasses[] = {
    {"Fdisk300MCylinders64x32", fdisk_64x32, kInstallOne.c_str()},
    {"Boot16x63Under1GTableMaxedOut", [] { return table_chs_1g("\\376\\377\\377"); }, kInstallOne.c_str()},
    {"Boot16x63Under1GTableZeroed", [] { return table_chs_1g("\\0\\0\\0"); }, kInstallOne.c_str()},
    {"FooterVhdFixed", [] { return footer_vhd("fixed"); }, kInstallOne.c_str()},
    {"FooterVhdDynamic", [] { return footer_vhd("dynamic"); }, kInstallOne.c_str()},
    // A footer of 4/17 under a new disk's 16/63: Bochs reads the footer,
    // SeaBIOS the table; the map is LBA-assist's and names the bochs target.
    {"QemuImgVhdOfNewDisk", [] { return vhd_disk("fixed"); }, kInstallOne.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Classes, DefaultMap,
                         ::testing::Combine(::testing::ValuesIn(kBiosClasses),
                                            ::testing::Values(Emulator::Qemu, Emulator::Bochs)),
                         case_name);

}  // namespace

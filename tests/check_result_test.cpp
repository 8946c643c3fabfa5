// Checking the result of Install: --inspect, --verify and --picture, run as
// the built program on images made by mkfs.fat and changed by mtools, with
// mshowfat as the independent reader of the image files' chains.
#include "host/checks/check.h"
#include "platform/disks/disks.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"
#include "system/system.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

using nlohmann::json;

namespace {

using fixture::quote;

using fixture::read_text;

// zemsetup with standard input from /dev/null, its output and errors apart,
// in a directory of its own.
struct Outcome : fixture::Ran {
    json doc() const { return json::parse(out); }
};
Outcome zemsetup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZEM_SETUP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return {fixture::run_apart(argv, fixture::temp_dir())};
}

using Disk = fixture::FatDisk;
using fixture::clusters;
using fixture::get_file;
using fixture::move_image_file;
using fixture::put_bytes;
using fixture::put_file;

Disk make_disk(std::uint32_t kb = 32 * 1024) { return fixture::make_fat_disk(kb); }

// Free space in pieces: files copied, then every other one deleted.
void scatter_free_space(const Disk& d, int files, std::size_t size) {
    for (int i = 0; i < files; ++i) put_file(d, "/F" + std::to_string(i), size + 1536 * (i % 5), i);
    for (int i = 0; i < files; i += 2)
        ASSERT_EQ(fixture::mtools("mdel -i " + quote(d.m()) + " ::/F" + std::to_string(i)), 0);
}

// The disk sectors of a file, in order, from its mshowfat chain.
std::vector<std::uint32_t> file_sectors(const Disk& d, const std::string& dos) {
    dfix::Fs fs = d.fs();
    std::vector<std::uint32_t> out;
    for (std::uint32_t c : clusters(d, dos))
        for (std::uint32_t s = 0; s < fs.spc; ++s) out.push_back(d.start + fs.cluster_sector(c) + s);
    return out;
}

std::uint32_t lba_of(const fixture::Fragment& f, std::uint32_t heads, std::uint32_t spt) {
    std::uint32_t cyl = (f.cx >> 8) | (f.cx & 0xC0) << 2, sec = f.cx & 0x3F, head = f.dx >> 8;
    return (cyl * heads + head) * spt + sec - 1;
}

// The first stored fragment whose sectors, decoded with heads/spt, are not
// the file's sectors at its place in the file; -1 when all are.
int first_off_fragment(const std::vector<fixture::Fragment>& map, const std::vector<std::uint32_t>& sectors,
                       std::uint32_t heads, std::uint32_t spt) {
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < map.size(); ++k) {
        std::uint32_t lba = lba_of(map[k], heads, spt);
        for (std::uint32_t j = 0; j < map[k].sectors; ++j)
            if (at + j >= sectors.size() || sectors[at + j] != lba + j) return static_cast<int>(k);
        at += map[k].sectors;
    }
    return -1;
}

fixture::Config config(const Disk& d) { return {get_file(d, "/ZEM.CFG")}; }

const std::string kInstall1 = "Space Alt+I Enter Enter Esc";
const std::string kInstall2 = "Space Down Enter '2' Enter Alt+I Enter Enter Esc";

// Install on the disk, in the geometry of `disk` ("FILE,C/H/S"; "" for the
// default).
void install(const Disk& d, const std::string& keys, const std::string& disk = "") {
    fixture::SetupRun r = fixture::run_setup({"--disk", disk.empty() ? d.img : disk}, keys);
    ASSERT_EQ(r.code, 0) << r.out;
}

}  // namespace

// After a fresh Install the fragment table is the files' chains as mshowfat
// reads them, every map verifies, and neither check changes a byte.
TEST(Inspect, AFreshInstallMatchesMshowfatAndVerifies) {
    struct Case {
        const char* what;
        std::string keys;
        std::vector<std::string> files;
        bool scattered;
    };
    const Case cases[] = {
        {"one image file", kInstall1, {"/ZEM1.IMG"}, false},
        {"two image files in fragmented free space", kInstall2, {"/ZEM1.IMG", "/ZEM2.IMG"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = make_disk();
        if (c.scattered) scatter_free_space(d, 40, 20000);
        install(d, c.keys);
        fixture::Config cfg = config(d);
        std::vector<std::uint8_t> before = fixture::whole_file(d.img);

        Outcome text = zemsetup({"--disk", d.img, "--inspect"});
        EXPECT_EQ(text.code, 0) << text.out << text.err;
        EXPECT_NE(text.out.find("Result: every map matches its image file"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("\x1b["), std::string::npos) << "colours on a pipe";

        Outcome r = zemsetup({"--disk", d.img, "--inspect", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        json doc = r.doc();
        EXPECT_EQ(doc["status"], "ok");
        EXPECT_EQ(doc["options"]["image_files"], c.files.size());
        EXPECT_EQ(doc["disks"][0]["geometry"]["heads"], 16);
        ASSERT_EQ(doc["images"].size(), c.files.size());
        for (std::size_t n = 0; n < c.files.size(); ++n) {
            SCOPED_TRACE(c.files[n]);
            const json& im = doc["images"][n];
            EXPECT_EQ(im["status"], "ok") << im["detail"];
            // The chain, as runs of clusters, is mshowfat's.
            std::vector<std::uint32_t> chain;
            for (const json& run : im["clusters"])
                for (std::uint32_t i = 0; i < run["count"].get<std::uint32_t>(); ++i)
                    chain.push_back(run["first"].get<std::uint32_t>() + i);
            EXPECT_EQ(chain, clusters(d, c.files[n]));
            // Each row is the stored fragment, decoded to the sectors mshowfat's
            // chain puts at that place in the file.
            std::vector<fixture::Fragment> map = cfg.map(static_cast<int>(n + 1));
            std::vector<std::uint32_t> sectors = file_sectors(d, c.files[n]);
            ASSERT_EQ(im["fragments"].size(), map.size());
            std::uint32_t at = 0;
            for (std::size_t k = 0; k < map.size(); ++k) {
                const json& f = im["fragments"][k];
                EXPECT_EQ(f["cx"], map[k].cx);
                EXPECT_EQ(f["dx"], map[k].dx);
                EXPECT_EQ(f["count"], map[k].sectors);
                EXPECT_EQ(f["lba"], sectors[at]) << "fragment " << k;
                EXPECT_EQ(f["partition_lba"], sectors[at] - d.start);
                EXPECT_EQ(f["file_first"], at);
                EXPECT_EQ(f["status"], "ok");
                at += map[k].sectors;
            }
            EXPECT_EQ(first_off_fragment(map, sectors, d.heads, d.spt), -1);
        }

        Outcome v = zemsetup({"--disk", d.img, "--verify", "--json"});
        ASSERT_EQ(v.code, 0) << v.out << v.err;
        json vd = v.doc();
        EXPECT_EQ(vd["verify"]["status"], "ok");
        EXPECT_TRUE(vd["verify"]["outside"].empty());
        EXPECT_EQ(vd["verify"]["sectors_written"], 1536 * c.files.size());
        EXPECT_TRUE(fixture::whole_file(d.img) == before) << "the image changed";
    }
}

// A defragmenter moved ZEM1.IMG after Install: the first fragment that no
// longer lands on the file is named, by inspect and by verify, which also
// names what the stale map writes over.
TEST(Inspect, AnImageFileMovedAfterInstallIsNamedAtItsFirstStaleFragment) {
    Disk d = make_disk();
    install(d, kInstall1);
    std::vector<fixture::Fragment> map = config(d).map(1);
    move_image_file(d);
    int first = first_off_fragment(map, file_sectors(d, "/ZEM1.IMG"), d.heads, d.spt);
    ASSERT_GE(first, 0) << "the move left the file where it was";
    std::vector<std::uint8_t> before = fixture::whole_file(d.img);

    Outcome text = zemsetup({"--disk", d.img, "--inspect"});
    EXPECT_EQ(text.code, front::kExitMapWrong) << text.out << text.err;
    EXPECT_NE(text.out.find("check      moved: fragment " + std::to_string(first) + ": "), std::string::npos) << text.out;

    json im = zemsetup({"--disk", d.img, "--inspect", "--json"}).doc()["images"][0];
    EXPECT_EQ(im["status"], "moved");
    for (int k = 0; k < first; ++k) EXPECT_EQ(im["fragments"][k]["status"], "ok") << k;
    EXPECT_EQ(im["fragments"][first]["status"], "moved");

    Outcome v = zemsetup({"--disk", d.img, "--verify", "--json"});
    EXPECT_EQ(v.code, front::kExitMapWrong) << v.err;
    json vi = v.doc()["verify"]["images"][0];
    for (int k = 0; k < first; ++k) EXPECT_EQ(vi["fragments"][k]["status"], "ok") << k;
    EXPECT_EQ(vi["fragments"][first]["status"], "differs");
    EXPECT_EQ(vi["detail"].get<std::string>().rfind("fragment " + std::to_string(first) + ": ", 0), 0u) << vi["detail"];
    // The stale map writes over SECOND.DAT, which took the file's old place.
    std::string outside = v.doc()["verify"]["outside"].dump();
    EXPECT_NE(outside.find("SECOND.DAT"), std::string::npos) << outside;
    EXPECT_TRUE(fixture::whole_file(d.img) == before) << "the image changed";
}

// A map is only good for the BIOS geometry it was made with: verified with
// another one it fails at the first fragment that geometry moves, and
// inspect names the geometry the map was made for.
TEST(Verify, AGeometryOtherThanInstallsFailsAtTheFirstFragmentItMoves) {
    Disk d = make_disk();
    scatter_free_space(d, 30, 30000);
    install(d, kInstall1);
    std::vector<fixture::Fragment> map = config(d).map(1);
    std::vector<std::uint32_t> sectors = file_sectors(d, "/ZEM1.IMG");
    const std::uint32_t heads = 4, spt = 32;
    int first = first_off_fragment(map, sectors, heads, spt);
    ASSERT_GE(first, 0);
    std::string disk = d.img + ",600/4/32";

    Outcome v = zemsetup({"--disk", disk, "--verify", "--json"});
    EXPECT_EQ(v.code, front::kExitMapWrong) << v.err;
    json vi = v.doc()["verify"]["images"][0];
    for (int k = 0; k < first; ++k) EXPECT_EQ(vi["fragments"][k]["status"], "ok") << k;
    EXPECT_NE(vi["fragments"][first]["status"], "ok");
    EXPECT_EQ(vi["detail"].get<std::string>().rfind("fragment " + std::to_string(first) + ": ", 0), 0u) << vi["detail"];

    Outcome i = zemsetup({"--disk", disk, "--inspect", "--json"});
    EXPECT_EQ(i.code, front::kExitMapWrong);
    json im = i.doc()["images"][0];
    EXPECT_EQ(im["status"], "geometry");
    EXPECT_EQ(im["matching_geometry"], json({{"heads", 16}, {"sectors", 63}}));
    EXPECT_EQ(im["fragments"][first]["status"], "geometry");
    // With Install's own geometry given, the same map verifies.
    std::uint32_t cylinders = (d.start + d.fs().total + 16 * 63 - 1) / (16 * 63);
    EXPECT_EQ(zemsetup({"--disk", d.img + "," + std::to_string(cylinders) + "/16/63", "--verify"}).code, 0);
}

// A map made for 64 heads, checked under the targets of 16-head BIOSes: the
// run's BIOS refuses the first fragment on a head past 15 with status 04h,
// and the report adds what the target's BIOS does with that call: SeaBIOS
// refuses it with 01h (as the proof on QEMU sees it), DOSBox takes it
// linearly and writes elsewhere (as the proof on DOSBox sees it). Under
// --inspect the target's line is printed with the disk.
TEST(Verify, ARefusedCallSaysWhatTheTargetsBiosDoesWithIt) {
    // sfdisk's table of 255 heads: both targets give this disk 16/63.
    Disk d;
    d.dir = fixture::temp_dir();
    d.img = d.dir + "/sf.img";
    d.start = 2048;
    std::string out;
    ASSERT_EQ(fixture::shell("truncate -s 64M " + quote(d.img) + " && echo 'start=2048, type=06' | sfdisk -q " +
                                 quote(d.img) + " && mkfs.fat -F 16 --offset 2048 " + quote(d.img) + " >/dev/null",
                             &out),
              0)
        << out;
    scatter_free_space(d, 30, 30000);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img + ",64/64/32"}, kInstall1);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<fixture::Fragment> map = config(d).map(1);
    std::size_t first = 0;
    while (first < map.size() && (map[first].dx >> 8) < 16) ++first;
    ASSERT_LT(first, map.size()) << "no fragment on a head past 15";
    const fixture::Fragment& f = map[first];
    std::uint32_t dosbox_lba = lba_of(f, 16, 63);
    struct {
        const char* target;
        std::string says;
    } cases[] = {
        {"qemu", "failed with status 04h (sector not found); SeaBIOS (the target qemu) refuses it too, with status 01h"},
        {"dosbox", "failed with status 04h (sector not found); DOSBox's BIOS (the target dosbox) does not refuse it: it "
                   "counts the head and sector on past the geometry's and writes LBA " +
                       std::to_string(dosbox_lba) + "-" + std::to_string(dosbox_lba + f.sectors - 1) + " ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Outcome v = zemsetup({"--disk", d.img + "," + c.target, "--verify"});
        EXPECT_EQ(v.code, front::kExitMapWrong) << v.err;
        std::size_t at = v.out.find("\n" + std::string(first < 10 ? 6 : 5, ' ') + std::to_string(first) + "  sectors");
        ASSERT_NE(at, std::string::npos) << v.out;
        std::string line = v.out.substr(at + 1, v.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
    // A fragment on a lower head that 16/63 puts before the partition: the
    // run's BIOS keeps out of it, a BIOS writes there.
    std::uint32_t lba0 = lba_of(map[0], 16, 63);
    ASSERT_LE(lba0 + map[0].sectors, 2048u) << "fragment 0 is no longer before the partition in 16/63";
    Outcome v = zemsetup({"--disk", d.img + ",dosbox", "--verify"});
    EXPECT_NE(v.out.find("      0  sectors 0-" + std::to_string(map[0].sectors - 1)), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("failed with status 03h (write-protected); this run's BIOS writes only inside the partitions, "
                         "a BIOS does not refuse it: it writes LBA " + std::to_string(lba0) + "-" +
                         std::to_string(lba0 + map[0].sectors - 1) + " (outside the partitions of disk 80h)"),
              std::string::npos)
        << v.out;

    Outcome i = zemsetup({"--disk", d.img + ",dosbox", "--inspect"});
    EXPECT_NE(i.out.find("  target     in DOSBox, mount the image with: imgmount c " + d.img + " -size 512,63,16,"),
              std::string::npos)
        << i.out;
}

// A ZEM.CFG that Install cannot have written: a message that says what was
// found, exit 2, nothing changed.
TEST(Inspect, AConfigurationFileThatCannotBeARecordIsRefused) {
    Disk d = make_disk();
    install(d, kInstall1);
    std::vector<std::uint8_t> good = config(d).bytes;
    ASSERT_GT(good.size(), 91u);
    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    struct Case {
        const char* what;
        bool missing;
        std::vector<std::uint8_t> bytes;
        const char* says;
    };
    const Case cases[] = {
        {"missing", true, {}, "C:\\ZEM.CFG not found"},
        {"empty", false, {}, "is empty"},
        {"shorter than its header", false, std::vector<std::uint8_t>(good.begin(), good.begin() + 50), "truncated: 50 bytes"},
        {"cut inside its map", false, std::vector<std::uint8_t>(good.begin(), good.end() - 3), "is truncated"},
        {"garbage", false, fixture::pattern(700, 77), "not a ZEM configuration"},
        {"a size beyond the record", false, with(0, {0x00, 0x20}), "size field says 8192"},
        {"seven image files", false, with(6, {7}), "names 7 image files"},
        {"a fragment count that disagrees with f1_mapsize", false, with(91, {0xFF, 0x00}), "map 1 does not fit"},
        {"a path without its end", false, with(7, std::vector<std::uint8_t>(40, 'A')), "not terminated"},
    };
    std::vector<std::uint8_t> before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.missing)
            ASSERT_EQ(fixture::mtools("mdel -i " + quote(d.m()) + " ::/ZEM.CFG"), 0);
        else
            put_bytes(d, "/ZEM.CFG", c.bytes);
        before = fixture::whole_file(d.img);
        for (const char* mode : {"--inspect", "--verify"}) {
            Outcome r = zemsetup({"--disk", d.img, mode});
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("zemsetup: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        Outcome j = zemsetup({"--disk", d.img, "--inspect", "--json"});
        EXPECT_EQ(j.code, 2);
        EXPECT_EQ(j.doc()["status"], "unusable");
        EXPECT_TRUE(fixture::whole_file(d.img) == before) << "the image changed";
    }
}

// Every record made from a good one by changing bytes is either checked or
// refused, without a read outside the record (the sanitiser run watches).
// The 400 records are checked in four test cases, every fourth in each, so
// that they run side by side.
class MutatedRecords : public ::testing::TestWithParam<int> {};

TEST_P(MutatedRecords, AreCheckedOrRefusedInsideTheRecord) {
    const int shard = GetParam();
    Disk d = make_disk();
    install(d, "Space Down Enter '2' Enter Alt+I Enter Enter Esc");
    std::vector<std::uint8_t> good = config(d).bytes;
    pc::AttachOptions how;
    how.overlay = true;   // ZEM.CFG is rewritten in memory only
    std::string error;
    ASSERT_TRUE(pc::attach_image(d.img, how, error)) << error;
    ASSERT_TRUE(pc::set_current_directory("C:\\", error)) << error;
    std::uint32_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int checked = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> b = good;
        if (round % 7 == 0) b.resize(next() % (good.size() + 40), static_cast<std::uint8_t>(next()));
        for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n && !b.empty(); ++k) {
            // Mostly the header and the map counts, where the decoding decides.
            std::size_t at = next() % 3 ? next() % std::min<std::size_t>(b.size(), 100) : next() % b.size();
            b[at] = static_cast<std::uint8_t>(next());
        }
        if (round % 4 != shard) continue;
        DosFile* f = dos_fopen("ZEM.CFG", "wb");
        ASSERT_NE(f, nullptr);
        if (!b.empty()) {
            ASSERT_EQ(dos_fwrite(b.data(), b.size(), 1, f), 1u);
        }
        ASSERT_EQ(dos_fclose(f), 0);
        front::Inspection in;
        std::string why;
        if (front::inspect(in, why)) {
            ++checked;
            ASSERT_EQ(in.images.size(), in.record.num_of_files);
            for (const front::ImageCheck& im : in.images) EXPECT_LE(im.fragments.size(), kMaxFragments);
            front::inspection_text(in);
            front::inspection_json(in, nullptr);
            front::picture_svg(in);
        } else {
            ++refused;
            EXPECT_EQ(why.rfind("C:\\ZEM.CFG ", 0), 0u) << why;
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Inspect, MutatedRecords, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return "Quarter" + std::to_string(i.param + 1); });

// Each way a stored fragment can miss its file is named at that fragment:
// records changed from the one Install wrote, checked in this process over
// an overlay, on a disk of more than 1024 cylinders.
TEST(Inspect, EachKindOfDifferenceIsNamedAtItsFragment) {
    Disk d = make_disk(600 * 1024);   // 1220 cylinders of 16 heads and 63 sectors, as the disk was made
    pc::Geometry made{1220, 16, 63};
    install(d, kInstall1, d.img + ",1220/16/63");
    const std::vector<std::uint8_t> good = config(d).bytes;
    const std::vector<fixture::Fragment> map = config(d).map(1);
    ASSERT_GE(map.size(), 4u);
    auto frag_at = [](unsigned k) { return 91 + 2 + 6 * k; };
    auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const unsigned last = static_cast<unsigned>(map.size() - 1);
    struct Case {
        const char* what;
        unsigned fragment;            // where the change is made
        unsigned cx, dx, count;       // the fragment's new registers and length
        const char* status;           // of that fragment and of the file
        const char* says;
    };
    const fixture::Fragment& f1 = map[1];
    const Case cases[] = {
        {"the registers of another fragment", 2, f1.cx, f1.dx, map[2].sectors, "overlap", "with fragment 1"},
        {"a BIOS drive that is not attached", 1, f1.cx, (f1.dx & 0xFF00u) | 0x82, f1.sectors, "drive", "82h"},
        {"sector 0, which no track has", 1, f1.cx & 0xFFC0u, f1.dx, f1.sectors, "geometry", "outside this run's geometry"},
        {"a head the disk does not have", 1, f1.cx, (20u << 8) | 0x80, f1.sectors, "geometry", "outside"},
        // Cylinder 1023, head 15, sector 60: the run goes on into cylinder 1024.
        {"a run past cylinder 1023", 1, 0xFF00u | 0xC0 | 60, (15u << 8) | 0x80, f1.sectors, "cylinder", "cylinder 1024"},
        {"a run longer than the file", last, map[last].cx, map[last].dx, map[last].sectors + 8u, "truncated",
         "has only"},
        {"no sectors", 1, f1.cx, f1.dx, 0, "empty", "no sectors"},
    };
    pc::AttachOptions how;
    how.overlay = true;
    how.given = &made;
    std::string error;
    ASSERT_TRUE(pc::attach_image(d.img, how, error)) << error;
    ASSERT_TRUE(pc::set_current_directory("C:\\", error)) << error;
    auto check = [](const std::vector<std::uint8_t>& bytes, front::Inspection& in) {
        DosFile* f = dos_fopen("ZEM.CFG", "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dos_fwrite(bytes.data(), bytes.size(), 1, f), 1u);
        ASSERT_EQ(dos_fclose(f), 0);
        std::string why;
        ASSERT_TRUE(front::inspect(in, why)) << why;
    };
    {
        front::Inspection in;
        check(good, in);
        EXPECT_TRUE(in.ok()) << in.images[0].detail;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> b = good;
        put16(b, frag_at(c.fragment), c.cx);
        put16(b, frag_at(c.fragment) + 2, c.dx);
        put16(b, frag_at(c.fragment) + 4, c.count);
        front::Inspection in;
        check(b, in);
        const front::ImageCheck& im = in.images[0];
        EXPECT_FALSE(in.ok());
        EXPECT_STREQ(front::status_name(im.status), c.status) << im.detail;
        EXPECT_EQ(im.detail.rfind("fragment " + std::to_string(c.fragment) + ": ", 0), 0u) << im.detail;
        EXPECT_NE(im.detail.find(c.says), std::string::npos) << im.detail;
        for (unsigned k = 0; k < c.fragment; ++k) EXPECT_EQ(im.fragments[k].status, front::MapStatus::Ok) << k;
    }
    {
        // The map ends short of the file: the last sectors would never be saved.
        std::vector<std::uint8_t> b = good;
        put16(b, frag_at(last) + 4, map[last].sectors - 4u);
        front::Inspection in;
        check(b, in);
        EXPECT_EQ(in.images[0].status, front::MapStatus::Gap) << in.images[0].detail;
        EXPECT_NE(in.images[0].detail.find("covers 1532 of the file's 1536 sectors"), std::string::npos)
            << in.images[0].detail;
    }
    {
        // The image file is gone.
        ASSERT_EQ(setfa(0, "C:\\ZEM1.IMG"), 0);   // as Uninstall does
        ASSERT_EQ(dos_remove("C:\\ZEM1.IMG"), 0);
        front::Inspection in;
        check(good, in);
        EXPECT_EQ(in.images[0].status, front::MapStatus::Missing);
        EXPECT_NE(in.images[0].detail.find("C:\\ZEM1.IMG is not on the disk"), std::string::npos) << in.images[0].detail;
    }
}

// The user's image is never opened for writing by the checks: the kernel
// reports every close of the file, and none after a write access.
TEST(Verify, TheImageFileIsNeverOpenedForWriting) {
    Disk d = make_disk();
    install(d, kInstall1);
    std::vector<std::uint8_t> before = fixture::whole_file(d.img);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, d.img.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY), 0);
    ASSERT_EQ(zemsetup({"--disk", d.img, "--verify"}).code, 0);
    ASSERT_EQ(zemsetup({"--disk", d.img, "--inspect", "--picture", fixture::temp_dir() + "/m.svg"}).code, 0);
    int opened = 0, closed_after_write = 0, modified = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            opened += (e->mask & IN_OPEN) ? 1 : 0;
            closed_after_write += (e->mask & IN_CLOSE_WRITE) ? 1 : 0;
            modified += (e->mask & IN_MODIFY) ? 1 : 0;
            p += sizeof(inotify_event) + e->len;
        }
    close(fd);
    EXPECT_GT(opened, 0) << "the watch saw nothing";
    EXPECT_EQ(closed_after_write, 0);
    EXPECT_EQ(modified, 0);
    EXPECT_TRUE(fixture::whole_file(d.img) == before);
}

// The picture of a fragmented two-file Install is valid SVG whose cells show
// the image files where mshowfat puts them, and it renders.
TEST(Picture, AFragmentedTwoFileInstallParsesAndRenders) {
    ASSERT_EQ(fixture::run({"rsvg-convert", "--version"}), 0) << "rsvg-convert (librsvg2-bin) is needed and is missing";
    struct Case {
        const char* what;
        std::uint32_t kb;
        bool cylinder_1024;   // inside the partition with 16 heads and 63 sectors
        bool marks_in_rows;   // rows of several cylinders: marks where each begins
        const char* unseen;   // a kind the partition holds that no cell shows, or nullptr
    };
    const Case cases[] = {{"32 MB", 32 * 1024, false, true, "root directory"},
                          {"600 MB", 600 * 1024, true, true, "FAT copies"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = make_disk(c.kb);
        scatter_free_space(d, 30, c.kb > 100000 ? 40000 : 20000);
        // In the geometry the disk was made in: 16 heads and 63 sectors.
        std::string disk = d.img + (c.kb > 100000 ? ",1220/16/63" : "");
        install(d, kInstall2, disk);
        std::string svg = fixture::temp_dir() + "/map.svg";
        Outcome r = zemsetup({"--disk", disk, "--picture", svg});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string wrote = "zemsetup: wrote " + svg + ", the block map of drive C: with ZEM1.IMG and ZEM2.IMG\n";
        EXPECT_EQ(r.out, wrote);
        // Beside JSON the line goes to standard error, and the JSON stays whole.
        Outcome j = zemsetup({"--disk", disk, "--inspect", "--json", "--picture", svg});
        ASSERT_EQ(j.code, 0) << j.err;
        EXPECT_EQ(j.doc()["status"], "ok");
        EXPECT_EQ(j.err, wrote);

        pugi::xml_document doc;
        pugi::xml_parse_result parsed = doc.load_file(svg.c_str());
        ASSERT_TRUE(parsed) << parsed.description();
        pugi::xml_node root = doc.child("svg");
        ASSERT_TRUE(root);
        pugi::xml_node cells = root.find_child_by_attribute("g", "id", "cells");
        ASSERT_TRUE(cells);
        std::uint64_t first = cells.attribute("data-first").as_ullong();
        std::uint64_t per = cells.attribute("data-per-cell").as_ullong();
        ASSERT_GT(per, 0u);
        std::vector<std::string> kinds;
        for (pugi::xml_node cell : cells.children("rect")) kinds.push_back(cell.attribute("data-kind").value());
        // The cells cover the partition.
        dfix::Fs fs = d.fs();
        EXPECT_LE(first, d.start);
        EXPECT_GE(first + per * kinds.size(), std::uint64_t{d.start} + fs.total);
        // A cell shows an image file exactly where it holds that file's
        // sectors (ZEM2.IMG over ZEM1.IMG where a cell holds both).
        std::vector<int> want(kinds.size(), 0);
        for (int n = 1; n <= 2; ++n)
            for (std::uint32_t s : file_sectors(d, "/ZEM" + std::to_string(n) + ".IMG")) want[(s - first) / per] = n;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            std::string expect = want[i] ? "image" + std::to_string(want[i]) : "";
            if (want[i]) EXPECT_EQ(kinds[i], expect) << "cell " << i;
            else EXPECT_TRUE(kinds[i].rfind("image", 0) != 0) << "cell " << i << " shows " << kinds[i];
        }
        // Cells wholly before the partition (the MBR's track) are outside it.
        for (std::size_t i = 0; first + (i + 1) * per <= d.start; ++i) EXPECT_EQ(kinds[i], "outside") << "cell " << i;
        // Each image file's strip numbers all its stored fragments.
        fixture::Config cfg = config(d);
        for (int n = 1; n <= 2; ++n) {
            pugi::xml_node strip = root.find_child_by_attribute("g", "id", ("strip-" + std::to_string(n)).c_str());
            ASSERT_TRUE(strip);
            std::size_t rects = 0;
            for (pugi::xml_node r2 : strip.children("rect")) rects += r2.attribute("data-fragment") ? 1 : 0;
            EXPECT_EQ(rects, cfg.map(n).size());
        }
        EXPECT_EQ(static_cast<bool>(root.find_child_by_attribute("polyline", "id", "cylinder-1024")), c.cylinder_1024);
        std::string all = read_text(svg);
        std::smatch geometry;
        ASSERT_TRUE(std::regex_search(all, geometry, std::regex(R"(BIOS geometry \d+/(\d+)/(\d+))")));
        std::uint64_t per_cyl = std::stoull(geometry[1]) * std::stoull(geometry[2]);
        std::size_t cols = cells.attribute("data-cols").as_uint();

        // Every cylinder line carries its number: over a mark inside a row,
        // at the left of a rule; and a mark lies where its cylinder begins.
        pugi::xml_node cyls = root.find_child_by_attribute("g", "id", "cylinders");
        ASSERT_TRUE(cyls);
        std::map<std::string, std::vector<pugi::xml_node>> numbers;
        for (pugi::xml_node t : cyls.children("text"))
            if (t.attribute("data-cylinder")) numbers[t.attribute("data-cylinder").value()].push_back(t);
        int marks = 0;
        for (pugi::xml_node line : cyls.children("line")) {
            std::string cyl = line.attribute("data-cylinder").value();
            SCOPED_TRACE("the line of cylinder " + cyl);
            ASSERT_EQ(numbers[cyl].size(), 1u);
            pugi::xml_node number = numbers[cyl].front();
            EXPECT_STREQ(number.child_value(), cyl.c_str());
            if (line.attribute("x1").as_double() == line.attribute("x2").as_double()) {   // a mark inside a row
                ++marks;
                std::size_t cell = (std::stoull(cyl) * per_cyl - first) / per;
                EXPECT_EQ(cell * per, std::stoull(cyl) * per_cyl - first) << "a cylinder begins inside a cell";
                EXPECT_DOUBLE_EQ(line.attribute("x1").as_double(), 82 + (cell % cols) * 14.0 - 0.5);
                EXPECT_DOUBLE_EQ(number.attribute("x").as_double(), line.attribute("x1").as_double());
            }
        }
        EXPECT_EQ(marks > 0, c.marks_in_rows);

        // The legend lists the kinds the cells show (and the image files of
        // the strips), and nothing else; the partition's other kinds are
        // named in a line.
        std::set<std::string> shown(kinds.begin(), kinds.end()), listed;
        pugi::xml_node legend = root.find_child_by_attribute("g", "id", "legend");
        ASSERT_TRUE(legend);
        for (pugi::xml_node r2 : legend.children("rect"))
            if (r2.attribute("data-kind")) listed.insert(r2.attribute("data-kind").value());
        shown.insert({"image1", "image2"});
        EXPECT_EQ(listed, shown);
        pugi::xml_node unseen = legend.find_child_by_attribute("text", "data-unseen", "1");
        EXPECT_EQ(static_cast<bool>(unseen), c.unseen != nullptr) << "the line for the kinds without a cell";
        if (unseen && c.unseen) {
            EXPECT_NE(std::string(unseen.child_value()).find(c.unseen), std::string::npos) << unseen.child_value();
        }

        std::string png = svg + ".png", out;
        ASSERT_EQ(fixture::run({"rsvg-convert", "-o", png, svg}, &out), 0) << out;
        std::vector<std::uint8_t> head = fixture::file_bytes(png, 0, 24);
        ASSERT_EQ(head.size(), 24u);
        EXPECT_EQ(std::string(head.begin() + 1, head.begin() + 4), "PNG");
        auto be32 = [&](int at) { return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
        EXPECT_EQ(be32(16), root.attribute("width").as_int());
        EXPECT_EQ(be32(20), static_cast<int>(root.attribute("height").as_double() + 0.5));
    }
}

// On a colour terminal --inspect ends with a block map in colour: the image
// file's cells in bright red, one cell per run of clusters.
TEST(Inspect, AColourTerminalGetsACompactBlockMap) {
    ASSERT_TRUE(tmuxfix::have_tool("tmux")) << "tmux is needed for this test and is missing";
    Disk d = make_disk();
    install(d, kInstall1);
    std::string dir = fixture::temp_dir();
    tmuxfix::Tmux t;
    t.start({"sh", "-c",
             "env TERM=xterm-256color LANG=C.UTF-8 " + quote(ZEM_SETUP_EXE) + " --disk " + quote(d.img) +
                 " --inspect; echo \"exit=$?\"; exec sleep 60"},
            dir);
    ASSERT_TRUE(t.wait_for_text("exit=")) << t.capture();
    std::string screen = t.capture(true);
    EXPECT_TRUE(tmuxfix::Tmux::has_line(t.capture(), "exit=0")) << t.capture();
    auto rows = tmuxfix::parse_capture(screen);
    int map_row = -1;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (const auto& cell : rows[r]) line += cell.glyph;
        if (line.rfind("Block map of C:", 0) == 0) map_row = static_cast<int>(r);
    }
    ASSERT_GE(map_row, 0) << t.capture();
    // 64 cells a line over the 32 MB partition: ZEM1.IMG's 1536 sectors
    // fill some whole cells, in bright red; the rest is not red.
    dfix::Fs fs = d.fs();
    std::uint32_t per = (fs.total + 64 * 16 - 1) / (64 * 16);
    int red = 0;
    for (std::size_t r = static_cast<std::size_t>(map_row) + 1; r < rows.size(); ++r)
        for (std::size_t col = 2; col < rows[r].size() && col < 66; ++col) red += rows[r][col].fg == 9 ? 1 : 0;
    EXPECT_GE(red, static_cast<int>(1536 / per));
    EXPECT_LE(red, static_cast<int>(1536 / per) + 2);
}

// What --prove and its real-mode program say to each other, without an
// emulator: the list of fragments as the program's boot sector loads it, the
// boot floppy around it, the pattern the program writes and how a sector is
// recognised as this run's, and the report's lines among an emulator's own.
#include "host/checks/prove_protocol.h"
#include "tests/support/bios_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using front::Bytes;

// The list and the pattern as the proof program takes and writes them, and
// its report as --prove reads it among an emulator's own output.
TEST(ProveProtocol, TheListThePatternAndTheReport) {
    const std::uint32_t tag = 0xA1B2C3D4;
    Bytes list = front::list_bytes(tag, {{0x0102, 0x0380, 128, 2, 0x12345678}});
    EXPECT_EQ(list, (Bytes{'Z', 'F', 'L', '2', 1, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x01, 0x80, 0x03, 128, 0, 2, 0,
                           0x78, 0x56, 0x34, 0x12}));

    Bytes own(512);
    front::mapwrite_pattern(tag, 2, 70000, own.data());
    EXPECT_EQ(own, fixture::mapwrite_sector(tag, 2, 70000));
    struct Case {
        const char* name;
        std::uint32_t tag;
        int at;   // a byte changed, or -1
        bool taken;
    };
    const Case cases[] = {{"this run's", tag, -1, true},
                          {"an earlier run's", tag ^ 1, -1, false},
                          {"its last record changed", tag, 500, false},
                          {"its file number changed", tag, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = fixture::mapwrite_sector(c.tag, 2, 70000);
        if (c.at >= 0) s[static_cast<std::size_t>(c.at)] ^= 0x01;
        int image = 0;
        std::uint32_t index = 0;
        EXPECT_EQ(front::mapwrite_sector(tag, s.data(), image, index), c.taken);
        if (c.taken) {
            EXPECT_EQ(image, 2);
            EXPECT_EQ(index, 70000u);
        }
    }

    front::Report r = front::parse_report(
        "SeaBIOS (version 1.16)\nGEOMETRY 64 16 63 2\nGEOMETRY 81H 130 8 63 2\nERROR 1 256\nERROR 2 1\n"
        "00012i[BIOS ] DONE 3 192 2\n");
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.list_error);
    EXPECT_EQ(r.reported, (pc::Geometry{64, 16, 63}));
    EXPECT_EQ(r.hard_disks, 2u);
    EXPECT_EQ(r.second, (pc::Geometry{130, 8, 63}));
    EXPECT_EQ(r.failed, (std::vector<std::pair<unsigned, unsigned>>{{1, front::kNotWritten}, {2, 1}}));
    EXPECT_EQ(r.sectors, 192u);
    EXPECT_EQ(r.errors, 2u);
    EXPECT_TRUE(front::parse_report("LIST ERROR\r\n").list_error);
}

// Every fragment of every map in order, each knowing where it stands in the
// inspection, and the list's bytes: a header alone for no fragment, and the
// file number and a `first` past 16 bits kept for each entry.
TEST(ProveProtocol, TheListHoldsEveryFragmentInOrder) {
    front::Inspection in;
    in.images.resize(2);
    in.images[0].number = 1;
    in.images[1].number = 2;
    in.images[0].fragments.resize(2);
    in.images[1].fragments.resize(1);
    in.images[0].fragments[0].cx = 0x0001, in.images[0].fragments[0].count = 64, in.images[0].fragments[0].first = 0;
    in.images[0].fragments[1].cx = 0x0201, in.images[0].fragments[1].count = 3, in.images[0].fragments[1].first = 64;
    in.images[1].fragments[0].dx = 0x0180, in.images[1].fragments[0].count = 7, in.images[1].fragments[0].first = 0x10002;

    std::vector<front::ListEntry> list = front::fragment_list(in);
    ASSERT_EQ(list.size(), 3u);
    struct Want {
        std::uint16_t cx, dx, sectors, file;
        std::uint32_t first;
        std::size_t image, fragment;
    };
    const Want want[] = {{0x0001, 0, 64, 1, 0, 0, 0}, {0x0201, 0, 3, 1, 64, 0, 1}, {0, 0x0180, 7, 2, 0x10002, 1, 0}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].cx, want[i].cx);
        EXPECT_EQ(list[i].dx, want[i].dx);
        EXPECT_EQ(list[i].sectors, want[i].sectors);
        EXPECT_EQ(list[i].file, want[i].file);
        EXPECT_EQ(list[i].first, want[i].first);
        EXPECT_EQ(list[i].image, want[i].image);
        EXPECT_EQ(list[i].fragment, want[i].fragment);
    }

    EXPECT_EQ(front::list_bytes(7, {}), (Bytes{'Z', 'F', 'L', '2', 0, 0, 0, 0, 7, 0, 0, 0}));
    Bytes b = front::list_bytes(7, list);
    ASSERT_EQ(b.size(), front::kListHeader + 3 * front::kListEntry);
    EXPECT_EQ(b[4], 3);
    EXPECT_EQ(Bytes(b.begin() + 36, b.end()), (Bytes{0, 0, 0x80, 0x01, 7, 0, 2, 0, 0x02, 0, 0x01, 0}));
}

// The boot floppy holds the program from sector 0 and the list from sector
// 8, as its boot sector loads them; a list longer than the 40 sectors it
// loads is refused with the number of fragments it takes, not cut short.
TEST(ProveProtocol, TheBootFloppyTakesTheListItsBootSectorLoads) {
    const Bytes program = {0xEB, 0x3C, 0x90, 0x55};
    const std::size_t most = (front::kListSectors * 512 - front::kListHeader) / front::kListEntry;
    struct Case {
        const char* name;
        std::size_t fragments;
        bool fits;
    };
    const Case cases[] = {{"one fragment", 1, true}, {"as many as it loads", most, true}, {"one more", most + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<front::ListEntry> entries(c.fragments, front::ListEntry{0x0001, 0x0080, 1, 1, 0});
        entries.back().first = 0xCAFE;
        Bytes list = front::list_bytes(1, entries), floppy;
        std::string error;
        EXPECT_EQ(front::boot_floppy(program.data(), program.size(), list, floppy, error), c.fits);
        if (!c.fits) {
            EXPECT_EQ(error, "the maps hold more fragments than the proof program takes (" + std::to_string(most) + ")");
            continue;
        }
        ASSERT_EQ(floppy.size(), front::kFloppyBytes);
        EXPECT_EQ(Bytes(floppy.begin(), floppy.begin() + 4), program);
        EXPECT_EQ(floppy[4], 0);
        const std::size_t at = front::kProgramSectors * 512;
        EXPECT_EQ(Bytes(floppy.begin() + at, floppy.begin() + at + list.size()), list);
        EXPECT_EQ(floppy[at + list.size()], 0);
    }
}

// Each line of the report on its own, among what an emulator prints: the
// second disk's lines and the error lines are never taken for the first
// disk's geometry, and a report without DONE has not finished.
TEST(ProveProtocol, EachReportLineIsReadForWhatItSays) {
    struct Case {
        const char* name;
        const char* text;
        bool finished, have_geometry, have_second;
        unsigned geometry_error, second_error;
        std::vector<std::pair<unsigned, unsigned>> failed;
    };
    const Case cases[] = {
        {"nothing of the program", "SeaBIOS (version 1.16)\nBooting from Floppy...\n", false, false, false, 0, 0, {}},
        {"the geometry failed", "GEOMETRY ERROR 1\nDONE 0 0 0\n", true, false, false, 1, 0, {}},
        {"the second disk's failed", "GEOMETRY 81H ERROR 128\r\n", false, false, false, 0, 128, {}},
        {"only the second disk's", "GEOMETRY 81H 130 8 63 2\n", false, false, true, 0, 0, {}},
        {"behind Bochs's prefix", "00000000000i[      ] GEOMETRY 20 16 63 1\r\n", false, true, false, 0, 0, {}},
        {"failed writes, unfinished", "ERROR 0 4\nERROR 5 256\n", false, false, false, 0, 0, {{0, 4}, {5, 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        front::Report r = front::parse_report(c.text);
        EXPECT_EQ(r.finished, c.finished);
        EXPECT_FALSE(r.list_error);
        EXPECT_EQ(r.have_geometry, c.have_geometry);
        EXPECT_EQ(r.have_second, c.have_second);
        EXPECT_EQ(r.geometry_error, c.geometry_error);
        EXPECT_EQ(r.second_error, c.second_error);
        EXPECT_EQ(r.failed, c.failed);
    }
    EXPECT_EQ(front::parse_report("GEOMETRY 20 16 63 1\n").reported, (pc::Geometry{20, 16, 63}));
}

}  // namespace

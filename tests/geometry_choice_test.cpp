// The default geometry as a function of the image's fields, case by case:
// the partition table (its CHS bytes as QEMU reads them, and the geometry
// they name as the program reads them), the boot sector, a VHD's footer and
// the size, with what each BIOS's model gives beside it. The same rule on
// images made by the real tools is in disk_geometry_test and, on the real
// emulators, in bios_proof_test.
#include "platform/disks/choose.h"

#include <gtest/gtest.h>

namespace {

using pc::Geometry;
using pc::GeometrySource;

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// How the table's CHS fields are written.
enum class Chs { Of, Maxed, Zeroed };

// The CHS field of `lba` in `g`, as partitioning tools write it (cylinder
// 1023, the last head and sector, past cylinder 1023).
void put_chs(std::uint8_t* f, const Geometry& g, std::uint64_t lba) {
    std::uint64_t c = lba / (g.heads * g.sectors);
    std::uint32_t h = static_cast<std::uint32_t>(lba / g.sectors % g.heads), s = static_cast<std::uint32_t>(lba % g.sectors + 1);
    if (c > 1023) {
        c = 1023;
        h = g.heads - 1;
        s = g.sectors;
    }
    f[0] = static_cast<std::uint8_t>(h);
    f[1] = static_cast<std::uint8_t>(s | (c >> 2 & 0xC0));
    f[2] = static_cast<std::uint8_t>(c);
}

// A hard disk of `sectors` with one FAT16 partition from `start` to its end:
// the table's CHS fields in `table` (or maxed out, or zero), the boot sector
// in `boot` (heads 0: none usable), as the program reads them.
pc::ImageFields disk(std::uint64_t sectors, Chs chs, Geometry table, Geometry boot, std::uint32_t start = 2048) {
    pc::ImageFields im;
    im.path = "d.img";
    im.sectors = sectors;
    std::uint8_t* e = im.sector0.data() + 0x1BE;
    e[4] = 0x06;
    put32(e + 8, start);
    put32(e + 12, static_cast<std::uint32_t>(sectors - start));
    if (chs == Chs::Of) {
        put_chs(e + 1, table, start);
        put_chs(e + 5, table, sectors - 1);
        im.fields.push_back({GeometrySource::partition_table, {0, table.heads, table.sectors},
                             "the partition table's CHS fields"});
    } else if (chs == Chs::Maxed) {
        for (std::uint8_t* f : {e + 1, e + 5}) f[0] = 0xFE, f[1] = 0xFF, f[2] = 0xFF;
    }
    im.sector0[510] = 0x55;
    im.sector0[511] = 0xAA;
    if (boot.heads) im.fields.push_back({GeometrySource::boot_sector, {0, boot.heads, boot.sectors}, "the boot sector of partition 1"});
    im.parts_end = sectors;
    return im;
}

pc::ImageFields vhd(pc::ImageFields im, Geometry footer, const char* container = "fixed VHD") {
    im.container = container;
    im.footer = footer;
    return im;
}

Geometry model(const std::vector<pc::BiosModel>& models, const char* target) {
    for (const pc::BiosModel& m : models)
        if (m.target == target) return m.reads ? m.geometry : Geometry{};
    return {};
}

std::string text(const Geometry& g) { return pc::geometry_text(g); }

constexpr std::uint64_t kMB = 2048;

TEST(GeometryChoice, TheBiosesAgreementElseLbaAssistAndAVhdsFooterWhereItsBootSectorAgrees) {
    struct Case {
        const char* what;
        pc::ImageFields image;
        Geometry qemu, bochs;        // the models: what each BIOS reports (AH=08h addresses)
        Geometry want;
        GeometrySource source;
        const char* elsewhere;       // the start of the first target named, or "" for none
        bool warned;
    } cases[] = {
        // Fields that agree with each other but are no BIOS's.
        {"table and boot sector of 64/32, 300 MB", disk(300 * kMB, Chs::Of, {0, 64, 32}, {0, 64, 32}, 32),
         {609, 16, 63}, {609, 16, 63}, {609, 16, 63}, GeometrySource::bioses, "", true},
        {"boot sector of 16/63 under a maxed-out table, 1 GB", disk(1024 * kMB, Chs::Maxed, {}, {0, 16, 63}),
         {520, 64, 63}, {520, 64, 63}, {520, 64, 63}, GeometrySource::bioses, "", true},
        {"sfdisk's 255/63 over mkfs.fat's 8/32, 64 MB", disk(64 * kMB, Chs::Of, {0, 255, 63}, {0, 8, 32}),
         {130, 16, 63}, {130, 16, 63}, {130, 16, 63}, GeometrySource::bioses, "", true},
        // Above 4032 MB the BIOSes give 255 heads themselves.
        {"255/63 on 5 GB", disk(5120 * kMB, Chs::Of, {0, 255, 63}, {0, 255, 63}), {652, 255, 63}, {652, 255, 63},
         {652, 255, 63}, GeometrySource::bioses, "", false},
        // The BIOSes disagree: LBA-assist, naming the one that differs.
        {"boot sector of 16/63 under a zeroed table, 1 GB", disk(1024 * kMB, Chs::Zeroed, {}, {0, 16, 63}),
         {1024, 32, 63}, {520, 64, 63}, {520, 64, 63}, GeometrySource::lba_assist, "the BIOS of qemu uses 1024/32/63", true},
        // SeaBIOS keeps a table's geometry of at most 16 heads, Bochs does not.
        {"table and boot sector of 8/32, 20 MB", disk(20 * kMB, Chs::Of, {0, 8, 32}, {0, 8, 32}, 32),
         {160, 8, 32}, {40, 16, 63}, {40, 16, 63}, GeometrySource::lba_assist, "the BIOS of qemu uses 160/8/32", true},
        // A VHD partitioned by sfdisk and formatted in its footer's
        // geometry: the footer, which Bochs reports; QEMU reads the table.
        {"VHD footer 964/8/17, its boot sector agrees, sfdisk's table",
         vhd(disk(964 * 8 * 17, Chs::Of, {0, 255, 63}, {0, 8, 17}), {964, 8, 17}), {130, 16, 63}, {964, 8, 17},
         {964, 8, 17}, GeometrySource::vhd_footer, "the BIOS of dosbox uses", true},
        {"dynamic VHD footer 964/4/17, table and boot sector agree",
         vhd(disk(964 * 4 * 17, Chs::Of, {0, 4, 17}, {0, 4, 17}, 17), {964, 4, 17}, "dynamic VHD"), {964, 4, 17},
         {964, 4, 17}, {964, 4, 17}, GeometrySource::vhd_footer, "", false},
        // A footer the boot sector does not share: the BIOSes decide.
        {"VHD footer 964/4/17 over a new disk's 16/63", vhd(disk(964 * 4 * 17, Chs::Of, {0, 16, 63}, {0, 16, 63}, 63),
                                                              {964, 4, 17}),
         {65, 16, 63}, {964, 4, 17}, {65, 16, 63}, GeometrySource::lba_assist, "the BIOS of bochs uses 964/4/17", true},
        // A footer of more than 1024 cylinders is translated by the BIOS:
        // Bochs reports 2081/16/63 as 520/64/63, and so the map.
        {"VHD footer 2081/16/63 and its boot sector under sfdisk's table, 1 GB",
         vhd(disk(2081 * 16 * 63, Chs::Of, {0, 255, 63}, {0, 16, 63}), {2081, 16, 63}), {520, 64, 63}, {520, 64, 63},
         {520, 64, 63}, GeometrySource::bioses, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pc::BiosModel> models = pc::bios_models(c.image);
        EXPECT_EQ(text(model(models, "qemu")), text(c.qemu));
        EXPECT_EQ(text(model(models, "bochs")), text(c.bochs));
        pc::GeometryChoice got = pc::choose_geometry(c.image);
        EXPECT_EQ(text(got.geometry), text(c.want)) << got.detail;
        EXPECT_EQ(got.source, c.source) << got.detail;
        std::string first = got.elsewhere.empty() ? "" : got.elsewhere.front();
        EXPECT_EQ(first.rfind(c.elsewhere, 0), 0u) << first;
        if (!*c.elsewhere) {
            EXPECT_TRUE(got.elsewhere.empty()) << first;
        }
        EXPECT_EQ(!got.warnings.empty(), c.warned) << (got.warnings.empty() ? "" : got.warnings.front());
    }
}

// The reasons as the geometry line and the warning give them: the rule
// that chose it, the fields that say the same, and the option for each
// geometry named.
TEST(GeometryChoice, TheReasonsNameTheRuleTheFieldsAndTheOptions) {
    pc::GeometryChoice vhd_choice = pc::choose_geometry(vhd(disk(964 * 8 * 17, Chs::Of, {0, 255, 63}, {0, 8, 17}), {964, 8, 17}));
    EXPECT_EQ(vhd_choice.detail, "the VHD footer, which the boot sector of partition 1 agrees with");
    ASSERT_EQ(vhd_choice.warnings.size(), 1u);
    for (const char* says : {"d.img: the image names other geometries than the map's: the partition table's CHS fields: "
                             "255 heads and 63 sectors per track. The map uses 964/8/17, the VHD footer's",
                             "(sfdisk, fdisk and parted write 255 heads and 63 sectors for a disk of any size",
                             "Give --disk 'd.img,964/8/17' for it, --disk 'd.img,9/255/63' for the partition table's CHS "
                             "fields, --disk 'd.img,TARGET' with a TARGET of bochs, dosbox or qemu"})
        EXPECT_NE(vhd_choice.warnings[0].find(says), std::string::npos) << says << "\n" << vhd_choice.warnings[0];

    pc::GeometryChoice zeroed = pc::choose_geometry(disk(1024 * kMB, Chs::Zeroed, {}, {0, 16, 63}));
    EXPECT_EQ(zeroed.detail, "the standard LBA-assist translation for its size (the BIOSes of bochs and qemu differ for it)");
    EXPECT_EQ(zeroed.elsewhere, (std::vector<std::string>{"the BIOS of qemu uses 1024/32/63 for it: --disk 'd.img,qemu'"}));

    pc::ImageFields ours = disk(32 * kMB, Chs::Of, {0, 16, 63}, {0, 16, 63}, 63);
    ours.ours = true;
    pc::GeometryChoice made = pc::choose_geometry(ours);
    EXPECT_EQ(made.source, GeometrySource::new_disk);
    EXPECT_EQ(made.detail, "the new-disk default for its size, which the image agrees with");
    EXPECT_TRUE(made.warnings.empty()) << made.warnings.front();

    ours.ours = false;
    EXPECT_EQ(pc::choose_geometry(ours).detail,
              "what the BIOSes of bochs and qemu report for it, the standard LBA-assist translation for its size, "
              "which the partition table's CHS fields and the boot sector of partition 1 agree with");
}

// A floppy keeps its own rule: the boot sector decides where it disagrees
// with the format of the size, and no target is named.
TEST(GeometryChoice, AFloppyFollowsItsBootSector) {
    pc::ImageFields f;
    f.path = "a.img";
    f.floppy = true;
    f.sectors = 2880;
    f.fields = {{GeometrySource::boot_sector, {0, 2, 9}, "the boot sector"},
                {GeometrySource::floppy_size, {80, 2, 18}, "the floppy format of its size (1440 KB)"}};
    pc::GeometryChoice c = pc::choose_geometry(f);
    EXPECT_EQ(text(c.geometry), "160/2/9");
    EXPECT_EQ(c.source, GeometrySource::boot_sector);
    EXPECT_TRUE(c.elsewhere.empty());
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].find("The map uses 160/2/9, the boot sector's"), std::string::npos) << c.warnings[0];
    EXPECT_TRUE(pc::bios_models(f).empty());
}

}  // namespace

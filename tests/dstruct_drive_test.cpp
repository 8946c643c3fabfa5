// Drive parameters, the volume label and media byte, the DOS wrappers, the
// date and time texts; absolute reads in both forms, their retry and
// messages, and the critical-error handler.
#include "disk/disk.h"
#include "screen/screen.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

using dfix::DiskTest;
using dfix::Fs;
using pc::machine;

namespace {

void set_dos(int major, int minor) {
    machine().dos_major = major;
    machine().dos_minor = minor;
}

std::string minfo_field(const Fs& fs, const std::string& re) {
    std::string info = dfix::mtools_on(fs, "minfo", "::");
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(re))) {
        ADD_FAILURE() << "no " << re << " in\n" << info;
        return "";
    }
    return m[1];
}

// Patches the 16-bit total-sector count of a boot sector.
void set_total_sectors(const Fs& fs, std::uint16_t total) {
    auto boot = fs.read(0);
    boot[0x13] = static_cast<std::uint8_t>(total);
    boot[0x14] = static_cast<std::uint8_t>(total >> 8);
    fs.write(0, boot);
}

class Drive : public DiskTest {};

// ---------------------------------------------------------------------------
// Validrive

TEST_F(Drive, ValidriveFillsTheRecordFromDosForEitherLayoutOfTheParameterBlock) {
    // 10405 clusters of 4 sectors, the first user sector 89 (1 reserved, two
    // FATs of 41 sectors, 96 root entries), one spare sector at the end.
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 20855, "-a -s 4 -R 1 -r 96");
    ASSERT_EQ(fs.clusters, 10405u);
    fixture::attach(fs.path);
    for (int major : {3, 6}) {
        SCOPED_TRACE(major);
        set_dos(major, major == 3 ? 30 : 22);
        ASSERT_EQ(Validrive(3), 1);
        EXPECT_EQ(+vdrive.drive, 2);
        EXPECT_EQ(+vdrive.sector_size, 512);
        EXPECT_EQ(+vdrive.cluster_size, 4);
        EXPECT_EQ(+vdrive.tcc, 10405);
        EXPECT_EQ(+vdrive.fat_entries, 10407);
        EXPECT_EQ(+vdrive.free_clusters, 10405);
        EXPECT_EQ(+vdrive.alt_designator, 2);
        EXPECT_EQ(+vdrive.fat_start, 1);
        EXPECT_EQ(+vdrive.no_fats, 2);
        EXPECT_EQ(+vdrive.fat_size, 41);
        EXPECT_EQ(+vdrive.fus, 89);
        EXPECT_EQ(+vdrive.dir_start, 83);
        EXPECT_EQ(+vdrive.root_entries, 96);
        EXPECT_EQ(+vdrive.root_sectors, 6);
        EXPECT_EQ(+vdrive.k, 81);
        EXPECT_EQ(+vdrive.long_sect_flag, 0);
        EXPECT_EQ(+vdrive.media_type, 0);   // Read_disk's
        EXPECT_EQ(+vdrive.map_factor, 0);
    }
    ASSERT_NE(Read_disk('C'), nullptr);
    EXPECT_EQ(+vdrive.map_factor, 8);   // 10405 / 1326, rounded up
    EXPECT_EQ(+vdrive.media_type, 0xF8);
}

// Mended: from DOS 4.0 on the parameter block holds sectors per FAT as a
// word at +0Fh and the root directory sector at +11h. Read in the older
// layout, a FAT of 256 sectors would be taken for 0 and the root directory
// looked for inside the FAT.
TEST_F(Drive, UnderDos4AndLaterAFatOf256SectorsOrMoreIsReadFromTheWordLayout) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 33036, "-a -s 1 -R 4 -r 512");
    ASSERT_EQ(fs.fat_sectors, 256u);
    fs.add_dir(0, "IMAGES", {2});
    fs.add_file(2, "ZEM1.IMG", {3, 4});
    fixture::attach(fs.path);
    for (int minor : {0, 22}) {
        set_dos(minor ? 6 : 4, minor);
        ASSERT_EQ(Validrive(3), 1);
        EXPECT_EQ(+vdrive.fat_size, 256);
        EXPECT_EQ(+vdrive.dir_start, 4 + 2 * 256);
    }
    ASSERT_EQ(Read_subs('C'), 1);
    ASSERT_EQ(sub_count, 2);
    EXPECT_STREQ(sub[1].name, "IMAGES");
    f_entry* found = Findall("\\IMAGES\\ZEM1.IMG", 0x37);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(+found[0].first_cluster, 3);
    farfree(found);
}

TEST_F(Drive, ValidriveOfTheCurrentDriveAndOfADriveDosDoesNotKnow) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 12, 2048, "");
    fixture::attach(fs.path);
    ASSERT_EQ(Validrive(0), 1);
    EXPECT_EQ(+vdrive.drive, Logged_drive());
    EXPECT_EQ(+vdrive.drive, 2);
    EXPECT_EQ(Validrive(4), 0);   // D:
    disk_info zero{};
    EXPECT_EQ(std::memcmp(&vdrive, &zero, sizeof zero), 0);
    EXPECT_EQ(Read_disk('D'), nullptr);
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Drive, LongSectorFlagTurnsOnAboveFFF0hSectors) {
    // One-sector clusters: the first sector past the last cluster is the
    // file system's total; 65520 keeps the classic form, 65521 does not.
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 32761, "-a -s 1 -R 4 -r 512");
    fixture::attach(fs.path);
    struct {
        std::uint16_t total;
        int flag;
    } table[] = {{65520, 0}, {65521, 1}, {65522, 1}, {60000, 0}};
    for (auto& t : table) {
        SCOPED_TRACE(t.total);
        pc::detach_disks();
        set_total_sectors(fs, t.total);
        fixture::attach(fs.path);
        ASSERT_EQ(Validrive(3), 1);
        EXPECT_EQ(std::uint32_t{vdrive.tcc} * vdrive.cluster_size + vdrive.fus, t.total);
        EXPECT_EQ(+vdrive.long_sect_flag, t.flag);
        ASSERT_NE(Read_disk('C'), nullptr);
        EXPECT_EQ(long_sect_flag, t.flag);
    }
}

// ---------------------------------------------------------------------------
// Read_disk

TEST_F(Drive, ReadDiskTakesTheLabelWithoutItsDotAndTheMediaByteAsMinfoShows) {
    struct {
        const char* label;
        const char* vol_name;
    } table[] = {
        {"ABCDEFGHIJK", "ABCDEFGHIJK"},
        {"DATA", "DATA"},
        // DOS gives ABCDEFG.HIJ; the blank before the extension is put back.
        {"ABCDEFG HIJ", "ABCDEFG HIJ"},
        {"", ""},
    };
    for (auto& t : table) {
        SCOPED_TRACE(t.label);
        pc::detach_disks();
        Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "", t.label);
        fixture::attach(fs.path);
        ASSERT_EQ(Read_disk('c'), &vdrive);
        EXPECT_EQ(+vdrive.drive, 2);
        EXPECT_STREQ(vdrive.vol_name, t.vol_name);
        EXPECT_EQ(+vdrive.media_type, std::stoul(minfo_field(fs, R"(media descriptor byte: 0x([0-9a-f]+))"), nullptr, 16));
        if (*t.label) {
            std::string label = minfo_field(fs, R"(disk label="([^"]*)\")");
            EXPECT_EQ(label.substr(0, label.find_last_not_of(' ') + 1), t.vol_name);
            // The label's date and time as the directory entry holds them.
            auto root = fs.read(fs.root_sector);
            std::uint16_t time = static_cast<std::uint16_t>(root[0x16] | root[0x17] << 8);
            std::uint16_t date = static_cast<std::uint16_t>(root[0x18] | root[0x19] << 8);
            ASSERT_EQ(root[0x0B], 0x08);
            EXPECT_STREQ(vdrive.cre_date, Pdatetoa(date));
            EXPECT_STREQ(vdrive.cre_time, Ptimetoa(time));
        } else {
            EXPECT_STREQ(vdrive.cre_date, "");
            EXPECT_STREQ(vdrive.cre_time, "");
        }
    }
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Drive, ReadDiskFailsWithoutMemoryOrWhenTheFirstFatSectorCannotBeRead) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "");
    fixture::attach(fs.path);
    fixture::script_keys("Enter");
    machine().fail_allocation(1, false);
    EXPECT_EQ(Read_disk('C'), nullptr);
    EXPECT_EQ(errno, 0x81);
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Insufficient memory to read media descriptor from FAT for drive C."});

    // Sector not found: Get_sectors is silent, and so is Sys_err for errno 11.
    pc::inject_read_fault(2, fs.reserved, 0x08);
    EXPECT_EQ(Read_disk('C'), nullptr);
    EXPECT_EQ(errno, 11);
    EXPECT_TRUE(dfix::messages().empty());
    EXPECT_EQ(Read_disk('C'), &vdrive);
}

// ---------------------------------------------------------------------------
// Critical errors

TEST_F(Drive, TrapInstallsOnceAndUntrapPutsTheOldVectorBackOnce) {
    IntHandler before = machine().vectors[0x24];
    ASSERT_NE(before, nullptr);
    Trap();
    Trap();
    EXPECT_EQ(machine().vectors[0x24], &Crit_error_handler);
    EXPECT_EQ(Trapped_(), 1);

    Regs disk{};
    disk.ah = 0x38;   // a read of the data area
    disk.di = 0x0108;
    int86(0x24, disk);
    EXPECT_EQ(crit_error_low, 0x08);
    EXPECT_EQ(disk.al, 0);   // ignore

    // Not a disk error: the handler from before answers (DOS's own: fail).
    crit_error_low = 0xFF;
    Regs other{};
    other.ah = 0x80;
    other.di = 0x0002;
    int86(0x24, other);
    EXPECT_EQ(crit_error_low, 0xFF);
    EXPECT_EQ(other.al, 3);

    Untrap();
    EXPECT_EQ(machine().vectors[0x24], before);
    machine().vectors[0x24] = nullptr;
    Untrap();
    EXPECT_EQ(machine().vectors[0x24], nullptr);
    EXPECT_EQ(Trapped_(), 0);
}

TEST_F(Drive, ReadDiskReportsACriticalErrorRecordedWhileTheHandlerIsInstalled) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 16, 16384, "", "DATA");
    fixture::attach(fs.path);
    Trap();
    // The boot sector does not answer DOS: the drive parameters fail with a
    // recorded drive-not-ready, and Esc answers the message.
    pc::inject_read_fault(2, 0, 0x02, 1, true);
    fixture::script_keys("Esc");
    EXPECT_EQ(Read_disk('C'), nullptr);
    EXPECT_EQ(user_escape_readdisk_, 1);
    EXPECT_EQ(crit_error_low, 0xFF);
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Not Ready Reading Drive C:  Retry or Press ESC"});

    // During the label search: no message, the record reset, no result.
    ASSERT_EQ(Validrive(3), 1);   // DOS now knows the drive
    pc::inject_read_fault(2, fs.root_sector, 0x04, 1, true);
    EXPECT_EQ(Read_disk('C'), nullptr);
    EXPECT_EQ(user_escape_readdisk_, 0);
    EXPECT_EQ(crit_error_low, 0xFF);
    EXPECT_TRUE(dfix::messages().empty());
    EXPECT_EQ(Read_disk('C'), &vdrive);
    Untrap();
}

// ---------------------------------------------------------------------------
// DOS wrappers and texts

TEST_F(Drive, SetDriveTakesEitherCaseAndFindfirstReportsThroughTheDta) {
    Fs fs = dfix::make_fs(dfix::temp_image(), 12, 2048, "");
    fs.add_file(0, "README.TXT", {2}, 100);
    fixture::attach(fs.path);
    fixture::attach(dfix::make_fs(dfix::temp_image("d.img"), 12, 2048, "").path);
    EXPECT_EQ(Set_drive('d'), 5);
    EXPECT_EQ(Logged_drive(), 3);
    EXPECT_EQ(Set_drive('C'), 5);
    EXPECT_EQ(Logged_drive(), 2);
    unsigned char* dta = Getdta();
    ASSERT_NE(dta, nullptr);
    EXPECT_EQ(Findfirst("C:\\README.TXT", 0x27), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(dta + 0x1E), "README.TXT");
    EXPECT_EQ(Findfirst("C:\\NOSUCH.TXT", 0x27), 0);
}

TEST(Texts, DatesAndTimesOfDirectoryEntries) {
    struct {
        std::uint16_t date;
        const char* text;
    } dates[] = {
        {0x1025, "Jan  5, 1988"},
        {0, "***  0, 1980"},
        {(13 << 5) | 1, "***  1, 1980"},
        {(44 << 9) | (12 << 5) | 31, "Dec 31, 2024"},
        {0xFFFF, "*** 31, 2107"},
    };
    for (auto& d : dates) EXPECT_STREQ(Pdatetoa(d.date), d.text) << d.date;
    struct {
        int hours, minutes;
        const char* text;
    } times[] = {
        {13, 7, " 1:07pm"}, {0, 5, "12:05am"}, {12, 30, "12:30pm"}, {12, 0, "12:00pm"},
        {0, 0, "12:00am"},  {11, 59, "11:59am"}, {23, 59, "11:59pm"},
    };
    for (auto& t : times) {
        // The seconds (bits 0-4) are not shown.
        std::uint16_t time = static_cast<std::uint16_t>(t.hours << 11 | t.minutes << 5 | 29);
        EXPECT_STREQ(Ptimetoa(time), t.text) << t.hours << ":" << t.minutes;
    }
}

// ---------------------------------------------------------------------------
// Absolute reads

class Reads : public DiskTest {
protected:
    // A partition of 71000 sectors whose sectors are numbered in their bytes.
    void SetUp() override {
        DiskTest::SetUp();
        fs = dfix::make_fs(dfix::temp_image(), 16, 35500, "-s 8");
        for (std::uint32_t s : {4464u, 70000u, 1000u}) fs.write(s, marked(s));
        fixture::attach(fs.path);
    }
    static std::vector<std::uint8_t> marked(std::uint32_t s) {
        std::vector<std::uint8_t> b(512, static_cast<std::uint8_t>(s));
        std::memcpy(b.data(), &s, 4);
        return b;
    }
    Fs fs;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(512, 0xAA);
};

TEST_F(Reads, TheClassicFormCarriesSixteenBitsAndThePacketFormThirtyTwo) {
    set_dos(3, 30);
    machine().start_recording();
    long_sect_flag = 0;
    EXPECT_EQ(Absread(2, 1, 70000, buf.data()), 0);
    EXPECT_EQ(buf, marked(4464));   // 70000 - 65536
    auto calls = machine().interrupts(0x25);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].in.dx, 4464);
    EXPECT_EQ(calls[0].in.cx, 1);

    set_dos(6, 22);
    long_sect_flag = 1;
    machine().start_recording();
    EXPECT_EQ(Absread(2, 1, 70000, buf.data()), 0);
    EXPECT_EQ(buf, marked(70000));
    calls = machine().interrupts(0x25);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].in.cx, 0xFFFF);
    auto* packet = static_cast<const INT25PKT*>(calls[0].in.ptr);
    EXPECT_EQ(packet->STSECTNO, 70000u);
    EXPECT_EQ(packet->NOOFSECTS, 1);
    EXPECT_EQ(MK_FP(packet->TRANADDR[1], packet->TRANADDR[0]), buf.data());
}

TEST_F(Reads, A0207hAnswerSwitchesToThePacketFormAfterOneUnspecifiedFailure) {
    long_sect_flag = 0;
    fixture::script_keys("Enter");
    EXPECT_EQ(Get_sectors(2, 1, 70000, buf.data()), 7);
    EXPECT_EQ(long_sect_flag, 1);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(dfix::messages(), std::vector<std::string>{"Unspecified Failure reading drive C:"});
    EXPECT_EQ(Get_sectors(2, 1, 70000, buf.data()), 0);
    EXPECT_EQ(buf, marked(70000));
    EXPECT_TRUE(dfix::messages().empty());
}

TEST_F(Reads, ANotReadyDriveIsReadAgainAfterEveryKeyButEsc) {
    long_sect_flag = 1;
    // Three failures, answered by two keys and Esc: result 2, a zero buffer.
    pc::inject_read_fault(2, 1000, 0x02, 3);
    fixture::script_keys("Enter Space Esc");
    EXPECT_EQ(Get_sectors(2, 1, 1000, buf.data()), 2);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(512, 0));
    const std::string not_ready = "Not Ready Reading Drive C:  Retry or Press ESC";
    EXPECT_EQ(dfix::messages(), std::vector<std::string>(3, not_ready));

    // Two failures: the third read, after the second key, succeeds.
    pc::inject_read_fault(2, 1000, 0x02, 2);
    fixture::script_keys("Enter Enter");
    EXPECT_EQ(Get_sectors(2, 1, 1000, buf.data()), 0);
    EXPECT_EQ(buf, marked(1000));
    EXPECT_EQ(dfix::messages(), std::vector<std::string>(2, not_ready));
}

TEST_F(Reads, OtherFailuresComeBackWithAZeroBufferAndTheirMessage) {
    long_sect_flag = 1;
    struct {
        std::uint8_t code;
        int result;
        const char* message;   // null: none
    } table[] = {
        {0x04, 4, nullptr},   // CRC
        {0x08, 8, nullptr},   // sector not found
        {0x0C, 12, "General Failure reading drive C:  Disk may\nbe unformatted or incorrect format for DOS."},
        {0x07, 7, "Unspecified Failure reading drive C:"},   // media type
        {0x06, 6, "Unspecified Failure reading drive C:"},   // seek
    };
    for (auto& t : table) {
        SCOPED_TRACE(int(t.code));
        std::fill(buf.begin(), buf.end(), 0xAA);
        pc::inject_read_fault(2, 1000, t.code);
        if (t.message) fixture::script_keys("Enter");
        EXPECT_EQ(Get_sectors(2, 1, 1000, buf.data()), t.result);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(512, 0));
        EXPECT_EQ(dfix::messages(), t.message ? std::vector<std::string>{t.message} : std::vector<std::string>{});
    }
    EXPECT_EQ(Get_sectors(2, 1, 1000, buf.data()), 0);
    EXPECT_EQ(buf, marked(1000));
}

}  // namespace

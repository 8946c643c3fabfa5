// The set-up program's start-up, its form and the option editor.
#include "app/app.h"
#include "platform/disks/disks.h"
#include "screen/screen.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>

using pc::machine;

namespace {

using fixture::quote;

// Returns the path of a 32 MB image, made anew for each call. A failed creation is recorded with
// EXPECT and the path is still returned, since an ASSERT cannot be used in a function that returns
// a value; the test then goes on and fails later too.
std::string new_disk(std::string* dir_out = nullptr) {
    std::string dir = fixture::temp_dir(), img = dir + "/disk.img";
    fixture::MkfsSpec spec;
    spec.kb = 32 * 1024;
    spec.label = "ZEMTEST";
    EXPECT_TRUE(fixture::make_image(img, spec));
    if (dir_out) *dir_out = dir;
    return img;
}

// The notice of a missing ZEM.CFG over the form.
fixture::Screen with_notice(fixture::Screen s) {
    // The blanked area is the box with its frame: 35 + 2 columns from column 40, and 4 + 2 rows,
    // 15 to 20. It is blanked first because the frame and the text are drawn over it; in the other
    // order it would wipe them out.
    for (int r = 15; r <= 20; ++r) s.fill(r, 40, 37, ' ', 0x70);
    s.box(15, 40, 35, 4, 2, 0x70);
    s.text(17, 42, "Configuration file ZEM.CFG not", 0x70);
    s.text(18, 42, "found in this directory", 0x70);
    s.text(20, 46, "Press any key to continue", 0x70);
    return s;
}

// The screen as Cls leaves it: blanks in attribute 07h.
void expect_cleared_screen() {
    for (int row = 0; row < 25; ++row) {
        EXPECT_EQ(fixture::row_text(row), std::string(80, ' ')) << "row " << row;
        // ASSERT stops at the first wrong attribute, where EXPECT could report 2000 cells. It
        // leaves this helper alone, so the calling test goes on after it.
        for (int col = 0; col < 80; ++col) ASSERT_EQ(fixture::attr_at(row, col), 0x07) << row << "," << col;
    }
}

}  // namespace

TEST(StartUp, WithoutConfigurationFileTheNoticeThenTheDefaults) {
    std::string img = new_disk();
    // With an empty script the run ends at the first wait for a key, so the screen kept is the
    // notice itself. The form under it still has empty fields and no highlighted option, hence the
    // empty strings and the row of -1.
    fixture::SetupRun notice = fixture::run_setup({"--disk", img}, "");
    EXPECT_EQ(notice.code, pc::kExitScriptEnd) << notice.out << notice.err;
    EXPECT_EQ(fixture::compare(with_notice(fixture::form(false, "", "", "", -1)), notice), "");

    fixture::SetupRun form = fixture::run_setup({"--disk", img}, "Space");
    EXPECT_EQ(form.code, pc::kExitScriptEnd);
    EXPECT_EQ(fixture::compare(fixture::form(false, "10", "1", "C:", 0), form), "");
}

// Without the option the first run's notice takes the script's first key;
// with it, one script types into the same fields on the first run and later.
TEST(StartUp, WithSkipNoticeAScriptMeansTheSameOnTheFirstRunAndLater) {
    std::string img = new_disk();
    ASSERT_EQ(fixture::mtools("mmd -i " + quote(fixture::mtools_image(img, 63)) + " ::/SAVE"), 0);
    const std::string keys = "Down Down Enter 'C:\\SAVE' Enter";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        fixture::SetupRun r = fixture::run_setup({"--disk", img, "--skip-notice"}, keys + " Alt+I Enter Enter Esc");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.text(9, 53, 8), "C:\\SAVE ");
        EXPECT_EQ(fixture::mtools("mdir -a -i " + quote(fixture::mtools_image(img, 63)) + " ::/SAVE/ZEM1.IMG"), 0);
    }
    fixture::SetupRun plain = fixture::run_setup({"--disk", new_disk()}, keys + " Esc");
    EXPECT_EQ(plain.text(9, 53, 8), "C:      ") << "the notice took no key";
}

TEST(StartUp, MonochromeAdapterShowsEveryFieldNormalButTheHighlightedOne) {
    std::string img = new_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", img, "--video", "mono"}, "Space Down");
    EXPECT_EQ(fixture::compare(fixture::form(true, "10", "1", "C:", 1), r), "");
    // Rows 7, 8 and 9 hold options 0, 1 and 2, and column 53 is the first cell of each field. Down
    // moved the highlight from option 0 to option 1, so row 8 alone is in reverse.
    EXPECT_EQ(r.attr(7, 53), 0x07);
    EXPECT_EQ(r.attr(8, 53), 0x70);
    EXPECT_EQ(r.attr(9, 53), 0x07);
}

TEST(StartUp, EscQuitsWithAClearedScreenAndWritesNothing) {
    std::string dir, img = new_disk(&dir);
    // The whole image is compared, not just the presence of ZEM.CFG, so a changed FAT or directory
    // entry is noticed as well.
    auto before = fixture::whole_file(img);
    // Space closes the notice, Enter opens the interval field, '30' and Enter store it and move
    // the highlight to option 1, and Esc quits. The new interval thus exists in memory alone,
    // which is what the comparison of the image below checks.
    fixture::SetupRun r = fixture::run_setup({"--disk", img}, "Space Enter '30' Enter Esc");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // --screen keeps the form as it was when Esc was read.
    EXPECT_EQ(fixture::compare(fixture::form(false, "30", "1", "C:", 1), r), "");
    EXPECT_EQ(fixture::whole_file(img), before);
    // Esc in the Install confirmation: back on the form, nothing written.
    fixture::SetupRun back = fixture::run_setup({"--disk", img}, "Space Alt+I Esc");
    EXPECT_EQ(fixture::compare(fixture::form(false, "10", "1", "C:", 0), back), "");
    // The first Esc closes the confirmation window and the second one quits from the form, so the
    // exit code is 0 and not the code for a script that ran out.
    EXPECT_EQ(fixture::run_setup({"--disk", img}, "Space Alt+I Esc Esc").code, 0);
    EXPECT_EQ(fixture::whole_file(img), before);
    // Quit itself leaves the screen cleared.
    fixture::attach(img);
    // Run inside the test process, so that the emulated screen can still be read after the program
    // has ended. The screen that run_setup returns is the one before the last key took effect and
    // would show the form.
    fixture::InProcess quit = fixture::run_in_process("Space Esc");
    EXPECT_EQ(quit.code, 0);
    expect_cleared_screen();
    pc::detach_disks();
    EXPECT_EQ(fixture::whole_file(img), before);
}

TEST(StartUp, DosBeforeTwoGetsOneLineOnStandardOutput) {
    std::string img = new_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", img, "--dos", "1.10"}, "");
    EXPECT_EQ(r.code, 1);
    // The comparison is exact: the message has no line end after it.
    EXPECT_EQ(r.out, "Requires DOS 2.0 or above.");
    fixture::Screen untouched;   // nothing was drawn
    EXPECT_EQ(fixture::compare(untouched, r), "");
}

TEST(StartUp, AResidentZemIsFatalAndZemCfgIsNotRead) {
    std::string img = new_disk();
    // A ZEM.CFG that would show 42 minutes if it were read.
    std::vector<std::uint8_t> cfg = fixture::cfg_showing(42);
    std::string host = fixture::temp_dir() + "/ZEM.CFG";
    fixture::write_file(host, cfg);
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(fixture::mtools_image(img, 63)) + " " + quote(host) + " ::/ZEM.CFG"), 0);

    // The form, and over it the error window with error 9.
    fixture::SetupRun r = fixture::run_setup({"--disk", img, "--resident", "zem"}, "");
    EXPECT_EQ(r.code, pc::kExitScriptEnd);
    ASSERT_EQ(r.screen.size(), 25u) << r.out;
    EXPECT_NE(r.screen[0].find("Quil ZEM Configuration Program version 1.0"), std::string::npos);
    std::string all;
    for (const std::string& line : r.screen) all += line + "\n";
    EXPECT_NE(all.find("ZEM may not be reconfigured while in memory. Please"), std::string::npos) << all;
    EXPECT_NE(all.find("unload it by typing ZEM /U from the DOS command"), std::string::npos);
    EXPECT_NE(all.find("[ PRESS A KEY ]"), std::string::npos);

    // After a key: the screen cleared, exit code 1, ZEM.CFG never read.
    machine().resident_zem = true;
    fixture::attach(img);
    fixture::InProcess after = fixture::run_in_process("Enter");
    EXPECT_EQ(after.code, 1);
    expect_cleared_screen();
    EXPECT_EQ(setup_file.time_interval, 10920);
    pc::detach_disks();
}

TEST(StartUp, PrintComUnderDos2IsFatal) {
    std::string img = new_disk();
    fixture::SetupRun r = fixture::run_setup({"--disk", img, "--dos", "2.10", "--resident", "print"}, "");
    EXPECT_EQ(r.code, pc::kExitScriptEnd);
    std::string all;
    for (const std::string& line : r.screen) all += line + "\n";
    EXPECT_NE(all.find("Under DOS version 2.x ZEM may not be configured while"), std::string::npos) << all;
    EXPECT_NE(all.find("DOS PRINT.COM is in memory. Please uninstall PRINT.COM"), std::string::npos);
    // The same start with one key: any key answers the fatal error, and the program then ends with
    // code 1 instead of waiting at the window.
    fixture::SetupRun done = fixture::run_setup({"--disk", img, "--dos", "2.10", "--resident", "print"}, "x");
    EXPECT_EQ(done.code, 1);
    // Under DOS 3 the same spooler is of no concern.
    fixture::SetupRun dos3 = fixture::run_setup({"--disk", img, "--dos", "3.30", "--resident", "print"}, "Space");
    EXPECT_EQ(fixture::compare(fixture::form(false, "10", "1", "C:", 0), dos3), "");
}

// ---------------------------------------------------------------------------
// The option editor

// The editor's refusal: 55 Hz for 3 ticks. The numeric field answers a key
// it cannot use with the console bell instead, and the path field with
// nothing.
constexpr const char* kRefused = "55Hz/3";

// One run of the editor on a fresh disk without ZEM.CFG. What the keys leave alone therefore has
// its default: 10920 ticks, 1 file, directory C:, and the highlight on option 0.
struct EditCase {
    const char* name;
    const char* keys;                 // after the notice
    // Minutes x 1092 in 16 bits: 60 minutes give 65520, which fits, while 61 would give 66612,
    // above 65535. The cases for 60 and 61 stand on the two sides of that limit.
    std::uint16_t ticks;              // time_interval
    int files;                        // num_of_files
    const char* dir;                  // im_file1_path
    const char* fields[3];            // what rows 7, 8 and 9 show from column 53
    int row;                          // the highlighted option
    const char* sounds;               // what was heard, in order (app_fixture.h)
};

// GoogleTest finds this overload by the argument's type and prints the case's name with a failure,
// instead of the bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class Editor : public ::testing::TestWithParam<EditCase> {};

TEST_P(Editor, KeysOnTheForm) {
    const EditCase& c = GetParam();
    fixture::attach(new_disk());
    fixture::InProcess r = fixture::run_in_process(std::string("Space ") + c.keys);
    // The scripts end on the form without quitting, so the run stops at the next wait for a key,
    // and the program's globals and screen can be examined as the last key left them.
    ASSERT_EQ(r.code, pc::kExitScriptEnd);
    EXPECT_EQ(setup_file.time_interval, c.ticks);
    EXPECT_EQ(setup_file.num_of_files, c.files);
    EXPECT_STREQ(setup_file.im_file1_path, c.dir);
    const int widths[3] = {2, 1, 15};
    for (int i = 0; i < 3; ++i) {
        std::string want = c.fields[i];
        // Padding to the full width of the field makes leftover characters count. After 10 is
        // replaced by 5 the field must read "5" and a blank; a "50" would fail.
        want.resize(widths[i], ' ');
        std::string shown;
        for (int col = 53; col < 53 + widths[i]; ++col) shown += static_cast<char>(fixture::char_at(7 + i, col));
        EXPECT_EQ(shown, want) << "row " << 7 + i;
        // The two attributes are the same colours exchanged: 71h for the highlighted field, 17h
        // for the others.
        EXPECT_EQ(fixture::attr_at(7 + i, 53), i == c.row ? 0x71 : 0x17) << "row " << 7 + i;
    }
    // This is the program's own global, the index of the highlighted option; the loop above
    // checked only how it is drawn.
    EXPECT_EQ(row, c.row);
    std::string heard;
    // Joined in order with blanks between, so a missing, extra or misplaced sound changes the
    // string. A silent case must give the empty string.
    for (const std::string& s : r.sounds) heard += (heard.empty() ? "" : " ") + s;
    EXPECT_EQ(heard, c.sounds);
}

const EditCase kEdits[] = {
    {"interval 60 accepted", "Enter '60' Enter", 65520, 1, "C:", {"60", "1", "C:"}, 1, ""},
    {"interval 61 refused", "Enter '61' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 1, kRefused},
    {"interval 99 refused", "Enter '99' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 1, kRefused},
    {"interval left empty refused", "Enter Enter", 10920, 1, "C:", {"10", "1", "C:"}, 1, kRefused},
    {"interval Esc refused", "Enter '5' Esc", 10920, 1, "C:", {"10", "1", "C:"}, 1, kRefused},
    {"interval 0 accepted", "Enter '0' Enter", 0, 1, "C:", {"0", "1", "C:"}, 1, ""},
    {"interval -1 refused", "Enter '-1' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 1, kRefused},
    {"interval 30 then a refusal shows 30", "Enter '30' Enter Up Enter '77' Enter", 32760, 1, "C:",
     {"30", "1", "C:"}, 1, kRefused},
    {"interval 5 then a refusal shows only 5", "Enter '5' Enter Up Enter '88' Enter", 5460, 1, "C:",
     {"5", "1", "C:"}, 1, kRefused},
    {"count 1 accepted", "Down Enter '1' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 2, ""},
    {"count 2 accepted", "Down Enter '2' Enter", 10920, 2, "C:", {"10", "2", "C:"}, 2, ""},
    {"count 0 refused", "Down Enter '0' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 2, kRefused},
    {"count 3 refused", "Down Enter '3' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 2, kRefused},
    {"count left empty refused", "Down Enter Enter", 10920, 1, "C:", {"10", "1", "C:"}, 2, kRefused},
    {"count Esc keeps the old count", "Down Enter '2' Enter Up Enter '1' Esc", 10920, 2, "C:",
     {"10", "2", "C:"}, 2, kRefused},
    {"path D:\\SAVE\\ stored without its backslash", "Up Enter 'D:\\SAVE\\' Enter", 10920, 1, "D:\\SAVE",
     {"10", "1", "D:\\SAVE\\"}, 0, ""},
    {"path C:\\ stored as C:", "Up Enter 'C:\\' Enter", 10920, 1, "C:", {"10", "1", "C:\\"}, 0, ""},
    {"path C:\\MY DIR stored up to the blank", "Up Enter 'C:\\MY DIR' Enter", 10920, 1, "C:\\MY",
     {"10", "1", "C:\\MY DIR"}, 0, ""},
    {"path left with Esc is stored", "Up Enter 'E:\\IMG' Esc", 10920, 1, "E:\\IMG", {"10", "1", "E:\\IMG"}, 0, ""},
    {"path left with F1 is stored", "Up Enter 'E:\\IMG' F1", 10920, 1, "E:\\IMG", {"10", "1", "E:\\IMG"}, 0, ""},
    {"path left blank refused", "Up Enter 'D:\\X' Enter Up Enter Enter", 10920, 1, "D:\\X",
     {"10", "1", "D:\\X"}, 0, kRefused},
    {"path \\SAVE, on the current drive, accepted", "Up Enter '\\SAVE' Enter", 10920, 1, "\\SAVE",
     {"10", "1", "\\SAVE"}, 0, ""},
    {"path \\ alone is the root of the current drive", "Up Enter '\\' Enter", 10920, 1, "", {"10", "1", "\\"}, 0,
     ""},
    // Paths that the image files would be created under but not looked for.
    {"relative path refused", "Up Enter 'DOS' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path relative on its drive refused", "Up Enter 'D:SAVE' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path with a slash refused", "Up Enter 'C:\\A/B' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path with .. refused", "Up Enter 'C:\\A\\..' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path with an empty part refused", "Up Enter 'C:\\\\A' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path with a drive that is no letter refused", "Up Enter '1:\\A' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     kRefused},
    // Parts that DOS would cut to 8.3 or refuse, so that the map's search,
    // which compares whole names, would miss the directory.
    {"path part of 9 characters refused", "Up Enter 'C:\\TOOLONGDIRNX' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     kRefused},
    {"path extension of 4 refused", "Up Enter 'C:\\SAVE.ABCD' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path with two dots in a part refused", "Up Enter 'C:\\A.B.C' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     kRefused},
    {"path part ending in a dot refused", "Up Enter 'C:\\SAVE.' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     kRefused},
    {"path part of an extension alone refused", "Up Enter 'C:\\.ABC' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     kRefused},
    {"path with a character DOS refuses", "Up Enter 'C:\\A+B' Enter", 10920, 1, "C:", {"10", "1", "C:"}, 0, kRefused},
    {"path part of 8.3 accepted", "Up Enter 'C:\\12345678.123' Enter", 10920, 1, "C:\\12345678.123",
     {"10", "1", "C:\\12345678.123"}, 0, ""},
    {"path of the punctuation DOS takes accepted", "Up Enter \"C:\\!#$%&'()\\-@\" Enter", 10920, 1,
     "C:\\!#$%&'()\\-@", {"10", "1", "C:\\!#$%&'()\\-@"}, 0, ""},
    {"path of the rest of it, in parts, accepted", "Up Enter 'C:\\^_`\\{}~' Enter", 10920, 1, "C:\\^_`\\{}~",
     {"10", "1", "C:\\^_`\\{}~"}, 0, ""},
    {"path in lower case accepted as typed", "Up Enter 'd:\\save\\img' Enter", 10920, 1, "d:\\save\\img",
     {"10", "1", "d:\\save\\img"}, 0, ""},
    {"Up on the first option wraps to the last", "Up", 10920, 1, "C:", {"10", "1", "C:"}, 2, ""},
    {"Down and Space wrap from the last option", "Down Space Down", 10920, 1, "C:", {"10", "1", "C:"}, 0, ""},
    {"letters and other arrows only beep", "a Left Right Z Home", 10920, 1, "C:", {"10", "1", "C:"}, 0,
     "55Hz/3 55Hz/3 55Hz/3 55Hz/3 55Hz/3"},
    {"a letter in the interval field rings the console bell", "Enter 'q5' Enter", 5460, 1, "C:",
     {"5", "1", "C:"}, 1, "BEL"},
    {"the console bell in the count field, then the refusal", "Down Enter Up Tab Enter", 10920, 1, "C:",
     {"10", "1", "C:"}, 2, "BEL BEL 55Hz/3"},
    {"keys the path field cannot use are silent", "Up Enter Tab Up PgUp F2 'D:' Enter", 10920, 1, "D:",
     {"10", "1", "D:"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Form, Editor, ::testing::ValuesIn(kEdits));

// Every byte in a name, as DOS takes it: letters, digits, ! # $ % & ' ( ) -
// @ ^ _ ` { } ~ and 80h-FFh; E5h not first (DOS stores it as 05h there, and
// the directory tree skips such entries).
TEST(PathRule, EveryByteOfANameIsTakenAsDosTakesIt) {
    const std::string punctuation = "!#$%&'()-@^_`{}~";
    // Starts at 1, since a zero byte would end the C string and test a shorter path.
    for (int b = 1; b < 256; ++b) {
        char c = static_cast<char>(b);
        // isalnum gets the int, which stays within 1 to 255; passing a negative char would be
        // undefined. Bytes from 80h up are accepted by the separate test, whatever the locale says
        // of them.
        bool dos = std::isalnum(b) || b >= 0x80 || punctuation.find(c) != std::string::npos;
        // A dot there begins an extension, a backslash another part.
        EXPECT_EQ(full_directory((std::string("C:\\A") + c + "B").c_str()), dos || c == '.' || c == '\\') << "byte " << b;
        // The byte is the whole extension here, so the dot and the backslash have no exception:
        // they give SAVE.. with two dots, and SAVE. ending in a dot, both refused.
        EXPECT_EQ(full_directory((std::string("C:\\SAVE.") + c).c_str()), dos) << "byte " << b;
        // As the first byte of a part, a dot leaves an extension alone and a backslash an empty
        // part, so both are refused again. E5h is refused here but accepted at the two later
        // positions above.
        EXPECT_EQ(full_directory((std::string("\\") + c + "AVE").c_str()), dos && b != 0xE5) << "byte " << b;
    }
}

// ---------------------------------------------------------------------------
// Headless runs: a wait on the tick count moves the emulated clock on instead
// of sleeping. 300 refused keys beep for 2 to 3 ticks each, 33 to 50 s.

namespace {
constexpr int kRefusals = 300;
// The timer's input clock divided by its full 16-bit count, about 18.2 ticks a second.
constexpr double kTicksPerSecond = 1193181.0 / 65536.0;
// On the form an x is no command, so each one is refused with a beep of its own.
std::string refused_keys() { return "Space '" + std::string(kRefusals, 'x') + "'"; }
}  // namespace

TEST(Headless, RefusedKeysMoveTheTickCountOnByTheirBeepsWithoutSleeping) {
    fixture::attach(new_disk());
    pc::Machine& m = machine();
    m.script_mode = true;   // as the host main sets up a key-script run
    fixture::script_keys(refused_keys());
    std::uint32_t t0 = m.ticks();
    auto w0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pc::run_program(dos_main), pc::kExitScriptEnd);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // Adding a day's ticks before subtracting keeps the unsigned difference from wrapping when
    // midnight falls within the run. From 1573039 to 500 it gives (500 + 1573040 - 1573039) mod
    // 1573040 = 501.
    std::uint32_t ticks = (m.ticks() + 0x1800B0 - t0) % 0x1800B0;
    // A beep lasts 3 ticks but may start partway through one, so at least 2 pass for each: 600 in
    // all.
    EXPECT_GE(ticks, 2u * kRefusals);
    // At most 900 ticks come from the beeps. The real time that the run took is added, since the
    // clock runs on by itself too, and 2 more allow for rounding.
    EXPECT_LE(ticks, 3u * kRefusals + static_cast<std::uint32_t>(wall * kTicksPerSecond) + 2);
    // The run must take less than a quarter of the time its ticks stand for: with 600 ticks, about
    // 33 s, that is some 8 s.
    EXPECT_LT(wall, ticks / kTicksPerSecond / 4) << "the run slept through its beeps";
}

TEST(Headless, AKeyScriptRunTakesAFractionOfItsBeepsAndStampsFilesWithTheEmulatedTime) {
    std::string dir, img = new_disk(&dir);
    std::time_t start = std::time(nullptr);
    auto w0 = std::chrono::steady_clock::now();
    fixture::SetupRun r = fixture::run_setup({"--disk", img}, refused_keys() + " Alt+I Enter Enter Esc");
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    ASSERT_EQ(r.code, 0) << r.out;
    // The tick count of this run is not at hand, so the limit is worked out from the shortest
    // beeps, 2 ticks each.
    EXPECT_LT(wall, 2.0 * kRefusals / kTicksPerSecond / 4) << "the run slept through its beeps";
    // ZEM.CFG was written after the beeps: its DOS time is at least their
    // length after the start (the stamp counts in two-second steps).
    dfix::Fs fs = dfix::open_fs(img, 63);
    // A directory entry takes 32 bytes, so entries x 32 / bytes per sector is the length of the
    // root in sectors; 512 entries in 512-byte sectors would make 32.
    std::vector<std::uint8_t> root = fs.read(fs.root_sector, fs.root_entries * 32 / fs.bps);
    std::size_t at = 0;
    while (at + 32 <= root.size() && std::memcmp(&root[at], "ZEM     CFG", 11) != 0) at += 32;
    // The search stops at the end of the root when no entry matches, so this has to hold before
    // the entry's address is taken.
    ASSERT_LT(at, root.size()) << "no ZEM.CFG";
    const std::uint8_t* entry = &root[at];
    // The entry keeps the time at byte 22 and the date at byte 24, low byte first. The time packs
    // hours, minutes and half seconds' count in 5, 6 and 5 bits; the date packs years since 1980,
    // month and day in 7, 4 and 5.
    unsigned time = entry[22] | entry[23] << 8, date = entry[24] | entry[25] << 8;
    std::tm tm{};
    // DOS counts years from 1980 and tm from 1900, hence the 80; the month below goes from 1-12 to
    // 0-11.
    tm.tm_year = static_cast<int>(date >> 9) + 80;
    tm.tm_mon = static_cast<int>(date >> 5 & 15) - 1;
    tm.tm_mday = static_cast<int>(date & 31);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_min = static_cast<int>(time >> 5 & 63);
    tm.tm_sec = static_cast<int>(time & 31) * 2;
    // A negative value lets mktime find out whether summer time applies; 0 could put the stamp an
    // hour off.
    tm.tm_isdst = -1;
    double stamped = std::difftime(std::mktime(&tm), start);
    // 600 ticks are about 33 s. The 2 s taken off cover the stamp being rounded down to an even
    // second.
    EXPECT_GE(stamped, 2.0 * kRefusals / kTicksPerSecond - 2);
    EXPECT_LE(stamped, 3.0 * kRefusals / kTicksPerSecond + wall + 2);
}

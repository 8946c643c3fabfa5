// Display detection: the path to the screen and the colour set chosen for
// every display letter by the BIOS mode.
#include "screen/screen.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using pc::machine;
using screenfix::ScreenTest;

namespace {

// Pointers, because Initialize sets these variables and the test has to read them afterwards. An
// entry's index ties it to kColourSet and kMonoSet, so the three tables must keep one order: index
// 4 is RED, index 20 is REDB.
int* const kColours[28] = {&BLACK,  &BLUE,   &GREEN,  &CYAN,     &RED,    &MAGENTA,  &BROWN,
                           &WHITE,  &GREY,   &HBLUE,  &HGREEN,   &HCYAN,  &HRED,     &HMAGENTA,
                           &YELLOW, &HWHITE, &BLACKB, &BLUEB,    &GREENB, &CYANB,    &REDB,
                           &MAGENTAB, &BROWNB, &WHITEB, &BLINK,  &NORMAL, &HIGHINTENS, &REVERSE};
// A background is its foreground number moved to the high nibble: RED is 0x04, REDB 0x40.
constexpr int kColourSet[28] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x10, 0x20, 0x30,
                                0x40, 0x50, 0x60, 0x70, 0x80, 0x07, 0x0F, 0x70};
// BLUE, RED, BROWN and GREY fall to 0x00 with BLACK, the other dark colours become 0x07, and HBLUE
// onwards 0x0F. Backgrounds end up as 0x00 or 0x70, and the last four entries equal those of
// kColourSet.
constexpr int kMonoSet[28] = {0x00, 0x00, 0x07, 0x07, 0x00, 0x07, 0x00, 0x07, 0x00, 0x0F,
                              0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x00, 0x70, 0x70,
                              0x00, 0x70, 0x00, 0x70, 0x80, 0x07, 0x0F, 0x70};

// Kept apart from the mono flag because address and colour set vary independently: 'B' in mode 3
// has the colour address with the mono set.
enum Monitor { Colour, Mono, Null, Virtual };

struct InitCase {
    int letter;
    int mode;
    int virtual_screen;
    Monitor monitor;
    bool mono;
    int le;
    int ansi;
};

// gtest needs unique case names, so no two cases may share letter, mode and virtual_screen. Letter
// 0 in mode 7 gives "auto_mode7", 'x' in mode 6 gives "lower_x_mode6".
std::string name_of(const InitCase& c) {
    std::string letter = c.letter ? std::string(1, static_cast<char>(c.letter)) : std::string("auto");
    if (c.letter >= 'a') letter = "lower_" + letter;
    return letter + "_mode" + std::to_string(c.mode) + (c.virtual_screen ? "_virtual" : "");
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of InitCase;
// without it a failing case is printed as raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << name_of(c); }

class InitializeByLetter : public ::testing::TestWithParam<InitCase> {};

}  // namespace

TEST_P(InitializeByLetter, ChoosesMonitorColoursAndPath) {
    const InitCase& c = GetParam();
    machine().video_mode = c.mode;
    machine().start_recording();
    Initialize(c.letter, c.virtual_screen);

    switch (c.monitor) {
    case Colour: EXPECT_EQ(monitor, MK_FP(0xB800, 0)); break;
    case Mono: EXPECT_EQ(monitor, MK_FP(0xB000, 0)); break;
    case Null: EXPECT_EQ(monitor, nullptr); break;
    case Virtual:
        // Two null pointers would also compare equal below, so this proves that there is a buffer
        // at all.
        EXPECT_NE(monitor, nullptr);
        EXPECT_EQ(monitor, ascrnbuf_);
        break;
    }
    const int* expected = c.mono ? kMonoSet : kColourSet;
    for (int i = 0; i < 28; ++i) EXPECT_EQ(*kColours[i], expected[i]) << "colour variable " << i;
    EXPECT_EQ(LE_flag, c.le);
    EXPECT_EQ(ansiflag, c.ansi);
    // vid_com holds the letter in upper case: 'l' is 108, less 32 gives 76, 'L'. Letter 0 and 'Q'
    // lie below 'a' and stay.
    int upper = c.letter >= 'a' ? c.letter - 32 : c.letter;
    EXPECT_EQ(vid_com, static_cast<char>(upper));

    // Only the console path clears the screen, through the console; with a
    // virtual screen twice (Setansi and Initialize itself).
    std::string console = screenfix::console_text();
    // The search resumes one character after each match, so every clear sequence in the console
    // text is counted.
    std::size_t clears = 0;
    for (std::size_t at = console.find("\\e[2J"); at != std::string::npos; at = console.find("\\e[2J", at + 1))
        ++clears;
    EXPECT_EQ(clears, c.ansi ? (c.virtual_screen ? 2u : 1u) : 0u);
    EXPECT_TRUE(screenfix::video_calls(0x06).empty());
    if (c.monitor == Virtual) Setansi(0);
}

// For 0, 'Q' and 'I' the mode decides both address and set; mode 6 pairs the colour address with
// the mono set. 'B' and 'M' force the mono set, and 'L' raises LE_flag in mode 3 only. 'C', 'D',
// 'A' and 'X' give the same result in every mode tried.
INSTANTIATE_TEST_SUITE_P(
    Letters, InitializeByLetter,
    ::testing::Values(
        // automatic choice, also for letters that are not in the list
        InitCase{0, 3, 0, Colour, false, 0, 0}, InitCase{0, 7, 0, Mono, true, 0, 0},
        InitCase{0, 6, 0, Colour, true, 0, 0}, InitCase{'Q', 3, 0, Colour, false, 0, 0},
        InitCase{'Q', 7, 0, Mono, true, 0, 0}, InitCase{'I', 3, 0, Colour, false, 0, 0},
        InitCase{'I', 7, 0, Mono, true, 0, 0}, InitCase{'I', 6, 0, Colour, true, 0, 0},
        InitCase{'B', 3, 0, Colour, true, 0, 0}, InitCase{'B', 7, 0, Mono, true, 0, 0},
        InitCase{'B', 6, 0, Colour, true, 0, 0}, InitCase{'M', 3, 0, Colour, true, 0, 0},
        InitCase{'M', 7, 0, Mono, true, 0, 0}, InitCase{'M', 6, 0, Colour, true, 0, 0},
        InitCase{'C', 3, 0, Null, false, 0, 0}, InitCase{'C', 7, 0, Null, false, 0, 0},
        InitCase{'C', 6, 0, Null, false, 0, 0}, InitCase{'D', 3, 0, Null, true, 1, 0},
        InitCase{'D', 7, 0, Null, true, 1, 0}, InitCase{'D', 6, 0, Null, true, 1, 0},
        InitCase{'L', 3, 0, Colour, false, 1, 0}, InitCase{'L', 7, 0, Mono, true, 0, 0},
        InitCase{'L', 6, 0, Colour, true, 0, 0}, InitCase{'l', 3, 0, Colour, false, 1, 0},
        InitCase{'A', 3, 0, Null, false, 0, 1}, InitCase{'A', 7, 0, Null, false, 0, 1},
        InitCase{'A', 6, 0, Null, false, 0, 1}, InitCase{'X', 3, 0, Null, true, 0, 1},
        InitCase{'X', 7, 0, Null, true, 0, 1}, InitCase{'x', 6, 0, Null, true, 0, 1},
        InitCase{'A', 3, 1, Virtual, false, 0, 1}, InitCase{'X', 7, 1, Virtual, true, 0, 1}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return name_of(info.param); });

TEST_F(ScreenTest, ConsoleWithoutMemoryForTheVirtualScreenEndsTheProgram) {
    machine().fail_allocation(1, true);
    // Initialize does not return normally here, so it runs inside run_program, which hands back
    // the exit code.
    int code = pc::run_program([] { Initialize('A', 1); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(machine().stdout_text,
              "\nNot enough memory available to support ANSI screen maintenance.\n"
              "\nReturning to DOS.\n");
    EXPECT_EQ(ansiflag, 0);
    EXPECT_EQ(monitor, nullptr);
}

TEST_F(ScreenTest, GetmodeAsksTheBiosExceptOnTheConsole) {
    machine().video_mode = 0x13;
    machine().start_recording();
    EXPECT_EQ(Getmode(), 0x13);
    ASSERT_EQ(screenfix::video_calls(0x0F).size(), 1u);
    // Setting the flag directly shows that ansiflag alone turns the BIOS query off; recording
    // restarts so that the first call is not counted.
    ansiflag = 1;
    machine().start_recording();
    EXPECT_EQ(Getmode(), 0xFF);
    EXPECT_TRUE(machine().interrupts(0x10).empty());
}

TEST_F(ScreenTest, BackgroundOnlyRuleKeepsBackgroundAndBlinkOfColouredBackgrounds) {
    // With a background in bits 0x70, only the high nibble survives: 0x9E becomes 0x90. With none
    // the attribute stays whole, so 0x8F is unchanged although its blink bit is set.
    struct {
        int in, out;
    } cases[] = {{0x1F, 0x10}, {0x70, 0x70}, {0x0F, 0x0F}, {0x8F, 0x8F}, {0x9E, 0x90}, {0x4E, 0x40}};
    Le_patch(1);
    for (const auto& c : cases) {
        Cursor(1, 1);
        Putcha('A', c.in);
        EXPECT_EQ(machine().screen()[(1 * 80 + 1) * 2 + 1], c.out) << std::hex << c.in;
    }
    // Clsa on the BIOS path, and the rectangle copies, take attributes as they stand.
    monitor = nullptr;
    Clsa(0x1F);
    EXPECT_EQ(machine().screen()[1], 0x1F);
    Setmonitor(MK_FP(0xB800, 0));
    // One cell as it lies in screen memory, character first and attribute second.
    unsigned char cell[2] = {'z', 0x1F};
    putscreen(3, 3, 1, 1, cell);
    EXPECT_EQ(machine().screen()[(3 * 80 + 3) * 2 + 1], 0x1F);
}

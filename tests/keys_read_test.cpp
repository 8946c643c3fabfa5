// Key reading in the three key-code schemes, push-back, and key names.
#include "system/system.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using pc::machine;

namespace {

// An unknown name fails the test without stopping it: ASSERT needs a void function, and this one
// returns the event.
pc::KeyEvent key(const char* name) {
    pc::KeyEvent k;
    EXPECT_TRUE(pc::key_from_name(name, k)) << name;
    return k;
}

// Counts the console reads made through INT 21h since the last start_recording: AH=06h, the poll
// that returns at once, and AH=07h, the read that waits.
int dos_reads() {
    int n = 0;
    for (const pc::Record& r : machine().interrupts(0x21))
        if (r.in.ah == 0x06 || r.in.ah == 0x07) ++n;
    return n;
}

}  // namespace

// The codes run in order of the key names, not of the scan codes: Alt+A is 0xDC, so Alt+I, eight
// letters on, is 0xE4.
TEST(Getkey, TranslatesEveryExtendedKeyOfTheListToItsOneByteCode) {
    struct {
        const char* name;
        int code;
    } cases[] = {
        {"F1", 0xD2},        {"F2", 0xD3},         {"F3", 0xD4},         {"F4", 0xD5},        {"F5", 0xD6},
        {"F6", 0xD7},        {"F7", 0xD8},         {"F8", 0xD9},         {"F9", 0xDA},        {"F10", 0xDB},
        {"Home", 0xC8},      {"Up", 0x1E},         {"PgUp", 0xCA},       {"Left", 0x1D},      {"Right", 0x1C},
        {"End", 0xC9},       {"Down", 0x1F},       {"PgDn", 0xCB},       {"Ins", 0xCE},       {"Del", 0xCF},
        {"Ctrl+Home", 0xCC}, {"Ctrl+End", 0xCD},   {"Ctrl+Right", 0xD0}, {"Ctrl+Left", 0xD1}, {"Shift+Tab", 0xF6},
        {"Alt+A", 0xDC},     {"Alt+B", 0xDD},      {"Alt+C", 0xDE},      {"Alt+D", 0xDF},     {"Alt+E", 0xE0},
        {"Alt+F", 0xE1},     {"Alt+G", 0xE2},      {"Alt+H", 0xE3},      {"Alt+I", 0xE4},     {"Alt+J", 0xE5},
        {"Alt+K", 0xE6},     {"Alt+L", 0xE7},      {"Alt+M", 0xE8},      {"Alt+N", 0xE9},     {"Alt+O", 0xEA},
        {"Alt+P", 0xEB},     {"Alt+Q", 0xEC},      {"Alt+R", 0xED},      {"Alt+S", 0xEE},     {"Alt+T", 0xEF},
        {"Alt+U", 0xF0},     {"Alt+V", 0xF1},      {"Alt+W", 0xF2},      {"Alt+X", 0xF3},     {"Alt+Y", 0xF4},
        {"Alt+Z", 0xF5},
        // not in the list: 0
        {"F11", 0},          {"Ctrl+PgUp", 0},     {"Alt+1", 0},
        // ordinary keys: their character
        {"Enter", 13},       {"Esc", 27},          {"Backspace", 8},     {"a", 'a'},          {"Ctrl+C", 3},
    };
    for (const auto& c : cases) {
        machine().push_key(key(c.name));
        EXPECT_EQ(Getkey(), c.code) << c.name;
        // An extended key reaches the program as a 0 and then its scan code. One call must take
        // both, even for a key outside the list such as F11, or the scan code would be read as the
        // next key.
        EXPECT_TRUE(machine().keys.empty());
        EXPECT_EQ(machine().pending_scan, -1) << c.name << ": scan code left unread";
    }
    // Ctrl+^ (character 30) reads like Up; a character typed with Alt and the
    // keypad in 200-246 reads like the extended key of that code.
    machine().push_key({30, 0x07, pc::kCtrl});
    EXPECT_EQ(Getkey(), 30);
    machine().push_key({200, 0, pc::kAlt});
    EXPECT_EQ(Getkey(), 200);
}

// Iskey gives 0 when there is no key, so a pushed-back 0 cannot be told from an empty buffer.
TEST(Getkey, IskeyNeverWaitsAndUngetkeyPushesOneKeyBack) {
    machine().start_recording();
    EXPECT_EQ(Iskey(), 0);
    machine().push_key(key("Del"));
    EXPECT_EQ(Iskey(), 0xCF);
    // Del has scan code 53h, the letter S: had the call before taken only the 0, an S would turn
    // up here.
    EXPECT_EQ(Iskey(), 0);

    // Starts the record again, so that the polls made by Iskey above are not counted below.
    machine().start_recording();
    Ungetkey(65);
    EXPECT_EQ(Getkey(), 65);
    EXPECT_EQ(dos_reads(), 0);   // not read from the keyboard
    machine().push_key(key("b"));
    EXPECT_EQ(Getkey(), 'b');
    EXPECT_GT(dos_reads(), 0);

    Ungetkey(65);
    EXPECT_EQ(Iskey(), 65);
    EXPECT_EQ(unget_bufr_, 0);
    EXPECT_EQ(Iskey(), 0);
    // The Iskey above was one such poll and the last Iskey of this test is another, so the count
    // starts afresh between them.
    machine().empty_polls = 0;   // two empty polls in a row count as waiting for a key
    Ungetkey(0x141);   // only the low byte
    Ungetkey(0x142);   // replaces the key there
    EXPECT_EQ(Iskey(), 0x42);
    Ungetkey(66);
    Ungetkey(0);       // empties the buffer
    EXPECT_EQ(Iskey(), 0);
}

// Getkey waits in its own loop of AH=06h calls with DL=FFh, which come back at once with or
// without a key.
TEST(Getkey, WaitsByPollingUntilAKeyArrives) {
    fixture::script_keys("x");
    machine().start_recording();
    EXPECT_EQ(Getkey(), 'x');
    for (const pc::Record& r : machine().interrupts(0x21)) {
        EXPECT_EQ(r.in.ah, 0x06);
        EXPECT_EQ(r.in.dl, 0xFF);
    }
    // At least one poll that found nothing and the one that brought the x; how many came up empty
    // is left open.
    EXPECT_GE(dos_reads(), 2);
}

// An extended key is 256 plus its scan code: Up is 48h, 72, which gives 328. Other keys keep their
// character, below 256, so the two kinds cannot collide.
TEST(Cgetkey, ScanBasedCodes) {
    struct {
        const char* name;
        int code;
    } cases[] = {{"Alt+I", 279}, {"Alt+U", 278}, {"Esc", 27},   {"Enter", 13},  {"Space", 32},
                 {"Up", 328},    {"Down", 336},  {"F11", 0x185}, {"Shift+Tab", 0x10F}, {"a", 'a'}};
    for (const auto& c : cases) {
        fixture::script_keys(c.name);
        machine().start_recording();
        EXPECT_EQ(cgetkey(), c.code) << c.name;
        // Unlike Getkey, cgetkey leaves the waiting to DOS, with AH=07h.
        for (const pc::Record& r : machine().interrupts(0x21)) EXPECT_EQ(r.in.ah, 0x07);
    }
}

TEST(Lgetkey, ReadsTheShiftFlagsBeforeTheScanCode) {
    struct {
        pc::KeyEvent k;
        // For an extended key, the scan code in the low byte, 0x100 as its mark, and the shift
        // flags from bit 16 up: Ctrl 4 and Alt 8 with scan code 71h make 0x000C0171. A key with a
        // character gives the character alone, without the flags.
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {{0, 0x54, pc::kShiftLeft}, 0x00020154, "SHIFT+F1"},
        {{0, 0x54, 0x42}, 0x00420154, "SHIFT+F1"},   // Caps Lock on too
        {{0, 0x17, pc::kAlt}, 0x00080117, "ALT+I"},
        {{0, 0x71, pc::kCtrl | pc::kAlt}, 0x000C0171, "CTRL+ALT+F10"},
        {{'k', 0x25, pc::kAlt}, 'k', "k"},
        {{13, 0x1C, pc::kCtrl}, 13, "CTRL+M"},
    };
    for (const auto& c : cases) {
        machine().push_key(c.k);
        // Recording begins after the key is queued, so the records hold the calls of lgetkey
        // alone.
        machine().start_recording();
        std::uint32_t got = lgetkey();
        EXPECT_EQ(got, c.code) << c.name;
        // The longest name here, CTRL+ALT+F10, has 12 characters and needs one more for the
        // terminator.
        char name[13];
        EXPECT_STREQ(keytostr(got, name), c.name);
        if (c.k.ch == 0) {
            const auto& recs = machine().records;
            // The first read brings the 0 that marks an extended key, INT 16h then gives the shift
            // flags, and the second read brings the scan code. ASSERT stops here because the lines
            // below index the records.
            ASSERT_EQ(recs.size(), 3u);
            EXPECT_EQ(recs[0].intno, 0x21);
            EXPECT_EQ(recs[1].intno, 0x16);
            EXPECT_EQ(recs[1].in.ah, 0x02);
            EXPECT_EQ(recs[2].intno, 0x21);
            EXPECT_EQ(recs[2].out.al, c.k.scan);
        }
    }
}

// Below 32 the name is CTRL+ and the character 64 higher: 9 gives I, 27 gives [. With 0x100 set,
// only the low four shift flags choose the prefix, so 0xF8 reads as Alt. Mixtures other than Ctrl
// with Alt, even both Shift keys, give an empty name. A known prefix stays when the scan code has
// no name under it, as in "SHIFT+".
TEST(Keytostr, NamesOfLongKeyCodes) {
    struct {
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {9, "CTRL+I"},           {65, "A"},                  {200, ""},                 {1, "CTRL+A"},
        {13, "CTRL+M"},          {27, "CTRL+["},             {0, "CTRL+@"},             {31, "CTRL+_"},
        {32, " "},               {126, "~"},                 {127, ""},                 {255, ""},
        {0x0000013B, "F1"},      {0x00000144, "F10"},        {0x00000145, ""},          {0x00000117, ""},
        {0x00020154, "SHIFT+F1"}, {0x0001015D, "SHIFT+F10"}, {0x0001015E, "SHIFT+"},    {0x00420154, "SHIFT+F1"},
        {0x0004015E, "CTRL+F1"}, {0x00040167, "CTRL+F10"},   {0x00040117, "CTRL+"},     {0x00080117, "ALT+I"},
        {0x000C0178, "CTRL+ALT+1"}, {0x00080180, "ALT+9"},   {0x00080181, "ALT+0"},     {0x00080168, "ALT+F1"},
        {0x000C0171, "CTRL+ALT+F10"}, {0x00080110, "ALT+Q"}, {0x00080132, "ALT+M"},     {0x0008011A, "ALT+"},
        {0x00080129, "ALT+"},    {0x00080182, "ALT+"},       {0x00030154, ""},          {0x0005013B, ""},
        {0x0009013B, ""},        {0x000F013B, ""},           {0x00F80117, "ALT+I"},
    };
    for (const auto& c : cases) {
        char buffer[13];
        // With the buffer full of x, an empty name passes only if keytostr really writes the
        // terminator.
        std::memset(buffer, 'x', sizeof buffer);
        // The result is the caller's own buffer, so a call can stand directly as an argument where
        // the name is printed.
        EXPECT_EQ(keytostr(c.code, buffer), buffer);
        EXPECT_STREQ(buffer, c.name) << std::hex << c.code;
    }
}

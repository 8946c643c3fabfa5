// Terminal bytes to DOS key events. The expected events are written out as
// the BIOS gives them (character, scan code, shift flags).
#include "host/term_keys.h"

#include <gtest/gtest.h>

#include <random>

using front::decode_key;
using front::decode_keys;
using front::KeyDecode;
using pc::KeyEvent;

namespace {

constexpr std::uint8_t S = pc::kShiftLeft, C = pc::kCtrl, A = pc::kAlt;

struct Case {
    const char* bytes;
    KeyEvent key;
};

std::string show(const KeyEvent& k) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{ch %02X scan %02X shift %02X}", k.ch, k.scan, k.shift);
    return buf;
}

// Each case must decode as one key that takes all of its bytes.
void expect_keys(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        front::DecodedKey d = decode_key(bytes, false);
        EXPECT_EQ(d.what, KeyDecode::Key) << "bytes " << testing::PrintToString(bytes);
        EXPECT_EQ(d.length, bytes.size()) << "bytes " << testing::PrintToString(bytes);
        EXPECT_EQ(show(d.key), show(c.key)) << "bytes " << testing::PrintToString(bytes);
    }
}

std::vector<std::string> shown(const std::vector<KeyEvent>& keys) {
    std::vector<std::string> out;
    for (const KeyEvent& k : keys) out.push_back(show(k));
    return out;
}

}  // namespace

TEST(TerminalKeys, PrintableAndControlBytes) {
    expect_keys({
        {"a", {'a', 0x1E, 0}},
        {"A", {'A', 0x1E, S}},
        {"1", {'1', 0x02, 0}},
        {" ", {' ', 0x39, 0}},
        {"\\", {'\\', 0x2B, 0}},
        {"\r", {0x0D, 0x1C, 0}},            // Enter
        {"\t", {0x09, 0x0F, 0}},            // Tab
        {"\x7F", {0x08, 0x0E, 0}},          // Backspace, as most terminals send it
        {"\x08", {0x08, 0x0E, 0}},          // ... and as the others do
        {"\x01", {0x01, 0x1E, C}},          // Ctrl+A
        {"\x03", {0x03, 0x2E, C}},          // Ctrl+C: a key like any other
        {"\x0A", {0x0A, 0x24, C}},          // Ctrl+J
        {"\x11", {0x11, 0x10, C}},          // Ctrl+Q
        {"\x1A", {0x1A, 0x2C, C}},          // Ctrl+Z
        {"\xC2\xA3", {0x9C, 0, 0}},         // £, code page 437 9Ch
        {"\xE2\x96\x91", {0xB0, 0, 0}},     // ░, B0h
    });
}

TEST(TerminalKeys, CsiTildeForms) {
    expect_keys({
        {"\x1b[1~", {0, 0x47, 0}},   // Home
        {"\x1b[2~", {0, 0x52, 0}},   // Ins
        {"\x1b[3~", {0, 0x53, 0}},   // Del
        {"\x1b[4~", {0, 0x4F, 0}},   // End
        {"\x1b[5~", {0, 0x49, 0}},   // PgUp
        {"\x1b[6~", {0, 0x51, 0}},   // PgDn
        {"\x1b[7~", {0, 0x47, 0}},   // rxvt Home
        {"\x1b[8~", {0, 0x4F, 0}},   // rxvt End
        {"\x1b[11~", {0, 0x3B, 0}},  // F1 ... F4, the old xterm forms
        {"\x1b[12~", {0, 0x3C, 0}},
        {"\x1b[13~", {0, 0x3D, 0}},
        {"\x1b[14~", {0, 0x3E, 0}},
        {"\x1b[15~", {0, 0x3F, 0}},  // F5
        {"\x1b[17~", {0, 0x40, 0}},  // F6
        {"\x1b[18~", {0, 0x41, 0}},
        {"\x1b[19~", {0, 0x42, 0}},
        {"\x1b[20~", {0, 0x43, 0}},
        {"\x1b[21~", {0, 0x44, 0}},  // F10
        {"\x1b[23~", {0, 0x85, 0}},  // F11
        {"\x1b[24~", {0, 0x86, 0}},  // F12
    });
}

TEST(TerminalKeys, CsiLetterSs3AndLinuxConsoleForms) {
    expect_keys({
        {"\x1b[A", {0, 0x48, 0}},    // arrows, normal cursor mode
        {"\x1b[B", {0, 0x50, 0}},
        {"\x1b[C", {0, 0x4D, 0}},
        {"\x1b[D", {0, 0x4B, 0}},
        {"\x1b[H", {0, 0x47, 0}},
        {"\x1b[F", {0, 0x4F, 0}},
        {"\x1b[Z", {0, 0x0F, S}},    // Shift+Tab
        {"\x1bOA", {0, 0x48, 0}},    // application cursor mode
        {"\x1bOD", {0, 0x4B, 0}},
        {"\x1bOH", {0, 0x47, 0}},
        {"\x1bOF", {0, 0x4F, 0}},
        {"\x1bOP", {0, 0x3B, 0}},    // F1 ... F4
        {"\x1bOQ", {0, 0x3C, 0}},
        {"\x1bOR", {0, 0x3D, 0}},
        {"\x1bOS", {0, 0x3E, 0}},
        {"\x1bOM", {0x0D, 0x1C, 0}}, // keypad Enter
        {"\x1bOk", {'+', 0x0D, 0}},  // keypad +
        {"\x1b[[A", {0, 0x3B, 0}},   // linux console F1 ... F5
        {"\x1b[[B", {0, 0x3C, 0}},
        {"\x1b[[C", {0, 0x3D, 0}},
        {"\x1b[[D", {0, 0x3E, 0}},
        {"\x1b[[E", {0, 0x3F, 0}},
    });
}

TEST(TerminalKeys, XtermModifierParameters) {
    expect_keys({
        {"\x1b[1;5H", {0, 0x77, C}},       // Ctrl+Home
        {"\x1b[1;5F", {0, 0x75, C}},       // Ctrl+End
        {"\x1b[1;5C", {0, 0x74, C}},       // Ctrl+Right
        {"\x1b[1;5D", {0, 0x73, C}},       // Ctrl+Left
        {"\x1b[5;5~", {0, 0x84, C}},       // Ctrl+PgUp
        {"\x1b[6;5~", {0, 0x76, C}},       // Ctrl+PgDn
        {"\x1b[1;2P", {0, 0x54, S}},       // Shift+F1
        {"\x1b[1;5P", {0, 0x5E, C}},       // Ctrl+F1
        {"\x1b[1;3P", {0, 0x68, A}},       // Alt+F1
        {"\x1b[1;9P", {0, 0x68, A}},       // Meta+F1, as Alt
        {"\x1bO2P", {0, 0x54, S}},         // Shift+F1, older SS3 form
        {"\x1b[15;2~", {0, 0x58, S}},      // Shift+F5
        {"\x1b[21;5~", {0, 0x67, C}},      // Ctrl+F10
        {"\x1b[19;3~", {0, 0x6F, A}},      // Alt+F8
        {"\x1b[1;6H", {0, 0x77, C | S}},   // Ctrl+Shift+Home: the Ctrl code, both flags
        {"\x1b[1;7P", {0, 0x68, A | C}},   // Ctrl+Alt+F1: Alt wins, as in the BIOS
        {"\x1b[1;2A", {0, 0x48, S}},       // Shift+Up: the BIOS has no code of its own
        {"\x1b[1;3A", {0, 0x48, A}},       // Alt+Up likewise
        {"\x1b[3;5~", {0, 0x53, C}},       // Ctrl+Del likewise
        {"\x1b[1;5Z", {0, 0x0F, S | C}},   // Ctrl+Shift+Tab
        {"\x1b[7^", {0, 0x77, C}},         // rxvt Ctrl+Home
        {"\x1b[a", {0, 0x48, S}},          // rxvt Shift+Up
        {"\x1bOd", {0, 0x73, C}},          // rxvt Ctrl+Left
    });
}

TEST(TerminalKeys, AltFromTheEscPrefix) {
    expect_keys({
        {"\x1bi", {0, 0x17, A}},   // Alt+I
        {"\x1bu", {0, 0x16, A}},   // Alt+U
        {"\x1b" "a", {0, 0x1E, A}},
        {"\x1bz", {0, 0x2C, A}},
        {"\x1bI", {0, 0x17, A | S}},
        {"\x1b" "1", {0, 0x78, A}},
        {"\x1b" "0", {0, 0x81, A}},
        {"\x1b-", {0, 0x82, A}},
        {"\x1b\x7F", {0, 0x0E, A}},    // Alt+Backspace
        {"\x1b\x09", {0, 0xA5, A}},     // Alt+Tab
        {"\x1b\x18", {0, 0x2D, A | C}},  // Ctrl+Alt+X
    });
}

// xterm's default (eightBitInput) adds 80h to the character: in a UTF-8
// locale it sends U+00E9 "é" for Alt+i, elsewhere the byte E9h.
TEST(TerminalKeys, AltFromTheEighthBitAsAByteOrAUtf8Character) {
    expect_keys({
        {"\xF5", {0, 0x16, A}},            // Alt+U, the 8-bit byte (never a UTF-8 lead)
        {"\xC3\xA9", {0, 0x17, A}},        // Alt+I as "é"
        {"\xC3\xB5", {0, 0x16, A}},        // Alt+U as "õ"
        {"\xC3\x89", {0, 0x17, A | S}},    // Alt+Shift+I as "É"
        {"\xC3\xA1", {0, 0x1E, A}},        // Alt+A as "á"
        {"\xC3\xBA", {0, 0x2C, A}},        // Alt+Z as "ú"
        {"\xC3\xBF", {0, 0x0E, A}},        // Alt+Backspace as "ÿ" (7Fh + 80h)
        {"\xC1", {0, 0x1E, A | S}},         // Alt+Shift+A, a byte that never leads UTF-8
    });
    // A lead byte of UTF-8 may still become a character: it waits for the
    // delay, then stands alone; followed by other than a continuation byte it
    // is the meta byte at once.
    const KeyEvent alt_i{0, 0x17, A}, alt_u{0, 0x16, A}, x{'x', 0x2D, 0};
    struct Step {
        const char* name;
        std::string bytes;
        bool timed_out;
        std::vector<KeyEvent> keys;
        std::string left;
    };
    const Step steps[] = {
        {"E9h alone waits", "\xE9", false, {}, "\xE9"},
        {"E9h alone after the delay", "\xE9", true, {alt_i}, ""},
        {"E9h before a letter", "\xE9x", false, {alt_i, x}, ""},
        {"two meta bytes in one read", "\xE9\xF5", false, {alt_i, alt_u}, ""},
        {"é split over reads", "\xC3", false, {}, "\xC3"},
        {"a character cut short after the delay is dropped", "\xE2\x96", true, {}, ""},
    };
    for (const Step& st : steps) {
        std::string pending = st.bytes;
        EXPECT_EQ(shown(decode_keys(pending, st.timed_out)), shown(st.keys)) << st.name;
        EXPECT_EQ(pending, st.left) << st.name;
    }
}

TEST(TerminalKeys, LoneEscWaitsForTheDelay) {
    front::DecodedKey d = decode_key("\x1b", false);
    EXPECT_EQ(d.what, KeyDecode::Partial);
    d = decode_key("\x1b", true);
    ASSERT_EQ(d.what, KeyDecode::Key);
    EXPECT_EQ(show(d.key), show({0x1B, 0x01, 0}));
    // Two Esc presses that arrive together are two Esc keys, not Alt+Esc.
    std::string both = "\x1b\x1b";
    EXPECT_EQ(shown(decode_keys(both, true)), shown({{0x1B, 0x01, 0}, {0x1B, 0x01, 0}}));
    EXPECT_TRUE(both.empty());
}

TEST(TerminalKeys, PartialAndUnknownSequences) {
    const KeyEvent up{0, 0x48, 0}, down{0, 0x50, 0}, esc{0x1B, 0x01, 0}, x{'x', 0x2D, 0};
    struct Step {
        const char* name;
        std::vector<std::string> chunks;   // arriving one after the other
        bool timed_out;                    // the escape delay passed after the last
        std::vector<KeyEvent> keys;
        std::string left;                  // bytes still waiting
    };
    const Step steps[] = {
        {"two keys in one read", {"\x1b[A\x1b[B"}, false, {up, down}, ""},
        {"a sequence split over reads", {"\x1b", "[1", ";5", "H"}, false, {{0, 0x77, C}}, ""},
        {"text, then an Esc that may begin a sequence", {"x\x1b"}, false, {x}, "\x1b"},
        {"... which is Esc after the delay", {"x\x1b"}, true, {x, esc}, ""},
        {"an incomplete CSI waits", {"\x1b[1;5"}, false, {}, "\x1b[1;5"},
        {"an incomplete CSI is dropped after the delay", {"\x1b[1;5"}, true, {}, ""},
        {"ESC [ alone after the delay is Alt+[", {"\x1b["}, true, {{0, 0x1A, A}}, ""},
        {"an unknown ~ code is dropped", {"\x1b[99~x"}, false, {x}, ""},
        {"a private reply (device attributes) is dropped", {"\x1b[?62;1c" "x"}, false, {x}, ""},
        {"bracketed paste markers are dropped", {"\x1b[200~x\x1b[201~"}, false, {x}, ""},
        {"a control byte cuts a sequence off", {"\x1b[1\x03"}, false, {{0x03, 0x2E, C}}, ""},
        {"Esc before a sequence", {"\x1b\x1b[A"}, false, {esc, up}, ""},
        {"a UTF-8 character split over reads (ä, Alt+D)", {"\xC3", "\xA4"}, false, {{0, 0x20, A}}, ""},
        {"a code page 437 character split over reads", {"\xE2\x96", "\x91"}, false, {{0xB0, 0, 0}}, ""},
        {"a character code page 437 lacks (euro sign)", {"\xE2\x82\xACx"}, false, {x}, ""},
        {"a stray continuation byte", {"\xA9x"}, false, {x}, ""},
    };
    for (const Step& s : steps) {
        std::string pending;
        std::vector<KeyEvent> got;
        for (std::size_t i = 0; i < s.chunks.size(); ++i) {
            pending += s.chunks[i];
            bool last = i + 1 == s.chunks.size();
            for (const KeyEvent& k : decode_keys(pending, last && s.timed_out)) got.push_back(k);
        }
        EXPECT_EQ(shown(got), shown(s.keys)) << s.name;
        EXPECT_EQ(pending, s.left) << s.name;
    }
}

TEST(TerminalKeys, AnyBytesAreUsedUpAfterTheDelay) {
    // Whatever arrives, nothing stays pending once the delay has passed, and a
    // long run without a final byte is not waited on for ever.
    std::mt19937 rng(12345);
    const std::string alphabet = "\x1b[O;0123456789~ABCDHFPZaiu\x7F\r\x03\xC3\xA9\xE2";
    for (int round = 0; round < 20000; ++round) {
        std::string pending;
        int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) pending += alphabet[rng() % alphabet.size()];
        decode_keys(pending, true);
        ASSERT_TRUE(pending.empty()) << testing::PrintToString(pending);
    }
    std::string endless = "\x1b[" + std::string(100, '1');
    decode_keys(endless, false);
    EXPECT_LT(endless.size(), 40u);
}

// The screen before the form: the scroll keys move the text only while it
// does not fit (otherwise they, like every key but Esc, go on to the form),
// and no scroll runs past either end.
TEST(TerminalKeys, NoticeKeysScrollWithinTheTextOrDecide) {
    using front::NoticeKey;
    struct KeyCase {
        const char* key;
        bool scrolls;
        NoticeKey does;
    };
    const KeyCase keys[] = {
        {"Up", true, NoticeKey::Up},          {"Down", true, NoticeKey::Down},   {"PgUp", true, NoticeKey::PageUp},
        {"PgDn", true, NoticeKey::PageDown},  {"Home", true, NoticeKey::Home},   {"End", true, NoticeKey::End},
        {"Down", false, NoticeKey::GoOn},     {"Esc", true, NoticeKey::Leave},   {"Esc", false, NoticeKey::Leave},
        {"Enter", true, NoticeKey::GoOn},     {"Left", true, NoticeKey::GoOn},   {"Ctrl+Home", true, NoticeKey::GoOn},
    };
    for (const KeyCase& c : keys) {
        KeyEvent k;
        ASSERT_TRUE(pc::key_from_name(c.key, k)) << c.key;
        EXPECT_EQ(front::notice_key(k, c.scrolls), c.does) << c.key << (c.scrolls ? " on text that scrolls" : "");
    }
    // A typed 'H' (scan code 23h) and a typed 'P' are no Home and no Down,
    // though an extended key with their scan codes would be.
    EXPECT_EQ(front::notice_key(pc::key_for_char('H'), true), NoticeKey::GoOn);
    EXPECT_EQ(front::notice_key({'P', 0x50, 0}, true), NoticeKey::GoOn);

    struct ScrollCase {
        NoticeKey key;
        std::size_t top, want;
    };
    // Pages of 10 lines; the last line shows once the first is 25.
    const ScrollCase scrolls[] = {
        {NoticeKey::Up, 0, 0},        {NoticeKey::Up, 7, 6},         {NoticeKey::Down, 24, 25},
        {NoticeKey::Down, 25, 25},    {NoticeKey::PageUp, 10, 0},    {NoticeKey::PageUp, 11, 1},
        {NoticeKey::PageUp, 4, 0},    {NoticeKey::PageDown, 10, 20}, {NoticeKey::PageDown, 20, 25},
        {NoticeKey::Home, 17, 0},     {NoticeKey::End, 3, 25},
    };
    for (const ScrollCase& c : scrolls)
        EXPECT_EQ(front::scrolled_top(c.key, c.top, 10, 25), c.want)
            << "key " << static_cast<int>(c.key) << " from line " << c.top;
}

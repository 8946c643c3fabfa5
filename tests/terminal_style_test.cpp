// What a cell looks like in the terminal: attributes to colours and flags,
// and code page 437 to Unicode.
#include "host/term_style.h"
#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <set>

using front::CellStyle;
using front::cell_style;

namespace {

std::string show(const CellStyle& s) {
    std::string out = "fg " + std::to_string(s.fg) + " bg " + std::to_string(s.bg);
    if (s.bold) out += " bold";
    if (s.blink) out += " blink";
    if (s.underline) out += " underline";
    if (s.reverse) out += " reverse";
    return out;
}

struct Case {
    std::uint8_t attr;
    CellStyle style;
};

void expect_styles(int colours, bool mono, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(show(cell_style(c.attr, colours, mono)), show(c.style))
            << "attribute " << std::hex << int(c.attr) << " on " << std::dec << colours << " colours"
            << (mono ? ", monochrome adapter" : "");
}

}  // namespace

// ANSI colours: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
TEST(TerminalStyle, SixteenColoursUseTheBrightColours) {
    expect_styles(16, false, {
        {0x07, {7, 0}},
        {0x0F, {15, 0}},
        {0x1F, {15, 4}},                   // PC blue background is ANSI 4
        {0x4E, {11, 1}},                   // yellow on PC red (4), ANSI 1
        {0x30, {0, 6}},                    // black on cyan
        {0x5F, {15, 5}},                   // white on magenta
        {0x09, {12, 0}},                   // light blue
        {0x0C, {9, 0}},                    // light red
        {0x06, {3, 0}},                    // brown is ANSI yellow
        {0x8A, {10, 0, false, true}},      // blinking light green
        {0xF0, {0, 7, false, true}},       // bit 7 blinks; the background has 3 bits
    });
}

TEST(TerminalStyle, EightColoursShowIntensityAsBold) {
    expect_styles(8, false, {
        {0x07, {7, 0}},
        {0x1F, {7, 4, true}},
        {0x4E, {3, 1, true}},
        {0x8A, {2, 0, true, true}},
        {0x41, {4, 1}},                    // blue on red, swapped both ways
        {0x14, {1, 4}},                    // red on blue
    });
}

// The colour form on a terminal without colours: its highlight (71h) and
// windows (70h) are reverse, the form (17h) is not.
TEST(TerminalStyle, NoColoursReverseABackgroundBrighterThanItsText) {
    expect_styles(0, false, {
        {0x07, {7, 0}},
        {0x17, {7, 0}},
        {0x71, {7, 0, false, false, false, true}},
        {0x70, {7, 0, false, false, false, true}},
        {0x50, {7, 0, false, false, false, true}},
        {0x1F, {7, 0, true}},
        {0x4E, {7, 0, true}},                        // yellow on red
        {0x60, {7, 0, false, false, false, true}},   // black on brown
        {0x8F, {7, 0, true, true}},
    });
}

TEST(TerminalStyle, MonochromeAdapterAttributes) {
    expect_styles(16, true, {
        {0x07, {7, 0}},
        {0x0F, {15, 0}},
        {0x70, {0, 7}},                             // reverse
        {0x01, {7, 0, false, false, true}},         // underlined
        {0x09, {15, 0, false, false, true}},        // bright underlined
        {0x00, {0, 0}},                             // not shown
        {0x08, {0, 0}},
        {0x88, {0, 0, false, true}},
        {0x1F, {15, 0}},                            // any other colour is normal
        {0xF0, {0, 7, false, true}},
    });
    expect_styles(8, true, {{0x0F, {7, 0, true}}, {0x70, {0, 7}}});
    expect_styles(0, true, {{0x70, {0, 7, false, false, false, true}}, {0x01, {7, 0, false, false, true}}});
}

TEST(TerminalStyle, CodePage437Glyphs) {
    const std::pair<std::uint8_t, char32_t> pinned[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x10, U'\u25BA'}, {0x1F, U'\u25BC'}, {0x41, U'A'},
        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0xB2, U'\u2593'}, {0xB3, U'\u2502'}, {0xBA, U'\u2551'},
        {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xFF, U'\u00A0'},
    };
    for (auto [byte, glyph] : pinned)
        EXPECT_EQ(static_cast<std::uint32_t>(pc::cp437_to_unicode(byte)), static_cast<std::uint32_t>(glyph))
            << "byte " << std::hex << int(byte);
    // Every byte but 00h has a glyph of its own, so a screen reads back unambiguously.
    std::set<char32_t> seen;
    for (int b = 1; b < 256; ++b) {
        char32_t g = pc::cp437_to_unicode(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(seen.insert(g).second) << "byte " << std::hex << b << " repeats a glyph";
        if (b >= 0x80) {
            EXPECT_GE(static_cast<std::uint32_t>(g), 0xA0u) << "byte " << std::hex << b;
        }
    }
}

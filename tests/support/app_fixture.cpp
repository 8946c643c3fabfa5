#include "tests/support/app_fixture.h"

#include "platform/machine/machine.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fixture {

namespace {

// A file that cannot be opened gives an empty list, which compare() then reports as a run without
// a screen.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string utf8(std::uint8_t ch) {
    std::string s;
    pc::append_utf8(s, pc::cp437_to_unicode(ch));
    return s;
}

// The characters of one line of a --screen file, one UTF-8 sequence each.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // The lead byte tells the length: 0xE2, for example, starts a sequence of three bytes.
        // This holds only while i stands on the first byte of a character, so the line must be
        // valid UTF-8.
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

// Low byte first: 0x34, 0x12 reads as 0x1234. A word that is not wholly inside the bytes reads as
// 0, so a short file gives zeros instead of a read past its end.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace

// Two hex digits make a cell, so column 3 is read from characters 6 and 7. A missing row gives 0,
// but the column must lie within the line, or the conversion throws.
std::uint8_t SetupRun::attr(int row, int col) const {
    if (row < 0 || row >= static_cast<int>(attrs.size())) return 0;
    return static_cast<std::uint8_t>(std::stoi(attrs[row].substr(col * 2, 2), nullptr, 16));
}

// Counts in characters, not bytes, because one cell may take several bytes of UTF-8. The result is
// shorter than len where the line ends first.
std::string SetupRun::text(int row, int col, int len) const {
    if (row < 0 || row >= static_cast<int>(screen.size())) return {};
    auto cells = cells_of(screen[row]);
    std::string out;
    for (int c = col; c < col + len && c < static_cast<int>(cells.size()); ++c) out += cells[c];
    return out;
}

std::vector<std::uint8_t> cfg_showing(int minutes) {
    std::vector<std::uint8_t> cfg(91, 0);
    const unsigned ticks = static_cast<unsigned>(minutes) * 1092;   // 1092 ticks of the clock a minute
    cfg[0] = 91;
    cfg[4] = static_cast<std::uint8_t>(ticks & 0xFF);
    cfg[5] = static_cast<std::uint8_t>(ticks >> 8);
    cfg[6] = 1;
    std::memcpy(&cfg[7], "C:\\ZEM1.IMG", 11);
    return cfg;
}

SetupRun run_setup(const std::vector<std::string>& args, const std::string& keys, const std::string& cwd) {
    std::string dir = temp_dir();
    std::string screen = dir + "/screen.txt", attrs = dir + "/attrs.txt";
    std::vector<std::string> argv = {ZEM_SETUP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--keys", keys, "--screen", screen, "--screen-attr", attrs});
    Ran ran = run_apart(argv, cwd);
    SetupRun r;
    r.code = ran.code;
    r.out = ran.out;
    r.err = ran.err;
    r.screen = lines_of(screen);
    r.attrs = lines_of(attrs);
    return r;
}

Screen::Screen() {
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            ch[r][c] = ' ';
            at[r][c] = 7;
        }
}

// Nothing is clipped here: the caller keeps the row within 0 to 24 and the whole run within 80
// columns.
Screen& Screen::fill(int row, int col, int len, std::uint8_t c, std::uint8_t a) {
    for (int i = 0; i < len; ++i) {
        ch[row][col + i] = c;
        at[row][col + i] = a;
    }
    return *this;
}

// Each byte of s is one cell in code page 437, so UTF-8 text must not be passed. Text reaching
// past column 79 is cut off.
Screen& Screen::text(int row, int col, const std::string& s, std::uint8_t a) {
    for (std::size_t i = 0; i < s.size() && col + static_cast<int>(i) < 80; ++i) {
        ch[row][col + i] = static_cast<std::uint8_t>(s[i]);
        at[row][col + i] = a;
    }
    return *this;
}

Screen& Screen::attr(int row, int col, int len, std::uint8_t a) {
    for (int i = 0; i < len; ++i) at[row][col + i] = a;
    return *this;
}

// Width and height count the inside, so the frame takes two more cells each way. Besides 1 and 2,
// style may be 'l' or 'r', which use the plain frame and add a shadow on the left or right.
Screen& Screen::box(int row, int col, int width, int height, int style, std::uint8_t a) {
    const std::uint8_t plain[6] = {0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3};
    const std::uint8_t single[6] = {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
    const std::uint8_t dbl[6] = {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};
    // The six entries are used in this order: top left, top right, bottom left, bottom right,
    // horizontal edge, vertical edge.
    const std::uint8_t* f = style == 2 ? dbl : style == 1 ? single : plain;
    int right = col + width + 1, bottom = row + height + 1;
    auto shadow = [this](int r, int c) {
        // The shadow keeps the background of the cell it falls on: 0x17 becomes 0x10. On a black
        // background that would leave 0, black on black, so 0x08 is used. What lies beneath must
        // therefore be drawn before the box.
        std::uint8_t under = at[r][c] & 0x70;
        fill(r, c, 1, 0xB2, under ? under : 0x08);
    };
    fill(row, col, 1, f[0], a).fill(row, col + 1, width, f[4], a).fill(row, right, 1, f[1], a);
    for (int r = row + 1; r < bottom; ++r) {
        if (style == 'l') shadow(r, col - 1);
        fill(r, col, 1, f[5], a).fill(r, right, 1, f[5], a);
        if (style == 'r') shadow(r, right + 1);
    }
    if (style == 'l') shadow(bottom, col - 1);
    fill(bottom, col, 1, f[2], a).fill(bottom, col + 1, width, f[4], a).fill(bottom, right, 1, f[3], a);
    if (style == 'r') shadow(bottom, right + 1);
    if (style == 'l' || style == 'r')
        for (int i = 0, from = style == 'l' ? col - 1 : col + 1; i < width + 2; ++i) shadow(bottom + 1, from + i);
    return *this;
}

Screen& Screen::window(int row, int col, int width, int height, int style, std::uint8_t a) {
    // Clears the frame's area as well as the inside, but not the shadow's cells, whose old
    // attributes box() still has to read.
    for (int r = row; r <= row + height + 1; ++r) fill(r, col, width + 2, ' ', a);
    return box(row, col, width, height, style, a);
}

Screen& Screen::bottom_title(int row, int col, int width, int height, const std::string& s, std::uint8_t a) {
    // Centred on the bottom edge; an odd spare column goes to the right. It has to follow box(),
    // which would overwrite it.
    return text(row + height + 1, col + 1 + (width - static_cast<int>(s.size())) / 2, s, a);
}

Screen& Screen::error_window(const std::string& message, bool mono) {
    std::vector<std::string> lines(1);
    for (char c : message) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    int height = static_cast<int>(lines.size()), longest = 0;
    for (const std::string& l : lines) longest = std::max(longest, static_cast<int>(l.size()));
    // The width leaves a blank on either side of the longest line. One line of 20 characters gives
    // row 10, column 28 and width 22, with the text starting at column 30.
    int row = (21 - height) / 2, col = (76 - longest) / 2, width = longest + 2;
    std::uint8_t a = mono ? 0x0F : 0x4F;
    window(row, col, width, height, 'l', a);
    for (int i = 0; i < height; ++i) text(row + 1 + i, col + 2, lines[i], a);
    // Bit 7 is added to the title's attribute alone: 0x4F becomes 0xCF.
    return bottom_title(row, col, width, height, "[ PRESS A KEY ]", a | 0x80);
}

std::string compare(const Screen& want, const SetupRun& got) {
    std::ostringstream diff;
    // Both files need all 25 rows before they can be indexed; otherwise the program's own output
    // is returned as the explanation.
    if (got.screen.size() != 25 || got.attrs.size() != 25) return "the run left no screen:\n" + got.out;
    for (int r = 0; r < 25; ++r) {
        auto cells = cells_of(got.screen[r]);
        std::string wtext, wattr, gattr = got.attrs[r];
        char hex[3];
        for (int c = 0; c < 80; ++c) {
            wtext += utf8(want.ch[r][c]);
            // Rows are compared as strings, so the digits must be upper case and unseparated, as
            // in the attribute file.
            std::snprintf(hex, sizeof hex, "%02X", want.at[r][c]);
            wattr += hex;
        }
        if (wtext != got.screen[r]) diff << "row " << r << " text\n  want |" << wtext << "|\n  got  |" << got.screen[r] << "|\n";
        if (wattr != gattr) diff << "row " << r << " attributes\n  want " << wattr << "\n  got  " << gattr << "\n";
    }
    return diff.str();
}

Screen form(bool mono, const std::string& minutes, const std::string& count, const std::string& dir, int row) {
    std::uint8_t bgd = mono ? 0x07 : 0x17, bar1 = mono ? 0x07 : 0x50, bar2 = 0x70, bar22 = mono ? 0x07 : 0x71,
                 title = 0x0F, hilite = mono ? 0x70 : 0x71;
    Screen s;
    for (int r = 2; r < 25; ++r) s.fill(r, 0, 80, ' ', bgd);
    s.fill(0, 0, 80, ' ', bar1).fill(1, 0, 80, ' ', bar2);
    s.text(0, 18, "Quil ZEM Configuration Program version 1.0", title);
    s.box(5, 10, 58, 6, 1, bgd);
    s.text(7, 14, "Interval between saves (0-60 minutes):", bgd);
    s.text(8, 29, "One or two image files:", bgd);
    s.text(9, 26, "Full path for image files:", bgd);
    s.text(10, 17, "The Hot Key is Left Shift + Numeric Keypad 5", bgd);
    s.text(1, 1, "Alt", bar22).text(1, 9, "I", bar22).text(1, 10, "nstall", bar2);
    s.text(1, 25, "U", bar22).text(1, 26, "ninstall", bar2).text(1, 69, "ESC = Quit", bar22);
    // Row 12 is the bottom edge of the box (5 + 6 + 1), so this text must be written after it.
    s.text(12, 24, "Arrow keys select, Enter to edit", bgd);
    s.text(7, 53, minutes, bgd).text(8, 53, count, bgd).text(9, 53, dir, bgd);
    const int widths[3] = {2, 1, 15};
    // Rows 0 to 2 stand for screen rows 7 to 9. The highlight comes last because writing the
    // values sets their attributes too, and it covers a fixed width, however short the value is.
    if (row >= 0) s.attr(row + 7, 53, widths[row], hilite);
    return s;
}

std::uint16_t Config::file_size() const { return le16(bytes, 0); }
std::uint16_t Config::load_address() const { return le16(bytes, 2); }
std::uint16_t Config::time_interval() const { return le16(bytes, 4); }
std::uint8_t Config::num_of_files() const { return bytes.size() > 6 ? bytes[6] : 0; }
std::string Config::path(int n) const {
    std::size_t at = n == 1 ? 7 : 47;
    std::string s;
    // A path ends at its first zero byte or after 40 bytes, so a completely filled field needs no
    // terminator.
    for (std::size_t i = at; i < at + 40 && i < bytes.size() && bytes[i]; ++i) s += static_cast<char>(bytes[i]);
    return s;
}
std::uint8_t Config::hk_scan_code() const { return bytes.size() > 87 ? bytes[87] : 0; }
std::uint8_t Config::hk_shift_stat() const { return bytes.size() > 88 ? bytes[88] : 0; }
std::uint16_t Config::f1_mapsize() const { return le16(bytes, 89); }
std::vector<Fragment> Config::map(int n) const {
    // Map 2 starts where map 1 ends: two fragments make map 1 2 + 2 * 6 = 14 bytes long, so map 2
    // is at 105.
    std::size_t at = 91 + (n == 2 ? f1_mapsize() : 0);
    std::vector<Fragment> out;
    std::uint16_t count = le16(bytes, at);
    // A fragment is taken only if all six of its bytes are there, so a count too large for the
    // file yields a shorter list.
    for (std::size_t i = 0; i < count && at + 2 + 6 * i + 6 <= bytes.size(); ++i) {
        std::size_t f = at + 2 + 6 * i;
        out.push_back({le16(bytes, f), le16(bytes, f + 2), le16(bytes, f + 4)});
    }
    return out;
}

}  // namespace fixture

#include "app/app.h"


namespace fixture {

namespace {
struct CountingFront : pc::FrontEnd {
    int bells = 0;
    void wait(pc::Wait how) override {
        pc::Machine& m = pc::machine();
        // A single poll may be just a glance at the keyboard. Only after two empty polls does
        // polling count as waiting; a blocking wait counts at once.
        bool waiting = how == pc::Wait::KeyWait || (how == pc::Wait::KeyPoll && m.empty_polls >= 2);
        if (waiting && m.script.empty() && !m.key_waiting()) throw pc::ScriptEnd{};
    }
    void bell() override { ++bells; }
};

// The tones and console bells among the records, in order. A tone's length
// is the rise of the tick count the program read while the speaker was on.
std::vector<std::string> sounds_of(const std::vector<pc::Record>& records) {
    std::vector<std::string> out;
    std::vector<std::uint8_t> divisor;
    bool on = false, read = false;
    std::uint32_t first = 0, last = 0;
    auto tone = [&] {
        // Both bytes of the divisor are needed, otherwise the pitch is shown as "?". The division
        // rounds to the nearest: 21694 gives 55, and ticks from 100 to 103 make it "55Hz/3".
        unsigned d = divisor.size() == 2 ? divisor[0] | divisor[1] << 8 : 0;
        std::string hz = d ? std::to_string((1193181 + d / 2) / d) : "?";
        return hz + "Hz/" + (read ? std::to_string(last - first) : std::string("0"));
    };
    for (const pc::Record& r : records) {
        if (r.kind == pc::Record::PortOut && r.port == 0x43) {
            divisor.clear();
        } else if (r.kind == pc::Record::PortOut && r.port == 0x42) {
            divisor.push_back(r.value);
        } else if (r.kind == pc::Record::PortOut && r.port == 0x61) {
            // The speaker sounds only with both low bits set. A tone starts and ends on a change
            // of that state, so a write that leaves it on does not split the tone.
            bool now = (r.value & 3) == 3;
            if (now && !on) read = false;
            if (!now && on) out.push_back(tone());
            on = now;
        } else if (r.kind == pc::Record::Ticks && on) {
            if (!read) first = r.ticks;
            read = true;
            last = r.ticks;
        } else if (r.kind == pc::Record::Console && r.value == 7) {
            out.push_back("BEL");
        }
    }
    if (on) out.push_back(tone() + " still sounding");
    return out;
}

}  // namespace

// The machine is shared by the whole process, so what is set here is undone before returning;
// above all the front end, a local object, must be detached. The clock alone stays frozen.
// Recording starts after the script is loaded and stops before the records are read.
InProcess run_in_process(const std::string& keys) {
    CountingFront front;
    pc::Machine& m = pc::machine();
    m.front = &front;
    if (!m.clock_frozen) m.freeze_clock(m.ticks());
    m.script_mode = true;   // a headless run: waits on the clock take no real time
    script_keys(keys);
    m.start_recording();
    InProcess r;
    r.code = pc::run_program(dos_main);
    m.stop_recording();
    r.bells = front.bells;
    r.sounds = sounds_of(m.records);
    m.records.clear();
    m.script_mode = false;
    m.front = nullptr;
    return r;
}

}  // namespace fixture

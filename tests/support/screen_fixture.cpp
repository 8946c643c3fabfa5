#include "tests/support/screen_fixture.h"

#include "host/term_keys.h"
#include "screen/screen.h"

#include "tests/support/fixture.h"

namespace screenfix {

using pc::machine;

void fill_pattern() {
    std::uint8_t* mem = machine().screen();
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col) {
            mem[(row * 80 + col) * 2] = static_cast<std::uint8_t>('a' + (row + col) % 26);
            // Row 9, column 16 gives 0x10 * 1 + 1 + 1 = 0x12: the high digit runs from 0 to 7, the
            // low one from 1 to 15.
            mem[(row * 80 + col) * 2 + 1] = static_cast<std::uint8_t>(0x10 * (row % 8) + col % 15 + 1);
        }
}

std::vector<std::uint8_t> snapshot() {
    const std::uint8_t* mem = machine().screen();
    return std::vector<std::uint8_t>(mem, mem + 4000);
}

void PatternScreenTest::SetUp() {
    Initialize(0, 0);
    fill_pattern();
    before = snapshot();
}

void FieldScreenTest::SetUp() {
    Initialize(0, 0);
    fill_pattern();
    Cursor(20, 5);
    Cursoron();
}

CursorState cursor_state() {
    const pc::Machine& m = machine();
    return {m.cursor_row, m.cursor_col, m.cursor_start, m.cursor_end};
}

void bios_cursor_to(int row, int col) {
    machine().cursor_row = row;
    machine().cursor_col = col;
}

std::vector<Regs> video_calls(int ah) {
    std::vector<Regs> out;
    for (const pc::Record& r : machine().interrupts(0x10))
        if (ah < 0 || r.in.ah == ah) out.push_back(r.in);
    return out;
}

std::string console_text() {
    std::string out;
    for (std::uint8_t b : machine().console_out) {
        if (b == 0x1B)
            out += "\\e";
        else
            out += static_cast<char>(b);
    }
    return out;
}

void clear_console() { machine().console_out.clear(); }

std::vector<std::pair<std::uint16_t, std::uint8_t>> port_writes() {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
    for (const pc::Record& r : machine().records)
        if (r.kind == pc::Record::PortOut) out.emplace_back(r.port, r.value);
    return out;
}

std::string Shot::row(int r) const {
    std::string out;
    for (int c = 0; c < 80; ++c) out += static_cast<char>(cells[(r * 80 + c) * 2]);
    return out;
}
std::uint8_t Shot::attr(int r, int c) const { return cells[(r * 80 + c) * 2 + 1]; }
std::uint8_t Shot::ch(int r, int c) const { return cells[(r * 80 + c) * 2]; }

KeyFront::KeyFront() { machine().front = this; }
// Leaves no front end rather than the one before, so two KeyFronts must not overlap.
KeyFront::~KeyFront() { machine().front = nullptr; }

void KeyFront::keys(const std::string& script) {
    std::vector<pc::KeyEvent> ks;
    std::string error;
    if (!pc::parse_key_script(script, ks, error)) ADD_FAILURE() << error;
    pending.insert(pending.end(), ks.begin(), ks.end());
}

void KeyFront::terminal_bytes(const std::string& bytes) {
    std::string rest = bytes;
    std::vector<pc::KeyEvent> ks = front::decode_keys(rest, true);
    EXPECT_TRUE(rest.empty()) << "undecoded terminal bytes";
    pending.insert(pending.end(), ks.begin(), ks.end());
}

void KeyFront::wait(pc::Wait how) {
    if (how == pc::Wait::Idle) return;
    if (how == pc::Wait::KeyPoll) {
        // Runs before pending is looked at, so it may queue the very key that this wait then
        // gives.
        if (on_poll) on_poll();
        if (++polls_ < polls_per_key) return;
    }
    // A blocking wait comes here at once. With polls_per_key 2 the first poll returns above and
    // the second gets here, and the count starts again.
    polls_ = 0;
    // Taken before the check for keys, so the screen at the wait that ends the run is kept too.
    shots.push_back({snapshot(), cursor_state(), machine().cursor_visible()});
    if (pending.empty()) throw pc::ScriptEnd{};
    machine().push_key(pending.front());
    pending.pop_front();
}

}  // namespace screenfix

// A small program on the emulated PC for the end-to-end test of the terminal
// front end: it draws a known pattern and shows every key event it gets.
//
//   terminal_echo [--pid-file FILE] [--stop-file FILE]
//
// Row 0 is a title bar (1Fh); rows 2-4 a double-line box (1Eh) around the
// glyphs 01h 10h B3h B2h DBh FFh; row 6 attribute samples (see kSamples); the
// cursor rests at row 8, column 10. Each key shows on rows 10-24 (the 16th
// again on row 10) as "key NN ch=XX scan=XX shift=XX". Then some keys act:
//   F10  ends with exit code 0
//   h    hides the cursor, b makes it a block, n makes it normal again
//   w    works without waiting, counting on row 8 from column 40, until the
//        stop file exists (half a minute at most)
//   g    sends BEL through DOS function 06h
//   !    throws an exception nothing catches (a failure of the host side)
//   $    raises SIGSEGV
#include "host/terminal.h"
#include "platform/machine/machine.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

struct Sample {
    int col;
    const char* text;
    std::uint8_t attr;
};
constexpr Sample kSamples[] = {
    {2, "RED", 0x4E},     // yellow on red
    {8, "BLINK", 0x8A},   // blinking light green on black
    {16, "CYAN", 0x30},   // black on cyan
    {22, "BLUE", 0x09},   // light blue on black
    {28, "GREY", 0x07},
    {34, "MAG", 0x5F},    // white on magenta
};

void video(std::uint8_t ah, std::uint8_t al, std::uint16_t bx, std::uint16_t cx, std::uint16_t dx) {
    Regs r{};
    r.ah = ah;
    r.al = al;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    int86(0x10, r);
}

void cursor_to(int row, int col) { video(0x02, 0, 0, 0, static_cast<std::uint16_t>(row << 8 | col)); }

void put(int row, int col, const std::string& text, std::uint8_t attr) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        cursor_to(row, col + static_cast<int>(i));
        video(0x09, static_cast<std::uint8_t>(text[i]), attr, 1, 0);
    }
}

void rest_cursor() { cursor_to(8, 10); }

void draw_pattern() {
    video(0x06, 0, 0x0700, 0x0000, 0x184F);   // blank the screen in 07h
    put(0, 0, std::string(80, ' '), 0x1F);
    put(0, 2, "ZEM terminal test", 0x1F);
    put(2, 2, "\xC9" + std::string(8, '\xCD') + "\xBB", 0x1E);
    put(3, 2, "\xBA \x01\x10\xB3\xB2\xDB\xFF \xBA", 0x1E);
    put(4, 2, "\xC8" + std::string(8, '\xCD') + "\xBC", 0x1E);
    for (const Sample& s : kSamples) put(6, s.col, s.text, s.attr);
    video(0x01, 0, 0, 0x0607, 0);
    rest_cursor();
}

// Works without waiting until the stop file appears (the test makes it once
// it saw the work shown), or for half a minute at most.
std::string stop_file;
void work() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (unsigned n = 1; std::chrono::steady_clock::now() < end; ++n) {
        put(8, 40, "work " + std::to_string(n), 0x07);
        if (n % 256 == 0 && !stop_file.empty() && ::access(stop_file.c_str(), F_OK) == 0) break;
    }
    put(8, 40, "work done           ", 0x07);
}

void echo_main() {
    draw_pattern();
    for (int n = 1;; ++n) {
        Regs r{};
        r.ah = 0x00;
        int86(0x16, r);
        std::uint8_t ch = r.al, scan = r.ah;
        r = Regs{};
        r.ah = 0x02;
        int86(0x16, r);
        char line[64];
        std::snprintf(line, sizeof line, "key %02d ch=%02X scan=%02X shift=%02X", n % 100, ch, scan, r.al);
        put(10 + (n - 1) % 15, 0, line, 0x07);
        rest_cursor();
        if (ch == 0 && scan == 0x44) dos_exit(0);
        switch (ch) {
        case 'h': video(0x01, 0, 0, 0x2000, 0); break;
        case 'b': video(0x01, 0, 0, 0x0007, 0); break;
        case 'n': video(0x01, 0, 0, 0x0607, 0); break;
        case 'w':
            work();
            rest_cursor();
            break;
        case 'g': {
            Regs bel{};
            bel.ah = 0x06;
            bel.dl = 0x07;
            int86(0x21, bel);
            break;
        }
        case '!': throw std::runtime_error("a failure of the host side");
        case '$': raise(SIGSEGV); break;
        default: break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pid-file") == 0) {
            FILE* f = std::fopen(argv[i + 1], "w");
            if (!f) return 2;
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        } else if (std::strcmp(argv[i], "--stop-file") == 0) {
            stop_file = argv[i + 1];
        }
    }
    std::string error;
    if (!front::open_terminal(error)) {
        std::fprintf(stderr, "terminal_echo: %s\n", error.c_str());
        return 2;
    }
    int code = pc::run_program(echo_main);
    front::close_terminal();
    return code;
}

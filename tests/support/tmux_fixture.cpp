#include "tests/support/tmux_fixture.h"

#include <atomic>
#include <sstream>
#include <unistd.h>

namespace tmuxfix {

Tmux::Tmux() {
    static std::atomic<int> serial{0};
    // The process id separates test processes running at once, the serial the fixtures within one
    // process.
    name_ = "zem-term-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}

Tmux::~Tmux() {
    // The path has to be asked for while the server still runs; after kill-server nothing could
    // answer.
    std::string socket = display("#{socket_path}");
    run({"tmux", "-L", name_, "kill-server"});
    if (!socket.empty()) unlink(socket.c_str());
}

void Tmux::start(const std::vector<std::string>& command, const std::string& dir) {
    // An empty configuration keeps the user's own tmux settings out of the tests, and -d is needed
    // because no terminal is attached.
    std::vector<std::string> args = {"tmux", "-L", name_, "-f", "/dev/null", "new-session", "-d",
                                     "-x", "80", "-y", "25", "-c", dir};
    args.insert(args.end(), command.begin(), command.end());
    std::string out;
    // A failed ASSERT leaves only start(); the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(run(args, &out), 0) << "tmux could not start: " << out;
}

std::string Tmux::tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", name_});
    std::string out;
    // The exit code is dropped, so a failed command shows only as tmux's error text in the result.
    run(args, &out);
    return out;
}

std::string Tmux::capture(bool colours) {
    return tmux(colours ? std::vector<std::string>{"capture-pane", "-p", "-e"}
                        : std::vector<std::string>{"capture-pane", "-p"});
}

std::string Tmux::display(const std::string& format) {
    std::string s = tmux({"display-message", "-p", format});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void Tmux::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

// With -l the text is typed literally; without it a word such as Enter would be taken as the key.
void Tmux::text(const std::string& t) { tmux({"send-keys", "-l", t}); }

bool Tmux::wait_past_geometry(const std::string& first, std::chrono::milliseconds limit) {
    const std::string prompt = "Any key goes on to the form";
    auto seen = [&](const std::string& screen) {
        return screen.find(first) != std::string::npos || screen.find(prompt) != std::string::npos;
    };
    if (!wait_for(seen, limit)) return false;
    // The screen is captured anew because wait_for() returns only whether it matched. The limit
    // then applies again to the second wait, so the whole call can take about twice as long.
    if (capture().find(prompt) != std::string::npos) keys({"Space"});
    return wait_for_text(first, limit);
}

bool Tmux::wait_for_text(const std::string& needle, std::chrono::milliseconds limit) {
    return wait_for([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
}

bool Tmux::wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    return wait_for([&](const std::string& s) { return has_line(s, line); }, limit);
}

bool Tmux::has_line(const std::string& screen, const std::string& line) {
    std::istringstream in(screen);
    std::string l;
    while (std::getline(in, l)) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        if (l == line) return true;
    }
    return false;
}

std::string flat(const std::string& screen) {
    std::istringstream in(screen);
    std::string line, out;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

std::vector<std::vector<Cell>> parse_capture(const std::string& text) {
    std::vector<std::vector<Cell>> rows(1);
    Cell pen;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            rows.emplace_back();
            ++i;
        } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // A sequence runs up to its final letter; those not ending in m are skipped without
            // touching the pen, and one cut off at the end of the text stops the parsing.
            std::size_t end = text.find_first_of("ABCDEFGHJKSTfmhlnsu", i + 2);
            if (end == std::string::npos) break;
            if (text[end] == 'm') {
                std::vector<int> p;
                std::stringstream ss(text.substr(i + 2, end - i - 2));
                std::string item;
                while (std::getline(ss, item, ';')) p.push_back(item.empty() ? 0 : std::stoi(item));
                // An empty parameter list means reset, as 0 does.
                if (p.empty()) p.push_back(0);
                for (std::size_t k = 0; k < p.size(); ++k) {
                    int v = p[k];
                    if (v == 0) pen = Cell{};
                    else if (v == 1) pen.bold = true;
                    else if (v == 22) pen.bold = false;
                    else if (v == 5) pen.blink = true;
                    else if (v == 25) pen.blink = false;
                    else if (v == 4) pen.underline = true;
                    else if (v == 24) pen.underline = false;
                    else if (v == 7) pen.reverse = true;
                    else if (v == 27) pen.reverse = false;
                    else if (v >= 30 && v <= 37) pen.fg = v - 30;
                    else if (v >= 90 && v <= 97) pen.fg = v - 90 + 8;
                    else if (v == 39) pen.fg = -1;
                    else if (v >= 40 && v <= 47) pen.bg = v - 40;
                    else if (v >= 100 && v <= 107) pen.bg = v - 100 + 8;
                    else if (v == 49) pen.bg = -1;
                    else if ((v == 38 || v == 48) && k + 2 < p.size() && p[k + 1] == 5) {
                        (v == 38 ? pen.fg : pen.bg) = p[k + 2];
                        // Steps over the 5 and the colour number, or 38;5;1 would also switch on
                        // blink and bold.
                        k += 2;
                    }
                }
            }
            i = end + 1;
        } else {
            // The first byte gives the length of the UTF-8 character: a line-drawing glyph
            // starting with E2 takes three bytes but fills one Cell.
            std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            Cell cell = pen;
            cell.glyph = text.substr(i, len);
            rows.back().push_back(cell);
            i += len;
        }
    }
    return rows;
}

// The terminal is the shell's again: typed text is echoed, Enter ends a line,
// and the modes a shell relies on are on.
void expect_shell_works(Tmux& t) {
    // Puts each word of the stty output on its own line and counts exact matches, so a mode that
    // is off, such as -echo, does not count. The echoed command itself cannot satisfy the wait, as
    // it holds no line reading just restored-5.
    t.text("echo restored-$(stty -a | tr ' ;' '\\n\\n' | grep -c -x -e icanon -e echo -e isig -e icrnl -e opost)");
    t.keys({"Enter"});
    EXPECT_TRUE(t.wait_for_line("restored-5")) << t.capture();
    EXPECT_EQ(t.display("#{alternate_on}"), "0");
}

}  // namespace tmuxfix

// The terminal front end: the emulated 80x25 text screen drawn in the
// controlling terminal through ncursesw, and the bytes the terminal sends
// decoded into DOS key events.
//
// ncurses draws; the input is read from the terminal as raw bytes and decoded
// by decode_keys (term_keys.h), so that every sequence a terminal may send,
// xterm modifiers included, is handled in one pure, tested place.
#define NCURSES_WIDECHAR 1
#include "host/terminal.h"

#include "host/term_caps.h"
#include "host/term_keys.h"
#include "host/term_style.h"
#include "platform/dos/dos.h"

#include <ncursesw/curses.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace front {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 25, kCols = 80, kCells = kRows * kCols;
// How long an ESC may wait for the rest of a sequence before it is the Esc key.
constexpr auto kEscapeDelay = std::chrono::milliseconds(25);
// How often the screen is brought up to date while the program works without waiting.
constexpr auto kBusyInterval = std::chrono::milliseconds(50);

// ---------------------------------------------------------------------------
// What the signal handlers may touch: the terminal's descriptor, its modes
// before we took it, and the bytes that undo our output modes.

int g_tty = -1;
termios g_saved_modes;
char g_restore[256];
std::size_t g_restore_len = 0;
std::atomic<bool> g_active{false};   // the terminal is ours and must be given back
volatile std::sig_atomic_t g_resized = 0;
int g_wake[2] = {-1, -1};            // self-pipe: SIGWINCH wakes a waiting poll

// Faults that end the process: the terminal is given back, then the signal
// goes on to whatever handled it before (by default: the process ends). The
// signals that end a run from outside (SIGTERM, SIGHUP, SIGINT, SIGQUIT) are
// the machine's (catch_ending_signals), which gives the terminal back through
// give_back_now.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_old_actions[NSIG];
bool g_handled[NSIG];
struct sigaction g_old_winch;
std::terminate_handler g_old_terminate = nullptr;
alignas(16) char g_signal_stack[64 * 1024];

SCREEN* g_screen = nullptr;
FILE* g_out = nullptr;
FILE* g_in = nullptr;

// Async-signal-safe: writes the reset bytes and puts the modes back.
void give_back_now() {
    if (!g_active.exchange(false)) return;
    if (g_restore_len) {
        ssize_t n = write(g_tty, g_restore, g_restore_len);
        (void)n;
    }
    tcsetattr(g_tty, TCSANOW, &g_saved_modes);
}

void on_fatal_signal(int sig) {
    int saved = errno;
    give_back_now();
    sigaction(sig, &g_old_actions[sig], nullptr);
    errno = saved;
    raise(sig);   // delivered, with the old action, once this handler returns
}

void on_resize(int) {
    int saved = errno;
    g_resized = 1;
    if (g_wake[1] >= 0) {
        char b = 0;
        ssize_t n = write(g_wake[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

[[noreturn]] void on_terminate() {
    give_back_now();
    if (g_old_terminate) g_old_terminate();
    std::abort();
}

// Installed before ncurses starts, so that it leaves these signals to us.
void install_handlers() {
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE)) {
        // A handler must run even when the stack overflowed.
        ss.ss_sp = g_signal_stack;
        ss.ss_size = sizeof g_signal_stack;
        ss.ss_flags = 0;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    for (int sig : kFatalSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        g_handled[sig] = old.sa_handler != SIG_IGN;   // an ignored signal stays ignored
        if (g_handled[sig]) sigaction(sig, &sa, &g_old_actions[sig]);
    }
    sa.sa_handler = on_resize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &g_old_winch);
    g_old_terminate = std::set_terminate(on_terminate);
    pc::catch_ending_signals();
    pc::on_ending_signal_give_back(give_back_now);
}

void remove_handlers() {
    pc::on_ending_signal_give_back(nullptr);
    for (int sig : kFatalSignals)
        if (g_handled[sig]) sigaction(sig, &g_old_actions[sig], nullptr);
    sigaction(SIGWINCH, &g_old_winch, nullptr);
    std::set_terminate(g_old_terminate);
}

void add_restore(const char* capability) {
    const char* s = tigetstr(capability);
    if (!s || s == reinterpret_cast<const char*>(-1)) return;
    std::size_t n = std::strlen(s);
    if (g_restore_len + n > sizeof g_restore) return;
    std::memcpy(g_restore + g_restore_len, s, n);
    g_restore_len += n;
}

bool utf8_locale() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// ---------------------------------------------------------------------------

// `paragraphs` word-wrapped to `width` columns, a blank line between them;
// bytes that are not printable shown as '?'.
std::vector<std::string> wrap(const std::vector<std::string>& paragraphs, int width) {
    std::vector<std::string> out;
    auto w = static_cast<std::size_t>(width > 1 ? width : 1);
    for (std::string text : paragraphs) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        if (!out.empty()) out.emplace_back();
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t len = text.size() - pos;
            if (len > w) {
                len = w;
                std::size_t space = text.rfind(' ', pos + len);
                if (space != std::string::npos && space > pos) len = space - pos;
            }
            out.push_back(text.substr(pos, len));
            pos += len;
            while (pos < text.size() && text[pos] == ' ') ++pos;
        }
    }
    return out;
}

class Terminal final : public pc::FrontEnd {
public:
    void start();
    void wait(pc::Wait how) override;
    void busy() override;
    void bell() override { beep(); }
    bool notice(const std::vector<std::string>& paragraphs);

private:
    void init_colours();
    void draw();
    void show_note();
    void forget_screen();
    bool too_small() const;
    void put_cell(int row, int col, std::uint8_t ch, std::uint8_t attr, bool mono);
    void resized();
    bool pump(int wait_ms);
    std::vector<pc::KeyEvent> gather(int wait_ms);
    bool deliver(const std::vector<pc::KeyEvent>& keys);
    [[noreturn]] void leave();
    [[noreturn]] void terminal_lost();

    int colours_ = 0;        // 16, 8, or 0 for none
    int pair_base_ = 1;      // colour pair of black on black
    std::uint8_t shadow_[kCells * 2] = {};
    bool shadow_valid_ = false;
    bool shadow_mono_ = false;
    bool note_shown_ = false;
    int ignored_ = 0;        // keys dropped while the note showed
    // Ctrl+C leaves from the note: only while the program asks for a key and
    // has no file open, so that no write of it is under way.
    bool can_leave_ = false;
    bool note_offers_leave_ = false;
    int cursor_row_ = -1, cursor_col_ = -1, cursor_mode_ = -1;
    bool noticing_ = false;  // the screen before the form is up: a resize redraws that
    bool resized_ = false;   // the terminal changed size since the screen before the form was drawn
    std::string pending_;                 // bytes of a key not complete yet
    Clock::time_point pending_since_{};   // when the last of them arrived
    Clock::time_point last_draw_{};
};

Terminal g_front;

void Terminal::start() {
    init_colours();
    ignored_ = 0;
    can_leave_ = note_offers_leave_ = false;
    pending_.clear();
    resized();   // draws the screen afresh
}

// The terminal is cleared and nothing of what it showed is known any more:
// the next draw puts every cell, the cursor and, where it is due, the note.
void Terminal::forget_screen() {
    clear();
    shadow_valid_ = false;
    note_shown_ = false;
    cursor_row_ = cursor_col_ = cursor_mode_ = -1;
}

void Terminal::init_colours() {
    colours_ = 0;
    if (!has_colors() || start_color() != OK) return;
    int n = 0;
    if (COLORS >= 16 && COLOR_PAIRS >= 16 * 8) n = 16;
    else if (COLORS >= 8 && COLOR_PAIRS >= 8 * 8) n = 8;
    if (!n) return;
    colours_ = n;
    // Pair 0 is the terminal's own default colours. Where there is room, every
    // combination gets a pair of its own; a terminal with exactly 64 pairs
    // shows black on black in its default colours.
    pair_base_ = COLOR_PAIRS > n * 8 ? 1 : 0;
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < n; ++fg) {
            int pair = pair_base_ + bg * n + fg;
            if (pair > 0) init_pair(static_cast<short>(pair), static_cast<short>(fg), static_cast<short>(bg));
        }
}

void Terminal::put_cell(int row, int col, std::uint8_t ch, std::uint8_t attr, bool mono) {
    CellStyle st = cell_style(attr, colours_, mono);
    attr_t a = A_NORMAL;
    if (st.bold) a |= A_BOLD;
    if (st.blink) a |= A_BLINK;
    if (st.underline) a |= A_UNDERLINE;
    if (st.reverse) a |= A_REVERSE;
    short pair = colours_ ? static_cast<short>(pair_base_ + st.bg * colours_ + st.fg) : 0;
    wchar_t text[2] = {static_cast<wchar_t>(pc::cp437_to_unicode(ch)), 0};
    cchar_t cell;
    setcchar(&cell, text, a, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &cell);   // ERR in the lower right corner, yet drawn
}

void Terminal::show_note() {
    erase();
    attrset(A_NORMAL);
    std::string text = "This terminal has " + std::to_string(COLS) + " columns and " + std::to_string(LINES) +
                       " rows; zemsetup needs at least 80 columns and 25 rows. Enlarge the window to go on";
    text += can_leave_ ? ", or press Ctrl+C to leave zemsetup now without touching the disk." : ".";
    text += " Keys are ignored until then";
    text += ignored_ ? " (" + std::to_string(ignored_) + " ignored so far)." : ".";
    // Word-wrapped to the width there is.
    std::vector<std::string> lines = wrap({text}, COLS - 1);
    for (int row = 0; row < LINES && row < static_cast<int>(lines.size()); ++row)
        mvaddnstr(row, 0, lines[static_cast<std::size_t>(row)].c_str(), -1);
    curs_set(0);
    cursor_mode_ = 0;
    refresh();
    note_shown_ = true;
    note_offers_leave_ = can_leave_;
}

bool Terminal::too_small() const { return LINES < kRows || COLS < kCols; }

void Terminal::draw() {
    last_draw_ = Clock::now();
    if (too_small()) {
        if (!note_shown_ || note_offers_leave_ != can_leave_) show_note();
        return;
    }
    ignored_ = 0;
    if (note_shown_) forget_screen();
    pc::Machine& m = pc::machine();
    const std::uint8_t* mem = m.screen();
    bool mono = m.video_mode == 7;
    bool visible = m.cursor_visible() && m.cursor_row >= 0 && m.cursor_row < kRows && m.cursor_col >= 0 &&
                   m.cursor_col < kCols;
    // A cursor of half the character cell or more is the big one.
    int cell_lines = mono ? 14 : 8;
    int mode = !visible ? 0 : (m.cursor_end - m.cursor_start + 1) * 2 >= cell_lines ? 2 : 1;
    bool same_cells = shadow_valid_ && shadow_mono_ == mono && std::memcmp(shadow_, mem, sizeof shadow_) == 0;
    if (same_cells && mode == cursor_mode_ && (!visible || (m.cursor_row == cursor_row_ && m.cursor_col == cursor_col_)))
        return;
    if (!same_cells) {
        for (int i = 0; i < kCells; ++i) {
            if (shadow_valid_ && shadow_mono_ == mono && shadow_[i * 2] == mem[i * 2] &&
                shadow_[i * 2 + 1] == mem[i * 2 + 1])
                continue;
            put_cell(i / kCols, i % kCols, mem[i * 2], mem[i * 2 + 1], mono);
        }
        std::memcpy(shadow_, mem, sizeof shadow_);
        shadow_valid_ = true;
        shadow_mono_ = mono;
    }
    if (mode != cursor_mode_) {
        if (curs_set(mode) == ERR && mode == 2) curs_set(1);
        cursor_mode_ = mode;
    }
    if (visible) {
        move(m.cursor_row, m.cursor_col);
        cursor_row_ = m.cursor_row;
        cursor_col_ = m.cursor_col;
    }
    refresh();
}

void Terminal::resized() {
    winsize ws{};
    if (ioctl(g_tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        (ws.ws_row != LINES || ws.ws_col != COLS))
        resizeterm(ws.ws_row, ws.ws_col);
    if (noticing_) {
        resized_ = true;
        return;
    }
    forget_screen();
    draw();
}

// Keys go to the keyboard buffer; while the screen cannot be shown they are
// dropped with a bell, so that nothing acts on a form the user cannot see,
// and Ctrl+C, where the note offers it, ends the run before the program
// takes another step.
bool Terminal::deliver(const std::vector<pc::KeyEvent>& keys) {
    if (keys.empty()) return false;
    if (too_small()) {
        bool ctrl_c = std::any_of(keys.begin(), keys.end(), [](const pc::KeyEvent& k) { return k.ch == 0x03; });
        if (ctrl_c && can_leave_ && note_offers_leave_) leave();
        ignored_ += static_cast<int>(keys.size());
        beep();
        show_note();
        return false;
    }
    for (const pc::KeyEvent& k : keys) pc::machine().push_key(k);
    return true;
}

std::string g_left_note;

void Terminal::leave() {
    g_left_note = "left with Ctrl+C while the terminal had " + std::to_string(COLS) + " columns and " +
                  std::to_string(LINES) + " rows; nothing more was written to the disk";
    throw pc::ProgramExit{kExitLeft};
}

// The terminal is gone (hung up): end as the hang-up signal ends us.
void Terminal::terminal_lost() {
    give_back_now();
    raise(SIGHUP);
    throw pc::ProgramExit{1};   // SIGHUP was ignored
}

// Waits up to `wait_ms` (-1: until something arrives) for input, and turns
// what arrived into keys; handles a resize meanwhile. True when keys came.
bool Terminal::pump(int wait_ms) { return deliver(gather(wait_ms)); }

// Waits as pump does; the keys that arrived, complete ones only (a lone Esc
// once the escape delay has passed).
std::vector<pc::KeyEvent> Terminal::gather(int wait_ms) {
    int wait_for = wait_ms;
    if (!pending_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(kEscapeDelay - (Clock::now() - pending_since_));
        int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        if (wait_for < 0 || ms < wait_for) wait_for = ms;
    }
    pollfd fds[2] = {{g_tty, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int n = poll(fds, 2, wait_for);
    if (n < 0 && errno != EINTR) terminal_lost();
    if (n > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (read(g_wake[0], drain, sizeof drain) > 0) {
        }
    }
    if (g_resized) {
        g_resized = 0;
        resized();
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[256];
        ssize_t got = read(g_tty, buf, sizeof buf);
        if (got > 0) {
            pending_.append(buf, static_cast<std::size_t>(got));
            pending_since_ = Clock::now();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            terminal_lost();
        }
    }
    std::vector<pc::KeyEvent> keys = decode_keys(pending_, false);
    if (!pending_.empty() && Clock::now() - pending_since_ >= kEscapeDelay) {
        std::vector<pc::KeyEvent> late = decode_keys(pending_, true);
        keys.insert(keys.end(), late.begin(), late.end());
    }
    return keys;
}

bool Terminal::notice(const std::vector<std::string>& paragraphs) {
    noticing_ = true;
    std::size_t top = 0;
    bool go_on = true;
    for (bool drawn = false;;) {
        int width = COLS > 1 ? COLS - 1 : 1;
        std::vector<std::string> text = wrap(paragraphs, width);
        // The last row holds the prompt, the one above it stays blank (or,
        // when the text does not fit, tells the scroll keys).
        std::size_t room = static_cast<std::size_t>(LINES > 3 ? LINES - 2 : 1);
        std::size_t last_top = text.size() > room ? text.size() - room : 0;
        if (last_top > 0 && LINES > 4) {
            room = static_cast<std::size_t>(LINES - 3);
            last_top = text.size() - room;
        }
        top = std::min(top, last_top);
        if (!drawn || resized_) {
            resized_ = false;
            erase();
            attrset(A_NORMAL);
            for (std::size_t r = 0; r < room && top + r < text.size(); ++r)
                mvaddnstr(static_cast<int>(r), 0, text[top + r].c_str(), -1);
            attrset(A_REVERSE);
            if (last_top > 0 && LINES > 4)
                mvaddnstr(LINES - 2, 0, "Up, Down, PgUp, PgDn, Home, End: more of the text above.", width);
            mvaddnstr(LINES - 1, 0, "Any key goes on to the form; Esc leaves without touching the disks.", width);
            attrset(A_NORMAL);
            curs_set(0);
            refresh();
            drawn = true;
        }
        // Keys typed quickly come in one batch: each is taken in turn, and
        // those after the one that ends the notice go on to the program.
        std::vector<pc::KeyEvent> keys = gather(-1);
        std::size_t page = room > 1 ? room - 1 : 1, was = top;
        std::size_t i = 0;
        bool decided = false;
        for (; i < keys.size(); ++i) {
            NoticeKey does = notice_key(keys[i], last_top > 0);
            if (does == NoticeKey::Leave || does == NoticeKey::GoOn) {
                go_on = does == NoticeKey::GoOn;
                decided = true;
                break;
            }
            top = scrolled_top(does, top, page, last_top);
        }
        if (decided) {
            if (go_on)
                for (++i; i < keys.size(); ++i) pc::machine().push_key(keys[i]);
            break;
        }
        if (top != was) resized_ = true;   // drawn again at the new place
    }
    noticing_ = false;
    forget_screen();   // the program's screen is drawn afresh
    return go_on;
}

void Terminal::wait(pc::Wait how) {
    can_leave_ = how != pc::Wait::Idle && pc::open_file_count() == 0;
    draw();
    if (how == pc::Wait::KeyWait) {
        while (!pump(-1)) {
        }
        return;
    }
    pump(1);
}

void Terminal::busy() {
    can_leave_ = false;
    if (Clock::now() - last_draw_ < kBusyInterval) return;
    pump(0);   // keys typed meanwhile go into the keyboard buffer
    draw();
}

void close_files() {
    if (g_in) std::fclose(g_in);
    if (g_out) std::fclose(g_out);
    else if (g_tty >= 0) ::close(g_tty);
    g_in = g_out = nullptr;
    g_tty = -1;
    for (int& fd : g_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::string terminal_left_note() { return g_left_note; }

bool open_terminal(std::string& error) {
    if (g_active) return true;
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit([] { close_terminal(); });
        exit_hook = true;
    }
    std::setlocale(LC_ALL, "");
    // With no locale configured at all, assume the terminal speaks UTF-8, as
    // every current one does; the glyphs of code page 437 need it.
    if (!utf8_locale()) {
        const char* name = std::setlocale(LC_CTYPE, nullptr);
        if (name && (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0))
            std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    const char* term = std::getenv("TERM");
    if (!term || !*term) {
        error = "TERM is not set, so the terminal cannot be used";
        return false;
    }
    g_tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_tty < 0) {
        error = std::string("there is no controlling terminal (/dev/tty: ") + std::strerror(errno) + ")";
        return false;
    }
    if (tcgetattr(g_tty, &g_saved_modes) != 0) {
        error = "/dev/tty is not a terminal";
        close_files();
        return false;
    }
    int in_fd = dup(g_tty);
    if (in_fd < 0 || pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0 || !(g_out = fdopen(g_tty, "w")) ||
        !(g_in = fdopen(in_fd, "r"))) {
        error = std::string("cannot open the terminal: ") + std::strerror(errno);
        if (!g_in && in_fd >= 0) ::close(in_fd);
        close_files();
        return false;
    }
    if (!usable_terminal_type(term, g_tty, error)) {
        close_files();
        return false;
    }
    install_handlers();
    g_screen = newterm(nullptr, g_out, g_in);
    if (!g_screen) {
        error = std::string("cannot start curses on the terminal (TERM=") + term + ")";
        remove_handlers();
        close_files();
        return false;
    }
    set_term(g_screen);
    g_restore_len = 0;
    add_restore("sgr0");
    add_restore("cnorm");
    add_restore("rmcup");
    g_active = true;

    raw();   // Ctrl-C, Ctrl-S, Ctrl-Z and the rest are keys, not signals
    noecho();
    nonl();
    typeahead(-1);   // never put a redraw off because input is waiting
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    g_front.start();
    pc::machine().front = &g_front;
    return true;
}

bool show_before_form(const std::vector<std::string>& paragraphs) {
    if (!g_active) return true;
    return g_front.notice(paragraphs);
}

void close_terminal() {
    pc::Machine& m = pc::machine();
    if (m.front == &g_front) m.front = nullptr;
    if (!g_screen) return;
    if (g_active) {
        endwin();
        tcsetattr(g_tty, TCSANOW, &g_saved_modes);
        g_active = false;
    }
    delscreen(g_screen);
    g_screen = nullptr;
    remove_handlers();
    close_files();
}

}  // namespace front

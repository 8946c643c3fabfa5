// The error window: a message, one key, and the screen as it was.
#include "screen/screen.h"
#include "system/system.h"

#include <cstring>

namespace {

// A window with its shadow stays on the screen for at most 22 lines of at
// most 74 characters.
constexpr int kMaxLines = 22;
constexpr int kMaxWidth = 74;
// The prompt on the bottom frame row stays inside the frame when the interior
// is at least as wide as the prompt.
constexpr int kMinWidth = 13;
constexpr char kTitle[] = "[ PRESS A KEY ]";
constexpr char kPrompt[] = " [ PRESS A KEY ] ";

struct Message {
    char text[kMaxLines * (kMaxWidth + 1) + 1];
    int lines;
    int width;       // the longest line
    int last_width;  // the last line
};

// Copies the message so that it fits the screen: a line longer than 74
// characters goes on on the next line, and lines beyond the 22nd are left out.
void fit(const char* message, Message& m) {
    int n = 0, len = 0;
    m.lines = 1;
    m.width = 0;
    for (const char* p = message; *p; ++p) {
        bool line_feed = *p == '\n';
        if (line_feed || len == kMaxWidth) {
            if (m.lines == kMaxLines) break;
            m.text[n++] = '\n';
            ++m.lines;
            len = 0;
            if (line_feed) continue;
        }
        m.text[n++] = *p;
        if (++len > m.width) m.width = len;
    }
    m.text[n] = 0;
    m.last_width = len;
}

// Waits for a key, keeping the clock current between polls when asked to.
int wait_key(bool with_clock) {
    if (!with_clock) return Getkey();
    int key;
    while ((key = Iskey()) == 0) Showtime(-1, 0, 0);
    return key;
}

void discard_typed_ahead() {
    while (Iskey()) {
    }
}

int background() { return LE_flag ? BLACKB : REDB; }

int window_form(window_rec* w, const Message& m) {
    Clr_window(w, HWHITE | background());
    Wmargin(w, 1);   // one blank column on each side of the longest line
    Writetext(w, m.text, 0);
    W_title(w, 0, kTitle, HWHITE | REDB | BLINK);
    discard_typed_ahead();
    bool clock_inside = shorow_ >= w->save_row && shorow_ <= w->save_row + w->save_height &&
                        shocol_ <= w->save_col + w->save_width && shocol_ + 28 >= w->save_col;
    int key = wait_key(clockon_ && !clock_inside);
    Close_window(w);
    return key;
}

// The bottom rows of the screen, blanked afterwards, not restored.
int one_line_form(const Message& m) {
    int type = cursortype_;
    int row0 = Getrow();
    int col0 = Getcol();
    int attr = HWHITE | background();
    // The prompt follows the last line, unless it would reach the last cell
    // of the screen, where the teletype output would scroll the whole screen.
    bool prompt_below = m.last_width + static_cast<int>(sizeof kPrompt - 1) > 79;
    int top = 25 - m.lines - (prompt_below ? 1 : 0);
    Scrollup(0, top, 0, 24, 79, attr);
    Cursor(top, 0);
    Writestr(m.text, attr);
    if (prompt_below) Writechar('\n', attr);
    Writestr(kPrompt, HWHITE | BLINK | background());
    discard_typed_ahead();
    int key = wait_key(clockon_ && shorow_ < top);
    Scrollup(0, top, 0, 24, 79, WHITE);
    Cursor(row0, col0);
    if (type == 1)
        Cursoron();
    else if (type != 0)
        Bigcursor();
    return key;
}

}  // namespace

int Err_window(const char* message) {
    dos_report_failure(message);
    if (use_stdout_only_) {
        dos_stdout("\n");
        dos_stdout(message);
        dos_stdout("\nPress a key ...\n");
        discard_typed_ahead();
        return Getkey() & 0xFF;
    }
    static Message m;   // not on the stack: 1.6 KB
    fit(message, m);
    window_rec* w = nullptr;
    if (!(ansiflag && !virtflag && !ascrnbuf_)) {
        int width = m.width < kMinWidth ? kMinWidth : m.width;
        w = Open_window((21 - m.lines) / 2, (76 - width) / 2, width + 2, m.lines, 'l', HWHITE | REDB);
    }
    int key = w ? window_form(w, m) : one_line_form(m);
    return key & 0xFF;
}

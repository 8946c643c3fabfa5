// The terminal type in terminfo. Kept apart from terminal.cpp because
// <term.h> defines a macro for every capability name (bell, lines, ...).
#include "host/term_caps.h"

#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace front {

bool usable_terminal_type(const char* term, int fd, std::string& error, int* colours) {
    // setupterm with a result pointer reports rather than exits, and unlike a
    // failing newterm it leaves nothing allocated behind.
    int result = 0;
    if (setupterm(term, fd, &result) != OK) {
        error = std::string("the terminal type '") + term + "' is unknown here (no terminfo entry)";
        return false;
    }
    const char* cup = tigetstr("cup");
    bool moves = cup && cup != reinterpret_cast<const char*>(-1) && *cup;
    if (colours) {
        // As the front end sets them up: a pair for every foreground on
        // every one of the 8 backgrounds.
        auto has = [](const char* cap) {
            const char* s = tigetstr(cap);
            return s && s != reinterpret_cast<const char*>(-1) && *s;
        };
        int n = tigetnum("colors"), pairs = tigetnum("pairs");
        bool settable = has("setaf") || has("setf");
        *colours = !settable ? 0 : n >= 16 && pairs >= 16 * 8 ? 16 : n >= 8 && pairs >= 8 * 8 ? 8 : 0;
    }
    del_curterm(cur_term);
    if (!moves) {
        error = std::string("the terminal type '") + term + "' cannot move the cursor";
        return false;
    }
    return true;
}

int terminal_colours(const char* term, int fd) {
    int result = 0;
    if (!term || !*term || setupterm(term, fd, &result) != OK) return 0;
    int colours = tigetnum("colors");
    del_curterm(cur_term);
    return colours > 0 ? colours : 0;
}

}  // namespace front

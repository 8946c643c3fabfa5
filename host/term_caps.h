// The terminal type, checked in the terminfo database before curses starts.
#pragma once

#include <string>

namespace front {

// True when terminfo knows `term` and it can place the cursor; otherwise
// false with a one-line reason. Sends nothing to the terminal `fd`. With
// `colours`, also the colours the terminal can show as the front end uses
// them: 16, 8, or 0 when it has fewer than 8 (or no colour pairs for them).
bool usable_terminal_type(const char* term, int fd, std::string& error, int* colours = nullptr);

// The colours terminfo gives `term` (0 when it is unknown or has none).
// Sends nothing to the terminal `fd`.
int terminal_colours(const char* term, int fd);

}  // namespace front

// The terminal front end: the emulated text screen in a real terminal through
// ncursesw, and key presses turned into DOS key events.
#pragma once

#include "platform/machine/machine.h"

#include <string>

namespace front {

// Opens the controlling terminal and makes it the machine's front end.
// Returns false with a message when there is no usable terminal.
bool open_terminal(std::string& error);
// Gives the terminal back as it was; safe to call more than once.
void close_terminal();

}  // namespace front

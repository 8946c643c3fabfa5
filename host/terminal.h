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

// The exit status of a run the user left from the too-small note with Ctrl+C
// (as after an interrupt), and the line said after the terminal is given
// back ("" when the run was not left that way).
constexpr int kExitLeft = 130;
std::string terminal_left_note();

}  // namespace front

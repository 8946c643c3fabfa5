// The terminal front end: the emulated text screen in a real terminal through
// ncursesw, and key presses turned into DOS key events.
#pragma once

#include "platform/machine/machine.h"

#include <string>
#include <vector>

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

// On the open terminal, before the program starts: shows `paragraphs` (the
// disks' geometry lines and their warnings) on a screen of their own,
// word-wrapped to the terminal's width (Up, Down, PgUp, PgDn, Home and End
// scroll when they do not fit), and waits for a key. False when the key was
// Esc (the user leaves before the form), true for any other key, which is
// not handed on to the program.
bool show_before_form(const std::vector<std::string>& paragraphs);

}  // namespace front

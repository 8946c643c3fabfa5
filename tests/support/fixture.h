// Shared test fixtures: the machine, the screen as text, running programs.
#pragma once

#include "platform/machine/machine.h"

#include <string>
#include <vector>

namespace fixture {

// Keys typed ahead (available at once) and keys given to the program when it
// waits, from a key script such as "Down 'C:\\SAVE' Enter Esc".
void type_ahead(const std::string& script);
void script_keys(const std::string& script);

// One row of the text screen as text (80 characters, code page 437 as UTF-8)
// and the attribute of one cell.
std::string row_text(int row);
std::uint8_t attr_at(int row, int col);
std::uint8_t char_at(int row, int col);

// Runs a command of the host, returns its exit status; its output in `out`.
int shell(const std::string& command, std::string* out = nullptr);

// A fresh, empty directory for the files of one test.
std::string temp_dir();

// The contents of a host file ("" when it cannot be read).
std::string read_text(const std::string& path);

}  // namespace fixture

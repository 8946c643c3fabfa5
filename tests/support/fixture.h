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

// Runs a command of the host through sh -c (pipes, redirections, `cd ... &&`),
// returns its exit status; its output and errors in `out`. A command of plain
// words runs without the shell, as if it had one.
int shell(const std::string& command, std::string* out = nullptr);

// Runs a program with its arguments, no shell in between and /dev/null as its
// input; returns its exit status (127: not found, 128 + N: killed by signal N),
// its output and errors in `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// The same with its output and its errors apart, and run in `cwd` ("": the
// test's own directory).
struct Ran {
    int code = -1;
    std::string out, err;
};
Ran run_apart(const std::vector<std::string>& argv, const std::string& cwd = "");

// One word for sh -c: in single quotes, a quote inside as '\''.
std::string quote(const std::string& word);

// Whether PATH finds `program` (a test that needs it fails without it; it is
// never skipped).
bool have_tool(const std::string& program);

// A fresh, empty directory for the files of one test.
std::string temp_dir();

// The contents of a host file ("" when it cannot be read).
std::string read_text(const std::string& path);

}  // namespace fixture

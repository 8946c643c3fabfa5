// The programs the checks run (an emulator, qemu-img, cp): each in a process
// group of its own, with its output in a log, bounded in time, stopped with
// everything it started when a signal ends the run, and given an environment
// this program sets rather than the caller's: a fixed locale, no display, no
// sound, a home and a temporary directory of the run's own. What the caller
// happens to have (a UTF-8 locale, a sound server, an X display) then never
// decides whether an emulator starts.
#pragma once

#include <string>
#include <vector>

namespace front {

// How a program's run ended.
enum class RunEnd {
    Exited,       // it exited by itself: `status` is its exit status
    Signalled,    // a signal ended it: `status` is the signal
    NotStarted,   // it could not be started (not found, not executable)
    TimedOut,     // it ran past its time and was killed
    Stopped,      // a signal to this program (Ctrl+C, SIGTERM, SIGHUP) stopped it
};

struct RunResult {
    RunEnd end = RunEnd::NotStarted;
    int status = 0;
    bool ok() const { return end == RunEnd::Exited && status == 0; }
    // "exited with status 1", "was ended by signal 6 (Aborted)", ...
    std::string text() const;
};

// The environment a program of the run gets: the caller's PATH (so that the
// program is found where the user installed it), LC_ALL=C, HOME and TMPDIR
// inside `dir`, SDL's and QEMU's dummy video and audio drivers, TERM=dumb.
std::vector<std::string> program_environment(const std::string& dir);

// Runs argv (found on PATH) with standard input from /dev/null and its output
// appended to `log`, in the environment above, for at most `seconds`; the
// whole process group is killed when the time is up or a stop was asked for,
// and whatever the program left running in its group goes with it.
RunResult run_program(const std::vector<std::string>& argv, const std::string& log, int seconds,
                      const std::string& dir);

// A stop asked for by a signal while programs run: note_stop is the handler
// run_prove installs; stop_signal() is the signal, 0 while none came.
void note_stop(int sig);
int stop_signal();
void clear_stop();

// Whether `name` is an executable file in a directory of PATH.
bool on_path(const std::string& name);

// A file's text ("" when it cannot be read), and the last lines of it on one
// line, for a message ("" when it is empty).
std::string text_of(const std::string& path);
std::string tail_of(const std::string& path, std::size_t lines = 3);

// A temporary directory under TMPDIR (else /tmp), removed with all it holds
// when it goes; `path` is "" when none could be made.
struct TempDir {
    std::string path;
    TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace front

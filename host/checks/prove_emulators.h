// The emulators --prove runs, one file each (prove_qemu.cpp, prove_bochs.cpp,
// prove_dosbox.cpp), and what they share: the disks of the run as the
// emulator gets them, the program runner bound to the run's temporary
// directory and time-out, and the one-line failures they report.
//
// Every step reports as the rest of the host's code does: true when it
// worked, else false with the one line --prove refuses with in `error`.
#pragma once

#include "host/checks/prove_protocol.h"
#include "host/checks/runner.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace front::prove {

// A hard disk of the run as the emulator gets it.
struct ProveDisk {
    pc::DiskInfo info;
    std::string absolute;   // the image's path
    std::string copy;       // the copy the emulator writes (an overlay for QEMU)
    std::string after;      // the disk as the emulator left it, raw
    // Byte ranges of `after` that may differ from the image.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// One run of --prove: its temporary directory (every program's home and
// TMPDIR), the emulator's time-out, the user's --prove-with.
struct ProveRun {
    std::string dir;
    int timeout = 300;
    std::string settings;
};

// The copies and conversions around the emulator have an hour.
constexpr int kToolSeconds = 3600;

struct EmulatorRun {
    std::string command;   // as shown in the report
    std::string output;    // the program's report
};

// run_program in the run's directory; a stop that came meanwhile
// (stop_signal) makes its end RunEnd::Stopped, whatever the program did.
RunResult run(const ProveRun& r, const std::vector<std::string>& argv, const std::string& log, int seconds);

// A program or a file this run needs; false with a message that names its
// package when it is missing.
bool need_program(const std::string& name, const std::string& package, std::string& error);
bool need_file(const std::string& path, const std::string& package, std::string& error);

// Words of a settings text, split at blanks; quotes group. False on an
// unclosed quote.
bool words(const std::string& s, std::vector<std::string>& out, std::string& error);
std::string trim(const std::string& s);

// A command line as the report shows it, quoted where a word needs it.
std::string shown_command(const std::vector<std::string>& argv);

// Whether the emulator's run `how` ended by itself: false, with why, when a
// stop ended it (run_prove then names the signal) or it ran out of time.
bool ended_in_time(const char* emulator, const ProveRun& r, const RunResult& how, std::string& error);
// The message for an emulator that ended before the proof program reported:
// how it ended, the last lines it printed (or that it printed nothing), and
// what to try.
std::string ended_early(const char* emulator, const RunResult& how, const std::string& printed,
                        const std::string& remedy);

bool write_bytes(const std::string& path, const std::uint8_t* p, std::size_t n, std::string& error);
// The proof program's boot floppy with the list, at `path`.
bool write_floppy(const std::string& path, const Bytes& list, std::string& error);

// The data extents of a file (SEEK_DATA), in whole sectors.
void add_extents(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out);
// Sparse copies of the disks for the emulators that write into a file.
bool copy_disks(const ProveRun& r, std::vector<ProveDisk>& disks, const std::string& log, std::string& error);
// What the emulator may have written into a copy: every extent that holds
// data now (it may write where the image has holes).
void add_copy_extents(std::vector<ProveDisk>& disks);

// The proof program run under each emulator over the disks: `out` holds the
// command and the program's report; false with why it could not run or
// ended without a report.
bool run_qemu(const ProveRun& r, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& out,
              std::string& error);
bool run_bochs(const ProveRun& r, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& out,
               std::string& error);
bool run_dosbox(const ProveRun& r, std::vector<ProveDisk>& disks, const Bytes& list, EmulatorRun& out,
                std::string& error);

}  // namespace front::prove

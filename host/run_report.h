// The account of a run, after the program ended: what it wrote to the disks
// and what it could not, in lines for standard error.
#pragma once

#include <string>
#include <vector>

namespace front {

// What the run started from: the image files the ZEM.CFG of the current
// directory named when the program started (none without one).
struct RunStart {
    std::vector<std::string> images;   // "C:\ZEM1.IMG"
};
RunStart note_run_start();
// The program can open ZEM.CFG of the current directory (else it starts with
// the note that it was not found).
bool config_readable();

// Which lines run_report gives: after a headless run, what the run wrote
// too; after a run in the terminal, whose form showed it, the notes alone.
enum class RunLines { WritesAndNotes, NotesOnly };

// The lines after a run (without the program's name): with
// RunLines::WritesAndNotes one per file the run wrote or removed, or one that
// it wrote nothing; then the notes that need a step of the user's: a
// directory that was missing (with the mtools line that makes it), image
// files of an earlier Install that ZEM.CFG no longer maps, and an image file
// in more pieces than a map holds.
std::vector<std::string> run_report(const RunStart& start, RunLines lines);

}  // namespace front

// The command line of the host program.
#pragma once

#include "platform/machine/machine.h"

#include <functional>
#include <string>
#include <vector>

namespace front {

// An output file named on the command line (--screen, --screen-attr,
// --picture), opened before the run touches a disk so that a name that
// cannot be written is refused first. Its contents are replaced only when
// the result is written; a file made by `open` and never written is removed
// again.
struct OutputFile {
    std::string path;
    int fd = -1;
    bool created = false;
    bool open(const std::string& name, std::string& error);
    bool write(const std::string& text, std::string& error);   // then closes it
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

struct Options {
    bool help = false;
    bool version = false;
    bool have_keys = false;
    std::vector<pc::KeyEvent> keys;
    bool skip_notice = false;       // --skip-notice: the note that ZEM.CFG is missing takes no key of the script
    std::string screen_file;        // --screen: the screen last seen, as text
    std::string screen_attr_file;   // --screen-attr: its attributes
    int memory_kb = 640;
    int dos_major = 6, dos_minor = 22;
    bool mono = false;
    bool video_given = false;       // --video was on the command line
    bool resident_zem = false, resident_print = false;
    // Checking the result: --inspect, --verify, --json, --picture FILE.
    bool inspect = false, verify = false, json = false;
    std::string picture;
    std::string proof_floppy;       // --proof-floppy FILE
    // --prove TARGET on a real emulator, with --prove-with the user's own
    // settings for it and --prove-keep FILE for each hard disk as it left
    // it (the first for 80h, a second for 81h).
    std::string prove, prove_with;
    std::vector<std::string> prove_keep;
    int prove_timeout = 300;        // --prove-timeout: seconds an emulator run may take
    bool checking() const { return inspect || verify || !picture.empty(); }
    // Disk options, in the order given: (option, value).
    std::vector<std::pair<std::string, std::string>> disks;
    OutputFile screen_out, screen_attr_out, picture_out;   // open_output_files
};

// Parses argv; false with a one-line message on a bad option or value.
bool parse_options(int argc, char** argv, Options& opt, std::string& error);
// The usual headless run, nothing but --disk FILE and --keys SCRIPT (each
// value a word of its own that starts with no '-', each script sound), read
// as parse_options reads it without building the parser, which costs more
// than the rest of a short run's start; false, with `opt` untouched, for any
// other command line, which parse_options_in_full then reads.
bool parse_plain_run(int argc, char** argv, Options& opt);
bool parse_options_in_full(int argc, char** argv, Options& opt, std::string& error);
std::string usage();
// Sets up the machine as the options say (memory, DOS, video, residents, disks).
bool configure_machine(const Options& opt, std::string& error);
// The host files of the run's disks as the options name them (--disk,
// --floppy, --new-disk; zem.img when no disk is named), made or not.
std::vector<std::string> disk_files(const Options& opt);
// Every output file of the options (--screen, --screen-attr, --picture,
// --prove-keep, --proof-floppy), checked before anything is opened: false
// with a one-line message when one is a disk of the run (by name, link or
// inode), or a FIFO, socket or device other than /dev/null and /dev/stdout
// (an open could wait, or the result would not be kept).
bool check_output_files(const Options& opt, std::string& error);
// Opens the files of --screen, --screen-attr and --picture; false with a
// one-line message when one cannot be written.
bool open_output_files(Options& opt, std::string& error);
// Writes --screen and --screen-attr: the screen at the program's last wait
// for a key.
bool write_screen_files(Options& opt, std::string& error);

// `text` with every byte outside printable ASCII shown as \xHH, so that
// nothing from outside (a key script, a file name) reaches the terminal as a
// control sequence.
std::string printable(const std::string& text);
// Writes a message on standard error, each of its lines after the program's
// name, escaped as `printable` does.
void say(const std::string& message);

// Where the emulated DOS's writes to the disks go: into the image files, or
// into an overlay in memory over each image, opened read-only (the checks).
enum class DiskWrites { ToImages, ToOverlay };

// The disk options, all of them in the order given. With no --disk and no
// --floppy, zem.img in the current directory (made when missing). With
// DiskWrites::ToOverlay every image is opened read-only under an overlay in
// memory that takes the writes, and a missing zem.img is an error.
bool configure_disks(const std::vector<std::pair<std::string, std::string>>& disks, std::string& error,
                     DiskWrites writes = DiskWrites::ToImages);
// The lines shown for the attached disks before the program starts: each
// disk's BIOS geometry and where it came from, the warnings of disagreeing
// sources, a named target's note.
std::string disk_report();
// The same lines without the program's name; `warned`, when given, tells
// whether a disk's geometry comes with a warning (its sources disagree, a
// target differs from them, part of the disk is out of reach) or a known
// target's BIOS uses another geometry for it.
std::vector<std::string> disk_report_lines(bool* warned = nullptr);
// The attached disks, checked for the run before the program starts: false
// with a one-line message when Install could not work on them (an image
// that cannot be written, a drive the DOS version could not have); a line
// in `notes` for a run without a hard disk and for each drive whose FAT is
// damaged.
bool check_disks_for_run(const Options& opt, std::string& error, std::vector<std::string>& notes);
// A line for each drive of the attached disks whose FAT is damaged: the
// first fault, what it stops, and the way out (fsck.fat -a).
std::vector<std::string> damaged_drive_notes();

// --new-disk's value "FILE\nSIZE": writes the new formatted disk image; in
// `wrote`, when given, the line that says what it wrote.
bool new_disk(const std::string& value, std::string& error, std::string* wrote = nullptr);

}  // namespace front

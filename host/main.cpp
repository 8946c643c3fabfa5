// The host main: reads the command line, builds the machine, runs the
// program in the terminal or headless from a key script.
#include "host/checks/check.h"
#include "host/options.h"
#include "host/run_report.h"
#include "host/term_caps.h"
#include "host/terminal.h"
#include "platform/disks/disks.h"
#include "platform/machine/machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <vector>

void dos_main();

namespace {

// Standard output and error are flushed and closed before the exit, as
// coreutils' close_stdout does: output that did not reach its file (a full
// disk, /dev/full, a closed descriptor) is a failure, exit status 2.
int close_standard_streams(int code) {
    bool out_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int why = errno;
    if (std::fclose(stdout) != 0 && out_ok) {
        out_ok = false;
        why = errno;
    }
    if (!out_ok) {
        std::fprintf(stderr, "zemsetup: write error on standard output: %s\n", std::strerror(why));
        code = 2;
    }
    bool err_ok = std::fflush(stderr) == 0 && !std::ferror(stderr);
    if (std::fclose(stderr) != 0 || !err_ok) code = 2;   // there is nothing left to say it on
    return code;
}

bool g_headless = false;   // the program ran from a key script: no terminal was opened

// The exit status of a headless run whose Install or Uninstall failed.
constexpr int kExitFailed = 5;

// The end of a run that a signal asked for while it wrote: said, and exit
// status 128 + the signal, as a shell reports a process the signal ended.
int ended_by(int sig) {
    front::say(std::string("ended by SIG") + sigabbrev_np(sig) + " (" + strsignal(sig) +
               ") once the writes under way were done; the disk is consistent");
    return 128 + sig;
}

// What stops the program from using the terminal, or "".
std::string terminal_problem(front::Options& opt) {
    if (!(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)))
        return "standard input and output are not a terminal; run it in a terminal, "
               "or give the keys with --keys or --keys-file";
    const char* term = std::getenv("TERM");
    if (!term || !*term) return "TERM is not set, so the terminal cannot be used";
    std::string error;
    int colours = 0;
    if (!front::usable_terminal_type(term, STDOUT_FILENO, error, &colours)) return error;
    // A terminal without colours shows the monochrome adapter as it is
    // (reverse, bold, underline); the program then draws its monochrome
    // form, whose highlight is reverse video.
    if (colours == 0 && !opt.video_given) opt.mono = true;
    return "";
}

// Disks named on the command line, or the default image that exists: what
// can be checked without making a disk.
bool disks_to_check(const front::Options& opt) {
    for (const auto& [option, value] : opt.disks)
        if (option == "--disk" || option == "--floppy") return true;
    return ::access("zem.img", F_OK) == 0;
}

// The disks --new-disk names, written; -1 when it names none (the run goes
// on). A signal meanwhile waits until the disk has its name, or is removed.
int make_new_disks(const front::Options& opt) {
    bool made = false;
    pc::hold_ending_signals();
    for (const auto& [option, value] : opt.disks) {
        if (option != "--new-disk") continue;
        std::string wrote, error;
        if (!front::new_disk(value, error, &wrote)) {
            front::say(error);
            return 2;
        }
        std::printf("zemsetup: %s\n", wrote.c_str());
        made = true;
    }
    if (int sig = pc::release_ending_signals()) return ended_by(sig);
    return made ? 0 : -1;
}

// The keys of the run: the script, or the terminal, where a geometry that
// comes with a warning is shown before the form (which would cover the lines
// on stderr) and waits for a key, so that the user may leave before anything
// is written. -1 when the program is to start, else the exit status.
int open_front_end(const front::Options& opt, const std::vector<std::string>& notes) {
    pc::Machine& m = pc::machine();
    std::string error;
    if (opt.have_keys) {
        g_headless = true;
        m.script.assign(opt.keys.begin(), opt.keys.end());
        // The program shows the note when it cannot open ZEM.CFG of the
        // current directory, and any key passes it.
        pc::KeyEvent space;
        if (opt.skip_notice && !front::config_readable() && pc::key_from_name("Space", space)) m.script.push_front(space);
        m.script_mode = true;
        m.echo_stdout = true;
        return -1;
    }
    if (!front::open_terminal(error)) {
        front::say(error);
        return 2;
    }
    bool warned = false;
    std::vector<std::string> lines = front::disk_report_lines(&warned);
    if (!warned) return -1;
    lines.insert(lines.end(), notes.begin(), notes.end());
    lines.insert(lines.begin(), "The disks, and the BIOS geometry in which Install will map the image files:");
    if (front::show_before_form(lines)) return -1;
    front::close_terminal();
    std::fputs("zemsetup: left with Esc before the form; nothing was written\n", stderr);
    return 0;
}

int run(int argc, char** argv) {
    pc::catch_ending_signals();
    front::Options opt;
    std::string error;
    if (!front::parse_options(argc, argv, opt, error)) {
        front::say(error);
        return 2;
    }
    if (opt.help) {
        std::fputs(front::usage().c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        std::puts("zemsetup 1.0");
        return 0;
    }
    // The files the results go to are checked and opened before any disk is
    // touched.
    if (!front::check_output_files(opt, error) || !front::open_output_files(opt, error)) {
        front::say(error);
        return 2;
    }
    // The checks look at the disks and end the run; the program does not start.
    if (!opt.proof_floppy.empty()) return front::run_proof_floppy(opt);
    if (!opt.prove.empty()) return front::run_prove(opt);
    if (opt.checking()) return front::run_checks(opt);
    // --new-disk writes the image and ends the run; the program does not start.
    if (int code = make_new_disks(opt); code >= 0) return code;
    // A terminal that cannot be used is found before any disk is written;
    // what is wrong with the disks is told first all the same (it is what
    // the user must mend in any case), and no default disk is made for it.
    std::string no_terminal = opt.have_keys ? "" : terminal_problem(opt);
    std::vector<std::string> notes;
    if (!no_terminal.empty()) {
        if (disks_to_check(opt) && (!front::configure_machine(opt, error) || !front::check_disks_for_run(opt, error, notes)))
            front::say(error);
        else
            front::say(no_terminal);
        return 2;
    }
    if (!front::configure_machine(opt, error) || !front::check_disks_for_run(opt, error, notes)) {
        front::say(error);
        return 2;
    }
    // The geometry the maps will be made with, where it came from, and what
    // disagrees with it, then what is wrong with a drive: on the terminal
    // before the form covers it (it stays on the terminal's normal screen).
    front::say(front::disk_report());
    for (const std::string& note : notes) front::say(note);
    std::fflush(stderr);
    pc::Machine& m = pc::machine();
    if (int code = open_front_end(opt, notes); code >= 0) return code;

    front::RunStart start = front::note_run_start();
    m.flush_writes = true;
    int code = pc::run_program(dos_main);
    bool left_by_key = false;   // left with Ctrl+C from the too-small note
    // Nothing is said to be done before it is on the disk.
    if (!pc::flush_images(error)) {
        front::say(error);
        code = 2;
    }
    if (int sig = pc::release_ending_signals()) code = 128 + sig;

    if (!opt.have_keys) {
        front::close_terminal();
        std::fputs(m.stdout_text.c_str(), stdout);
        std::fflush(stdout);
        std::string left = front::terminal_left_note();
        if (!left.empty()) {
            front::say(left);
            left_by_key = true;
        }
        // The form showed what was done; what the user must still do is said.
        for (const std::string& line : front::run_report(start, front::RunLines::NotesOnly)) front::say(line);
    } else {
        // What the error windows said, for the script that ran it: one line
        // each; a run that would have ended well ends with status 5.
        for (std::string text : m.failures) {
            for (char& c : text)
                if (c == '\n') c = ' ';
            front::say(text);
        }
        if (code == 0 && !m.failures.empty()) code = kExitFailed;
        // The screen file shows the form as it was; what went to the disks
        // is said here, one line a file.
        for (const std::string& line : front::run_report(start, front::RunLines::WritesAndNotes)) front::say(line);
    }
    // What the DOS could only call a failed write, named as the host gave it.
    if (!pc::host_write_problem().empty()) front::say(pc::host_write_problem());
    if (!front::write_screen_files(opt, error)) {
        front::say(error);
        return 2;
    }
    if (code == pc::kExitScriptEnd) front::say("the key script ran out while the program waited for a key");
    if (code > 128 && code < 128 + NSIG && !left_by_key) return ended_by(code - 128);
    return code;
}

}  // namespace

// A headless run ends without the destructors of the static objects: what
// they would undo is memory and descriptors, which the exit gives back whole,
// and the disks were flushed and the output closed before. (The terminal's
// run keeps the usual exit, whose hook restores the terminal; so do the
// sanitizers' builds, whose leak check runs at the exit.)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kQuickExit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kQuickExit = false;
#else
constexpr bool kQuickExit = true;
#endif
#else
constexpr bool kQuickExit = true;
#endif

int main(int argc, char** argv) {
    int code = close_standard_streams(run(argc, argv));
    if (kQuickExit && g_headless) std::_Exit(code);
    return code;
}

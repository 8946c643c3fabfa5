// The command line: options, their values, and the machine they describe.
#include "host/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace front {

namespace {

// Only plain digits pass, so a sign, a space or a hex prefix is refused, while leading zeros are
// accepted ("0640" gives 640). `out` is written only on success, so a caller's default survives a
// refused value.
bool parse_int(const std::string& s, int lo, int hi, int& out) {
    // The limit of six digits keeps atoi() within int: the largest value that reaches it is
    // 999999.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 6) return false;
    int v = std::atoi(s.c_str());
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// "6.22", "3.31", "3.3" (= 3.30), "2.1" (= 2.10), "1.0".
bool parse_dos_version(const std::string& s, int& major, int& minor) {
    // This refuses a missing dot, an empty side (".5", "6.") and more than two digits after the
    // dot ("6.220").
    std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == s.size() || s.size() - dot - 1 > 2) return false;
    std::string mi = s.substr(dot + 1);
    // A second dot that gets past the length test, as in "6.2.", ends up in `mi`, where
    // parse_int() refuses it as a non-digit. `major` is already stored when the minor part is
    // refused, so on false the two outputs must not be used.
    if (!parse_int(s.substr(0, dot), 1, 9, major) || !parse_int(mi, 0, 99, minor)) return false;
    // A single digit counts as tenths: "3.3" gives 3 * 10 = 30, the same as "3.30". "3.03" has two
    // digits and stays 3.
    if (mi.size() == 1) minor *= 10;
    return true;
}

// The limit applies both to a file in read_script() and to the text of --keys in add_script(); the
// messages in both places spell it out as 1 MB.
constexpr std::size_t kMaxScript = 1024 * 1024;   // bytes of a key script

// A key script's file: a regular file (or a block device) of at most 1 MB.
// Opened without blocking, so that a FIFO is refused instead of waited on,
// and read no further than the limit, so that an endless file (/dev/zero)
// is refused instead of filling memory.
bool read_script(const std::string& path, std::string& out, std::string& error) {
    // O_NOCTTY keeps a path that names a terminal from making it the controlling terminal before
    // the type test below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read the key script " + path + ": " + std::strerror(errno);
        return false;
    }
    // The type is taken from the open descriptor, not from the path, so the file that is tested is
    // the file that is read. When fstat() fails, the loop is skipped and the common error exit
    // below reports its errno.
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                                                  : "no regular file";
        error = "the key script " + path + " is " + kind + "; give the keys in a file (or with --keys)";
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[65536];
    // The size is tested before each read, so `out` can pass the limit by one buffer at most. A
    // file of exactly 1048576 bytes fills 16 full buffers, the loop goes on, and the next read
    // finds the end; one byte more leaves `out` over the limit, and the test after the loop
    // refuses it.
    while (ok && out.size() <= kMaxScript) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that arrives during the read is no error of the file, so the read is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and a success; a negative count is a read error.
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // errno is saved here because close() may change it before the message is built.
    int why = errno;
    ::close(fd);
    if (!ok) {
        error = "cannot read the key script " + path + ": " + std::strerror(why);
        return false;
    }
    if (out.size() > kMaxScript) {
        error = "the key script " + path + " is larger than 1 MB; a key script is a few words";
        return false;
    }
    return true;
}

// The help text: CLI11's layout with the value names alone after each option.
class HelpFormat : public CLI::Formatter {
public:
    // The option names and their value names get 24 columns; the help texts start after them.
    HelpFormat() { column_width(24); }
    // The usage line carries the description too, which is why make_description() returns nothing:
    // otherwise the help would show it twice.
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: zemsetup [OPTION]...\n" + app->get_description() + "\n";
    }
    std::string make_description(const CLI::App*) const override { return ""; }
    // CLI11's own version also lists defaults and the options each one excludes. With the many
    // exclusions set in make_app() that would swamp the help, so only the value name is kept.
    std::string make_option_opts(const CLI::Option* o) const override {
        return o->get_type_name().empty() ? std::string() : " " + o->get_type_name();
    }
};

// Levenshtein distance, for "did you mean".
std::size_t distance(const std::string& a, const std::string& b) {
    // One row of the distance table is enough. After pass i, row[j] is the number of edits that
    // turn the first i characters of `a` into the first j of `b`; the starting row says that
    // building j characters from nothing takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diag` keeps the previous pass's value for column j - 1, which the single row has
        // already overwritten by the time column j needs it.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            // The three candidates are dropping a character of `a`, adding one of `b`, and
            // replacing one (free when they are equal). "--dsk" against "--disk" comes to 1, for
            // the one added "i".
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The closest option name to a mistyped one, or "" when none is close.
std::string nearest_option(const CLI::App& app, const std::string& typed) {
    std::string word = typed.substr(0, typed.find('='));
    std::string best;
    // A short option, as other programs have them: the long ones of its letter.
    if (word.size() == 2 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1]))) {
        std::vector<std::string> named;
        for (const CLI::Option* o : app.get_options())
            for (const std::string& name : o->get_lnames())
                if (name[0] == std::tolower(static_cast<unsigned char>(word[1]))) named.push_back("--" + name);
        for (std::size_t i = 0; i < named.size(); ++i)
            best += (i == 0 ? "" : i + 1 == named.size() ? " or " : ", ") + named[i];
        return best;
    }
    std::size_t best_d = 3;   // at most two edits away
    for (const CLI::Option* o : app.get_options())
        for (const std::string& name : o->get_lnames()) {
            std::size_t d = distance(word, "--" + name);
            if (d < best_d) {
                best_d = d;
                best = "--" + name;
            }
        }
    return best;
}

// A bad value: the message says what was wrong and what is expected.
[[noreturn]] void refuse(const std::string& message) { throw CLI::ValidationError(message); }

// The options of the command line, by group, for the conflicts between them.
struct OptionSet {
    // The pointers belong to the CLI::App that made the options. The set only serves while
    // make_app() wires up the conflicts and must not be used after the app is gone.
    CLI::Option *disk, *floppy, *ramdisk, *cwd, *new_disk;
    CLI::Option *memory, *dos, *video, *resident;
    CLI::Option *keys, *keys_file, *screen, *screen_attr;
    CLI::Option *inspect, *verify, *json, *picture, *proof_floppy;
    CLI::Option *prove, *prove_with, *prove_keep, *prove_timeout;
};

// Disks: images, floppies, a RAM drive, the current directory, a new disk.
// They keep the order they were given in (a --cwd names a drive of the
// disks before it).
void add_disk_options(CLI::App& app, Options& opt, OptionSet& o) {
    auto disk_option = [&app, &opt](const char* name, const char* type, const char* help) {
        return app.add_option_function<std::string>(
                      name, [&opt, name](const std::string& v) { opt.disks.emplace_back(name, v); }, help)
            ->type_name(type)
            ->group("Disks")
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    o.disk = disk_option("--disk", "FILE[,C/H/S|,TARGET]",
                                    "a hard-disk image (MBR), a partition or a floppy\n"
                                    "image, raw or VHD; the BIOS geometry is the one the BIOSes\n"
                                    "of QEMU and Bochs agree on for it (a VHD's footer where its\n"
                                    "boot sector agrees), else the LBA-assist one for its size,\n"
                                    "unless given, or computed for the emulator TARGET:\n"
                                    "qemu (QEMU with SeaBIOS), dosbox (DOSBox's imgmount)\n"
                                    "or bochs (Bochs, translation=auto; bochs-none,\n"
                                    "bochs-large, bochs-rechs, bochs-lba for another)");
    o.floppy = disk_option("--floppy", "FILE", "a floppy image as A: (then B:)");
    o.ramdisk = disk_option("--ramdisk", "SIZE", "a RAM drive after the hard disks (e.g. 512K, 4M)");
    o.cwd = disk_option("--cwd", "'C:\\DIR'", "the current drive and directory (default C:\\)");
    o.new_disk =
        app.add_option_function<std::vector<std::string>>(
               "--new-disk",
               [&opt](const std::vector<std::string>& v) { opt.disks.emplace_back("--new-disk", v[0] + '\n' + v[1]); },
               "write a new formatted hard-disk image (e.g. 32M, 2G; a fixed\n"
               "VHD when FILE ends in .vhd), then exit")
            ->type_name("FILE SIZE")
            ->expected(2)
            ->group("Disks")
            ->trigger_on_parse();

}

// Machine: memory, DOS version, display adapter, simulated residents.
void add_machine_options(CLI::App& app, Options& opt, OptionSet& o) {
    // Without trigger_on_parse() the callback runs once, after parsing, with the last value given.
    // In "--memory 5 --memory 640" the 5 is therefore never checked. --dos and --video work the
    // same way.
    o.memory = app.add_option_function<std::string>(
           "--memory",
           [&opt](const std::string& v) {
               if (!parse_int(v, 64, 1023, opt.memory_kb)) refuse("bad value for --memory (KB, 64 to 1023): " + v);
           },
           "conventional memory reported by the BIOS (default 640)")
        ->type_name("KB")
        ->group("Machine")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.dos = app.add_option_function<std::string>(
           "--dos",
           [&opt](const std::string& v) {
               if (!parse_dos_version(v, opt.dos_major, opt.dos_minor))
                   refuse("bad value for --dos (a version such as 3.30 or 6.22): " + v);
           },
           "DOS version (default 6.22)")
        ->type_name("X.Y")
        ->group("Machine")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.video = app.add_option_function<std::string>(
           "--video",
           [&opt](const std::string& v) {
               if (v == "color" || v == "colour")
                   opt.mono = false;
               else if (v == "mono")
                   opt.mono = true;
               else
                   refuse("bad value for --video (color or mono): " + v);
               // This records that the user chose the adapter, so that terminal_problem() does not
               // switch to mono on a terminal without colours.
               opt.video_given = true;
           },
           "display adapter (default color; mono on a terminal\nwithout colours)")
        ->type_name("color|mono")
        ->group("Machine")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Each use sets one flag and clears none, so giving the option twice, with zem and with print,
    // turns on both residents.
    o.resident = app.add_option_function<std::string>(
           "--resident",
           [&opt](const std::string& v) {
               if (v == "zem")
                   opt.resident_zem = true;
               else if (v == "print")
                   opt.resident_print = true;
               else
                   refuse("bad value for --resident (zem or print): " + v);
           },
           "a resident ZEM, or a DOS 2.x PRINT.COM, on INT 2Fh")
        ->type_name("zem|print")
        ->group("Machine")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

}

// Headless runs: the key script and the screen dumps.
void add_headless_options(CLI::App& app, Options& opt, OptionSet& o) {
    auto add_script = [&opt](const std::string& script) {
        std::string error;
        if (script.size() > kMaxScript) refuse("the key script is larger than 1 MB; a key script is a few words");
        if (!pc::parse_key_script(script, opt.keys, error)) refuse(error);
        opt.have_keys = true;
    };
    o.keys = app.add_option_function<std::string>("--keys", add_script,
                                                              "keys instead of a terminal: Enter Esc Up Down Alt+I F1\n"
                                                              "Space ... and 'quoted text'")
                            ->type_name("SCRIPT")
                            ->group("Headless runs")
                            ->trigger_on_parse()
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    o.keys_file = app.add_option_function<std::string>(
                                    "--keys-file",
                                    [add_script](const std::string& path) {
                                        std::string script, error;
                                        if (!read_script(path, script, error)) refuse(error);
                                        add_script(script);
                                    },
                                    "the key script from a file")
                                 ->type_name("FILE")
                                 ->group("Headless runs")
                                 ->trigger_on_parse()
                                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--skip-notice", opt.skip_notice,
                 "with a key script: pass the note that ZEM.CFG was not\n"
                 "found with a key of its own, so that the script means\n"
                 "the same on the first run and on later ones")
        ->group("Headless runs");
    o.screen = app.add_option("--screen", opt.screen_file,
                                          "write the screen as last seen (when the program last\n"
                                          "waited for a key) as 25 lines of text")
                              ->type_name("FILE")
                              ->group("Headless runs");
    o.screen_attr =
        app.add_option("--screen-attr", opt.screen_attr_file, "write its attributes as 25 lines of hex pairs")
            ->type_name("FILE")
            ->group("Headless runs");
    for (CLI::Option* x : {o.screen, o.screen_attr}) x->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

}

// The checks around the program.
void add_check_options(CLI::App& app, Options& opt, OptionSet& o) {
    o.inspect =
        app.add_flag("--inspect", opt.inspect,
                      "show ZEM.CFG, its maps and their check against the disk;\n"
                      "read-only, then exit")
            ->group("Checking the result");
    o.verify =
        app.add_flag("--verify", opt.verify,
                      "write through every map with INT 13h on an overlay in\n"
                      "memory, read the image files back through DOS; the image\n"
                      "is not written; then exit")
            ->group("Checking the result");
    o.json = app.add_flag("--json", opt.json, "with --inspect, --verify or --prove: the result as\nJSON")
                            ->group("Checking the result");
    o.picture =
        app.add_option("--picture", opt.picture, "draw the partition and the image files as an SVG block map\n(FILE ends in .svg)")
            ->type_name("FILE")
            ->group("Checking the result");
    o.picture->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.proof_floppy =
        app.add_option("--proof-floppy", opt.proof_floppy,
                       "write a signature into every sector of the image files,\n"
                       "then the bootable 1.44 MB floppy image FILE: booted on\n"
                       "any PC or emulator, it reads every map with INT 13h (it\n"
                       "writes nothing) and shows PASS or FAIL on the screen and\n"
                       "on COM1; then exit")
            ->type_name("FILE")
            ->group("Checking the result");
    o.proof_floppy->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.prove = app.add_option_function<std::string>(
                     "--prove",
                     [&opt](const std::string& v) {
                         if (v != "qemu" && v != "bochs" && v != "dosbox")
                             refuse("bad value for --prove (qemu, bochs or dosbox): " + v);
                         opt.prove = v;
                     },
                     "run the emulator TARGET (qemu, bochs or dosbox) installed\n"
                     "here on a copy of the disk: a program writes through every\n"
                     "map with its BIOS's INT 13h, the image files are read back\n"
                     "through DOS; the image is not written; then exit")
                  ->type_name("TARGET")
                  ->group("Checking the result")
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.prove_with = app.add_option("--prove-with", opt.prove_with,
                                  "with --prove: your emulator's settings for the disk:\n"
                                  "qemu: more QEMU options ('-global ide-hd.heads=8');\n"
                                  "bochs: your bochsrc's ata0-master line; dosbox: your\n"
                                  "imgmount line (its -size)")
                       ->type_name("TEXT")
                       ->group("Checking the result")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o.prove_keep = app.add_option("--prove-keep", opt.prove_keep,
                                  "with --prove: keep the first hard disk as the emulator\n"
                                  "left it, as a raw image in FILE (given again: the\n"
                                  "second hard disk)")
                       ->type_name("FILE")
                       ->group("Checking the result")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    o.prove_timeout = app.add_option_function<std::string>(
                             "--prove-timeout",
                             [&opt](const std::string& v) {
                                 if (!parse_int(v, 1, 86400, opt.prove_timeout))
                                     refuse("bad value for --prove-timeout (seconds, 1 to 86400): " + v);
                             },
                             "with --prove: end the emulator after this many seconds\n"
                             "(default 300)")
                          ->type_name("SECONDS")
                          ->group("Checking the result")
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

}

// Builds the command line's options over `opt`.
std::unique_ptr<CLI::App> make_app(Options& opt) {
    // The callbacks keep references to `opt`, so the Options object must outlive the app returned
    // here.
    auto app = std::make_unique<CLI::App>("The ZEM set-up program on an emulated PC.", "zemsetup");
    app->formatter(std::make_shared<HelpFormat>());
    // The pointers start out null and the four calls below fill them all; the exclusion loops
    // dereference them, so the calls must come first.
    OptionSet o{};
    add_disk_options(*app, opt, o);
    add_machine_options(*app, opt, o);
    add_headless_options(*app, opt, o);
    add_check_options(*app, opt, o);
    // --new-disk only writes an image; the options of a run would be ignored.
    for (CLI::Option* x : {o.disk, o.floppy, o.ramdisk, o.cwd, o.keys, o.keys_file, o.screen, o.screen_attr})
        o.new_disk->excludes(x);
    // The checks do not run the program: its keys, screens and machine would be ignored.
    for (CLI::Option* check : {o.inspect, o.verify, o.json, o.picture, o.proof_floppy, o.prove, o.prove_with,
                               o.prove_keep, o.prove_timeout})
        for (CLI::Option* x : {o.new_disk, o.keys, o.keys_file, o.screen, o.screen_attr, o.memory, o.dos, o.video,
                               o.resident})
            check->excludes(x);
    // CLI11 records an exclusion on both options, so naming a pair once is enough, and the pair
    // with --prove is not repeated below. --prove-with, --prove-keep and --prove-timeout need no
    // entry: without --prove, parse_options() refuses them anyway.
    for (CLI::Option* x : {o.inspect, o.verify, o.json, o.picture, o.prove}) o.proof_floppy->excludes(x);
    // --prove is a check of its own, on another BIOS than --verify's.
    for (CLI::Option* x : {o.inspect, o.verify, o.picture}) o.prove->excludes(x);

    // The parser reports both flags by throwing; parse_options() turns that into `opt.help` or
    // `opt.version`, and run() prints the text.
    app->set_help_flag("-h,--help", "this help, then exit")->group("Other");
    app->set_version_flag("--version", "zemsetup 1.0", "the version, then exit")->group("Other");
    // The statuses in this text restate what run() and close_standard_streams() return, such as
    // `kExitFailed` for 5 and 128 + 2 = 130 for Ctrl+C, so a change there needs one here.
    app->footer("Without --disk or --floppy, zem.img in this directory is the disk (a new formatted\n"
                "32 MB hard disk is made when it is missing).\n"
                "\n"
                "Exit status: the program's (0 after Quit, 1 after a fatal error); 2 for a bad\n"
                "option or disk image, or output that could not be written; 3 when the key\n"
                "script ran out while the program waited; 5 when a headless Install or\n"
                "Uninstall failed (its messages are repeated on standard error); 128 + N\n"
                "when signal N ended the run (130 too when it was left with Ctrl+C from the\n"
                "note of a terminal too small for it).\n"
                "The checks: 0 when every map matches its image file, 4 when a map is stale or\n"
                "wrong, 2 when the disk or ZEM.CFG cannot be used (--prove: or the emulator\n"
                "cannot be run). --proof-floppy: 0 when the floppy was written, 4 when an image\n"
                "file is missing or damaged, 2 as above.");
    return app;
}

// One line for a refused command line, naming what was wrong.
std::string parse_error_message(const CLI::App& app, const CLI::ParseError& e, const std::vector<std::string>& args) {
    // The exception's type selects the wording. The tests run on the dynamic type because the
    // parser's errors all arrive here as their common base.
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The first argument the parser could not place.
        std::string extra;
        for (const std::string& a : app.remaining()) {
            extra = a;
            if (!a.empty() && a[0] == '-') break;
        }
        // `args` is the command line without the program name; its first entry stands in when the
        // parser's list gave no text.
        if (extra.empty() && !args.empty()) extra = args.front();
        if (extra.empty() || extra[0] != '-') {
            // The program takes options only; a file name is most often a disk image.
            bool file = extra.find_first_of("./") != std::string::npos || ::access(extra.c_str(), F_OK) == 0;
            // The hint appears when the word contains a dot or a slash or names an existing file:
            // "zem.img" gets it, while "install" gets it only if such a file exists.
            return "unexpected argument: " + extra + (file ? "; did you mean --disk " + extra + "?" : "") +
                   " (see --help)";
        }
        std::string near = nearest_option(app, extra);
        return "unknown option: " + extra + (near.empty() ? "" : "; did you mean " + near + "?") + " (see --help)";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        std::string what = e.what();
        // The option's name is the part of CLI11's message before the first colon. Without a colon
        // the whole message would take its place.
        std::string option = what.substr(0, what.find(':'));
        if (option == "--new-disk") return "option --new-disk needs a file and a size";
        return "option " + option + " needs a value";
    }
    if (const auto* x = dynamic_cast<const CLI::ExcludesError*>(&e)) {
        std::string what = x->what();   // "--a excludes --b"
        std::size_t at = what.find(" excludes ");
        if (at != std::string::npos) {
            // The 10 is the length of " excludes " with both its spaces, so `b` starts right after
            // it.
            std::string a = what.substr(0, at), b = what.substr(at + 10);
            // These are the nine options that make_app() treats as checks; the two lists must stay
            // the same, or a conflict gets the wrong explanation.
            auto check = [](const std::string& o) {
                return o == "--inspect" || o == "--verify" || o == "--json" || o == "--picture" || o == "--prove" ||
                       o == "--prove-with" || o == "--prove-keep" || o == "--prove-timeout" || o == "--proof-floppy";
            };
            // An exclusion can be reported from either side. From here on the swaps move the
            // option whose explanation is to be given into `a`.
            if (b == "--proof-floppy") std::swap(a, b);
            // What gets in here is --prove against --inspect, --verify or --picture. "--verify
            // excludes --prove" is turned round and reads "option --prove cannot be combined with
            // --verify".
            if (check(a) && check(b) && a != "--proof-floppy") {
                if (b == "--prove") std::swap(a, b);
                return "option " + a + " cannot be combined with " + b + " (run them one after the other)";
            }
            // --new-disk takes precedence over a check, and a check over an option of the run.
            // "--keys excludes --inspect" is swapped so that the checks' reason is given;
            // "--new-disk excludes --inspect" stays as it is.
            if (b == "--new-disk" || b == "--proof-floppy" || (check(b) && !check(a) && a != "--new-disk"))
                std::swap(a, b);
            return "option " + a + " cannot be combined with " + b +
                   (a == "--new-disk"       ? " (--new-disk only writes the image; start the program on it afterwards)"
                    : a == "--proof-floppy" ? " (--proof-floppy writes the signatures and the floppy, then exits)"
                    : check(a)              ? " (the checks look at the disk without running the program)"
                                            : "");
        }
        // A message in another form than "a excludes b" is shown unchanged.
        return what;
    }
    // The messages thrown by refuse() come out here word for word.
    return e.what();
}

}  // namespace

std::string usage() {
    // The app needs an Options object to bind to even though nothing is parsed, so a scratch one
    // is declared first and outlives it.
    Options ignored;
    std::string text = make_app(ignored)->help();
    // One blank line between the groups.
    for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

bool parse_plain_run(int argc, char** argv, Options& opt) {
    std::vector<std::pair<std::string, std::string>> disks;
    std::vector<pc::KeyEvent> keys;
    bool have_keys = false;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        std::string name = argv[i], value = argv[i + 1];
        if (value.empty() || value[0] == '-') return false;
        if (name == "--disk") {
            disks.emplace_back(name, value);
        } else if (name == "--keys") {
            std::string error;
            if (value.size() > kMaxScript || !pc::parse_key_script(value, keys, error)) return false;
            have_keys = true;
        } else {
            return false;
        }
    }
    opt.disks = std::move(disks);
    opt.keys = std::move(keys);
    opt.have_keys = have_keys;
    return true;
}

bool parse_options(int argc, char** argv, Options& opt, std::string& error) {
    if (parse_plain_run(argc, argv, opt)) return true;
    return parse_options_in_full(argc, argv, opt, error);
}

bool parse_options_in_full(int argc, char** argv, Options& opt, std::string& error) {
    std::unique_ptr<CLI::App> app = make_app(opt);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        opt.help = true;
    } catch (const CLI::CallForVersion&) {
        opt.version = true;
    } catch (const CLI::ParseError& e) {
        error = parse_error_message(*app, e, args);
        return false;
    }
    if (opt.json && !opt.inspect && !opt.verify && opt.prove.empty()) {
        error = "option --json goes with --inspect, --verify or --prove";
        return false;
    }
    // The block map is drawn as SVG only: a name that promises another
    // format would hold SVG. Standard output (and /dev/null) promise none.
    auto ends_in_svg = [](const std::string& name) {
        return (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".svg") == 0) ||
               name == "/dev/stdout" || name == "/dev/null";
    };
    if (!opt.picture.empty() && !ends_in_svg(opt.picture)) {
        error = "--picture " + opt.picture + ": the block map is an SVG picture; give a name ending in .svg "
                "(rsvg-convert -o map.png map.svg makes a PNG of it)";
        return false;
    }
    if (opt.skip_notice && !opt.have_keys) {
        error = "option --skip-notice goes with --keys or --keys-file";
        return false;
    }
    for (const char* name : {"--prove-with", "--prove-keep", "--prove-timeout"})
        if (opt.prove.empty() && app->count(name) > 0) {
            error = std::string("option ") + name + " goes with --prove TARGET";
            return false;
        }
    // The settings become lines of the emulator's own configuration: a
    // newline in them would add a line of its own.
    for (std::size_t i = 0; i < opt.prove_with.size(); ++i) {
        auto c = static_cast<unsigned char>(opt.prove_with[i]);
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "%02Xh", c);
            error = "--prove-with holds a control character (" + std::string(code) + ") at character " +
                    std::to_string(i + 1) + ": give the settings as one line of printable text";
            return false;
        }
    }
    return true;
}

// This fills the one shared machine. `opt.mono` must be final by now, which is why run() calls
// terminal_problem(), which may set it, beforehand. The disks come last, as the only step that can
// fail, and their message is passed on in `error`.
bool configure_machine(const Options& opt, std::string& error) {
    pc::Machine& m = pc::machine();
    m.set_memory_kb(opt.memory_kb);
    m.dos_major = opt.dos_major;
    m.dos_minor = opt.dos_minor;
    if (opt.mono) {
        m.video_mode = 7;
        m.cursor_start = 11;
        m.cursor_end = 12;
    }
    // The screen is 80 x 25 = 2000 cells of two bytes, the character and then its attribute; the
    // last cell, 1999, takes bytes 3998 and 3999. Attribute 7 is normal text, so the program
    // starts on a blank screen.
    for (int i = 0; i < 2000; ++i) {
        m.screen()[i * 2] = ' ';
        m.screen()[i * 2 + 1] = 7;
    }
    m.resident_zem = opt.resident_zem;
    m.resident_print = opt.resident_print;
    return configure_disks(opt.disks, error);
}

bool write_screen_files(Options& opt, std::string& error) {
    return (opt.screen_out.path.empty() || opt.screen_out.write(pc::screen_text(pc::Screen::AsSeen), error)) &&
           (opt.screen_attr_out.path.empty() || opt.screen_attr_out.write(pc::screen_attributes(pc::Screen::AsSeen), error));
}

namespace {

// Whether two paths name one file: the same inode where both exist (a hard
// link, a symbolic link), else the same path once resolved.
bool same_host_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

const char* kind_of(mode_t m) {
    return S_ISFIFO(m) ? "a FIFO" : S_ISCHR(m) ? "a character device" : S_ISBLK(m) ? "a block device" : "a socket";
}

}  // namespace

bool check_output_files(const Options& opt, std::string& error) {
    std::vector<std::pair<const char*, std::string>> outputs = {{"--screen", opt.screen_file},
                                                                {"--screen-attr", opt.screen_attr_file},
                                                                {"--picture", opt.picture},
                                                                {"--proof-floppy", opt.proof_floppy}};
    for (const std::string& keep : opt.prove_keep) outputs.emplace_back("--prove-keep", keep);
    std::vector<std::string> disks = disk_files(opt);
    struct stat null_dev{};
    bool have_null = ::stat("/dev/null", &null_dev) == 0;
    for (const auto& [option, file] : outputs) {
        if (file.empty()) continue;
        for (const std::string& disk : disks) {
            if (!same_host_file(file, disk)) continue;
            std::string o = option;
            if (o == "--prove-keep")
                error = o + " " + file + " is the image " + disk +
                        " itself, which --prove leaves as it was: keep the disk in another file";
            else if (o == "--proof-floppy")
                error = o + " " + file + " is one of the disks of this run (" + disk +
                        "); name a new file for the floppy image";
            else
                error = o + " " + file + " is the disk image " + disk + " of this run, which it would replace: name another file";
            return false;
        }
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        bool null = have_null && st.st_dev == null_dev.st_dev && st.st_ino == null_dev.st_ino;
        if (null || file == "/dev/stdout") continue;
        error = std::string(option) + " " + file + " is " + kind_of(st.st_mode) +
                ", which could keep the program waiting or lose the result: name a regular file (or /dev/stdout)";
        return false;
    }
    return true;
}

// A name that cannot be opened stops the run here, with nothing written yet. Files that were
// already created for earlier names are removed again when `opt` is destroyed.
bool open_output_files(Options& opt, std::string& error) {
    return (opt.screen_file.empty() || opt.screen_out.open(opt.screen_file, error)) &&
           (opt.screen_attr_file.empty() || opt.screen_attr_out.open(opt.screen_attr_file, error)) &&
           (opt.picture.empty() || opt.picture_out.open(opt.picture, error));
}

bool OutputFile::open(const std::string& name, std::string& error) {
    path = name;
    // Without waiting: a FIFO that took the place of a checked name fails
    // here instead of holding the run until a reader comes.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot write " + name + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// This writes the whole result and closes the file, so it works once for each open().
bool OutputFile::write(const std::string& text, std::string& error) {
    struct stat st{};
    // Only a regular file is emptied, since ftruncate() fails on a pipe or a terminal, which are
    // valid places for the output too.
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0);
    // write() may take only part of the text: if it takes 6 of 10 bytes, `at` becomes 6 and the
    // next call offers the other 4. A count of zero is treated as a failure, so the loop cannot
    // spin.
    for (std::size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    int why = errno;
    // close() stands first so that it runs even after a failed write; its own result counts as
    // well, because some file systems report a write error only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok && why == 0) why = errno;
    // From here on the destructor leaves the file alone, whether or not the write succeeded.
    fd = -1;
    created = false;
    if (!ok) error = "cannot write " + path + ": " + std::strerror(why);
    return ok;
}

// A negative descriptor means the file was never opened, or was already written and closed.
// Otherwise the run ended before its result, and only a file that open() itself created is
// deleted.
OutputFile::~OutputFile() {
    if (fd < 0) return;
    ::close(fd);
    if (created) ::unlink(path.c_str());   // made for a result that never came
}

// Everything outside printable ASCII becomes \xNN, so a control character in a file name cannot
// act on the terminal: an escape character is shown as \x1b, and each byte of a UTF-8 letter
// separately.
std::string printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, and %02x would print it as
        // ffffffc3.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            // Five bytes hold the backslash, the x, two digits and the closing NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The message is split before printable() sees it, since that would turn the newlines into \x0a.
// Each line gets the prefix and empty ones are dropped, so an empty message prints nothing.
void say(const std::string& message) {
    std::size_t from = 0;
    while (from < message.size()) {
        std::size_t nl = message.find('\n', from);
        // The last line may lack a newline; its end is then the end of the message, and `from`
        // moves past it, which ends the loop.
        if (nl == std::string::npos) nl = message.size();
        if (nl > from) std::fprintf(stderr, "zemsetup: %s\n", printable(message.substr(from, nl - from)).c_str());
        from = nl + 1;
    }
}

}  // namespace front

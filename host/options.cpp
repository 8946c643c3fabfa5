// The command line: options, their values, and the machine they describe.
#include "host/options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace front {

namespace {

bool parse_int(const std::string& s, int lo, int hi, int& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 6) return false;
    int v = std::atoi(s.c_str());
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// "6.22", "3.31", "3.3" (= 3.30), "2.1" (= 2.10), "1.0".
bool parse_dos_version(const std::string& s, int& major, int& minor) {
    std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == s.size() || s.size() - dot - 1 > 2) return false;
    std::string mi = s.substr(dot + 1);
    if (!parse_int(s.substr(0, dot), 1, 9, major) || !parse_int(mi, 0, 99, minor)) return false;
    if (mi.size() == 1) minor *= 10;
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool is_disk_option(const std::string& o) {
    return o == "--disk" || o == "--floppy" || o == "--ramdisk" || o == "--cwd" || o == "--new-disk";
}

}  // namespace

std::string usage() {
    return "Usage: zemsetup [OPTION]...\n"
           "The ZEM set-up program on an emulated PC.\n"
           "\n"
           "Disks:\n"
           "  --disk FILE[,C/H/S|,TARGET]  a hard-disk image (MBR), a partition or a floppy\n"
           "                        image, raw or VHD; the BIOS geometry is read from the image\n"
           "                        unless given, or computed for the emulator TARGET:\n"
           "                        qemu (QEMU with SeaBIOS) or dosbox (DOSBox's imgmount)\n"
           "  --floppy FILE         a floppy image as A: (then B:)\n"
           "  --ramdisk SIZE        a RAM drive after the hard disks (e.g. 512K, 4M)\n"
           "  --cwd 'C:\\DIR'        the current drive and directory (default C:\\)\n"
           "  --new-disk FILE SIZE  write a new formatted hard-disk image (e.g. 32M, 2G; a fixed\n"
           "                        VHD when FILE ends in .vhd), then exit\n"
           "                        without --disk: zem.img in this directory, made when missing\n"
           "Machine:\n"
           "  --memory KB           conventional memory reported by the BIOS (default 640)\n"
           "  --dos X.Y             DOS version (default 6.22)\n"
           "  --video color|mono    display adapter (default color)\n"
           "  --resident zem|print  a resident ZEM, or a DOS 2.x PRINT.COM, on INT 2Fh\n"
           "Headless runs:\n"
           "  --keys SCRIPT         keys instead of a terminal: Enter Esc Up Down Alt+I F1 Space\n"
           "                        ... and 'quoted text'\n"
           "  --keys-file FILE      the key script from a file\n"
           "  --screen FILE         write the last screen as 25 lines of text\n"
           "  --screen-attr FILE    write its attributes as 25 lines of hex pairs\n"
           "  --help, --version\n"
           "\n"
           "Exit status: the program's (0 after Quit, 1 after a fatal error); 2 for a bad\n"
           "option or disk image; 3 when the key script ran out while the program waited.\n";
}

bool parse_options(int argc, char** argv, Options& opt, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        std::string value;
        std::size_t eq = o.find('=');
        bool inline_value = o.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = o.substr(eq + 1);
            o = o.substr(0, eq);
        }
        if (o == "--help" || o == "-h") {
            opt.help = true;
            continue;
        }
        if (o == "--version") {
            opt.version = true;
            continue;
        }
        static const char* valued[] = {"--keys",   "--keys-file", "--screen", "--screen-attr", "--memory",
                                       "--dos",    "--video",     "--resident", "--disk",      "--floppy",
                                       "--ramdisk", "--cwd",      "--new-disk"};
        bool known = false;
        for (const char* v : valued) known = known || o == v;
        if (!known) {
            error = "unknown option: " + std::string(argv[i]);
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = "option " + o + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (o == "--new-disk") {
            // FILE SIZE: the size follows as a second value.
            if (i + 1 >= argc) {
                error = "option --new-disk needs a file and a size";
                return false;
            }
            value += '\n';
            value += argv[++i];
        }
        if (is_disk_option(o)) {
            opt.disks.emplace_back(o, value);
        } else if (o == "--keys" || o == "--keys-file") {
            std::string script = value;
            if (o == "--keys-file" && !read_file(value, script)) {
                error = "cannot read the key script " + value;
                return false;
            }
            if (!pc::parse_key_script(script, opt.keys, error)) return false;
            opt.have_keys = true;
        } else if (o == "--screen") {
            opt.screen_file = value;
        } else if (o == "--screen-attr") {
            opt.screen_attr_file = value;
        } else if (o == "--memory") {
            if (!parse_int(value, 64, 1023, opt.memory_kb)) {
                error = "bad value for --memory (KB, 64 to 1023): " + value;
                return false;
            }
        } else if (o == "--dos") {
            if (!parse_dos_version(value, opt.dos_major, opt.dos_minor)) {
                error = "bad value for --dos (a version such as 3.30 or 6.22): " + value;
                return false;
            }
        } else if (o == "--video") {
            if (value == "color" || value == "colour") {
                opt.mono = false;
            } else if (value == "mono") {
                opt.mono = true;
            } else {
                error = "bad value for --video (color or mono): " + value;
                return false;
            }
        } else if (o == "--resident") {
            if (value == "zem") {
                opt.resident_zem = true;
            } else if (value == "print") {
                opt.resident_print = true;
            } else {
                error = "bad value for --resident (zem or print): " + value;
                return false;
            }
        }
    }
    return true;
}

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
    for (int i = 0; i < 2000; ++i) {
        m.screen()[i * 2] = ' ';
        m.screen()[i * 2 + 1] = 7;
    }
    m.resident_zem = opt.resident_zem;
    m.resident_print = opt.resident_print;
    return configure_disks(opt.disks, error);
}

bool write_screen_files(const Options& opt, std::string& error) {
    if (!opt.screen_file.empty() && !write_file(opt.screen_file, pc::screen_text())) {
        error = "cannot write " + opt.screen_file;
        return false;
    }
    if (!opt.screen_attr_file.empty() && !write_file(opt.screen_attr_file, pc::screen_attributes())) {
        error = "cannot write " + opt.screen_attr_file;
        return false;
    }
    return true;
}

}  // namespace front

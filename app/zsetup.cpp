// The set-up program: entry and command loop, the configuration record and
// ZEM.CFG, the form and its option editor, Uninstall.
#include "app/app.h"
#include "disk/disk.h"
#include "screen/screen.h"
#include "system/system.h"

#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Texts

const char* const message[31] = {
    "Quil ZEM Configuration Program version 1.0",
    "Copyright (c) Quil Software. All rights reserved.",
    "Interval between saves (0-60 minutes):",
    "One or two image files:",
    "Full path for image files:",
    "The Hot Key is Left Shift + Numeric Keypad 5",
    "Alt",
    "I",
    "nstall",
    "U",
    "ninstall",
    "ESC = Quit",
    "Configuration file ZEM.CFG not",
    "found in this directory",
    "Press any key to continue",
    "This option will save your changes to",
    "ZEM.CFG and create the image file(s) in",
    "the specified directory if they don't",
    "already exist.",
    "ESC = exit, Enter = continue",
    "This option will delete the image file(s)",
    "from the specified directory.",
    "Arrow keys select, Enter to edit",
    "Image files already exist",
    "Installing image files, please wait...",
    "Installation complete",
    "Image file 1 deleted",
    "Unable to delete image file 1",
    "Image file 2 deleted",
    "Unable to delete image file 2",
    "Unable to delete ZEM.CFG",
};

const char* const err_msg[15] = {
    "Requires DOS 2.0 or above.",
    "Insufficient memory.",
    "Invalid drive.",
    "File Allocation Table corrupt.",
    "Only 512-byte sector disks supported.",
    "Cannot write image files to a RAM disk.",
    "Cannot write image files to a floppy disk.",
    "Insufficient disk space for image file(s).",
    "Error opening image file",
    "ZEM may not be reconfigured while in memory. Please\nunload it by typing ZEM /U from the DOS command\n"
    "line before running the setup program.",
    "Error opening configuration file.",
    "Error writing configuration file to disk.",
    "Error building FAT map of image file.",
    "The configuration file does not contain a map of the\nexisting image files. Please Uninstall ZEM and start\n"
    "over.",
    "Under DOS version 2.x ZEM may not be configured while\nDOS PRINT.COM is in memory. Please uninstall "
    "PRINT.COM\nand try again.",
};

const char* cfg_filename = "ZEM.CFG";

// ---------------------------------------------------------------------------
// Global state

sf_struct setup_file = default_setup();
int row = 0;
int rfw[3] = {2, 1, 15};
window_rec* i_window = nullptr;
window_rec* m_window = nullptr;
window_rec* u_window = nullptr;
unsigned char bgd_attr, bar1_attr, bar2_attr, bar22_attr, title_attr, mw_attr, hilite_attr;
char tmint[3];
char noffils[2];
DosFile* cfg_file = nullptr;
DosFile* fil1 = nullptr;
DosFile* fil2 = nullptr;
int clockon_ = 0;
int use_stdout_only_ = 0;

sf_struct default_setup() {
    sf_struct s{};
    s.file_size = kHeaderSize;
    s.load_address = 0;
    s.time_interval = 10 * kTicksPerMinute;
    s.num_of_files = 1;
    std::strcpy(s.im_file1_path, "C:\\ZEM1.IMG");
    std::strcpy(s.im_file2_path, "C:\\ZEM2.IMG");
    s.hk_scan_code = 0x4C;
    s.hk_shift_stat = 0x02;
    return s;
}

void cut_at_last_backslash(char* path) {
    char* last = std::strrchr(path, '\\');
    if (last) *last = 0;
}

namespace {

// A value in its field, blanked first and cut to the field's width: a loaded
// path may hold twice as many characters as the field, which ends a little
// before the box's right edge. Attribute 0 keeps the field's attributes.
void draw_field(int r, const char* text, int attr = 0) {
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.*s", rfw[r], text);
    Ch_char(static_cast<unsigned>(r + 7), 53, static_cast<unsigned>(rfw[r]), ' ');
    if (attr) Ch_attr(static_cast<unsigned>(r + 7), 53, static_cast<unsigned>(rfw[r]), static_cast<unsigned>(attr));
    Prat(r + 7, 53, shown, attr);
}

// A loaded record that this program could not have written is made safe to
// use, so that nothing is later read or written outside the record or a
// field: a size outside the record means no map; a path that is not
// terminated, has no backslash or leaves no room for "\ZEM1.IMG" (after the
// cut to its directory) becomes the default; a count other than 1 or 2, 1.
void sanitise_loaded_record() {
    sf_struct& s = setup_file;
    if (s.file_size < kHeaderSize || s.file_size > sizeof(sf_struct)) s.file_size = kHeaderSize;
    sf_struct d = default_setup();
    const char* end = static_cast<const char*>(std::memchr(s.im_file1_path, 0, sizeof s.im_file1_path));
    const char* cut = end ? std::strrchr(s.im_file1_path, '\\') : nullptr;
    if (!cut || cut - s.im_file1_path > kMaxDirectory)
        std::memcpy(s.im_file1_path, d.im_file1_path, sizeof s.im_file1_path);
    if (!std::memchr(s.im_file2_path, 0, sizeof s.im_file2_path))
        std::memcpy(s.im_file2_path, d.im_file2_path, sizeof s.im_file2_path);
    if (s.num_of_files != 1 && s.num_of_files != 2) s.num_of_files = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry and command loop

void dos_main() {
    Regs r{};
    r.ah = 0x30;
    int86(0x21, r);
    if (r.al < 2) {
        dos_stdout(err_msg[0]);
        dos_exit(1);
    }
    setup_scrn();
    int resident = tsrinmem();
    if (resident == 1) fatal_err(14);
    if (resident != 0) fatal_err(9);
    show_opts();
    for (;;) {
        int k = user_choice();
        if (k == 27) break;
        if (k == 279) {
            if (inst_window() == 13) {
                // The path goes back to the directory form it had when Install began.
                char dir[sizeof setup_file.im_file1_path];
                std::memcpy(dir, setup_file.im_file1_path, sizeof dir);
                if (inst_zem() != 0) {
                    Close_window(i_window);
                    Ch_attr(2, 9, 7, bgd_attr);
                } else {
                    save_changes();
                }
                std::memcpy(setup_file.im_file1_path, dir, sizeof dir);
            }
        } else {
            uninst_zem();
        }
    }
    Cls();
    Cursoron();
    dos_exit(0);
}

void fatal_err(int err_no) {
    Err_window(err_msg[err_no]);
    Cls();
    Cursoron();
    dos_exit(1);
}

// ---------------------------------------------------------------------------
// The configuration file

void show_opts() {
    cfg_file = dos_fopen(cfg_filename, "rb");
    if (!cfg_file) {
        m_window = Open_window(15, 40, 35, 4, 2, mw_attr);
        if (!m_window) fatal_err(1);
        Clr_window(m_window, mw_attr);
        Wprat(m_window, 1, 1, message[12], 0);
        Wprat(m_window, 2, 1, message[13], 0);
        W_title(m_window, 0, message[14], 0);
        cgetkey();
        Close_window(m_window);
    } else {
        dos_fread(&setup_file, 1, sizeof setup_file, cfg_file);
        dos_fclose(cfg_file);
        cfg_file = nullptr;
        sanitise_loaded_record();
    }
    cut_at_last_backslash(setup_file.im_file1_path);

    std::snprintf(tmint, sizeof tmint, "%u", setup_file.time_interval / kTicksPerMinute);
    noffils[0] = static_cast<char>('0' + setup_file.num_of_files % 10);
    noffils[1] = 0;
    Prat(7, 53, tmint, bgd_attr);
    Prat(8, 53, noffils, bgd_attr);
    draw_field(2, setup_file.im_file1_path, bgd_attr);
    Ch_attr(7, 53, 2, hilite_attr);
}

void save_changes() {
    setup_file.hk_scan_code = 0x4C;
    setup_file.hk_shift_stat = 0x02;
    cfg_file = dos_fopen(cfg_filename, "wb");
    if (!cfg_file) {
        disk_err(10);
        return;
    }
    bool written = dos_fwrite(&setup_file, setup_file.file_size, 1, cfg_file) == 1;
    bool closed = dos_fclose(cfg_file) == 0;   // the last block goes to the disk here
    cfg_file = nullptr;
    if (!written || !closed) {
        // A torn file would hand the resident ZEM a torn map: it goes before
        // the message is shown.
        dos_remove(cfg_filename);
        disk_err(11);
    }
}

bool config_present() {
    DosFile* f = dos_fopen(cfg_filename, "rb");
    if (f) dos_fclose(f);
    return f != nullptr;
}

// ---------------------------------------------------------------------------
// The form

void setup_scrn() {
    Initialize(0, 0);
    if (monitor == MK_FP(0xB800, 0)) {
        bgd_attr = static_cast<unsigned char>(BLUEB | WHITE);
        bar1_attr = static_cast<unsigned char>(MAGENTAB | BLACK);
        bar2_attr = static_cast<unsigned char>(WHITEB | BLACK);
        bar22_attr = static_cast<unsigned char>(WHITEB | BLUE);
        title_attr = static_cast<unsigned char>(BLACKB | HWHITE);
        mw_attr = static_cast<unsigned char>(WHITEB | BLACK);
        hilite_attr = static_cast<unsigned char>(WHITEB | BLUE);
    } else {
        bgd_attr = static_cast<unsigned char>(NORMAL);
        bar1_attr = static_cast<unsigned char>(NORMAL);
        bar2_attr = static_cast<unsigned char>(REVERSE);
        bar22_attr = static_cast<unsigned char>(NORMAL);
        title_attr = static_cast<unsigned char>(HIGHINTENS);
        mw_attr = static_cast<unsigned char>(REVERSE);
        hilite_attr = static_cast<unsigned char>(REVERSE);
    }
    Cursoroff();
    Clsa(bgd_attr);
    Draw_line(0, 0, 80, ' ', bar1_attr);
    Draw_line(1, 0, 80, ' ', bar2_attr);
    Prat(0, 18, message[0], title_attr);
    Draw_box(5, 10, 58, 6, 1, bgd_attr);
    Prat(7, 14, message[2], bgd_attr);
    Prat(8, 29, message[3], bgd_attr);
    Prat(9, 26, message[4], bgd_attr);
    Prat(10, 17, message[5], bgd_attr);
    Prat(1, 1, message[6], bar22_attr);
    Prat(1, 9, message[7], bar22_attr);
    Prat(1, 10, message[8], bar2_attr);
    Prat(1, 25, message[9], bar22_attr);
    Prat(1, 26, message[10], bar2_attr);
    Prat(1, 69, message[11], bar22_attr);
    Prat(12, 24, message[22], bgd_attr);
}

int menu_down(int r) {
    Ch_attr(static_cast<unsigned>(r + 7), 53, static_cast<unsigned>(rfw[r]), bgd_attr);
    r = r == 2 ? 0 : r + 1;
    Ch_attr(static_cast<unsigned>(r + 7), 53, static_cast<unsigned>(rfw[r]), hilite_attr);
    return r;
}

namespace {

// A character DOS takes in a name: letters, digits, ! # $ % & ' ( ) - @ ^ _
// ` { } ~ and 80h-FFh.
bool name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           (c != 0 && std::strchr("!#$%&'()-@^_`{}~", c));
}

// One part of a path, from `p` to the next backslash or the end: a name of 1
// to 8 characters with an optional extension of 1 to 3 after one dot. DOS
// cuts a longer name or extension to 8.3 when it makes the directory, and
// the map's search (which compares whole names) would then miss it; a name
// beginning with E5h is stored as 05h, which the directory tree skips.
bool name_part(const char*& p) {
    const char* start = p;
    int base = 0, ext = -1;
    for (; *p && *p != '\\'; ++p) {
        if (*p == '.' && ext < 0) {
            ext = 0;
            continue;
        }
        if (!name_char(static_cast<unsigned char>(*p))) return false;
        ++(ext < 0 ? base : ext);
    }
    return base >= 1 && base <= 8 && ext != 0 && ext <= 3 && static_cast<unsigned char>(*start) != 0xE5;
}

}  // namespace

bool full_directory(const char* p) {
    if (p[0] && p[1] == ':') {
        char d = static_cast<char>(p[0] & ~0x20);
        if (d < 'A' || d > 'Z') return false;
        p += 2;
    }
    if (!*p) return true;
    if (*p != '\\') return false;
    while (*p == '\\')
        if (!name_part(++p)) return false;
    return true;
}

namespace {

// Edits the option of `row`; false when the entry was refused.
bool edit_row() {
    Ch_char(static_cast<unsigned>(row + 7), 53, static_cast<unsigned>(rfw[row]), ' ');
    std::int32_t value = 0;
    switch (row) {
    case 0: {
        int k = Innum(7, 53, 2, 0, &value);
        // Negative intervals are refused like any other bad entry.
        if (inumbuff_[0] == 0 || k == -1 || value > 60 || value < 0) return false;
        setup_file.time_interval = static_cast<std::uint16_t>(kTicksPerMinute * value);
        std::snprintf(tmint, sizeof tmint, "%d", static_cast<int>(value));
        return true;
    }
    case 1: {
        int k = Innum(8, 53, 1, 0, &value);
        if (k != 13 || (value != 1 && value != 2)) return false;
        setup_file.num_of_files = static_cast<std::uint8_t>(value);
        std::snprintf(noffils, sizeof noffils, "%d", static_cast<int>(value));
        return true;
    }
    default: {
        char buf[16];
        std::memset(buf, 0, sizeof buf);
        Inline(9, 53, 15, 0, buf);
        if (buf[0] == ' ') return false;
        char dir[16];
        int n = 0;
        while (n < 15 && buf[n] && buf[n] != ' ') {
            dir[n] = buf[n];
            ++n;
        }
        if (n > 0 && dir[n - 1] == '\\') --n;
        dir[n] = 0;
        if (!full_directory(dir)) return false;
        std::memcpy(setup_file.im_file1_path, dir, static_cast<std::size_t>(n) + 1);
        return true;
    }
    }
}

}  // namespace

int user_choice() {
    for (;;) {
        int k = cgetkey();
        switch (k) {
        case 27:
        case 279:
        case 278: return k;
        case 13:
            if (!edit_row()) {
                Beep(55, 3);
                // The field may still show more of the refused text than the
                // value in force covers: draw_field blanks it first.
                draw_field(row, row == 0 ? tmint : row == 1 ? noffils : setup_file.im_file1_path);
            }
            row = menu_down(row);
            break;
        case 32:
        case 336: row = menu_down(row); break;
        case 328:
            Ch_attr(static_cast<unsigned>(row + 7), 53, static_cast<unsigned>(rfw[row]), bgd_attr);
            row = row == 0 ? 2 : row - 1;
            Ch_attr(static_cast<unsigned>(row + 7), 53, static_cast<unsigned>(rfw[row]), hilite_attr);
            break;
        default: Beep(55, 3); break;
        }
    }
}

// ---------------------------------------------------------------------------
// The command windows

int wait_enter_or_esc() {
    int k;
    do k = cgetkey();
    while (k != 13 && k != 27);
    return k;
}

int inst_window() {
    Ch_attr(2, 9, 7, mw_attr);
    i_window = Open_window(3, 9, 45, 6, 2, mw_attr);
    if (!i_window) fatal_err(1);
    Clr_window(i_window, mw_attr);
    for (int i = 0; i < 4; ++i) Wprat(i_window, i + 1, 1, message[15 + i], 0);
    W_title(i_window, 0, message[19], 0);
    int k = wait_enter_or_esc();
    if (k == 27) {
        Close_window(i_window);
        Ch_attr(2, 9, 7, bgd_attr);
    }
    return k;
}

void uninst_zem() {
    char dpath[80];
    Ch_attr(2, 25, 9, mw_attr);
    u_window = Open_window(3, 25, 45, 4, 2, mw_attr);
    if (!u_window) fatal_err(1);
    Clr_window(u_window, mw_attr);
    Wprat(u_window, 1, 1, message[20], 0);
    Wprat(u_window, 2, 1, message[21], 0);
    W_title(u_window, 0, message[19], 0);
    if (wait_enter_or_esc() == 27) {
        Close_window(u_window);
        Ch_attr(2, 25, 9, bgd_attr);
        return;
    }
    Clr_window(u_window, mw_attr);

    // Each line that says a file could not be deleted is a failure of the
    // Uninstall, also for the host.
    auto result = [](int line, int text) {
        Wprat(u_window, line, 1, message[text], 0);
        if (text == 27 || text == 29 || text == 30) dos_report_failure(message[text]);
    };
    // ZEM.CFG goes first: while it is on the disk the resident ZEM would
    // write through its maps into whatever takes the image files' clusters
    // next (the DOS has it off the disk before any cluster is freed). Where
    // it cannot be deleted the image files stay, and so do their clusters.
    // The lines keep their order.
    bool cfg_deleted = dos_remove(cfg_filename) == 0;
    bool keep_images = !cfg_deleted && config_present();
    auto delete_image = [&](const char* name) {
        std::snprintf(dpath, sizeof dpath, "%s\\%s", setup_file.im_file1_path, name);
        if (keep_images) return false;
        setfa(0, dpath);
        return dos_remove(dpath) == 0;
    };
    result(1, delete_image("ZEM1.IMG") ? 26 : 27);
    if (setup_file.num_of_files == 2) result(2, delete_image("ZEM2.IMG") ? 28 : 29);
    if (!cfg_deleted) result(3, 30);

    // The defaults; the maps stay as they were, outside file_size.
    sf_struct d = default_setup();
    std::memcpy(&setup_file, &d, kHeaderSize - sizeof setup_file.f1_mapsize);
    cut_at_last_backslash(setup_file.im_file1_path);

    wait_enter_or_esc();
    Close_window(u_window);
    Ch_attr(2, 25, 9, bgd_attr);

    std::snprintf(tmint, sizeof tmint, "%u", setup_file.time_interval / kTicksPerMinute);
    noffils[0] = static_cast<char>('0' + setup_file.num_of_files % 10);
    noffils[1] = 0;
    Prat(7, 53, "  ", bgd_attr);
    Prat(7, 53, tmint, bgd_attr);
    Prat(8, 53, " ", bgd_attr);
    Prat(8, 53, noffils, bgd_attr);
    draw_field(2, setup_file.im_file1_path, bgd_attr);
    Ch_attr(7, 53, 2, hilite_attr);
    row = 0;
}

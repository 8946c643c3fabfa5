// The set-up application: its routines, records and globals.
#pragma once

#include "disk/disk.h"
#include "platform/platform.h"

#include <cstdint>

struct window_rec;

// ---------------------------------------------------------------------------
// The configuration record. Its first file_size bytes are ZEM.CFG, the file
// the resident ZEM reads: packed, little-endian.

#pragma pack(push, 1)
// One run of physically consecutive sectors of an image file.
struct fragment {
    std::uint16_t Int13CX;        // INT 13h CX of the run's first sector
    std::uint16_t Int13DX;        // INT 13h DX of the run's first sector
    std::uint16_t no_of_sectors;  // 512-byte sectors in the run
};

constexpr unsigned kMaxFragments = 370;

struct file_map {
    std::uint16_t no_of_frags;
    fragment frag[kMaxFragments];
};

struct sf_struct {
    std::uint16_t file_size;      // bytes of the record in ZEM.CFG: 91 + the maps
    std::uint16_t load_address;   // carried for the resident ZEM
    std::uint16_t time_interval;  // timer ticks between saves (minutes x 1092)
    std::uint8_t num_of_files;    // 1 or 2
    char im_file1_path[40];
    char im_file2_path[40];
    std::uint8_t hk_scan_code;    // the hot key: keypad 5
    std::uint8_t hk_shift_stat;   // with Left Shift
    std::uint16_t f1_mapsize;     // bytes of map 1: 2 + 6 x its fragments
    file_map f1_map;              // map 1 from here; map 2 follows it directly
    file_map f2_map;              // room only
};
#pragma pack(pop)

static_assert(sizeof(fragment) == 6);
static_assert(sizeof(file_map) == 2222);
static_assert(sizeof(sf_struct) == 4535);
static_assert(offsetof(sf_struct, f1_mapsize) == 89);
static_assert(offsetof(sf_struct, f1_map) == 91);

constexpr unsigned kHeaderSize = 91;        // the record without its maps
constexpr unsigned kTicksPerMinute = 1092;  // 18.2 ticks a second
constexpr int kMaxDirectory = 30;           // a directory that still takes "\ZEM1.IMG"

sf_struct default_setup();
void cut_at_last_backslash(char* path);

// True when `dir`, the image files' directory form, names one directory the
// same way for DOS, which creates the files, and for the map's search, which
// finds them: an optional drive letter and colon, then nothing (the root) or
// parts each after a backslash from the root, each a DOS name of 1 to 8
// characters with an optional extension of 1 to 3 after a dot, of letters,
// digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~ and 80h-FFh (not E5h first).
bool full_directory(const char* dir);

// The map of image file `n` (1 or 2) as the record packs it: map 1 at offset
// 91, map 2 straight after it. Null when the record's first file_size bytes
// do not hold it whole, or its fragment count disagrees with f1_mapsize or
// exceeds kMaxFragments; else the map, with its size in bytes (2 + 6 x its
// fragments) in `size`. Only the map's first `size` bytes belong to it.
const file_map* stored_map(const sf_struct& record, int n, unsigned& size);

// ---------------------------------------------------------------------------
// Texts and globals

extern const char* const message[31];
extern const char* const err_msg[15];
extern const char* cfg_filename;

extern sf_struct setup_file;
extern int row;
extern int rfw[3];
extern window_rec* i_window;
extern window_rec* m_window;
extern window_rec* u_window;
extern unsigned char bgd_attr, bar1_attr, bar2_attr, bar22_attr, title_attr, mw_attr, hilite_attr;
extern char tmint[3];
extern char noffils[2];
extern DosFile* cfg_file;
extern DosFile* fil1;
extern DosFile* fil2;

// ---------------------------------------------------------------------------
// Routines

void dos_main();
[[noreturn]] void fatal_err(int err_no);
void show_opts();
void save_changes();
// Whether ZEM.CFG of the current directory can be opened.
bool config_present();
void setup_scrn();
int user_choice();
int menu_down(int row);
int inst_window();
void uninst_zem();
int wait_enter_or_esc();   // reads keys until Enter or Esc; returns 13 or 27

int inst_zem();
int files_exist(const char* fname1, const char* fname2);
void found_wind();
void disk_err(int err_no);
unsigned int map_file(const char* path, file_map* map);
unsigned long cl_to_s(unsigned int cluster_no);

// Resident-copy detection.
int tsrinmem();

// Logical-to-physical sector translation.
extern std::uint16_t I13CX;
extern std::uint16_t I13DX;
extern INT25PKT EXTINT25;
extern std::uint8_t READBUF[512];
int ltop(unsigned long sector, int drive);
void ISR13(Regs& r);

// Set the attribute (Ch_attr) or the character (Ch_char) of `length` cells
// of one row from (row, col), at most 80; the other byte of each cell stays.
// The run is not clipped at the end of the row.
void Ch_attr(unsigned row, unsigned col, unsigned length, unsigned new_attribute);
void Ch_char(unsigned row, unsigned col, unsigned length, unsigned new_char);

// Numeric entry in the field (row, col) to (row, col + len - 1), at most 81
// wide. Decimal, or hexadecimal with a leading X, a trailing H or a letter
// A-F, with an optional leading minus. Returns 13 with the value stored
// through `output` (0 for an empty field), 27 for Esc (output unchanged,
// inumbuff_[0] 0), or -1 when the text is not a number (output unchanged).
extern char inumbuff_[82];     // the field's text; after the call trimmed and upper-cased
extern int inumboffset_;       // the starting position of the next call only
int Innum(int row, int col, int len, int attr, std::int32_t* output);

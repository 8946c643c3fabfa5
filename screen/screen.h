// The screen library: video detection and colours, cells and cursor, the ANSI
// console path with its virtual screen, text writing, framed windows, the error
// window with the system error messages, the line editor and the clock.
//
// The screen is always 80 columns by 25 rows, rows 0-24 and columns 0-79 from
// the top left. A cell is the character byte then the attribute byte; cell
// (row, col) lies at byte row * 160 + col * 2 of the cell array. An attribute
// of 0 given to a writing routine keeps the attribute already in the cell.
//
// Three paths reach the screen: the direct path (virtflag set) stores into the
// cell array at `monitor` and keeps the cursor in variables; the console path
// (ansiflag set, virtflag clear) sends characters and ANSI sequences through
// DOS direct console output, optionally mirrored in a virtual screen; the BIOS
// path (both clear) uses INT 10h on display page 0. The rectangle copies
// getscreen and putscreen use `monitor` directly whenever it is set.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Video state and colours (initial, setmonit, vmode)

extern unsigned char* monitor;   // the cell array that may be written directly, or null
extern int ansiflag;             // nonzero: console path
extern int virtflag;             // nonzero: direct path (wins over ansiflag)
extern int LE_flag;              // nonzero: background-only attributes
extern char vid_com;             // display letter given to Initialize, upper-cased

// Foreground values, background values (ending in B), and whole attributes.
// They start as the colour set; Initialize switches some of them once to the
// monochrome set.
extern int BLACK, BLUE, GREEN, CYAN, RED, MAGENTA, BROWN, WHITE;
extern int GREY, HBLUE, HGREEN, HCYAN, HRED, HMAGENTA, YELLOW, HWHITE;
extern int BLACKB, BLUEB, GREENB, CYANB, REDB, MAGENTAB, BROWNB, WHITEB;
extern int BLINK, NORMAL, HIGHINTENS, REVERSE;

// Picks the path to the screen and the colour set from the display letter in
// the low byte of `letter` (0: automatic; A B C D I L M X) and the BIOS mode;
// `virtual_screen` asks for a virtual screen with A and X. When that cannot be
// allocated it says so on standard output and ends the program with status 1.
void Initialize(int letter, int virtual_screen);
// The BIOS video mode (INT 10h function 0Fh), or 0xFF on the console path.
int Getmode();
void Setmonitor(void* cells);
void Le_patch(int on);

// While LE_flag is set, an attribute with a non-black background keeps only
// its background and blink bits; one on black is used unchanged.
inline int Le_attr(int attr) {
    attr &= 0xFF;
    return (LE_flag && (attr & 0x70)) ? (attr & 0xF0) : attr;
}

// ---------------------------------------------------------------------------
// Cells and cursor (cls, cursor, csr_ctrl, scroll, pts, putcha, readchar, get_csr)

extern int vcursorrow, vcursorcol, voffset;   // the cursor of the direct path
extern int cursortype_;                       // shape last set: 0 off, 1 normal, 2 big

void Cls();                       // Clsa(7)
void Clsa(int attr);              // blank the screen in attr, cursor home
void Cursor(int row, int col);    // clamped to the screen
void Cursoroff();
void Cursoron();
void Bigcursor();
// Scroll the window (top, left)-(bottom, right) by `lines` rows, blanking in
// attr; 0 lines blanks the whole window.
void Scrollup(int lines, int top, int left, int bottom, int right, int attr);
void Scrolldown(int lines, int top, int left, int bottom, int right, int attr);
// Rectangle copies between the screen and a buffer of width x height cells,
// row after row. Cells of the rectangle that lie off the screen are skipped
// (their buffer cells are left as they are).
void putscreen(int row, int col, int width, int height, const void* buffer);
void getscreen(int row, int col, int width, int height, void* buffer);
// One cell, or `count` cells, from the cursor on; the cursor does not move.
void Putcha(int ch, int attr);
void Mputcha(int ch, int attr, int count);
int Readchar();                   // character under the cursor, or -1
int Readattr();                   // attribute under the cursor, or -1
int Getrow();
int Getcol();

// ---------------------------------------------------------------------------
// Console path (setansi, sgr, awrite, acursor, ascroll, movmem)

extern unsigned char* ascrnbuf_;   // the virtual screen (4000 bytes), or null
extern int old_attr_;              // attribute of the last SGR sequence
extern int acursorrow_, acursorcol_, aoffset_;   // the tracked console cursor

// Nonzero: console path with a new virtual screen and a cleared console;
// returns 0 when the virtual screen cannot be allocated. 0: back off, the
// virtual screen freed.
int Setansi(int on);
void Sgr(int attr);
void Acursor_(int row, int col);
// Writes one character at the tracked cursor and advances it; returns the
// character sent, or 0 when the cursor is on the last cell.
int Awrite(int ch, int attr);
void Ascroll(int lines, int top, int left, int bottom, int right, int attr, int up);
void Vscroll(int lines, int top, int left, int bottom, int right, int attr, int up);
// Byte move that is safe for overlapping areas.
void Movmem(const void* source, void* destination, unsigned count);
// One byte to DOS direct console output (INT 21h function 06h).
void Con_out(int ch);

// ---------------------------------------------------------------------------
// Text (prat, writecha, writestr)

void Prat(int row, int col, const char* text, int attr);
// Teletype output of one character: BEL, BS, LF, CR and the arrow codes 28-31
// move the cursor; wraps at column 79 and scrolls at row 24. Returns ch.
int Writechar(int ch, int attr);
void Writestr(const char* text, int attr);

// ---------------------------------------------------------------------------
// Windows (window, clrwindo, wr_text, wmargin, wprat, wtitle, draw_box, draw_lin)

#pragma pack(push, 1)
struct window_rec {
    std::uint16_t save_col;      // the saved rectangle: frame and shadow
    std::uint16_t save_row;
    std::uint16_t save_width;
    std::uint16_t save_height;
    std::uint16_t in_col;        // the interior
    std::uint16_t in_row;
    std::uint16_t in_width;
    std::uint16_t in_height;
    std::uint16_t margin;        // Writetext: left margin, relative to the interior
    std::uint16_t text_row;      // Writetext: where it goes on, relative to the interior
    std::uint16_t text_col;
    std::uint16_t text_attr;     // Writetext: attribute of lines scrolled in under attribute 0
    std::uint16_t old_col;       // the cursor before the window opened
    std::uint16_t old_row;
    std::uint16_t old_type;
    std::uint8_t saved_cells[];  // save_width x save_height cells, row by row
};
#pragma pack(pop)
static_assert(sizeof(window_rec) == 30, "window_rec: fifteen words before the cells");

// Frame styles: 0 (single vertical, double horizontal), 1 (single), 2 (double),
// 'l' and 'r' (style 0 with a shadow on the left or right); any other value is
// the fill character of the frame.
//
// Opens a window whose frame's top-left corner is (row, col) around an
// interior of width x height; null when the heap cannot supply the record or
// the frame and shadow would not lie on the screen (nothing is drawn then).
window_rec* Open_window(int row, int col, int width, int height, int style, int attr);
window_rec* Close_window(window_rec* w);   // null is allowed; returns null
void Clr_window(window_rec* w, int attr);
void Wmargin(window_rec* w, int margin);
void Wprat(window_rec* w, int row, int col, const char* text, int attr);
void W_title(window_rec* w, int top, const char* text, int attr);
void Writetext(window_rec* w, const char* text, int attr);
void Draw_box(int row, int col, int width, int height, int style, int attr);
void Draw_line(int row, int col, int length, int style, int attr);

// ---------------------------------------------------------------------------
// Error window and system error messages (errwindo, syserr)

extern int clockon_;             // nonzero: the clock runs while waiting for keys
extern int use_stdout_only_;     // nonzero: error messages go to standard output
extern const char* const syserr_errm[24];
// The code of the last failed disk operation: DOS's critical-error code (2
// drive not ready, 8 sector not found, 10 write fault, 11 read fault, 12
// general failure, ...), a code 81h-83h of the file search, or FFh when
// nothing has failed since the last report. Recorded by the disk library's
// critical-error handler (disk/criterr.cpp, which defines it) and its file
// search; Sys_err reads it and sets it back to FFh.
extern unsigned char crit_error_low;

// Shows the message (line feeds separate lines), waits for a key and takes
// everything away again; returns the key as a one-byte key code.
int Err_window(const char* message);
int Syserr(const char* argument);    // the text chosen by errno
int Sys_err(const char* argument);   // by crit_error_low, then errno; 0 when nothing shown

// ---------------------------------------------------------------------------
// Line editor and clock (inline, showtime)

// Edits `buffer` (width + 1 bytes at least) in the field (row, col) to
// (row, col + width - 1); returns 13 (Enter), 27 (Esc) or 210 (F1).
int Inline(int row, int col, int width, int attr, char* buffer);

// One key of the editing table that the line editor and numeric entry share,
// on the field `text` of `width` characters shown at (row, col) (a width of 0
// or less changes nothing):
// Left, Right, Home, End, Ins, Del and Backspace, and, when `store` is
// nonzero, the key as a character typed over or inserted at the position.
// Returns 0 for any other key (nothing changes).
int Edit_key_(char* text, int width, int key, int store, int* pos, int* inserting, int row, int col, int attr);

extern int shorow_, shocol_;     // where the clock was last drawn
// Row 0 or more: draws the clock there. Negative row: rewrites the characters
// that changed since the last call. Returns the 28-character text.
char* Showtime(int row, int col, int attr);

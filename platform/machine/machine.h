// The emulated PC as the host sees it: configuration, the state behind the
// services of platform.h, the recorder, and the hooks of the front ends.
// Included by platform/, host/, tests/ and bench/, never by the
// system code.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pc {

// ---------------------------------------------------------------------------
// Keys

// One key press as the BIOS keyboard buffer holds it: the character (0 for an
// extended key), the scan code, and the shift flags at the time of the press
// (bit 0 Right Shift, 1 Left Shift, 2 Ctrl, 3 Alt).
struct KeyEvent {
    std::uint8_t ch = 0;
    std::uint8_t scan = 0;
    std::uint8_t shift = 0;
    bool operator==(const KeyEvent&) const = default;
};

constexpr std::uint8_t kShiftRight = 0x01;
constexpr std::uint8_t kShiftLeft = 0x02;
constexpr std::uint8_t kCtrl = 0x04;
constexpr std::uint8_t kAlt = 0x08;

// The key of an ordinary character (with its US-layout scan code).
KeyEvent key_for_char(std::uint8_t ch);
// Named keys of the key script and the tests: "Enter", "Esc", "Up", "F1",
// "Alt+I", "Shift+Tab", "Ctrl+Home", "Ctrl+C", "Space", ... (case-insensitive).
bool key_from_name(const std::string& name, KeyEvent& out);
// Parses a key script: named keys separated by blanks, and text in single or
// double quotes typed as it stands. Returns false with a message on error.
bool parse_key_script(const std::string& script, std::vector<KeyEvent>& out, std::string& error);

// ---------------------------------------------------------------------------
// Front ends

enum class Wait {
    KeyPoll,   // DOS 06h found no key
    KeyWait,   // DOS 07h waits for a key
    Idle,      // the tick count was read unchanged
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // The program waits or polls. Draw what changed, then wait for input for
    // about a millisecond (KeyPoll, Idle) or until a key arrives (KeyWait),
    // pushing what arrives into the keyboard queue.
    virtual void wait(Wait how) = 0;
    // The program works without waiting; called every few hundred interrupt
    // calls, so that the front end can show its progress now and then.
    virtual void busy() {}
    // The program sounded the bell (BEL to the console, or a speaker tone).
    virtual void bell() {}
};

// The signals that end a run: SIGTERM, SIGHUP, SIGINT and SIGQUIT (those
// not ignored) are caught. While the program writes to a disk (from its first
// write until it next waits for a key, or ends) a signal waits; then the run
// ends with exit status 128 + the signal, the DOS operations under way done
// and the images flushed. Otherwise it ends the process at once, as by
// default, after `give_back` (async-signal-safe: the terminal's restore).
void catch_ending_signals();
void on_ending_signal_give_back(void (*give_back)());
// The writes begin: a signal now waits. The writes are done: the signal that
// came meanwhile (0 for none), and signals act at once again.
void hold_ending_signals();
int release_ending_signals();

// Thrown by dos_exit (and INT 21h function 4Ch) and caught by run_program.
struct ProgramExit {
    int code;
};
// Thrown when the program waits for a key that the key script cannot supply.
struct ScriptEnd {};

// The exit code of a run whose key script ran out while it waited for a key.
constexpr int kExitScriptEnd = 3;

// Runs `entry` to its end: returns the exit code given to dos_exit, 0 when
// `entry` returns, kExitScriptEnd when the key script ran out. Open files are
// closed and the far heap is given back, as DOS does when a program ends
// (pointers the program kept in its globals then point at freed memory).
int run_program(void (*entry)());

// ---------------------------------------------------------------------------
// The recorder

struct Record {
    enum Kind { Interrupt, PortIn, PortOut, Console, Ticks } kind;
    int intno = 0;        // Interrupt
    Regs in{}, out{};     // Interrupt: registers before and after
    std::uint16_t port = 0;
    std::uint8_t value = 0;   // PortIn, PortOut, Console (a byte to DOS 06h)
    std::uint32_t ticks = 0;  // Ticks: the count a read of the low word at 0040:006Ch gave
};

// ---------------------------------------------------------------------------
// The machine

struct Machine {
    Machine();

    // Video: the two text memories, the BIOS mode and the page-0 cursor.
    std::uint8_t colour_text[0x8000] = {};   // B800:0000, 32 KB as on the adapter
    std::uint8_t mono_text[0x1000] = {};     // B000:0000
    int video_mode = 3;
    int cursor_row = 0, cursor_col = 0;
    std::uint8_t cursor_start = 6, cursor_end = 7;
    std::uint32_t retrace_reads = 0;
    std::uint64_t video_changes = 0;         // bumped by every write that may change the screen
    // The text memory the BIOS mode shows (mono for mode 7).
    const std::uint8_t* screen() const;
    std::uint8_t* screen();
    bool cursor_visible() const { return cursor_start <= cursor_end && !(cursor_start & 0x20); }

    // Keyboard: the queue, the script behind it, the shift flags of the last key.
    std::deque<KeyEvent> keys;               // typed ahead: available now
    std::deque<KeyEvent> script;             // delivered when the program waits
    bool script_mode = false;                // a script was given: running out ends the run, and
                                             // waits on the tick count take no real time
    std::uint8_t shift_flags = 0;
    int pending_scan = -1;                   // second byte of an extended key
    int empty_polls = 0;                     // consecutive DOS 06h polls that found nothing
    std::mutex key_lock;                     // guards `keys` for push_key_async
    std::condition_variable key_arrived;
    void push_key(KeyEvent k);
    void push_keys(const std::vector<KeyEvent>& ks);
    void push_key_async(KeyEvent k);         // from another thread
    bool key_waiting();

    // Timer and clock. The tick count follows the monotonic clock from the
    // local time of day at start; tests may freeze it and move it by hand (a
    // program that keeps polling a frozen count sees it move on by one tick
    // after eight unchanged reads). In a headless run (script_mode) the live
    // clock does the same instead of sleeping: it moves on to its next tick,
    // and the DOS date and time with it, as if the wait had passed.
    bool clock_frozen = false;
    std::uint32_t frozen_ticks = 0;
    std::chrono::steady_clock::time_point clock_origin;
    double ticks_at_origin = 0;              // ticks since midnight at clock_origin
    std::int64_t seconds_at_origin = 0;      // local time (seconds since the epoch) at origin
    double skipped_ticks = 0;                // time the live clock was moved on instead of waited for
    std::uint32_t ticks();                   // 0 ... 0x1800AF
    void skip_to_next_tick();                // the live clock to the start of its next tick
    void freeze_clock(std::uint32_t ticks);
    void advance_clock(std::uint32_t ticks);
    bool local_time_frozen = false;
    DosDateTime frozen_local{};
    void freeze_local_time(const DosDateTime& t);
    void advance_local_time(int seconds);

    // Speaker: timer channel 2 and port 61h.
    std::uint8_t port61 = 0x30;
    std::uint8_t pit_control = 0;
    std::vector<std::uint8_t> pit_ch2_bytes;
    bool tone_on = false;

    // Memory.
    int memory_kb = 640;
    unsigned long heap_budget = 0;           // bytes the far heap may hand out
    unsigned long heap_used = 0;
    int heap_live = 0;                       // blocks not yet freed
    int heap_live_at_end = 0;                // blocks the last program still held when it ended
    unsigned long heap_allocations = 0;      // allocations attempted
    unsigned long heap_fail_at = 0;          // fail the Nth attempt (1-based), 0 never
    bool heap_fail_persistent = false;       // ... and every one after it
    bool heap_logging = false;               // keep the size of every allocation attempted
    std::vector<unsigned long> heap_log;
    void set_memory_kb(int kb);              // also resets the heap budget
    void fail_allocation(unsigned long nth, bool from_then_on);

    // DOS.
    int dos_major = 6, dos_minor = 22;
    std::string stdout_text;                 // what the program wrote to standard output
    bool echo_stdout = false;                // also write it to the host's stdout
    std::vector<std::string> failures;       // what dos_report_failure was given, in order
    bool flush_writes = false;               // the images are flushed whenever the program waits for a key
    std::vector<std::uint8_t> console_out;   // bytes sent through DOS 06h
    bool resident_zem = false;               // a ZEM answering on multiplex CAh
    bool resident_print = false;             // a DOS 2.x PRINT.COM answering AX=FF00h
    IntHandler vectors[256] = {};

    // Recorder.
    bool recording = false;
    std::vector<Record> records;
    void start_recording() { records.clear(); recording = true; }
    void stop_recording() { recording = false; }
    std::vector<Record> interrupts(int intno) const;   // the recorded calls of one vector
    int int_depth = 0;

    // Front end, and the waits of the program. Each wait for a key keeps a
    // copy of the screen: what the user last saw before the program ended
    // (a Quit clears the screen after its last key).
    FrontEnd* front = nullptr;
    void wait(Wait how);
    std::uint8_t seen_cells[4000] = {};
    bool seen = false;                       // the program has waited for a key
    void bell();
};

Machine& machine();

// Default handlers that sit on the vectors at start.
void bios_disk(Regs& r);        // INT 13h (the disks part of the platform)
void dos_critical(Regs& r);     // INT 24h: DOS's own answer, fail
void dos_multiplex(Regs& r);    // INT 2Fh with the simulated residents

// Code page 437 as Unicode: the IBM glyphs for 01h-1Fh and 7Fh, 00h as a blank.
char32_t cp437_to_unicode(std::uint8_t ch);
// UTF-8 encoding of a code point, appended to `out`.
void append_utf8(std::string& out, char32_t cp);
// Which screen: the one now, or the one at the program's last wait for a key
// (the one now when it never waited).
enum class Screen { Now, AsSeen };
// The 80x25 text screen as 25 lines of UTF-8 text, and the attributes as 25
// lines of 80 two-digit hex numbers.
std::string screen_text(Screen which = Screen::Now);
std::string screen_attributes(Screen which = Screen::Now);

}  // namespace pc

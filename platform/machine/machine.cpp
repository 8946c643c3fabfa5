// The machine: interrupt dispatch, real-mode addresses, ports, the recorder,
// the waits of the program, standard output and exit.
#include "platform/machine/internal.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace pc {

Machine::Machine() {
    // The monotonic clock and the local time are read together, so that later times can be worked
    // out as an offset from this one moment.
    clock_origin = std::chrono::steady_clock::now();
    std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    seconds_at_origin = static_cast<std::int64_t>(now);
    double since_midnight = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec;
    // The timer runs at 1193181 Hz and ticks once every 65536 counts, about 18.2 times a second. A
    // start at 01:00:00 gives about 65543 ticks.
    ticks_at_origin = since_midnight * 1193181.0 / 65536.0;
    set_memory_kb(640);
    // The vectors not set here stay null, and int86 skips a null vector.
    vectors[0x13] = bios_disk;
    vectors[0x24] = dos_critical;
    vectors[0x2F] = dos_multiplex;
}

Machine& machine() {
    static Machine m;
    return m;
}

const std::uint8_t* Machine::screen() const { return video_mode == 7 ? mono_text : colour_text; }
std::uint8_t* Machine::screen() { return video_mode == 7 ? mono_text : colour_text; }

std::vector<Record> Machine::interrupts(int intno) const {
    std::vector<Record> out;
    for (const Record& r : records)
        if (r.kind == Record::Interrupt && r.intno == intno) out.push_back(r);
    return out;
}

void Machine::wait(Wait how) {
    ErrnoGuard keep;
    bool waiting = how == Wait::KeyWait || (how == Wait::KeyPoll && empty_polls >= 2);
    if (waiting) {
        std::memcpy(seen_cells, screen(), sizeof seen_cells);
        seen = true;
        // What the program says now ("Installation complete") is true of
        // the disk, not only of the host's cache, when it stays on the
        // screen: a key of the script already there is taken at once, and
        // the next wait or the end of the run flushes. A signal that waited
        // for the writes ends the run here.
        if (script.empty()) flush_before_wait();
        if (int sig = release_ending_signals()) {
            dos_close_all_files();
            throw ProgramExit{128 + sig};
        }
    }
    if (waiting && !script.empty()) {
        push_key(script.front());
        script.pop_front();
        return;
    }
    // Headless, a wait on the tick count costs no real time.
    if (how == Wait::Idle && script_mode && !clock_frozen) {
        skip_to_next_tick();
        return;
    }
    if (front) {
        front->wait(how);
        return;
    }
    if (waiting && !key_waiting()) throw ScriptEnd{};
    if (how == Wait::Idle && !clock_frozen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Machine::bell() {
    if (front) front->bell();
}

// ---------------------------------------------------------------------------

int run_program(void (*entry)()) {
    int code;
    try {
        entry();
        dos_close_all_files();
        code = 0;
    } catch (const ProgramExit& e) {
        code = e.code;
    } catch (const ScriptEnd&) {
        dos_close_all_files();
        code = kExitScriptEnd;
    }
    // DOS takes back the memory of a program that ended.
    machine().heap_live_at_end = machine().heap_live;
    release_far_heap();
    return code;
}

void dos_critical(Regs& r) { r.al = 3; }   // fail the call

void dos_multiplex(Regs& r) {
    Machine& m = machine();
    // AL is already 0 here, so clearing AH makes the whole of AX 0 as the answer.
    if (m.resident_print && r.ax == 0xFF00) {
        r.ah = 0x00;
        return;
    }
    if (m.resident_zem && r.ah == 0xCA && r.al == 0x00) r.al = 0xFF;
}

}  // namespace pc

using pc::machine;

void int86(int intno, Regs& r) {
    pc::Machine& m = machine();
    // The entry is found again by index, not by pointer: interrupts and port accesses made inside
    // the handler append records too and may move the vector's storage. Nested records therefore
    // follow their caller's.
    std::size_t slot = 0;
    // The choice is fixed at entry, so a recording started during the call does not make the end
    // of this function write to an entry that was never added.
    bool rec = m.recording;
    if (rec) {
        slot = m.records.size();
        pc::Record entry{pc::Record::Interrupt};
        entry.intno = intno;
        entry.in = r;
        m.records.push_back(entry);
    }
    ++m.int_depth;
    switch (intno) {
    case 0x10: pc::bios_video(r); break;
    case 0x12: r.ax = static_cast<std::uint16_t>(m.memory_kb); break;
    case 0x16: pc::bios_keyboard(r); break;
    case 0x21: pc::dos_services(r); break;
    case 0x25: pc::dos_absolute_read(r); break;
    case 0x13:
    case 0x24:
    case 0x2F:
        // These three go through the vector table, so a handler installed there is the one called.
        // The services above are called directly, whatever their vectors hold.
        if (IntHandler h = m.vectors[intno]) h(r);
        break;
    default: break;
    }
    --m.int_depth;
    if (rec) m.records[slot].out = r;
    // A program that works without waiting for keys still shows its screen.
    static unsigned calls = 0;
    // Calls are counted only while a front end is set, and every 256th of them reaches busy().
    if (m.front && ++calls % 256 == 0) {
        pc::ErrnoGuard keep;
        m.front->busy();
    }
}

// ---------------------------------------------------------------------------
// Real-mode addresses. Segments other than the text memories and the BIOS
// data area are handed out on demand, one per 64 KB window of host memory.

namespace {

std::uint8_t bios_data[256];
// Entry i belongs to segment 1000h + i. Entries are only appended, since removing one would change
// the meaning of segments already handed out.
std::vector<const std::uint8_t*> segment_bases;
constexpr std::uint16_t kFirstSegment = 0x1000;

}  // namespace

// The inverse of FP_SEG and FP_OFF. Segments from 1000h on are mere labels for host addresses: the
// next segment is another base, not the memory 16 bytes further on. An address that stands for
// nothing gives a null pointer.
void* MK_FP(std::uint16_t seg, std::uint16_t off) {
    pc::Machine& m = machine();
    if (seg == 0 && off == 0) return nullptr;
    if (seg == 0xB800 && off < sizeof m.colour_text) return m.colour_text + off;
    if (seg == 0xB000 && off < sizeof m.mono_text) return m.mono_text + off;
    if (seg == 0x0040) return bios_data + (off & 0xFF);
    std::size_t index = static_cast<std::size_t>(seg - kFirstSegment);
    if (seg >= kFirstSegment && index < segment_bases.size())
        return const_cast<std::uint8_t*>(segment_bases[index]) + off;
    return nullptr;
}

static bool find_segment(const void* p, std::uint16_t& seg, std::uint16_t& off) {
    pc::Machine& m = machine();
    auto b = static_cast<const std::uint8_t*>(p);
    if (!p) {
        seg = off = 0;
        return true;
    }
    if (b >= m.colour_text && b < m.colour_text + sizeof m.colour_text) {
        seg = 0xB800;
        off = static_cast<std::uint16_t>(b - m.colour_text);
        return true;
    }
    if (b >= m.mono_text && b < m.mono_text + sizeof m.mono_text) {
        seg = 0xB000;
        off = static_cast<std::uint16_t>(b - m.mono_text);
        return true;
    }
    // The first window that holds the pointer wins. With one base registered, an address 300h past
    // it is 1000h:0300h, while an address just below it gets a segment of its own, 1001h:0000h. As
    // the order never changes, FP_SEG and FP_OFF of one pointer agree.
    for (std::size_t i = 0; i < segment_bases.size(); ++i) {
        const std::uint8_t* base = segment_bases[i];
        if (b >= base && b - base < 0x10000) {
            seg = static_cast<std::uint16_t>(kFirstSegment + i);
            off = static_cast<std::uint16_t>(b - base);
            return true;
        }
    }
    // The limit keeps the last segment handed out at 9FFFh, below the text memories at B000h and
    // B800h.
    if (segment_bases.size() >= 0x9000) return false;
    segment_bases.push_back(b);
    seg = static_cast<std::uint16_t>(kFirstSegment + segment_bases.size() - 1);
    off = 0;
    return true;
}

std::uint16_t FP_SEG(const void* p) {
    std::uint16_t seg = 0, off = 0;
    // When no segment is left, the result stays 0, as for a null pointer.
    find_segment(p, seg, off);
    return seg;
}

std::uint16_t FP_OFF(const void* p) {
    std::uint16_t seg = 0, off = 0;
    find_segment(p, seg, off);
    return off;
}

// ---------------------------------------------------------------------------
// Ports

std::uint8_t inportb(std::uint16_t port) {
    pc::Machine& m = machine();
    // A port without a case of its own reads as FFh.
    std::uint8_t v = 0xFF;
    switch (port) {
    // Alternating values let a loop that waits for a bit to come on, or to go off, finish within
    // two reads.
    case 0x3DA:
        // Bit 3 (vertical retrace) and bit 0 come on at every second read.
        v = (++m.retrace_reads % 2 == 0) ? 0x09 : 0x00;
        break;
    case 0x61: v = m.port61; break;
    case 0x42: v = 0; break;
    default: break;
    }
    if (m.recording) {
        pc::Record rec{pc::Record::PortIn};
        rec.port = port;
        rec.value = v;
        m.records.push_back(rec);
    }
    return v;
}

void outportb(std::uint16_t port, std::uint8_t value) {
    pc::Machine& m = machine();
    if (m.recording) {
        pc::Record rec{pc::Record::PortOut};
        rec.port = port;
        rec.value = value;
        m.records.push_back(rec);
    }
    switch (port) {
    // A control write starts a new count, so the bytes collected for the last one are dropped.
    case 0x43:
        m.pit_control = value;
        m.pit_ch2_bytes.clear();
        break;
    case 0x42: m.pit_ch2_bytes.push_back(value); break;
    case 0x61: {
        m.port61 = value;
        // The speaker sounds only with bits 0 and 1 both set. Writing 33h rings once, a second 33h
        // is silent, and 30h ends the tone so that the next 33h rings again.
        bool on = (value & 3) == 3;
        if (on && !m.tone_on) m.bell();   // the terminal shows one bell per tone
        m.tone_on = on;
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Standard output and exit

void dos_stdout(const char* s) {
    pc::Machine& m = machine();
    pc::ErrnoGuard keep;
    // The text is collected even when it is not echoed.
    m.stdout_text += s;
    if (m.echo_stdout) {
        std::fputs(s, stdout);
        std::fflush(stdout);
    }
}

void dos_report_failure(const char* text) {
    pc::ErrnoGuard keep;
    machine().failures.emplace_back(text);
}

int dos_puts(const char* s) {
    dos_stdout(s);
    dos_stdout("\n");
    return 0;
}

void dos_exit(int status) {
    Regs r{};
    r.ah = 0x4C;
    r.al = static_cast<std::uint8_t>(status);
    int86(0x21, r);
    // Only the low byte of the status counts, as in AL above: 256 becomes 0 and -1 becomes 255.
    // The throw makes sure that control does not go back to the caller even if the service
    // returns.
    throw pc::ProgramExit{status & 0xFF};
}

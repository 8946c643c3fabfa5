// The emulated PC: video, keyboard, timer, heap, DOS version and multiplex.
#include "platform/machine/machine.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <thread>

using pc::machine;

namespace {

Regs call(int intno, Regs r) {
    int86(intno, r);
    return r;
}

Regs video(std::uint8_t ah, std::uint8_t al = 0, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
    Regs r{};
    r.ah = ah;
    r.al = al;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    return call(0x10, r);
}

void fill_screen_with_rows() {
    // Row n holds the letter 'A' + n in attribute n + 1.
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col) {
            machine().colour_text[(row * 80 + col) * 2] = static_cast<std::uint8_t>('A' + row);
            machine().colour_text[(row * 80 + col) * 2 + 1] = static_cast<std::uint8_t>(row + 1);
        }
}

void cursor_to(int row, int col) { video(0x02, 0, 0, 0, static_cast<std::uint16_t>(row << 8 | col)); }

}  // namespace

TEST(Video, ScrollUpMovesTheWindowAndBlanksTheRowsLeftBehind) {
    fill_screen_with_rows();
    // Window rows 2-6, columns 10-19, up by 2, blanking in 0x1E.
    video(0x06, 2, 0x1E00, 0x020A, 0x0613);
    EXPECT_EQ(fixture::char_at(2, 10), 'E');     // from row 4
    EXPECT_EQ(fixture::attr_at(2, 10), 5);
    EXPECT_EQ(fixture::char_at(4, 19), 'G');     // from row 6
    EXPECT_EQ(fixture::char_at(5, 10), ' ');
    EXPECT_EQ(fixture::attr_at(6, 19), 0x1E);
    EXPECT_EQ(fixture::char_at(2, 9), 'C');      // outside the window
    EXPECT_EQ(fixture::char_at(2, 20), 'C');
    EXPECT_EQ(fixture::char_at(7, 10), 'H');
}

TEST(Video, ScrollDownAndBlankingAWindow) {
    fill_screen_with_rows();
    video(0x07, 1, 0x7000, 0x0000, 0x0204);   // rows 0-2, columns 0-4, down by 1
    EXPECT_EQ(fixture::char_at(0, 0), ' ');
    EXPECT_EQ(fixture::attr_at(0, 4), 0x70);
    EXPECT_EQ(fixture::char_at(1, 0), 'A');
    EXPECT_EQ(fixture::char_at(2, 4), 'B');
    EXPECT_EQ(fixture::char_at(3, 0), 'D');
    // Lines 0 blanks the whole window, whatever its height.
    video(0x06, 0, 0x4F00, 0x0A0A, 0x0B0B);
    for (int row = 10; row <= 11; ++row)
        for (int col = 10; col <= 11; ++col) {
            EXPECT_EQ(fixture::char_at(row, col), ' ');
            EXPECT_EQ(fixture::attr_at(row, col), 0x4F);
        }
    EXPECT_EQ(fixture::char_at(12, 10), 'M');
}

TEST(Video, WriteWithAttributeOrCharacterOnlyAndTheRepeatCountRunsOn) {
    fill_screen_with_rows();
    cursor_to(3, 78);
    video(0x09, 'x', 0x004F, 5);   // 09h: character and attribute, 5 cells
    EXPECT_EQ(fixture::char_at(3, 78), 'x');
    EXPECT_EQ(fixture::char_at(3, 79), 'x');
    EXPECT_EQ(fixture::char_at(4, 0), 'x');
    EXPECT_EQ(fixture::char_at(4, 2), 'x');
    EXPECT_EQ(fixture::char_at(4, 3), 'E');
    EXPECT_EQ(fixture::attr_at(4, 2), 0x4F);
    cursor_to(10, 0);
    video(0x0A, 'y', 0x004F, 3);   // 0Ah: the cells keep their attributes
    EXPECT_EQ(fixture::char_at(10, 2), 'y');
    EXPECT_EQ(fixture::attr_at(10, 2), 11);
    // The cursor does not move; 08h reads at the cursor.
    Regs r = video(0x08);
    EXPECT_EQ(r.al, 'y');
    EXPECT_EQ(r.ah, 11);
    // A count that runs past the end of the screen stops there.
    cursor_to(24, 78);
    video(0x09, 'z', 0x0007, 100);
    EXPECT_EQ(fixture::char_at(24, 79), 'z');
    EXPECT_EQ(machine().colour_text[4000], 0);
}

TEST(Video, CursorPositionShapeAndMode) {
    video(0x01, 0, 0, 0x0F00);
    cursor_to(12, 34);
    Regs r = video(0x03);
    EXPECT_EQ(r.dh, 12);
    EXPECT_EQ(r.dl, 34);
    EXPECT_EQ(r.ch, 0x0F);
    EXPECT_EQ(r.cl, 0x00);
    EXPECT_FALSE(machine().cursor_visible());
    video(0x01, 0, 0, 0x0607);
    EXPECT_TRUE(machine().cursor_visible());
    r = video(0x0F);
    EXPECT_EQ(r.al, 3);
    EXPECT_EQ(r.ah, 80);
    machine().video_mode = 7;
    EXPECT_EQ(video(0x0F).al, 7);
    video(0x09, 'm', 0x0007, 1);
    EXPECT_EQ(machine().mono_text[(12 * 80 + 34) * 2], 'm');
    EXPECT_EQ(MK_FP(0xB000, 0), machine().mono_text);
    EXPECT_EQ(MK_FP(0xB800, 0), machine().colour_text);
    EXPECT_EQ(FP_SEG(machine().colour_text + 160), 0xB800);
    EXPECT_EQ(FP_OFF(machine().colour_text + 160), 160);
}

TEST(Video, RetraceBitComesOnAndModePortWritesAreRecorded) {
    machine().start_recording();
    int reads = 0;
    while (!(inportb(0x3DA) & 8)) ASSERT_LT(++reads, 10);
    outportb(0x3D8, 0x21);
    outportb(0x3D8, 0x29);
    std::vector<std::uint8_t> writes;
    for (const pc::Record& r : machine().records)
        if (r.kind == pc::Record::PortOut && r.port == 0x3D8) writes.push_back(r.value);
    EXPECT_EQ(writes, (std::vector<std::uint8_t>{0x21, 0x29}));
}

// ---------------------------------------------------------------------------

TEST(Keyboard, ExtendedKeyArrivesAsZeroThenScanCode) {
    fixture::type_ahead("Alt+I a F1");
    Regs r{};
    r.ah = 0x06;
    r.dl = 0xFF;
    Regs a = call(0x21, r);
    EXPECT_EQ(a.zflag, 0);
    EXPECT_EQ(a.al, 0);
    // INT 16h 02h: the shift flags of the key being read.
    Regs s{};
    s.ah = 0x02;
    EXPECT_EQ(call(0x16, s).al, pc::kAlt);
    a = call(0x21, r);
    EXPECT_EQ(a.al, 0x17);
    r.ah = 0x07;
    EXPECT_EQ(call(0x21, r).al, 'a');
    EXPECT_EQ(call(0x21, r).al, 0);
    EXPECT_EQ(call(0x21, r).al, 0x3B);
    // Nothing left: 06h reports the zero flag.
    r.ah = 0x06;
    a = call(0x21, r);
    EXPECT_EQ(a.zflag, 1);
}

TEST(Keyboard, ScriptKeysArriveOnlyWhenTheProgramWaits) {
    fixture::type_ahead("x");
    fixture::script_keys("y");
    Regs r{};
    r.ah = 0x06;
    r.dl = 0xFF;
    // Discarding typed-ahead keys (06h until empty) takes x but not y.
    EXPECT_EQ(call(0x21, r).al, 'x');
    EXPECT_EQ(call(0x21, r).zflag, 1);
    // A program that goes on polling is waiting: y arrives.
    Regs again = call(0x21, r);
    EXPECT_EQ(again.zflag, 0);
    EXPECT_EQ(again.al, 'y');
    // With the script spent, waiting ends the run instead of hanging.
    r.ah = 0x07;
    EXPECT_THROW(call(0x21, r), pc::ScriptEnd);
}

TEST(Keyboard, ConsoleOutputIsRecordedAndBelRingsTheBell) {
    struct Bells : pc::FrontEnd {
        int rung = 0;
        void wait(pc::Wait) override {}
        void bell() override { ++rung; }
    } bells;
    machine().front = &bells;
    for (std::uint8_t b : {'A', '\x07', 'B'}) {
        Regs r{};
        r.ah = 0x06;
        r.dl = b;
        call(0x21, r);
    }
    machine().front = nullptr;
    EXPECT_EQ(machine().console_out, (std::vector<std::uint8_t>{'A', 7, 'B'}));
    EXPECT_EQ(bells.rung, 1);
}

TEST(KeyScript, NamesAndQuotedText) {
    struct Case {
        const char* script;
        std::vector<pc::KeyEvent> keys;
    };
    const Case cases[] = {
        {"Enter Esc Space", {{13, 0x1C, 0}, {27, 0x01, 0}, {32, 0x39, 0}}},
        {"alt+i ALT+U", {{0, 0x17, pc::kAlt}, {0, 0x16, pc::kAlt}}},
        {"F1 F10 Shift+F1", {{0, 0x3B, 0}, {0, 0x44, 0}, {0, 0x54, pc::kShiftLeft}}},
        {"Up Down Left Right Home End PgUp PgDn Ins Del",
         {{0, 0x48, 0}, {0, 0x50, 0}, {0, 0x4B, 0}, {0, 0x4D, 0}, {0, 0x47, 0}, {0, 0x4F, 0}, {0, 0x49, 0},
          {0, 0x51, 0}, {0, 0x52, 0}, {0, 0x53, 0}}},
        {"Shift+Tab Ctrl+C Ctrl+Home", {{0, 0x0F, pc::kShiftLeft}, {3, 0x2E, pc::kCtrl}, {0, 0x77, pc::kCtrl}}},
        {"'C:\\S A' 7", {{'C', 0x2E, pc::kShiftLeft}, {':', 0x27, 0}, {'\\', 0x2B, 0}, {'S', 0x1F, pc::kShiftLeft},
                         {' ', 0x39, 0}, {'A', 0x1E, pc::kShiftLeft}, {'7', 0x08, 0}}},
        {"\"it's\"", {{'i', 0x17, 0}, {'t', 0x14, 0}, {'\'', 0x28, 0}, {'s', 0x1F, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<pc::KeyEvent> keys;
        std::string error;
        ASSERT_TRUE(pc::parse_key_script(c.script, keys, error)) << c.script << ": " << error;
        EXPECT_EQ(keys, c.keys) << c.script;
    }
    for (const char* bad : {"Enter Bogus", "'open", "F13", "Alt+"}) {
        std::vector<pc::KeyEvent> keys;
        std::string error;
        EXPECT_FALSE(pc::parse_key_script(bad, keys, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// ---------------------------------------------------------------------------

TEST(Clock, TickCountIsReadAsTwoWordsAndWrapsAtMidnight) {
    machine().freeze_clock(0x1800AF);
    EXPECT_EQ(peek(0x40, 0x6C), 0x00AF);
    EXPECT_EQ(peek(0x40, 0x6E), 0x0018);
    machine().advance_clock(1);
    EXPECT_EQ(peek(0x40, 0x6C), 0);
    EXPECT_EQ(peek(0x40, 0x6E), 0);
    machine().advance_clock(0x10005);
    EXPECT_EQ(peek(0x40, 0x6C), 5);
    EXPECT_EQ(peek(0x40, 0x6E), 1);
}

TEST(Clock, AProgramPollingAFrozenCountSeesItMoveOn) {
    machine().freeze_clock(100);
    // A few reads in a row agree, as a double reading needs.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(peek(0x40, 0x6C), 100);
    int reads = 0;
    while (peek(0x40, 0x6C) == 100) ASSERT_LT(++reads, 20);
    EXPECT_EQ(peek(0x40, 0x6C), 101);
}

TEST(Clock, LiveTickCountFollowsTheMonotonicClock) {
    auto t0 = std::chrono::steady_clock::now();
    std::uint32_t a = machine().ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::uint32_t b = machine().ticks();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // At least the 120 ms slept (two ticks of 55 ms, less one for where the
    // first read fell in its tick), at most the time that passed around both
    // reads (a loaded machine may sleep longer), plus one.
    std::uint32_t passed = (b - a + 0x1800B0) % 0x1800B0;
    EXPECT_GE(passed, 1u);
    EXPECT_LE(passed, static_cast<std::uint32_t>(seconds * 18.2065) + 1) << seconds << " s";
}

TEST(Clock, FrozenLocalTimeAdvancesAcrossMidnight) {
    machine().freeze_local_time({1991, 12, 31, 2, 23, 59, 59});
    machine().advance_local_time(1);
    DosDateTime t;
    dos_localtime(&t);
    EXPECT_EQ(t.year, 1992);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.weekday, 3);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
}

TEST(Speaker, PortsAreRecordedAndOneToneRingsOneBell) {
    struct Bells : pc::FrontEnd {
        int rung = 0;
        void wait(pc::Wait) override {}
        void bell() override { ++rung; }
    } bells;
    machine().front = &bells;
    machine().start_recording();
    outportb(0x43, 0xB6);
    outportb(0x42, 0xBE);
    outportb(0x42, 0x54);
    outportb(0x61, inportb(0x61) | 3);
    outportb(0x61, inportb(0x61) | 3);   // still the same tone
    outportb(0x61, inportb(0x61) & ~3);
    machine().front = nullptr;
    EXPECT_EQ(bells.rung, 1);
    EXPECT_EQ(machine().pit_control, 0xB6);
    EXPECT_EQ(machine().pit_ch2_bytes, (std::vector<std::uint8_t>{0xBE, 0x54}));
    EXPECT_EQ(machine().port61, 0x30);
    EXPECT_EQ(machine().records.size(), 9u);
}

// ---------------------------------------------------------------------------

TEST(Memory, Int12hAndTheFarHeapLimits) {
    machine().set_memory_kb(512);
    Regs r{};
    EXPECT_EQ(call(0x12, r).ax, 512);
    EXPECT_EQ(farmalloc(65536), nullptr);
    EXPECT_EQ(farcalloc(2, 32768), nullptr);
    void* max = farmalloc(65535);
    ASSERT_NE(max, nullptr);
    // The budget: memory less the program's own size.
    std::vector<void*> blocks{max};
    while (void* p = farmalloc(60000)) blocks.push_back(p);
    EXPECT_LE(machine().heap_used, (512ul - 140) * 1024);
    EXPECT_GT(machine().heap_used + 60000, (512ul - 140) * 1024);
    EXPECT_EQ(machine().heap_live, static_cast<int>(blocks.size()));
    for (void* p : blocks) farfree(p);
    farfree(nullptr);
    EXPECT_EQ(machine().heap_live, 0);
    EXPECT_EQ(machine().heap_used, 0u);
}

TEST(Memory, FailTheNthAllocationOnceOrFromThenOn) {
    machine().fail_allocation(2, false);
    void* a = farmalloc(10);
    void* b = farmalloc(10);
    void* c = farmalloc(10);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    machine().fail_allocation(1, true);
    EXPECT_EQ(farmalloc(10), nullptr);
    EXPECT_EQ(farcalloc(1, 10), nullptr);
    machine().fail_allocation(0, false);
    void* d = farmalloc(10);
    EXPECT_NE(d, nullptr);
    // Shrinking keeps the contents and gives back the difference.
    auto* big = static_cast<char*>(farcalloc(100, 1));
    big[9] = 'k';
    unsigned long used = machine().heap_used;
    big = static_cast<char*>(farrealloc(big, 10));
    EXPECT_EQ(big[9], 'k');
    EXPECT_EQ(machine().heap_used, used - 90);
    for (void* p : {a, c, d, static_cast<void*>(big)}) farfree(p);
    EXPECT_EQ(machine().heap_live, 0);
}

// ---------------------------------------------------------------------------

TEST(Dos, VersionAndExitCode) {
    Regs r{};
    r.ah = 0x30;
    Regs v = call(0x21, r);
    EXPECT_EQ(v.al, 6);
    EXPECT_EQ(v.ah, 22);
    machine().dos_major = 1;
    machine().dos_minor = 10;
    EXPECT_EQ(call(0x21, r).al, 0);   // DOS 1.x does not know function 30h
    int code = pc::run_program([] {
        farmalloc(100);   // never freed by the program
        dos_stdout("no newline");
        dos_exit(7);
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(machine().stdout_text, "no newline");
    EXPECT_EQ(machine().heap_live, 0);   // DOS took the program's memory back
}

TEST(Dos, VectorsCanBeReadAndReplaced) {
    static int entered = 0;
    Regs get{};
    get.ah = 0x35;
    get.al = 0x13;
    IntHandler saved = call(0x21, get).vec;
    ASSERT_EQ(saved, pc::bios_disk);
    Regs set{};
    set.ah = 0x25;
    set.al = 0x13;
    set.vec = [](Regs& r) {
        ++entered;
        r.cflag = 0;
    };
    call(0x21, set);
    Regs r{};
    call(0x13, r);
    EXPECT_EQ(entered, 1);
    set.vec = saved;
    call(0x21, set);
    EXPECT_EQ(call(0x21, get).vec, pc::bios_disk);
}

TEST(Dos, MultiplexResidents) {
    struct Case {
        bool zem, print;
        std::uint16_t ax_in, ax_out;
    };
    const Case cases[] = {
        {false, false, 0xCA00, 0xCA00}, {true, false, 0xCA00, 0xCAFF}, {true, false, 0xCB00, 0xCB00},
        {false, true, 0xFF00, 0x0000},  {false, false, 0xFF00, 0xFF00}, {true, true, 0xCA00, 0xCAFF},
    };
    for (const Case& c : cases) {
        machine().resident_zem = c.zem;
        machine().resident_print = c.print;
        Regs r{};
        r.ax = c.ax_in;
        EXPECT_EQ(call(0x2F, r).ax, c.ax_out) << c.zem << c.print << std::hex << c.ax_in;
    }
    // An empty vector (0000:0000, as under DOS 2.x without a resident) is never entered.
    Regs set{};
    set.ah = 0x25;
    set.al = 0x2F;
    set.vec = nullptr;
    call(0x21, set);
    Regs get{};
    get.ah = 0x35;
    get.al = 0x2F;
    Regs g = call(0x21, get);
    EXPECT_EQ(g.vec, nullptr);
    EXPECT_EQ(g.es, 0);
    EXPECT_EQ(g.bx, 0);
}

TEST(Recorder, InterruptsWithRegistersInAndOut) {
    machine().start_recording();
    video(0x01, 0, 0, 0x0607);
    Regs r{};
    r.ah = 0x30;
    call(0x21, r);
    machine().stop_recording();
    call(0x21, r);
    auto ints = machine().records;
    ASSERT_EQ(ints.size(), 2u);
    EXPECT_EQ(ints[0].intno, 0x10);
    EXPECT_EQ(ints[0].in.ah, 0x01);
    EXPECT_EQ(ints[0].in.ch, 0x06);
    EXPECT_EQ(ints[0].in.cl, 0x07);
    EXPECT_EQ(ints[1].out.al, 6);
    EXPECT_EQ(machine().interrupts(0x21).size(), 1u);
}

// ---------------------------------------------------------------------------

namespace {
double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A front end that sleeps on the keyboard queue, as the terminal sleeps on its input.
struct Sleeper : pc::FrontEnd {
    void wait(pc::Wait how) override {
        pc::Machine& m = machine();
        std::unique_lock<std::mutex> hold(m.key_lock);
        auto limit = how == pc::Wait::KeyWait ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(1);
        m.key_arrived.wait_for(hold, limit, [&] { return !m.keys.empty(); });
    }
};
}  // namespace

// A program polling for a key blocks between polls rather than spinning,
// and the key is answered promptly. The bounds are wide, so that a loaded
// machine cannot fail them: under half a core, an answer within half a
// second (bench/wait_bench measures both against their peers).
TEST(Waiting, PollingForAKeyBlocksBetweenPollsAndAnswersPromptly) {
    Sleeper sleeper;
    machine().front = &sleeper;
    auto pressed = std::chrono::steady_clock::now();
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pressed = std::chrono::steady_clock::now();
        machine().push_key_async(pc::key_for_char('k'));
    });
    double cpu0 = thread_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    Regs r{};
    do {   // a key poll in a tight loop, as the programs do
        r = Regs{};
        r.ah = 0x06;
        r.dl = 0xFF;
        int86(0x21, r);
    } while (r.zflag);
    auto answered = std::chrono::steady_clock::now();
    double cpu = thread_cpu_seconds() - cpu0;
    typist.join();
    machine().front = nullptr;
    double wall = std::chrono::duration<double>(answered - t0).count();
    double latency_ms = std::chrono::duration<double, std::milli>(answered - pressed).count();
    std::printf("waited %.3f s, CPU %.1f %%, key answered after %.2f ms\n", wall, 100 * cpu / wall, latency_ms);
    EXPECT_EQ(r.al, 'k');
    EXPECT_LT(cpu / wall, 0.5);
    EXPECT_LT(latency_ms, 500.0);
}

// The speaker, the tick count and the wait on it, the memory size and file
// attributes.
#include "system/system.h"
#include "tests/support/screen_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

using pc::machine;
using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

// The divisor is 1193181 divided by the frequency, rounded down: 440 Hz gives 2711.8, so 2711. The
// timer takes it low byte first after the mode byte on port 43h, so the order of the writes
// matters as much as their values.
TEST(Sound, ProgramsTimerChannelTwoAndSwitchesTheSpeakerOn) {
    struct {
        unsigned frequency;
        unsigned divisor;
    } cases[] = {{55, 21694}, {19, 62799}, {1000, 1193}, {440, 2711}, {1193181, 1}};
    for (const auto& c : cases) {
        // Bits above the lowest two must survive: 0x30 becomes 0x33 while the tone sounds and 0x30
        // again after Nosound.
        machine().port61 = 0x30;
        machine().start_recording();
        Sound(c.frequency);
        EXPECT_EQ(screenfix::port_writes(),
                  (Writes{{0x43, 0xB6}, {0x42, c.divisor & 0xFF}, {0x42, c.divisor >> 8}, {0x61, 0x33}}))
            << c.frequency << " Hz";
        EXPECT_TRUE(machine().tone_on);
        Nosound();
        EXPECT_EQ(machine().port61, 0x30);
    }
    EXPECT_EQ(21694u, 0x54BEu);
}

TEST(Sound, RefusesFrequenciesItCannotProgram) {
    // The divisor must fit 16 bits and not be 0: 18 Hz would need 66287, and 1193182 Hz would
    // round down to 0.
    for (unsigned frequency : {0u, 1u, 18u, 1193182u, 0xFFFFFFFFu}) {
        machine().start_recording();
        Sound(frequency);
        EXPECT_TRUE(machine().records.empty()) << frequency << " Hz";
        EXPECT_FALSE(machine().tone_on);
    }
}

TEST(Sound, BeepSoundsOnceForItsLengthAndLeavesTheOtherBitsOfPort61h) {
    screenfix::KeyFront front;
    machine().port61 = 0xFC;
    machine().start_recording();
    auto t0 = std::chrono::steady_clock::now();
    Beep(55, 3);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the port 61h writes alone, since the test above covers the timer. One write on and one
    // off show that the tone is not restarted during the wait.
    Writes speaker;
    for (const auto& w : screenfix::port_writes())
        if (w.first == 0x61) speaker.push_back(w);
    EXPECT_EQ(speaker, (Writes{{0x61, 0xFF}, {0x61, 0xFC}}));
    EXPECT_EQ(machine().port61, 0xFC);
    EXPECT_EQ(front.bells, 1);   // the terminal rings its bell once per tone
    // Three ticks, the first one possibly partly over: 110 to 165 ms.
    EXPECT_GE(ms, 105.0);
    EXPECT_LT(ms, 2000.0);
}

// The BIOS count starts again at 0 after 0x1800AF, so Getticks has to add a day of 0x1800B0 ticks
// from then on.
TEST(Getticks, KeepsRisingAcrossMidnight) {
    machine().freeze_clock(0x1800AE);
    EXPECT_EQ(Getticks(), 0x1800AE);
    machine().advance_clock(1);
    EXPECT_EQ(Getticks(), 0x1800AF);
    machine().advance_clock(1);   // the BIOS count is back at 0
    EXPECT_EQ(peek(0x40, 0x6C), 0);
    EXPECT_EQ(Getticks(), 0x1800B0);
    machine().advance_clock(5);
    EXPECT_EQ(Getticks(), 0x1800B5);
    // A second read with the clock standing still must not count the same midnight twice.
    EXPECT_EQ(Getticks(), 0x1800B5);
}

TEST(Getticks, FollowsTheTimer) {
    machine().freeze_clock(0x12345);
    EXPECT_EQ(Getticks(), 0x12345);
    // Changes the high word of the count, which a 16-bit read would miss.
    machine().advance_clock(0x10000);
    EXPECT_EQ(Getticks(), 0x22345);
}

TEST(Delay, ZeroReturnsAtOnceAndTicksTakeTheirTime) {
    machine().freeze_clock(1000);   // a frozen clock: any real wait would never end
    Delay(0);
    machine().clock_frozen = false;
    auto t0 = std::chrono::steady_clock::now();
    Delay(2);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 50.0);    // at least one whole tick of 55 ms
    EXPECT_LT(ms, 2000.0);
}

TEST(SystemQueries, MemorySizeFromTheBios) {
    EXPECT_EQ(mem_size(), 640);
    machine().set_memory_kb(512);
    machine().start_recording();
    EXPECT_EQ(mem_size(), 512);
    // Exactly one interrupt 12h shows that the size is asked of the BIOS again and not remembered
    // from the first query.
    EXPECT_EQ(machine().interrupts(0x12).size(), 1u);
}

TEST(SystemQueries, SetfaCallsDosAndReportsFailure) {
    machine().start_recording();
    const char* path = "C:\\NOFILE.IMG";
    EXPECT_EQ(setfa(6, path), 1);
    auto calls = machine().interrupts(0x21);
    ASSERT_EQ(calls.size(), 1u);
    // DOS function 43h with AL = 1 sets attributes; the 6 in CX is hidden (2) plus system (4).
    EXPECT_EQ(calls[0].in.ax, 0x4301);
    EXPECT_EQ(calls[0].in.cx, 6);
    EXPECT_EQ(calls[0].in.ptr, path);
    EXPECT_EQ(setfa(0, path), 1);
}

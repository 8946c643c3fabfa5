// The BIOS tick count, its reads through the BIOS data area, and the local
// date and time.
#include "platform/machine/internal.h"

#include <cmath>
#include <ctime>

namespace pc {

namespace {
constexpr std::uint32_t kTicksPerDay = 0x1800B0;
constexpr double kTicksPerSecond = 1193181.0 / 65536.0;

double elapsed_seconds(const Machine& m) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m.clock_origin).count();
}

double live_ticks(const Machine& m) {
    return m.ticks_at_origin + m.skipped_ticks + elapsed_seconds(m) * kTicksPerSecond;
}
}  // namespace

std::uint32_t Machine::ticks() {
    if (clock_frozen) return frozen_ticks;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(live_ticks(*this)) % kTicksPerDay);
}

void Machine::skip_to_next_tick() {
    double t = live_ticks(*this);
    // A little past the edge, so that the next reading is sure to see the new tick.
    skipped_ticks += std::floor(t) + 1 - t + 1e-6;
}

void Machine::freeze_clock(std::uint32_t t) {
    clock_frozen = true;
    frozen_ticks = t % kTicksPerDay;
}

void Machine::advance_clock(std::uint32_t n) {
    if (!clock_frozen) freeze_clock(ticks());
    frozen_ticks = static_cast<std::uint32_t>((static_cast<std::uint64_t>(frozen_ticks) + n) % kTicksPerDay);
}

void Machine::freeze_local_time(const DosDateTime& t) {
    local_time_frozen = true;
    frozen_local = t;
}

void Machine::advance_local_time(int seconds) {
    if (!local_time_frozen) dos_localtime(&frozen_local);
    local_time_frozen = true;
    std::tm tm{};
    tm.tm_year = frozen_local.year - 1900;
    tm.tm_mon = frozen_local.month - 1;
    tm.tm_mday = frozen_local.day;
    tm.tm_hour = frozen_local.hour;
    tm.tm_min = frozen_local.minute;
    tm.tm_sec = frozen_local.second + seconds;
    tm.tm_isdst = -1;
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    frozen_local = {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_wday,
                    out.tm_hour,        out.tm_min,     out.tm_sec};
}

}  // namespace pc

void dos_localtime(DosDateTime* t) {
    pc::Machine& m = pc::machine();
    if (m.local_time_frozen) {
        *t = m.frozen_local;
        return;
    }
    pc::ErrnoGuard keep;
    double since = pc::elapsed_seconds(m) + m.skipped_ticks / pc::kTicksPerSecond;
    std::time_t now = static_cast<std::time_t>(m.seconds_at_origin + static_cast<std::int64_t>(since));
    std::tm lt{};
    localtime_r(&now, &lt);
    *t = {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_wday, lt.tm_hour, lt.tm_min, lt.tm_sec};
}

namespace {

// The tick count is computed when it is read. A program that keeps finding
// the low word unchanged is waiting on it: on the live clock the host rests
// meanwhile. Where nothing is to wait for in real time, a frozen clock or a
// headless run, the clock moves on by one tick after many such reads, so that
// a wait on it ends (a few reads in a row, such as the two readings of
// Getticks, still see the same value).
std::uint32_t read_ticks(bool low_word) {
    pc::Machine& m = pc::machine();
    static std::uint16_t last_low = 0;
    static int unchanged = 0;
    std::uint32_t t = m.ticks();
    if (!low_word) return t;
    std::uint16_t low = static_cast<std::uint16_t>(t);
    if (low != last_low) {
        unchanged = 0;
    } else if (m.clock_frozen || m.script_mode) {
        if (++unchanged >= 8) {
            if (m.clock_frozen)
                m.advance_clock(1);
            else
                m.wait(pc::Wait::Idle);
            t = m.ticks();
            unchanged = 0;
        }
    } else if (++unchanged >= 2) {
        m.wait(pc::Wait::Idle);
        t = m.ticks();
    }
    last_low = static_cast<std::uint16_t>(t);
    if (m.recording) {
        pc::Record rec{pc::Record::Ticks};
        rec.ticks = t;
        m.records.push_back(rec);
    }
    return t;
}

}  // namespace

std::uint16_t peek(std::uint16_t seg, std::uint16_t off) {
    if (seg == 0x0040 && (off == 0x6C || off == 0x6E)) {
        std::uint32_t t = read_ticks(off == 0x6C);
        return static_cast<std::uint16_t>(off == 0x6C ? t : t >> 16);
    }
    return static_cast<std::uint16_t>(peekb(seg, off) | peekb(seg, static_cast<std::uint16_t>(off + 1)) << 8);
}

std::uint8_t peekb(std::uint16_t seg, std::uint16_t off) {
    if (seg == 0x0040 && off >= 0x6C && off < 0x70)
        return static_cast<std::uint8_t>(read_ticks(off == 0x6C) >> (8 * (off - 0x6C)));
    auto p = static_cast<const std::uint8_t*>(MK_FP(seg, off));
    return p ? *p : 0;
}

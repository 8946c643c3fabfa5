// The BIOS tick count, 18.2 ticks a second since midnight.
#include "system/system.h"

namespace {

constexpr std::int32_t kTicksPerDay = 0x1800B0;
std::int32_t last_ticks = 0;

std::uint32_t read_count(std::uint16_t& low, std::uint16_t& high) {
    low = peek(0x40, 0x6C);
    high = peek(0x40, 0x6E);
    return static_cast<std::uint32_t>(high) << 16 | low;
}

}  // namespace

std::int32_t Getticks() {
    // The timer interrupt may advance the count between the reads of its two
    // words; two readings that agree cannot be torn.
    std::uint16_t low, high, low2, high2;
    read_count(low, high);
    for (;;) {
        read_count(low2, high2);
        if (low2 == low && high2 == high) break;
        low = low2;
        high = high2;
    }
    auto ticks = static_cast<std::int32_t>(static_cast<std::uint32_t>(high) << 16 | low);
    // The count goes back to 0 at midnight; past it the count keeps rising.
    if (ticks < last_ticks) ticks += kTicksPerDay;
    last_ticks = ticks;
    return ticks;
}

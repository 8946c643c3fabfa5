// Busy wait on the tick count.
#include "system/system.h"

// The first tick may be partly over, so the wait lasts between ticks - 1 and
// ticks timer periods.
void Delay(unsigned ticks) {
    std::int32_t target = static_cast<std::int32_t>(static_cast<std::uint32_t>(Getticks()) + (ticks & 0xFFFF));
    while (Getticks() < target) {
    }
}

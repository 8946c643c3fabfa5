// The resident check on INT 2Fh, under DOS 3+ and DOS 2.x.
#include "app/app.h"
#include "platform/machine/machine.h"

#include <gtest/gtest.h>

using pc::machine;

namespace {
// Adds one for each recorded INT 2Fh call whose AH equals the argument, since the comparison
// yields 0 or 1; calls with another AH add nothing.
int multiplex_calls_with_ah(std::uint8_t ah) {
    int n = 0;
    for (const pc::Record& r : machine().interrupts(0x2F)) n += r.in.ah == ah;
    return n;
}
// Goes through DOS function 25h, set interrupt vector, with the vector number 2Fh in AL and a null
// handler address.
void null_multiplex_vector() {
    Regs r{};
    r.ah = 0x25;
    r.al = 0x2F;
    r.vec = nullptr;
    int86(0x21, r);
}
}  // namespace

TEST(Tsrinmem, ResultsByDosVersionAndResident) {
    struct Case {
        const char* what;
        int dos_major;
        bool zem, print, null_vector;
        int result;              // -1: any value but 0 and 1
        int zem_asked, print_asked;
    };
    // The last two columns pin which queries are made: with PRINT.COM resident under DOS 2 the
    // result is 1 and ZEM is not asked, although it is resident too.
    const Case cases[] = {
        {"DOS 3, nothing resident", 3, false, false, false, 0, 1, 0},
        {"DOS 3, ZEM resident", 3, true, false, false, -1, 1, 0},
        {"DOS 6, PRINT answers but is not asked", 6, false, true, false, 0, 1, 0},
        {"DOS 2, no INT 2Fh handler", 2, true, true, true, 0, 0, 0},
        {"DOS 2, PRINT.COM resident", 2, true, true, false, 1, 0, 1},
        {"DOS 2, handler leaves AH at FFh", 2, true, false, false, -1, 1, 1},
        {"DOS 2, nothing resident", 2, false, false, false, 0, 1, 1},
    };
    for (const Case& c : cases) {
        machine().dos_major = c.dos_major;
        machine().dos_minor = 0;
        machine().resident_zem = c.zem;
        machine().resident_print = c.print;
        // Restored on every pass, because the null vector set for one row would otherwise carry
        // over into the next.
        machine().vectors[0x2F] = pc::dos_multiplex;
        if (c.null_vector) null_multiplex_vector();
        machine().start_recording();
        int result = tsrinmem();
        machine().stop_recording();
        // -1 is a marker in the table, never compared itself; such rows must return exactly
        // 0xCAFF.
        if (c.result == -1) {
            EXPECT_EQ(result, 0xCAFF) << c.what;
        } else {
            EXPECT_EQ(result, c.result) << c.what;
        }
        EXPECT_EQ(multiplex_calls_with_ah(0xCA), c.zem_asked) << c.what;
        EXPECT_EQ(multiplex_calls_with_ah(0xFF), c.print_asked) << c.what;
        // The two counts see only AH values CAh and FFh; this rules out an INT 2Fh with any other
        // AH through the null vector.
        if (c.null_vector) {
            EXPECT_TRUE(machine().interrupts(0x2F).empty()) << c.what;
        }
    }
}

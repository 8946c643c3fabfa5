// libFuzzer target: VHD files, fixed and dynamic: attached, written through the DOS and the block interface, opened again (fuzz/vhd_harness.h).
#include "fuzz/vhd_harness.h"

#define ZEM_FUZZ_HARNESS vhd_fuzz
#include "fuzz/fuzz_main.h"

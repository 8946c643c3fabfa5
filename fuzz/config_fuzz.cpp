// libFuzzer target: ZEM.CFG from the input, loaded, and the stored maps checked by an Install (fuzz/config_harness.h).
#include "fuzz/config_harness.h"

#define ZEM_FUZZ_HARNESS config_fuzz
#include "fuzz/fuzz_main.h"

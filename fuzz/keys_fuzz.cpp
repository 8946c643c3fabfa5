// libFuzzer target: the terminal's key decoder over arbitrary bytes (fuzz/keys_harness.h).
#include "fuzz/keys_harness.h"

#define ZEM_FUZZ_HARNESS keys_fuzz
#include "fuzz/fuzz_main.h"

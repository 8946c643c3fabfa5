// libFuzzer target: the key script parser over arbitrary text (fuzz/script_harness.h).
#include "fuzz/script_harness.h"

#define ZEM_FUZZ_HARNESS script_fuzz
#include "fuzz/fuzz_main.h"

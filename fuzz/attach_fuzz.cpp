// libFuzzer target: attaching an image: partition table, boot sectors, size and given geometry (fuzz/attach_harness.h).
#include "fuzz/attach_harness.h"

#define ZEM_FUZZ_HARNESS attach_fuzz
#include "fuzz/fuzz_main.h"

// libFuzzer target: a disk image from the input, read by Read_subs and
// Findall, checked against an independent reading (fuzz/dstruct_harness.h).
#include "fuzz/dstruct_harness.h"

#define ZEM_FUZZ_HARNESS dstruct_fuzz
#include "fuzz/fuzz_main.h"

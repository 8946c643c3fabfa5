// libFuzzer target: the image file map and the INT 13h registers over random geometries and chains (fuzz/map_harness.h).
#include "fuzz/map_harness.h"

#define ZEM_FUZZ_HARNESS map_fuzz
#include "fuzz/fuzz_main.h"

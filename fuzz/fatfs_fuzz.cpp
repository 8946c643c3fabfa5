// libFuzzer target: the emulated DOS's FAT engine: mount, then file operations, on an arbitrary image (fuzz/fatfs_harness.h).
#include "fuzz/fatfs_harness.h"

#define ZEM_FUZZ_HARNESS fatfs_fuzz
#include "fuzz/fuzz_main.h"

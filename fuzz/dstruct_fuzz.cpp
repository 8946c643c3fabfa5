// libFuzzer target: a disk image from the input, read by Read_subs and
// Findall, checked against an independent reading (fuzz/dstruct_harness.h).
//
// With DSTRUCT_WRITE_SEEDS=DIR in the environment it writes the seed inputs
// into DIR and ends.
#include "fuzz/dstruct_harness.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string image_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    image_path = std::string(dir && *dir ? dir : "/tmp") + "/dstruct-fuzz-" + std::to_string(::getpid()) + ".img";
    if (const char* seeds = std::getenv("DSTRUCT_WRITE_SEEDS")) {
        int n = 0;
        for (const auto& s : dstruct_fuzz::seed_inputs()) {
            std::string name = std::string(seeds) + "/seed-" + std::to_string(n++);
            if (FILE* f = std::fopen(name.c_str(), "wb")) {
                std::fwrite(s.data(), 1, s.size(), f);
                std::fclose(f);
            }
        }
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string failed = dstruct_fuzz::run_one(data, size, image_path);
    if (!failed.empty()) {
        std::fprintf(stderr, "dstruct fuzz: %s\n", failed.c_str());
        std::abort();
    }
    return 0;
}

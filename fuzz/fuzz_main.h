// The libFuzzer entry points of one harness: define ZEM_FUZZ_HARNESS as its
// namespace, then include this file. With ZEM_FUZZ_WRITE_SEEDS=DIR in the
// environment the target writes the harness's seed inputs into DIR and ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("ZEM_FUZZ_WRITE_SEEDS")) {
        int n = 0;
        for (const auto& s : ZEM_FUZZ_HARNESS::seeds()) {
            std::string name = std::string(dir) + "/seed-" + std::to_string(n++);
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
    std::string failed = ZEM_FUZZ_HARNESS::run_one(data, size);
    if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        std::abort();
    }
    return 0;
}

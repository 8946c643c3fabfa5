// The fuzzer's seed inputs and its kept regression inputs (fuzz/regressions),
// run through the same checks as in the fuzzer.
#include "fuzz/dstruct_harness.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::string> kept_inputs() {
    std::vector<std::string> out;
    std::string dir = std::string(ZEM_SOURCE_DIR) + "/fuzz/regressions";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FuzzInputs, SeedsPassEveryCheck) {
    std::string image = fixture::temp_dir() + "/fuzz.img";
    auto seeds = dstruct_fuzz::seed_inputs();
    ASSERT_FALSE(seeds.empty());
    for (std::size_t i = 0; i < seeds.size(); ++i)
        EXPECT_EQ(dstruct_fuzz::run_one(seeds[i].data(), seeds[i].size(), image), "") << "seed " << i;
}

TEST(FuzzInputs, KeptRegressionInputsPassEveryCheck) {
    std::string image = fixture::temp_dir() + "/fuzz.img";
    auto files = kept_inputs();
    ASSERT_FALSE(files.empty()) << "no inputs in fuzz/regressions";
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(dstruct_fuzz::run_one(data.data(), data.size(), image), "") << f;
    }
}

}  // namespace

// Every fuzz target's seed inputs and its kept regression inputs
// (fuzz/regressions/TARGET), run through the same checks as in the fuzzer.
#include "fuzz/attach_harness.h"
#include "fuzz/config_harness.h"
#include "fuzz/dstruct_harness.h"
#include "fuzz/fatfs_harness.h"
#include "fuzz/keys_harness.h"
#include "fuzz/map_harness.h"
#include "fuzz/script_harness.h"
#include "fuzz/vhd_harness.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

namespace {

struct Target {
    const char* name;
    std::string (*run)(const std::uint8_t*, std::size_t);
    std::vector<std::vector<std::uint8_t>> (*seeds)();
};

// One row per target of fuzz/build-and-run (a container reader's target
// goes in beside attach).
const Target kTargets[] = {
    {"dstruct", dstruct_fuzz::run_one, dstruct_fuzz::seeds}, {"config", config_fuzz::run_one, config_fuzz::seeds},
    {"map", map_fuzz::run_one, map_fuzz::seeds},             {"fatfs", fatfs_fuzz::run_one, fatfs_fuzz::seeds},
    {"attach", attach_fuzz::run_one, attach_fuzz::seeds},    {"vhd", vhd_fuzz::run_one, vhd_fuzz::seeds},
    {"keys", keys_fuzz::run_one, keys_fuzz::seeds},          {"script", script_fuzz::run_one, script_fuzz::seeds},
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<std::string> kept_inputs(const std::string& target) {
    std::vector<std::string> out;
    std::string dir = std::string(ZEM_SOURCE_DIR) + "/fuzz/regressions/" + target;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A target's inputs in `kShards` test cases that run side by side: the seeds
// in the first, the kept inputs dealt out in turn.
constexpr int kShards = 4;
using Shard = std::tuple<Target, int>;

class FuzzInputs : public ::testing::TestWithParam<Shard> {};

// The harnesses' files in a directory of this case on the memory file
// system where there is one (else in a temporary directory): they need no disk,
// and the emulated DOS's flushes of them cost nothing. It goes with the case.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/dev/shm/zem-fuzz-XXXXXX";
        path = ::mkdtemp(tmpl) ? std::string(tmpl) : fixture::temp_dir();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (path.rfind("/dev/shm/", 0) == 0) std::filesystem::remove_all(path, ignored);
    }
};

TEST_P(FuzzInputs, SeedsAndKeptInputsPassEveryCheck) {
    const auto& [t, shard] = GetParam();
    ScratchDir scratch;
    ::setenv("TMPDIR", scratch.path.c_str(), 1);
    std::size_t seeds_run = 0, kept_run = 0;
    if (shard == 0) {
        auto seeds = t.seeds();
        ASSERT_FALSE(seeds.empty()) << t.name << ": no seeds";
        for (std::size_t i = 0; i < seeds.size(); ++i)
            EXPECT_EQ(t.run(seeds[i].data(), seeds[i].size()), "") << t.name << " seed " << i;
        seeds_run = seeds.size();
    }
    auto files = kept_inputs(t.name);
    for (std::size_t i = static_cast<std::size_t>(shard); i < files.size(); i += kShards) {
        std::ifstream in(files[i], std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(t.run(data.data(), data.size()), "") << files[i];
        ++kept_run;
    }
    std::printf("%s, part %d of %d: %zu seeds and %zu of %zu kept inputs\n", t.name, shard + 1, kShards, seeds_run,
                kept_run, files.size());
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::Combine(::testing::ValuesIn(kTargets), ::testing::Range(0, kShards)),
                         [](const ::testing::TestParamInfo<Shard>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param) + 1) +
                                    "of" + std::to_string(kShards);
                         });

}  // namespace

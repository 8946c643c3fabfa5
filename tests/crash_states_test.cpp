// Power loss during Uninstall and Install. A run's writes to the image and
// its flushes are recorded; from them every state a crash could leave is
// built: every prefix of the writes, and within each interval between two
// flushes (where the disk may take the writes in any order) each write
// dropped, each write alone and random subsets, over everything flushed
// before. Each state is judged twice:
//   - ZEM.CFG is absent, or every sector its maps give lies in the image
//     file the map names (else the resident ZEM would write over another
//     file at the next boot);
//   - the way out works: Install, or Uninstall and then Install, ends with
//     maps that --inspect passes and a drive fsck.fat finds sound (lost
//     clusters, which fsck.fat -a reclaims, aside).
// Each case prints its counts: states, dangerous ones, unrecoverable ones.
// With ZEM_CRASH_KEEP=DIR the first unrecoverable state of a case is kept
// there as NAME.img, to be looked at with --inspect, mtools and fsck.fat.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "tests/support/app_fixture.h"
#include "tests/support/crash_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace {

using fixture::quote;

using namespace crashfix;

constexpr std::uint64_t kSector = 512;

struct Scenario {
    const char* name;
    // Makes the disk and brings it to the state before the recorded run.
    Disk (*prepare)();
    std::string keys;        // the recorded run (ZEM.CFG present or not as prepare leaves it)
    int count;               // image files of the configuration to come back to
    std::string directory;   // and their directory
};

// The keys of a run from the form: the notice of a missing ZEM.CFG first
// takes a key of its own.
std::string form_keys(bool has_cfg, const std::string& rest) { return (has_cfg ? "" : "Space ") + rest; }

// The count and the directory typed in, then the command confirmed, its
// window closed, and Quit.
std::string command_keys(bool has_cfg, int count, const std::string& dir, const std::string& command) {
    return form_keys(has_cfg, "Down Enter '" + std::to_string(count) + "' Enter Enter '" + dir + "' Enter " + command +
                                  " Enter Enter Esc");
}
std::string install_keys(bool has_cfg, int count, const std::string& dir) {
    return command_keys(has_cfg, count, dir, "Alt+I");
}
std::string uninstall_keys(bool has_cfg, int count, const std::string& dir) {
    return command_keys(has_cfg, count, dir, "Alt+U");
}

// ZEM.CFG of the current directory of C: (the root), or empty when absent.
bool read_cfg(const std::string& img, Bytes& cfg) {
    fixture::attach(img);
    pc::FatLayout layout;
    pc::FileChain chain;
    std::string error;
    bool found = pc::find_file("C:\\ZEM.CFG", layout, chain, error);
    cfg.clear();
    for (std::uint32_t c : chain.clusters) {
        std::uint64_t lba = layout.start + layout.data_start + std::uint64_t{c - 2} * layout.cluster_sectors;
        Bytes b = fixture::file_bytes(img, lba * kSector, layout.cluster_sectors * kSector);
        cfg.insert(cfg.end(), b.begin(), b.end());
    }
    if (cfg.size() > chain.size) cfg.resize(chain.size);
    pc::detach_disks();
    return found;
}

// "" when ZEM.CFG is absent or maps only sectors of the image files it
// names; else what it maps that is not theirs.
std::string danger(const Disk& d, const std::string& img) {
    Bytes bytes;
    if (!read_cfg(img, bytes)) return "";
    fixture::Config cfg{bytes};
    fixture::attach(img);
    std::string why;
    for (int n = 1; n <= (cfg.num_of_files() == 2 ? 2 : 1) && why.empty(); ++n) {
        std::vector<fixture::Fragment> map = cfg.map(n);
        if (map.empty()) continue;
        pc::FatLayout layout;
        pc::FileChain chain;
        std::string error;
        std::set<std::uint64_t> own;
        if (pc::find_file(cfg.path(n), layout, chain, error))
            for (std::uint32_t c : chain.clusters)
                for (std::uint32_t s = 0; s < layout.cluster_sectors; ++s)
                    own.insert(layout.start + layout.data_start + std::uint64_t{c - 2} * layout.cluster_sectors + s);
        for (const fixture::Fragment& f : map) {
            std::uint32_t cyl = (f.cx >> 8) | (f.cx & 0xC0) << 2, sec = f.cx & 0x3F, head = f.dx >> 8;
            std::uint64_t lba = (std::uint64_t{cyl} * d.heads + head) * d.spt + sec - 1;
            for (std::uint32_t k = 0; k < f.sectors && why.empty(); ++k)
                if (!own.count(lba + k))
                    why = "map " + std::to_string(n) + " gives sector " + std::to_string(lba + k) + ", not of " + cfg.path(n);
        }
    }
    pc::detach_disks();
    return why;
}

// fsck.fat finds nothing wrong, or only lost clusters.
bool sound(const Disk& d, const std::string& img, std::string& report) {
    if (fixture::fsck(img, d.start, &report) == 0) return true;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (!(line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind("Reclaimed ", 0) == 0 ||
              line == "Leaving filesystem unchanged." || line.find(" files, ") != std::string::npos))
            return false;
    return true;
}

bool right_map(const Disk& d, const std::string& img) {
    std::string report;
    return fixture::run({zem_paths::setup_exe(), "--disk", img, "--inspect"}) == 0 && sound(d, img, report);
}

bool comes_back(const Disk& d, const Scenario& s, const States& states, const std::vector<std::size_t>& chosen,
                const std::string& img) {
    Bytes cfg;
    states.write(chosen, img);
    fixture::run_setup({"--disk", img}, install_keys(read_cfg(img, cfg), s.count, s.directory));
    if (right_map(d, img)) return true;
    states.write(chosen, img);
    fixture::run_setup({"--disk", img}, uninstall_keys(read_cfg(img, cfg), s.count, s.directory));
    fixture::run_setup({"--disk", img}, install_keys(read_cfg(img, cfg), s.count, s.directory));
    return right_map(d, img);
}

Disk installed(int count) {
    Disk d = fixture::make_fat_disk();
    fixture::put_file(d, "/OTHER.DAT", 50000, 7);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, install_keys(false, count, "C:"));
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
}

// Free space scattered in holes of 20 clusters of 2 KB: each image file
// takes about 20 fragments.
Disk fragmented() {
    Disk d = fixture::make_fat_disk(32 * 1024, 4);
    EXPECT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE"), 0);
    auto name = [](int i) { return "/F" + std::to_string(i) + ".DAT"; };
    for (int i = 0; i < 60; ++i) fixture::put_file(d, name(i), 40000, static_cast<unsigned>(i));
    for (int i = 0; i < 60; i += 2) EXPECT_EQ(fixture::mtools("mdel -i " + quote(d.m()) + " ::" + name(i)), 0);
    return d;
}

const Scenario kScenarios[] = {
    {"Uninstall", [] { return installed(2); }, uninstall_keys(true, 2, "C:"), 2, "C:"},
    {"InstallOneToTwo", [] { return installed(1); }, install_keys(true, 2, "C:"), 2, "C:"},
    {"InstallTwoOnAFragmentedDisk", fragmented, install_keys(false, 2, "C:\\SAVE"), 2, "C:\\SAVE"},
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class CrashStates : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashStates, NoneMapsAnotherFilesSectorsAndEachComesBack) {
    const Scenario& s = GetParam();
    Disk d = s.prepare();
    std::string base = d.dir + "/before.img";
    ASSERT_EQ(fixture::run({"cp", "--sparse=always", d.img, base}), 0);
    States states(base, record(d, s.keys));
    ASSERT_FALSE(states.writes().empty());
    std::vector<std::vector<std::size_t>> all = crash_states(states.writes(), 32);
    // States that differ only in writes that no judge reads are one.
    std::map<std::vector<std::size_t>, std::string> verdicts;
    std::size_t dangerous = 0, stuck = 0;
    std::string first_danger, first_stuck;
    std::string img = d.dir + "/state.img";
    for (const auto& chosen : all) {
        std::vector<std::size_t> key;
        for (std::size_t i : chosen)
            if (states.writes()[i].matters) key.push_back(i);
        auto [at, fresh] = verdicts.try_emplace(key);
        if (fresh) {
            states.write(chosen, img);
            std::string why = danger(d, img);
            bool back = comes_back(d, s, states, chosen, img);
            at->second = (why.empty() ? "" : "D" + why) + (back ? "" : "U");
        }
        const std::string& v = at->second;
        if (!v.empty() && v[0] == 'D') {
            ++dangerous;
            if (first_danger.empty()) first_danger = v.substr(1);
        }
        if (!v.empty() && v.back() == 'U') {
            ++stuck;
            if (first_stuck.empty()) {
                first_stuck = std::to_string(chosen.size()) + " writes";
                if (const char* keep = std::getenv("ZEM_CRASH_KEEP"))
                    states.write(chosen, std::string(keep) + "/" + s.name + ".img");
            }
        }
    }
    std::printf("%s: %zu writes, %zu states (%zu judged), %zu dangerous, %zu unrecoverable\n", s.name,
                states.writes().size(), all.size(), verdicts.size(), dangerous, stuck);
    EXPECT_EQ(dangerous, 0u) << first_danger;
    EXPECT_EQ(stuck, 0u) << "first: a state of " << first_stuck;
}

INSTANTIATE_TEST_SUITE_P(PowerLoss, CrashStates, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace

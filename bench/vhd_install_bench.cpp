// Install by the real program, headless, on a 2 GB disk: as a raw image and
// as the same disk in a dynamic VHD (qemu-img convert), each iteration on a
// fresh copy; on the VHD the image file goes into blocks it allocates.
// Printed side by side in one run, with the ratio of the two.
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

struct Disks {
    std::string dir, raw, vhd;
    Disks() {
        dir = fixture::temp_dir();
        raw = dir + "/disk.img";
        vhd = dir + "/disk.vhd";
        // A file of 3 MB first, so that the image file lands in blocks the
        // VHD has not allocated yet.
        std::string out, fill = dir + "/fill.bin";
        fixture::write_file(fill, fixture::pattern(3 << 20, 1));
        if (fixture::shell(std::string(ZEM_SETUP_EXE) + " --new-disk '" + raw + "' 2G", &out) != 0 ||
            fixture::mtools("mcopy -i '" + fixture::mtools_image(raw, 63) + "' '" + fill + "' ::/FILL.DAT", &out) != 0 ||
            fixture::shell("qemu-img convert -f raw -O vpc -o subformat=dynamic '" + raw + "' '" + vhd + "'", &out) != 0) {
            std::fprintf(stderr, "%s\n", out.c_str());
            std::exit(1);
        }
    }
};

Disks& disks() {
    static Disks d;
    return d;
}

void install(benchmark::State& state, const std::string& image) {
    std::string copy = disks().dir + "/copy-" + image.substr(image.rfind('/') + 1);
    std::string run = "cd '" + disks().dir + "' && '" + std::string(ZEM_SETUP_EXE) + "' --disk '" + copy +
                      "' --keys 'Space Alt+I Enter Enter Esc' >/dev/null 2>&1";
    for (auto _ : state) {
        state.PauseTiming();
        if (fixture::shell("rm -f '" + copy + "' && cp --sparse=always '" + image + "' '" + copy + "'") != 0) std::abort();
        state.ResumeTiming();
        if (std::system(run.c_str()) != 0) std::abort();
    }
}

void InstallRaw(benchmark::State& state) { install(state, disks().raw); }
void InstallDynamicVhd(benchmark::State& state) { install(state, disks().vhd); }

BENCHMARK(InstallRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(InstallDynamicVhd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The console report, and the real time of each benchmark kept for the ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) real[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto raw = reporter.real.find("InstallRaw/iterations:30/real_time");
    auto vhd = reporter.real.find("InstallDynamicVhd/iterations:30/real_time");
    if (raw != reporter.real.end() && vhd != reporter.real.end() && raw->second > 0)
        std::printf("Install on the dynamic VHD / on the raw image: %.2f (at most 1.5)\n", vhd->second / raw->second);
    benchmark::Shutdown();
    return 0;
}

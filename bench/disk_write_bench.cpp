// Two image files of 768 KB written into a 2 GB FAT16 disk image: through the
// stand-ins (attach, fopen "wb", 24 blocks of 32 KB each, fclose, detach), and
// by mcopy into a copy of the same image. Printed side by side in one run.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kFile = 768 * 1024, kBlock = 32 * 1024;

struct Images {
    std::string dir, ours, theirs, f1, f2;
    Images() {
        dir = fixture::temp_dir();
        ours = dir + "/ours.img";
        theirs = dir + "/theirs.img";
        std::string error;
        if (!pc::create_disk_image(ours, 2048ull << 20, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        if (fixture::shell("cp --sparse=always '" + ours + "' '" + theirs + "'") != 0) std::exit(1);
        f1 = dir + "/ZEM1.IMG";
        f2 = dir + "/ZEM2.IMG";
        fixture::write_file(f1, fixture::pattern(kFile, 1));
        fixture::write_file(f2, fixture::pattern(kFile, 2));
    }
};

Images& images() {
    static Images im;
    return im;
}

void write_one(const char* path, const std::vector<std::uint8_t>& data) {
    DosFile* f = dos_fopen(path, "wb");
    if (!f) std::abort();
    for (std::size_t at = 0; at < data.size(); at += kBlock)
        if (dos_fwrite(data.data() + at, kBlock, 1, f) != 1) std::abort();
    if (dos_fclose(f) != 0) std::abort();
}

void StandIns(benchmark::State& state) {
    Images& im = images();
    std::vector<std::uint8_t> a = fixture::pattern(kFile, 1), b = fixture::pattern(kFile, 2);
    for (auto _ : state) {
        std::string error;
        if (!pc::attach_image(im.ours, false, nullptr, error)) std::abort();
        write_one("C:\\ZEM1.IMG", a);
        write_one("C:\\ZEM2.IMG", b);
        pc::detach_disks();
        state.PauseTiming();
        if (!pc::attach_image(im.ours, false, nullptr, error)) std::abort();
        dos_remove("C:\\ZEM1.IMG");
        dos_remove("C:\\ZEM2.IMG");
        pc::detach_disks();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFile));
}

void Mcopy(benchmark::State& state) {
    Images& im = images();
    std::string target = fixture::mtools_image(im.theirs, 63);
    std::string copy = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 MTOOLSRC=/dev/null mcopy -i '" + target + "' '" + im.f1 +
                       "' '" + im.f2 + "' ::/";
    std::string del = "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mdel -i '" + target + "' ::/ZEM1.IMG ::/ZEM2.IMG";
    for (auto _ : state) {
        if (std::system(copy.c_str()) != 0) std::abort();
        state.PauseTiming();
        if (std::system(del.c_str()) != 0) std::abort();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFile));
}

BENCHMARK(StandIns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(Mcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

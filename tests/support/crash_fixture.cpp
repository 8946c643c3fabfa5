#include "tests/support/crash_fixture.h"

#include "platform/disks/disks.h"
#include "platform/machine/machine.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

namespace crashfix {

namespace {
constexpr std::uint64_t kSector = 512;
}  // namespace

States::States(const std::string& base, std::vector<Write> writes) : writes_(std::move(writes)) {
    Bytes all = fixture::whole_file(base);
    size_ = all.size();
    constexpr std::size_t kChunk = 65536;
    for (std::size_t at = 0; at < all.size(); at += kChunk) {
        std::size_t n = std::min(kChunk, all.size() - at);
        bool zero = std::all_of(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(at + n), [](std::uint8_t b) { return b == 0; });
        if (!zero) chunks_.push_back({at, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                               all.begin() + static_cast<std::ptrdiff_t>(at + n))});
    }
}

void States::write(const std::vector<std::size_t>& chosen, const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size_)), 0);
    for (const auto& [at, bytes] : chunks_) put(fd, bytes, at);
    for (std::size_t i : chosen) put(fd, writes_[i].data, writes_[i].offset);
    ::close(fd);
}

void States::put(int fd, const Bytes& b, std::uint64_t at) {
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
}

std::vector<Write> record(const Disk& d, const std::string& keys) {
    fixture::attach(d.img);
    pc::machine().flush_writes = true;
    pc::start_write_log(pc::WriteLog::WithData);
    EXPECT_EQ(fixture::run_in_process(keys).code, 0) << "the recorded run did not end well";
    std::string error;
    EXPECT_TRUE(pc::flush_images(error)) << error;
    pc::stop_write_log();
    std::vector<Write> out;
    for (const pc::SectorWrite& s : pc::write_log()) {
        if (!out.empty() && out.back().interval == s.flushes && out.back().offset + out.back().data.size() == s.offset) {
            out.back().data.insert(out.back().data.end(), s.data.begin(), s.data.end());
            continue;
        }
        out.push_back({s.offset, s.data, s.flushes});
    }
    pc::detach_disks();
    // Writes of nothing but zeros into the data area, where no other write
    // goes, are the image files' contents: no judge reads them, so states
    // that differ only in them are judged once.
    dfix::Fs fs = d.fs();
    std::uint64_t data_start = (d.start + fs.cluster_sector(2)) * kSector;
    std::map<std::uint64_t, int> nonzero;   // sectors some write puts other bytes into
    for (const Write& w : out)
        for (std::size_t k = 0; k < w.data.size(); k += kSector)
            if (!std::all_of(w.data.begin() + static_cast<std::ptrdiff_t>(k),
                             w.data.begin() + static_cast<std::ptrdiff_t>(k + kSector), [](std::uint8_t b) { return b == 0; }))
                nonzero[w.offset + k] = 1;
    for (Write& w : out) {
        w.matters = w.offset < data_start;
        for (std::size_t k = 0; k < w.data.size() && !w.matters; k += kSector)
            if (nonzero.count(w.offset + k) || !std::all_of(w.data.begin() + static_cast<std::ptrdiff_t>(k),
                                                             w.data.begin() + static_cast<std::ptrdiff_t>(k + kSector),
                                                             [](std::uint8_t b) { return b == 0; }))
                w.matters = true;
    }
    return out;
}

std::vector<std::vector<std::size_t>> crash_states(const std::vector<Write>& w, unsigned seed) {
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t n = 0; n <= w.size(); ++n) {
        std::vector<std::size_t> s(n);
        for (std::size_t i = 0; i < n; ++i) s[i] = i;
        out.push_back(s);
    }
    std::mt19937 random(seed);
    for (std::size_t from = 0; from < w.size();) {
        std::size_t to = from;
        while (to < w.size() && w[to].interval == w[from].interval) ++to;
        std::vector<std::size_t> before(from);
        for (std::size_t i = 0; i < from; ++i) before[i] = i;
        auto with = [&](auto keep) {
            std::vector<std::size_t> s = before;
            for (std::size_t i = from; i < to; ++i)
                if (keep(i)) s.push_back(i);
            out.push_back(s);
        };
        if (to - from > 1)
            for (std::size_t x = from; x < to; ++x) {
                with([&](std::size_t i) { return i != x; });
                with([&](std::size_t i) { return i == x; });
            }
        for (int r = 0; r < 16 && to - from > 2; ++r) with([&](std::size_t) { return random() % 2 == 0; });
        from = to;
    }
    return out;
}

}  // namespace crashfix

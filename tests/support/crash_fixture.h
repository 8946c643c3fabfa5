// The states a power loss can leave a disk in during one run of the
// program: the run's host writes and flushes recorded in this process, every
// state built from them (the prefixes of the writes, and within each
// interval between two flushes, where the disk may take the writes in any
// order, each write dropped, each alone and random subsets), and each state
// written out as an image to be judged.
#pragma once

#include "tests/support/fat_disk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace crashfix {

using Disk = fixture::FatDisk;
using Bytes = std::vector<std::uint8_t>;

// One host write: sectors one after the other in one transfer, and the
// interval (flushes before it) it belongs to.
struct Write {
    std::uint64_t offset = 0;
    Bytes data;
    std::uint64_t interval = 0;
    bool matters = true;   // false: only zeros into sectors of file data
};

// The sectors a state reads differently from the first image, as a sparse
// file: the image before the run, then the chosen writes in their order.
class States {
public:
    States(const std::string& base, std::vector<Write> writes);
    // The state of the writes `chosen` (in their order) as the image `path`.
    void write(const std::vector<std::size_t>& chosen, const std::string& path) const;
    const std::vector<Write>& writes() const { return writes_; }

private:
    static void put(int fd, const Bytes& b, std::uint64_t at);
    std::uint64_t size_ = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> chunks_;
    std::vector<Write> writes_;
};

// Runs `keys` in this process on `img` as the program runs (flushing when it
// waits for a key and at its end), and gives back its writes.
std::vector<Write> record(const Disk& d, const std::string& keys);

// Every state as the writes it holds: the prefixes, then per interval each
// write dropped, each alone, and random subsets, over the intervals before.
std::vector<std::vector<std::size_t>> crash_states(const std::vector<Write>& w, unsigned seed);

}  // namespace crashfix

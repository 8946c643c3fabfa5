// The plain containers: a raw host file, memory, and the overlay in memory;
// the one path of every host write.
#include "platform/disks/blocks.h"
#include "platform/disks/disk_internal.h"
#include "platform/machine/machine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unistd.h>

namespace pc {

namespace {

long g_host_writes_left = -1;   // negative: no limit
std::vector<int> g_unflushed;   // files written to since their last flush

// A run of single-sector reads, one after the other (a FAT read a sector at
// a time, as DOS programs read it), is served from one read of the sectors
// ahead; any other read or any write forgets them, and so does a pause of
// 20 ms: what is served is what the file held a moment before. A transfer
// announced by expect is read whole into its buffer, and its parts, asked
// for in order and into their places there, are then found in place.
class RawBlocks : public BlockDevice {
public:
    RawBlocks(int fd, std::uint64_t sectors) : fd_(fd), sectors_(sectors) {}
    std::uint64_t sectors() const override { return sectors_; }
    void expect(std::uint64_t lba, std::uint32_t count, void* into) override {
        part_ = nullptr;
        if (count < 2 || lba + count > sectors_ || !read_all(fd_, into, std::size_t{count} * kSector, lba * kSector))
            return;
        part_ = static_cast<std::uint8_t*>(into);
        part_lba_ = lba;
        part_end_ = lba + count;
    }
    bool read(std::uint64_t lba, std::uint32_t count, void* buf) override {
        if (part_) {
            // The next part, into its place: it is there already.
            bool next = lba == part_lba_ && lba + count <= part_end_ && buf == part_;
            part_ = next && lba + count < part_end_ ? part_ + std::size_t{count} * kSector : nullptr;
            part_lba_ = lba + count;
            if (next) return true;
        }
        bool sequential = count == 1 && lba == next_;
        if (!sequential) forget();
        next_ = lba + count;
        if (!sequential) return read_all(fd_, buf, std::size_t{count} * kSector, lba * kSector);
        auto now = std::chrono::steady_clock::now();
        if (!(held_ > 0 && lba >= first_ && lba < first_ + held_ && now - read_at_ < kFresh)) {
            held_ = 0;
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kAhead, sectors_ - lba));
            ahead_.resize(std::size_t{kAhead} * kSector);
            if (!read_all(fd_, ahead_.data(), std::size_t{n} * kSector, lba * kSector))
                return read_all(fd_, buf, kSector, lba * kSector);
            first_ = lba;
            held_ = n;
            read_at_ = now;
        }
        std::memcpy(buf, ahead_.data() + (lba - first_) * kSector, kSector);
        return true;
    }
    bool write(std::uint64_t lba, std::uint32_t count, const void* buf) override {
        forget();
        return host_write(fd_, buf, std::size_t{count} * kSector, lba * kSector);
    }
    void forget() override {
        held_ = 0;
        next_ = kNoSector;
        part_ = nullptr;
    }

private:
    static constexpr std::uint32_t kAhead = 64;   // sectors read ahead: 32 KB
    static constexpr std::uint64_t kNoSector = ~std::uint64_t{0};
    static constexpr std::chrono::milliseconds kFresh{20};
    int fd_;
    std::uint64_t sectors_;
    std::vector<std::uint8_t> ahead_;
    std::uint64_t first_ = 0, next_ = kNoSector;
    std::uint32_t held_ = 0;
    std::chrono::steady_clock::time_point read_at_{};
    // The announced transfer: where its next part goes, and its sectors.
    std::uint8_t* part_ = nullptr;
    std::uint64_t part_lba_ = 0, part_end_ = 0;
};

class MemoryBlocks : public BlockDevice {
public:
    explicit MemoryBlocks(std::uint64_t sectors) : bytes_(sectors * kSector, 0) {}
    std::uint64_t sectors() const override { return bytes_.size() / kSector; }
    bool read(std::uint64_t lba, std::uint32_t count, void* buf) override {
        std::memcpy(buf, bytes_.data() + lba * kSector, std::size_t{count} * kSector);
        return true;
    }
    bool write(std::uint64_t lba, std::uint32_t count, const void* buf) override {
        std::memcpy(bytes_.data() + lba * kSector, buf, std::size_t{count} * kSector);
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

const SectorNames* g_overlay_names = nullptr;

class OverlayBlocks : public BlockDevice {
public:
    explicit OverlayBlocks(std::unique_ptr<BlockDevice> below) : below_(std::move(below)) {}
    std::uint64_t sectors() const override { return below_->sectors(); }
    void forget() override { below_->forget(); }
    // Only a transfer that no sector written here lies in is the disk's below.
    void expect(std::uint64_t lba, std::uint32_t count, void* into) override {
        bool below_only = true;
        for (std::uint32_t i = 0; i < count && below_only && !written_.empty(); ++i) below_only = !written_.count(lba + i);
        below_->expect(lba, below_only ? count : 0, into);
    }
    bool read(std::uint64_t lba, std::uint32_t count, void* buf) override {
        auto p = static_cast<std::uint8_t*>(buf);
        // Runs of sectors not written here come from below in one read.
        std::uint32_t i = 0;
        while (i < count) {
            auto hit = written_.find(lba + i);
            if (hit != written_.end()) {
                std::uint8_t* out = p + std::size_t{i} * kSector;
                if (hit->second.named) names_->make(hit->second.value, out);
                else std::memcpy(out, sector(hit->second.value), kSector);
                ++i;
                continue;
            }
            std::uint32_t n = 1;
            while (i + n < count && !written_.count(lba + i + n)) ++n;
            if (!below_->read(lba + i, n, p + std::size_t{i} * kSector)) return false;
            i += n;
        }
        return true;
    }
    bool write(std::uint64_t lba, std::uint32_t count, const void* buf) override {
        auto p = static_cast<const std::uint8_t*>(buf);
        std::uint8_t made[kSector];
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* data = p + std::size_t{i} * kSector;
            Kept& k = written_[lba + i];
            std::uint64_t name = 0;
            const SectorNames* names = g_overlay_names;
            if (names && (!names_ || names_ == names) && names->name(data, name) &&
                (names->make(name, made), std::memcmp(made, data, kSector) == 0)) {
                // A place it had in the blocks is lost: names are for sectors
                // written once.
                names_ = names;
                k = {true, name};
                continue;
            }
            if (k.named || k.value == kNone) {
                // Sectors are kept in blocks of 256, so that a long write does
                // not cost an allocation a sector.
                if (used_ % kPerBlock == 0) blocks_.emplace_back(new std::uint8_t[kPerBlock * kSector]);
                k = {false, used_++};
            }
            std::memcpy(sector(k.value), data, kSector);
        }
        return true;
    }

private:
    static constexpr std::size_t kPerBlock = 256;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    // A sector written: its name (SectorNames), or its place in the blocks.
    struct Kept {
        bool named = false;
        std::uint64_t value = kNone;
    };
    std::uint8_t* sector(std::uint64_t index) { return blocks_[index / kPerBlock].get() + index % kPerBlock * kSector; }
    std::unique_ptr<BlockDevice> below_;
    const SectorNames* names_ = nullptr;   // what makes the named sectors
    std::unordered_map<std::uint64_t, Kept> written_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::size_t used_ = 0;
};

}  // namespace

std::unique_ptr<BlockDevice> raw_blocks(int fd, std::uint64_t sectors) {
    return std::make_unique<RawBlocks>(fd, sectors);
}

std::unique_ptr<BlockDevice> memory_blocks(std::uint64_t sectors) { return std::make_unique<MemoryBlocks>(sectors); }

void set_overlay_names(const SectorNames* names) { g_overlay_names = names; }

std::unique_ptr<BlockDevice> overlay_blocks(std::unique_ptr<BlockDevice> below) {
    return std::make_unique<OverlayBlocks>(std::move(below));
}

bool host_write(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
    if (g_host_writes_left == 0) return false;
    if (g_host_writes_left > 0) --g_host_writes_left;
    if (std::find(g_unflushed.begin(), g_unflushed.end(), fd) == g_unflushed.end()) g_unflushed.push_back(fd);
    hold_ending_signals();   // until the writes are done (machine.h)
    return write_all(fd, buf, n, offset);
}

bool flush_host_writes(int fd) {
    auto at = std::find(g_unflushed.begin(), g_unflushed.end(), fd);
    if (at == g_unflushed.end()) return true;
    // A file that cannot be synchronised (EINVAL: no such device) has no
    // later state to reach.
    if (::fdatasync(fd) != 0 && errno != EINVAL) return false;
    g_unflushed.erase(at);
    return true;
}

void stop_host_writes_after(long n) { g_host_writes_left = n; }

}  // namespace pc

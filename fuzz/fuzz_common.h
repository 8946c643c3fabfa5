// What the fuzz harnesses share: a scratch file per process, a front end for
// key scripts, the state a run leaves in the machine and the library, and
// the little-endian fields of the on-disk structures.
//
// Every harness is a header with `run_one(data, size)`, which returns "" when
// every check held and else what failed, and `seeds()`, the inputs to start
// from; fuzz/fuzz_main.h makes a libFuzzer target of it, and
// tests/fuzz_inputs_test.cpp replays its seeds and its kept inputs in
// fuzz/regressions/<target>/.
#pragma once

#include "disk/disk.h"
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzzing {

using Bytes = std::vector<std::uint8_t>;

// A file of this process for `what` in $TMPDIR (or /tmp).
inline std::string scratch(const std::string& what) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/zem-fuzz-" + what + "-" + std::to_string(::getpid());
}

inline bool write_file(const std::string& path, const Bytes& data, std::uint64_t size = 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size > data.size() ? size : data.size())) == 0;
    for (std::size_t at = 0; ok && at < data.size();) {
        ssize_t n = ::pwrite(fd, data.data() + at, data.size() - at, static_cast<off_t>(at));
        ok = n > 0;
        at += ok ? static_cast<std::size_t>(n) : 0;
    }
    return ::close(fd) == 0 && ok;
}

inline Bytes read_file(const std::string& path) {
    Bytes out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// `n` bytes of a file from `offset` (fewer at its end).
inline Bytes read_part(const std::string& path, std::uint64_t offset, std::size_t n) {
    Bytes out(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, out.data(), n, static_cast<off_t>(offset));
    if (fd >= 0) ::close(fd);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

inline std::uint64_t file_size(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
inline std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The machine hands out the script's keys; when the program waits for a key
// the script cannot give, the run ends (pc::ScriptEnd). Nothing sleeps.
class ScriptFront : public pc::FrontEnd {
public:
    void wait(pc::Wait how) override {
        pc::Machine& m = pc::machine();
        bool waiting = how == pc::Wait::KeyWait || (how == pc::Wait::KeyPoll && m.empty_polls >= 2);
        if (waiting && !m.key_waiting()) throw pc::ScriptEnd{};
    }
};

// A file of the emulated DOS read whole into `out`; false when it cannot be
// opened or read.
inline bool read_whole(const std::string& path, Bytes& out) {
    DosFile* f = dos_fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    std::uint8_t buf[4096];
    for (std::size_t n; (n = dos_fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    return dos_fclose(f) == 0;
}

// Answers every message with Enter: at once when the program waits for a
// key, at the second empty poll in a row when it polls (the first one is the
// discarding of keys typed ahead).
class EnterFront : public pc::FrontEnd {
public:
    void wait(pc::Wait how) override {
        if (how == pc::Wait::Idle) return;
        if (how == pc::Wait::KeyPoll && ++polls_ < 2) return;
        polls_ = 0;
        pc::machine().push_key(pc::key_for_char(13));
    }

private:
    int polls_ = 0;
};

// The library's tables point into a far heap that the end of a program gave
// back (or that the caller released): forget them, so that the next run
// starts as a fresh program does.
inline void forget_library_tables() {
    fat_table = nullptr;
    fat_jump_ = nullptr;
    fat_rank_ = nullptr;
    sub = nullptr;
    sub_count = 0;
    bof_chart = nullptr;
}

// The blocks the library's tables hold.
inline int library_blocks() { return (fat_table != nullptr) + (fat_jump_ != nullptr) + (fat_rank_ != nullptr) + (sub != nullptr); }

// The machine as a fresh process has it, for the next input.
inline void reset_machine() {
    pc::detach_disks();
    pc::clear_faults();
    pc::Machine& m = pc::machine();
    m.keys.clear();
    m.script.clear();
    m.script_mode = false;
    m.pending_scan = -1;
    m.empty_polls = 0;
    m.stdout_text.clear();
    m.console_out.clear();
    m.records.clear();
    m.recording = false;
    m.dos_major = 6;
    m.dos_minor = 22;
    m.resident_zem = m.resident_print = false;
    m.set_memory_kb(640);
    m.heap_used = 0;
    m.heap_live = 0;
    m.heap_fail_at = 0;
    m.heap_fail_persistent = false;
    m.vectors[0x13] = pc::bios_disk;
    m.vectors[0x24] = pc::dos_critical;
    m.vectors[0x2F] = pc::dos_multiplex;
    m.front = nullptr;
    // A frozen clock moves on by itself when it is polled: waits on the
    // tick count end at once.
    m.freeze_clock(0);
}

}  // namespace fuzzing

#include "tests/support/sweep_fixture.h"

#include "app/app.h"
#include "disk/disk.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace sweep {

namespace {

using fixture::quote;

// The child's results travel through a file: numbers, then strings and
// byte strings with their lengths in front.
struct Out {
    std::string buf;
    // Eight bytes in the machine's own byte order, which is enough because writer and reader are
    // the same program.
    void num(std::uint64_t v) { buf.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void str(const std::string& s) {
        num(s.size());
        buf += s;
    }
};
struct In {
    std::string buf;
    std::size_t at = 0;
    std::uint64_t num() {
        std::uint64_t v = 0;
        // Past the end a number reads as 0 and a string as empty, and the position still moves on,
        // so counts missing from a short file end their loops at once.
        if (at + sizeof v <= buf.size()) std::memcpy(&v, buf.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string str() {
        std::size_t n = num();
        std::string s = at + n <= buf.size() ? buf.substr(at, n) : "";
        at += n;
        return s;
    }
};

std::string screen_now() {
    std::string s;
    for (int row = 0; row < 25; ++row) s += fixture::row_text(row) + "\n";
    return s;
}

// Gives the script's keys, then answers with Esc (or Enter to a drive that
// is not ready, when retrying); notes the screen before each key.
class Answers : public pc::FrontEnd {
public:
    Answers(const std::string& keys, bool retry, std::vector<std::string>& screens) : retry_(retry), screens_(screens) {
        std::string error;
        pc::parse_key_script(keys, script_, error);
    }
    void wait(pc::Wait how) override {
        pc::Machine& m = pc::machine();
        // A single empty poll may come from a program that is busy, so a poll counts as waiting
        // from the second empty one on.
        bool waiting = how == pc::Wait::KeyWait || (how == pc::Wait::KeyPoll && m.empty_polls >= 2);
        if (!waiting || m.key_waiting()) return;
        std::string s = screen_now();
        screens_.push_back(s);
        if (next_ < script_.size()) {
            m.push_key(script_[next_++]);
            return;
        }
        // Up to 200 answers follow the script; the next wait ends the run, so a prompt that
        // returns after every Esc or Enter cannot go on for ever.
        if (++answers_ > 200) throw pc::ScriptEnd{};   // it keeps asking: a loop
        bool question = s.find("Retry or Press ESC") != std::string::npos;
        m.push_key(pc::key_for_char(retry_ && question ? 13 : 27));
    }

private:
    bool retry_;
    std::vector<std::string>& screens_;
    std::vector<pc::KeyEvent> script_;
    std::size_t next_ = 0;
    int answers_ = 0;
};

Run in_child(const std::string& image, const Options& o) {
    Run r;
    pc::Machine& m = pc::machine();
    m.memory_kb = kMemoryKb;
    m.freeze_clock(0);   // a polled frozen clock moves on by itself: waits end at once
    std::string error;
    if (!pc::attach_image(image, {}, error)) {
        r.failure = error;
        return r;
    }
    if (!o.cwd.empty() && !pc::set_current_directory(o.cwd, error)) {
        r.failure = error;
        return r;
    }
    if (o.log_reads) pc::start_read_log();
    if (o.log_writes) pc::start_write_log();
    m.heap_logging = o.log_heap;
    m.heap_log.clear();
    std::uint64_t attempts = pc::sector_write_attempts();
    if (o.before) o.before();
    Answers front(o.keys, o.retry, r.screens);
    m.front = &front;
    r.code = pc::run_program(dos_main);
    m.front = nullptr;
    r.live_at_end = m.heap_live_at_end;
    r.tables = (fat_table != nullptr) + (fat_jump_ != nullptr) + (fat_rank_ != nullptr) + (sub != nullptr);
    r.screens.push_back(screen_now());
    r.allocations = m.heap_log;
    if (o.log_reads) r.reads = pc::read_log();
    if (o.log_writes) r.writes = pc::write_log();
    r.write_attempts = pc::sector_write_attempts() - attempts;
    pc::detach_disks();
    return r;
}

}  // namespace

std::string Disk::m() const { return fixture::mtools_image(path, start); }

Disk make_disk(const std::string& dir, bool save_dir, int save_files) {
    Disk d;
    d.path = dir + "/sweep.img";
    fixture::MkfsSpec s;
    s.kb = 2048;
    s.fat = 12;
    s.cluster = 4;
    s.root_entries = 64;
    s.label = "SWEEP";
    EXPECT_TRUE(fixture::make_image(d.path, s));
    if (save_dir) {
        EXPECT_EQ(fixture::mtools("mmd -i " + quote(d.m()) + " ::/SAVE"), 0);
    }
    // Needs save_dir, since the files go into SAVE. Being empty, they use up directory entries
    // there but no clusters of their own.
    if (save_files > 0) {
        std::string files;
        for (int i = 0; i < save_files; ++i) {
            std::string f = dir + "/F" + std::to_string(i);
            fixture::write_file(f, {});
            files += " " + quote(f);
        }
        EXPECT_EQ(fixture::mtools("mcopy -i " + quote(d.m()) + files + " ::/SAVE"), 0);
    }
    return d;
}

Disk copy_of(const Disk& d, const std::string& dir, const std::string& name) {
    // Copies the layout values with the struct; the path alone changes, so m() of the copy finds
    // the same partition.
    Disk c = d;
    c.path = dir + "/" + name;
    fixture::write_file(c.path, fixture::whole_file(d.path));
    return c;
}

Run run(const std::string& image, const Options& o) {
    // The name comes from the image, so two runs at the same time need two images.
    std::string result = image + ".run";
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(120);   // a run that hangs ends here
        Run r = in_child(image, o);
        Out out;
        // Widened with its sign, so that -1 travels as 64 one bits and the casts in the parent
        // give -1 again.
        out.num(static_cast<std::uint64_t>(static_cast<std::int64_t>(r.code)));
        out.num(static_cast<std::uint64_t>(r.live_at_end));
        out.num(static_cast<std::uint64_t>(r.tables));
        out.num(r.write_attempts);
        out.str(r.failure);
        out.num(r.screens.size());
        for (const std::string& s : r.screens) out.str(s);
        out.num(r.allocations.size());
        for (unsigned long a : r.allocations) out.num(a);
        out.num(r.reads.size());
        for (const pc::SectorRead& x : r.reads) {
            out.str(x.image);
            out.num(x.lba);
            out.num(x.count);
            out.num(x.dos);
        }
        // The parent takes the fields back in exactly this order; a field added here needs its
        // counterpart there, at the same place.
        out.num(r.writes.size());
        for (const pc::SectorWrite& w : r.writes) {
            out.str(w.image);
            out.num(w.offset);
            out.str(std::string(w.data.begin(), w.data.end()));
        }
        FILE* f = std::fopen(result.c_str(), "wb");
        if (f) {
            std::fwrite(out.buf.data(), 1, out.buf.size(), f);
            std::fclose(f);
        }
        ::_exit(f ? 0 : 1);
    }
    Run r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        r.failure = "cannot run a child process";
        return r;
    }
    if (WIFSIGNALED(status)) {
        // A crash by signal 11 gives code -11, which keeps it apart from the time limit's kHung.
        // The child writes its results at its very end, so the screens and logs of such a run are
        // lost.
        r.code = WTERMSIG(status) == SIGALRM ? kHung : -WTERMSIG(status);
        r.failure = std::string("the run ended by signal ") + strsignal(WTERMSIG(status));
        return r;
    }
    auto bytes = fixture::whole_file(result);
    ::unlink(result.c_str());
    In in{std::string(bytes.begin(), bytes.end())};
    r.code = static_cast<int>(static_cast<std::int64_t>(in.num()));
    r.live_at_end = static_cast<int>(in.num());
    r.tables = static_cast<int>(in.num());
    r.write_attempts = in.num();
    r.failure = in.str();
    for (std::uint64_t n = in.num(); n > 0; --n) r.screens.push_back(in.str());
    for (std::uint64_t n = in.num(); n > 0; --n) r.allocations.push_back(static_cast<unsigned long>(in.num()));
    for (std::uint64_t n = in.num(); n > 0; --n) {
        pc::SectorRead x;
        x.image = in.str();
        x.lba = in.num();
        x.count = static_cast<std::uint32_t>(in.num());
        x.dos = in.num() != 0;
        r.reads.push_back(x);
    }
    for (std::uint64_t n = in.num(); n > 0; --n) {
        pc::SectorWrite w;
        w.image = in.str();
        w.offset = in.num();
        std::string data = in.str();
        w.data.assign(data.begin(), data.end());
        r.writes.push_back(std::move(w));
    }
    // Set after the fields are read, since reading failure from an empty buffer would wipe it.
    if (bytes.empty()) r.failure = "the child left no results";
    return r;
}

// Rows are 80 characters of UTF-8 with a line break after each, so a text that runs over two rows
// on the screen is not found in one piece.
bool Run::shows(const std::string& text) const {
    for (const std::string& s : screens)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

std::string Run::all_screens() const {
    std::string all;
    for (const std::string& s : screens) all += s + "--\n";
    return all;
}

std::string install_keys(bool two, const std::string& dir) {
    // A letter first: it answers the notice that ZEM.CFG is missing, and on
    // the form it only beeps, so that the keys after it find the form alike.
    std::string keys = "'x'";
    if (two) keys += " Down Enter '2' Enter";   // the count; the highlight goes on to the directory
    // With two files the Enter after the count has already moved the highlight; with one, Up goes
    // there. For two and C:\SAVE the result is 'x' Down Enter '2' Enter Enter 'C:\SAVE' Enter
    // Alt+I Enter.
    if (!dir.empty()) keys += std::string(two ? "" : " Up") + " Enter '" + dir + "' Enter";
    return keys + " Alt+I Enter";
}

std::string fsck_problems(const Disk& d, bool unequal_fats) {
    std::string report;
    fixture::fsck(d.path, d.start, &report);
    // Lists what may appear, so a line of an unknown kind counts as a problem and returns the
    // whole report. The last, empty alternative admits blank lines.
    static const std::regex allowed(
        R"(^(fsck\.fat .*|Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|Leaving filesystem unchanged\.|.*: \d+ files?, \d+/\d+ clusters|)$)");
    static const std::regex fats(R"(^(FATs differ but appear to be intact\.|  Using first FAT\.)$)");
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (!std::regex_match(line, allowed) && !(unequal_fats && std::regex_match(line, fats))) return report;
    return "";
}

std::optional<Bytes> file_of(const Disk& d, const std::string& dos) {
    // Removed first, so that a file left by an earlier call cannot be taken for this one. No value
    // means that mcopy failed; an empty file gives empty bytes.
    std::string host = d.path + ".out";
    ::unlink(host.c_str());
    if (fixture::mtools("mcopy -n -i " + quote(d.m()) + " " + quote("::" + dos) + " " + quote(host)) != 0)
        return std::nullopt;
    Bytes b = fixture::whole_file(host);
    ::unlink(host.c_str());
    return b;
}

bool has_file(const Disk& d, const std::string& dos) {
    return fixture::mtools("mdir -a -i " + quote(d.m()) + " " + quote("::" + dos) + " >/dev/null") == 0;
}

std::string cfg_problems(const Disk& d, const Bytes& cfg) {
    // Gives -1 when either byte lies beyond the end, a value no 16-bit word can have, so the
    // comparisons below fail for a short file.
    auto le16 = [&](std::size_t at) { return at + 1 < cfg.size() ? cfg[at] | cfg[at + 1] << 8 : -1; };
    if (cfg.size() <= kHeaderSize || le16(0) != static_cast<int>(cfg.size()))
        return "ZEM.CFG of " + std::to_string(cfg.size()) + " bytes says " + std::to_string(le16(0));
    int files = cfg[6] == 2 ? 2 : 1;
    std::size_t at = kHeaderSize;
    dfix::Fs fs = dfix::open_fs(d.path, d.start);
    for (int n = 1; n <= files; ++n) {
        std::string path(reinterpret_cast<const char*>(&cfg[n == 1 ? 7 : 47]));
        if (path.size() < 3 || path.compare(0, 3, "C:\\") != 0) return "map " + std::to_string(n) + " for " + path;
        // Drops the drive, so C:\SAVE\ZEM1.IMG becomes /SAVE/ZEM1.IMG for mtools.
        std::string dos = path.substr(2);
        std::replace(dos.begin(), dos.end(), '\\', '/');
        // The file's clusters as mshowfat lists them.
        std::string out;
        if (fixture::mtools("mshowfat -i " + quote(d.m()) + " " + quote("::" + dos), &out) != 0)
            return "mshowfat cannot find " + dos + ": " + out;
        std::vector<std::uint32_t> want;
        // Each cluster becomes its spc sectors, counted from the start of the disk because the map
        // addresses the disk and not the partition.
        for (std::uint32_t c : fixture::mshowfat_clusters(out))
            for (std::uint32_t s = 0; s < fs.spc; ++s) want.push_back(d.start + fs.cluster_sector(c) + s);
        if (want.size() != kFileSectors) return dos + " holds " + std::to_string(want.size()) + " sectors";
        int frags = le16(at);
        // A map is a count word and 6 bytes for each run. This check keeps the reads in the loop
        // inside cfg.
        if (frags < 0 || at + 2 + 6 * static_cast<std::size_t>(frags) > cfg.size()) return "map " + std::to_string(n) + " torn";
        std::vector<std::uint32_t> got;
        std::uint32_t covered = 0;
        for (int i = 0; i < frags; ++i) {
            std::size_t f = at + 2 + 6 * i;
            std::uint32_t cx = le16(f), dx = le16(f + 2), sectors = le16(f + 4);
            // The registers of a BIOS disk call: the top two bits of CL are bits 8 and 9 of the
            // cylinder. For cx 0x1241 and dx 0x0380 that is cylinder 0x112 = 274, sector 1, head
            // 3, drive 0x80, and below LBA (274 * 16 + 3) * 63 + 1 - 1 = 276381.
            std::uint32_t cyl = (cx >> 8) | (cx & 0xC0) << 2, sec = cx & 0x3F, head = dx >> 8;
            if ((dx & 0xFF) != 0x80) return "map " + std::to_string(n) + ": a run on another drive";
            // First and last sector must fall in the same block of 64. After 60 sectors a run of 4
            // ends at 63 and passes; a run of 8 would end at 67, in the next block.
            if (sectors == 0 || sectors > 64 || covered / 64 != (covered + sectors - 1) / 64)
                return "map " + std::to_string(n) + ": a run across 32 KB of the file";
            std::uint32_t lba = (cyl * 16 + head) * 63 + sec - 1;
            for (std::uint32_t k = 0; k < sectors; ++k) got.push_back(lba + k);
            covered += sectors;
        }
        // Compares sector by sector, so it does not matter how the map divides a contiguous
        // stretch into runs.
        if (got != want) return "map " + std::to_string(n) + " is not where " + dos + " lies";
        at += 2 + 6 * static_cast<std::size_t>(frags);
        // The header repeats the length of map 1, which is where map 2 begins: 3 runs make 2 + 6 *
        // 3 = 20 bytes.
        if (n == 1 && le16(89) != static_cast<int>(2 + 6 * frags)) return "f1_mapsize is not map 1's";
    }
    if (at != cfg.size()) return "ZEM.CFG holds more than its maps";
    return "";
}

// Built once, on the first call, from messages 2 to 13 without 9.
const std::vector<std::string>& install_errors() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int n = 2; n <= 13; ++n) {
            if (n == 9) continue;
            std::string s = err_msg[n];
            // Keeps the first line alone, because shows() could not match a message across padded
            // screen rows; a text without a line break stays whole.
            t.push_back(s.substr(0, s.find('\n')));
        }
        return t;
    }();
    return texts;
}

}  // namespace sweep

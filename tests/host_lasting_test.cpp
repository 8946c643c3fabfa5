// What a run leaves on the host is lasting and whole: the image is flushed
// before success is said, a new disk appears under its name only when it is
// complete, and the signals that end a run wait until the disk is consistent.
// Seen from outside, through strace and real signals.
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/sweep_fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <map>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fixture::quote;
using namespace std::chrono_literals;

// LeakSanitizer cannot work under ptrace: a sanitizer build traced by strace
// runs without it (the same runs untraced keep it).
const std::string kUntraceableLeaks = "env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0";

// The system calls of a run of zemsetup with `args` (quoted for sh), as
// strace -f records those named in `calls`; one line each, without the pid.
std::vector<std::string> traced(const std::string& args, const std::string& calls, const std::string& cwd,
                                int* code = nullptr) {
    std::string log = fixture::temp_dir() + "/trace";
    std::string out;
    int rc = fixture::shell("cd " + quote(cwd) + " && " + kUntraceableLeaks + " timeout -k 5 120 strace -f -qq -o " + quote(log) +
                                " -e trace=" + calls + " " + quote(ZEM_SETUP_EXE) + " " + args + " </dev/null >/dev/null",
                            &out);
    if (code) *code = rc;
    EXPECT_NE(rc, 127) << "strace is missing: " << out;
    std::vector<std::string> lines;
    std::istringstream in(fixture::read_text(log));
    for (std::string line; std::getline(in, line);) {
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) lines.push_back(line.substr(line.find_first_not_of(' ', sp)));
    }
    EXPECT_FALSE(lines.empty()) << out;
    return lines;
}

bool starts(const std::string& line, const std::string& call) { return line.rfind(call + "(", 0) == 0; }

// The indexes of the lines of a call.
std::vector<std::size_t> lines_of(const std::vector<std::string>& lines, const std::string& call) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts(lines[i], call)) at.push_back(i);
    return at;
}

// A run of zemsetup in a child process under strace -f, with strace's
// `inject` (a pwrite64 slowed, or failing), and signal `sig` sent to the
// program itself `after` its start (none when `sig` is 0).
struct Traced {
    int status = -1;     // as a shell reports it: the exit code, 128 + n after signal n, 124 when it hung
    bool exited = false; // the program called exit (a signal that waited), rather than dying of it
    std::string err;
};

Traced run_traced(const std::string& dir, const std::vector<std::string>& args, const std::string& inject, int sig = 0,
                  std::chrono::milliseconds after = {}) {
    std::string log = dir + "/strace.log", pid_file = dir + "/pid", err = dir + "/err";
    ::unlink(pid_file.c_str());
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log, "-e", "trace=pwrite64,exit_group", "-e", inject,
                                     "sh", "-c", "echo $$ >" + quote(pid_file) + "; exec \"$0\" \"$@\"", ZEM_SETUP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t child = ::fork();
    if (child == 0) {
        ::chdir(dir.c_str());
        int in = ::open("/dev/null", O_RDONLY), out = ::open("/dev/null", O_WRONLY),
            e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(e, 2);
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string no_leaks = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        ::setenv("ASAN_OPTIONS", no_leaks.c_str(), 1);   // as kUntraceableLeaks
        std::vector<char*> c;
        for (std::string& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execvp("strace", c.data());
        ::_exit(127);
    }
    Traced t;
    auto start = std::chrono::steady_clock::now();
    auto waited = [&] { return std::chrono::steady_clock::now() - start; };
    pid_t program = 0;
    int status = 0;
    bool done = false;
    bool sent = sig == 0;
    while (!done) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            done = true;
            break;
        }
        if (!program) {
            std::string text = fixture::read_text(pid_file);
            if (!text.empty() && text.back() == '\n') program = std::stoi(text);
        }
        if (program && !sent && waited() >= after) {
            ::kill(program, sig);
            sent = true;
        }
        if (waited() > std::chrono::seconds(120)) {   // a hang, not an answer
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            t.status = 124;
            return t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_NE(t.status, 127) << "strace is missing";
    t.exited = fixture::read_text(log).find("exit_group(") != std::string::npos;
    t.err = fixture::read_text(err);
    return t;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l.substr(0, 160) + "\n";
    return all;
}

}  // namespace

// A run that wrote flushes the image (fdatasync) after its last write and
// before it ends; a run that wrote nothing costs no flush. On a dynamic VHD
// each new block's footer, data and bitmap are flushed before the table
// entry that makes the block part of the disk (a 4-byte write), so that a
// power loss leaves a valid file.
TEST(Flush, TheImageIsFlushedBeforeTheRunEndsAndBeforeAVhdBlockIsLinked) {
    std::string dir = fixture::temp_dir();
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    // The VHD (of 2 MB blocks) gets a file of 3.6 MB first: the image file
    // then runs on into its third block, which is not allocated yet.
    std::string vhd = dir + "/d.vhd", raw = dir + "/v.img", fill = dir + "/fill.bin", out;
    fixture::write_file(fill, fixture::pattern((3 << 20) + (600 << 10), 1));
    ASSERT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", raw, "32M"}, &out), 0) << out;
    ASSERT_EQ(fixture::mtools("mcopy -i " + quote(fixture::mtools_image(raw, 63)) + " " + quote(fill) + " ::/FILL.DAT", &out), 0)
        << out;
    ASSERT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", raw, vhd}, &out), 0)
        << out;
    const std::string install = quote("Space Alt+I Enter Enter Esc");
    struct Case {
        const char* what;
        std::string image, keys;
        bool writes;
    } cases[] = {
        {"Install on a raw image", d.img, install, true},
        {"Install on a dynamic VHD", vhd, install, true},
        {"a run that only quits", d.img, quote("Esc"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        std::vector<std::string> t =
            traced("--disk " + quote(c.image) + " --keys " + c.keys, "pwrite64,fdatasync,exit_group", dir, &code);
        EXPECT_EQ(code, 0);
        std::vector<std::size_t> writes = lines_of(t, "pwrite64"), flushes = lines_of(t, "fdatasync");
        if (!c.writes) {
            EXPECT_TRUE(writes.empty() && flushes.empty()) << joined(t);
            continue;
        }
        ASSERT_FALSE(writes.empty());
        ASSERT_FALSE(flushes.empty()) << joined(t);
        EXPECT_GT(flushes.back(), writes.back()) << joined(t);
        EXPECT_NE(t[flushes.back()].find("= 0"), std::string::npos) << t[flushes.back()];
        int links = 0;
        for (std::size_t w : writes) {
            if (!std::regex_search(t[w], std::regex(", 4, \\d+\\) += 4$"))) continue;
            ++links;
            EXPECT_TRUE(starts(t[w - 1], "fdatasync")) << "no flush before the table entry:\n" << t[w - 1] << "\n" << t[w];
        }
        if (c.image == vhd) {
            EXPECT_GT(links, 0) << "no block was allocated:\n" << joined(t);
        }
    }
}

// --new-disk writes the disk under a name of its own in the same directory,
// flushes it, and then renames it into place without replacing anything:
// its name never stands for a half-made disk. A file of that name is left
// as it is.
TEST(Flush, ANewDiskIsWrittenAsideFlushedAndRenamedIntoPlace) {
    std::string dir = fixture::temp_dir();
    int code = -1;
    std::vector<std::string> t = traced("--new-disk n.img 64M", "openat,pwrite64,fdatasync,rename,renameat2,link",
                                        dir, &code);
    EXPECT_EQ(code, 0);
    std::smatch m;
    std::size_t open_at = t.size(), rename_at = t.size();
    std::string temp;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::regex_search(t[i], m, std::regex("^openat\\(AT_FDCWD, \"(\\.n\\.img\\.[A-Za-z0-9]{6})\", O_RDWR"))) {
            open_at = i;
            temp = m[1];
        }
        if (!temp.empty() && starts(t[i], "renameat2") && t[i].find("\"" + temp + "\", AT_FDCWD, \"n.img\"") != std::string::npos)
            rename_at = i;
        EXPECT_EQ(t[i].find("\"n.img\", O_"), std::string::npos) << "the final name was opened: " << t[i];
    }
    ASSERT_LT(open_at, t.size()) << joined(t);
    ASSERT_LT(rename_at, t.size()) << joined(t);
    std::vector<std::size_t> flushes = lines_of(t, "fdatasync"), writes = lines_of(t, "pwrite64");
    ASSERT_FALSE(flushes.empty());
    EXPECT_TRUE(flushes.front() > writes.back() && flushes.front() < rename_at) << joined(t);
    EXPECT_NE(t[rename_at].find("RENAME_NOREPLACE"), std::string::npos) << t[rename_at];
    std::string report;
    EXPECT_EQ(fixture::fsck(dir + "/n.img", 63, &report), 0) << report;
    EXPECT_EQ(fixture::run({"ls", "-A", dir}, &report), 0);
    EXPECT_EQ(report, "n.img\n") << "a temporary file was left";

    // Over an existing file: refused, the file untouched, nothing left beside it.
    ASSERT_EQ(fixture::shell("printf keep >" + quote(dir + "/k.img")), 0);
    EXPECT_EQ(fixture::shell("cd " + quote(dir) + " && " + quote(ZEM_SETUP_EXE) + " --new-disk k.img 8M", &report), 2);
    EXPECT_NE(report.find("k.img: the file exists"), std::string::npos) << report;
    EXPECT_EQ(fixture::read_text(dir + "/k.img"), "keep");
    EXPECT_EQ(fixture::run({"ls", "-A", dir}, &report), 0);
    EXPECT_EQ(report, "k.img\nn.img\n");
}

namespace {

// An Install of a 384 KB image file (256 KB of memory), which quits after it
// in any case (an error window takes a key).
std::vector<std::string> install_args(const std::string& image) {
    return {"--disk", image, "--memory", "256", "--keys", "Space Alt+I Enter Enter Esc Esc"};
}

// What a disk that a run left behind holds, in words, for the figures.
std::string what_is_left(const sweep::Disk& d) {
    bool image = sweep::has_file(d, "/ZEM1.IMG");
    std::optional<sweep::Bytes> cfg = sweep::file_of(d, "/ZEM.CFG");
    if (cfg && cfg->empty()) return image ? "the image file and an empty ZEM.CFG" : "an empty ZEM.CFG";
    if (cfg) return image ? "a whole Install" : "ZEM.CFG without its image file";
    return image ? "the image file without ZEM.CFG" : "nothing";
}

// What the program and its checks make of a disk a run was stopped on:
// ZEM.CFG is absent, empty or whole (--inspect finds every map matching its
// image file), never torn; and the advice of --inspect names Uninstall
// exactly when Install (tried on a copy) refuses with "Please Uninstall ZEM
// and start over".
void expect_consistent(const sweep::Disk& d, const std::string& dir) {
    std::optional<sweep::Bytes> cfg = sweep::file_of(d, "/ZEM.CFG");
    std::string inspect, install;
    int checked = fixture::run({ZEM_SETUP_EXE, "--disk", d.path, "--inspect"}, &inspect);
    if (cfg && !cfg->empty()) {
        EXPECT_EQ(checked, 0) << inspect;
    }
    sweep::Disk copy = sweep::copy_of(d, dir, "judge.img");
    fixture::shell(quote(ZEM_SETUP_EXE) + " --disk " + quote(copy.path) + " --memory 256 --keys " +
                       quote("Space Alt+I Enter Enter Esc Esc") + " </dev/null",
                   &install);
    bool refused = install.find("Please Uninstall ZEM and start over") != std::string::npos;
    bool advised = inspect.find("Uninstall") != std::string::npos;
    EXPECT_EQ(advised, refused) << "--inspect says:\n" << inspect << "Install says:\n" << install;
}

}  // namespace

// SIGTERM, SIGHUP, SIGINT and SIGQUIT at points of an Install whose every
// write is slowed by 50 ms: a signal that comes while the program writes
// waits until the writes under way are done (the program then exits itself
// with 128 + the signal and says so); one while nothing is written (before
// the first write) ends it at once. Either way the disk is clean for fsck.fat -n, and what --inspect
// advises is what Install then does. (A run that ends before its signal,
// on a slow machine, is counted and judged the same way.)
// One case per signal, so that the four run side by side.
class EndingSignals : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignals, WaitForTheWritesOfAnInstall) {
    const int sig = GetParam();
    std::string dir = fixture::temp_dir();
    sweep::Disk base = sweep::make_disk(dir);
    sweep::Bytes untouched = fixture::whole_file(base.path);
    std::mt19937 points(20261225 + sig);
    std::uniform_int_distribution<int> at(0, 1000);
    int runs = 0, held = 0, before = 0;
    std::map<std::string, int> left;
    {
        for (int k = 0; k < 3; ++k) {
            auto after = std::chrono::milliseconds(at(points));
            SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(after.count()) + " ms");
            sweep::Disk d = sweep::copy_of(base, dir, "run.img");
            Traced t = run_traced(dir, install_args(d.path), "inject=pwrite64:delay_enter=50ms", sig, after);
            ++runs;
            if (t.status == 0) {
                ++before;
            } else if (t.exited) {
                EXPECT_EQ(t.status, 128 + sig) << t.err;
                ++held;
                EXPECT_NE(t.err.find("once the writes under way were done"), std::string::npos) << t.err;
            } else {
                // It came while nothing was being written: before the first
                // write, or between two commands.
                EXPECT_EQ(t.status, 128 + sig) << t.err;
                if (what_is_left(d) == "nothing") {
                    EXPECT_EQ(fixture::whole_file(d.path), untouched);
                }
            }
            std::string report;
            EXPECT_EQ(fixture::fsck(d.path, d.start, &report), 0) << report;
            expect_consistent(d, dir);
            ++left[what_is_left(d)];
        }
    }
    EXPECT_GT(held, 0) << "no signal came while the program wrote";
    std::printf("signal runs: %d, %d of them held until the writes were done, %d ended before the signal; left:",
                runs, held, before);
    for (const auto& [what, n] : left) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignals, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// SIGKILL cannot wait: at points of a slowed Install it leaves at most lost
// clusters or FAT copies that differ, ZEM.CFG absent, empty or whole, and
// advice of --inspect that matches what Install then says.
TEST(Signals, AnInstallKilledAtRandomPointsLeavesADiskTheChecksDescribeAsInstallSeesIt) {
    std::string dir = fixture::temp_dir();
    sweep::Disk base = sweep::make_disk(dir);
    std::mt19937 points(1225);
    std::uniform_int_distribution<int> at(50, 1000);
    std::map<std::string, int> left;
    const int runs = 10;
    for (int k = 0; k < runs; ++k) {
        auto after = std::chrono::milliseconds(at(points));
        SCOPED_TRACE("SIGKILL after " + std::to_string(after.count()) + " ms");
        sweep::Disk d = sweep::copy_of(base, dir, "run.img");
        Traced t = run_traced(dir, install_args(d.path), "inject=pwrite64:delay_enter=50ms", SIGKILL, after);
        EXPECT_TRUE(t.status == 128 + SIGKILL || t.status == 0) << t.err;
        EXPECT_EQ(sweep::fsck_problems(d, true), "");
        expect_consistent(d, dir);
        ++left[what_is_left(d)];
    }
    std::printf("interrupted Installs (SIGKILL): %d; left:", runs);
    for (const auto& [what, n] : left) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
}

// The host's disk fills: every write of an Install fails in turn with
// ENOSPC, and every one after it. The Install reports an error window
// (exit status 5, its text on standard error), and the disk holds at most
// lost clusters or FAT copies that differ, with ZEM.CFG absent, empty or
// whole, and advice of --inspect that matches Install. The writes are
// shared out among three cases that run side by side.
class HostDiskFull : public ::testing::TestWithParam<int> {};

TEST_P(HostDiskFull, EveryWriteOfAnInstallFailingWithEnospcInTurn) {
    const int shard = GetParam(), shards = 3;
    std::string dir = fixture::temp_dir();
    sweep::Disk base = sweep::make_disk(dir);
    sweep::Disk clean = sweep::copy_of(base, dir, "clean.img");
    Traced good = run_traced(dir, install_args(clean.path), "trace=pwrite64");
    ASSERT_EQ(good.status, 0) << good.err;
    std::size_t writes = 0;
    {
        std::istringstream in(fixture::read_text(dir + "/strace.log"));
        for (std::string line; std::getline(in, line);) writes += line.find(" pwrite64(") != std::string::npos;
    }
    ASSERT_GT(writes, 10u);
    std::map<std::string, int> left;
    int steps = 0;
    for (std::size_t n = 1; n <= writes; ++n) {
        if (!sweep::mine(n, shard, shards)) continue;
        ++steps;
        SCOPED_TRACE("ENOSPC from write " + std::to_string(n) + " of " + std::to_string(writes));
        sweep::Disk d = sweep::copy_of(base, dir, "run.img");
        Traced t = run_traced(dir, install_args(d.path), "inject=pwrite64:error=ENOSPC:when=" + std::to_string(n) + "+");
        EXPECT_EQ(t.status, 5) << t.err;
        EXPECT_TRUE(t.err.find("zemsetup: Error ") != std::string::npos) << t.err;
        EXPECT_EQ(sweep::fsck_problems(d, true), "");
        expect_consistent(d, dir);
        ++left[what_is_left(d)];
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("ENOSPC steps, shard %d of %d: %d of %zu writes; left:", shard + 1, shards, steps, writes);
    for (const auto& [what, n] : left) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Shards, HostDiskFull, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param + 1) + "of3";
                         });

// In a real terminal: SIGTERM while an Install writes (each write slowed by
// 50 ms) waits for the writes, then the terminal is given back and the run
// ends with 143; the disk is clean.
TEST(Signals, ATermDuringAnInstallInATerminalWaitsAndGivesTheTerminalBack) {
    ASSERT_TRUE(tmuxfix::have_tool("tmux")) << "tmux is needed for this test and is missing";
    std::string dir = fixture::temp_dir();
    sweep::Disk d = sweep::make_disk(dir);
    tmuxfix::Tmux t;
    t.start({"sh", "-c",
             kUntraceableLeaks + " TERM=tmux-256color LANG=C.UTF-8 strace -f -qq -o /dev/null -e trace=pwrite64 "
             "-e inject=pwrite64:delay_enter=50ms sh -c 'echo $$ >pid; exec \"$0\" \"$@\"' " +
                 quote(ZEM_SETUP_EXE) + " --disk " + quote(d.path) +
                 " --memory 256; echo \"exit=$?\"; export PS1='zem$ '; exec sh -i"},
            dir);
    ASSERT_TRUE(t.wait_past_geometry("found in this directory")) << t.capture();
    t.keys({"Space"});
    ASSERT_TRUE(t.wait_for_text("Arrow keys select, Enter to edit")) << t.capture();
    t.keys({"M-i"});
    ASSERT_TRUE(t.wait_for_text("ESC = exit, Enter = continue")) << t.capture();
    struct stat before{};
    ASSERT_EQ(::stat(d.path.c_str(), &before), 0);
    t.keys({"Enter"});
    // The signal goes once the first write has reached the image (the
    // writes go on for about two seconds from there; the screen shows the
    // Install's window only when they are done).
    auto written = [&] {
        struct stat now{};
        return ::stat(d.path.c_str(), &now) == 0 && (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                                       now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    };
    for (auto end = std::chrono::steady_clock::now() + 20s; !written() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(written());
    int pid = std::atoi(fixture::read_text(dir + "/pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(t.wait_for_text("exit=143", 60s)) << t.capture();
    EXPECT_NE(t.capture().find("ended by SIGTERM"), std::string::npos) << t.capture();
    tmuxfix::expect_shell_works(t);
    std::string report;
    EXPECT_EQ(fixture::fsck(d.path, d.start, &report), 0) << report;
}

// The program's dealings with the host as a user meets them, from outside:
// output that is lost, input that is unbounded or unsafe, and what a headless
// run tells a script.
#include "tests/support/app_fixture.h"
#include "tests/support/fat_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/tmux_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tmuxfix::quote;

struct Outcome {
    int code = -1;   // the exit status as sh reports it (128 + n after signal n)
    std::string err;
};

// Runs zemsetup with `args` (already quoted for sh) and the redirections in
// `redirect`; standard error goes to a file unless `redirect` sends it
// elsewhere.
Outcome zemsetup(const std::string& args, const std::string& redirect = ">/dev/null", const std::string& cwd = "") {
    std::string dir = fixture::temp_dir();
    std::string err = dir + "/err";
    std::string cmd = "sh -c " + quote((cwd.empty() ? "" : "cd " + quote(cwd) + " && ") + quote(ZEM_SETUP_EXE) + " " +
                                       args + " 2>" + quote(err) + " " + redirect + " </dev/null; echo \"rc=$?\"");
    std::string out;
    fixture::shell(cmd, &out);
    Outcome o;
    std::size_t at = out.rfind("rc=");
    if (at != std::string::npos) o.code = std::stoi(out.substr(at + 3));
    o.err = fixture::read_text(err);
    return o;
}

// A disk after an Install: every check passes on it.
fixture::FatDisk installed_disk() {
    fixture::FatDisk d = fixture::make_fat_disk(16 * 1024, 4);
    fixture::SetupRun r = fixture::run_setup({"--disk", d.img}, "Space Alt+I Enter Enter Esc");
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
}

}  // namespace

// Output that does not reach its file is a failure (exit 2) with a message,
// never a success with a truncated result: /dev/full, a closed standard
// output, and standard error lost too.
TEST(LostOutput, IsAnErrorWithExitStatus2) {
    fixture::FatDisk d = installed_disk();
    std::string disk = "--disk " + quote(d.img);
    struct Case {
        const char* what;
        std::string args, redirect;
        bool said;   // the message reaches standard error
    } cases[] = {
        {"--help into /dev/full", "--help", ">/dev/full", true},
        {"--version with standard output closed", "--version", ">&-", true},
        {"--inspect into /dev/full", disk + " --inspect", ">/dev/full", true},
        {"--inspect --json into /dev/full", disk + " --inspect --json", ">/dev/full", true},
        {"--verify into /dev/full", disk + " --verify", ">/dev/full", true},
        {"a headless run with standard error into /dev/full", disk + " --keys Esc", ">/dev/null 2>/dev/full", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome good = zemsetup(c.args);
        EXPECT_EQ(good.code, 0) << good.err;
        Outcome lost = zemsetup(c.args, c.redirect);
        EXPECT_EQ(lost.code, 2) << lost.err;
        if (c.said) {
            EXPECT_NE(lost.err.find("zemsetup: write error on standard output: "), std::string::npos) << lost.err;
        }
    }
}

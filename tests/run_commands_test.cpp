// The functions every test runs its commands with. shell() runs a command of
// plain words without a shell, so its reading of the words must be the
// shell's own; quote() must carry any path through sh; run() and run_apart()
// must give the program its arguments as they are and report its end as sh
// does. A fault here would change what every other test runs.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kAwkwardWords = {
    "plain", "it's", "''", "a b", "two  spaces", "$HOME", "`id`", "back\\slash", "new\nline",
    "", "*", "-n", "x=1", "semi;colon", "tab\there", "\"double\"",
};

TEST(RunCommands, AQuotedWordReachesTheProgramAsItWasWithAndWithoutAShell) {
    for (const std::string& w : kAwkwardWords) {
        std::string want = "[" + w + "]", plain, through_sh, direct;
        // Plain words: run without a shell. With a pipe: run by sh itself.
        EXPECT_EQ(fixture::shell("printf '[%s]' " + fixture::quote(w), &plain), 0) << w;
        EXPECT_EQ(fixture::shell("printf '[%s]' " + fixture::quote(w) + " | cat", &through_sh), 0) << w;
        EXPECT_EQ(fixture::run({"printf", "[%s]", w}, &direct), 0) << w;
        EXPECT_EQ(plain, want);
        EXPECT_EQ(through_sh, want);
        EXPECT_EQ(direct, want);
    }
    // Assignments before the program are its environment, as in sh.
    std::string out;
    EXPECT_EQ(fixture::shell("ZEM_QUOTED_WORD=" + fixture::quote("it's here") + " printenv ZEM_QUOTED_WORD", &out), 0);
    EXPECT_EQ(out, "it's here\n");
}

TEST(RunCommands, TheEndOfAProgramIsReportedAsShReportsIt) {
    const struct {
        std::vector<std::string> argv;
        int status;
        const char* out;
    } cases[] = {
        {{"sh", "-c", "echo said; exit 3"}, 3, "said\n"},
        {{"sh", "-c", "echo to-errors >&2"}, 0, "to-errors\n"},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
        {{"zem-no-such-program"}, 127, nullptr},
        {{"cat"}, 0, ""},   // its input is /dev/null: it ends at once
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(fixture::run(c.argv, &out), c.status) << c.argv[0] << " " << c.argv.back();
        if (c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
    std::string out;
    EXPECT_EQ(fixture::shell("zem-no-such-program", &out), 127);
    EXPECT_EQ(fixture::shell("zem-no-such-program | cat", &out), 0) << "the status is the pipe's last program's";
    EXPECT_FALSE(fixture::have_tool("zem-no-such-program"));
    EXPECT_TRUE(fixture::have_tool("sh"));
}

TEST(RunCommands, RunApartKeepsTheOutputAndTheErrorsApartInTheDirectoryGiven) {
    std::string dir = fixture::temp_dir();
    fixture::Ran r = fixture::run_apart({"sh", "-c", "echo out; echo err >&2; pwd; exit 2"}, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "out\n" + dir + "\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(fixture::run_apart({"zem-no-such-program"}).code, 127);
}

}  // namespace

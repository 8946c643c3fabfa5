// The usual headless command line (--disk and --keys alone) is read without
// building the option parser: where it is taken that way, it must give what
// the parser gives, and every other command line must be left to the parser.
#include "host/options.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
    bool ok = false;
    front::Options opt;
    std::string error;
};

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

TEST(HostPlainRun, TakesOnlyDiskAndKeysAndReadsThemAsTheParserDoes) {
    struct Case {
        std::vector<std::string> args;   // after the program's name
        bool plain;                      // read without the parser
    };
    const Case cases[] = {
        {{}, true},
        {{"--disk", "c.img", "--keys", "Space Alt+I Enter Enter Esc"}, true},
        // The order of the disks, a geometry after the name, two scripts one after the other.
        {{"--keys", "Esc", "--disk", "c.img,520/128/63", "--disk", "d.vhd"}, true},
        {{"--keys", "Down 'C:\\ZEM' Enter", "--keys", "Alt+Q", "--disk", "c.img"}, true},
        // Anything else is the parser's, its refusals included.
        {{"--keys", "Space Alt-I"}, false},
        {{"--keys", "'abc"}, false},
        {{"--keys", ""}, false},
        {{"--disk=c.img"}, false},
        {{"--disk"}, false},
        {{"--disk", "c.img", "--keys"}, false},
        {{"--disk", "-c.img"}, false},
        {{"--disk", "c.img", "--inspect"}, false},
        {{"--disk", "c.img", "--memory", "512", "--keys", "Esc"}, false},
        {{"--floppy", "a.img", "--keys", "Esc"}, false},
        {{"c.img"}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE("zemsetup" + shown);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "zemsetup");
        std::vector<char*> argv = argv_of(args);
        const int argc = static_cast<int>(args.size());

        front::Options plain;
        plain.memory_kb = 123;   // what it does not read stays as it was
        ASSERT_EQ(front::parse_plain_run(argc, argv.data(), plain), c.plain);
        Parsed full;
        full.ok = front::parse_options_in_full(argc, argv.data(), full.opt, full.error);
        Parsed chosen;
        chosen.ok = front::parse_options(argc, argv.data(), chosen.opt, chosen.error);
        EXPECT_EQ(chosen.ok, full.ok);
        EXPECT_EQ(chosen.error, full.error);
        EXPECT_EQ(chosen.opt.disks, full.opt.disks);
        EXPECT_EQ(chosen.opt.keys, full.opt.keys);
        EXPECT_EQ(chosen.opt.have_keys, full.opt.have_keys);
        EXPECT_EQ(plain.memory_kb, 123);
        if (!c.plain) {
            EXPECT_TRUE(plain.disks.empty());
            EXPECT_FALSE(plain.have_keys);
            continue;
        }
        EXPECT_TRUE(full.ok) << full.error;
        EXPECT_EQ(plain.disks, full.opt.disks);
        EXPECT_EQ(plain.keys, full.opt.keys);
        EXPECT_EQ(plain.have_keys, full.opt.have_keys);
    }
}

// cmake --install into a prefix of its own: the program, a manual page that
// man renders with every option of --help, and a bash completion that
// bash-completion finds under the prefix and that offers the options, the
// emulator targets and disk images.
#include "platform/disks/targets.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using fixture::quote;

// The build installed into a new prefix.
std::string install() {
    std::string prefix = fixture::temp_dir() + "/prefix", out;
    int status = fixture::run({"cmake", "--install", ZEM_BINARY_DIR, "--prefix", prefix}, &out);
    EXPECT_EQ(status, 0) << out;
    return prefix;
}

// The long options --help lists, at the start of its option lines.
std::set<std::string> help_options(const std::string& exe) {
    std::string help;
    EXPECT_EQ(fixture::run({exe, "--help"}, &help), 0) << help;
    std::set<std::string> out;
    std::istringstream lines(help);
    std::regex option(R"(^  (-[a-z],)?(--[a-z][a-z-]*))");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, option)) out.insert(m[2]);
    return out;
}

std::set<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// What the installed completion offers for a command line that ends at the
// cursor, run in `dir` by bash with bash-completion, which looks for the
// completion under the prefix as it does under ~/.local and /usr/local.
std::set<std::string> complete(const std::string& prefix, const std::string& dir, const std::string& line) {
    std::string script =
        "source /usr/share/bash-completion/bash_completion || exit 10\n"
        "export BASH_COMPLETION_USER_DIR=" + quote(prefix + "/share/bash-completion") + "\n"
        "__load_completion zemsetup || { echo 'bash-completion found no completion for zemsetup'; exit 11; }\n"
        "fn=$(complete -p zemsetup | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
        "COMP_LINE=" + quote(line) + "; COMP_POINT=${#COMP_LINE}\n"
        "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "\"$fn\" zemsetup \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string out;
    int status = fixture::shell("cd " + quote(dir) + " && bash -c " + quote(script), &out);
    EXPECT_EQ(status, 0) << line << "\n" << out;
    return words(out);
}

}  // namespace

TEST(Installed, TheProgramAndAManualPageWithEveryOption) {
    std::string prefix = install();
    std::string version;
    EXPECT_EQ(fixture::run({prefix + "/bin/zemsetup", "--version"}, &version), 0);
    EXPECT_EQ(version, "zemsetup 1.0\n");

    // man renders the page without a complaint from groff, with each option.
    std::string page = prefix + "/share/man/man1/zemsetup.1", text, warnings;
    ASSERT_EQ(fixture::shell("LC_ALL=C.UTF-8 MANWIDTH=100 man -l " + quote(page) + " 2>/dev/null", &text), 0) << text;
    EXPECT_EQ(fixture::shell("LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l " + quote(page) + " 2>&1 >/dev/null",
                             &warnings),
              0);
    EXPECT_EQ(warnings, "");
    EXPECT_NE(text.find("zemsetup - set up ZEM"), std::string::npos) << text;
    std::set<std::string> options = help_options(prefix + "/bin/zemsetup");
    ASSERT_GT(options.size(), 10u);
    for (const std::string& o : options) EXPECT_NE(text.find(o), std::string::npos) << o << " is not in the page";
}

// Sections of an ELF file that only a debugger reads.
std::string debug_sections(const std::string& exe) {
    std::string out;
    EXPECT_EQ(fixture::run({"readelf", "-S", "--wide", exe}, &out), 0) << out;
    std::string found;
    for (const char* s : {".debug_info", ".debug_line", ".symtab"})
        if (out.find(std::string(" ") + s + " ") != std::string::npos) found += std::string(" ") + s;
    return found;
}

// Stripped as it is installed, unless the build is a Debug build, whose
// install strips with --strip.
TEST(Installed, TheProgramIsStripped) {
    bool debug = fixture::read_text(std::string(ZEM_BINARY_DIR) + "/CMakeCache.txt").find("CMAKE_BUILD_TYPE:STRING=Debug\n") !=
                 std::string::npos;
    std::string prefix = install();
    EXPECT_EQ(debug_sections(prefix + "/bin/zemsetup") == "", !debug);
    std::string stripped = fixture::temp_dir() + "/prefix", out;
    ASSERT_EQ(fixture::run({"cmake", "--install", ZEM_BINARY_DIR, "--strip", "--prefix", stripped}, &out), 0)
        << out;
    EXPECT_EQ(debug_sections(stripped + "/bin/zemsetup"), "");
    EXPECT_NE(debug_sections(ZEM_SETUP_EXE), "") << "the build's own program keeps what a debugger needs";
}

// cpack -G DEB, with its output in a directory of the test's own: the package
// holds the stripped program, the manual page and the completion under /usr.
TEST(Installed, ADebianPackageOfTheStrippedProgramItsPageAndCompletion) {
    std::string dir = fixture::temp_dir(), out;
    ASSERT_EQ(fixture::shell("cpack -G DEB --config " + quote(std::string(ZEM_BINARY_DIR) + "/CPackConfig.cmake") +
                                 " -B " + quote(dir) + " 2>&1",
                             &out),
              0)
        << out;
    std::string deb, info;
    ASSERT_EQ(fixture::shell("ls " + quote(dir) + "/zemsetup_1.0_*.deb", &deb), 0) << out;
    deb = deb.substr(0, deb.find('\n'));
    ASSERT_EQ(fixture::run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends"}, &info), 0) << info << out;
    // A program that loads shared libraries depends on their packages (the C
    // library at least; the sanitizers' build needs their run-times too); a
    // static one on none.
    std::string needed;
    ASSERT_EQ(fixture::run({"readelf", "-d", ZEM_SETUP_EXE}, &needed), 0);
    if (needed.find("(NEEDED)") != std::string::npos)
        EXPECT_TRUE(std::regex_search(info, std::regex("^Package: zemsetup\nVersion: 1\\.0\nDepends: .*libc6 ")))
            << info;
    else
        EXPECT_EQ(info, "Package: zemsetup\nVersion: 1.0\n");
    std::string root = dir + "/root";
    ASSERT_EQ(fixture::run({"dpkg-deb", "-x", deb, root}), 0);
    for (const char* f : {"/usr/bin/zemsetup", "/usr/share/man/man1/zemsetup.1",
                          "/usr/share/bash-completion/completions/zemsetup"})
        EXPECT_EQ(::access((root + f).c_str(), F_OK), 0) << f;
    EXPECT_EQ(debug_sections(root + "/usr/bin/zemsetup"), "");
    std::string version;
    EXPECT_EQ(fixture::run({root + "/usr/bin/zemsetup", "--version"}, &version), 0);
    EXPECT_EQ(version, "zemsetup 1.0\n");
}

TEST(Installed, TheCompletionOffersOptionsTargetsAndImages) {
    std::string prefix = install();
    std::string dir = fixture::temp_dir();
    ASSERT_EQ(fixture::shell("cd " + quote(dir) + " && mkdir saves && touch c.img d.VHD notes.txt map.svg"), 0);

    // Every option of --help, and nothing else.
    EXPECT_EQ(complete(prefix, dir, "zemsetup --"), help_options(prefix + "/bin/zemsetup"));
    // After FILE, every emulator target the program knows.
    std::set<std::string> targets;
    for (const std::string& t : pc::target_names()) targets.insert("c.img," + t);
    EXPECT_EQ(complete(prefix, dir, "zemsetup --disk c.img,"), targets);

    struct Case {
        const char* line;
        std::set<std::string> offered;
    };
    const Case cases[] = {
        {"zemsetup --disk ", {"c.img", "d.VHD", "saves"}},   // images and directories, not notes.txt
        {"zemsetup --inspect --floppy c", {"c.img"}},
        {"zemsetup --disk=c", {"c.img"}},   // --option=value as well
        {"zemsetup --disk c.img,q", {"c.img,qemu"}},
        {"zemsetup --picture ", {"map.svg", "saves"}},
        {"zemsetup --video m", {"mono"}},
        {"zemsetup --resident ", {"zem", "print"}},
        {"zemsetup --new-disk big.img 5", {"512M"}},   // the second word of --new-disk is a size
        {"zemsetup --memory ", {}},
        {"zemsetup --ver", {"--verify", "--version"}},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(prefix, dir, c.line), c.offered) << c.line;
}

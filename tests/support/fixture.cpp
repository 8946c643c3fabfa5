#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fixture {

namespace {
std::vector<pc::KeyEvent> parse(const std::string& script) {
    std::vector<pc::KeyEvent> keys;
    std::string error;
    if (!pc::parse_key_script(script, keys, error)) ADD_FAILURE() << error;
    return keys;
}
}  // namespace

void type_ahead(const std::string& script) { pc::machine().push_keys(parse(script)); }

void script_keys(const std::string& script) {
    for (const pc::KeyEvent& k : parse(script)) pc::machine().script.push_back(k);
}

std::string row_text(int row) {
    std::string out;
    const std::uint8_t* mem = pc::machine().screen();
    for (int col = 0; col < 80; ++col) pc::append_utf8(out, pc::cp437_to_unicode(mem[(row * 80 + col) * 2]));
    return out;
}

std::uint8_t attr_at(int row, int col) { return pc::machine().screen()[(row * 80 + col) * 2 + 1]; }
std::uint8_t char_at(int row, int col) { return pc::machine().screen()[(row * 80 + col) * 2]; }

int shell(const std::string& command, std::string* out) {
    std::string cmd = command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    std::string text;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The directories this process made, removed when it ends unless a test
// failed (they are then kept for a look). A child process of a test that
// exits does not remove its parent's.
struct TempDirs {
    pid_t owner = ::getpid();
    std::vector<std::string> dirs;
    ~TempDirs() {
        if (::getpid() != owner || !::testing::UnitTest::GetInstance()->Passed()) return;
        std::error_code ignored;
        for (const std::string& d : dirs) std::filesystem::remove_all(d, ignored);
    }
};

TempDirs& temp_dirs() {
    static TempDirs dirs;
    return dirs;
}

}  // namespace

std::string temp_dir() {
    std::string base = std::string(ZEM_BINARY_DIR) + "/tmp";
    ::mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/t-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    temp_dirs().dirs.push_back(buf.data());
    return buf.data();
}

std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace fixture

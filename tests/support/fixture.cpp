#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

namespace {

// A command of plain words, as the tests write them: optional NAME=VALUE
// assignments, then the program and its arguments, each word unquoted
// (letters, digits and _@%+=:,./-) or in single quotes, with '\'' for a
// quote inside. Anything else (a pipe, a redirection, a variable, a glob,
// a PATH of the command's own to find it by) needs the shell: no value then.
struct Words {
    std::vector<std::string> env, argv;
};
std::optional<Words> plain_words(const std::string& command) {
    Words w;
    std::size_t i = 0, n = command.size();
    auto safe = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./-", c) != nullptr;
    };
    while (i < n) {
        if (command[i] == ' ' || command[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        // Where the first quote began: NAME=VALUE is an assignment when NAME
        // is unquoted, whatever VALUE is (as in sh).
        std::size_t unquoted = std::string::npos;
        while (i < n && command[i] != ' ' && command[i] != '\t') {
            char c = command[i];
            if (c == '\'') {
                std::size_t close = command.find('\'', i + 1);
                if (close == std::string::npos) return std::nullopt;
                unquoted = std::min(unquoted, word.size());
                word += command.substr(i + 1, close - i - 1);
                i = close + 1;
            } else if (c == '\\' && i + 1 < n && command[i + 1] == '\'') {
                unquoted = std::min(unquoted, word.size());
                word += '\'';
                i += 2;
            } else if (safe(c)) {
                word += c;
                ++i;
            } else {
                return std::nullopt;
            }
        }
        std::size_t eq = word.find('=');
        bool assignment = w.argv.empty() && eq != std::string::npos && eq > 0 && eq < unquoted &&
                          (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_') &&
                          std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
        if (assignment && word.rfind("PATH=", 0) == 0) return std::nullopt;
        (assignment ? w.env : w.argv).push_back(word);
    }
    if (w.argv.empty()) return std::nullopt;
    return w;
}

// Where PATH finds `program` ("" when it finds none), looked up once per
// process; a name with a slash is itself.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    static std::map<std::string, std::string> found;
    auto known = found.find(program);
    if (known != found.end()) return known->second;
    std::string where;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = std::min(path.find(':', at), path.size());
        std::string candidate = path.substr(at, end - at) + "/" + program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) {
            where = candidate;
            break;
        }
        at = end + 1;
    }
    return found[program] = where;
}

// The words run without a shell (posix_spawn: no copy of this process, no
// shell to start), with the output and errors in one pipe, as `sh -c` would
// run them; a program not found is status 127, a signal 128 + its number.
// The pipe is close-on-exec, so that no process the program leaves behind
// (a tmux server) holds it open. The input is the test's own, or /dev/null;
// with `apart`, the output and the errors go to files of their own instead.
struct Io {
    bool no_input = false;
    std::string cwd;               // "": the test's own
    std::string out_file, err_file;  // both or neither
};
int spawn_words(const Words& w, std::string& text, const Io& how) {
    std::vector<std::string> env_strings(w.env);
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = std::any_of(w.env.begin(), w.env.end(),
                                      [&](const std::string& a) { return a.compare(0, name.size() + 1, name + "=") == 0; });
        if (!overridden) env_strings.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : w.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string program = find_program(w.argv[0]);
    if (program.empty()) {
        text = w.argv[0] + ": not found\n";
        return 127;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    if (how.out_file.empty()) {
        posix_spawn_file_actions_adddup2(&io, fds[1], 1);
        posix_spawn_file_actions_adddup2(&io, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&io, 1, how.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&io, 2, how.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (how.no_input) posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&io, how.cwd.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &io, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&io);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        text = w.argv[0] + ": " + std::strerror(rc) + "\n";
        return rc == ENOENT ? 127 : 126;
    }
    std::array<char, 4096> buf;
    ssize_t got;
    while ((got = ::read(fds[0], buf.data(), buf.size())) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf.data(), static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int shell(const std::string& command, std::string* out) {
    std::string text;
    int code;
    if (std::optional<Words> w = plain_words(command)) {
        code = spawn_words(*w, text, Io{});
    } else {
        std::string cmd = command + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
        int status = pclose(p);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (out) *out = text;
    return code;
}

int run(const std::vector<std::string>& argv, std::string* out) {
    std::string text;
    int code = argv.empty() ? -1 : spawn_words(Words{{}, argv}, text, Io{true, "", "", ""});
    if (out) *out = text;
    return code;
}

Ran run_apart(const std::vector<std::string>& argv, const std::string& cwd) {
    Ran r;
    std::string files = temp_dir(), text;
    Io how{true, cwd, files + "/stdout", files + "/stderr"};
    r.code = argv.empty() ? -1 : spawn_words(Words{{}, argv}, text, how);
    r.out = read_text(how.out_file);
    r.err = text + read_text(how.err_file);
    return r;
}

std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_tool(const std::string& program) { return !find_program(program).empty(); }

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

// Outside the checkout, whose path may be long and whose parents may be
// closed to other users (a checkout under a 0700 home): a test's files then
// have a short path that any user of a test can reach once it opens them.
std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zem-test-XXXXXX";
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

// The checks' program runner: see runner.h.
#include "host/checks/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace front {

namespace {

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

void note_stop(int sig) {
    g_stop = sig;
}

int stop_signal() {
    return g_stop;
}

void clear_stop() {
    g_stop = 0;
}

std::string RunResult::text() const {
    switch (end) {
    case RunEnd::Exited:
        return "exited with status " + std::to_string(status);
    case RunEnd::Signalled: {
        const char* name = ::strsignal(status);
        return "was ended by signal " + std::to_string(status) + (name ? std::string(" (") + name + ")" : "");
    }
    case RunEnd::NotStarted:
        return "could not be started";
    case RunEnd::TimedOut:
        return "ran out of time and was stopped";
    case RunEnd::Stopped:
        return "was stopped";
    }
    return "";
}

std::vector<std::string> program_environment(const std::string& dir) {
    const char* path = std::getenv("PATH");
    return {
        std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
        // One locale for every caller: Bochs 2.7's sound start-up, for one,
        // aborts under some UTF-8 locales.
        "LC_ALL=C",
        "LANG=C",
        "HOME=" + dir + "/home",
        "TMPDIR=" + dir,
        "XDG_CONFIG_HOME=" + dir + "/home/.config",
        "XDG_RUNTIME_DIR=" + dir,
        "TERM=dumb",
        // No window and no sound, whatever the caller has.
        "SDL_VIDEODRIVER=dummy",
        "SDL_AUDIODRIVER=dummy",
        "QEMU_AUDIO_DRV=none",
    };
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& log, int seconds,
                      const std::string& dir) {
    if (g_stop) return {RunEnd::Stopped, 0};
    std::string home = dir + "/home";
    ::mkdir(home.c_str(), 0700);
    std::vector<std::string> env = program_environment(dir);
    // Everything the child needs is made before the fork: it then only
    // calls what is safe there.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {RunEnd::NotStarted, errno};
    if (pid == 0) {
        ::setpgid(0, 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY), out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The child's end wakes the wait at once through a pidfd (Linux 5.3);
    // without one the wait looks every 10 ms. A signal ends the wait early
    // too, and it looks again at least every 100 ms.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    RunResult result{RunEnd::TimedOut, 0};
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFEXITED(status))
                result = WEXITSTATUS(status) == 127 ? RunResult{RunEnd::NotStarted, 127}
                                                    : RunResult{RunEnd::Exited, WEXITSTATUS(status)};
            else
                result = {RunEnd::Signalled, WTERMSIG(status)};
            break;
        }
        if (got < 0 && errno != EINTR) {
            result = {RunEnd::NotStarted, errno};
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (g_stop || now > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (g_stop) result = {RunEnd::Stopped, 0};
            break;
        }
        if (pidfd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            pollfd p = {pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // Whatever the program left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    return result;
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tail_of(const std::string& path, std::size_t lines) {
    std::string t = text_of(path);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    std::size_t start = t.size();
    for (std::size_t n = 0; n < lines && start > 0; ++n) {
        std::size_t nl = t.rfind('\n', start - 1);
        start = nl == std::string::npos ? 0 : nl;
        if (nl == std::string::npos) break;
    }
    std::string out = t.substr(start);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::size_t a = out.find_first_not_of(' ');
    return a == std::string::npos ? "" : out.substr(a);
}

TempDir::TempDir(const char* prefix) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data())) path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace front

// The signals that end a run (SIGTERM, SIGHUP, SIGINT, SIGQUIT), held while
// the program writes to a disk: the DOS operations under way are finished
// first, so that the disk is left as DOS would leave it, not in between.
#include "platform/machine/internal.h"
#include "platform/machine/machine.h"

#include <cerrno>
#include <csignal>

namespace pc {

namespace {

constexpr int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

volatile std::sig_atomic_t g_holding = 0;   // a write is under way
volatile std::sig_atomic_t g_held = 0;      // the first signal that came meanwhile
void (*volatile g_give_back)() = nullptr;

void on_ending_signal(int sig) {
    if (g_holding) {
        if (!g_held) g_held = sig;
        return;
    }
    // Nothing is being written: the run ends at once, as the signal ends
    // it by default, with the terminal given back first.
    int saved = errno;
    if (g_give_back) g_give_back();
    std::signal(sig, SIG_DFL);
    errno = saved;
    std::raise(sig);   // delivered, by default, once this handler returns
}

}  // namespace

void catch_ending_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    for (int sig : kEnding) sigaddset(&sa.sa_mask, sig);
    sa.sa_handler = on_ending_signal;
    sa.sa_flags = SA_RESTART;
    for (int sig : kEnding) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);   // an ignored signal stays ignored
    }
}

void on_ending_signal_give_back(void (*give_back)()) { g_give_back = give_back; }

void hold_ending_signals() { g_holding = 1; }

int release_ending_signals() {
    g_holding = 0;
    int sig = g_held;
    g_held = 0;
    return sig;
}

}  // namespace pc

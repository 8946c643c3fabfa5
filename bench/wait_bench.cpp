// A program waiting for a key by polling (DOS function 06h in a tight loop,
// as the set-up program does): the CPU it takes and how soon a key pressed
// from another thread is answered, beside two peers measured in the same
// run: the same loop with a front end that never sleeps (a busy wait), and a
// thread that blocks on a condition variable until the key comes (the least
// a wait can cost). Printed as ratios at the end.
#include "platform/machine/machine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPress = std::chrono::milliseconds(200);   // the key comes this long after the wait begins

double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sleeps on the keyboard queue for about a millisecond per poll, as the
// terminal front end sleeps on its input.
struct Sleeper : pc::FrontEnd {
    void wait(pc::Wait how) override {
        pc::Machine& m = pc::machine();
        std::unique_lock<std::mutex> hold(m.key_lock);
        auto limit = how == pc::Wait::KeyWait ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(1);
        m.key_arrived.wait_for(hold, limit, [&] { return !m.keys.empty(); });
    }
};
// Returns at once: the poll spins.
struct Spinner : pc::FrontEnd {
    void wait(pc::Wait) override {}
};

struct Figures {
    double cpu = 0, latency_ms = 0;
    int runs = 0;
    void add(double c, double l) {
        cpu += c;
        latency_ms += l;
        ++runs;
    }
    double mean_cpu() const { return runs ? cpu / runs : 0; }
    double mean_latency() const { return runs ? latency_ms / runs : 0; }
};
Figures polling, spinning, blocking;

void poll_once(pc::FrontEnd& front, Figures& into, benchmark::State& state) {
    pc::Machine& m = pc::machine();
    m.front = &front;
    Clock::time_point pressed;
    std::thread typist([&] {
        std::this_thread::sleep_for(kPress);
        pressed = Clock::now();
        m.push_key_async(pc::key_for_char('k'));
    });
    double cpu0 = thread_cpu_seconds();
    auto t0 = Clock::now();
    Regs r{};
    do {
        r = Regs{};
        r.ah = 0x06;
        r.dl = 0xFF;
        int86(0x21, r);
    } while (r.zflag);
    auto answered = Clock::now();
    double cpu = thread_cpu_seconds() - cpu0;
    typist.join();
    m.front = nullptr;
    double wall = std::chrono::duration<double>(answered - t0).count();
    double latency = std::chrono::duration<double, std::milli>(answered - pressed).count();
    into.add(cpu / wall, latency);
    state.counters["cpu_share"] = into.mean_cpu();
    state.counters["latency_ms"] = into.mean_latency();
}

void PollingForAKey(benchmark::State& state) {
    Sleeper front;
    for (auto _ : state) poll_once(front, polling, state);
}
void PeerSpinningForAKey(benchmark::State& state) {
    Spinner front;
    for (auto _ : state) poll_once(front, spinning, state);
}
void PeerBlockingOnACondition(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable cv;
        bool ready = false;
        Clock::time_point pressed;
        std::thread typist([&] {
            std::this_thread::sleep_for(kPress);
            std::lock_guard<std::mutex> hold(lock);
            pressed = Clock::now();
            ready = true;
            cv.notify_all();
        });
        double cpu0 = thread_cpu_seconds();
        auto t0 = Clock::now();
        {
            std::unique_lock<std::mutex> hold(lock);
            cv.wait(hold, [&] { return ready; });
        }
        auto answered = Clock::now();
        double cpu = thread_cpu_seconds() - cpu0;
        typist.join();
        double wall = std::chrono::duration<double>(answered - t0).count();
        blocking.add(cpu / wall, std::chrono::duration<double, std::milli>(answered - pressed).count());
        state.counters["cpu_share"] = blocking.mean_cpu();
        state.counters["latency_ms"] = blocking.mean_latency();
    }
}

BENCHMARK(PollingForAKey)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerSpinningForAKey)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PeerBlockingOnACondition)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (polling.runs && spinning.runs && blocking.runs) {
        std::printf("\nwaiting for a key by polling: CPU %.2f %% of a core, %.3f of a busy poll's (%.1f %%)\n",
                    100 * polling.mean_cpu(), polling.mean_cpu() / spinning.mean_cpu(), 100 * spinning.mean_cpu());
        std::printf("the key answered after %.3f ms, %.1f times a blocked thread's wake-up (%.3f ms)\n",
                    polling.mean_latency(), polling.mean_latency() / blocking.mean_latency(), blocking.mean_latency());
    }
    return 0;
}

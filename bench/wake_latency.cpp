// The floor of one hand-off between packet-path threads on this machine: a waker thread pinned
// to one CPU wakes a thread sleeping on a condition variable on another CPU (the way a worker
// ring wakes its reader), many times, and the figures are the time from the start of the wake
// call to the sleeper running again, and the waker's own time inside the wake call.
// Both threads ask for the short scheduler slice the packet threads ask for.
// Usage: wake_latency [--count N] [--gap-us U] [--pairs A:B,A:B,...]
//   default: 10,000 wake-ups 200 us apart (both CPUs idle in between, as between requests) for
//   waker CPU 7 and sleeper CPUs 7..14 (7:7 is the wakee on the waker's own CPU).
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_probe.h"
#include "qxnet.h"

namespace {

using cpu_probe::now_ns;
using cpu_probe::pin_to_cpu;

// The ring's protocol: the sleeper raises `sleeping` under the lock, looks for work, waits; the
// waker publishes, and when it sees a sleeper takes the lock empty and notifies after it.
struct Handoff {
    std::mutex lock;
    std::condition_variable cond;
    std::atomic<bool> sleeping{false};
    std::atomic<uint64_t> published{0};
    std::atomic<int64_t> woke_at{0};
    std::atomic<int> woke_cpu{-1};
    std::atomic<bool> stop{false};
};

void sleeper(Handoff *h, int cpu)
{
    pin_to_cpu(cpu);
    qxcpuinfo_short_slice();
    uint64_t seen = 0;
    while (!h->stop.load()) {
        std::unique_lock<std::mutex> guard(h->lock);
        h->sleeping.store(true);
        while (h->published.load() == seen && !h->stop.load())
            h->cond.wait(guard);
        h->sleeping.store(false);
        guard.unlock();
        const int64_t t = now_ns();
        seen = h->published.load();
        h->woke_cpu.store(sched_getcpu());
        h->woke_at.store(t);
    }
}

struct Result {
    std::vector<int64_t> latency, call;
    int moved = 0;
};

int64_t pct(std::vector<int64_t> &v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

bool run_pair(int waker_cpu, int sleeper_cpu, int count, int gap_us, Result *r)
{
    if (!pin_to_cpu(waker_cpu))
        return false;
    qxcpuinfo_short_slice();
    Handoff h;
    std::thread t(sleeper, &h, sleeper_cpu);
    const timespec gap = {0, static_cast<long>(gap_us) * 1000};
    for (int i = 0; i < count; i++) {
        // Wait until the sleeper has gone to sleep, then leave it (and this CPU) idle a while.
        while (!h.sleeping.load())
            std::this_thread::yield();
        nanosleep(&gap, nullptr);
        h.woke_at.store(0);
        const int64_t t0 = now_ns();
        h.published.fetch_add(1);
        if (h.sleeping.load()) {
            { std::lock_guard<std::mutex> guard(h.lock); }
            h.cond.notify_one();
        }
        const int64_t t1 = now_ns();
        int64_t t2;
        while ((t2 = h.woke_at.load()) == 0)
            std::this_thread::yield();
        r->call.push_back(t1 - t0);
        r->latency.push_back(t2 - t0);
        if (h.woke_cpu.load() != sleeper_cpu)
            r->moved++;
    }
    h.stop.store(true);
    {
        std::lock_guard<std::mutex> guard(h.lock);
        h.cond.notify_all();
    }
    t.join();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = 10000;
    int gap_us = 200;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--gap-us") == 0 && i + 1 < argc) {
            gap_us = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            if (!cpu_probe::parse_pairs(argv[++i], &pairs))
                return 2;
        } else {
            fprintf(stderr, "usage: %s [--count N] [--gap-us U] [--pairs A:B,...]\n", argv[0]);
            return 2;
        }
    }
    if (count < 1 || gap_us < 0 || gap_us > 999999) {
        fprintf(stderr, "count must be at least 1 and the gap below one second\n");
        return 2;
    }
    if (pairs.empty())
        for (int b = 7; b <= 14; b++)
            pairs.emplace_back(7, b);
    printf("# %d wake-ups per pair, %d us apart; times in us\n", count, gap_us);
    printf("%-8s %-8s %8s %8s %8s %8s %8s %8s\n", "waker", "sleeper", "run p50", "run p90", "run p99", "call p50",
           "call p90", "call p99");
    for (auto [a, b] : pairs) {
        Result r;
        std::thread runner([&] {
            if (!run_pair(a, b, count, gap_us, &r))
                r.latency.clear();
        });
        runner.join();
        if (r.latency.empty()) {
            printf("%-8d %-8d cannot pin (not in this process's CPUs)\n", a, b);
            continue;
        }
        printf("%-8d %-8d %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f%s\n", a, b, pct(r.latency, .5) / 1e3,
               pct(r.latency, .9) / 1e3, pct(r.latency, .99) / 1e3, pct(r.call, .5) / 1e3, pct(r.call, .9) / 1e3,
               pct(r.call, .99) / 1e3, r.moved ? " (sleeper moved)" : "");
    }
    return 0;
}

// The cost of one cache line passing between two CPUs on this machine: two threads pinned to
// the pair take turns on one line (each waits for the other's store, then stores), so every turn
// is one transfer of the line. This is what each write to a line another core last wrote costs,
// the price of every hit that moves a hot entry of the category cache. Several rounds per pair,
// as a guest's virtual CPUs may sit on other physical cores from one moment to the next.
// Usage: line_transfer [--count N] [--rounds R] [--pairs A:B,A:B,...]
//   default: 2,000,000 turns, 5 rounds, CPU 7 against CPUs 8..14.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_probe.h"

namespace {

using cpu_probe::now_ns;
using cpu_probe::pin_to_cpu;

struct alignas(64) Line {
    std::atomic<int64_t> turn{0};
};

// One way, in ns: the time of `count` turns over `count`. Even turns belong to CPU a, odd to b.
double transfer_ns(int a, int b, int64_t count)
{
    Line line;
    std::thread other([&] {
        pin_to_cpu(b);
        for (int64_t i = 1; i < count; i += 2) {
            while (line.turn.load(std::memory_order_acquire) != i) {
            }
            line.turn.store(i + 1, std::memory_order_release);
        }
    });
    pin_to_cpu(a);
    // The other thread's first turn waits for this one's: the clock starts with the first store.
    const int64_t start = now_ns();
    for (int64_t i = 0; i < count; i += 2) {
        while (line.turn.load(std::memory_order_acquire) != i) {
        }
        line.turn.store(i + 1, std::memory_order_release);
    }
    other.join();
    return static_cast<double>(now_ns() - start) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char **argv)
{
    int64_t count = 2000000;
    int rounds = 5;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = atoll(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            if (!cpu_probe::parse_pairs(argv[++i], &pairs))
                return 2;
        } else {
            fprintf(stderr, "usage: %s [--count N] [--rounds R] [--pairs A:B,...]\n", argv[0]);
            return 2;
        }
    }
    if (count < 2 || rounds < 1) {
        fprintf(stderr, "count must be at least 2 and rounds at least 1\n");
        return 2;
    }
    if (pairs.empty())
        for (int b = 8; b <= 14; b++)
            pairs.emplace_back(7, b);
    for (auto [a, b] : pairs) {
        if (a == b) {
            fprintf(stderr, "pair %d:%d: two CPUs are needed\n", a, b);
            return 2;
        }
    }
    printf("# %lld turns per round; one-way transfer of one line in ns, per round\n", static_cast<long long>(count));
    for (auto [a, b] : pairs) {
        printf("%3d:%-3d", a, b);
        for (int r = 0; r < rounds; r++)
            printf(" %7.1f", transfer_ns(a, b, count));
        printf("\n");
        fflush(stdout);
    }
    return 0;
}

// Thread tests of the engines: workers run flows while another thread flips rows' flags.
#pragma once

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "pde.h"

// Four workers each run `flow(rng)` 2,000 times (rng seeded by the worker's number) while a fifth
// thread flips the given rows' flags at random; the flags are put back afterwards. Returns the
// flows run.
template <typename Flow>
int pde_flows_while_rows_flip(const std::vector<int> &rows, Flow flow)
{
    int saved[QX_PDE_MAX_ID];
    for (int i = 0; i < QX_PDE_MAX_ID; i++)
        saved[i] = pde_info[i].disabled.load();
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        std::mt19937 rng(1);
        while (!stop.load()) {
            const int row = rows[rng() % rows.size()];
            pde_info[row].disabled.store(pde_info[row].disabled.load(std::memory_order_relaxed) ^ 1,
                                         std::memory_order_relaxed);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> calls{0};
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w));
            for (int i = 0; i < 2000; i++, calls++)
                flow(rng);
        });
    for (std::thread &t : workers)
        t.join();
    stop = true;
    flipper.join();
    for (int i = 0; i < QX_PDE_MAX_ID; i++)
        pde_info[i].disabled.store(saved[i]);
    return calls.load();
}

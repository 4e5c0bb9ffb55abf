// The readers-writer lock alone: a read hold and its release with no writer about, on the shared
// reader count (rwl_init) and on the spread one (rwl_spread, the policy and cache locks), from 1
// to 16 threads. Readers that never wait for each other keep the per-thread rate flat.
#include <benchmark/benchmark.h>

#include "rwlock.h"

namespace {

rwlock_t shared_lock = RWL_INITIALIZER;
rwlock_t spread_lock = RWL_INITIALIZER;
const int spread_status = rwl_spread(&spread_lock);

void BM_RwlockReadHold(benchmark::State &state)
{
    if (spread_status != 0) {
        state.SkipWithError("no spread reader count");
        return;
    }
    rwlock_t *lock = state.range(0) != 0 ? &spread_lock : &shared_lock;
    for (auto _ : state) {
        rwl_readlock(lock);
        rwl_readunlock(lock);
    }
    state.SetItemsProcessed(state.iterations());
    // The lock's own bytes, and for the spread form its reader slots on top.
    state.counters["lock_bytes"] = benchmark::Counter(
        static_cast<double>(sizeof(rwlock_t) + (state.range(0) != 0 ? RWLOCK_SPREAD_SLOTS * sizeof(rwl_read_slot) : 0)),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RwlockReadHold)
    ->ArgName("spread")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

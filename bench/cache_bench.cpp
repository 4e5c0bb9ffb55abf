// Category cache: searches from 1, 8 and 16 threads over a million entries, a 95% search /
// 5% insert mix on a Zipf key mix, memory per entry against the charge, and the cache file's
// dump and load of a million entries; and the ceiling the cache's lock alone sets.
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "qxtime.h"
#include "rwlock.h"
#include "url.h"

namespace {

constexpr int kEntries = 1000000;
constexpr int kKeysPerThread = 8192;

std::string bench_url(int i) { return "http://www.site" + std::to_string(i) + ".example.com/path/index.html"; }

std::string bench_file() { return "/tmp/qx_cache_bench_" + std::to_string(getpid()) + ".dat"; }

URL *bench_key(int i)
{
    cat_t *set = category_new();
    category_add_number(set, static_cast<uint32_t>(i % 300));
    category_add_number(set, 301);
    URL *key = url_init(bench_url(i).c_str(), set, 86400, 0, nullptr);
    category_free(set);
    return key;
}

// Builds the shared cache once; later calls reuse it.
void bench_fill()
{
    if (main_cache != nullptr)
        return;
    current_time.store(time(nullptr));
    cache_init(static_cast<size_t>(4) << 30, bench_file().c_str(), CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED);
    for (int i = 0; i < kEntries; i++) {
        URL *key = bench_key(i);
        cache_insert(key);
        url_free(key);
    }
}

// Zipf(1.0) ranks over [0, n) by inverse transform on a precomputed table.
class Zipf {
public:
    explicit Zipf(int n) : cdf_(static_cast<size_t>(n))
    {
        double sum = 0;
        for (int i = 0; i < n; i++)
            sum += 1.0 / (i + 1);
        double acc = 0;
        for (int i = 0; i < n; i++) {
            acc += 1.0 / (i + 1) / sum;
            cdf_[static_cast<size_t>(i)] = acc;
        }
    }
    int draw(std::mt19937_64 &rng) const
    {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
        return static_cast<int>(it == cdf_.end() ? cdf_.size() - 1 : it - cdf_.begin());
    }

private:
    std::vector<double> cdf_;
};

void BM_CacheSearchUniform(benchmark::State &state)
{
    if (state.thread_index() == 0)
        bench_fill();
    std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
    std::vector<URL *> keys;
    for (int i = 0; i < kKeysPerThread; i++)
        keys.push_back(bench_key(static_cast<int>(rng() % kEntries)));
    size_t n = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        hits += cache_search(keys[n++ & (kKeysPerThread - 1)], nullptr) == 0;
    }
    for (URL *key : keys)
        url_free(key);
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CacheSearchUniform)->Threads(1)->Threads(2)->Threads(4)->Threads(6)->Threads(8)->Threads(16)->UseRealTime();

void BM_CacheMixedZipf(benchmark::State &state)
{
    if (state.thread_index() == 0)
        bench_fill();
    static const Zipf zipf(kEntries);
    std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 99);
    std::vector<URL *> keys;
    for (int i = 0; i < kKeysPerThread; i++)
        keys.push_back(bench_key(zipf.draw(rng)));
    size_t n = 0;
    for (auto _ : state) {
        URL *key = keys[n++ & (kKeysPerThread - 1)];
        if (n % 20 == 0)
            cache_insert(key);
        else
            cache_search(key, nullptr);
    }
    for (URL *key : keys)
        url_free(key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMixedZipf)->Threads(1)->Threads(2)->Threads(4)->Threads(6)->Threads(8)->Threads(16)->UseRealTime();

// The ceiling the cache's own locks set: the same operation mix as above (search-only, or one
// write hold in twenty), taking and releasing the lock of a shard drawn at random, as a URL's
// hash does, around `work` steps of private arithmetic that touch no shared memory (0, or about
// as long as a one-thread search). Every search and insert pays at least this, whatever the index
// and the recency list cost.
void BM_CacheLockOnly(benchmark::State &state)
{
    if (state.thread_index() == 0)
        bench_fill();
    const bool writes = state.range(0) != 0;
    const int64_t work = state.range(1);
    cache_shard *shards = main_cache->tree->shards;
    uint64_t x = static_cast<uint64_t>(state.thread_index()) + 1;
    uint64_t pick = x * 0x9e3779b97f4a7c15ULL;
    size_t n = 0;
    for (auto _ : state) {
        const bool write = writes && ++n % 20 == 0;
        pick = pick * 6364136223846793005ULL + 1442695040888963407ULL;
        rwlock_t *lock = &shards[cache_shard_set::shard_of(pick)].lock;
        if (write)
            rwl_writelock(lock);
        else
            rwl_readlock(lock);
        for (int64_t i = 0; i < work; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
        if (write)
            rwl_writeunlock(lock);
        else
            rwl_readunlock(lock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheLockOnly)
    ->ArgNames({"writes", "work"})
    ->ArgsProduct({{0, 1}, {0, 170}})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

void BM_CacheMemoryPerEntry(benchmark::State &state)
{
    for (auto _ : state) {
        if (main_cache != nullptr)
            cache_kill();
        malloc_trim(0);
        // Small blocks, the large ones malloc maps on its own (the index table) and the cache's
        // own chunks for its entries.
        struct mallinfo2 mi = mallinfo2();
        size_t before = mi.uordblks + mi.hblkhd + cache_block_bytes();
        bench_fill();
        mi = mallinfo2();
        size_t after = mi.uordblks + mi.hblkhd + cache_block_bytes();
        state.counters["bytes_per_entry"] = static_cast<double>(after - before) / kEntries;
        state.counters["index_bytes_per_entry"] = static_cast<double>(main_cache->tree->bytes()) / kEntries;
        state.counters["charge_per_entry"] = static_cast<double>(main_cache->mem_size) / kEntries;
        // A shard's fixed part (its lock with the spread reader slots) and its table at this fill.
        state.counters["shard_fixed_bytes"] =
            static_cast<double>(sizeof(cache_shard) + sizeof(rwl_spread_block));
        state.counters["shard_table_bytes"] = static_cast<double>(main_cache->tree->bytes()) / CACHE_SHARDS;
    }
}
BENCHMARK(BM_CacheMemoryPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CacheDump(benchmark::State &state)
{
    bench_fill();
    for (auto _ : state)
        cache_dump();
    state.counters["entries"] = static_cast<double>(main_cache->length);
}
BENCHMARK(BM_CacheDump)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string bench_read(const std::string &path)
{
    std::string data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

void BM_CacheLoad(benchmark::State &state)
{
    bench_fill();
    cache_dump();
    const std::string written = bench_read(bench_file());
    for (auto _ : state) {
        state.PauseTiming();
        cache_kill();
        cache_init(static_cast<size_t>(4) << 30, bench_file().c_str(), CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED);
        state.ResumeTiming();
        cache_load();
    }
    state.counters["entries"] = static_cast<double>(main_cache->length);
    // The round trip must give back every line in its place.
    cache_dump();
    if (bench_read(bench_file()) != written)
        state.SkipWithError("the dump of the loaded file differs from the file loaded");
    cache_kill();
    unlink(bench_file().c_str());
}
BENCHMARK(BM_CacheLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

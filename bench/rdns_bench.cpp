// Reverse-DNS lookups on a warm cache set (long 1M addresses, elastic 100k, dynamic full at
// 20000): hits in each part and misses, on 1 and 8 threads; and the dump and import of a
// 1M-line cache file.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "rdns_cacheset.h"

namespace {

qx_ipaddr addr(uint32_t n)
{
    qx_ipaddr a{};
    a.family = AF_INET;
    a.addr.ip = htonl(n);
    return a;
}

constexpr uint32_t kLongBase = 0x0A000000;     // 10.0.0.0
constexpr uint32_t kElasticBase = 0x0B000000;  // 11.0.0.0
constexpr uint32_t kDynamicBase = 0x0C000000;  // 12.0.0.0
constexpr uint32_t kMissBase = 0x0D000000;     // 13.0.0.0

rdns_cacheset_type *warm_set()
{
    static rdns_cacheset_type *set = [] {
        auto *s = new rdns_cacheset_type;
        rdns_cacheset_init(s, nullptr, nullptr);
        const time_t far = 4102444800;
        char name[64];
        for (uint32_t i = 0; i < 1000000; i++) {
            qx_ipaddr a = addr(kLongBase + i);
            snprintf(name, sizeof name, "l%u.example.test", i);
            rdns_cacheset_add_exp(s, RDNS_CACHESET_LONG, 1, &a, name, nullptr, far);
        }
        for (uint32_t i = 0; i < 100000; i++) {
            qx_ipaddr a = addr(kElasticBase + i);
            snprintf(name, sizeof name, "e%u.example.test", i);
            rdns_cacheset_add_exp(s, RDNS_CACHESET_ELASTIC, 1, &a, name, nullptr, far);
        }
        for (uint32_t i = 0; i < 20000; i++) {
            qx_ipaddr a = addr(kDynamicBase + i);
            snprintf(name, sizeof name, "d%u.example.test", i);
            rdns_cacheset_add_exp(s, RDNS_CACHESET_DYNAMIC, 1, &a, name, nullptr, far);
        }
        return s;
    }();
    return set;
}

void lookups(benchmark::State &state, uint32_t base, uint32_t span)
{
    rdns_cacheset_type *set = warm_set();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        qx_ipaddr a = addr(base + (i++ % span));
        string_list_type *names = rdns_cacheset_lookup(set, RDNS_CACHESET_ALL, &a, 10);
        benchmark::DoNotOptimize(names);
        if (names != nullptr)
            string_list_destroy(names);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RdnsElasticHit(benchmark::State &state) { lookups(state, kElasticBase, 100000); }
void BM_RdnsLongHit(benchmark::State &state) { lookups(state, kLongBase, 1000000); }
void BM_RdnsDynamicHit(benchmark::State &state) { lookups(state, kDynamicBase, 20000); }
void BM_RdnsMiss(benchmark::State &state) { lookups(state, kMissBase, 1000000); }

BENCHMARK(BM_RdnsElasticHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RdnsLongHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RdnsDynamicHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RdnsMiss)->Threads(1)->Threads(8)->UseRealTime();

void BM_RdnsDumpMillion(benchmark::State &state)
{
    rdns_cacheset_type *set = warm_set();
    std::string file = "/tmp/rdns_bench_d." + std::to_string(getpid()) + ".dat";
    for (auto _ : state)
        rdnscache_dump_file(set->long_cache, file.c_str());
    unlink(file.c_str());
}

void BM_RdnsImportMillion(benchmark::State &state)
{
    rdns_cacheset_type *set = warm_set();
    std::string file = "/tmp/rdns_bench_i." + std::to_string(getpid()) + ".dat";
    rdnscache_dump_file(set->long_cache, file.c_str());
    for (auto _ : state) {
        rdnscache_type fresh;
        rdnscache_initialize(&fresh, RDNSCACHE_EVICT_FIFO, 1000000);
        rdnscache_import_file(&fresh, time(nullptr), 500, nullptr, file.c_str());
        state.PauseTiming();
        rdnscache_destroy(&fresh);
        state.ResumeTiming();
    }
    unlink(file.c_str());
}

BENCHMARK(BM_RdnsDumpMillion)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RdnsImportMillion)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

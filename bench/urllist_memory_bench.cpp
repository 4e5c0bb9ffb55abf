// URL list memory: what many lists of one size cost, and how much address space a large list
// takes beside the memory it uses. Each measurement first hands the memory freed by earlier
// benchmarks back to the system (malloc_trim), so that the lists' pages count as resident
// growth even when a benchmark runs after another; the heap bytes in use (mallinfo2) are
// reported beside as a check that does not depend on page reuse.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "process_memory.h"
#include "urllist.h"

namespace {

// Virtual and resident bytes of the process now, after returning free heap pages.
void process_bytes(long *virtual_bytes, long *resident_bytes)
{
    malloc_trim(0);
    qxbench::process_memory(virtual_bytes, resident_bytes);
}

// Heap bytes handed out by malloc now, its own mappings included (not the lists' mapped chunks).
double heap_bytes()
{
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

std::string entry_of(std::mt19937_64 &rng)
{
    static const char *const tlds[] = {"com", "net", "org", "de", "co.uk"};
    std::string host = "h" + std::to_string(rng() % 400000) + ".d" + std::to_string(rng() % 64) + "." + tlds[rng() % 5];
    return rng() % 2 ? host : host + "/p" + std::to_string(rng() % 50);
}

void fill(URLLIST *list, std::mt19937_64 &rng, int entries)
{
    for (int i = 0; i < entries; i++)
        urllist_add(list, entry_of(rng).c_str(), "U", "C", "1", 0);
}

void run_lists(benchmark::State &state, int lists, int entries)
{
    for (auto _ : state) {
        std::vector<URLLIST *> held;
        held.reserve(static_cast<size_t>(lists));
        long virtual_before = 0, resident_before = 0;
        process_bytes(&virtual_before, &resident_before);
        double heap_before = heap_bytes();
        std::mt19937_64 rng(11);
        for (int l = 0; l < lists; l++) {
            URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
            fill(list, rng, entries);
            held.push_back(list);
        }
        double heap_after = heap_bytes();
        long virtual_after = 0, resident_after = 0;
        process_bytes(&virtual_after, &resident_after);
        double resident = static_cast<double>(resident_after - resident_before);
        state.counters["bytes_per_entry"] = resident / (static_cast<double>(lists) * entries);
        state.counters["bytes_per_list"] = resident / lists;
        state.counters["heap_bytes_per_list"] = (heap_after - heap_before) / lists;
        state.counters["virtual_bytes_per_list"] = static_cast<double>(virtual_after - virtual_before) / lists;
        state.PauseTiming();
        for (URLLIST *list : held)
            urllist_terminate(list);
        state.ResumeTiming();
    }
}

// One local list per policy: thousands of mid-sized lists.
void BM_MidSizedLists(benchmark::State &state)
{
    run_lists(state, 2000, 12000);
}
BENCHMARK(BM_MidSizedLists)->Iterations(1)->Unit(benchmark::kMillisecond);

// Many policies with a handful of entries each.
void BM_SmallLists(benchmark::State &state)
{
    run_lists(state, 20000, 10);
}
BENCHMARK(BM_SmallLists)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole process's address space after one large list, against its resident memory: the
// list must not hold address space it does not use (it counts against commit limits).
void BM_LargeListAddressSpace(benchmark::State &state)
{
    for (auto _ : state) {
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        std::mt19937_64 rng(3);
        fill(list, rng, 1000000);
        long virtual_bytes = 0, resident_bytes = 0;
        process_bytes(&virtual_bytes, &resident_bytes);
        state.counters["virtual_mb"] = static_cast<double>(virtual_bytes) / (1 << 20);
        state.counters["resident_mb"] = static_cast<double>(resident_bytes) / (1 << 20);
        state.counters["virtual_over_resident"] =
            resident_bytes > 0 ? static_cast<double>(virtual_bytes) / static_cast<double>(resident_bytes) : 0;
        state.PauseTiming();
        urllist_terminate(list);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LargeListAddressSpace)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

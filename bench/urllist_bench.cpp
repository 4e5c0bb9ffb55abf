// URL list hot paths: exploding a request URL plus one lookup against a large mixed list, a
// further lookup on the same exploded URL, and adding host/path entries.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_memory.h"
#include "urllist.h"

namespace {

using qxbench::resident_bytes;

constexpr int ENTRIES = 1000000;
constexpr int REQUESTS = 1 << 20;

std::string host_of(std::mt19937_64 &rng)
{
    static const char *const tlds[] = {"com", "net", "org", "de", "co.uk"};
    return "h" + std::to_string(rng() % 400000) + ".d" + std::to_string(rng() % 64) + "." + tlds[rng() % 5];
}

// Mixed host/path entries, wildcards, 10% case-insensitive paths, 5% query entries and 1k ranges.
URLLIST *build_list(int entries)
{
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    std::mt19937_64 rng(1);
    for (int i = 0; i < entries; i++) {
        std::string host = host_of(rng);
        int kind = static_cast<int>(rng() % 100);
        std::string item;
        const char *type = "U";
        if (kind < 40) {
            item = host;
        } else if (kind < 50) {
            item = "*." + host;
        } else if (kind < 60) {
            item = host + "/P" + std::to_string(rng() % 50);
            type = "Uc";
        } else if (kind < 65) {
            item = "http://" + host + "/s?q=" + std::to_string(rng() % 100);
        } else {
            item = host + "/p" + std::to_string(rng() % 50) + "/x";
        }
        urllist_add(list, item.c_str(), type, "C", "1", 0);
    }
    for (int i = 0; i < 1000; i++) {
        std::string range = "http://10." + std::to_string(i / 4) + "." + std::to_string((i % 4) * 64) + ".1-10." +
                            std::to_string(i / 4) + "." + std::to_string((i % 4) * 64 + 50) + "/";
        urllist_add(list, range.c_str(), "U", "D", nullptr, 0);
    }
    return list;
}

std::vector<std::string> build_requests()
{
    std::vector<std::string> urls;
    urls.reserve(REQUESTS);
    std::mt19937_64 rng(2);
    for (int i = 0; i < REQUESTS; i++) {
        int kind = static_cast<int>(rng() % 10);
        if (kind == 0)
            urls.push_back("http://10." + std::to_string(rng() % 250) + "." + std::to_string(rng() % 256) + "." +
                           std::to_string(rng() % 256) + "/a");
        else
            urls.push_back("http://www." + host_of(rng) + "/p" + std::to_string(rng() % 50) + "/x?q=" +
                           std::to_string(rng() % 100));
    }
    return urls;
}

URLLIST *shared_list()
{
    static URLLIST *list = build_list(ENTRIES);
    return list;
}

const std::vector<std::string> &shared_requests()
{
    static std::vector<std::string> urls = build_requests();
    return urls;
}

void BM_ExplodeAndLookup(benchmark::State &state)
{
    URLLIST *list = shared_list();
    const std::vector<std::string> &urls = shared_requests();
    size_t i = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        URLLIST_EXPLODED_URL *eu = urllist_explode(urls[i++ % urls.size()].c_str(), nullptr, 1);
        URLLIST_ITEM_DATA *data = nullptr;
        benchmark::DoNotOptimize(urllist_lookup_data(list, eu, &data));
        urllist_free_urllist_exploded_url(eu);
    }
}
BENCHMARK(BM_ExplodeAndLookup)->ThreadRange(1, 8)->UseRealTime();

void BM_FurtherLookup(benchmark::State &state)
{
    URLLIST *list = shared_list();
    const std::vector<std::string> &urls = shared_requests();
    std::vector<URLLIST_EXPLODED_URL *> exploded;
    for (size_t i = 0; i < 4096; i++)
        exploded.push_back(urllist_explode(urls[i].c_str(), nullptr, 1));
    size_t i = 0;
    for (auto _ : state) {
        URLLIST_ITEM_DATA *data = nullptr;
        benchmark::DoNotOptimize(urllist_lookup_data(list, exploded[i++ % exploded.size()], &data));
    }
    for (URLLIST_EXPLODED_URL *eu : exploded)
        urllist_free_urllist_exploded_url(eu);
}
BENCHMARK(BM_FurtherLookup);

void BM_AddHostPathEntries(benchmark::State &state)
{
    std::vector<std::string> items;
    std::mt19937_64 rng(3);
    for (int i = 0; i < ENTRIES; i++)
        items.push_back(rng() % 2 ? host_of(rng) : host_of(rng) + "/p" + std::to_string(rng() % 50));
    for (auto _ : state) {
        long before = resident_bytes();
        URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
        for (const std::string &item : items)
            urllist_add(list, item.c_str(), "U", "C", "1", 0);
        state.counters["bytes_per_entry"] =
            static_cast<double>(resident_bytes() - before) / static_cast<double>(items.size());
        state.PauseTiming();
        // Linking the nodes whose linking the adds deferred, as a dump or a clone would.
        auto settle_start = std::chrono::steady_clock::now();
        urllist_settle_links(list);
        state.counters["settle_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - settle_start).count();
        urllist_terminate(list);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddHostPathEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

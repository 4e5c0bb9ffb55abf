// Categorisation walk: time per call for a URL that only the category cache knows (every
// list is empty but the web-page protocol list, no read plug-in is selected), from 1, 8 and
// 16 threads.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "category.h"
#include "config.h"
#include "lookup.h"
#include "policy.h"
#include "qxtime.h"
#include "url.h"
#include "urllist.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kRequestsPerThread = 1024;

std::string bench_url(int i) { return "http://www.site" + std::to_string(i) + ".example.com/path/index.html"; }

std::string bench_file() { return "/tmp/qx_lookup_bench_" + std::to_string(getpid()) + ".dat"; }

// The web-page protocol list knows http; every other list stays empty.
int bench_protocol_web_page(policy_request *, QuorvexPolicy *) { return 0; }

// The lookup module with its defaults and a cache whose entries are valid for a day.
void bench_setup()
{
    if (main_cache != nullptr)
        return;
    static lookup_calls calls = *lookup_default_calls();
    calls.protocolbvnlist_lookup = bench_protocol_web_page;
    lookup_set_calls(&calls);
    current_time.store(time(nullptr));
    configuration *conf = config_configuration_create();
    lookup_config_initialize(1, conf, nullptr, nullptr);
    config_configuration_free(conf);
    cache_init(static_cast<size_t>(1) << 30, bench_file().c_str(), CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED);
    for (int i = 0; i < kEntries; i++) {
        cat_t *set = category_new();
        category_add_number(set, static_cast<uint32_t>(i % 200) + 1);
        URL *key = url_init(bench_url(i).c_str(), set, 86400, 1, nullptr);
        cache_insert(key);
        url_free(key);
        category_free(set);
    }
}

// A request as the policy engine prepares it; reset() puts it back between calls without
// allocating, so that the loop measures the walk alone.
struct BenchRequest {
    std::string text;
    policy_request req{};

    explicit BenchRequest(const std::string &url) : text(url)
    {
        req.log_cats = category_new();
        req.bvn_url = url_init(text.c_str(), nullptr, 0, 1, nullptr);
        req.exploded_url = urllist_explode(text.c_str(), nullptr, 1);
        req.urlque_priority = 1;
    }
    ~BenchRequest()
    {
        category_free(req.log_cats);
        url_free(req.bvn_url);
        urllist_free_urllist_exploded_url(req.exploded_url);
    }
    BenchRequest(const BenchRequest &) = delete;
    BenchRequest &operator=(const BenchRequest &) = delete;

    void reset()
    {
        category_clear(req.log_cats);
        if (req.bvn_url->cat != nullptr)
            category_clear(req.bvn_url->cat);
        req.bvn_url->ttl = 0;
        req.bvn_url->flags = 7;
        req.urlque_priority = 1;
    }
};

void BM_LookupCacheOnly(benchmark::State &state)
{
    if (state.thread_index() == 0)
        bench_setup();
    std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 7);
    std::vector<BenchRequest *> requests;
    for (int i = 0; i < kRequestsPerThread; i++)
        requests.push_back(new BenchRequest(bench_url(static_cast<int>(rng() % kEntries))));

    size_t n = 0;
    for (auto _ : state) {
        BenchRequest *r = requests[n++ & (kRequestsPerThread - 1)];
        r->reset();
        benchmark::DoNotOptimize(lookup_url(&r->req, nullptr));
    }
    // The walk must answer from the cache with a positive ttl, else the figure means nothing.
    // Checked after the loop: only then has thread 0 surely filled the cache.
    requests[0]->reset();
    int32_t ttl = lookup_url(&requests[0]->req, nullptr);
    if (ttl <= 0 || requests[0]->req.log_cats->num == 0)
        state.SkipWithError("the walk did not answer from the cache");
    for (BenchRequest *r : requests)
        delete r;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCacheOnly)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

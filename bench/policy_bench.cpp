// Decision of an identified request that only the category cache answers: policy read lock,
// default group, every list missing, the walk's cache hit (the web-page protocol list knows
// http), the category rule and the response. Group logging mode 1 (nothing logged) and 8
// (every decision queued to the logger, whose output counts it), from 1, 2, 4 and 8 threads,
// each on its own ring of requests; and a whole request: init, decision and free.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cache.h"
#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "logger.h"
#include "lookup.h"
#include "policy.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "url.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kRing = 1024;

std::string bench_url(int i) { return "http://www.site" + std::to_string(i) + ".example.com/path/index.html"; }

std::string bench_file() { return "/tmp/qx_policy_bench_" + std::to_string(getpid()) + ".dat"; }

int bench_protocol_web_page(policy_request *, QuorvexPolicy *) { return 0; }

std::atomic<unsigned long> bench_logged{0};

// The logger's output only counts: the bench measures queuing, not a writer.
int bench_count_entries(logger_entry *, int count)
{
    bench_logged.fetch_add(static_cast<unsigned long>(count), std::memory_order_relaxed);
    return count;
}

const logger_def bench_rows[LOGGER_HANDLER_COUNT] = {
    {"count", nullptr, nullptr, nullptr, nullptr, bench_count_entries, nullptr},
    {"count_remote", nullptr, nullptr, nullptr, nullptr, bench_count_entries, nullptr},
};

POLICY_GP bench_group{};
POLICY_TP bench_policy{};
QuorvexPolicy bench_object{};

// Cache with 100,000 keys of {17,23} valid for an hour, g1/p1 (defaultDeny 2 with {5}) as the
// active policy, the logger running on its counting output.
void bench_setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static lookup_calls calls = *lookup_default_calls();
    calls.protocolbvnlist_lookup = bench_protocol_web_page;
    lookup_set_calls(&calls);
    current_time.store(time(nullptr));
    configuration *conf = config_configuration_create();
    config_configuration_add_line(conf, "%s", "logger_identifier bench");
    lookup_config_initialize(1, conf, nullptr, nullptr);
    logger_set_loggers(bench_rows);
    if (logger_config_initialize(1, conf, nullptr, nullptr) != 0)
        fprintf(stderr, "the logger did not start\n");
    config_configuration_free(conf);
    cache_init(static_cast<size_t>(1) << 30, bench_file().c_str(), CACHE_DUMP_EXPIRED | CACHE_LOOKUP_EXPIRED);
    cat_t *set = category_new();
    category_add_number(set, 17);
    category_add_number(set, 23);
    for (int i = 0; i < kEntries; i++) {
        URL *key = url_init(bench_url(i).c_str(), set, 3600, 1, nullptr);
        cache_insert(key);
        url_free(key);
    }
    category_free(set);

    bench_policy.name = const_cast<char *>("p1");
    bench_policy.id = 1;
    bench_policy.defaultDeny = 2;
    bench_policy.cat = category_new();
    category_add_number(bench_policy.cat, 5);
    bench_group.id = 1;
    bench_group.groupname = const_cast<char *>("g1");
    bench_group.logmode = GROUP_LOG_NONE;
    bench_group.active_grouppolicy.store(&bench_policy);
    bench_object.defaultGroup = &bench_group;
    configmanager_set(&bench_object);
}

void bench_init(policy_request *req, const std::string &url)
{
    policy_request_init_event(req, "bench", 0, nullptr, url.c_str(), nullptr, "bench agent", HTTP_GET, 0, 0, nullptr,
                              nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
}

// Puts a decided request back as it was prepared (a few dozen instructions).
void bench_reset(policy_request *req)
{
    category_clear(req->log_cats);
    category_clear(req->denied_cats);
    if (req->bvn_url->cat != nullptr)
        category_clear(req->bvn_url->cat);
    req->bvn_url->ttl = 0;
    req->bvn_url->flags = 7;
    req->urlque_priority = 1;
}

struct Ring {
    std::vector<policy_request> requests;
    explicit Ring(int thread) : requests(kRing)
    {
        for (int i = 0; i < kRing; i++)
            bench_init(&requests[i], bench_url((i * 97 + thread * kRing) % kEntries));
    }
    ~Ring()
    {
        for (policy_request &r : requests)
            policy_request_free(&r);
    }
};

void BM_PolicyDecision(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        bench_setup();
        bench_group.logmode = static_cast<int>(state.range(0));
    }
    Ring ring(state.thread_index());
    if (state.thread_index() == 0) {
        bench_reset(&ring.requests[0]);
        if (policy_request_process(&ring.requests[0]) != 1 || ring.requests[0].log_cats->num != 2)
            state.SkipWithError("the decision did not answer from the cache");
    }
    size_t n = 0;
    for (auto _ : state) {
        policy_request *r = &ring.requests[n++ & (kRing - 1)];
        bench_reset(r);
        benchmark::DoNotOptimize(policy_request_process(r));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicyDecision)
    ->ArgName("logmode")
    ->Arg(1)
    ->Arg(8)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_PolicyInitProcessFree(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        bench_setup();
        bench_group.logmode = static_cast<int>(state.range(0));
    }
    std::vector<std::string> urls;
    for (int i = 0; i < kRing; i++)
        urls.push_back(bench_url(i * 97 % kEntries));
    size_t n = 0;
    for (auto _ : state) {
        policy_request req;
        bench_init(&req, urls[n++ & (kRing - 1)]);
        benchmark::DoNotOptimize(policy_request_process(&req));
        policy_request_free(&req);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicyInitProcessFree)->ArgName("logmode")->Arg(1)->Arg(8)->UseRealTime();

// Callgrind runs: `decisions` single-thread decisions after a warm-up over the ring, with
// QX_POLICY_BENCH_CALLGRIND=<logmode> [QX_POLICY_BENCH_DECISIONS=<n>, 10000] instead of the
// benchmarks. The warm-up's share is the run with 0 decisions.
int bench_callgrind(int logmode, int decisions)
{
    bench_setup();
    bench_group.logmode = logmode;
    Ring ring(0);
    for (policy_request &r : ring.requests) {
        bench_reset(&r);
        policy_request_process(&r);
    }
    int allowed = 0;
    for (int i = 0; i < decisions; i++) {
        policy_request *r = &ring.requests[i & (kRing - 1)];
        bench_reset(r);
        allowed += policy_request_process(r) == 1 ? 1 : 0;
    }
    return allowed == decisions ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *callgrind = getenv("QX_POLICY_BENCH_CALLGRIND");
    int rc = 0;
    if (callgrind != nullptr) {
        const char *decisions = getenv("QX_POLICY_BENCH_DECISIONS");
        rc = bench_callgrind(atoi(callgrind), decisions != nullptr ? atoi(decisions) : 10000);
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (bench_object.defaultGroup != nullptr) {
        configmanager_set(nullptr);
        logger_config_terminate(1, nullptr);
        lookup_config_terminate(1, nullptr);
        cache_kill();
        unlink(bench_file().c_str());
        category_free(bench_policy.cat);
    }
    return rc;
}

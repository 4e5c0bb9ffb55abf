// Real-time reporter counting on the logger thread's path: top-k increments over a hot set (all
// hits) and over a Zipf(1.0) stream of 100,000 hosts (misses, drops, evictions), the grouped
// form over 50 groups, request-count increments at one and two levels, and the seven counting
// rules per entry with three categories.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "category.h"
#include "lm5_reporter_nodes.h"
#include "logger_entry.h"
#include "qxlog.h"
#include "reqscnttbl_2d.h"
#include "topk.h"

namespace {

constexpr int kCapacity = 90;
constexpr size_t kStream = 1 << 20;

std::vector<std::string> host_names(size_t count)
{
    std::vector<std::string> hosts;
    hosts.reserve(count);
    for (size_t i = 0; i < count; i++)
        hosts.push_back("host" + std::to_string(i) + ".example.com");
    return hosts;
}

// Indexes drawn from Zipf(1.0) over n items (fixed seed).
std::vector<uint32_t> zipf_stream(size_t n, size_t length, uint32_t seed)
{
    std::vector<double> cdf(n);
    double sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum += 1.0 / static_cast<double>(i + 1);
        cdf[i] = sum;
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<uint32_t> out(length);
    for (auto &v : out)
        v = static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
    return out;
}

const std::vector<std::string> &hosts()
{
    static const std::vector<std::string> h = host_names(100000);
    return h;
}

const std::vector<uint32_t> &zipf()
{
    static const std::vector<uint32_t> z = zipf_stream(100000, kStream, 42);
    return z;
}

void BM_TopkHot(benchmark::State &state)
{
    topk_type t;
    topk_init(&t, kCapacity);
    const auto &h = hosts();
    for (int i = 0; i < kCapacity; i++)
        topk_increment_counter_p(&t, h[i].data(), h[i].data() + h[i].size());
    size_t i = 0;
    for (auto _ : state) {
        const std::string &s = h[i];
        benchmark::DoNotOptimize(topk_increment_counter_p(&t, s.data(), s.data() + s.size()));
        if (++i == kCapacity)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    topk_destroy(&t);
}
BENCHMARK(BM_TopkHot);

void BM_TopkZipf(benchmark::State &state)
{
    topk_type t;
    topk_init(&t, kCapacity);
    const auto &h = hosts();
    const auto &z = zipf();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &s = h[z[i]];
        benchmark::DoNotOptimize(topk_increment_counter_p(&t, s.data(), s.data() + s.size()));
        if (++i == z.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["offset"] = static_cast<double>(topk_offset(&t));
    topk_destroy(&t);
}
BENCHMARK(BM_TopkZipf);

void BM_GroupedTopkZipf(benchmark::State &state)
{
    grouped_topk_type g;
    grouped_topk_init(&g, kCapacity);
    const auto &h = hosts();
    const auto &z = zipf();
    std::vector<std::string> names;
    for (int i = 0; i < 50; i++)
        names.push_back("group" + std::to_string(i));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &s = h[z[i]];
        int gid = static_cast<int>(i % 50);
        benchmark::DoNotOptimize(
            grouped_topk_increment_counter_p(&g, s.data(), s.data() + s.size(), names[gid].c_str(), gid + 1));
        if (++i == z.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    grouped_topk_destroy(&g);
}
BENCHMARK(BM_GroupedTopkZipf);

void BM_Reqscnttbl(benchmark::State &state)
{
    const bool two = state.range(0) != 0;
    reqscnttbl_2d_type t;
    reqscnttbl_2d_init(&t, two ? 1 : 0);
    uint32_t x = 1;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        int32_t id = static_cast<int32_t>((x >> 8) % 1000);
        int32_t inner = two ? static_cast<int32_t>((x >> 20) % 10) : -1;
        benchmark::DoNotOptimize(reqscnttbl_2d_increment(&t, id, inner, x & 1));
    }
    state.SetItemsProcessed(state.iterations());
    reqscnttbl_2d_destroy(&t);
}
BENCHMARK(BM_Reqscnttbl)->Arg(0)->Arg(1)->ArgNames({"two_level"});

// The seven rules per entry, as a chain of the seven nodes applies them; entries of 1,000 clients
// in 50 groups over Zipf hosts, three categories each, a set already made.
void BM_SevenRulesPerEntry(benchmark::State &state)
{
    reqscnttbl_2d_type cats, groupcats, groupreqs, clientcats, clientreqs;
    reqscnttbl_2d_init(&cats, 0);
    reqscnttbl_2d_init(&groupcats, 1);
    reqscnttbl_2d_init(&groupreqs, 0);
    reqscnttbl_2d_init(&clientcats, 1);
    reqscnttbl_2d_init(&clientreqs, 0);
    topk_type top;
    topk_init(&top, kCapacity);
    grouped_topk_type grouped;
    grouped_topk_init(&grouped, kCapacity);
    const auto &h = hosts();
    const auto &z = zipf();
    std::vector<logger_entry *> entries;
    for (int i = 0; i < 4096; i++) {
        logger_entry *e = logger_logger_entry_new();
        int gid = i % 50 + 1;
        char text[64];
        snprintf(text, sizeof(text), "%d,%d,%d", i % 7 + 1, i % 13 + 20, 244);
        e->catstr = strdup(text);
        e->url = strdup(("http://" + h[z[static_cast<size_t>(i) * 7]] + "/index.html").c_str());
        free(e->group);
        e->group = strdup(("group" + std::to_string(gid)).c_str());
        free(e->user);
        e->user = strdup(("user" + std::to_string(i % 1000)).c_str());
        e->gid = gid;
        e->group_enable_ext_stats = 1;
        e->clientid = i % 1000 + 1;
        e->client_enable_ext_stats = 1;
        e->status = i % 5 == 0;
        entries.push_back(e);
    }
    size_t i = 0;
    for (auto _ : state) {
        logger_entry *e = entries[i];
        qxd_lm5_reporter_nodes_count_cats(&cats, e);
        qxd_lm5_reporter_nodes_count_groupcats(&groupcats, e);
        qxd_lm5_reporter_nodes_count_groupreqs(&groupreqs, e);
        qxd_lm5_reporter_nodes_count_clientcats(&clientcats, e);
        qxd_lm5_reporter_nodes_count_clientreqs(&clientreqs, e);
        qxd_lm5_reporter_nodes_count_topdomains(&top, e);
        qxd_lm5_reporter_nodes_count_grouptopdomains(&grouped, e);
        if (++i == entries.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    for (logger_entry *e : entries)
        logger_logger_entry_free(e);
    for (auto *t : {&cats, &groupcats, &groupreqs, &clientcats, &clientreqs})
        reqscnttbl_2d_destroy(t);
    topk_destroy(&top);
    grouped_topk_destroy(&grouped);
}
BENCHMARK(BM_SevenRulesPerEntry);

}  // namespace

// `--count hot|zipf N`: N increments of one stream and nothing else, for counting instructions
// with callgrind (--toggle-collect='topk_increment_counter_p*' leaves the set-up out).
int count_only(const char *stream, long n)
{
    topk_type t;
    topk_init(&t, kCapacity);
    const auto &h = hosts();
    const auto &z = zipf();
    bool hot = strcmp(stream, "hot") == 0;
    for (long i = 0; i < n; i++) {
        const std::string &s = hot ? h[static_cast<size_t>(i % kCapacity)] : h[z[static_cast<size_t>(i) % z.size()]];
        topk_increment_counter_p(&t, s.data(), s.data() + s.size());
    }
    printf("%ld increments of the %s stream, offset %lld\n", n, stream, static_cast<long long>(topk_offset(&t)));
    topk_destroy(&t);
    return 0;
}

int main(int argc, char **argv)
{
    qxlog_silent_mode = 1;
    if (argc == 4 && strcmp(argv[1], "--count") == 0)
        return count_only(argv[2], atol(argv[3]));
    // Streams are made before timing starts.
    hosts();
    zipf();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

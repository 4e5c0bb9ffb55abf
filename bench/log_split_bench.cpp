// The splitting log nodes' cost: ns per entry to split 256-entry packets of bench entries over
// counting sinks, for the group hash and the ip hash with mask_size 24 (4 writers), the
// category filter with a 5-number set (its two channels of 4 sinks), and a group multi-writer
// with 50 named connections, against a one-channel pass-through; and the allocations per
// packet (every malloc of the process while the packets are sent).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "category.h"
#include "config.h"
#include "lm5_graph.h"
#include "lm5_hash_nodes.h"
#include "lm5_pkt_f_log_entries.h"
#include "log_bench_entry.h"

// Counts the process's allocations while counting is on.
namespace {
std::atomic<bool> count_allocations{false};
std::atomic<unsigned long> allocations{0};
}  // namespace

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

extern "C" void *malloc(size_t size)
{
    if (count_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (count_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    if (count_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

const int kPacketEntries = 256;
const int kGroups = 50;

int quiet_log(void *, lm5_node_type *, int, const char *, va_list)
{
    return 0;
}

int plain_create(lm5_node_type *node, void *, void **priv)
{
    *priv = node;
    return 0;
}

int count_entries(void *priv, lm5_packet_type *packet)
{
    logger_entry *list = nullptr;
    size_t count = 0;
    qxd_lm5_pkt_f_log_entries_extract(packet, &list, &count);
    auto *node = static_cast<lm5_node_type *>(priv);
    benchmark::DoNotOptimize(node);
    benchmark::DoNotOptimize(list);
    return 0;
}

int pass_on(void *priv, lm5_packet_type *packet)
{
    auto *node = static_cast<lm5_node_type *>(priv);
    return lm5_graph_send_packet(node->graph, node, packet, 0);
}

int make_node(lm5_node_type *node, const char *name, int (*handler)(void *, lm5_packet_type *), int min_up, int max_up,
              int min_down, int max_down)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = plain_create;
    f.packet_handler_func = handler;
    lm5_node_config_type limits{min_down, min_up, max_down, max_up, 0};
    return lm5_node_init(node, nullptr, name, &f, &limits);
}

// Bench entries spread over 50 groups, four /24 networks and category sets that the filter's
// {1,2,3,4,5} matches for half of them.
logger_entry *split_entries()
{
    logger_entry *head = log_bench_list(kPacketEntries);
    int i = 0;
    for (logger_entry *e = head; e != nullptr; e = e->next, i++) {
        free(e->group);
        e->group = strdup(("g" + std::to_string(i % kGroups)).c_str());
        std::string ip = "10." + std::to_string(i % 7) + "." + std::to_string(i % 4) + "." + std::to_string(i % 200 + 1);
        e->ip = log_bench_v4(ip.c_str());
        e->cats = category_new();
        category_add_number(e->cats, static_cast<uint32_t>(i % 2 == 0 ? 3 : 40));
        category_add_number(e->cats, 100);
    }
    return head;
}

struct Case {
    const char *type;  // none: the pass-through
    int (*factory)(lm5_node_type *, const char *, configuration *);
    std::vector<std::string> settings;
    int sinks;
    bool named;  // channel 0 unnamed (the default), then connections g0, g1, ...
};

void run_split(benchmark::State &state, const Case &c)
{
    lm5_graph_type graph;
    lm5_graph_init(&graph, quiet_log, nullptr);
    lm5_node_type source{}, under{};
    std::vector<lm5_node_type> sinks(static_cast<size_t>(c.sinks));
    make_node(&source, "source", nullptr, 0, 0, 1, 1);
    configuration *conf = config_configuration_create();
    for (const std::string &line : c.settings)
        config_configuration_add_line(conf, "%s", line.c_str());
    int made = c.factory != nullptr ? c.factory(&under, "n", conf) : make_node(&under, "n", pass_on, 1, 1, 1, 1);
    config_configuration_free(conf);
    if (made != 0) {
        state.SkipWithError("node under test not made");
        return;
    }
    lm5_graph_add_node(&graph, &source);
    lm5_graph_add_node(&graph, &under);
    lm5_graph_set_connection(&graph, "source", "n", nullptr);
    for (int i = 0; i < c.sinks; i++) {
        std::string name = "sink" + std::to_string(i);
        make_node(&sinks[static_cast<size_t>(i)], name.c_str(), count_entries, 1, 1, 0, 0);
        lm5_graph_add_node(&graph, &sinks[static_cast<size_t>(i)]);
        std::string connection = "g" + std::to_string(i - 1);
        lm5_graph_set_connection(&graph, "n", name.c_str(), c.named && i > 0 ? connection.c_str() : nullptr);
    }
    if (lm5_graph_finalize(&graph) != 0) {
        state.SkipWithError("graph not built");
        return;
    }
    logger_entry *entries = split_entries();
    lm5_packet_type packet{};
    qxd_lm5_pkt_f_log_entries(&packet, entries, kPacketEntries, 0);
    // One packet before timing: the node's per-channel table is made at its first packet.
    lm5_graph_send_packet_blocking(&graph, &source, &packet, 0);
    unsigned long packets = 0;
    allocations.store(0);
    count_allocations.store(true);
    for (auto _ : state) {
        if (lm5_graph_send_packet_blocking(&graph, &source, &packet, 0) != 0) {
            count_allocations.store(false);
            state.SkipWithError("packet refused");
            break;
        }
        packets++;
    }
    count_allocations.store(false);
    state.SetItemsProcessed(static_cast<int64_t>(packets) * kPacketEntries);
    state.counters["ns/entry"] = benchmark::Counter(static_cast<double>(packets) * kPacketEntries,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] = packets > 0 ? static_cast<double>(allocations.load()) / packets : 0;
    lm5_packet_free(&packet);
    lm5_graph_destroy(&graph);
    lm5_node_free(&under);
    for (lm5_node_type &sink : sinks)
        lm5_node_free(&sink);
    lm5_node_free(&source);
    log_bench_free(entries);
}

void BM_PassThrough(benchmark::State &state)
{
    run_split(state, {nullptr, nullptr, {}, 1, false});
}
BENCHMARK(BM_PassThrough);

void BM_GroupHash(benchmark::State &state)
{
    run_split(state, {"lm5_group_hash", qxd_lm5_hash_nodes_grp_init, {}, 4, false});
}
BENCHMARK(BM_GroupHash);

void BM_IpHashMask24(benchmark::State &state)
{
    run_split(state, {"lm5_ip_hash", qxd_lm5_hash_nodes_ip_init, {"n->mask_size 24"}, 4, false});
}
BENCHMARK(BM_IpHashMask24);

void BM_CategoryFilter(benchmark::State &state)
{
    run_split(state, {"lm5_category_filter", qxd_lm5_hash_nodes_category_filter_init, {"n->filter 1,2,3,4,5"}, 4, false});
}
BENCHMARK(BM_CategoryFilter);

void BM_GroupMultiwriter50(benchmark::State &state)
{
    run_split(state, {"lm5_group_multiwriter", qxd_lm5_hash_nodes_grp_multiwriter_init, {},
                      kGroups + 1, true});
}
BENCHMARK(BM_GroupMultiwriter50);

}  // namespace

BENCHMARK_MAIN();

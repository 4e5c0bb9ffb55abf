// The log graph's hot paths: a log-entries packet sent by a blocking source through a failover
// to a counting sink, as the logger thread will drive it (alone, and while two threads queue
// START/STOP at 1 kHz); the packet serializer against encode-and-copy; and the reader of
// stored 100-entry bundles.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lm5_graph.h"
#include "lm5_pkt_f_log_entries.h"
#include "log_bench_entry.h"
#include "logger_protocol.h"
#include "nodes/lm5_failover.h"
#include "qxlog.h"

namespace {

// Counting sink: takes every entry left in the packet, counts it, reports its progress.
struct bench_sink {
    lm5_node_type node{};
    lm5_graph_type *graph = nullptr;
    unsigned long entries = 0;
};

int bench_sink_create(lm5_node_type *, void *settings, void **priv)
{
    *priv = settings;
    return 0;
}

int bench_sink_add(void *priv, lm5_graph_type *graph)
{
    static_cast<bench_sink *>(priv)->graph = graph;
    return 0;
}

int bench_sink_start(void *priv)
{
    bench_sink *sink = static_cast<bench_sink *>(priv);
    lm5_graph_send_sig_upstream(sink->graph, &sink->node, 0, LM5_SIG_START);
    return 0;
}

int bench_sink_packet(void *priv, lm5_packet_type *packet)
{
    bench_sink *sink = static_cast<bench_sink *>(priv);
    logger_entry *entries = nullptr;
    size_t count = 0;
    qxd_lm5_pkt_f_log_entries_extract(packet, &entries, &count);
    sink->entries += count;
    qxd_lm5_pkt_f_log_entries_addprogress(packet, count, count * LOG_BENCH_ENTRY_V2_SIZE);
    return 0;
}

int bench_sink_init(bench_sink *sink, const char *name, bool starts)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = bench_sink_create;
    f.add_func = bench_sink_add;
    if (starts)
        f.start_func = bench_sink_start;
    f.packet_handler_func = bench_sink_packet;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.min_down = 0;
    policy.max_down = 0;
    return lm5_node_init(&sink->node, sink, name, &f, &policy);
}

// source -> failover -> sink (and two idle consumers that toggle START/STOP when noisy).
struct bench_graph {
    lm5_node_type source{};
    lm5_node_type failover{};
    bench_sink sink, noise[2];
    lm5_graph_type graph;

    bench_graph()
    {
        lm5_node_config_type source_policy = lm5_node_config_initializer;
        source_policy.min_up = 0;
        source_policy.max_up = 0;
        if (lm5_graph_init(&graph, nullptr, nullptr) != 0 || lm5_node_init(&source, nullptr, "source", nullptr, &source_policy) != 0 ||
            failover_create(&failover, "failover") != 0 || bench_sink_init(&sink, "sink", true) != 0 ||
            bench_sink_init(&noise[0], "noise0", false) != 0 || bench_sink_init(&noise[1], "noise1", false) != 0)
            abort();
        for (lm5_node_type *n : {&source, &failover, &sink.node, &noise[0].node, &noise[1].node})
            lm5_graph_add_node(&graph, n);
        lm5_graph_set_connection(&graph, "source", "failover", nullptr);
        lm5_graph_set_connection(&graph, "failover", "sink", nullptr);
        lm5_graph_set_connection(&graph, "failover", "noise0", nullptr);
        lm5_graph_set_connection(&graph, "failover", "noise1", nullptr);
        if (lm5_graph_finalize(&graph) != 0)
            abort();
    }
    ~bench_graph()
    {
        lm5_graph_destroy(&graph);
        for (lm5_node_type *n : {&source, &failover, &sink.node, &noise[0].node, &noise[1].node})
            lm5_node_free(n);
    }
};

void BM_GraphSend(benchmark::State &state, bool noisy)
{
    qxlog_silent_mode = 1;
    size_t batch = static_cast<size_t>(state.range(0));
    logger_entry *list = log_bench_list(batch);
    bench_graph g;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    if (noisy) {
        for (bench_sink *n : {&g.noise[0], &g.noise[1]}) {
            threads.emplace_back([&g, &done, n] {
                auto next = std::chrono::steady_clock::now();
                for (int i = 0; !done.load(); i++) {
                    lm5_graph_send_sig_upstream(&g.graph, &n->node, 0, i % 2 == 0 ? LM5_SIG_START : LM5_SIG_STOP);
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    long failures = 0;
    for (auto _ : state) {
        lm5_packet_type packet;
        if (qxd_lm5_pkt_f_log_entries(&packet, list, batch, 0) != 0)
            abort();
        if (lm5_graph_send_packet_blocking(&g.graph, &g.source, &packet, 0) != 0)
            failures++;
        lm5_graph_free_packet(&g.graph, &g.source, &packet);
    }
    done = true;
    for (std::thread &t : threads)
        t.join();
    if (failures != 0 || g.sink.entries != batch * static_cast<size_t>(state.iterations()))
        state.SkipWithError("packets were refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    log_bench_free(list);
}
BENCHMARK_CAPTURE(BM_GraphSend, quiet, false)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK_CAPTURE(BM_GraphSend, signals_2x1kHz, true)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

const size_t BENCH_BUFFER = 32 * 1024;
const size_t BENCH_ENTRIES = 1024;

void BM_Serialize(benchmark::State &state)
{
    logger_entry *list = log_bench_list(BENCH_ENTRIES);
    lm5_packet_type packet;
    qxd_lm5_pkt_f_log_entries(&packet, list, BENCH_ENTRIES, 0);
    qxd_lm5_serializer_config config{0, 1};
    std::vector<char> buffer(BENCH_BUFFER);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t written = 0;
        int rc;
        do {
            rc = lm5_packet_serialize(&config, &packet, buffer.data(), buffer.size(), &written);
            bytes += written;
            benchmark::DoNotOptimize(buffer.data());
        } while (rc == -1 && written > 0);
        lm5_packet_reset(&packet, 1);
    }
    if (bytes != static_cast<size_t>(state.iterations()) * BENCH_ENTRIES * LOG_BENCH_ENTRY_V2_SIZE)
        state.SkipWithError("unexpected record size");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BENCH_ENTRIES));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    lm5_packet_free(&packet);
    log_bench_free(list);
}
BENCHMARK(BM_Serialize);

// What the serializer did before writing into the caller's buffer: one heap record per entry,
// copied and freed.
void BM_EncodeV2AndCopy(benchmark::State &state)
{
    logger_entry *list = log_bench_list(BENCH_ENTRIES);
    std::vector<char> buffer(BENCH_BUFFER);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t used = 0;
        for (logger_entry *e = list; e != nullptr; e = e->next) {
            logger_buffer out{};
            if (logger_protocol_encode_v2(&out, e, 0, 1) < 0)
                abort();
            if (used + static_cast<size_t>(out.length) > buffer.size())
                used = 0;
            memcpy(buffer.data() + used, out.buffer, static_cast<size_t>(out.length));
            used += static_cast<size_t>(out.length);
            bytes += static_cast<size_t>(out.length);
            free(out.buffer);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BENCH_ENTRIES));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    log_bench_free(list);
}
BENCHMARK(BM_EncodeV2AndCopy);

void BM_Deserialize(benchmark::State &state)
{
    logger_entry *list = log_bench_list(100);
    lm5_packet_type packet;
    qxd_lm5_pkt_f_log_entries(&packet, list, 100, 0);
    qxd_lm5_serializer_config config{0, 1};
    std::vector<char> bundle(100 * LOG_BENCH_ENTRY_V2_SIZE);
    size_t written = 0;
    if (lm5_packet_serialize(&config, &packet, bundle.data(), bundle.size(), &written) != 0 || written != bundle.size())
        abort();
    lm5_packet_free(&packet);
    for (auto _ : state) {
        lm5_packet_type back;
        if (qxd_lm5_pkt_f_log_entries_deserialize(&back, bundle.data(), bundle.size()) != static_cast<ssize_t>(bundle.size()))
            abort();
        lm5_packet_free(&back);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
    log_bench_free(list);
}
BENCHMARK(BM_Deserialize);

}  // namespace

BENCHMARK_MAIN();

// The forwarding nodes' throughput: a source sending packets of 100 bench entries through the
// TCP client to socat writing to /dev/null (at least 2 GB), with the CPU of the graph thread and
// of the rest of the process (the worker); and the disk queue writing 1M bench entries with its
// consumer stopped, then replaying them through the deserializer into a counting sink, on the
// disk of the working directory.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "lm5_graph.h"
#include "lm5_pkt_f_log_entries.h"
#include "log_bench_entry.h"
#include "nodes/lm5_disk_queue.h"
#include "nodes/lm5_tcpclient.h"
#include "qxlog.h"

namespace {

// Each benchmark wires a small graph by hand and drives it from its own thread. bench_source
// produces nothing by itself: send_whole pushes packets in its name and waits on its condition
// variable after a refusal. The first graph is source to TCP client, with a forked socat as the
// receiver; the second is source to disk queue to counting_sink, where the benchmark itself sends
// the START that begins the replay. Nodes are initialized, added, connected by name and finalized
// before the first packet, and the graph is destroyed before its nodes are freed. Both report
// their own measured time.
const int PACKET_ENTRIES = 100;

// User plus system time. RUSAGE_SELF covers all threads of the process and RUSAGE_THREAD only the
// caller, so their difference is the CPU of the other threads.
double cpu_seconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Drops the graph's log messages, so that writing them does not disturb the figures.
int quiet_log(void *, lm5_node_type *, int, const char *, va_list)
{
    return 0;
}

// A source that records the START/STOP it hears.
struct bench_source {
    lm5_node_type node{};
    std::mutex lock;
    std::condition_variable cond;
    bool started = false;

    // The node keeps the address of this object as its settings, so a bench_source must not move
    // or go away while the node is in use.
    int init()
    {
        lm5_node_functions_type f = lm5_node_functions_initializer;
        // Hands the settings pointer on as the private pointer; that is how the callbacks below
        // get back to this object.
        f.create_func = [](lm5_node_type *, void *settings, void **priv) {
            *priv = settings;
            return 0;
        };
        // One handler for both signals. It captures nothing, so it converts to the plain function
        // pointers the node table wants.
        auto on_signal = [](void *priv, int, int signal) {
            auto *self = static_cast<bench_source *>(priv);
            std::lock_guard<std::mutex> hold(self->lock);
            if (signal == LM5_SIG_START)
                self->started = true;
            else if (signal == LM5_SIG_STOP)
                self->started = false;
            // Wakes wait_started, which checks the flag again under the lock; a STOP therefore
            // just sends it back to waiting.
            self->cond.notify_all();
        };
        f.sig_start_func = on_signal;
        f.sig_stop_func = on_signal;
        lm5_node_config_type policy = lm5_node_config_initializer;
        // Zero upstream connections, as this node is the head of the graph.
        policy.min_up = 0;
        policy.max_up = 0;
        return lm5_node_init(&node, this, "source", &f, &policy);
    }
    // Returns after START or after 100 ms, without saying which, so callers must test again in a
    // loop. If started is already true it returns at once.
    void wait_started()
    {
        std::unique_lock<std::mutex> hold(lock);
        cond.wait_for(hold, std::chrono::milliseconds(100), [this] { return started; });
    }
};

// Sends the packet until every entry is taken, waiting for START after a refusal.
void send_whole(lm5_graph_type *graph, bench_source *source, logger_entry *entries)
{
    lm5_packet_type packet;
    // The same packet goes into each retry, so entries already taken are not sent twice.
    qxd_lm5_pkt_f_log_entries(&packet, entries, PACKET_ENTRIES, 0);
    while (lm5_graph_send_packet_blocking(graph, &source->node, &packet, 0) != 0)
        source->wait_started();
    // The entries outlive the packet: the caller passes the same list to the next call and frees
    // it once at the end.
    lm5_packet_free(&packet);
}

void BM_TcpClientToSocat(benchmark::State &state)
{
    // Finds a free port: binding to port 0 lets the kernel choose, getsockname reads the choice,
    // and closing the probe releases the port for socat.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &length);
    int port = ntohs(a.sin_port);
    close(probe);
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1";
    pid_t socat = fork();
    if (socat == 0) {
        // Copies one way only, from the socket to /dev/null, in blocks of up to 262144 bytes, to
        // keep the receiver's cost low.
        execlp("socat", "socat", "-u", "-b", "262144", listen.c_str(), "OPEN:/dev/null", nullptr);
        // Reached only if exec fails. _exit skips the exit handlers and the stdio buffers that the
        // child inherited from the parent.
        _exit(127);
    }
    // Gives socat time to start listening before the client tries to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    lm5_tcpclient_config_type config = lm5_tcpclient_config_default;
    // The configuration's address field is viewed as an IPv4 address, so that the loopback address
    // and port can be filled in.
    auto *peer = reinterpret_cast<sockaddr_in *>(&config.ip);
    *peer = a;
    peer->sin_port = htons(static_cast<uint16_t>(port));
    bench_source source;
    lm5_node_type client{};
    lm5_graph_type graph;
    source.init();
    lm5_tcpclient_create(&client, "client", &config);
    lm5_graph_init(&graph, quiet_log, nullptr);
    lm5_graph_add_node(&graph, &source.node);
    lm5_graph_add_node(&graph, &client);
    // Nodes are found by name, so these strings must match the ones given at init and create.
    lm5_graph_set_connection(&graph, "source", "client", nullptr);
    lm5_graph_finalize(&graph);
    logger_entry *entries = log_bench_list(PACKET_ENTRIES);
    const uint64_t bytes = 2000000000ULL;
    // The division rounds down and the added packet makes up for it, so the total is always above
    // the 2 GB asked for.
    const uint64_t packets = bytes / (PACKET_ENTRIES * LOG_BENCH_ENTRY_V2_SIZE) + 1;
    for (auto _ : state) {
        // Waits for the client's START before any clock is read, which keeps the connection set-up
        // out of the measurement.
        while (!source.started)
            source.wait_started();
        double process_before = cpu_seconds(RUSAGE_SELF);
        double thread_before = cpu_seconds(RUSAGE_THREAD);
        auto begin = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < packets; i++)
            send_whole(&graph, &source, entries);
        // Every byte acknowledged by socat's kernel.
        lm5_node_run_stop(&client);
        // Read only after the client has been stopped, so that data still queued in the client
        // counts towards the time.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        double graph_cpu = cpu_seconds(RUSAGE_THREAD) - thread_before;
        // What the process used beyond this thread: 3.0 s in total with 1.0 s here leaves 2.0 s
        // for the worker.
        double worker_cpu = cpu_seconds(RUSAGE_SELF) - process_before - graph_cpu;
        // The figures belong to the client node, so they are read before lm5_node_free.
        auto *stats = static_cast<lm5_tcpclient_stats_type *>(lm5_node_get_stats(&client));
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = static_cast<double>(stats->bytesSent) / seconds / 1e6;
        state.counters["entries/s"] = static_cast<double>(packets * PACKET_ENTRIES) / seconds;
        state.counters["graph_cpu_%"] = 100.0 * graph_cpu / seconds;
        state.counters["worker_cpu_%"] = 100.0 * worker_cpu / seconds;
    }
    // The graph refers to the nodes, so it goes first.
    lm5_graph_destroy(&graph);
    lm5_node_free(&client);
    lm5_node_free(&source.node);
    log_bench_free(entries);
    // socat is told to end and is then reaped, so no child process is left behind.
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
}
// One iteration only: the body stops the client and nothing in the loop starts it again.
BENCHMARK(BM_TcpClientToSocat)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Counting sink that says START only when told.
struct counting_sink {
    lm5_node_type node{};
    // Atomic because the benchmark thread polls it while packets may be arriving on another
    // thread.
    std::atomic<unsigned long> entries{0};

    int init()
    {
        lm5_node_functions_type f = lm5_node_functions_initializer;
        f.create_func = [](lm5_node_type *, void *settings, void **priv) {
            *priv = settings;
            return 0;
        };
        // Counts the entries and discards them, so the replay figure has next to no consumer cost
        // in it.
        f.packet_handler_func = [](void *priv, lm5_packet_type *packet) {
            logger_entry *list = nullptr;
            size_t count = 0;
            qxd_lm5_pkt_f_log_entries_extract(packet, &list, &count);
            static_cast<counting_sink *>(priv)->entries += count;
            // Marks the whole packet as consumed, in entries and in bytes, the latter from the
            // fixed size of a bench entry.
            qxd_lm5_pkt_f_log_entries_addprogress(packet, count, count * LOG_BENCH_ENTRY_V2_SIZE);
            return 0;
        };
        lm5_node_config_type policy = lm5_node_config_initializer;
        // Zero downstream connections, as this node is the end of the graph.
        policy.min_down = 0;
        policy.max_down = 0;
        return lm5_node_init(&node, this, "sink", &f, &policy);
    }
};

void BM_DiskQueueWriteAndReplay(benchmark::State &state)
{
    // A relative template, so the queue files land on the disk of the working directory; mkdtemp
    // fills in the name in place.
    char dir[] = "lm5_bench_queue.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    // Must be a multiple of PACKET_ENTRIES. The division in the send loop drops a remainder, and
    // the wait for the sink to reach total would then never end.
    const unsigned long total = 1000000;
    logger_entry *entries = log_bench_list(PACKET_ENTRIES);
    for (auto _ : state) {
        disk_queue_config_type config = disk_queue_config_defaults;
        // The queue uses this to turn the stored bytes back into packets for the replay.
        config.deserializer = qxd_lm5_pkt_f_log_entries_deserialize;
        config.file_path = dir;
        config.file_prefix = "q";
        bench_source source;
        counting_sink sink;
        lm5_node_type queue{};
        lm5_graph_type graph;
        source.init();
        sink.init();
        disk_queue_create(&queue, "queue", &config);
        lm5_graph_init(&graph, quiet_log, nullptr);
        lm5_graph_add_node(&graph, &source.node);
        lm5_graph_add_node(&graph, &queue);
        lm5_graph_add_node(&graph, &sink.node);
        lm5_graph_set_connection(&graph, "source", "queue", nullptr);
        lm5_graph_set_connection(&graph, "queue", "sink", nullptr);
        lm5_graph_finalize(&graph);
        auto begin = std::chrono::steady_clock::now();
        for (unsigned long i = 0; i < total / PACKET_ENTRIES; i++)
            send_whole(&graph, &source, entries);
        // Comes before the time is read, so that the write figure includes the flush and not just
        // handing packets over.
        lm5_graph_flush(&graph);
        auto written = std::chrono::steady_clock::now();
        // The sink never says START by itself, so the benchmark sends it in the sink's name.
        // Moving this before the flush would let replay overlap with writing and blur the two
        // figures.
        lm5_graph_send_sig_upstream(&graph, &sink.node, 0, LM5_SIG_START);
        // Polls once per millisecond, which adds at most about that much to the replay time.
        while (sink.entries.load() < total)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto replayed = std::chrono::steady_clock::now();
        double write_s = std::chrono::duration<double>(written - begin).count();
        double replay_s = std::chrono::duration<double>(replayed - written).count();
        state.SetIterationTime(write_s + replay_s);
        state.counters["write_entries/s"] = static_cast<double>(total) / write_s;
        state.counters["replay_entries/s"] = static_cast<double>(total) / replay_s;
        // Entries over the sum of both phases: with 1 s of writing and 3 s of replay it is 250,000
        // per second, against 1,000,000 and about 333,333 for the phases alone.
        state.counters["both_entries/s"] = static_cast<double>(total) / (write_s + replay_s);
        lm5_graph_destroy(&graph);
        lm5_node_free(&queue);
        lm5_node_free(&sink.node);
        lm5_node_free(&source.node);
    }
    log_bench_free(entries);
    rmdir(dir);
}
BENCHMARK(BM_DiskQueueWriteAndReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv)
{
    // Set before any benchmark runs; this and the signal setting are why the program has its own
    // main instead of BENCHMARK_MAIN.
    qxlog_silent_mode = 1;
    // A write to a connection that the peer has closed then fails with an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A queue file of the disk queue node, loaded from its directory, read and delivered to a
// counting consumer through the node's own functions without its thread: every read stays
// bounded, nothing hangs, and what is not delivered is counted as lost.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lm5_graph.h"
#include "lm5_pkt_f_log_entries.h"
#include "nodes/lm5_disk_queue.h"
#include "qxlog.h"

namespace {

int quiet(void *, lm5_node_type *, int, const char *, va_list)
{
    return 0;
}

const std::string &queue_dir()
{
    // Made once per process and shared by later inputs; an unset or empty TMPDIR falls back to
    // /tmp. mkdtemp fills in the XXXXXX in place, hence the writable data().
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/dqfuzz.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        return tmpl;
    }();
    // Registered after dir is built, so at exit the handler runs before that string is destroyed.
    // rmdir removes only an empty directory, which is why a run unlinks its files at the end.
    static bool cleanup = [] {
        atexit([] { rmdir(queue_dir().c_str()); });
        return true;
    }();
    (void)cleanup;
    return dir;
}

struct Sink {
    lm5_node_type node{};
    size_t entries = 0;
};

int sink_packet(void *private_data, lm5_packet_type *packet)
{
    auto *sink = static_cast<Sink *>(private_data);
    char buffer[65536];
    size_t written = 0;
    int rc;
    // Each round overwrites the buffer with the next part. A result of -1 with bytes written means
    // go on; -1 with nothing written ends the loop, which could otherwise spin forever, and the
    // packet is refused with -1.
    do {
        rc = lm5_packet_serialize(nullptr, packet, buffer, sizeof buffer, &written);
    } while (rc == -1 && written > 0);
    sink->entries++;
    return rc == 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const std::string &dir = queue_dir();
    std::string file = dir + "/q.0";
    FILE *out = fopen(file.c_str(), "wb");
    if (out == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, out);
    // Closing flushes the buffered bytes, so the file is whole before the queue node is created on
    // its directory.
    fclose(out);

    disk_queue_config_type config = disk_queue_config_defaults;
    config.deserializer = qxd_lm5_pkt_f_log_entries_deserialize;
    config.file_path = dir.c_str();
    config.file_prefix = "q";
    config.disk_write_buffer = 4096;
    config.disk_read_buffer = 64;
    lm5_node_type queue{};
    Sink sink;
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    // Passes the settings pointer through as private data, so the &sink given to lm5_node_init is
    // what sink_packet gets back.
    functions.create_func = [](lm5_node_type *, void *settings, void **private_data) {
        *private_data = settings;
        return 0;
    };
    functions.packet_handler_func = sink_packet;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.min_down = 0;
    policy.max_down = 0;
    lm5_graph_type graph;
    if (disk_queue_create(&queue, "Q", &config) != 0 || lm5_node_init(&sink.node, &sink, "C", &functions, &policy) != 0 ||
        lm5_graph_init(&graph, quiet, nullptr) != 0)
        abort();
    // The connection names its two ends, so "Q" and "C" must match the names given at creation.
    if (lm5_graph_add_node(&graph, &queue) == 0 && lm5_graph_add_node(&graph, &sink.node) == 0 &&
        lm5_graph_set_connection(&graph, "Q", "C", nullptr) == 0) {
        // Sending without the reading thread: the graph is ready, the consumer has said START.
        graph.ready_for_action.store(1);
        lm5_node_run_signal_handler(&queue, 0, LM5_SIG_START);
        auto *priv = static_cast<disk_queue_priv_type *>(queue.private_data);
        if (disk_queue_deliver_queued(priv) != 0)
            abort();
        // The loss cannot exceed the file: for a 100-byte input, 0 to 100 pass and 101 aborts.
        const auto *stats = static_cast<lm5_disk_queue_stats_type *>(lm5_node_get_stats(&queue));
        if (stats->logLostBytes < 0 || stats->logLostBytes > static_cast<int64_t>(size))
            abort();
    }
    // The graph goes first, while the nodes added to it still exist.
    lm5_graph_destroy(&graph);
    lm5_node_free(&queue);
    lm5_node_free(&sink.node);
    unlink(file.c_str());
    unlink((dir + "/q.write").c_str());
    return 0;
}

// lm5_forward: a source, a disk queue and a TCP client in one process, driven as the daemon's
// logger thread drives them: batches every 100 ms or at 4000 entries by blocking send, and no
// input taken while the source has heard STOP. SIGTERM ends it in order (read points saved).
//
//   lm5_forward <queue dir> <prefix> <max_disk_size> <num_files> <disk_write_buffer>
//               <collector host:port> <send_buffer_len> <input>
//   input: gen:<count>   numbered bench entries 0 .. count-1
//          tcp:<port>    version-2 frames read on 127.0.0.1:<port> (0: any free port, printed)
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lm5_graph.h"
#include "lm5_pkt_f_log_entries.h"
#include "log_bench_entry.h"
#include "nodes/lm5_disk_queue.h"
#include "nodes/lm5_tcpclient.h"
#include "qxlog.h"

namespace {

const size_t BATCH_ENTRIES = 4000;
const auto BATCH_TIME = std::chrono::milliseconds(100);

std::atomic<int> terminate_requested{0};
std::atomic<int> source_started{0};
std::mutex source_lock;
std::condition_variable source_cond;

void on_term(int)
{
    terminate_requested = 1;
}

int log_line(void *, lm5_node_type *node, int level, const char *format, va_list ap)
{
    char text[2048];
    vsnprintf(text, sizeof text, format, ap);
    fprintf(stderr, "[%d] %s: %s", level, node != nullptr && node->name != nullptr ? node->name : "-", text);
    return 0;
}

void source_signal(void *, int, int signal)
{
    std::lock_guard<std::mutex> hold(source_lock);
    if (signal == LM5_SIG_START)
        source_started = 1;
    else if (signal == LM5_SIG_STOP)
        source_started = 0;
    source_cond.notify_all();
}

// Input: generated entries, or frames from TCP connections.
struct Input {
    unsigned long generate = 0;
    unsigned long next = 0;
    int listener = -1;
    int conn = -1;
    std::string pending;
    bool ended = false;

    // Up to `want` entries within the batch time; none when the input has ended.
    std::vector<logger_entry *> take(size_t want)
    {
        std::vector<logger_entry *> out;
        if (listener < 0) {
            while (out.size() < want && next < generate)
                out.push_back(log_bench_entry(next++));
            ended = next >= generate;
            return out;
        }
        auto until = std::chrono::steady_clock::now() + BATCH_TIME;
        while (out.size() < want && !terminate_requested.load()) {
            decode(&out, want);
            if (out.size() >= want)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            int fd = conn >= 0 ? conn : listener;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            if (conn < 0) {
                conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char buffer[65536];
            ssize_t n = read(conn, buffer, sizeof buffer);
            if (n <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    void decode(std::vector<logger_entry *> *out, size_t want)
    {
        size_t at = 0;
        while (out->size() < want && pending.size() - at >= 4) {
            lm5_packet_type packet;
            ssize_t used = qxd_lm5_pkt_f_log_entries_deserialize(&packet, pending.data() + at, pending.size() - at);
            if (used == -2)
                break;
            if (used < 0) {
                fprintf(stderr, "lm5_forward: undecodable input frame, connection dropped\n");
                pending.clear();
                at = 0;
                if (conn >= 0)
                    close(conn);
                conn = -1;
                break;
            }
            auto *priv = static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(packet.data);
            for (logger_entry *e = priv->log_entries; e != nullptr;) {
                logger_entry *next_entry = e->next;
                e->next = nullptr;
                out->push_back(e);
                e = next_entry;
            }
            priv->log_entries = nullptr;
            priv->free_entries = 0;
            lm5_packet_free(&packet);
            at += static_cast<size_t>(used);
        }
        pending.erase(0, at);
    }
};

void print_counts(const char *what, unsigned long accepted, unsigned long refused)
{
    printf("%s accepted=%lu refused=%lu\n", what, accepted, refused);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr,
                "usage: lm5_forward <queue dir> <prefix> <max_disk_size> <num_files> <disk_write_buffer> "
                "<collector host:port> <send_buffer_len> <gen:N|tcp:PORT>\n");
        return 2;
    }
    qxlog_silent_mode = 1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction term{};
    term.sa_handler = on_term;
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGINT, &term, nullptr);

    Input input;
    std::string in = argv[8];
    if (in.rfind("gen:", 0) == 0) {
        input.generate = strtoul(in.c_str() + 4, nullptr, 10);
    } else if (in.rfind("tcp:", 0) == 0) {
        input.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(input.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(atoi(in.c_str() + 4)));
        socklen_t length = sizeof a;
        if (bind(input.listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(input.listener, 4) != 0 ||
            getsockname(input.listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            fprintf(stderr, "lm5_forward: cannot listen on %s (%s)\n", in.c_str(), strerror(errno));
            return 1;
        }
        printf("input port=%d\n", ntohs(a.sin_port));
        fflush(stdout);
    } else {
        fprintf(stderr, "lm5_forward: unknown input %s\n", in.c_str());
        return 2;
    }

    disk_queue_config_type queue_config = disk_queue_config_defaults;
    queue_config.deserializer = qxd_lm5_pkt_f_log_entries_deserialize;
    queue_config.file_path = argv[1];
    queue_config.file_prefix = argv[2];
    queue_config.max_disk_size = strtoll(argv[3], nullptr, 10);
    queue_config.num_files = atoi(argv[4]);
    queue_config.disk_write_buffer = strtoull(argv[5], nullptr, 10);
    queue_config.max_disk_size_thresh = queue_config.max_disk_size / queue_config.num_files / 4;

    std::string collector = argv[6];
    size_t colon = collector.rfind(':');
    lm5_tcpclient_config_type client_config = lm5_tcpclient_config_default;
    std::string host = collector.substr(0, colon);
    client_config.hostname = host.c_str();
    client_config.hostport = static_cast<uint16_t>(atoi(collector.c_str() + colon + 1));
    client_config.send_buffer_len = strtoull(argv[7], nullptr, 10);

    lm5_node_type source{}, queue{}, client{};
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.sig_start_func = source_signal;
    functions.sig_stop_func = source_signal;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.min_up = 0;
    policy.max_up = 0;
    lm5_graph_type graph;
    if (lm5_node_init(&source, nullptr, "source", &functions, &policy) != 0 ||
        disk_queue_create(&queue, "queue", &queue_config) != 0 ||
        lm5_tcpclient_create(&client, "client", &client_config) != 0 || lm5_graph_init(&graph, log_line, nullptr) != 0 ||
        lm5_graph_add_node(&graph, &source) != 0 || lm5_graph_add_node(&graph, &queue) != 0 ||
        lm5_graph_add_node(&graph, &client) != 0 || lm5_graph_set_connection(&graph, "source", "queue", nullptr) != 0 ||
        lm5_graph_set_connection(&graph, "queue", "client", nullptr) != 0 || lm5_graph_finalize(&graph) != 0) {
        fprintf(stderr, "lm5_forward: cannot build the graph\n");
        return 1;
    }

    unsigned long accepted = 0, refused = 0;
    bool reported = false;
    while (!terminate_requested.load()) {
        if (input.ended) {
            if (!reported) {
                print_counts("input done", accepted, refused);
                reported = true;
            }
            lm5_graph_flush(&graph);
            std::this_thread::sleep_for(BATCH_TIME);
            continue;
        }
        {
            std::unique_lock<std::mutex> hold(source_lock);
            if (!source_started.load()) {
                source_cond.wait_for(hold, BATCH_TIME);
                continue;
            }
        }
        std::vector<logger_entry *> batch = input.take(BATCH_ENTRIES);
        if (batch.empty()) {
            lm5_graph_flush(&graph);
            continue;
        }
        for (size_t i = 0; i + 1 < batch.size(); i++)
            batch[i]->next = batch[i + 1];
        lm5_packet_type packet;
        if (qxd_lm5_pkt_f_log_entries(&packet, batch[0], batch.size(), 1) != 0)
            return 1;
        int rc = lm5_graph_send_packet_blocking(&graph, &source, &packet, 0);
        if (rc == 0) {
            accepted += batch.size();
        } else {
            logger_entry *rest = nullptr;
            size_t left = 0;
            qxd_lm5_pkt_f_log_entries_extract(&packet, &rest, &left);
            accepted += batch.size() - left;
            refused += left;
        }
        lm5_packet_free(&packet);
    }
    lm5_graph_destroy(&graph);
    lm5_node_free(&client);
    lm5_node_free(&queue);
    lm5_node_free(&source);
    print_counts("terminated", accepted, refused);
    return 0;
}

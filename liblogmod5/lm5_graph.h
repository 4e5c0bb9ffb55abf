// The log routing graph: its nodes, the numbered channels between them, the send token that
// lets one packet at a time travel (nested sends pass it down and back in one thread), and the
// START/STOP flow control through queued signals. Handlers of one graph never overlap: queued
// signals are delivered only by the token holder, or by a queuing thread that finds the graph
// idle and takes the token for the delivery. Lock order: next_send_lock, then update_lock.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lm5_node.h"
#include "lm5_packet.h"
#include "lm5_signal.h"

#define LM5_GRAPH_CHUNK_SIZE 8

typedef enum lm5_graph_loglevel_enum {
    LM5_GRAPH_MESSAGE = 0,
    LM5_GRAPH_DEBUG = 1,
    LM5_GRAPH_ERROR = 2,
    LM5_GRAPH_WARNING = 3,
    LM5_GRAPH_CRITICAL = 4,
} lm5_graph_loglevel_enum;

typedef int (*lm5_graph_log_func)(void *context, lm5_node_type *node, int level, const char *format, va_list ap);

typedef struct lm5_graph_conns_s {
    int32_t *upstream;
    int32_t upstream_len;
    int32_t *downstream;
    int32_t downstream_len;
} lm5_graph_conns_type;

typedef struct lm5_graph_s {
    lm5_node_type **nodes = nullptr;
    lm5_graph_conns_type *connections = nullptr;
    int32_t nodes_len = 0;
    std::atomic<int32_t> nodes_count{0};
    std::atomic<int32_t> nodes_started{0};
    std::map<std::string, int32_t, std::less<>> node_names;
    lm5_signal_queue_type sig_queue;
    std::atomic<int32_t> packet_in_transit{0};
    std::atomic<int> ready_for_action{0};
    std::mutex next_send_lock;
    std::shared_mutex update_lock;
    lm5_node_type *next_send_node = nullptr;
    // The thread that holds the token: only it may pass the packet on, so that a foreign
    // thread sending as the holder cannot run a second handler beside the running one.
    std::thread::id next_send_thread;
    std::condition_variable next_send_node_cond;
    lm5_graph_log_func log_func = nullptr;
    void *log_func_context = nullptr;
} lm5_graph_type;

int lm5_graph_init(lm5_graph_type *graph, lm5_graph_log_func log_func, void *context);
void lm5_graph_destroy(lm5_graph_type *graph);
int lm5_graph_add_node(lm5_graph_type *graph, lm5_node_type *node);
int lm5_graph_set_connection(lm5_graph_type *graph, const char *upstream, const char *downstream,
                             const char *connection_name);
int lm5_graph_finalize(lm5_graph_type *graph);
int lm5_graph_start_node(lm5_graph_type *graph, const char *name);
int lm5_graph_flush(lm5_graph_type *graph);
int lm5_graph_has_node(lm5_graph_type *graph, const char *name);
// The receiver's result, -2 without the token, -3 beyond the hop limit, -4 for a lock failure
// or a missing down channel. The blocking form waits for the token (from outside handlers only)
// and gives -2 at once when its node is being stopped.
int lm5_graph_send_packet(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet, int channel);
int lm5_graph_send_packet_blocking(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet, int channel);
int lm5_graph_free_packet(lm5_graph_type *graph, lm5_node_type *node, lm5_packet_type *packet);
// Queue a signal for the neighbour on that channel; never waits for the token.
int lm5_graph_send_sig_upstream(lm5_graph_type *graph, lm5_node_type *node, int channel, int signal);
int lm5_graph_send_sig_downstream(lm5_graph_type *graph, lm5_node_type *node, int channel, int signal);
int32_t lm5_graph_connections_get_down_id(lm5_graph_type *graph, int32_t node_id, int channel);
int32_t lm5_graph_connections_get_up_id(lm5_graph_type *graph, int32_t node_id, int channel);
int lm5_graph_search_int_array(const int32_t *array, int32_t length, int32_t value);
int lm5_graph_connections_resize(int32_t **array, int32_t new_length);
int lm5_graph_log(lm5_graph_type *graph, lm5_node_type *node, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int lm5_graph_log_va(lm5_graph_type *graph, lm5_node_type *node, int level, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

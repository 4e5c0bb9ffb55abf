// Log graph nodes: the node record, its class table of 17 operations, its connection policy,
// wrapper chains (an outer node carrying an inner one) and the per-node operations the graph
// calls. A node record belongs to its creator; the graph only drives it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "lm5_packet.h"

struct lm5_graph_s;
struct lm5_node_s;

#define LM5_NODE_DOWN_CHUNK_SIZE 8

// Connection directions given to connect_func.
#define LM5_NODE_CONNECT_UP 0
#define LM5_NODE_CONNECT_DOWN 1

typedef struct lm5_node_config_s {
    int32_t min_down;
    int32_t min_up;
    int32_t max_down;  // negative: unbounded
    int32_t max_up;    // negative: unbounded
    int32_t auto_start;
} lm5_node_config_type;

extern const lm5_node_config_type lm5_node_config_initializer;

typedef struct lm5_node_functions_s {
    int (*create_func)(struct lm5_node_s *node, void *settings, void **private_data);
    void (*destroy_func)(void *private_data);
    int (*add_func)(void *private_data, struct lm5_graph_s *graph);
    void (*remove_func)(void *private_data);
    int (*start_func)(void *private_data);
    void (*stop_func)(void *private_data);
    int (*connect_func)(void *private_data, int direction, int channel, const char *connection_name);
    int (*packet_handler_func)(void *private_data, lm5_packet_type *packet);
    int (*packet_handler2_func)(void *private_data, lm5_packet_type *packet, int channel);
    void (*sig_start_func)(void *private_data, int channel, int signal);
    void (*sig_stop_func)(void *private_data, int channel, int signal);
    void (*sig_data_func)(void *private_data, int channel, int signal);
    void (*sig_done_func)(void *private_data, int channel, int signal);
    void (*sig_error_func)(void *private_data, int channel, int signal);
    int (*config_dump_func)(void *private_data, char **text);
    void (*flush_func)(void *private_data);
    void *(*stats_func)(void *private_data);
} lm5_node_functions_type;

extern const lm5_node_functions_type lm5_node_functions_initializer;

typedef struct lm5_node_s {
    char *name;
    int32_t graph_id;
    struct lm5_graph_s *graph;
    int32_t upcount;
    int32_t downcount;
    lm5_node_functions_type functions;
    lm5_node_config_type config;
    void *private_data;
    int is_generic;
    struct lm5_node_s *wrapped_node;
    struct lm5_node_s *parent_node;
    int32_t *channel_started;
    int32_t channel_started_len;
    // Read by node threads (the timer's) beside the signal handlers that write it.
    std::atomic<int32_t> channel_started_count;
    // Set while the node is being stopped: its blocking sends (and those of the nodes it
    // wraps) give up at once, so a stop never waits for a sender that waits for the token.
    std::atomic<int> stopping;
} lm5_node_type;

typedef struct lm5_node_generic_s {
    struct lm5_graph_s *graph;
    lm5_node_type *node;
} lm5_node_generic_type;

int lm5_node_init(lm5_node_type *node, void *settings, const char *name, const lm5_node_functions_type *functions,
                  const lm5_node_config_type *config);
// Releases what lm5_node_init made and calls the type's destroy; never the record or a wrapped node.
void lm5_node_free(lm5_node_type *node);
int lm5_node_add_to_graph(lm5_node_type *node, struct lm5_graph_s *graph, int32_t id);
void lm5_node_remove_from_graph(lm5_node_type *node);
// 0, -2 beyond the policy's maximum (nothing changes), or the connect operation's result.
int lm5_node_set_up_connection(lm5_node_type *node, int channel, const char *connection_name);
int lm5_node_set_down_connection(lm5_node_type *node, int channel, const char *connection_name);
int lm5_node_run_handle_packet(lm5_node_type *node, lm5_packet_type *packet, int channel);
int lm5_node_run_start(lm5_node_type *node);
void lm5_node_run_stop(lm5_node_type *node);
void lm5_node_run_flush(lm5_node_type *node);
void *lm5_node_get_stats(lm5_node_type *node);
// The dump's length, a negative value, or -3 when the type has no dump.
int lm5_node_run_config_dump(lm5_node_type *node, char **text);
void lm5_node_wrapper(lm5_node_type *outer, lm5_node_type *inner);
// True when `node` lies down the wrapped chain of `outer` (never `outer` itself).
int lm5_node_is_ancestor(const lm5_node_type *outer, const lm5_node_type *node);
int lm5_node_has_autostart_ancestor(const lm5_node_type *node);
// True when the node or one up its parent chain is being stopped.
int lm5_node_is_stopping(const lm5_node_type *node);
int lm5_node_channel_started_resize(lm5_node_type *node, int channel);
void lm5_node_run_signal_handler(lm5_node_type *node, int channel, int signal);

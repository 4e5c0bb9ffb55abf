// Log graph signals: the signal codes and the graph's first-in first-out signal queue. Any
// thread may queue; only the holder of the graph's send token delivers (lm5_graph.cpp).
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>

struct lm5_node_s;

typedef enum lm5_signal_enum {
    LM5_SIG_START = 0,
    LM5_SIG_STOP = 1,
    LM5_SIG_DATA = 2,
    LM5_SIG_DONE = 3,
    LM5_SIG_ERROR = 4,
} lm5_signal_enum;

typedef struct lm5_signal_signal_s {
    struct lm5_node_s *node;
    int32_t channel;
    int32_t sigcode;
} lm5_signal_signal_type;

typedef struct lm5_signal_queue_s {
    std::mutex sig_running_lock;
    int sig_handler_running = 0;
    std::mutex sig_queue_lock;
    std::deque<lm5_signal_signal_type> queue;
} lm5_signal_queue_type;

// "LM5_SIG_START" ... "LM5_SIG_ERROR", or none for other numbers.
const char *lm5_signal_name(int signal);
int lm5_signal_init_queue(lm5_signal_queue_type *queue);
void lm5_signal_destroy_queue(lm5_signal_queue_type *queue);
// -1 (the signal dropped) when memory runs out.
int lm5_signal_queue_add(lm5_signal_queue_type *queue, struct lm5_node_s *node, int signal, int channel);
int lm5_signal_queue_empty(lm5_signal_queue_type *queue);
void lm5_signal_process_queue(lm5_signal_queue_type *queue);

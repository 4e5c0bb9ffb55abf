// Timer node: limits the flow towards its one consumer to a daily window. Its thread looks at
// the local time every ten seconds and tells the producers START when the window opens (with
// the consumer started) and STOP when it closes; the consumer's own START and STOP reach the
// producers only inside the window.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lm5_graph.h"

// The local hour and minute; replaceable so that tests drive the window.
typedef void (*lm5_timer_clock_func)(void *context, int *hour, int *minute);

typedef struct lm5_timer_config_s {
    const char *schedule;
    lm5_timer_clock_func clock;  // none: the local time
    void *clock_context;
    int64_t interval_ms;         // between two looks at the clock; 0: ten seconds
} lm5_timer_config_type;

extern const lm5_timer_config_type lm5_timer_config_defaults;

typedef struct lm5_timer_schedule_s {
    int start_hour;
    int start_minute;
    int stop_hour;
    int stop_minute;
} lm5_timer_schedule_type;

typedef struct lm5_timer_priv_s {
    lm5_graph_type *graph;
    char *config;  // the node's own copy of the schedule text
    lm5_node_type *node;
    lm5_timer_schedule_type schedule;
    std::atomic<int> we_are_on;
    std::atomic<int> shutdown;
    std::thread thread;
    lm5_timer_clock_func clock;
    void *clock_context;
    int64_t interval_ms;
    std::mutex wait_lock;  // with wait_cond: the timed wait that stop ends
    std::condition_variable wait_cond;
} lm5_timer_priv_type;

int lm5_timer_create(lm5_node_type *node, const char *name, const lm5_timer_config_type *config);
// 0 with the window, -1 when the text cannot be read.
int lm5_timer_parse_schedule(const char *text, lm5_timer_schedule_type *schedule);
// 1 when hour:minute lies inside the window.
int lm5_timer_window_open(const lm5_timer_schedule_type *schedule, int hour, int minute);

// Timer node: its schedule, window test and thread. The thread ends cooperatively: stop sets
// the flag and ends the timed wait, then joins.
#include "lm5_timer.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <new>

const lm5_timer_config_type lm5_timer_config_defaults = {nullptr, nullptr, nullptr, 0};

namespace {

const int64_t LM5_TIMER_INTERVAL_MS = 10000;

void lm5_timer_local_clock(void *context, int *hour, int *minute)
{
    (void)context;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    *hour = local.tm_hour;
    *minute = local.tm_min;
}

// "%H:%M" with one or two digits each; the position after the time, or none.
const char *lm5_timer_parse_time(const char *p, int *hour, int *minute)
{
    int value[2] = {0, 0};
    for (int part = 0; part < 2; part++) {
        int digits = 0;
        while (digits < 2 && isdigit(static_cast<unsigned char>(*p))) {
            value[part] = value[part] * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (digits == 0)
            return nullptr;
        if (part == 0) {
            if (*p != ':')
                return nullptr;
            p++;
        }
    }
    if (value[0] > 23 || value[1] > 59 || isalnum(static_cast<unsigned char>(*p)))
        return nullptr;
    *hour = value[0];
    *minute = value[1];
    return p;
}

void lm5_timer_tell_producers(lm5_timer_priv_type *priv, int signal)
{
    for (int channel = 0; channel < priv->node->upcount; channel++)
        lm5_graph_send_sig_upstream(priv->graph, priv->node, channel, signal);
}

bool lm5_timer_now_open(lm5_timer_priv_type *priv)
{
    int hour = 0, minute = 0;
    priv->clock(priv->clock_context, &hour, &minute);
    return lm5_timer_window_open(&priv->schedule, hour, minute) != 0;
}

// Waits one interval; false when stop ended the wait.
bool lm5_timer_sleep(lm5_timer_priv_type *priv)
{
    std::unique_lock<std::mutex> lock(priv->wait_lock);
    priv->wait_cond.wait_for(lock, std::chrono::milliseconds(priv->interval_ms),
                             [priv] { return priv->shutdown.load() != 0; });
    return priv->shutdown.load() == 0;
}

void lm5_timer_thread(lm5_timer_priv_type *priv)
{
    while (!priv->shutdown.load()) {
        while (!lm5_timer_now_open(priv)) {
            if (!lm5_timer_sleep(priv))
                return;
        }
        priv->we_are_on.store(1);
        if (priv->node->channel_started_count.load() > 0)
            lm5_timer_tell_producers(priv, LM5_SIG_START);
        bool running = true;
        while (running && lm5_timer_now_open(priv))
            running = lm5_timer_sleep(priv);
        priv->we_are_on.store(0);
        if (!running)
            return;
        if (priv->node->channel_started_count.load() > 0)
            lm5_timer_tell_producers(priv, LM5_SIG_STOP);
    }
}

int lm5_timer_create_priv(lm5_node_type *node, void *settings, void **private_data)
{
    const lm5_timer_config_type *config =
        settings != nullptr ? static_cast<const lm5_timer_config_type *>(settings) : &lm5_timer_config_defaults;
    lm5_timer_priv_type *priv = new (std::nothrow) lm5_timer_priv_type{};
    if (priv == nullptr)
        return -1;
    priv->node = node;
    if (config->schedule != nullptr) {
        priv->config = strdup(config->schedule);
        if (priv->config == nullptr) {
            delete priv;
            return -1;
        }
    }
    priv->clock = config->clock != nullptr ? config->clock : lm5_timer_local_clock;
    priv->clock_context = config->clock_context;
    priv->interval_ms = config->interval_ms > 0 ? config->interval_ms : LM5_TIMER_INTERVAL_MS;
    *private_data = priv;
    return 0;
}

void lm5_timer_stop(void *private_data)
{
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    {
        std::lock_guard<std::mutex> hold(priv->wait_lock);
        priv->shutdown.store(1);
    }
    priv->wait_cond.notify_all();
    if (priv->thread.joinable())
        priv->thread.join();
}

void lm5_timer_destroy(void *private_data)
{
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    lm5_timer_stop(priv);
    free(priv->config);
    delete priv;
}

int lm5_timer_add(void *private_data, lm5_graph_type *graph)
{
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    priv->graph = graph;
    if (lm5_timer_parse_schedule(priv->config, &priv->schedule) != 0) {
        lm5_graph_log(graph, priv->node, LM5_GRAPH_ERROR, "can't parse schedule '%s'\n",
                      priv->config != nullptr ? priv->config : "");
        return -1;
    }
    return 0;
}

int lm5_timer_start(void *private_data)
{
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    if (priv->thread.joinable())
        return 0;
    priv->shutdown.store(0);
    try {
        priv->thread = std::thread(lm5_timer_thread, priv);
    } catch (...) {
        return -1;
    }
    return 0;
}

int lm5_timer_packet(void *private_data, lm5_packet_type *packet)
{
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    if (priv->node->channel_started_count.load() > 0 || !priv->we_are_on.load())
        return lm5_graph_send_packet(priv->graph, priv->node, packet, 0);
    lm5_graph_log(priv->graph, priv->node, LM5_GRAPH_WARNING,
                  "lm5_timer_packet: got a packet even though we have no open channels (some upstream source is "
                  "ignoring STOP)\n");
    return -1;
}

void lm5_timer_signal_handler(void *private_data, int channel, int signal)
{
    (void)channel;
    lm5_timer_priv_type *priv = static_cast<lm5_timer_priv_type *>(private_data);
    if (signal != LM5_SIG_START && signal != LM5_SIG_STOP) {
        lm5_graph_log(priv->graph, priv->node, LM5_GRAPH_ERROR, "lm5_timer_signal_handler: got an unknown signal %d\n",
                      signal);
        return;
    }
    if (priv->we_are_on.load())
        lm5_timer_tell_producers(priv, signal);
}

}  // namespace

int lm5_timer_create(lm5_node_type *node, const char *name, const lm5_timer_config_type *config)
{
    lm5_node_functions_type functions = lm5_node_functions_initializer;
    functions.create_func = lm5_timer_create_priv;
    functions.destroy_func = lm5_timer_destroy;
    functions.add_func = lm5_timer_add;
    functions.start_func = lm5_timer_start;
    functions.stop_func = lm5_timer_stop;
    functions.packet_handler_func = lm5_timer_packet;
    functions.sig_start_func = lm5_timer_signal_handler;
    functions.sig_stop_func = lm5_timer_signal_handler;
    lm5_node_config_type policy = lm5_node_config_initializer;
    policy.max_up = -1;
    return lm5_node_init(node, const_cast<lm5_timer_config_type *>(config), name, &functions, &policy);
}

int lm5_timer_parse_schedule(const char *text, lm5_timer_schedule_type *schedule)
{
    if (text == nullptr)
        return -1;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    lm5_timer_schedule_type read{};
    p = lm5_timer_parse_time(p, &read.start_hour, &read.start_minute);
    // The stop time follows the start time's actual end after white space, whatever the start
    // time's width.
    if (p == nullptr || !isspace(static_cast<unsigned char>(*p)))
        return -1;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (lm5_timer_parse_time(p, &read.stop_hour, &read.stop_minute) == nullptr)
        return -1;
    *schedule = read;
    return 0;
}

int lm5_timer_window_open(const lm5_timer_schedule_type *schedule, int hour, int minute)
{
    int now = hour * 60 + minute;
    int start = schedule->start_hour * 60 + schedule->start_minute;
    int stop = schedule->stop_hour * 60 + schedule->stop_minute;
    if (start < stop)
        return now >= start && now < stop;
    if (start == stop)
        return now == start;
    return now >= start || now < stop;
}

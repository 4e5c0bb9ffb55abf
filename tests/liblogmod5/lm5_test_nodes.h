// Test node types and a capturing log callback for the log graph tests: nodes that accept,
// refuse or take part of a packet, forward it, and record what reached them.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lm5_graph.h"

namespace lm5test {

// Every line the graph logs, formatted, in order.
struct LogCapture {
    std::mutex lock;
    std::vector<std::string> lines;

    // The context is the LogCapture given to lm5_graph_init. Formatting goes into a local buffer
    // and needs no lock; only the append does. A line longer than 1023 characters is cut.
    static int callback(void *context, lm5_node_type *node, int level, const char *format, va_list ap)
    {
        (void)node;
        (void)level;
        char text[1024];
        vsnprintf(text, sizeof text, format, ap);
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.emplace_back(text);
        return 0;
    }
    // Swapping empties the capture, so a second call returns only the lines logged since the
    // first. Tests use this to check one step at a time.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// A payload that only counts bytes "written out", so consumers can report progress.
struct CountingPayload {
    int64_t bytes = 0;
};

inline lm5_packet_functions_type counting_packet_functions()
{
    lm5_packet_functions_type f = lm5_packet_functions_default;
    // Does nothing, so the payload stays with the test and may live on its stack. Leaving the slot
    // empty would make the packet release the payload as a heap block.
    f.free_data = [](void *) {};
    // Only a full reset clears the progress count; a partial one keeps it.
    f.reset_func = [](void *data, int full) {
        if (full)
            static_cast<CountingPayload *>(data)->bytes = 0;
    };
    f.get_bytes_serialized_func = [](void *data) { return static_cast<CountingPayload *>(data)->bytes; };
    return f;
}

// Which class slots a test node fills.
enum : unsigned {
    // One bit per slot, so that tests can combine them with |.
    SLOT_HANDLER = 1,
    SLOT_HANDLER2 = 2,
    SLOT_SIGNALS = 4,
    SLOT_START = 8,
    SLOT_STOP = 16,
    SLOT_ADD = 32,
    SLOT_REMOVE = 64,
    SLOT_STATS = 128,
    SLOT_DESTROY = 256,
};

struct TestNode {
    // Zeroed, so the name stays null until init() succeeds; the destructor depends on this.
    lm5_node_type node{};
    std::vector<std::string> *trace = nullptr;  // shared "name:event" lines, when set
    // Behaviour.
    int create_result = 0;
    int add_result = 0;
    int start_result = 0;
    int result = 0;            // packet result
    int64_t add_bytes = 0;     // added to a CountingPayload before answering
    int forward_channel = -1;  // >= 0: pass the packet on there and answer with that result
    // When set, this hook decides alone: add_bytes, forward_channel and result are then ignored.
    std::function<int(TestNode &, lm5_packet_type *, int)> on_packet;
    std::function<void(TestNode &, int, int)> on_signal;
    int stats_value = 0;
    // What reached it.
    std::atomic<int> packets{0};
    // Holds -1 for packets that came through the plain handler, which is not told the channel. No
    // lock guards it or the signals, so tests read them when no handler can be running.
    std::vector<int> packet_channels;
    std::vector<std::pair<int, int>> signals;  // (channel, signal)
    // Raised after the pair has been stored, so a thread that waits for a count of n finds the nth
    // signal recorded.
    std::atomic<int> signal_count{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> removes{0};
    std::atomic<int> destroys{0};

    // Frees only what init() set up. A Graph should be declared after its nodes, so that it is
    // destroyed before them.
    ~TestNode()
    {
        if (node.name != nullptr)
            lm5_node_free(&node);
    }

    // Appends without a lock, so nodes that share a trace must be driven from one thread at a
    // time. It uses the node's name and therefore works only between init() and the free.
    void note(const char *event)
    {
        if (trace != nullptr)
            trace->push_back(std::string(node.name) + ":" + event);
    }

    static TestNode *of(void *priv) { return static_cast<TestNode *>(priv); }

    // Records first and then runs the hook, so a hook already sees its own signal in the list.
    static void signal(void *priv, int channel, int sig)
    {
        TestNode *t = of(priv);
        t->signals.emplace_back(channel, sig);
        t->signal_count.fetch_add(1);
        if (t->on_signal)
            t->on_signal(*t, channel, sig);
    }

    // Counts and records before deciding, so refused packets are included. Then on_packet answers
    // if set; otherwise progress is added, and the packet is forwarded or answered with result.
    static int packet2(void *priv, lm5_packet_type *packet, int channel)
    {
        TestNode *t = of(priv);
        t->packets.fetch_add(1);
        t->packet_channels.push_back(channel);
        t->note("packet");
        if (t->on_packet)
            return t->on_packet(*t, packet, channel);
        // Requires a packet whose data is a CountingPayload. The bytes are added even if the
        // answer is a failure, which models a consumer that took part of a packet.
        if (t->add_bytes != 0)
            static_cast<CountingPayload *>(packet->data)->bytes += t->add_bytes;
        if (t->forward_channel >= 0)
            return lm5_graph_send_packet(t->node.graph, &t->node, packet, t->forward_channel);
        return t->result;
    }

    // 0 or lm5_node_init's result.
    int init(const char *name, lm5_node_config_type config, unsigned slots)
    {
        lm5_node_functions_type f = lm5_node_functions_initializer;
        // The settings pointer is the TestNode itself, passed at the end of init(). Storing it as
        // private data is what lets the static functions find their object through of(), so a
        // TestNode must stay where it is after init().
        f.create_func = [](lm5_node_s *, void *settings, void **priv) {
            TestNode *t = static_cast<TestNode *>(settings);
            if (t->create_result != 0)
                return t->create_result;
            *priv = t;
            return 0;
        };
        if (slots & SLOT_HANDLER)
            f.packet_handler_func = [](void *priv, lm5_packet_type *packet) { return packet2(priv, packet, -1); };
        if (slots & SLOT_HANDLER2)
            f.packet_handler2_func = packet2;
        if (slots & SLOT_SIGNALS) {
            f.sig_start_func = signal;
            f.sig_stop_func = signal;
            f.sig_data_func = signal;
            f.sig_done_func = signal;
            f.sig_error_func = signal;
        }
        if (slots & SLOT_START)
            f.start_func = [](void *priv) {
                // Counted before the result is returned, so a start that fails is counted too.
                of(priv)->starts.fetch_add(1);
                of(priv)->note("start");
                return of(priv)->start_result;
            };
        if (slots & SLOT_STOP)
            f.stop_func = [](void *priv) {
                of(priv)->stops.fetch_add(1);
                of(priv)->note("stop");
            };
        if (slots & SLOT_ADD)
            f.add_func = [](void *priv, lm5_graph_s *) {
                of(priv)->note("add");
                return of(priv)->add_result;
            };
        if (slots & SLOT_REMOVE)
            f.remove_func = [](void *priv) {
                of(priv)->removes.fetch_add(1);
                of(priv)->note("remove");
            };
        if (slots & SLOT_STATS)
            f.stats_func = [](void *priv) -> void * { return &of(priv)->stats_value; };
        if (slots & SLOT_DESTROY)
            f.destroy_func = [](void *priv) { of(priv)->destroys.fetch_add(1); };
        return lm5_node_init(&node, this, name, &f, &config);
    }
};

// Down limits come before up limits, and a maximum of -1 sets no limit. policy(0, 1, 0, 1, 0) is
// thus a sink with exactly one up connection, policy(1, 0, 1, 0, 0) a source with exactly one down
// connection.
inline lm5_node_config_type policy(int min_down, int min_up, int max_down, int max_up, int auto_start)
{
    return lm5_node_config_type{min_down, min_up, max_down, max_up, auto_start};
}

// Waits for a condition another thread brings about; false after the time-out.
inline bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds gives true even with a
    // zero time-out. It is polled about every millisecond and must therefore be cheap and free of
    // side effects.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A graph that logs into a capture and is destroyed with the test.
struct Graph {
    LogCapture log;
    lm5_graph_type graph;
    // The graph keeps the address of log as its callback context, so a Graph must not move.
    // EXPECT_EQ comes from gtest, which a test has to include before this header.
    Graph() { EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log)); }
    ~Graph() { lm5_graph_destroy(&graph); }
    int add(TestNode &n) { return lm5_graph_add_node(&graph, &n.node); }
    int connect(const char *up, const char *down) { return lm5_graph_set_connection(&graph, up, down, nullptr); }
};

}  // namespace lm5test

// The log graph in one thread: hop limit, channel errors, building errors, destroy, and the
// START/STOP bookkeeping of flow control.
#include "lm5_graph.h"

#include <gtest/gtest.h>

#include "lm5_test_nodes.h"
#include "qxtest.h"

using namespace lm5test;

namespace {

TEST(Lm5Graph, CycleEndsAtTheHopLimitAndEveryHandlerSeesIt)
{
    TestNode a, b, c;
    std::vector<std::pair<std::string, int>> results;
    auto forward = [&results](TestNode &t, lm5_packet_type *packet, int) {
        int r = lm5_graph_send_packet(t.node.graph, &t.node, packet, 0);
        results.emplace_back(t.node.name, r);
        return r;
    };
    for (auto *n : {&a, &b, &c})
        n->on_packet = forward;
    ASSERT_EQ(0, a.init("A", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, b.init("B", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, c.init("C", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    Graph g;
    ASSERT_EQ(0, g.add(a));
    ASSERT_EQ(0, g.add(b));
    ASSERT_EQ(0, g.add(c));
    ASSERT_EQ(0, g.connect("A", "B"));
    ASSERT_EQ(0, g.connect("B", "C"));
    ASSERT_EQ(0, g.connect("C", "A"));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    EXPECT_EQ(-3, lm5_graph_send_packet(&g.graph, &a.node, &packet, 0));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"A", -3}, {"C", -3}, {"B", -3}}), results);
    EXPECT_EQ(std::vector<std::string>{"lm5_graph_send_packet: 'A' packet trip length exceeded\n"}, g.log.take());
    EXPECT_EQ(nullptr, g.graph.next_send_node);
    EXPECT_EQ(0, g.graph.packet_in_transit.load());
}

TEST(Lm5Graph, SendOnAMissingChannelFails)
{
    TestNode a, b;
    ASSERT_EQ(0, a.init("A", policy(1, 0, 1, 0, 0), SLOT_HANDLER));
    ASSERT_EQ(0, b.init("B", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
    Graph g;
    ASSERT_EQ(0, g.add(a));
    ASSERT_EQ(0, g.add(b));
    ASSERT_EQ(0, g.connect("A", "B"));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    EXPECT_EQ(-4, lm5_graph_send_packet(&g.graph, &a.node, &packet, 1));
    EXPECT_EQ(std::vector<std::string>{"lm5_graph_send_packet: 'A' error getting down id\n"}, g.log.take());
    EXPECT_EQ(0, lm5_graph_send_packet(&g.graph, &a.node, &packet, 0));
    EXPECT_EQ(1, b.packets.load());
}

TEST(Lm5Graph, BuildingErrorsAndLateStart)
{
    TestNode a, b, late, dup;
    ASSERT_EQ(0, a.init("A", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_START));
    ASSERT_EQ(0, b.init("B", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_START | SLOT_SIGNALS));
    ASSERT_EQ(0, late.init("late", policy(0, 0, -1, -1, 0), SLOT_HANDLER2 | SLOT_START | SLOT_SIGNALS));
    ASSERT_EQ(0, dup.init("A", policy(0, 0, -1, -1, 0), SLOT_HANDLER));
    Graph g;
    ASSERT_EQ(0, g.add(a));
    ASSERT_EQ(0, g.add(b));
    struct Case {
        std::function<int()> call;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {[&] { return g.add(dup); }, -1, "lm5_graph_add_node: we already have a node with that name\n"},
        {[&] { return g.connect("A", "A"); }, -1, "lm5_graph_set_connection: invalid connection 'A'->'A'\n"},
        {[&] { return g.connect("x", "B"); }, -1, "lm5_graph_set_connection: no such node in graph 'x'\n"},
        {[&] { return g.connect("A", "x"); }, -1, "lm5_graph_set_connection: no such node in graph 'x'\n"},
        {[&] { return g.connect("A", "B"); }, 0, nullptr},
        {[&] { return g.connect("A", "B"); }, -1, "lm5_graph_set_connection: connection 'A'->'B' already exists\n"},
        {[&] { return lm5_graph_finalize(&g.graph); }, 0, nullptr},
        {[&] { return lm5_graph_start_node(&g.graph, "A"); }, 0, "lm5_graph_start_node: the node is already started\n"},
        {[&] { return lm5_graph_start_node(&g.graph, "nope"); }, -1,
         "lm5_graph_start_node: no such node in graph 'nope'\n"},
        {[&] { return g.add(late); }, 0, nullptr},
        {[&] { return g.connect("A", "late"); }, 0, nullptr},
        {[&] { return lm5_graph_start_node(&g.graph, "late"); }, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line != nullptr ? c.line : "ok");
        EXPECT_EQ(c.result, c.call());
        std::vector<std::string> expected;
        if (c.line != nullptr)
            expected.emplace_back(c.line);
        EXPECT_EQ(expected, g.log.take());
    }
    // The repeated connection changed no channel: A still has two down channels, B one up.
    EXPECT_EQ(2, a.node.downcount);
    EXPECT_EQ(1, b.node.upcount);
    EXPECT_EQ(2, g.graph.connections[0].downstream[1]);
    EXPECT_EQ(1, a.starts.load());
    EXPECT_EQ(1, late.starts.load());
    EXPECT_EQ(3, g.graph.nodes_started.load());
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    EXPECT_EQ(0, lm5_graph_send_packet(&g.graph, &a.node, &packet, 1));
    EXPECT_EQ(1, late.packets.load());
    EXPECT_EQ((std::vector<int>{0}), late.packet_channels);
    EXPECT_EQ(0, b.packets.load());
}

TEST(Lm5Graph, DestroyStopsInIdOrderRemovesAllAndFreesQueuedSignals)
{
    std::vector<std::string> trace;
    TestNode a, b, c;
    for (auto *n : {&a, &b, &c})
        n->trace = &trace;
    ASSERT_EQ(0, a.init("A", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_STOP | SLOT_REMOVE));
    ASSERT_EQ(0, b.init("B", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_STOP | SLOT_REMOVE));
    ASSERT_EQ(0, c.init("C", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_STOP | SLOT_REMOVE | SLOT_SIGNALS));
    {
        Graph g;
        ASSERT_EQ(0, g.add(a));
        ASSERT_EQ(0, g.add(b));
        ASSERT_EQ(0, g.add(c));
        ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(0, lm5_signal_queue_add(&g.graph.sig_queue, &c.node, LM5_SIG_START, 0));
    }
    EXPECT_EQ((std::vector<std::string>{"A:stop", "B:stop", "C:stop", "A:remove", "B:remove", "C:remove"}), trace);
    EXPECT_EQ(-1, c.node.graph_id);
    EXPECT_TRUE(c.signals.empty());
}

// A middle node with one producer and two consumers; the consumers signal it.
struct FlowControl {
    TestNode producer, middle, c0, c1;
    Graph g;

    explicit FlowControl(int auto_start)
    {
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, middle.init("M", policy(1, 1, -1, 1, auto_start), SLOT_HANDLER));
        EXPECT_EQ(0, c0.init("C0", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        EXPECT_EQ(0, c1.init("C1", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
        for (auto *n : {&producer, &middle, &c0, &c1})
            EXPECT_EQ(0, g.add(*n));
        EXPECT_EQ(0, g.connect("P", "M"));
        EXPECT_EQ(0, g.connect("M", "C0"));
        EXPECT_EQ(0, g.connect("M", "C1"));
        EXPECT_EQ(0, lm5_graph_finalize(&g.graph));
    }
    // Whether the producer heard this signal.
    bool signal(TestNode &consumer, int sig)
    {
        size_t before = producer.signals.size();
        EXPECT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 0, sig));
        if (producer.signals.size() == before)
            return false;
        EXPECT_EQ(std::make_pair(0, sig), producer.signals.back());
        return true;
    }
};

TEST(Lm5Graph, AutoStartOnePassesFirstStartAndLastStop)
{
    FlowControl f(1);
    EXPECT_TRUE(f.signal(f.c1, LM5_SIG_START));
    EXPECT_FALSE(f.signal(f.c0, LM5_SIG_START));
    EXPECT_EQ(2, f.middle.node.channel_started_count.load());
    EXPECT_FALSE(f.signal(f.c1, LM5_SIG_STOP));
    EXPECT_TRUE(f.signal(f.c0, LM5_SIG_STOP));
    EXPECT_EQ(0, f.middle.node.channel_started_count.load());
}

TEST(Lm5Graph, AutoStartTwoPassesCompleteSetStartAndFirstStop)
{
    FlowControl f(2);
    EXPECT_FALSE(f.signal(f.c0, LM5_SIG_START));
    EXPECT_TRUE(f.signal(f.c1, LM5_SIG_START));
    EXPECT_TRUE(f.signal(f.c1, LM5_SIG_STOP));
    EXPECT_FALSE(f.signal(f.c0, LM5_SIG_STOP));
}

TEST(Lm5Graph, RepeatedStartAndUnknownSignal)
{
    TestNode producer, middle, consumer;
    ASSERT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, middle.init("M", policy(1, 1, 1, 1, 1), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, consumer.init("C", policy(0, 1, 0, 1, 0), 0));
    Graph g;
    for (auto *n : {&producer, &middle, &consumer})
        ASSERT_EQ(0, g.add(*n));
    ASSERT_EQ(0, g.connect("P", "M"));
    ASSERT_EQ(0, g.connect("M", "C"));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    ASSERT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 0, LM5_SIG_START));
    ASSERT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 0, LM5_SIG_START));
    EXPECT_EQ(1, middle.node.channel_started_count.load());
    EXPECT_EQ(1u, producer.signals.size());
    // The type's own START operation runs both times.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}, {0, LM5_SIG_START}}), middle.signals);
    EXPECT_TRUE(g.log.take().empty());

    // The consumer has no slots and wraps nothing.
    ASSERT_EQ(0, lm5_graph_send_sig_downstream(&g.graph, &middle.node, 0, 7));
    EXPECT_EQ((std::vector<std::string>{"lm5_node_run_sig_handler: got an unknown signal 7\n",
                                        "lm5_node_sig_default: got an unknown signal 7\n"}),
              g.log.take());
    EXPECT_EQ(1u, producer.signals.size());
}

TEST(Lm5Graph, WrappedNodeKeepsItsOwnTableAndLeavesPassingToItsAutoStartParent)
{
    TestNode producer, outer, inner, consumer;
    ASSERT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, outer.init("W", policy(1, 1, 1, 1, 1), SLOT_HANDLER));
    ASSERT_EQ(0, inner.init("W.inner", policy(1, 1, 1, 1, 1), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, consumer.init("C", policy(0, 1, 0, 1, 0), SLOT_HANDLER));
    lm5_node_wrapper(&outer.node, &inner.node);
    EXPECT_TRUE(lm5_node_has_autostart_ancestor(&inner.node));
    EXPECT_FALSE(lm5_node_has_autostart_ancestor(&outer.node));
    Graph g;
    for (auto *n : {&producer, &outer, &consumer})
        ASSERT_EQ(0, g.add(*n));
    ASSERT_EQ(0, g.connect("P", "W"));
    ASSERT_EQ(0, g.connect("W", "C"));
    EXPECT_EQ(1, inner.node.upcount);
    EXPECT_EQ(1, inner.node.downcount);
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    ASSERT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 0, LM5_SIG_START));
    // One START upstream: the outer node's; the inner node counts its own channel too.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), producer.signals);
    EXPECT_EQ(1, outer.node.channel_started_count.load());
    EXPECT_EQ(1, inner.node.channel_started_count.load());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), inner.signals);
}

TEST(Lm5Graph, DefaultSignalsTravelOn)
{
    TestNode producer, middle, consumer;
    ASSERT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, middle.init("M", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, consumer.init("C", policy(0, 1, 0, 1, 0), SLOT_HANDLER | SLOT_SIGNALS));
    Graph g;
    for (auto *n : {&producer, &middle, &consumer})
        ASSERT_EQ(0, g.add(*n));
    ASSERT_EQ(0, g.connect("P", "M"));
    ASSERT_EQ(0, g.connect("M", "C"));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    ASSERT_EQ(0, lm5_graph_send_sig_downstream(&g.graph, &producer.node, 0, LM5_SIG_DATA));
    ASSERT_EQ(0, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 0, LM5_SIG_ERROR));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_DATA}}), consumer.signals);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_ERROR}}), producer.signals);
    // A channel the node lacks sends nothing.
    EXPECT_EQ(-1, lm5_graph_send_sig_upstream(&g.graph, &consumer.node, 1, LM5_SIG_START));
}

TEST(Lm5Graph, LogWithoutCallbackWritesNodeNameAndMessage)
{
    TestNode a;
    ASSERT_EQ(0, a.init("A", policy(0, 0, -1, -1, 0), SLOT_HANDLER));
    lm5_graph_type graph;
    ASSERT_EQ(0, lm5_graph_init(&graph, nullptr, nullptr));
    std::string text;
    {
        qxtest::StderrCapture capture;
        EXPECT_EQ(8, lm5_graph_log(&graph, &a.node, LM5_GRAPH_ERROR, "x %d\n", 55));
        EXPECT_EQ(5, lm5_graph_log(&graph, nullptr, LM5_GRAPH_WARNING, "%s\n", "plai"));
        text = capture.text();
    }
    EXPECT_EQ("A: x 55\nplai\n", text);
    lm5_graph_destroy(&graph);
}

}  // namespace

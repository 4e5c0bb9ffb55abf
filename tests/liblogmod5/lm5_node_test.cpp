// Log graph nodes: connection policy, start checks, default forwarding, wrapper chains and the
// channel-started table.
#include "lm5_node.h"

#include <gtest/gtest.h>

#include "lm5_graph.h"
#include "lm5_test_nodes.h"

using namespace lm5test;

namespace {

TEST(Lm5Node, UpConnectionBeyondMaxUpIsRefusedWithoutCounting)
{
    TestNode n;
    ASSERT_EQ(0, n.init("n", policy(1, 1, 1, 1, 0), SLOT_HANDLER));
    // The limit is one up connection. The first call raises the count to 1; the second is answered
    // with -2, and the count must stay 1 because the start check compares it with the policy.
    EXPECT_EQ(0, lm5_node_set_up_connection(&n.node, 0, nullptr));
    EXPECT_EQ(1, n.node.upcount);
    EXPECT_EQ(-2, lm5_node_set_up_connection(&n.node, 1, nullptr));
    EXPECT_EQ(1, n.node.upcount);
    EXPECT_EQ(0, n.node.downcount);
}

TEST(Lm5Node, StartReportsTheFirstPolicyViolation)
{
    struct Case {
        lm5_node_config_type config;
        // The counts are written straight into the node, which allows combinations that the
        // connection calls would refuse, such as two up connections with a limit of one.
        int upcount;
        int downcount;
        unsigned slots;
        const char *line;
    };
    // The first four cases use a policy of exactly one connection each way and break one bound
    // each. The last has a down limit of -1, meaning none, so its two down connections pass the
    // count check and only the absent handler is left to object to.
    const Case cases[] = {
        {policy(1, 1, 1, 1, 0), 2, 1, SLOT_HANDLER, "lm5_node_run_start: node has too many up connections\n"},
        {policy(1, 1, 1, 1, 0), 0, 1, SLOT_HANDLER, "lm5_node_run_start: node has too few up connections\n"},
        {policy(1, 1, 1, 1, 0), 1, 2, SLOT_HANDLER, "lm5_node_run_start: node has too many down connections\n"},
        {policy(1, 1, 1, 1, 0), 1, 0, SLOT_HANDLER, "lm5_node_run_start: node has too few down connections\n"},
        {policy(1, 1, -1, 1, 0), 1, 2, 0,
         "lm5_node_run_start: no packet handler defined but multiple downstream nodes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TestNode n;
        Graph g;
        // SLOT_START is added in each case so that the counter checked at the end can show that
        // the node's own start function was not reached.
        ASSERT_EQ(0, n.init("n", c.config, c.slots | SLOT_START));
        ASSERT_EQ(0, lm5_graph_add_node(&g.graph, &n.node));
        // Set after the node was added, so adding it sees an ordinary unconnected node and only
        // the start check meets the forced counts.
        n.node.upcount = c.upcount;
        n.node.downcount = c.downcount;
        EXPECT_EQ(-1, lm5_node_run_start(&n.node));
        EXPECT_EQ(std::vector<std::string>{c.line}, g.log.take());
        EXPECT_EQ(0, n.starts.load());
    }
    // With one down connection a node without handler starts.
    TestNode plain;
    ASSERT_EQ(0, plain.init("plain", policy(1, 1, -1, 1, 0), 0));
    plain.node.upcount = 1;
    plain.node.downcount = 1;
    EXPECT_EQ(0, lm5_node_run_start(&plain.node));
}

TEST(Lm5Node, NodeWithoutHandlerForwardsToChannelZeroOrDrops)
{
    TestNode sink, forwarder, lonely;
    Graph g;
    ASSERT_EQ(0, forwarder.init("fwd", policy(0, 0, 1, -1, 0), 0));
    // The second handler form receives the channel, which the test records; the plain form would
    // record -1 here.
    ASSERT_EQ(0, sink.init("sink", policy(0, 1, 0, 1, 0), SLOT_HANDLER2));
    ASSERT_EQ(0, lonely.init("lonely", policy(0, 0, 0, -1, 0), 0));
    ASSERT_EQ(0, lm5_graph_add_node(&g.graph, &forwarder.node));
    ASSERT_EQ(0, lm5_graph_add_node(&g.graph, &sink.node));
    ASSERT_EQ(0, lm5_graph_add_node(&g.graph, &lonely.node));
    ASSERT_EQ(0, lm5_graph_set_connection(&g.graph, "fwd", "sink", nullptr));
    ASSERT_EQ(0, lm5_graph_finalize(&g.graph));
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    // A distinct answer from the sink: seeing -1 come back from the forwarder shows that it passes
    // on the downstream result and does not invent its own 0.
    sink.result = -1;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(-1, lm5_node_run_handle_packet(&forwarder.node, &packet, 0));
    EXPECT_EQ(3, sink.packets.load());
    EXPECT_EQ((std::vector<int>{0, 0, 0}), sink.packet_channels);
    // With no down connection there is nowhere to forward to. The packet is dropped, and that
    // counts as success without a log line.
    EXPECT_EQ(0, lm5_node_run_handle_packet(&lonely.node, &packet, 0));
    EXPECT_TRUE(g.log.take().empty());
}

TEST(Lm5Node, WrapperChainDispatchAndStatistics)
{
    TestNode outer, inner;
    ASSERT_EQ(0, outer.init("outer", policy(0, 0, -1, -1, 0), SLOT_HANDLER));
    ASSERT_EQ(0, inner.init("inner", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_STATS));
    lm5_node_wrapper(&outer.node, &inner.node);
    EXPECT_EQ(&inner.node, outer.node.wrapped_node);
    EXPECT_EQ(&outer.node, inner.node.parent_node);
    // Ancestry is strict and runs one way: the outer node is above the inner one, but no node is
    // its own ancestor.
    EXPECT_TRUE(lm5_node_is_ancestor(&outer.node, &inner.node));
    EXPECT_FALSE(lm5_node_is_ancestor(&inner.node, &outer.node));
    EXPECT_FALSE(lm5_node_is_ancestor(&outer.node, &outer.node));
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);

    // The outer handler runs first and a nonzero answer ends the dispatch, so -1 comes back and
    // the inner node sees nothing. With 0 the packet goes on, and the inner -5 becomes the result
    // of the whole chain.
    outer.result = -1;
    inner.result = -5;
    EXPECT_EQ(-1, lm5_node_run_handle_packet(&outer.node, &packet, 0));
    EXPECT_EQ(0, inner.packets.load());
    outer.result = 0;
    EXPECT_EQ(-5, lm5_node_run_handle_packet(&outer.node, &packet, 2));
    EXPECT_EQ(1, inner.packets.load());

    char *dump = nullptr;
    // init() fills no dump slot for either node, so the search through the chain finds nothing and
    // answers -3.
    EXPECT_EQ(-3, lm5_node_run_config_dump(&outer.node, &dump));
    // The outer node has no statistics function. The pointer must be the inner node's, which shows
    // that the lookup goes down the chain.
    EXPECT_EQ(&inner.stats_value, lm5_node_get_stats(&outer.node));
}

TEST(Lm5Node, FailingInnerAddUndoesOnlyTheOuterMembership)
{
    std::vector<std::string> trace;
    TestNode outer, inner;
    // Both nodes write into one vector, so the order of calls across the two can be compared.
    outer.trace = &trace;
    inner.trace = &trace;
    ASSERT_EQ(0, outer.init("outer", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_ADD | SLOT_REMOVE));
    ASSERT_EQ(0, inner.init("inner", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_ADD | SLOT_REMOVE));
    lm5_node_wrapper(&outer.node, &inner.node);
    inner.add_result = -1;
    Graph g;
    EXPECT_EQ(-1, lm5_graph_add_node(&g.graph, &outer.node));
    // No "inner:remove" appears: a node whose add failed was not a member, so only the outer node,
    // which had joined, is taken out again.
    EXPECT_EQ((std::vector<std::string>{"outer:add", "inner:add", "outer:remove"}), trace);
    // After the failure the outer node must look as if it had never been added: no graph, id -1,
    // and its name unknown to the graph.
    EXPECT_EQ(nullptr, outer.node.graph);
    EXPECT_EQ(-1, outer.node.graph_id);
    EXPECT_EQ(0, lm5_graph_has_node(&g.graph, "outer"));
    EXPECT_EQ(std::vector<std::string>{"lm5_graph_add_node: node's add function returned error\n"}, g.log.take());
}

TEST(Lm5Node, FailingInnerStartStopsTheOuterAndReturnsTheInnerResult)
{
    std::vector<std::string> trace;
    TestNode outer, inner;
    outer.trace = &trace;
    inner.trace = &trace;
    ASSERT_EQ(0, outer.init("outer", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_START | SLOT_STOP));
    ASSERT_EQ(0, inner.init("inner", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_START | SLOT_STOP));
    lm5_node_wrapper(&outer.node, &inner.node);
    // An unusual value, so that the inner result can be told from a general -1 of the start
    // function.
    inner.start_result = -7;
    EXPECT_EQ(-7, lm5_node_run_start(&outer.node));
    // The outer node had started and is stopped again. The inner one failed to start, so it gets
    // no stop.
    EXPECT_EQ((std::vector<std::string>{"outer:start", "inner:start", "outer:stop"}), trace);
}

TEST(Lm5Node, ChannelStartedTableGrowsInChunksOfEight)
{
    TestNode n;
    ASSERT_EQ(0, n.init("n", policy(0, 0, -1, -1, 0), SLOT_HANDLER));
    // The argument is a channel number, not a length: channel 7 fits into 8 slots, while channel 8
    // needs a second chunk and makes 16.
    EXPECT_EQ(0, lm5_node_channel_started_resize(&n.node, 7));
    EXPECT_EQ(8, n.node.channel_started_len);
    // Marks the last slot of the first chunk, to show that growing keeps old values and that the
    // new slots start at zero.
    n.node.channel_started[7] = 1;
    EXPECT_EQ(0, lm5_node_channel_started_resize(&n.node, 8));
    EXPECT_EQ(16, n.node.channel_started_len);
    EXPECT_EQ(1, n.node.channel_started[7]);
    EXPECT_EQ(0, n.node.channel_started[15]);
    // A smaller channel is already covered, so the table keeps its 16 slots; it does not shrink.
    EXPECT_EQ(0, lm5_node_channel_started_resize(&n.node, 3));
    EXPECT_EQ(16, n.node.channel_started_len);
}

TEST(Lm5Node, FailingCreateLeavesNothingBehind)
{
    TestNode n;
    // Has to be set before init(), because the create function runs inside it. That function then
    // returns before storing the private pointer.
    n.create_result = -1;
    EXPECT_EQ(-1, n.init("n", policy(0, 0, -1, -1, 0), SLOT_HANDLER | SLOT_DESTROY));
    // The null name also matters to TestNode's destructor, which takes it as the sign that there
    // is nothing to free.
    EXPECT_EQ(nullptr, n.node.name);
    EXPECT_EQ(nullptr, n.node.private_data);
    // A type without state of its own gets the generic record, released by free.
    lm5_node_type plain{};
    ASSERT_EQ(0, lm5_node_init(&plain, nullptr, "plain", nullptr, nullptr));
    EXPECT_EQ(1, plain.is_generic);
    // The generic record points back to its node, so generic code can get from the private data to
    // the node.
    EXPECT_EQ(&plain, static_cast<lm5_node_generic_type *>(plain.private_data)->node);
    lm5_node_free(&plain);
    EXPECT_EQ(nullptr, plain.name);
}

}  // namespace

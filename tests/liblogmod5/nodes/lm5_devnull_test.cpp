// Discard node: starts its producers and accepts everything.
#include <gtest/gtest.h>

#include "nodes/lm5_devnull.h"
#include "lm5_splitter_fixture.h"

using namespace lm5test;

namespace {

TEST(Lm5Devnull, StartsItsProducersAndAcceptsEverything)
{
    TestNode p0, p1;
    // A real node and not a TestNode, so nothing frees it automatically; the test does so at its
    // end.
    lm5_node_type sink{};
    ASSERT_EQ(0, p0.init("P0", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, p1.init("P1", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
    ASSERT_EQ(0, devnull_create(&sink, "null"));
    LogCapture log;
    lm5_graph_type graph;
    ASSERT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
    ASSERT_EQ(0, lm5_graph_add_node(&graph, &p0.node));
    ASSERT_EQ(0, lm5_graph_add_node(&graph, &p1.node));
    ASSERT_EQ(0, lm5_graph_add_node(&graph, &sink));
    ASSERT_EQ(0, lm5_graph_set_connection(&graph, "P0", "null", nullptr));
    ASSERT_EQ(0, lm5_graph_set_connection(&graph, "P1", "null", nullptr));
    ASSERT_EQ(0, lm5_graph_finalize(&graph));
    // Read straight after lm5_graph_finalize, without a wait: by then each producer must have
    // exactly one START, on channel 0 because it has a single down connection.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), p0.signals);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), p1.signals);
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    // Alternates P0, P1, P0, so both up connections of the one sink carry packets.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, lm5_graph_send_packet(&graph, i % 2 ? &p1.node : &p0.node, &packet, 0));
    EXPECT_TRUE(log.take().empty());
    // The graph goes first, while the sink and the two producers it refers to still exist.
    lm5_graph_destroy(&graph);
    lm5_node_free(&sink);
}

}  // namespace

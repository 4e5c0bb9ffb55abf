// Failover, mirror, load-balancing and discard nodes, between a producer and test consumers
// that accept, refuse or take part of a packet.
#include <gtest/gtest.h>

#include <memory>

#include "../lm5_test_nodes.h"
#include "nodes/lm5_devnull.h"
#include "nodes/lm5_failover.h"
#include "nodes/lm5_loadbalance.h"
#include "nodes/lm5_mirror.h"

using namespace lm5test;

namespace {

// Producer P -> splitter -> consumers C0..Cn-1, the splitter made by `create`.
struct Splitter {
    TestNode producer;
    std::vector<std::unique_ptr<TestNode>> consumers;
    lm5_node_type splitter{};
    LogCapture log;
    lm5_graph_type graph;
    CountingPayload payload;
    lm5_packet_type packet;
    std::vector<int> offered;  // channels in the order they were offered a packet
    std::vector<int64_t> progress_seen;

    Splitter(int count, const std::function<int(lm5_node_type *)> &create)
    {
        EXPECT_EQ(0, lm5_graph_init(&graph, LogCapture::callback, &log));
        EXPECT_EQ(0, producer.init("P", policy(1, 0, 1, 0, 0), SLOT_HANDLER | SLOT_SIGNALS));
        EXPECT_EQ(0, create(&splitter));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &producer.node));
        EXPECT_EQ(0, lm5_graph_add_node(&graph, &splitter));
        EXPECT_EQ(0, lm5_graph_set_connection(&graph, "P", splitter.name, nullptr));
        for (int i = 0; i < count; i++) {
            consumers.push_back(std::make_unique<TestNode>());
            TestNode &c = *consumers.back();
            std::string name = "C" + std::to_string(i);
            EXPECT_EQ(0, c.init(name.c_str(), policy(0, 1, 0, 1, 0), SLOT_HANDLER));
            c.on_packet = [this, i](TestNode &t, lm5_packet_type *p, int) {
                offered.push_back(i);
                auto *data = static_cast<CountingPayload *>(p->data);
                progress_seen.push_back(data->bytes);
                data->bytes += t.add_bytes;
                return t.result;
            };
            EXPECT_EQ(0, lm5_graph_add_node(&graph, &c.node));
            EXPECT_EQ(0, lm5_graph_set_connection(&graph, splitter.name, name.c_str(), nullptr));
        }
        EXPECT_EQ(0, lm5_graph_finalize(&graph));
        lm5_packet_functions_type f = counting_packet_functions();
        lm5_packet_init(&packet, &f, &payload);
    }
    ~Splitter()
    {
        lm5_graph_destroy(&graph);
        lm5_node_free(&splitter);
    }
    TestNode &c(int i) { return *consumers[static_cast<size_t>(i)]; }
    void signal(int i, int sig) { EXPECT_EQ(0, lm5_graph_send_sig_upstream(&graph, &c(i).node, 0, sig)); }
    void start_all()
    {
        for (size_t i = 0; i < consumers.size(); i++)
            signal(static_cast<int>(i), LM5_SIG_START);
    }
    int send()
    {
        payload.bytes = 0;
        return lm5_graph_send_packet(&graph, &producer.node, &packet, 0);
    }
    std::vector<int> take_offered()
    {
        std::vector<int> out;
        out.swap(offered);
        progress_seen.clear();
        return out;
    }
};

auto failover = [](lm5_node_type *n) { return failover_create(n, "F"); };

TEST(Lm5Failover, FirstStartedConsumerThatAcceptsEndsTheTries)
{
    Splitter s(2, failover);
    s.start_all();
    // auto_start 1: the producer heard one START.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), s.producer.signals);
    EXPECT_EQ(0, s.send());
    EXPECT_EQ(std::vector<int>{0}, s.take_offered());

    // Channel 0 takes 2 of 5 entries and refuses; channel 1 is offered the rest.
    s.c(0).add_bytes = 2;
    s.c(0).result = -1;
    EXPECT_EQ(0, s.send());
    EXPECT_EQ((std::vector<int64_t>{0, 2}), s.progress_seen);
    EXPECT_EQ((std::vector<int>{0, 1}), s.take_offered());

    s.c(1).result = -1;
    EXPECT_EQ(-1, s.send());
    EXPECT_EQ((std::vector<int>{0, 1}), s.take_offered());

    s.c(1).result = 0;
    s.signal(0, LM5_SIG_STOP);
    EXPECT_EQ(0, s.send());
    EXPECT_EQ(std::vector<int>{1}, s.take_offered());
}

TEST(Lm5Mirror, FailureModes)
{
    lm5_mirror_config_type stop = {LM5_MIRROR_ERR_STOP};
    Splitter s(3, [&](lm5_node_type *n) { return lm5_mirror_create(n, "M", &stop); });
    s.start_all();
    for (int i = 0; i < 3; i++)
        s.c(i).add_bytes = 5;
    s.c(1).result = -1;
    EXPECT_EQ(-1, s.send());
    EXPECT_EQ((std::vector<int64_t>{0, 0}), s.progress_seen);
    EXPECT_EQ((std::vector<int>{0, 1}), s.take_offered());

    lm5_mirror_config_type success = {LM5_MIRROR_ERR_SUCCESS};
    Splitter t(2, [&](lm5_node_type *n) { return lm5_mirror_create(n, "M", &success); });
    t.start_all();
    t.c(0).add_bytes = 5;
    t.c(0).result = -1;
    EXPECT_EQ(0, t.send());
    // Every consumer got the packet from its first entry.
    EXPECT_EQ((std::vector<int64_t>{0, 0}), t.progress_seen);
    EXPECT_EQ((std::vector<int>{0, 1}), t.take_offered());
    t.c(1).result = -1;
    EXPECT_EQ(-1, t.send());
    EXPECT_EQ((std::vector<int>{0, 1}), t.take_offered());

    Splitter u(2, [](lm5_node_type *n) { return lm5_mirror_create(n, "M", nullptr); });
    u.start_all();
    u.c(1).result = -1;
    EXPECT_EQ(-1, u.send());
    EXPECT_EQ((std::vector<int>{0, 1}), u.take_offered());
}

TEST(Lm5LoadBalance, RoundRobinAndBySize)
{
    Splitter rr(3, [](lm5_node_type *n) { return lm5_loadbalance_create(n, "L", nullptr); });
    rr.start_all();
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(0, rr.send());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 0, 1, 2}), rr.take_offered());

    lm5_loadbalance_config_type bysize = {1, LM5_LOADBALANCE_BYSIZE};
    Splitter bs(3, [&](lm5_node_type *n) { return lm5_loadbalance_create(n, "L", &bysize); });
    bs.start_all();
    const int64_t written[] = {1000, 500, 700};
    for (int i = 0; i < 3; i++)
        bs.c(i).add_bytes = written[i];
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(0, bs.send());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 1}), bs.take_offered());
}

TEST(Lm5LoadBalance, GivesUpAfterTwiceTheDownCount)
{
    lm5_loadbalance_config_type configs[] = {{1, LM5_LOADBALANCE_ROUNDROBIN}, {1, LM5_LOADBALANCE_BYSIZE}};
    for (const auto &config : configs) {
        SCOPED_TRACE(lm5_loadbalance_setting_to_str(config.loadbalance_type));
        Splitter s(3, [&](lm5_node_type *n) { return lm5_loadbalance_create(n, "L", &config); });
        s.start_all();
        for (int i = 0; i < 3; i++) {
            s.c(i).result = -1;
            s.c(i).add_bytes = 10 * (i + 1);
        }
        EXPECT_EQ(-1, s.send());
        std::vector<int> offered = s.take_offered();
        EXPECT_GE(offered.size(), 3u);
        EXPECT_LE(offered.size(), 6u);
        // A channel that said STOP is passed over.
        s.signal(1, LM5_SIG_STOP);
        s.c(2).result = 0;
        EXPECT_EQ(0, s.send());
        offered = s.take_offered();
        EXPECT_EQ(2, offered.back());
        EXPECT_EQ(offered.end(), std::find(offered.begin(), offered.end(), 1));
    }
}

TEST(Lm5Splitters, NoStartedChannelRefusesWithWarning)
{
    struct Case {
        std::function<int(lm5_node_type *)> create;
        const char *line;
    };
    const Case cases[] = {
        {failover,
         "failover_packet: got a packet even though we have no open channels (some upstream source is ignoring STOP)\n"},
        {[](lm5_node_type *n) { return lm5_mirror_create(n, "M", nullptr); },
         "mirror_packet: got a packet even though we have no open channels (some upstream source is ignoring STOP)\n"},
        {[](lm5_node_type *n) { return lm5_loadbalance_create(n, "L", nullptr); },
         "loadbalance_packet: got a packet even though we have no open channels (some upstream source is ignoring "
         "STOP)\n"},
    };
    for (const Case &c : cases) {
        Splitter s(2, c.create);
        EXPECT_EQ(-1, s.send());
        EXPECT_EQ(std::vector<std::string>{c.line}, s.log.take());
        EXPECT_TRUE(s.take_offered().empty());
    }
}

TEST(Lm5Splitters, ModeAndTypeTexts)
{
    struct Mode {
        int value;
        const char *name;
    };
    for (const Mode &m : {Mode{LM5_MIRROR_ERR_STOP, "LM5_MIRROR_ERR_STOP"}, Mode{LM5_MIRROR_ERR_FAIL, "LM5_MIRROR_ERR_FAIL"},
                          Mode{LM5_MIRROR_ERR_SUCCESS, "LM5_MIRROR_ERR_SUCCESS"}}) {
        EXPECT_STREQ(m.name, lm5_mirror_failmode_to_str(m.value));
        EXPECT_EQ(m.value, lm5_mirror_failmode_from_str(m.name));
    }
    EXPECT_STREQ("LM5_MIRROR_UNRECOGNIZED!", lm5_mirror_failmode_to_str(7));
    EXPECT_STREQ("LM5_MIRROR_UNRECOGNIZED!", lm5_mirror_failmode_to_str(-1));
    for (const char *bad : {"lm5_mirror_err_stop", "LM5_MIRROR_ERR_STOP ", "", "LM5_MIRROR_ERR"})
        EXPECT_EQ(-1, lm5_mirror_failmode_from_str(bad)) << bad;
    EXPECT_EQ(-1, lm5_mirror_failmode_from_str(nullptr));

    for (const Mode &m : {Mode{LM5_LOADBALANCE_ROUNDROBIN, "LM5_LOADBALANCE_ROUNDROBIN"},
                          Mode{LM5_LOADBALANCE_BYSIZE, "LM5_LOADBALANCE_BYSIZE"}}) {
        EXPECT_STREQ(m.name, lm5_loadbalance_setting_to_str(m.value));
        EXPECT_EQ(m.value, lm5_loadbalance_str_to_setting(m.name));
    }
    EXPECT_STREQ("LM5_LOADBALANCE_UNRECOGNIZED!", lm5_loadbalance_setting_to_str(2));
    EXPECT_EQ(-1, lm5_loadbalance_str_to_setting("lm5_loadbalance_bysize"));

    struct Cmp {
        uint64_t a, b;
        int expected;
    };
    const uint64_t half = 9223372036854775807ULL;
    for (const Cmp &c : {Cmp{5, 5, 0}, Cmp{6, 5, 1}, Cmp{5, 6, -1}, Cmp{half, 0, 1}, Cmp{half + 1, 0, -1},
                         Cmp{0, half + 1, 1}, Cmp{0, half, -1}, Cmp{UINT64_MAX, 1, -1}, Cmp{1, UINT64_MAX, 1}}) {
        EXPECT_EQ(c.expected, lm5_loadbalance_size_cmp(c.a, c.b)) << c.a << " " << c.b;
    }
}

TEST(Lm5Devnull, StartsItsProducersAndAcceptsEverything)
{
    TestNode p0, p1;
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
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), p0.signals);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, LM5_SIG_START}}), p1.signals);
    lm5_packet_type packet;
    lm5_packet_init(&packet, nullptr, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, lm5_graph_send_packet(&graph, i % 2 ? &p1.node : &p0.node, &packet, 0));
    EXPECT_TRUE(log.take().empty());
    lm5_graph_destroy(&graph);
    lm5_node_free(&sink);
}

}  // namespace

// Load-balancing node: round robin, by size, giving up, and its names and counter order.
#include <gtest/gtest.h>

#include <algorithm>

#include "nodes/lm5_loadbalance.h"
#include "lm5_splitter_fixture.h"

using namespace lm5test;

namespace {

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

TEST(Lm5LoadBalance, NoStartedChannelRefusesWithWarning)
{
    Splitter s(2, [](lm5_node_type *n) { return lm5_loadbalance_create(n, "L", nullptr); });
    EXPECT_EQ(-1, s.send());
    EXPECT_EQ(std::vector<std::string>{"loadbalance_packet: got a packet even though we have no open channels (some upstream "
                                       "source is ignoring STOP)\n"},
              s.log.take());
    EXPECT_TRUE(s.take_offered().empty());
}

TEST(Lm5LoadBalance, TypeNamesAndWrappingCounterOrder)
{
    struct Type {
        int value;
        const char *name;
    };
    for (const Type &t : {Type{LM5_LOADBALANCE_ROUNDROBIN, "LM5_LOADBALANCE_ROUNDROBIN"},
                          Type{LM5_LOADBALANCE_BYSIZE, "LM5_LOADBALANCE_BYSIZE"}}) {
        EXPECT_STREQ(t.name, lm5_loadbalance_setting_to_str(t.value));
        EXPECT_EQ(t.value, lm5_loadbalance_str_to_setting(t.name));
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

}  // namespace

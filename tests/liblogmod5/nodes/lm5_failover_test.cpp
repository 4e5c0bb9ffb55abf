// Failover node: tries in channel order, progress kept between tries.
#include <gtest/gtest.h>

#include "nodes/lm5_failover.h"
#include "lm5_splitter_fixture.h"

using namespace lm5test;

namespace {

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

TEST(Lm5Failover, NoStartedChannelRefusesWithWarning)
{
    Splitter s(2, failover);
    EXPECT_EQ(-1, s.send());
    EXPECT_EQ(std::vector<std::string>{"failover_packet: got a packet even though we have no open channels (some upstream "
                                       "source is ignoring STOP)\n"},
              s.log.take());
    EXPECT_TRUE(s.take_offered().empty());
}

}  // namespace

// Mirror node: every started consumer gets the whole packet; the three failure modes and their names.
#include <gtest/gtest.h>

#include "nodes/lm5_mirror.h"
#include "lm5_splitter_fixture.h"

using namespace lm5test;

namespace {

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

TEST(Lm5Mirror, NoStartedChannelRefusesWithWarning)
{
    Splitter s(2, [](lm5_node_type *n) { return lm5_mirror_create(n, "M", nullptr); });
    EXPECT_EQ(-1, s.send());
    EXPECT_EQ(std::vector<std::string>{"mirror_packet: got a packet even though we have no open channels (some upstream "
                                       "source is ignoring STOP)\n"},
              s.log.take());
    EXPECT_TRUE(s.take_offered().empty());
}

TEST(Lm5Mirror, ModeNames)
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
}

}  // namespace

// The statistics registry: names it refuses, and that an owner's counters leave with it.
#include "stats.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow.h"
#include "qxtest.h"

namespace {

TEST(Stats, NamesEmptyOrLongerThan127AreRefused)
{
    qx_counter_t counter{0};
    stats_init();
    for (const std::string &name : {std::string(), std::string(128, 'n')}) {
        qxtest::StreamCapture out(1, stdout);
        EXPECT_EQ(stats_register(name.c_str(), &counter), -1) << name.size();
        EXPECT_EQ(out.text(), "ERROR: WARNINGstats: Invalid length of statistic name\n");
    }
    EXPECT_EQ(stats_register(std::string(127, 'n').c_str(), &counter), 0);
    stats_unregister(&counter);
}

struct Seen {
    std::vector<std::string> lines;
    const qx_flow_instance *live;
    int foreign = 0;
};

void collect(stat_entry *entry, void *userp)
{
    auto *seen = static_cast<Seen *>(userp);
    const char *owner = reinterpret_cast<const char *>(seen->live);
    const char *at = reinterpret_cast<const char *>(entry->variable);
    if (at < owner || at >= owner + sizeof(qx_flow_instance)) {
        seen->foreign++;
        return;
    }
    char line[160];
    snprintf(line, sizeof(line), entry->name, qx_counter_get(*entry->variable));
    seen->lines.push_back(line);
}

TEST(Stats, ADestroyedFlowInstanceLeavesTheRegistry)
{
    qx_flow_instance gone{}, live{};
    ASSERT_EQ(flow_init(&gone, 64, 16, 0, 0), 0);
    ASSERT_EQ(flow_init(&live, 64, 16, 0, 0), 0);
    qx_counter_inc(live.flow_hash_add);
    qx_counter_inc(live.flow_hash_add);
    flow_exit(&gone);
    Seen seen{{}, &live};
    stats_iterate(collect, &seen);
    flow_exit(&live);
    EXPECT_EQ(seen.foreign, 0);
    const std::vector<std::string> expected = {
        "flow_hash_add_error: 0\n",           "flow_hash_add: 2\n",
        "flow_hash_find: 0\n",                "flow_packets_nodata: 0\n",
        "flow_packets_marked_ignore: 0\n",    "flow_packets_marked_classified: 0\n",
        "flow_exceed_packet_count: 0\n",      "flow_exceed_byte_count: 0\n",
        "flow_data_copy_error: 0\n",
    };
    EXPECT_EQ(seen.lines, expected);
}

}  // namespace

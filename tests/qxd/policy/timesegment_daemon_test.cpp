// Time segments seen from outside: the real qxd, its wall clock started by libfaketime on a
// Sunday, decides a squid line by the policy its segments put in force at the week's start.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faketime.h"
#include "policy_fixture.h"

namespace {

using qxtest::PolicyFixtureOptions;

class TimesegmentDaemon : public qxtest::PolicyDaemonTest {};

// p1 (tpid 10) denies everything; pa (11) and pb (12) allow everything. Each shape puts p1 in
// force all Sunday beside a segment without a stop time whose copy carries over from last week.
TEST_F(TimesegmentDaemon, CarryOverCopiesYieldToSundaysSegmentsAtSundayNoon)
{
    std::string lib;
    QX_FAKETIME_OR_SKIP(lib);
    struct Case {
        const char *name;
        std::vector<std::string> segments;
    };
    const Case cases[] = {
        {"deny all Sunday, allow from Friday 17:00 without a stop",
         {"00:00:00|0|1|10|100|23:59:59|0", "08:00:00|1|1|11|101|17:00:00|5", "17:00:00|5|1|12|102"}},
        {"deny from Saturday 20:00 to Monday 08:00, allow from Monday 00:00 without a stop",
         {"20:00:00|6|1|10|100|08:00:00|1", "00:00:00|1|1|11|101"}},
    };
    const std::string url = "http://example.com/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyFixtureOptions options;
        options.policy_cats = "";
        options.default_deny = "1";
        options.deny_page_url = "http://deny.test/block";
        options.extra_conf = "policy_process_deny_loop_max 0\n";
        options.extra_rows = {{"grouppolicy", {"11|pa|\\N|\\N|\\N||2|1|\\N|0", "12|pb|\\N|\\N|\\N||2|1|\\N|0"}}};
        options.timesegments = c.segments;
        // 2024-01-07 is a Sunday.
        options.env = qxtest::faketime_env_at(lib, "@2024-01-07 12:00:00");
        options.env.push_back("TZ=UTC");
        const std::string n = std::to_string(c.segments.size());
        ASSERT_TRUE(start_fixture(options, "Loaded " + n + " of " + n + " time segments\n"));
        EXPECT_EQ(f_->tcp_lines(f_->p25, url + " 10.0.0.1/- - GET\n", 1),
                  f_->deny("squid25", 303, 0, "10.0.0.1", url) + "\n")
            << f_->root.collect();
        ASSERT_TRUE(f_->stop());
    }
}

}  // namespace

// Group policies in this process: rows fed through the counted row callback as the download
// client hands them over, their trees and lookups.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group.h"
#include "grouppolicy.h"
#include "policy_rows.h"

namespace {

using qxtest::PolicyObject;

TEST(GroupPolicyRows, FieldsDuplicatesAndMessages)
{
    PolicyObject p;
    p.groups({"g1|1|\\N|1|\\N|\\N|8", "g2|2|\\N|0|\\N|\\N|8"});
    std::string log;
    std::vector<int> rc = p.policies({"10|p1|\\N|\\N|\\N|5,,7,x,9|2|1|\\N|0", "11|p2|\\N|\\N|\\N||1|1|de|4",
                                      "12|p1|\\N|\\N|\\N|3|258|1|\\N|0", "13|px|\\N|\\N|\\N|1|2|9|\\N|0",
                                      "14|\\N|\\N|\\N|\\N|1|2|1|\\N|0", "20|q2|\\N|\\N|\\N|1|2|2", "21|q3|\\N|\\N|\\N|1|2|2|\\N|\\N",
                                      "22|q4|\\N|\\N|\\N|1|2", "23|q5|\\N|\\N|\\N|,12,,3|2|2|\\N|2"},
                                     &log);
    EXPECT_EQ(rc, std::vector<int>(9, 0));
    EXPECT_EQ(log,
              "Warning: Could not insert group policy '12:p1' into group policy name lookup tree\n"
              "Could not find group groupid='9' for group policy '13:px'\n"
              "Invalid database information for group policy '14:(null)'\n"
              "Invalid database information for group policy '22:q4'\n");
    EXPECT_EQ(p.policy_load.rows, 9);
    EXPECT_EQ(p.policy_load.loaded, 6);

    POLICY_GP *g1 = group_lookup_groupid(1, &p.policy);
    POLICY_GP *g2 = group_lookup_groupid(2, &p.policy);
    auto cats = [](const POLICY_TP *tp) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < tp->cat->num; i++)
            out.push_back(tp->cat->catnums[i]);
        return out;
    };
    POLICY_TP *p10 = grouppolicy_lookup_group_tpid(g1, 10);
    ASSERT_NE(p10, nullptr);
    EXPECT_EQ(cats(p10), (std::vector<uint32_t>{5, 7}));
    // The request log takes the name's length from the record.
    EXPECT_EQ(p10->name_size, 3u);
    EXPECT_EQ(p10->defaultDeny, 2);
    POLICY_TP *p11 = grouppolicy_lookup_group_tpid(g1, 11);
    ASSERT_NE(p11, nullptr);
    EXPECT_TRUE(cats(p11).empty());
    EXPECT_EQ(p11->defaultDeny, 1);
    EXPECT_STREQ(p11->dplanguage, "de");
    EXPECT_EQ(p11->logmode, 4);
    POLICY_TP *p12 = grouppolicy_lookup_global_tpid(&p.policy, 12);
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(p12->defaultDeny, 2);  // 258 in 8 bits
    // The name finds the first policy of that name only.
    EXPECT_EQ(grouppolicy_lookup_group_policyname(g1, "p1"), p10);
    EXPECT_EQ(grouppolicy_lookup_group_policyname(g1, "P1"), nullptr);
    EXPECT_EQ(grouppolicy_lookup_group_policyname(nullptr, "p1"), nullptr);
    EXPECT_EQ(grouppolicy_lookup_group_tpid(g1, 12), p12);
    // A policy belongs to its group only.
    EXPECT_EQ(grouppolicy_lookup_group_tpid(g2, 10), nullptr);
    // 8 fields or a NULL logmode: no logging mode of its own.
    EXPECT_EQ(grouppolicy_lookup_group_tpid(g2, 20)->logmode, 0);
    EXPECT_EQ(grouppolicy_lookup_group_tpid(g2, 21)->logmode, 0);
    EXPECT_EQ(cats(grouppolicy_lookup_group_tpid(g2, 23)), (std::vector<uint32_t>{3, 12}));

    // A tpid taken by a policy of another group fails its row.
    EXPECT_NE(p.policies({"20|q2x|\\N|\\N|\\N|1|2|1|\\N|0"}, &log)[0], 0);
    EXPECT_EQ(log, "Could not insert group policy '20:q2x' into global id lookup tree\n");
    EXPECT_EQ(grouppolicy_lookup_group_policyname(g1, "q2x"), nullptr);

    std::vector<int> order;
    static std::vector<int> *seen;
    seen = &order;
    grouppolicy_traverse(&p.policy, [](POLICY_TP *tp) { seen->push_back(tp->id); });
    EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 20, 21, 23}));
}

}  // namespace

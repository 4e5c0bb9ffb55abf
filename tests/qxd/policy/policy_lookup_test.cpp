// Group identification of a request: the default group and its active group policy, the group
// lock, the master account, logging mode and deny-page language taken over, the policy
// categories and the disable list's category override.
#include <gtest/gtest.h>

#include <string>

#include "debug_stderr.h"
#include "policy_fakes.h"
#include "policy_rows.h"
#include "qxtime.h"

using qxtest::CategoryNumbers;
using qxtest::DecisionRequest;
using qxtest::PolicyWorld;

namespace {

const char kUrl[] = "http://example.com/";

TEST(PolicyLookup, WithoutGroupOrPolicyTheRequestIsNotIdentified)
{
    // The first pass takes away the default group; the second keeps it but leaves it without an
    // active policy. Either gap alone ends the lookup with 1.
    for (bool no_group : {true, false}) {
        SCOPED_TRACE(no_group);
        PolicyWorld world;
        if (no_group)
            world.policy.defaultGroup = nullptr;
        else
            world.g1.active_grouppolicy.store(nullptr);
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 1);
        EXPECT_EQ(r.req.validated, 0);
    }
}

TEST(PolicyLookup, GroupLock)
{
    // A fixed clock makes the lock cases exact; the lock is compared with current_time.
    const time_t now = 1893456000;
    current_time = now;
    struct Case {
        time_t until;
        int expected;
    };
    // A locked group with end time 0 stays locked without limit, one ending 60 seconds ahead is
    // still locked, and one that ended a second ago lets the request through.
    for (const Case &c : {Case{0, 1}, Case{now + 60, 1}, Case{now - 1, 0}}) {
        SCOPED_TRACE(c.until);
        PolicyWorld world;
        world.g1.locked = 1;
        world.g1.locked_until = c.until;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), c.expected);
        EXPECT_EQ(r.req.validated, c.expected == 0 ? 1 : 0);
        // Group and policy are in the record even when the lock refuses the request, unlike after
        // a master account mismatch.
        EXPECT_EQ(r.req.group, &world.g1);
        EXPECT_EQ(r.req.grouppolicy, &world.p1);
    }
}

// The default group and its policy in force as the loaders build them from downloaded rows,
// decided through the daemon's own calls.
TEST(PolicyLookup, LoadedDefaultGroupWithItsPolicyInForce)
{
    current_time = 1893456000;  // 2030, long after the lock that ended in 2001
    struct Case {
        const char *disabled;
        int expected;
    };
    // The value goes into the lock field of the group row: \N is no lock, 0 a lock without end,
    // and 1000000000 a lock whose end lies before current_time.
    for (const Case &c : {Case{"\\N", 0}, Case{"0", 1}, Case{"1000000000", 0}}) {
        SCOPED_TRACE(c.disabled);
        qxtest::PolicyObject objects;
        ASSERT_EQ(objects.groups({std::string("g1|1|\\N|1|") + c.disabled + "|\\N|8"}), std::vector<int>({0}));
        ASSERT_EQ(objects.policies({"10|p1|\\N|\\N|\\N||1|1|\\N|0"}), std::vector<int>({0}));
        ASSERT_EQ(qxtest::feed_segments(objects, {"00:00:00|0|1|10|100"}), std::vector<int>({0, 0}));
        DecisionRequest r(kUrl);
        {
            qxtest::StderrCapture quiet;
            EXPECT_EQ(policy_lookup(&r.req, &objects.policy), c.expected);
        }
        EXPECT_EQ(r.req.validated, c.expected == 0 ? 1 : 0);
        ASSERT_NE(r.req.group, nullptr);
        EXPECT_STREQ(r.req.group->groupname, "g1");
        ASSERT_NE(r.req.grouppolicy, nullptr);
        EXPECT_STREQ(r.req.grouppolicy->name, "p1");
    }
}

TEST(PolicyLookup, MasterAccount)
{
    // The mismatch message is debug output; sending it to stderr lets the capture below see it.
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    struct Case {
        const char *name;
        int account;
        int member;
        int expected;
        bool message;
    };
    // Without an account the lookup is refused silently. The message belongs to the second case,
    // where the account exists but the group check answers 0.
    const Case cases[] = {
        {"absent", 0, 0, 1, false},
        {"not a member", 1, 0, 1, true},
        {"member", 1, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyWorld world;
        world.fakes.script.results["userlogin"] = c.account;
        world.fakes.script.results["usergroup"] = c.member;
        DecisionRequest r(kUrl);
        // Has to be set before policy_lookup, which is where the account is checked.
        policy_request_init_masterAccount(&r.req, "master");
        std::string err;
        {
            qxtest::StderrCapture capture;
            EXPECT_EQ(policy_lookup(&r.req, &world.policy), c.expected);
            // Copied out inside the block, because the capture ends with it.
            err = capture.text();
        }
        // A refused account leaves neither group nor policy in the record.
        const bool kept = c.expected == 0;
        EXPECT_EQ(r.req.group, kept ? &world.g1 : nullptr);
        EXPECT_EQ(r.req.grouppolicy, kept ? &world.p1 : nullptr);
        EXPECT_EQ(err.find("policy_lookup: masterAccount and group do not match\n") != std::string::npos, c.message)
            << err;
    }
}

TEST(PolicyLookup, LoggingModeAndLanguageTakenOver)
{
    struct Case {
        int policy_mode, group_mode, expected;
    };
    // The policy's mode wins when it is not 0, then the group's, then 8: policy 0 with group 4
    // gives 4, policy 2 with group 4 gives 2, and two zeros give 8.
    for (const Case &c : {Case{0, 4, 4}, Case{2, 4, 2}, Case{0, 0, 8}}) {
        SCOPED_TRACE(c.policy_mode * 10 + c.group_mode);
        PolicyWorld world;
        world.p1.logmode = c.policy_mode;
        world.g1.logmode = c.group_mode;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 0);
        EXPECT_EQ(r.req.logmode, c.expected);
    }
    struct Lang {
        const char *policy_lang, *group_lang, *expected;
    };
    // Same order of precedence for the language. An empty text counts as none: the third case
    // passes over "" and a null group language and ends at "-".
    for (const Lang &c : {Lang{"de", "fr", "de"}, Lang{nullptr, "fr", "fr"}, Lang{"", nullptr, "-"}}) {
        SCOPED_TRACE(c.expected);
        PolicyWorld world;
        world.p1.dplanguage = const_cast<char *>(c.policy_lang);
        world.g1.dplanguage = const_cast<char *>(c.group_lang);
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 0);
        EXPECT_STREQ(r.req.policy_dplanguage, c.expected);
    }
}

TEST(PolicyLookup, PolicyCategoriesFromTheChainOrTheDefaultGroup)
{
    {
        PolicyWorld world;
        // Categories 5 and 7 must not appear below: they would show that the default group's
        // policy was applied on top of the module's answer.
        world.rule(2, {5, 7});
        // The module sets group and policy and builds the categories itself.
        world.fakes.script.chain = [&world](policy_request *request) {
            request->group = &world.g1;
            request->grouppolicy = &world.p1;
            category_add_number(request->policy_cats, 9);
            return GROUPCLIENT_ALLOW;
        };
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 0);
        EXPECT_EQ(r.policy_cats(), CategoryNumbers({9}));
        // Time segments are evaluated on the default-group path, which a module that allows the
        // request bypasses.
        EXPECT_FALSE(world.fakes.called("timesegment"));
    }
    {
        PolicyWorld world;
        // A module's deny ends the lookup at once; the usable default group is not tried instead.
        world.fakes.script.results["groupclient"] = GROUPCLIENT_DENY;
        DecisionRequest r(kUrl);
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 1);
        EXPECT_EQ(r.req.validated, 0);
    }
    {
        PolicyWorld world;
        world.rule(2, {5, 7});
        // Built by hand because DecisionRequest passes no user name. It therefore has to be freed
        // at the end of the block.
        policy_request r{};
        char response[64];
        policy_request_init_event(&r, "test", 0, nullptr, kUrl, nullptr, nullptr, HTTP_GET, 0, 0, nullptr, nullptr,
                                  "alice", DENYPAGE_RESPONSE_NONE, response, sizeof(response));
        EXPECT_EQ(policy_lookup(&r, &world.policy), 0);
        EXPECT_STREQ(r.log_username, "alice");
        // With no module answering, the categories are those of the default group's active policy.
        EXPECT_EQ(qxtest::category_numbers(r.policy_cats), CategoryNumbers({5, 7}));
        EXPECT_TRUE(world.fakes.called("timesegment"));
        EXPECT_EQ(r.validated, 1);
        policy_request_free(&r);
    }
}

TEST(PolicyLookup, DisableListCategoryOverride)
{
    for (int hit : {1, 0}) {
        SCOPED_TRACE(hit);
        PolicyWorld world;
        world.fakes.script.results["checkcats"] = hit;
        DecisionRequest r(kUrl);
        // The trace item holds the detail text of the matching entry, so the list must be attached
        // before the lookup.
        r.trace();
        EXPECT_EQ(policy_lookup(&r.req, &world.policy), 0);
        auto items = r.items(TRACE_DISABLECATS);
        // One item is traced for a miss as well as for a hit; the result tells them apart.
        ASSERT_EQ(items.size(), 1u);
        if (hit) {
            EXPECT_EQ(r.denied_cats(), CategoryNumbers({103}));
            EXPECT_EQ(category_has_number(r.req.log_cats, CAT_OVERRIDE), CATEGORY_PRESENT);
            // The trace uses 0 for a hit and -1 for a miss, whereas the neighbour itself answers
            // non-zero for a hit.
            EXPECT_EQ(items[0].result, 0);
            EXPECT_EQ(items[0].item, "override-entry");
        } else {
            EXPECT_EQ(r.denied_cats(), CategoryNumbers({}));
            EXPECT_EQ(items[0].result, -1);
        }
    }
}

}  // namespace

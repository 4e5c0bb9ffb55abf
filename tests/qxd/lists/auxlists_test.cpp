// Auxiliary lists in-process: list-action entries get the node of their list id as they are
// added, and the check follows references down to the depth bound, taking the failure path for
// lists never filled, chains too deep and lists that refer to each other.
#include "auxlists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "category.h"
#include "category_sets.h"
#include "config.h"
#include "listlookup.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "traceurl.h"
#include "urllist.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

int formulated = 0;

int fake_formulate(policy_request *, QuorvexPolicy *, int ret, const char *)
{
    formulated++;
    return ret + 100;
}

// The failure mode as start-up reads it.
void set_failure(const char *mode)
{
    configuration *config = config_configuration_create();
    ASSERT_NE(config, nullptr);
    if (mode != nullptr) {
        ASSERT_EQ(config_configuration_add_line(config, "auxlists_failure %s", mode), 0);
    }
    EXPECT_EQ(auxlists_config_initialize(1, config, nullptr, nullptr), 0);
    config_configuration_free(config);
}

// A policy whose System-like top set and auxiliary lists are built as the loaders build them:
// every list resolves its list references through auxlists_add_list.
class AuxPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls_ = *policy_default_calls();
        calls_.policy_response_formulate = fake_formulate;
        policy_set_calls(&calls_);
        formulated = 0;
    }
    void TearDown() override
    {
        policy_set_calls(nullptr);
        auxlists_config_terminate(0, &policy_);
        EXPECT_EQ(policy_.aux_lists, nullptr);
        listlookup_set_free(top_);
        set_failure(nullptr);
    }
    URLLIST *new_list()
    {
        URLLIST *list = urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
        urllist_set_add_action_callback(list, auxlists_add_list, &policy_);
        return list;
    }
    void add_top(const char *item, const char *action, const char *args)
    {
        if (top_[URLLIST_FOR_URL] == nullptr)
            top_[URLLIST_FOR_URL] = new_list();
        ASSERT_EQ(urllist_add(top_[URLLIST_FOR_URL], item, "U", action, args, 0), 0);
    }
    // Fills list `id` (already referred to) with URL entries, and makes it usable.
    void fill(int id, const std::vector<std::pair<const char *, const char *>> &actions, const char *item)
    {
        auxlists_node *node = auxlists_find(&policy_, id);
        ASSERT_NE(node, nullptr) << id;
        if (node->lists[URLLIST_FOR_URL] == nullptr)
            node->lists[URLLIST_FOR_URL] = new_list();
        for (const auto &[action, args] : actions)
            ASSERT_EQ(urllist_add(node->lists[URLLIST_FOR_URL], item, "U", action, args, 0), 0);
        node->state = AUXLISTS_STATE_FINAL;
    }
    struct Outcome {
        int result;
        CategoryNumbers log_cats;
        CategoryNumbers denied_cats;
        int formulated;
    };
    Outcome check(const char *url, int respond)
    {
        policy_request req{};
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, nullptr, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        formulated = 0;
        Outcome o;
        o.result = listlookup_checkurl(top_, &req, &policy_, CAT_SYSTEM_LIST, TRACE_SYSTEMLIST, 0, respond);
        o.log_cats = category_numbers(req.log_cats);
        o.denied_cats = category_numbers(req.denied_cats);
        o.formulated = formulated;
        policy_request_free(&req);
        return o;
    }

    QuorvexPolicy policy_{};
    URLLIST *top_[URLLIST_LISTS_NUM] = {};
    policy_calls calls_{};
};

TEST_F(AuxPolicy, EntriesOfOneIdShareTheirNode)
{
    add_top("http://a.test/", "L", "7");
    add_top("http://b.test/", "L", "7");
    add_top("http://c.test/", "L", "8");
    add_top("http://d.test/", "D", nullptr);
    EXPECT_EQ(auxlists_count(&policy_), 2);
    auxlists_node *node = auxlists_find(&policy_, 7);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, AUXLISTS_STATE_REFERRED);
    EXPECT_EQ(node->listid, 7);
}

// A chain top -> 1 -> 2 -> ... -> n where list n denies: reachable down to ten levels, the
// eleventh reference is too deep and takes the failure path (allow mode: nothing decides).
TEST_F(AuxPolicy, ChainDepthBound)
{
    struct Case {
        int length;
        Outcome want;
    };
    const Case cases[] = {
        {1, {POLICY_REQUEST_DENY + 100, {CAT_SYSTEM_LIST}, {CAT_SYSTEM_LIST}, 1}},
        {10, {POLICY_REQUEST_DENY + 100, {CAT_SYSTEM_LIST}, {CAT_SYSTEM_LIST}, 1}},
        {11, {POLICY_REQUEST_CONTINUE, {CAT_AUXLIST_FAIL}, {}, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        SetUp();
        add_top("http://chain.test/", "L", "1");
        for (int id = 1; id < c.length; id++)
            fill(id, {{"L", std::to_string(id + 1).c_str()}}, "http://chain.test/");
        fill(c.length, {{"D", nullptr}}, "http://chain.test/");
        Outcome o = check("http://chain.test/x", 1);
        EXPECT_EQ(o.result, c.want.result);
        EXPECT_EQ(o.log_cats, c.want.log_cats);
        EXPECT_EQ(o.denied_cats, c.want.denied_cats);
        EXPECT_EQ(o.formulated, c.want.formulated);
    }
}

// Unusable references (never filled, or A <-> B looping until too deep) in each failure mode;
// without the respond flag the failure is returned unformulated so the caller formulates once.
TEST_F(AuxPolicy, FailurePathByModeAndRespondFlag)
{
    struct Case {
        const char *mode;
        const char *url;
        int respond;
        Outcome want;
    };
    const Case cases[] = {
        {nullptr, "http://never.test/", 1, {POLICY_REQUEST_CONTINUE, {CAT_AUXLIST_FAIL}, {}, 0}},
        {"denypage", "http://never.test/", 1, {POLICY_REQUEST_DENY + 100, {CAT_AUXLIST_FAIL}, {CAT_AUXLIST_FAIL}, 1}},
        {"shutdown", "http://never.test/", 1, {POLICY_REQUEST_DENY + 100, {CAT_AUXLIST_FAIL}, {CAT_AUXLIST_FAIL}, 1}},
        {"denypage", "http://never.test/", 0, {POLICY_REQUEST_DENY, {CAT_AUXLIST_FAIL}, {CAT_AUXLIST_FAIL}, 0}},
        {nullptr, "http://loop.test/", 1, {POLICY_REQUEST_CONTINUE, {CAT_AUXLIST_FAIL}, {}, 0}},
        {"denypage", "http://loop.test/", 1, {POLICY_REQUEST_DENY + 100, {CAT_AUXLIST_FAIL}, {CAT_AUXLIST_FAIL}, 1}},
        {"denypage", "http://loop.test/", 0, {POLICY_REQUEST_DENY, {CAT_AUXLIST_FAIL}, {CAT_AUXLIST_FAIL}, 0}},
        // A usable empty list decides nothing, whatever the mode.
        {"denypage", "http://empty.test/", 1, {POLICY_REQUEST_CONTINUE, {}, {}, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "allow") + " " + c.url + " " + std::to_string(c.respond));
        TearDown();
        SetUp();
        set_failure(c.mode);
        add_top("http://never.test/", "L", "5");
        add_top("http://loop.test/", "L", "1");
        add_top("http://empty.test/", "L", "9");
        fill(1, {{"L", "2"}}, "http://loop.test/");
        fill(2, {{"L", "1"}}, "http://loop.test/");
        fill(9, {}, "http://empty.test/");
        Outcome o = check(c.url, c.respond);
        EXPECT_EQ(o.result, c.want.result);
        EXPECT_EQ(o.log_cats, c.want.log_cats);
        EXPECT_EQ(o.denied_cats, c.want.denied_cats);
        EXPECT_EQ(o.formulated, c.want.formulated);
    }
}

TEST(AuxListsConfig, DumpNamesAllowOrDenypage)
{
    struct Case {
        const char *mode;
        const char *dump;
    };
    const Case cases[] = {
        {nullptr, "auxlists_max_depth 10\nauxlists_failure allow\n"},
        {"denypage", "auxlists_max_depth 10\nauxlists_failure denypage\n"},
        {"shutdown", "auxlists_max_depth 10\nauxlists_failure denypage\n"},
    };
    for (const Case &c : cases) {
        set_failure(c.mode);
        char *dump = auxlists_config_dump(nullptr, nullptr);
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(std::string(dump), c.dump);
        free(dump);
    }
    set_failure(nullptr);
}

}  // namespace

// The client record: creation from a row's texts (names, categories, default-deny modes), the
// validity test, re-linking to another generation, and the found actions in every mode pair.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_rows.h"
#include "category.h"
#include "groupclient_client.h"
#include "qxnet.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

std::vector<uint32_t> numbers(const cat_t *set)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; set != nullptr && i < set->num; i++)
        out.push_back(set->catnums[i]);
    return out;
}

// A group with an active policy that needs no time segments.
struct TestGroup {
    TestGroup(const char *name = "Staff")
    {
        group.groupname = strdup(name);
        grouppolicy.name = strdup("StaffPolicy");
        grouppolicy.cat = category_new();
        grouppolicy.defaultDeny = 2;
        group.active_grouppolicy.store(&grouppolicy);
    }
    ~TestGroup()
    {
        free(group.groupname);
        free(grouppolicy.name);
        category_free(grouppolicy.cat);
    }
    POLICY_GP group{};
    POLICY_TP grouppolicy{};
};

struct ClientPtr {
    explicit ClientPtr(groupclient *c) : client(c) {}
    ~ClientPtr() { groupclient_module_groupclient_free(client); }
    groupclient *client;
};

groupclient *make(POLICY_GP *group, const char *username, const char *cats = nullptr,
                  const char *defaultdeny = nullptr, time_t ttl = 0)
{
    return groupclient_module_groupclient_init(group, nullptr, nullptr, username, cats, nullptr, ttl, defaultdeny, 7,
                                               1);
}

TEST(GroupclientClient, UserNamesAreStoredOrRefused)
{
    TestGroup g;
    struct Case {
        const char *label;
        std::optional<std::string> name;
        std::optional<std::string> stored;  // nullopt: refused
        bool message;
    } cases[] = {
        {"255 characters", std::string(255, 'a'), std::string(255, 'a'), false},
        {"256 characters", std::string(256, 'a'), std::nullopt, true},
        {"none", std::nullopt, std::string("-"), false},
        {"empty", std::string(), std::string("-"), false},
        {"allowed punctuation", std::string("a-b\\c'd|e=f#+@_."), std::string("a-b\\c'd|e=f#+@_."), false},
        {"hyphen alone", std::string("-"), std::string("-"), false},
        {"blank", std::string("a b"), std::nullopt, false},
        {"slash", std::string("a/b"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        qxtest::StderrCapture err;
        ClientPtr p(make(&g.group, c.name ? c.name->c_str() : nullptr));
        const std::string log = err.text();
        if (c.stored) {
            ASSERT_NE(p.client, nullptr) << c.label;
            EXPECT_EQ(std::string(p.client->username), *c.stored) << c.label;
            EXPECT_EQ(std::string(p.client->groupname), "Staff") << c.label;
        } else {
            EXPECT_EQ(p.client, nullptr) << c.label;
        }
        if (c.message)
            EXPECT_NE(log.find("groupclient_module: Failed to create client: name '" + *c.name +
                               "' exceed 255 characters\n"),
                      std::string::npos)
                << c.label << log;
        else
            EXPECT_EQ(log.find("Failed to create client"), std::string::npos) << c.label << log;
    }
}

TEST(GroupclientClient, CategoriesDefaultDenyAndAddress)
{
    TestGroup g;
    struct Case {
        const char *cats;
        std::vector<uint32_t> expected;
    } cats[] = {{"10,20,x,30", {10, 20}}, {"10,,20", {10, 20}}, {"-", {}}, {"", {}}, {nullptr, {}}, {"30,5,30", {5, 30}}};
    for (const Case &c : cats) {
        ClientPtr p(make(&g.group, "u", c.cats));
        ASSERT_NE(p.client, nullptr);
        EXPECT_EQ(numbers(p.client->catList), c.expected) << (c.cats ? c.cats : "(none)");
    }
    struct Mode {
        const char *text;
        int expected;
    } modes[] = {{nullptr, 2}, {"0", 0}, {"1", 1}, {"3", 3}, {"258", 2}};
    for (const Mode &m : modes) {
        ClientPtr p(make(&g.group, "u", nullptr, m.text));
        ASSERT_NE(p.client, nullptr);
        EXPECT_EQ(p.client->defaultDeny, m.expected) << (m.text ? m.text : "(none)");
    }

    qx_ipaddr ip{}, mask{};
    ASSERT_EQ(qxnet_aton("10.1.2.0", &ip), 0);
    ASSERT_EQ(qxnet_aton("255.255.255.0", &mask), 0);
    ClientPtr net(groupclient_module_groupclient_init(&g.group, &ip, &mask, nullptr, nullptr, "secret", 0, nullptr,
                                                      0, 0));
    ASSERT_NE(net.client, nullptr);
    EXPECT_EQ(qxnet_compare(&net.client->ip, &ip), 0);
    EXPECT_EQ(qxnet_compare(&net.client->subnet, &mask), 0);
    EXPECT_STREQ(net.client->qxclient_password, "secret");
    ClientPtr none(make(&g.group, "u"));
    EXPECT_TRUE(qxnet_isdefaultip(&none.client->ip));
    EXPECT_TRUE(qxnet_isdefaultip(&none.client->subnet));
    EXPECT_EQ(none.client->qxclient_password, nullptr);
}

TEST(GroupclientClient, ValidityNeedsTimeLeftAndAnActivePolicy)
{
    const time_t saved = current_time.load();
    current_time.store(1700000000);
    TestGroup g;
    TestGroup idle("Idle");
    idle.group.active_grouppolicy.store(nullptr);
    struct Case {
        const char *label;
        POLICY_GP *group;
        time_t ttl;
        int valid;
    } cases[] = {
        {"no expiry", &g.group, 0, 1},
        {"expires later", &g.group, 1700000001, 1},
        {"expires now", &g.group, 1700000000, 0},
        {"expired", &g.group, 1699999999, 0},
        {"group without an active policy", &idle.group, 0, 0},
    };
    for (const Case &c : cases) {
        ClientPtr p(make(c.group, "u", nullptr, nullptr, c.ttl));
        ASSERT_NE(p.client, nullptr) << c.label;
        EXPECT_EQ(groupclient_module_groupclient_check_ttl(p.client), c.valid) << c.label;
        patricia_node_t node{};
        node.data = p.client;
        EXPECT_EQ(groupclient_module_groupclient_iplist_match_func(&node), c.valid) << c.label;
    }
    EXPECT_EQ(groupclient_module_groupclient_check_ttl(nullptr), 0);
    current_time.store(saved);
}

// Client mode x policy mode: whether the client's categories end up in policy_cats, which
// already holds category 99 and the client's 5 (so a removal shows).
TEST(GroupclientClient, FoundActionCombinesClientAndPolicyModes)
{
    struct Case {
        const char *client_mode;
        int8_t policy_mode;
        bool added;
    } cases[] = {
        {"0", 1, false}, {"0", 2, false}, {"1", 1, true}, {"1", 2, false},
        {"2", 1, false}, {"2", 2, true},  {"3", 1, true}, {"3", 2, true},
    };
    for (const Case &c : cases) {
        TestGroup g;
        g.grouppolicy.defaultDeny = c.policy_mode;
        category_add_number(g.grouppolicy.cat, 40);
        ClientPtr p(make(&g.group, "bob", "5,6", c.client_mode));
        ASSERT_NE(p.client, nullptr);
        policy_request req{};
        req.policy_cats = category_new();
        category_add_number(req.policy_cats, 5);
        category_add_number(req.policy_cats, 99);
        req.log_username = "-";
        EXPECT_EQ(GROUPCLIENT_RETURN_SET(&req, p.client, &g.grouppolicy, GROUPCLIENT_ALLOW), GROUPCLIENT_ALLOW);
        const std::vector<uint32_t> expected =
            c.added ? std::vector<uint32_t>{5, 6, 40, 99} : std::vector<uint32_t>{40, 99};
        EXPECT_EQ(numbers(req.policy_cats), expected) << "client " << c.client_mode << " policy " << int(c.policy_mode);
        EXPECT_EQ(req.group, &g.group);
        EXPECT_EQ(req.grouppolicy, &g.grouppolicy);
        EXPECT_STREQ(req.log_username, "bob");
        EXPECT_EQ(req.clientid, 7);
        EXPECT_EQ(req.client_enable_ext_stats, 1);
        category_free(req.policy_cats);
    }
}

TEST(GroupclientClient, FoundActionsKeepASetLogNameAndClearOnMiss)
{
    TestGroup g;
    category_add_number(g.grouppolicy.cat, 40);
    ClientPtr p(make(&g.group, "bob"));
    policy_request req{};
    req.policy_cats = category_new();
    req.log_username = "carol";
    req.clientid = -1;
    GROUPCLIENT_RETURN_SET(&req, p.client, &g.grouppolicy, GROUPCLIENT_ALLOW);
    EXPECT_STREQ(req.log_username, "carol");
    EXPECT_EQ(req.clientid, -1);

    req.log_username = "-";
    EXPECT_EQ(GROUPCLIENT_RETURN_SET_NOCLIENT(&req, &g.group, &g.grouppolicy, "dave", GROUPCLIENT_DENY),
              GROUPCLIENT_DENY);
    EXPECT_STREQ(req.log_username, "dave");
    EXPECT_EQ(numbers(req.policy_cats), (std::vector<uint32_t>{40}));

    EXPECT_EQ(GROUPCLIENT_RETURN(&req, GROUPCLIENT_CONTINUE), GROUPCLIENT_CONTINUE);
    EXPECT_EQ(req.group, nullptr);
    EXPECT_EQ(req.grouppolicy, nullptr);
    category_free(req.policy_cats);
}

// A client of one generation finds its group again by name in the next, or loses it there.
TEST(GroupclientClient, RelinkFollowsTheGroupNameAcrossGenerations)
{
    qxtest::PolicyObject first, second, third;
    first.groups({"Staff|2|\\N|0|\\N|\\N|8"});
    second.groups({"Staff|5|\\N|0|\\N|\\N|8"});
    third.groups({"Other|2|\\N|0|\\N|\\N|8"});
    first.policy.loadid.loadid = 1;
    second.policy.loadid.loadid = 2;
    third.policy.loadid.loadid = 3;
    POLICY_GP *staff1 = group_lookup_groupname("Staff", &first.policy);
    POLICY_GP *staff2 = group_lookup_groupname("Staff", &second.policy);
    ASSERT_NE(staff1, nullptr);
    ASSERT_NE(staff2, nullptr);

    ClientPtr p(make(staff1, "bob"));
    ASSERT_NE(p.client, nullptr);
    EXPECT_EQ(groupclient_module_groupclient_relink(p.client, &second.policy), 0);
    EXPECT_EQ(p.client->group.load(), staff2);
    EXPECT_EQ(groupclient_module_groupclient_validate_relink(p.client), 0);
    // The same generation again changes nothing.
    EXPECT_EQ(groupclient_module_groupclient_relink(p.client, &second.policy), 0);
    EXPECT_EQ(p.client->group.load(), staff2);
    EXPECT_EQ(groupclient_module_groupclient_relink(p.client, &third.policy), 1);
    EXPECT_EQ(p.client->group.load(), nullptr);
    EXPECT_EQ(groupclient_module_groupclient_validate_relink(p.client), 1);
    EXPECT_EQ(groupclient_module_groupclient_validate_relink(nullptr), 1);
}

}  // namespace

// The table-free modules on a policy object fed row by row: "usernamemangle" splitting user
// names under several settings (read through its start-up initialize), and "groupname" with and
// without a policy name.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../policy/policy_rows.h"
#include "category.h"
#include "config.h"
#include "groupclient_client.h"
#include "groupname.h"
#include "qxtest.h"
#include "qxtime.h"
#include "usernamemangle.h"

namespace {

// Groups Staff (policies StaffPolicy, in force all week, and StaffAlt) and Idle (no policy in
// force), the policy categories of StaffPolicy 40.
class Groups : public qxtest::PolicyObject {
public:
    Groups()
    {
        saved_ = current_time.load();
        current_time.store(1704585600);
        groups({"Staff|2|\\N|0|\\N|\\N|8", "Idle|3|\\N|0|\\N|\\N|8"});
        policies({"12|StaffPolicy|\\N|\\N|\\N|40|1|2|\\N|0", "13|StaffAlt|\\N|\\N|\\N|41|2|2|\\N|0"});
        qxtest::feed_segments(*this, {"00:00:00|0|2|12|101"});
        staff = group_lookup_groupname("Staff", &policy);
        timesegment_update_group(staff);
    }
    ~Groups() { current_time.store(saved_); }
    POLICY_GP *staff = nullptr;

private:
    time_t saved_;
};

// A request with the user name (owned by the request, the log name borrowing it as the cookie
// decoder leaves it) or a log name of its own.
struct Request {
    Request(const char *user, bool log_borrows)
    {
        req.policy_cats = category_new();
        req.request_username = strdup(user);
        req.request_username_free = 1;
        req.log_username = log_borrows ? req.request_username : "-";
    }
    ~Request()
    {
        if (req.request_username_free)
            free(req.request_username);
        category_free(req.policy_cats);
    }
    policy_request req{};
};

// Sets the process-wide settings as a start-up load reads them. The request-server download has
// no server here and fails after the settings were taken; that failure is not what is tested.
int mangle_settings(const std::vector<std::string> &lines, std::string *log = nullptr)
{
    configuration *config = config_configuration_create();
    for (const std::string &line : lines)
        config_configuration_add_line(config, "%s", line.c_str());
    groupclient_module *module = usernamemangle_module_init();
    qxtest::StderrCapture err;
    int rc = usernamemangle_config_initialize(module, 1, config, nullptr, nullptr);
    if (log != nullptr)
        *log = err.text();
    groupclient_module_free(module);
    config_configuration_free(config);
    return rc;
}

struct MangleCase {
    const char *user;
    int expected;
    const char *group;     // null: cleared
    const char *username;  // request user name afterwards
};

void run_mangle(Groups &g, const std::vector<MangleCase> &cases, const char *settings)
{
    for (const MangleCase &c : cases) {
        for (bool borrows : {false, true}) {
            Request r(c.user, borrows);
            r.req.group = g.staff;  // a stale value a miss must clear
            EXPECT_EQ(usernamemangle_lookup(nullptr, &r.req, &g.policy), c.expected) << settings << " " << c.user;
            if (c.group != nullptr) {
                ASSERT_NE(r.req.group, nullptr) << c.user;
                EXPECT_STREQ(r.req.group->groupname, c.group) << c.user;
                EXPECT_STREQ(r.req.grouppolicy->name, "StaffPolicy") << c.user;
                EXPECT_TRUE(category_has_number(r.req.policy_cats, 40)) << c.user;
                EXPECT_STREQ(r.req.log_username, c.username) << c.user;
            } else {
                EXPECT_EQ(r.req.group, nullptr) << c.user;
                EXPECT_EQ(r.req.grouppolicy, nullptr) << c.user;
            }
            EXPECT_STREQ(r.req.request_username, c.username) << settings << " " << c.user;
        }
    }
}

TEST(Usernamemangle, DefaultFieldsTakeTheGroupAfterTheDelimiter)
{
    Groups g;
    ASSERT_EQ(mangle_settings({}), 1);
    char *dump = usernamemangle_config_dump(nullptr, nullptr, nullptr);
    EXPECT_STREQ(dump, "groupclient_usernamemangle_delimiter :\ngroupclient_usernamemangle_username_field 1\n"
                       "groupclient_usernamemangle_groupname_field 2\n");
    free(dump);
    run_mangle(g,
               {{"alice:Staff", GROUPCLIENT_ALLOW, "Staff", "alice"},
                {":Staff", GROUPCLIENT_ALLOW, "Staff", ":Staff"},
                {"alice", GROUPCLIENT_CONTINUE, nullptr, "alice"},
                {"alice:", GROUPCLIENT_CONTINUE, nullptr, "alice:"},
                {"alice:staff", GROUPCLIENT_CONTINUE, nullptr, "alice:staff"},
                {"alice:Idle", GROUPCLIENT_CONTINUE, nullptr, "alice:Idle"},
                {"alice:x:Staff", GROUPCLIENT_CONTINUE, nullptr, "alice:x:Staff"}},
               "defaults");

    // A log name of its own is kept.
    Request r("bob:Staff", false);
    r.req.log_username = "carol";
    EXPECT_EQ(usernamemangle_lookup(nullptr, &r.req, &g.policy), GROUPCLIENT_ALLOW);
    EXPECT_STREQ(r.req.log_username, "carol");
    EXPECT_STREQ(r.req.request_username, "bob");
}

TEST(Usernamemangle, OtherFieldsPrefixAndDelimiter)
{
    Groups g;
    std::string log;
    ASSERT_EQ(mangle_settings({"groupclient_usernamemangle_groupname_field 1",
                               "groupclient_usernamemangle_groupname_prefix St"},
                              &log),
              1);
    EXPECT_NE(log.find("groupcleint_usernamemangle: WARNING: the same field 1 is used as group name and user name.\n"),
              std::string::npos)
        << log;
    run_mangle(g, {{"aff:x", GROUPCLIENT_ALLOW, "Staff", "aff"}, {"Staff:x", GROUPCLIENT_CONTINUE, nullptr, "Staff:x"}},
               "group field 1, prefix St");

    ASSERT_EQ(mangle_settings({"groupclient_usernamemangle_username_field 0",
                               "groupclient_usernamemangle_delimiter / extra"}),
              1);
    run_mangle(g, {{"alice/Staff", GROUPCLIENT_ALLOW, "Staff", "alice/Staff"}}, "user field 0, delimiter /");

    ASSERT_EQ(mangle_settings({"groupclient_usernamemangle_username_field 2"}), 1);
    run_mangle(g, {{"alice:Staff", GROUPCLIENT_ALLOW, "Staff", "Staff"}}, "user field 2");
    ASSERT_EQ(mangle_settings({}), 1);
}

TEST(Usernamemangle, FieldNumbersOutOfRangeFailTheStartUp)
{
    struct Case {
        std::vector<std::string> lines;
        std::string message;
    } cases[] = {
        {{"groupclient_usernamemangle_username_field 3"},
         "groupcleint_usernamemangle: invalid user name field number 3, it should be only 1 or 2.\n"},
        {{"groupclient_usernamemangle_groupname_field 0"},
         "groupcleint_usernamemangle: invalid group name field number 0, it should be only 1 or 2.\n"},
        {{"groupclient_usernamemangle_groupname_field 3"},
         "groupcleint_usernamemangle: invalid group name field number 3, it should be only 1 or 2.\n"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(mangle_settings(c.lines, &log), 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // A refused setting leaves the ones in force.
        char *dump = usernamemangle_config_dump(nullptr, nullptr, nullptr);
        EXPECT_STREQ(dump, "groupclient_usernamemangle_delimiter :\ngroupclient_usernamemangle_username_field 1\n"
                           "groupclient_usernamemangle_groupname_field 2\n");
        free(dump);
    }
}

TEST(Groupname, TheNamedGroupWithItsNamedOrActivePolicy)
{
    Groups g;
    struct Case {
        const char *label;
        const char *group;
        const char *policy;
        int expected;
        const char *chosen;  // group policy chosen
        uint32_t category;
    } cases[] = {
        {"named policy", "Staff", "StaffAlt", GROUPCLIENT_ALLOW, "StaffAlt", 41},
        {"policy the group lacks", "Staff", "DefaultPolicy", GROUPCLIENT_ALLOW, "StaffPolicy", 40},
        {"no policy named", "Staff", nullptr, GROUPCLIENT_ALLOW, "StaffPolicy", 40},
        {"no policy in force", "Idle", nullptr, GROUPCLIENT_CONTINUE, nullptr, 0},
        {"unknown group", "staff", nullptr, GROUPCLIENT_CONTINUE, nullptr, 0},
        {"no group named", nullptr, "StaffAlt", GROUPCLIENT_CONTINUE, nullptr, 0},
    };
    for (const Case &c : cases) {
        Request r("dave", false);
        r.req.request_groupName = c.group;
        r.req.request_policyName = c.policy;
        EXPECT_EQ(groupname_lookup(nullptr, &r.req, &g.policy), c.expected) << c.label;
        if (c.chosen != nullptr) {
            ASSERT_NE(r.req.grouppolicy, nullptr) << c.label;
            EXPECT_STREQ(r.req.grouppolicy->name, c.chosen) << c.label;
            EXPECT_EQ(r.req.group, g.staff) << c.label;
            EXPECT_TRUE(category_has_number(r.req.policy_cats, c.category)) << c.label;
            EXPECT_STREQ(r.req.log_username, "dave") << c.label;
        } else {
            EXPECT_EQ(r.req.grouppolicy, nullptr) << c.label;
            EXPECT_EQ(r.req.group, nullptr) << c.label;
        }
    }
}

}  // namespace

// Accounts and user groups in this process: rows fed through the counted row callbacks as the
// download client hands them over (with stale fields past each row's end and raw bytes in the
// uninstall code), the login checks and their lines, logins on several threads at once, the
// group lists of system operators, and master-account identification on a loaded policy.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_rows.h"
#include "configmanager.h"
#include "fake_admin.h"
#include "policy.h"
#include "policy_rows.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtest.h"
#include "qxtime.h"
#include "registry_policy.h"
#include "usergroup.h"
#include "userlogin.h"

namespace {

using qxtest::feed;

// Sunday 2024-01-07: after old1's expiry.
constexpr time_t kNow = 1704585600;

// A policy object with groups, accounts (with the defaults 3|4|dfc) and memberships fed row by
// row, installed as the active policy while it lives.
class Accounts : public qxtest::PolicyObject {
public:
    Accounts()
    {
        saved_time_ = current_time.load();
        current_time.store(kNow);
        policy.userlogin_userid_tree = new userlogin_id_map();
        policy.userlogin_username_tree = new userlogin_name_map();
        defaults.dfclient = strdup("dfc");
        load.defaults = &defaults;
    }
    ~Accounts()
    {
        if (installed_)
            configmanager_set(nullptr);
        usergroup_terminate(&policy);
        userlogin_terminate(&policy);
        free(defaults.dfclient);
        current_time.store(saved_time_);
    }
    std::vector<int> accounts(const std::vector<std::string> &rows, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        std::vector<int> out;
        for (const std::string &r : rows)
            out.push_back(feed(userlogin_load_callback, &load, r));
        if (log)
            *log = err.text();
        return out;
    }
    std::vector<int> members(const std::vector<std::string> &rows, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        std::vector<int> out;
        for (const std::string &r : rows)
            out.push_back(feed(usergroup_load_callback, &group_members, r));
        if (log)
            *log = err.text();
        return out;
    }
    void install()
    {
        configmanager_set(&policy);
        installed_ = true;
    }

    userlogin_defaults defaults{3, 4, nullptr, 1};
    userlogin_load_data load{0, 0, 0, 0, 0, nullptr, &policy};
    usergroup_load_data group_members{0, 0, &policy};

private:
    time_t saved_time_ = 0;
    bool installed_ = false;
};

// The standard rows with master1's uninstall code as raw bytes (a 0 byte first).
std::vector<std::string> raw_account_rows()
{
    std::vector<std::string> rows = qxtest::account_rows();
    std::string code;
    for (size_t i = 0; i < qxtest::kAccountCodeHex.size(); i += 2)
        code.push_back(static_cast<char>(strtol(qxtest::kAccountCodeHex.substr(i, 2).c_str(), nullptr, 16)));
    rows[0] = "1|master1|" + qxtest::kAccountHashMaster + "|user|\\N|\\N|\\N|\\N|" + code;
    return rows;
}

TEST(UserloginRows, EachAccountTakesItsFieldsOrTheDefaults)
{
    Accounts a;
    std::string log;
    std::vector<std::string> rows = raw_account_rows();
    rows.push_back("11|short|\\N|user|\\N|\\N|\\N|\\N|abc");
    rows.push_back("12|longcode|\\N|user|\\N||||0123456789abcdefXYZ");
    EXPECT_EQ(a.accounts(rows, &log), std::vector<int>(12, 0));
    EXPECT_EQ(log, "");
    EXPECT_EQ(a.load.rows, 12);
    EXPECT_EQ(a.load.loaded, 12);
    EXPECT_EQ(a.load.expired, 1);
    EXPECT_EQ(a.load.disabled, 1);
    EXPECT_EQ(a.load.inactive, 2);

    struct Case {
        const char *name;
        int userid;
        int classification;
        time_t ttl;
        int disabled;
        const char *dfclient;
        int screensaver;
        int profilestart;
        std::string code;
        std::string hash;
    };
    const Case cases[] = {
        {"master1", 1, USERLOGIN_CLASS_USER, 0, 0, "dfc", 3, 4, qxtest::kAccountCodeBase64, qxtest::kAccountHashMaster},
        {"old1", 2, USERLOGIN_CLASS_USER, 1, 0, "dfc", 3, 4, "", qxtest::kAccountHash6},
        {"blk1", 3, USERLOGIN_CLASS_USER, 0, 1, "dfc", 3, 4, "", qxtest::kAccountHash6},
        {"admin1", 4, USERLOGIN_CLASS_ADMIN, 0, 0, "dfc", 3, 4, "", qxtest::kAccountHash6},
        {"op1", 5, USERLOGIN_CLASS_SYSOP, 0, 0, "dfc", 3, 4, "", qxtest::kAccountHash6},
        {"md5u", 7, USERLOGIN_CLASS_USER, 0, 0, "dfc", 3, 4, "", qxtest::kAccountHash1},
        {"sha256u", 8, USERLOGIN_CLASS_USER, 0, 0, "own", 7, 9, "", qxtest::kAccountHash5},
        {"nohash", 10, USERLOGIN_CLASS_USER, 0, 0, "dfc", 3, 4, "", ""},
        // Fewer bytes than 16: the ones present; more: the first 16.
        {"short", 11, USERLOGIN_CLASS_USER, 0, 0, "dfc", 3, 4, "YWJj", ""},
        {"longcode", 12, USERLOGIN_CLASS_USER, 0, 0, "dfc", 3, 4, "MDEyMzQ1Njc4OWFiY2RlZg==", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        USER_LOGIN *u = userlogin_find(&a.policy, c.name, USERLOGIN_CLASS_ANY);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(userlogin_find_userid(&a.policy, c.userid), u);
        EXPECT_EQ(u->classification, c.classification);
        EXPECT_EQ(u->ttl, c.ttl);
        EXPECT_EQ(u->disabled, c.disabled);
        EXPECT_STREQ(u->dfclient, c.dfclient);
        EXPECT_EQ(u->screensaver, c.screensaver);
        EXPECT_EQ(u->profilestart, c.profilestart);
        EXPECT_EQ(std::string(u->cfPassword), c.code);
        EXPECT_EQ(std::string(u->password ? u->password : ""), c.hash);
    }
    EXPECT_EQ(userlogin_find(&a.policy, "admin1", USERLOGIN_CLASS_USER), nullptr);
    EXPECT_EQ(userlogin_find(&a.policy, "admin1", USERLOGIN_CLASS_ADMIN | USERLOGIN_CLASS_SYSOP)->userid, 4);
    EXPECT_EQ(userlogin_find(&a.policy, "op1", USERLOGIN_CLASS_SYSOP)->userid, 5);
    EXPECT_EQ(userlogin_find(&a.policy, "OP1", USERLOGIN_CLASS_ANY), nullptr);
    EXPECT_EQ(userlogin_find(&a.policy, qxtest::kAccountLongName.c_str(), USERLOGIN_CLASS_USER)->userid, 6);
    EXPECT_EQ(userlogin_find(&a.policy, nullptr, USERLOGIN_CLASS_ANY), nullptr);
    EXPECT_TRUE(userlogin_expired(userlogin_find_userid(&a.policy, 2)));
    EXPECT_FALSE(userlogin_expired(userlogin_find_userid(&a.policy, 1)));
}

TEST(UserloginRows, BrokenRowsFailAndDuplicateNamesOnlyWarn)
{
    struct Case {
        std::vector<std::string> rows;
        std::vector<int> results;
        const char *line;
    };
    const Case cases[] = {
        {{"\\N|x|\\N|user"}, {1}, "User Login Accounts Load Failed: Database entry corrupt for account, no userid\n"},
        {{"|x|\\N|user"}, {1}, "User Login Accounts Load Failed: Database entry corrupt for account, no userid\n"},
        {{"5"}, {1}, "User Login Accounts Load Failed: Database entry corrupt for account '5', no username\n"},
        {{"5|x|\\N"}, {1}, "User Login Accounts Load Failed: Database entry corrupt for account '5:x', no classification\n"},
        {{"1|a|\\N|user", "1|b|\\N|user"}, {0, 1}, "Could not insert user b into userid lookup tree\n"},
        {{"11|dup|\\N|user", "12|dup|\\N|admin"}, {0, 0}, "Warning: Could not insert user dup into username lookup tree\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows.back());
        Accounts a;
        std::string log;
        EXPECT_EQ(a.accounts(c.rows, &log), c.results);
        EXPECT_EQ(log, c.line);
    }
    Accounts a;
    a.accounts({"11|dup|\\N|user", "12|dup|\\N|admin"});
    EXPECT_EQ(userlogin_find(&a.policy, "dup", USERLOGIN_CLASS_ANY)->userid, 11);
    EXPECT_EQ(userlogin_find_userid(&a.policy, 12)->classification, USERLOGIN_CLASS_ADMIN);
    EXPECT_EQ(a.load.loaded, 2);
}

TEST(UserloginAuthorize, EachRefusalHasItsLineAndNoSecret)
{
    Accounts a;
    ASSERT_EQ(a.accounts(raw_account_rows()), std::vector<int>(10, 0));
    a.install();
    const std::string P = qxtest::kAccountOtherPassword;
    struct Case {
        std::string name;
        std::string password;
        int mask;
        int result;
        std::string line;
    };
    const Case cases[] = {
        {"master1", qxtest::kAccountMasterPassword, 4, 0, ""},
        {"master1", "wrong", 4, 1, "User Login Failure: user master1 had wrong password\n"},
        {"master1", P, 4, 1, "User Login Failure: user master1 had wrong password\n"},
        {"old1", P, 4, 1, "User Login Failure: user old1 has expired\n"},
        {"blk1", P, 4, 1, "User Login Failure: user blk1 is temporary blocked\n"},
        {"ghost", P, 4, 1, "User Login Failure: user ghost does not exist\n"},
        {"admin1", P, 4, 1, "User Login Failure: user admin1 does not exist\n"},
        {"op1", P, 4, 1, "User Login Failure: user op1 does not exist\n"},
        {"admin1", P, USERLOGIN_CLASS_ANY, 0, ""},
        {"op1", P, 2, 0, ""},
        // A method the system does not know refuses like a wrong password.
        {"apr1u", P, 4, 1, "User Login Failure: user apr1u had wrong password\n"},
        {"nohash", P, 4, 1, ""},
        {"md5u", P, 4, 0, ""},
        {"sha256u", P, 4, 0, ""},
        {"sha256u", "", 4, 1, "User Login Failure: user sha256u had wrong password\n"},
        {qxtest::kAccountLongName, P, 4, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " / " + c.password);
        qxtest::StderrCapture err;
        EXPECT_EQ(userlogin_verify_account(c.name.c_str(), c.password.c_str(), c.mask), c.result);
        EXPECT_EQ(userlogin_authorize(&a.policy, c.name.c_str(), c.password.c_str(), c.mask), c.result);
        const std::string text = err.text();
        EXPECT_EQ(text, c.line + c.line);
        for (const std::string &secret : qxtest::account_secrets())
            EXPECT_EQ(text.find(secret), std::string::npos);
    }
    qxtest::StderrCapture err;
    EXPECT_EQ(userlogin_verify_account(nullptr, P.c_str(), 4), 1);
    EXPECT_EQ(userlogin_verify_account("master1", nullptr, 4), 1);
    EXPECT_EQ(err.text(), "");
}

// The check of a caller that holds a policy uses that policy, never the active one or its lock.
TEST(UserloginAuthorize, HeldPolicyIsCheckedWithoutTheActiveOne)
{
    Accounts a;
    ASSERT_EQ(a.accounts(raw_account_rows()), std::vector<int>(10, 0));
    const std::string M = qxtest::kAccountMasterPassword;
    qxtest::StderrCapture quiet;  // the refusals' lines
    EXPECT_EQ(userlogin_verify_account_policy(&a.policy, "master1", M.c_str(), 4), 0);
    EXPECT_EQ(userlogin_verify_account_policy(&a.policy, "master1", "wrong", 4), 1);
    EXPECT_EQ(userlogin_verify_account_policy(&a.policy, "admin1", qxtest::kAccountOtherPassword.c_str(), 2), 1);
    EXPECT_EQ(userlogin_verify_account_policy(nullptr, "master1", M.c_str(), 4), 1);
    EXPECT_EQ(userlogin_verify_account_policy(&a.policy, nullptr, M.c_str(), 4), 1);
    EXPECT_EQ(userlogin_verify_account_policy(&a.policy, "master1", nullptr, 4), 1);
    EXPECT_EQ(userlogin_verify_account("master1", M.c_str(), 4), 1);  // nothing active
}

TEST(UserloginAuthorize, NoActivePolicyRefuses)
{
    configmanager_set(nullptr);
    EXPECT_EQ(userlogin_verify_account("master1", qxtest::kAccountMasterPassword.c_str(), 4), 1);
}

// Logins of several threads at once give each its own answer: the hashing keeps no shared state.
TEST(UserloginThread, ParallelLoginsKeepTheirOwnAnswers)
{
    Accounts a;
    ASSERT_EQ(a.accounts(raw_account_rows()), std::vector<int>(10, 0));
    a.install();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    qxtest::StderrCapture quiet;  // the refusals' lines
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            const char *name = t % 2 ? "sha256u" : "master1";
            const std::string &password = t % 2 ? qxtest::kAccountOtherPassword : qxtest::kAccountMasterPassword;
            for (int i = 0; i < 6; i++) {
                bool good = (i + t) % 2 == 0;
                int rc = userlogin_verify_account(name, good ? password.c_str() : "nope", 4);
                if (rc != (good ? 0 : 1))
                    wrong++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Operators op1 (groups 3 and 7) and op2 (group 3), user u1 (group 3).
TEST(UsergroupSysop, OperatorsListTheirGroupsInGroupOrder)
{
    Accounts a;
    ASSERT_EQ(a.groups({"g7|7|\\N|0|\\N|\\N|8", "g3|3|\\N|0|\\N|\\N|8"}), std::vector<int>({0, 0}));
    ASSERT_EQ(a.accounts({"1|op1|\\N|sysop", "2|op2|\\N|SYSOP", "3|u1|\\N|user"}), std::vector<int>({0, 0, 0}));
    std::string log;
    EXPECT_EQ(a.members({"7|1", "3|1", "3|2", "3|3"}, &log), std::vector<int>({0, 0, 0, 0}));
    EXPECT_EQ(log, "");
    EXPECT_EQ(a.group_members.added, 4);
    a.install();
    struct Case {
        const char *operators;
        const char *groups;
    };
    const Case cases[] = {
        {"op1,u1", "g3,g7,"}, {"op1,op2", "g3,g7,g3,"}, {"u1", nullptr}, {"a,,op1", "g3,g7,"},
        {"", nullptr},        {nullptr, nullptr},       {"op2", "g3,"}, {",", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operators ? c.operators : "(null)");
        char *out = usergroup_sysop_groups_list(c.operators);
        EXPECT_EQ(std::string(out ? out : "<none>"), std::string(c.groups ? c.groups : "<none>"));
        free(out);
    }
}

TEST(UsergroupRows, IncompleteOrUnknownRowsAreSkippedDuplicatesFail)
{
    Accounts a;
    ASSERT_EQ(a.groups({"g1|1|\\N|0|\\N|\\N|8"}), std::vector<int>({0}));
    ASSERT_EQ(a.accounts({"1|m|\\N|user", "2|n|\\N|user"}), std::vector<int>({0, 0}));
    std::string log;
    EXPECT_EQ(a.members({"1|99", "42|1", "|1", "1", "1|1", "1|2", "1|1"}, &log),
              std::vector<int>({0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(log,
              "Could not associate user '99' to groupid '1', userid not found.\n"
              "Could not associate user '1' to groupid '42', groupid not found.\n"
              "Invalid database information for usergroup groupid=''\n"
              "Invalid database information for usergroup groupid='1'\n"
              "User Groups Load Failed: Could not insert user 1 into group 1\n");
    EXPECT_EQ(a.group_members.rows, 7);
    EXPECT_EQ(a.group_members.added, 2);
    POLICY_GP *g1 = group_lookup_groupid(1, &a.policy);
    EXPECT_EQ(usergroup_lookup(g1, userlogin_find_userid(&a.policy, 1)), 1);
    EXPECT_EQ(usergroup_lookup(g1, userlogin_find_userid(&a.policy, 2)), 1);
    EXPECT_EQ(usergroup_lookup(g1, nullptr), 0);
    EXPECT_EQ(usergroup_lookup(nullptr, userlogin_find_userid(&a.policy, 1)), 0);
}

// Identification with a master account on a policy loaded as the daemon loads one: members of
// the default group are identified, an account outside it or no account is not.
TEST(UsergroupLookup, MasterAccountMustBelongToTheGroup)
{
    setenv("HOSTNAME", "qxtest", 1);
    qxtest::FakeAdminServer server;
    ASSERT_TRUE(server.start(qxtest::fake_admin_rows_script({
        {"groups", {"g1|1|\\N|1|\\N|\\N|8"}},
        {"grouppolicy", {"10|p1|\\N|\\N|\\N|244|2|1|\\N|0"}},
        {"timesegment", {"00:00:00|0|1|10|100"}},
        {"userlogin_defaults", qxtest::kAccountDefaultsRows},
        {"userlogin", qxtest::account_rows()},
        {"usergroup", qxtest::kAccountGroupRows},
    })));
    qxtest::RegistryPolicy loaded({"qxlog", "webdb", "patterns", "filterbypasslist", "userlogin", "denypage", "group",
                                   "grouppolicy", "timesegment", "usergroup"});
    ASSERT_TRUE(loaded.ready());
    QuorvexPolicy *policy = loaded.load("program_name qxd\nwebdb_url " + server.url_prefix() +
                                        "\nwebdb_applysettingscheck_enabled 0\nlog_debug_enabled 1\n"
                                        "deny_page_http http://deny.test/block\ndeny_page_https https://deny.test/\n");
    ASSERT_NE(policy, nullptr) << loaded.root().collect();
    struct Case {
        const char *master;
        bool identified;
        bool mismatch_line;
    };
    const Case cases[] = {
        {nullptr, true, false}, {"master1", true, false}, {"op1", true, false},
        {"admin1", false, true}, {"ghost", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.master ? c.master : "(none)");
        const size_t before = qxtest::count_text(loaded.root().log("debug"), "policy_lookup: masterAccount and group do not match\n");
        qx_ipaddr client{}, connection{};
        ASSERT_EQ(qxnet_aton("10.0.0.1", &client), 0);
        ASSERT_EQ(qxnet_aton("127.0.0.1", &connection), 0);
        policy_request req{};
        policy_request_init_event(&req, "squid25", 0, nullptr, "http://example.com/", nullptr, nullptr, HTTP_GET, 0, 0,
                                  &client, &connection, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        if (c.master)
            policy_request_init_masterAccount(&req, c.master);
        EXPECT_EQ(policy_lookup(&req, policy), c.identified ? 0 : 1);
        if (c.identified) {
            ASSERT_NE(req.group, nullptr);
            EXPECT_STREQ(req.group->groupname, "g1");
            EXPECT_NE(req.grouppolicy, nullptr);
        } else {
            EXPECT_EQ(req.group, nullptr);
            EXPECT_EQ(req.grouppolicy, nullptr);
        }
        policy_request_free(&req);
        qxlog_flush_all();
        EXPECT_EQ(qxtest::count_text(loaded.root().log("debug"), "policy_lookup: masterAccount and group do not match\n"),
                  before + (c.mismatch_line ? 1 : 0));
    }
}

}  // namespace

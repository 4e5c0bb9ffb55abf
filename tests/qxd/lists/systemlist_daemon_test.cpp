// The System list and the auxiliary lists in the real qxd: System entries from files and rows
// decide squid requests, list-action entries reach nested auxiliary lists through the passes
// of "auxlist_entries", and lists never filled or nested too deep take the failure path.
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define E ".1.3.6.1.4.1.47113"

class SystemListDaemon : public qxtest::PolicyDaemonTest {
protected:
    // Tests that read counters wait for the agent; the others only for a line of their load, so
    // that an agent port taken by someone else meanwhile cannot hold them up.
    ::testing::AssertionResult start(PolicyFixtureOptions options, const std::string &systemlist_file = "",
                                     const std::string &ready_line = kSnmpReady)
    {
        return start_fixture(std::move(options), ready_line, [&](PolicyFixture &f) {
            if (!systemlist_file.empty())
                qxtest::write_file(f.root.file("var/lib/lists/systemlist.dat"), systemlist_file);
        });
    }
    static constexpr const char *kSnmpReady = "SNMP: Service Started for agent qxd-snmp.";
    static constexpr const char *kAuxLoaded = "Auxiliary URL Lists Loaded: ";
    std::string ask(const std::string &url) const { return f_->tcp_lines(f_->p25, url + " 10.1.2.3/- - GET\n", 1); }
    // A deny of squid25 whose query carries `part`.
    ::testing::AssertionResult denied(const std::string &url, const std::string &part) const
    {
        return deny_reply(ask(url), part);
    }
    ::testing::AssertionResult deny_reply(const std::string &reply, const std::string &part) const
    {
        std::string url_prefix = f_->deny("squid25", 0, 0, "", "");
        url_prefix = url_prefix.substr(0, url_prefix.find('?') + 1);
        if (reply.rfind(url_prefix + "dpid=", 0) == 0 && reply.find(part) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "reply '" << reply << "' is no deny with '" << part << "'";
    }
    ::testing::AssertionResult echoed(const std::string &url) const
    {
        std::string reply = ask(url);
        if (reply == url + "\n")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << url << ": reply '" << reply << "' is no echo";
    }
    size_t messages(const std::string &text) const { return qxtest::count_text(f_->root.log("message"), text); }
    std::string snmp(const std::string &oid) const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
};

// A file entry and a user-agent row (a NULL argument before the part letter) deny with 107; a
// rewrite entry answers the new URL.
TEST_F(SystemListDaemon, FileAndRowEntriesDecide)
{
    PolicyFixtureOptions options;
    options.extra_rows = {{"listmanager_system", {"badagent|K|D|\\N|A|\\N"}}};
    ASSERT_TRUE(start(options, "http://sys.test/ U D\nhttp://rw.test/ U T http://new.test/\n"));
    EXPECT_TRUE(denied("http://sys.test/a", "cat=107"));
    EXPECT_TRUE(deny_reply(f_->tcp_lines(f_->p30, "http://x.test/ 10.1.2.3/- - GET user-agent=badagent\n", 1), "cat=107"));
    EXPECT_EQ(f_->tcp_lines(f_->p30, "http://x.test/ 10.1.2.3/- - GET\n", 1), "http://x.test/\n");
    EXPECT_EQ(ask("http://rw.test/a"), "http://new.test/\n");
    EXPECT_TRUE(echoed("http://other.test/"));
    EXPECT_EQ(messages("System URL List Loaded 3 of 3 URLs"), 1u) << qxtest::read_file(f_->root.log("message"));
    EXPECT_EQ(snmp(E ".1.1.2.34"), "INTEGER: 3");
}

// A System entry refers to list 7, filled by an "auxlist_entries" row.
TEST_F(SystemListDaemon, ReferredAuxiliaryListDenies)
{
    PolicyFixtureOptions options;
    options.extra_rows = {{"listmanager_system", {"http://aux.test/|U|L|7|U|\\N"}},
                          {"auxlist_entries", {"7|http://aux.test/|U|D|\\N|U|\\N"}}};
    ASSERT_TRUE(start(options, "", kAuxLoaded));
    EXPECT_TRUE(denied("http://aux.test/", "cat=107"));
    EXPECT_EQ(messages("Auxiliary URL Lists Loaded: 1 lists of 1, 1 of 1 entries\n"), 1u)
        << qxtest::read_file(f_->root.log("message"));
}

// List 8 is named by no row (never usable), 9 only by "auxlists" (usable and empty), 7 refers
// to 11 (loaded by a second pass), 10 refers to itself (too deep at last): the failure mode
// decides what an unusable reference does.
struct AuxFailureCase {
    const char *name;
    const char *conf;
    bool deny_on_failure;
    const char *dump;
};

void PrintTo(const AuxFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class AuxFailureDaemon : public SystemListDaemon, public ::testing::WithParamInterface<AuxFailureCase> {};

TEST_P(AuxFailureDaemon, UnusableListsFollowTheFailureMode)
{
    const AuxFailureCase &c = GetParam();
    PolicyFixtureOptions options;
    options.extra_conf = c.conf;
    options.extra_rows = {
        {"listmanager_system",
         {"http://aux8.test/|U|L|8|U|\\N", "http://aux9.test/|U|L|9|U|\\N", "http://n.test/|U|L|7|U|\\N",
          "http://self.test/|U|L|10|U|\\N"}},
        {"auxlists", {"9|\\N|\\N|\\N|\\N|\\N|\\N"}},
        {"auxlist_entries",
         {"7|http://n.test/|U|L|11|U|\\N", "11|http://n.test/|U|D|\\N|U|\\N", "10|http://self.test/|U|L|10|U|\\N"}},
    };
    ASSERT_TRUE(start(options, "", kAuxLoaded));
    // List 11 is only known after the first pass: a second pass fills it.
    EXPECT_TRUE(denied("http://n.test/", "cat=107"));
    EXPECT_EQ(f_->admin.requests("auxlist_entries").size(), 2u);
    EXPECT_EQ(f_->admin.requests("auxlists").size(), 1u);
    EXPECT_TRUE(echoed("http://aux9.test/"));
    for (const char *url : {"http://aux8.test/", "http://self.test/"}) {
        if (c.deny_on_failure) {
            EXPECT_TRUE(denied(url, "cat=242"));
        } else {
            EXPECT_TRUE(echoed(url));
        }
    }
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "auxlists"), c.dump);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AuxFailureDaemon,
    ::testing::Values(AuxFailureCase{"Allow", "", false, "auxlists_max_depth 10\nauxlists_failure allow\n"},
                      AuxFailureCase{"Denypage", "auxlists_failure denypage\n", true, "auxlists_max_depth 10\nauxlists_failure denypage\n"},
                      AuxFailureCase{"Shutdown", "auxlists_failure shutdown\n", true, "auxlists_max_depth 10\nauxlists_failure denypage\n"}),
    [](const ::testing::TestParamInfo<AuxFailureCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Local rows of p1 (tpid 10) decide first with 104, then its shared lists with 105; an
// assignment to an unknown group policy is logged and ignored.
TEST_F(SystemListDaemon, LocalThenSharedLists)
{
    PolicyFixtureOptions options;
    options.extra_rows = {
        {"policylocallists", {"10|http://blocked.test/|U|D|\\N|\\N|\\N"}},
        {"policylists", {"10|5", "99|5"}},
        {"policylistentries", {"5|http://shared.test/|U|D|\\N|\\N|\\N", "5|http://blocked.test/|U|A|\\N|\\N|\\N"}},
    };
    ASSERT_TRUE(start(options));
    EXPECT_TRUE(denied("http://blocked.test/", "cat=104"));
    EXPECT_TRUE(denied("http://shared.test/", "cat=105"));
    EXPECT_TRUE(echoed("http://other.test/"));
    EXPECT_EQ(messages("Local List Loaded 1 of 1 URLs, 0 of 0 Extensions, and 0 of 0 Keywords\n"), 1u)
        << qxtest::read_file(f_->root.log("message"));
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "Local List Could not find time policy tpid='99' for listid='5'\n"),
              1u);
    EXPECT_EQ(snmp(E ".1.1.1.5.10"), "Counter32: 1");
    EXPECT_EQ(snmp(E ".1.1.1.5.11"), "Counter32: 1");
    EXPECT_EQ(snmp(E ".1.1.1.5.12"), "Counter32: 1");
    EXPECT_EQ(snmp(E ".1.1.1.5.13"), "Counter32: 1");
}

// A local rewrite answers the new URL; a local reference to a list nobody fills is denied with
// 242 under "denypage", decided once by the local check and counted once, not formulated twice.
TEST_F(SystemListDaemon, LocalRewriteAndUnusableReference)
{
    PolicyFixtureOptions options;
    options.extra_conf = "auxlists_failure denypage\ngroup_stats_enabled 1\n";
    options.extra_rows = {
        {"policylocallists",
         {"10|http://lrw.test/|U|T|http://new.test/|\\N|\\N", "10|http://la.test/|U|L|8|\\N|\\N"}},
    };
    ASSERT_TRUE(start(options));
    EXPECT_EQ(ask("http://lrw.test/"), "http://new.test/\n");
    EXPECT_TRUE(denied("http://la.test/", "cat=242"));
    // g1's denied requests (groupsTable column 4, row "g1").
    EXPECT_EQ(snmp(E ".1.1.1.2.1.4.2.103.49"), "Counter32: 1");
    EXPECT_TRUE(echoed("http://other.test/"));
}

}  // namespace

namespace {

// The local and shared rows of p1 (tpid 10) that the disable rows below override.
const std::map<std::string, std::vector<std::string>> kLocalAndShared = {
    {"policylocallists", {"10|http://blocked.test/|U|D|\\N|\\N|\\N"}},
    {"policylists", {"10|5"}},
    {"policylistentries", {"5|http://shared.test/|U|D|\\N|\\N|\\N"}},
};

// Group disables of g1 (group id 1) come before the local and shared lists; an "ALL" whose
// expiry has passed and rows that name no group or lack a field change nothing.
TEST_F(SystemListDaemon, GroupDisablesComeFirst)
{
    const std::string past = std::to_string(time(nullptr) - 10);
    struct Case {
        const char *name;
        std::vector<std::string> rows;
        bool blocked_denied;
        bool shared_denied;
        const char *loaded;
    };
    const Case cases[] = {
        {"all", {"1|ALL|0", "99|ALL|0", "1|\\N|0"}, false, false, "Loaded 1 of 3 Disable List URLs\n"},
        {"all expired", {"1|ALL|" + past}, true, true, "Loaded 1 of 1 Disable List URLs\n"},
        {"one url", {"1|http://blocked.test/|0"}, false, true, "Loaded 1 of 1 Disable List URLs\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        PolicyFixtureOptions options;
        options.extra_rows = kLocalAndShared;
        options.extra_rows["disablelist"] = c.rows;
        ASSERT_TRUE(start(options, "", "Disable List URLs\n"));
        if (c.blocked_denied) {
            EXPECT_TRUE(denied("http://blocked.test/", "cat=104"));
        } else {
            EXPECT_TRUE(echoed("http://blocked.test/"));
        }
        if (c.shared_denied) {
            EXPECT_TRUE(denied("http://shared.test/", "cat=105"));
        } else {
            EXPECT_TRUE(echoed("http://shared.test/"));
        }
        EXPECT_EQ(messages(c.loaded), 1u) << qxtest::read_file(f_->root.log("message"));
    }
}

// The error lines of rows the group loader cannot use.
TEST_F(SystemListDaemon, GroupDisableRowsThatDoNotLoad)
{
    PolicyFixtureOptions options;
    options.extra_rows = {{"disablelist", {"99|ALL|0", "99|http://x.test/|0", "1|\\N|0"}}};
    ASSERT_TRUE(start(options, "", "Disable List URLs\n"));
    EXPECT_EQ(messages("Loaded 0 of 3 Disable List URLs\n"), 1u);
    const std::string errors = qxtest::read_file(f_->root.log("error"));
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "Could not find group groupid='99' for disable list'\n"), 2u)
        << errors;
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "Invalid database information for disable list groupid='1'\n"),
              1u)
        << errors;
    EXPECT_TRUE(echoed("http://x.test/"));
}

// A custom mapping row turns category 55 of a URL into 56, which p1 denies; switched off at
// start-up the URL keeps 55 and is allowed.
TEST_F(SystemListDaemon, CustomCategoryMapping)
{
    struct Case {
        const char *name;
        const char *conf;
        bool denied;
        const char *enabled;
    };
    const Case cases[] = {
        {"on", "", true, "1"},
        {"off", "custom_category_mapping_enabled 0\n", false, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        PolicyFixtureOptions options;
        options.policy_cats = "56";
        options.extra_conf = c.conf;
        options.extra_rows = {
            {"custommappings", {"55|56"}},
            {"categorymapping", {"0"}},
            {"categoryurllist", {"http://cat.test/|U|C|55|\\N|\\N"}},
        };
        ASSERT_TRUE(start(options, "", "Category URL List Loaded"));
        if (c.denied) {
            EXPECT_TRUE(denied("http://cat.test/", "cat=56"));
        } else {
            EXPECT_TRUE(echoed("http://cat.test/"));
        }
        EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "categorymapping",
                                            "# Module Dump "),
                  std::string("# Custom category mapping option to map category based on customized categories\n"
                              "custom_category_mapping_enabled ") +
                      c.enabled +
                      "\ncustom_category_mapping_loadfromfile 0\n"
                      "custom_category_mapping_file ../var/lib/qxd/custommapping.dat\n"
                      "category_mapping_file ../var/lib/lists/catmapping.dat\ncatmapping_keep_newurl_cat 1\n"
                      "catmapping_removing_categories 0,254\n");
    }
}

// An IPv6 URL behind a listed prefix is decided by its embedded IPv4 address.
TEST_F(SystemListDaemon, IPv4InIPv6Prefixes)
{
    struct Case {
        const char *name;
        std::vector<std::string> rows;
        const char *loaded;
        size_t add_failures;
        const char *ipv6_deny;  // without a prefix the address host keeps its own category 244
    };
    const Case cases[] = {
        {"repeated prefix", {"64:ff9b::/96", "64:ff9b::/96"}, "IPv4 in IPv6 Prefixes Loaded 1 of 2 IPv6 prefixes\n", 1,
         "cat=107"},
        {"whole address", {"64:ff9b::"}, "IPv4 in IPv6 Prefixes Loaded 1 of 1 IPv6 prefixes\n", 0, "cat=107"},
        {"no address", {"bogus", "64:ff9b::/96"}, "IPv4 in IPv6 Prefixes Loaded 1 of 2 IPv6 prefixes\n", 1, "cat=107"},
        {"no rows", {}, "IPv4 in IPv6 Prefixes Loaded 0 of 0 IPv6 prefixes\n", 0, "cat=244"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        PolicyFixtureOptions options;
        if (!c.rows.empty())
            options.extra_rows = {{"ipv4_in_ipv6_prefix", c.rows}};
        ASSERT_TRUE(start(options, "http://192.0.2.5/ U D\n", "IPv4 in IPv6 Prefixes Loaded"));
        EXPECT_EQ(messages(c.loaded), 1u) << qxtest::read_file(f_->root.log("message"));
        EXPECT_EQ(qxtest::count_text(f_->root.log("error"), "IPv4 in IPv6 Prefixes failed to add prefix "),
                  c.add_failures)
            << qxtest::read_file(f_->root.log("error"));
        EXPECT_TRUE(denied("http://[64:ff9b::c000:205]/", c.ipv6_deny));
        EXPECT_TRUE(denied("http://192.0.2.5/", "cat=107"));
    }
}

}  // namespace

namespace {

// Shared sets are built once per distinct assignment (list ids in row order): equal
// assignments share one set, a list assigned to two sets fills both, and a set whose lists are
// all empty is dropped.
TEST_F(SystemListDaemon, SharedSetsPerAssignment)
{
    struct Case {
        const char *name;
        std::vector<std::string> assignments;
        std::vector<std::string> entries;
        const char *unique_sets;       // .12
        const char *policies_with_set; // .11
    };
    const Case cases[] = {
        {"equal and reordered", {"10|5", "10|9", "11|5", "11|9", "12|9", "12|5"},
         {"5|http://five.test/|U|D|\\N|\\N|\\N", "9|http://nine.test/|U|D|\\N|\\N|\\N"}, "Counter32: 2", "Counter32: 3"},
        {"one list in two sets, an empty set", {"10|5", "11|5", "11|9", "12|9"},
         {"5|http://five.test/|U|D|\\N|\\N|\\N"}, "Counter32: 3", "Counter32: 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        PolicyFixtureOptions options;
        options.extra_rows = {
            {"grouppolicy", {"11|p2|\\N|\\N|\\N|244|2|1|\\N|0", "12|p3|\\N|\\N|\\N|244|2|1|\\N|0"}},
            {"policylists", c.assignments},
            {"policylistentries", c.entries},
        };
        ASSERT_TRUE(start(options));
        EXPECT_TRUE(denied("http://five.test/", "cat=105"));
        EXPECT_EQ(snmp(E ".1.1.1.5.10"), "Counter32: 2");
        EXPECT_EQ(snmp(E ".1.1.1.5.11"), c.policies_with_set);
        EXPECT_EQ(snmp(E ".1.1.1.5.12"), c.unique_sets);
    }
}

}  // namespace

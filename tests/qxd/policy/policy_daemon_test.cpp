// The engine's settings and the event table seen from outside: the real qxd process dumps them,
// serves the engine's counters and their rate and average objects over SNMP, follows the
// every-load settings on a reload while the start-up ones stay, and reports cookie key problems
// without ever showing the key.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_daemon_test.h"
#include "engine_dumps.h"
#include "fake_admin.h"
#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::DaemonRoot;

// A macro rather than a constant, so that it joins the literal behind it at compile time and the
// result can stand in tables of const char pointers.
#define E ".1.3.6.1.4.1.47113"

// Objects an snmpwalk below the identifier returned.
size_t walked(const qxtest::SnmpGetResult &r, const std::string &oid)
{
    // A match counts only at the start of a line, so an identifier quoted inside a value is left
    // out. The dot added to oid keeps a longer number apart: a search for .1.1 does not count
    // .1.11.
    size_t n = 0;
    for (size_t at = r.output.find(oid + "."); at != std::string::npos; at = r.output.find(oid + ".", at + 1))
        n += at == 0 || r.output[at - 1] == '\n' ? 1 : 0;
    return n;
}

class PolicyDaemon : public qxtest::AdminDaemonTest {
protected:
    // The server runs before any daemon does, since a test starts its daemon from a configuration
    // that conf() supplies.
    void SetUp() override { ASSERT_TRUE(server_.start()); }
    // Starts with the SNMP agent on a free port in root's var/snmp; the port, or -1.
    int start_snmp(DaemonRoot &root, const std::vector<std::string> &args = {})
    {
        // Kept in the fixture because the later snmpget and snmpwalk calls need the same
        // directory.
        snmp_dir_ = root.snmp_dir();
        int port = qxtest::free_udp_port();
        // The three steps run in this order and the first failure ends them. Waiting for the
        // agent's log line matters: a query sent before the agent is up would fail for a reason
        // that has nothing to do with the objects.
        if (port <= 0 || !start(root, qxtest::qxd_foreground_snmp(root, snmp_dir_, port), args) ||
            !qxtest::wait_for_text(root.log("message"), "SNMP: Service Started for agent qxd-snmp."))
            return -1;
        return port;
    }
    // Rewrites the configuration, sends SIGUSR2 and waits until the load it starts has ended.
    bool reload(const DaemonRoot &root, const std::string &text)
    {
        root.write_conf(text);
        // The count is taken before the signal goes out. Taken afterwards, it could already
        // include a quick load, and the wait would then look for one more that never comes.
        size_t before = root.loads_ended();
        return proc_.signal(SIGUSR2) && qxtest::wait_until([&] { return root.loads_ended() > before; });
    }
    std::string block(const DaemonRoot &root, const char *module) const
    {
        return qxtest::module_dump_block(qxtest::read_file(root.dump_file()), module);
    }

    std::string snmp_dir_;
};

// Runs with the default settings, so the dumps can be compared whole with the stored texts, and
// without any traffic, so the counters must still be at zero.
TEST_F(PolicyDaemon, DefaultStartDumpsBothModulesAndServesTheEngineObjects)
{
    DaemonRoot root(conf());
    int port = start_snmp(root, {"-d"});
    ASSERT_GT(port, 0) << root.collect();
    EXPECT_EQ(block(root, "eventtype"), qxtest::kEventTypeDefaultDump);
    EXPECT_EQ(block(root, "policy"), qxtest::kPolicyDefaultDump);

    struct Walk {
        const char *oid;
        size_t objects;
    };
    // The three tables with 255 objects hold one for each category from 1 to 255. The table under
    // .7 does not depend on categories and has 90.
    for (const Walk &w : {Walk{E ".1.1.1.1.7", 90}, Walk{E ".1.1.1.1.4", 255}, Walk{E ".1.1.1.1.5", 255},
                          Walk{E ".1.1.1.1.6", 255}}) {
        qxtest::SnmpGetResult r = qxtest::snmpwalk(snmp_dir_, port, w.oid);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(walked(r, w.oid), w.objects) << w.oid << "\n" << r.output.substr(0, 2000);
    }
    // The identifiers are asked for without the ".0" that SNMP scalars usually end in, because
    // these objects are registered under the plain number. The type is part of the expected text,
    // so a change from Counter64 to Counter32 would fail as well.
    const std::vector<std::pair<std::string, std::string>> scalars = {
        {E ".1.1.1.1.1", "Counter32: 0"},   {E ".1.1.1.1.3", "Counter32: 0"},
        {E ".1.1.1.1.5.107", "Counter32: 0"}, {E ".1.1.1.1.11", "Counter32: 0"},
        {E ".1.1.1.1.18", "Counter64: 0"},  {E ".1.1.1.1.20", "Counter64: 0"},
        {E ".1.1.1.1.21", "Counter32: 0"},  {E ".1.1.1.1.7.83", "Counter32: 0"},
    };
    std::vector<std::string> oids;
    for (const auto &s : scalars)
        oids.push_back(s.first);
    qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir_, port, oids);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const auto &s : scalars)
        EXPECT_EQ(qxtest::snmp_value(r.output, s.first), s.second) << s.first << "\n" << r.output;
    // Category 0 has no objects; none of them has a ".0" instance.
    for (const char *oid : {E ".1.1.1.1.4.0", E ".1.1.1.1.1.0"}) {
        // A missing object is recognised by the text "No Such", which covers both answers of SNMP
        // version 2: no such object and no such instance.
        qxtest::SnmpGetResult none = qxtest::snmpget(snmp_dir_, port, {oid});
        EXPECT_NE(none.output.find("No Such"), std::string::npos) << oid << "\n" << none.output;
    }
    // The names the objects are registered under, the odd one included.
    const std::string debug = qxtest::read_file(root.log("debug"));
    // The names are compared letter by letter, with the line end behind them, so
    // qxdRequestPakcetLen15minMin has to keep this spelling.
    for (const char *name : {"qxdRequests1MinuteRateCurrent", "qxdRequests1DayRateAverage",
                             "qxdRequestsAllowed1MinuteRateCurrent", "qxdRequestsDenied1DayRateAverage",
                             "qxdRequestUrlLen1minAvg", "qxdRequestUrlLen1DayMax", "qxdRequestPakcetLen15minMin",
                             "qxdRequestPacketLen1DayMax", "catsDenied255", "qxdTotalUrlLen", "rdnsRecognizedIPs"})
        EXPECT_NE(debug.find(std::string("SNMP: Registered ") + name + "\n"), std::string::npos) << name;
    // Two objects under one identifier, or a registration that the agent refused, show up only in
    // the error log; the walks above would merely come out short.
    const std::string err = qxtest::read_file(root.log("error"));
    EXPECT_EQ(err.find("SNMP: Duplicate Bind"), std::string::npos) << err;
    EXPECT_EQ(err.find("SNMP: Failed to Register"), std::string::npos) << err;
    // stop() gives the exit status, so a crash during shutdown fails the test even after all
    // queries have succeeded.
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

TEST_F(PolicyDaemon, VariantStartWithoutCategoryObjects)
{
    // The event in the last line is shortened to inte, and the dump below shows it under its full
    // name, interim: a shortened event name is accepted and written out in full.
    DaemonRoot root(conf("policy_process_deny_loop_max 0\npolicy_stats_cats_enabled 0\n"
                         "policy_event bandwidth deny 150\npolicy_event inte log\n"));
    int port = start_snmp(root);
    ASSERT_GT(port, 0) << root.collect();
    const std::string events = block(root, "eventtype");
    EXPECT_NE(events.find("policy_event bandwidth deny 150\npolicy_event interim log\n"), std::string::npos)
        << events;
    const std::string policy = block(root, "policy");
    EXPECT_NE(policy.find("\npolicy_stats_cats_enabled 0\npolicy_process_deny_loop_max 0\n"), std::string::npos)
        << policy;
    // Category 107 answered with a counter under the default settings and must now be unknown. The
    // plain counter under .2 still answers, which shows that the agent itself is running.
    qxtest::SnmpGetResult r = qxtest::snmpget(snmp_dir_, port, {E ".1.1.1.1.5.107", E ".1.1.1.1.2"});
    EXPECT_NE(qxtest::snmp_value(r.output, E ".1.1.1.1.5.107").find("No Such"), std::string::npos) << r.output;
    EXPECT_EQ(qxtest::snmp_value(r.output, E ".1.1.1.1.2"), "Counter32: 0") << r.output;
    for (const char *oid : {E ".1.1.1.1.4", E ".1.1.1.1.6"})
        EXPECT_EQ(walked(qxtest::snmpwalk(snmp_dir_, port, oid), oid), 0u) << oid;
    // Switching the categories off removes only their tables; the 90 objects under .7 stay.
    EXPECT_EQ(walked(qxtest::snmpwalk(snmp_dir_, port, E ".1.1.1.1.7"), E ".1.1.1.1.7"), 90u);
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

// Reloads take the fast-path keys at once and keep a removed key's value; the start-up settings
// and the event table stay as they were.
TEST_F(PolicyDaemon, ReloadsFollowOnlyTheEveryLoadSettings)
{
    DaemonRoot root(conf());
    ASSERT_TRUE(start(root, qxtest::qxd_foreground(root))) << root.collect();
    struct Step {
        const char *extra;
        const char *fastpath_line;  // the block's last line
    };
    // The first step changes settings of both kinds. The second leaves policy_fastpath out, and
    // the dump still says true. The third sets it to 0; its line then disappears, and the block
    // ends with the cookie encryption line instead.
    const Step steps[] = {
        {"policy_fastpath 1\npolicy_process_deny_loop_max 0\npolicy_stats_cats_enabled 0\n"
         "policy_event virus deny\npolicy_auth_redirect_allow_origin 1\n",
         "policy_fastpath true\n"},
        {"policy_process_deny_loop_max 0\n", "policy_fastpath true\n"},
        {"policy_fastpath 0\n", "policy_auth_cookie_encryption 0\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.extra);
        ASSERT_TRUE(reload(root, conf(step.extra))) << root.collect();
        // The wait in reload() ends with any finished load, so this checks that the new
        // configuration was not set aside as failed. Without it, unchanged settings could simply
        // mean that nothing had been loaded.
        EXPECT_FALSE(qxtest::file_exists(root.dump_file() + ".failed")) << root.collect();
        const std::string policy = block(root, "policy");
        // Guards the subtraction in the next line: the sizes are unsigned, and a block shorter
        // than the expected line would wrap around to a huge offset.
        ASSERT_GE(policy.size(), strlen(step.fastpath_line));
        EXPECT_EQ(policy.substr(policy.size() - strlen(step.fastpath_line)), step.fastpath_line) << policy;
        // The first step asked for a loop limit of 0 and for no category statistics, yet the dump
        // keeps 3 and 1, the values from the start.
        for (const char *kept : {"\npolicy_process_deny_loop_max 3\n", "\npolicy_stats_cats_enabled 1\n",
                                 "\npolicy_auth_redirect_allow_origin 1\n"})
            EXPECT_NE(policy.find(kept), std::string::npos) << kept << policy;
        // The first step also sets the virus event to deny, so a table that followed reloads would
        // differ from the default dump here.
        EXPECT_EQ(block(root, "eventtype"), qxtest::kEventTypeDefaultDump);
    }
    EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
}

// Each problem is reported once at start-up and the daemon runs on; the key and the vector
// appear in no log, no captured output and no dump.
TEST_F(PolicyDaemon, CookieKeyProblemsAreLoggedWithoutTheKey)
{
    // The 40 digits are 20 bytes, four more than the key may have. The other cases use the first
    // 32 digits, which make exactly 16 bytes and draw no message about length.
    const std::string key = "3c9a71e05bd4f2863c9a71e05bd4f2867e1d05aa";  // 40 hexadecimal digits
    struct Case {
        std::string extra;
        const char *message;
    };
    // Each case is built to cause one problem only: no key and no vector, a key that is too long,
    // a vector that is not hexadecimal, and a complete key and vector with a portal that has no
    // URL.
    const Case cases[] = {
        {"", "policy: cookie encryption 2 (Blowfish) requires encryption key and initialization vector.\n"},
        {"policy_auth_cookie_encryption_key " + key + "\npolicy_auth_cookie_encryption_iv 0102030405060708\n",
         "policy: cookie encryption key is longer that required 16 bytes, key was truncated.\n"},
        {"policy_auth_cookie_encryption_key " + key.substr(0, 32) + "\npolicy_auth_cookie_encryption_iv zz\n",
         "policy: cookie encryption initialization vector is not a valid hexadecimal string.\n"},
        {"policy_auth_cookie_encryption_key " + key.substr(0, 32) +
             "\npolicy_auth_cookie_encryption_iv 0102030405060708\npolicy_auth_redirect_enabled 1\n",
         "policy: auth redirect is enabled but the URL for redirect is not set.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        DaemonRoot root(conf("policy_auth_cookie_encryption 2\n" + c.extra));
        ASSERT_TRUE(start(root, qxtest::qxd_foreground(root), {"-d"})) << root.collect();
        const std::string err = qxtest::read_file(root.log("error"));
        // Together with the count below this pins the log down: the expected message appears once,
        // and no other line with the "policy: " prefix stands beside it.
        EXPECT_EQ(qxtest::count_text(root.log("error"), c.message), 1u) << err;
        size_t policy_lines = 0;
        for (size_t at = err.find("policy: "); at != std::string::npos; at = err.find("policy: ", at + 1))
            policy_lines++;
        EXPECT_EQ(policy_lines, 1u) << err;
        // The dump keeps mode 2 even where the key or the vector cannot be used; a problem with
        // them does not switch the configured mode back to 0.
        EXPECT_NE(block(root, "policy").find("\npolicy_auth_cookie_encryption 2\n"), std::string::npos);
        EXPECT_EQ(qxtest::describe_status(proc_.stop()), "exit 0") << root.collect();
        // Collected after the daemon has stopped, so that anything written during shutdown is
        // searched too.
        const std::string shown = root.collect() + qxtest::read_file(root.dump_file());
        // The first 32 digits of the key are searched for as two halves of 16, so a message that
        // shows only one part of the key is found as well.
        for (const std::string &secret : {key.substr(0, 16), key.substr(16, 16), std::string("0102030405060708")})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}

}  // namespace

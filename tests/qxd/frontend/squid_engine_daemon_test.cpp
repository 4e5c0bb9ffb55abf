// Squid lines decided by the real qxd and seen from the engine's side: event lines answered from
// the event table, the engine's and the group's counters over SNMP, reloads of the every-load
// settings, and a start with the start-up settings changed.
#include <signal.h>

#include <cstring>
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
#define G1 ".2.103.49"  // g1's row: the name's length and characters

const std::string kAllowed = "http://allowed.test/";
const std::string kAddress = "http://192.0.2.7/";
const std::string S1 = kAllowed + " 10.0.0.1/- - GET\n";
const std::string S2 = kAddress + " 10.0.0.1/- - GET\n";

class SquidEngineDaemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(PolicyFixtureOptions options = {})
    {
        return start_fixture(std::move(options), "SNMP: Service Started for agent qxd-snmp.");
    }
    // The number of each object ("Counter32: 5" gives "5"); the whole value when it has none.
    std::vector<std::string> numbers(const std::vector<std::string> &oids) const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, oids);
        std::vector<std::string> out;
        for (const std::string &oid : oids) {
            std::string value = r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
            size_t colon = value.find(": ");
            out.push_back(colon == std::string::npos ? value : value.substr(colon + 2));
        }
        return out;
    }
    std::string number(const std::string &oid) const { return numbers({oid})[0]; }
    // Reloads with the start-up configuration plus extra lines in front and waits until the
    // load has ended.
    bool reload(const std::string &extra) const
    {
        f_->root.write_conf_exact(extra + conf_);
        size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    std::string block(const char *module) const
    {
        return qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), module);
    }
    std::string s2_deny(const std::string &proto) const
    {
        return f_->deny(proto, 244, 0, "10.0.0.1", kAddress) + "\n";
    }

    std::string conf_;
};

// S1 and S2 on a fresh daemon: every decided pass counts and is logged (S2's deny page URL is a
// pass of its own); g1's row counts the same. Event lines are answered from the event table,
// count under their category and are not logged; an unknown event type is a plain request.
TEST_F(SquidEngineDaemon, CountersFollowTheDecidedPassesAndEventLinesAreNotLogged)
{
    PolicyFixtureOptions options;
    options.extra_conf = "group_stats_enabled 1\n";
    ASSERT_TRUE(start(options));
    ASSERT_EQ(f_->tcp_lines(f_->p25, S1, 1), kAllowed + "\n");
    const std::string denied = s2_deny("squid25");
    ASSERT_EQ(f_->tcp_lines(f_->p25, S2, 1), denied);

    const std::vector<std::string> engine = {E ".1.1.1.1.1", E ".1.1.1.1.2", E ".1.1.1.1.3",
                                             E ".1.1.1.1.6.244", E ".1.1.1.1.20", E ".1.1.1.1.21",
                                             E ".1.1.2.71.1"};
    const std::vector<std::string> expected = {
        "3", "2", "1", "1", std::to_string(kAllowed.size() + kAddress.size() + denied.size() - 1), "3", "3"};
    EXPECT_EQ(numbers(engine), expected) << f_->root.collect();

    const std::vector<std::string> group = {E ".1.1.1.2.1.2" G1, E ".1.1.1.2.1.3" G1, E ".1.1.1.2.1.4" G1};
    EXPECT_EQ(numbers(group), (std::vector<std::string>{"3", "2", "1"}));
    conf_ = qxtest::read_file(f_->root.conf());
    ASSERT_TRUE(reload("")) << f_->root.collect();
    EXPECT_EQ(numbers(group), (std::vector<std::string>{"3", "2", "1"}));

    // Bandwidth samples and virus reports are allowed as they are, whatever the policy says.
    const std::string event_line = kAddress + " 10.0.0.1/- - GET type=bandwidth\n";
    EXPECT_EQ(f_->tcp_lines(f_->p30, event_line, 1), kAddress + "\n");
    EXPECT_EQ(number(E ".1.1.1.1.5.107"), "1");
    EXPECT_EQ(number(E ".1.1.2.71.1"), "3");
    EXPECT_EQ(f_->tcp_lines(f_->p30, kAddress + " 10.0.0.1/- - GET TYPE=Virus foo=bar\n", 1), kAddress + "\n");
    EXPECT_EQ(number(E ".1.1.2.71.1"), "3");
    EXPECT_EQ(f_->tcp_lines(f_->p30, kAddress + " 10.0.0.1/- - GET type=nonsense\n", 1), s2_deny("squid30"));
    // Its two passes are the only entries added since S2.
    EXPECT_EQ(number(E ".1.1.2.71.1"), "5");
}

// The fast path follows each reload; the start-up settings and a removed key's value stay.
TEST_F(SquidEngineDaemon, ReloadsSwitchTheFastPathOnly)
{
    ASSERT_TRUE(start());
    conf_ = qxtest::read_file(f_->root.conf());
    const std::string startup_keys = "policy_process_deny_loop_max 0\nsquid_fast_response 1\n";
    struct Step {
        std::string extra;
        std::string reply;
        const char *fastpath_line;  // the policy block's last line
    };
    const Step steps[] = {
        {"policy_fastpath 1\n" + startup_keys, kAddress + "\n", "policy_fastpath true\n"},
        {startup_keys, kAddress + "\n", "policy_fastpath true\n"},
        {"policy_fastpath 0\n" + startup_keys, s2_deny("squid25"), "policy_auth_cookie_encryption 0\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.extra);
        ASSERT_TRUE(reload(step.extra)) << f_->root.collect();
        const std::string policy = block("policy");
        ASSERT_GE(policy.size(), strlen(step.fastpath_line));
        EXPECT_EQ(policy.substr(policy.size() - strlen(step.fastpath_line)), step.fastpath_line) << policy;
        EXPECT_NE(policy.find("\npolicy_process_deny_loop_max 3\n"), std::string::npos) << policy;
        EXPECT_EQ(block("squid"), "squid_use_connectionaddress 0\nsquid_fast_response 0\n");
        EXPECT_EQ(f_->tcp_lines(f_->p25, S2, 1), step.reply) << f_->root.collect();
    }
    // The error log is complete once the daemon has ended.
    ASSERT_TRUE(f_->stop());
    EXPECT_FALSE(qxtest::file_contains(f_->root.log("error"), "Hit policy_process_deny_loop_max"))
        << f_->root.collect();
}

// Start-up settings changed: empty allow answers, the connection's address as the user's, a
// locked group, no deny page pass, a denying event type with its own category.
TEST_F(SquidEngineDaemon, StartUpSettingsShapeTheAnswers)
{
    PolicyFixtureOptions options;
    options.group_lock = "0";
    options.extra_conf = "squid_fast_response 1\nsquid_use_connectionaddress 1\npolicy_process_deny_loop_max 0\n"
                         "policy_stats_cats_enabled 0\npolicy_event bandwidth deny 150\n";
    ASSERT_TRUE(start(options));
    const std::string warning_start = "WARNING: Hit policy_process_deny_loop_max of 0";

    EXPECT_EQ(f_->tcp_lines(f_->p30, kAllowed + " 10.0.0.1/- - GET type=interim\n", 1), "\n");

    const std::string locked = f_->deny("squid25", 101, 0, "127.0.0.1", kAllowed);
    EXPECT_EQ(f_->tcp_lines(f_->p25, S1, 1), locked + "\n");
    const std::string warning =
        warning_start + " while processing request for url " + locked + " in group g1\n";
    EXPECT_TRUE(qxtest::wait_for_text(f_->root.log("error"), warning)) << f_->root.collect();
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), warning), 1u);

    EXPECT_EQ(f_->tcp_lines(f_->p30, kAllowed + " 10.0.0.1/- - GET type=bandwidth\n", 1),
              f_->deny("squid30", 150, 0, "127.0.0.1", kAllowed) + "\n");

    EXPECT_NE(number(E ".1.1.1.1.5.107").find("No Such"), std::string::npos);
    EXPECT_EQ(block("squid"), "squid_use_connectionaddress 1\nsquid_fast_response 1\n");
    EXPECT_NE(block("eventtype").find("policy_event bandwidth deny 150\n"), std::string::npos) << block("eventtype");
    // The error log is complete once the daemon has ended: the event's denial added no warning.
    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(qxtest::count_text(f_->root.log("error"), warning_start), 1u) << f_->root.collect();
}

// A policy that allows nothing listed and lists nothing: the walk's unknown-protocol category
// denies, the deny page URL is answered as it stands and the denial is counted.
TEST_F(SquidEngineDaemon, AnEmptyAllowPolicyDeniesWithTheUnknownProtocolCategory)
{
    PolicyFixtureOptions options;
    options.policy_cats = "";
    options.default_deny = "1";
    options.deny_page_url = "http://deny.test/block";
    options.extra_conf = "policy_process_deny_loop_max 0\n";
    ASSERT_TRUE(start(options));
    const std::string url = "http://example.com/";
    EXPECT_EQ(f_->tcp_lines(f_->p25, url + " 10.0.0.1/- - GET\n", 1),
              f_->deny("squid25", 303, 0, "10.0.0.1", url) + "\n")
        << f_->root.collect();
    EXPECT_EQ(number(E ".1.1.1.1.3"), "1");
}

}  // namespace

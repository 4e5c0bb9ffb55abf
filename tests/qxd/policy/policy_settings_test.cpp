// The engine's settings module: the dump of a default and a changed configuration, what a reload
// may change, the checks of the cookie key material (which is never shown), the missing portal,
// and the rate and average objects over the engine's counters, read through a real agent.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "engine_dumps.h"
#include "policy_response.h"
#include "policy_settings.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "snmp_lib.h"
#include "snmptest.h"

namespace {

// Restores the process-wide settings after each case; registrations stay quiet.
class PolicySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole settings structure is copied, so a case may load whatever it likes without
        // keeping track of what it changed.
        saved_ = policy_config;
        snmp_lib_set_debug(0);
    }
    void TearDown() override
    {
        policy_config = saved_;
        snmp_lib_set_debug(1);
    }

    // One load of these lines; what it wrote to the error output.
    std::string load(const std::vector<std::string> &lines, int onstartup = 1)
    {
        configuration *conf = config_configuration_create();
        // The line is passed as an argument to `%s`, so a percent sign in it is not read as a
        // format.
        for (const std::string &line : lines)
            config_configuration_add_line(conf, "%s", line.c_str());
        qxtest::StderrCapture err;
        // A load returns 0 even when it finds problems in the keys; those show only in the error
        // output, which is why this text is returned. The configuration is freed before any dump,
        // so a dump shows what the module kept for itself.
        EXPECT_EQ(policy_config_initialize(onstartup, conf, &policy_, nullptr), 0);
        config_configuration_free(conf);
        return err.text();
    }
    static std::string dump()
    {
        // The dump is a heap string that the caller frees. A null result becomes a visible text,
        // since a std::string must not be built from a null pointer.
        char *text = policy_config_dump(nullptr, nullptr);
        std::string out = text ? text : "<null>";
        free(text);
        return out;
    }
    // The value of one dump line, or "<missing>".
    static std::string value(const std::string &key)
    {
        // The added newline lets the first line match like the others. The space after the key
        // keeps `policy_fastpath` from matching `policy_fastpath_grouplookup`.
        const std::string text = "\n" + dump();
        size_t at = text.find("\n" + key + " ");
        if (at == std::string::npos)
            return "<missing>";
        // `at` is at the newline before the key, so the value begins after that newline, the key
        // and one space: key length plus 2.
        at += key.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    }
    // The "policy:" lines of a load's output.
    static std::vector<std::string> policy_lines(const std::string &text)
    {
        std::vector<std::string> out;
        // Each result runs from the prefix to the end of its line, so anything the logger writes
        // in front of the prefix does not matter to the comparisons.
        for (size_t at = text.find("policy: "); at != std::string::npos; at = text.find("policy: ", at + 1))
            out.push_back(text.substr(at, text.find('\n', at) - at));
        return out;
    }

    QuorvexPolicy policy_{};

private:
    policy_settings saved_;
};

TEST_F(PolicySettings, DefaultDumpEndsWithTheCookieModeAndHasNoFastPath)
{
    // A load without any lines must also be silent: defaults alone give no report.
    EXPECT_EQ(policy_lines(load({})), std::vector<std::string>{});
    EXPECT_EQ(dump(), qxtest::kPolicyDefaultDump);
}

TEST_F(PolicySettings, StartUpReadsEveryKeyAndFallsBackWhereTold)
{
    load({"policy_request_context_ipaddr 10.1.2.3", "policy_request_context_ipaddr_override yes",
          "mdb_strip_cgi off", "policy_process_deny_loop_max 0", "policy_rdns_max_loops 4",
          "policy_rdns_lookup_hosts 2", "policy_auth_redirect_replay_ttl 3 minutes",
          "policy_auth_cookie_encryption 1", "policy_fastpath 1", "policy_fastpath_grouplookup true"});
    struct Case {
        const char *key;
        const char *value;
    };
    // The dump shows the value as read, not the text of the line: `yes` becomes 1, `off` becomes
    // 0, and `3 minutes` becomes 180 seconds. The two fast-path keys are shown as `true`.
    const Case cases[] = {
        {"policy_request_context_ipaddr", "10.1.2.3"},
        {"policy_request_context_ipaddr_override", "1"},
        {"mdb_strip_cgi", "0"},
        {"policy_process_deny_loop_max", "0"},
        {"policy_rdns_max_loops", "4"},
        {"policy_rdns_lookup_hosts", "2"},
        {"policy_auth_redirect_replay_ttl", "180"},
        {"policy_auth_cookie_encryption", "1"},
        {"policy_fastpath", "true"},
        {"policy_fastpath_grouplookup", "true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value(c.key), c.value) << c.key;
    // An address that does not read, and a missing override, give the defaults.
    load({"policy_request_context_ipaddr not-an-address"});
    EXPECT_EQ(value("policy_request_context_ipaddr"), "127.0.0.1");
    EXPECT_EQ(value("policy_request_context_ipaddr_override"), "0");
    EXPECT_EQ(value("policy_fastpath"), "<missing>");
}

TEST_F(PolicySettings, ReloadsChangeOnlyTheThreeEveryLoadKeys)
{
    // The start-up load sets the values that the reloads below must not move: 5 for the loop limit
    // and 0 for the HTTPS key.
    load({"policy_process_deny_loop_max 5", "policy_mangle_https 0"});
    struct Step {
        std::vector<std::string> lines;
        const char *fastpath;
        const char *origin;
    };
    // The steps build on each other and must keep their order. The empty one proves something only
    // because the step before switched both keys on, and the last one switches the fast path off
    // without naming the origin key, which therefore stays 1.
    const Step steps[] = {
        {{"policy_fastpath 1", "policy_auth_redirect_allow_origin 1", "policy_process_deny_loop_max 0",
          "policy_mangle_https 1"},
         "true", "1"},
        {{}, "true", "1"},  // removed keys keep their values
        {{"policy_fastpath 0"}, "<missing>", "1"},
    };
    for (const Step &step : steps) {
        load(step.lines, 0);
        EXPECT_EQ(value("policy_fastpath"), step.fastpath);
        EXPECT_EQ(value("policy_auth_redirect_allow_origin"), step.origin);
        EXPECT_EQ(value("policy_process_deny_loop_max"), "5");
        EXPECT_EQ(value("policy_mangle_https"), "0");
        // The setting is also read directly, so a dump that merely repeats an old text would not
        // hide a changed value.
        EXPECT_EQ(policy_config.policy_process_deny_loop_max, 5);
    }
}

TEST_F(PolicySettings, CookieKeyProblemsAreReportedWithoutTheKey)
{
    // 40 hexadecimal digits make 20 bytes, 4 more than the key takes.
    const std::string key40 = "00112233445566778899aabbccddeeff01234567";
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::vector<std::string> messages;
        std::vector<unsigned char> key;  // the first bytes the codec gets; the rest stay 0
        std::vector<unsigned char> iv;
    };
    // The expected bytes show how far reading gets. If the key or the vector is missing, both stay
    // zero, even when the other was given. A bad digit stops the reading but keeps the bytes
    // before it: `12g4` leaves 0x12. Too long a text is cut first, so a vector of 10 bytes leaves
    // its first 8. The vector is reported before the key, and mode 1 decodes nothing.
    const Case cases[] = {
        {"no key", {"policy_auth_cookie_encryption 2"},
         {"policy: cookie encryption 2 (Blowfish) requires encryption key and initialization vector."}, {}, {}},
        {"no vector", {"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key " + key40},
         {"policy: cookie encryption 2 (Blowfish) requires encryption key and initialization vector."}, {}, {}},
        {"long key",
         {"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key " + key40,
          "policy_auth_cookie_encryption_iv 0102030405060708"},
         {"policy: cookie encryption key is longer that required 16 bytes, key was truncated."},
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"bad vector",
         {"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key 0a0b",
          "policy_auth_cookie_encryption_iv zz"},
         {"policy: cookie encryption initialization vector is not a valid hexadecimal string."}, {0x0a, 0x0b}, {}},
        {"long bad vector, bad key",
         {"policy_auth_cookie_encryption 2", "policy_auth_cookie_encryption_key 12g4",
          "policy_auth_cookie_encryption_iv 0102030405060708090a"},
         {"policy: cookie encryption initialization vector is longer that required 8 bytes, vector was truncated.",
          "policy: cookie encryption key is not a valid hexadecimal string."},
         {0x12}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"mode 1 takes any text", {"policy_auth_cookie_encryption 1", "policy_auth_cookie_encryption_key zz"}, {},
         {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err = load(c.lines);
        EXPECT_EQ(policy_lines(err), c.messages) << err;
        // All bytes are compared, including the zero ones. As the cases run in one process, this
        // also shows that a load clears what the previous one left: a key of 16 bytes is followed
        // by one of 2.
        std::vector<unsigned char> key(16, 0), iv(8, 0);
        std::copy(c.key.begin(), c.key.end(), key.begin());
        std::copy(c.iv.begin(), c.iv.end(), iv.begin());
        EXPECT_EQ(std::vector<unsigned char>(policy_config.policy_auth_cookie_key_bin,
                                             policy_config.policy_auth_cookie_key_bin + 16),
                  key);
        EXPECT_EQ(std::vector<unsigned char>(policy_config.policy_auth_cookie_iv_bin,
                                             policy_config.policy_auth_cookie_iv_bin + 8),
                  iv);
        // Both places where key material could show are searched, the reports and the dump, and
        // for the texts of all cases, not just the current one.
        const std::string shown = err + dump();
        for (const char *secret : {"0011223344", "0a0b", "12g4", "0102030405", "zz"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}

TEST_F(PolicySettings, RedirectWithoutPortalIsReported)
{
    const std::string message = "policy: auth redirect is enabled but the URL for redirect is not set.";
    // Plain Base64 cookies (the default mode) are also reported with the portal on.
    const std::string forged =
        "policy: auth redirect is enabled with cookie encryption 0, cookie user names can be forged.";
    // The two reports are independent and come in this order. Setting a portal address removes the
    // second, and cookie encryption 1 with a key removes the first.
    EXPECT_EQ(policy_lines(load({"policy_auth_redirect_enabled 1"})), (std::vector<std::string>{forged, message}));
    char portal[] = "http://portal.test/";
    policy_.auth_portal_url = portal;
    EXPECT_EQ(policy_lines(load({"policy_auth_redirect_enabled 1"})), std::vector<std::string>{forged});
    EXPECT_EQ(policy_lines(load({"policy_auth_redirect_enabled 1", "policy_auth_cookie_encryption 1",
                                 "policy_auth_cookie_encryption_key k"})),
              std::vector<std::string>{});
    // `policy_` outlives the local array, so the pointer is taken back before the array goes.
    policy_.auth_portal_url = nullptr;
}

// The rate and average objects E.1.1.1.1.7.k through the agent, after runs of the jobs at chosen
// minutes: each checked object's value differs from every other object of its counter, so a
// wrong interval or statistic shows. Runs at T0+off: 60 s jobs always, 300 s at 300, 55200,
// 55800, 165600, 166500; 900 s at 55800, 165600, 166500; 3600 s at 165600; 18400 s at 55200
// and 165600.
TEST(PolicySnmp, RateAndAverageObjectsFollowTheirCountersAndIntervals)
{
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    // The agent's configuration has to be written and its directory set before snmp_lib_init, and
    // the objects are registered only after that call has succeeded.
    qxtest::write_snmp_agent_conf(dir.path(), "policy-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    qxtest::StderrCapture capture;
    ASSERT_EQ(snmp_lib_init("policy-snmp"), 0);
    policy_register_snmp();

    struct Step {
        time_t offset;
        uint64_t requests, allowed, denied, url_len, urls, bytes, sized;
    };
    // The numbers are increments added just before the run at that offset, so a run sees its own
    // step and whatever was added since the last run of the same interval.
    const Step steps[] = {
        {60, 37, 9, 1, 25, 5, 1440, 4},         {300, 23, 3, 20, 144, 4, 2380, 2},
        {55200, 9, 13, 5, 415, 5, 2944, 2},     {55800, 9, 5, 20, 57, 3, 620, 2},
        {165600, 18, 9, 12, 5, 1, 1735, 5},     {166500, 30, 14, 13, 44, 1, 1452, 1},
        {166560, 28, 12, 15, 98, 2, 2592, 4},
    };
    // 165600 is a multiple of all five intervals (9 times 18400, 46 times 3600), so the offset
    // alone decides which jobs are due. Another base would change the runs and with them every
    // expected value.
    const time_t t0 = static_cast<time_t>(165600) * 10000;
    POLICY_STAT &s = policy_stats;
    for (const Step &step : steps) {
        s.requestsAccess += step.requests;
        s.requestsAllowed += step.allowed;
        s.requestsDenied += step.denied;
        s.totalUrlLen += step.url_len;
        s.totalHttpReq += step.urls;
        s.totalBandWidth += step.bytes;
        s.totalBandWidthPackets += step.sized;
        snmp_lib_rate_run(t0 + step.offset);
    }
    // The names are checked against the daemon's registration log (PolicyDaemon tests).
    struct Row {
        int k;
        const char *value;
    };
    // Object 20: the run at 55200 sees 37+23+9 = 69 requests and the one at 165600 sees 9+18 = 27,
    // average 48. Lengths are quotients per run, rounded down. Object 75: 584/14 gives 41 and 62/4
    // gives 15, maximum 41. Object 83: 7384/10 gives 738, 1735/5 gives 347 and 1452/1 gives 1452,
    // minimum 347. A changed step needs all of these worked out again.
    const Row rows[] = {
        {1, "28"},   // requests, 60 s, current
        {20, "48"},  // requests, 18400 s, average
        {21, "12"},  // allowed, 60 s, current
        {60, "29"},  // denied, 18400 s, average
        {61, "49"},  // URL length, 60 s, average
        {75, "41"},  // URL length, 18400 s, maximum
        {83, "347"}, // packet length, 900 s, minimum
        {90, "845"}, // packet length, 18400 s, maximum
    };
    std::vector<std::string> oids;
    for (const Row &row : rows)
        oids.push_back(".1.3.6.1.4.1.47113.1.1.1.1.7." + std::to_string(row.k));
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, oids);
    // Without a successful query there are no values to compare, so the test stops here and shows
    // what the tool printed.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (size_t i = 0; i < oids.size(); i++) {
        EXPECT_EQ(qxtest::snmp_value(result.output, oids[i]), std::string("Counter32: ") + rows[i].value)
            << rows[i].k << "\n" << result.output;
    }
    snmp_lib_terminate();
}

}  // namespace

namespace {

// Request threads count and read the every-load settings while the configuration thread
// reloads, dumps and the rate jobs read the counters: every shared word goes through atomics.
TEST(PolicySettingsThread, ReloadsAndRateRunsWhileRequestsCount)
{
    // This test has no fixture, so it saves and restores the settings itself.
    const policy_settings saved = policy_config;
    snmp_lib_set_debug(0);
    configuration *startup = config_configuration_create();
    {
        qxtest::StderrCapture quiet;
        // An empty start-up load puts the defaults in place before any thread reads them; the
        // loads in the loop are reloads.
        ASSERT_EQ(policy_config_initialize(1, startup, nullptr, nullptr), 0);
    }
    config_configuration_free(startup);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fast_seen{0};
    auto request_thread = [&] {
        // The category list and the request belong to the thread, so the counters and the settings
        // are all that the threads share.
        uint32_t numbers[] = {5, 107};
        cat_t cats = {2, 2, numbers};
        policy_request req{};
        char url[] = "http://example.com/";
        req.request_url = url;
        while (!stop.load()) {
            // One pass counts one allow and one deny, both with categories 5 and 107. The checks
            // at the end rest on this pairing.
            policy_increment_stats_allowed(&policy_stats, &cats);
            policy_increment_stats_denied(&policy_stats, &cats);
            policy_total_stats(&req);
            // The value read depends on timing, so no expectation is set on the sum; what matters
            // is that the read happens while the main thread writes the setting.
            fast_seen += static_cast<uint64_t>(policy_setting_load(policy_config.policy_fastpath));
        }
    };
    std::thread a(request_thread), b(request_thread);
    const time_t t0 = static_cast<time_t>(165600) * 10000;
    // The two keys flip on every pass, so each reload after the first really writes a new value
    // under the readers.
    for (int i = 0; i < 200; i++) {
        configuration *conf = config_configuration_create();
        config_configuration_add_line(conf, "policy_fastpath %d", i % 2);
        config_configuration_add_line(conf, "policy_auth_redirect_allow_origin %d", i % 2);
        EXPECT_EQ(policy_config_initialize(0, conf, nullptr, nullptr), 0);
        config_configuration_free(conf);
        free(policy_config_dump(nullptr, nullptr));
        // Time moves on by 60 seconds a pass, so the shortest jobs are due every time and the 300
        // second ones on every fifth pass.
        snmp_lib_rate_run(t0 + 60 * i);
    }
    // The request threads loop until they see this flag, so it must be set before the joins, or
    // they would never return.
    stop = true;
    a.join();
    b.join();
    // These checks compare running totals, not differences, so whatever was counted earlier in the
    // process must have kept the same balance. Category 107 is in every count made here, so its
    // access counter must equal that of the requests.
    EXPECT_EQ(policy_stats.requestsAccess.load(), policy_stats.requestsAllowed + policy_stats.requestsDenied);
    EXPECT_EQ(policy_stats.catsAccess[107].load(), policy_stats.requestsAccess.load());
    snmp_lib_terminate();
    // This is a plain copy over settings that the threads read, so it has to wait until both have
    // been joined.
    policy_config = saved;
    snmp_lib_set_debug(1);
}

}  // namespace

// The reverse-DNS service in the real qxd: its settings block, the cache files at start and at
// shutdown, prepared files, and requests for bare addresses decided under the names known for
// them. These checks resolve nothing (their list entries are http:, which "nonhttp" skips).
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "module_dump.h"
#include "policy_fixture.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define RDNS_OID ".1.3.6.1.4.1.47113.1.1.1.4."

class RdnsDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
    void TearDown() override
    {
        if (f_ && f_->proc.running()) {
            EXPECT_TRUE(f_->stop());
        }
    }
    // The fixture's policy lists no category that an address host falls in, so only names decide.
    ::testing::AssertionResult start(const std::function<void(PolicyFixture &)> &prepare = nullptr,
                                     const std::string &extra_conf = "")
    {
        PolicyFixtureOptions options;
        options.policy_cats = "999";
        options.extra_conf = extra_conf;
        f_ = std::make_unique<PolicyFixture>(std::move(options));
        if (prepare)
            prepare(*f_);
        ::testing::AssertionResult started = f_->start();
        if (!started)
            return started;
        if (!qxtest::wait_for_text(f_->root.log("message"), "SNMP: Service Started for agent qxd-snmp."))
            return ::testing::AssertionFailure() << f_->root.collect();
        return ::testing::AssertionSuccess();
    }
    std::string ask(const std::string &url) const { return f_->tcp_lines(f_->p25, url + " 10.9.0.1/- - GET\n", 1); }
    ::testing::AssertionResult denied(const std::string &url, const std::string &part) const
    {
        std::string reply = ask(url);
        std::string prefix = f_->deny("squid25", 0, 0, "", "");
        prefix = prefix.substr(0, prefix.find('?') + 1);
        if (reply.rfind(prefix + "dpid=", 0) == 0 && reply.find(part) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << url << ": reply '" << reply << "' is no deny with '" << part << "'";
    }
    std::string snmp(const std::string &arc) const
    {
        const std::string oid = RDNS_OID + arc;
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
    size_t count(const std::string &log, const std::string &text) const
    {
        return qxtest::count_text(f_->root.log(log), text);
    }

    std::unique_ptr<PolicyFixture> f_;
};

TEST_F(RdnsDaemon, FirstStartWithoutFilesThenSaveAtShutdown)
{
    ASSERT_TRUE(start()) << f_->root.collect();
    // Caches never saved are noted, not errors; this root has no prepared list file, which is.
    for (const char *part : {"elastic", "long", "dynamic"})
        EXPECT_EQ(count("message", std::string("rdns: no saved ") + part + " cache yet\n"), 1u) << f_->root.collect();
    EXPECT_EQ(count("error", "rdns: error deserializing"), 0u) << f_->root.collect();
    EXPECT_EQ(count("error", "rdns: error loading prepared URL List cache dumps\n"), 1u) << f_->root.collect();
    std::string block = qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "rdns");
    EXPECT_EQ(block,
              "rdns_cache_file_prefix ../var/lib/qxd/rdns_cache\nrdns_dnslookup_max_queue 1000000\n"
              "rdns_dnslookup_max_rate 50\nrdns_dnslookup_ipv6 1\nrdns_async_dns_stack_size 2097152\n"
              "rdns_dnscapt_sendrequest 0\nrdns_dnscapt_minttl 10\nrdns_renew_expired_hosts 1\n"
              "rdns_expired_interval 10\nrdns_expired_rate 40\nrdns_dnslookup_repeat 5\n"
              "rdns_temporary_unresolved_ttl 3600\nrdns_permanently_unresolved_ttl 86400\n"
              "rdns_max_elastic_entries 0\nrdns_max_long_entries 1000000\nrdns_max_dynamic_entries 20000\n"
              "rdns_max_hosts_per_ip 10\nrdns_max_serialize_hostname 500\nrdns_ip_remove_delay 86400\n"
              "rdns_elastic_exp_time 600000\nrdns_long_exp_time 2600000\nrdns_dynamic_exp_time 600000\n"
              "rdns_lists_minttl 300\nrdns_lists_maxttl 21600\nrdns_discarded_ttl 86400\n");
    ASSERT_TRUE(f_->stop());
    EXPECT_EQ(count("message", "Saving RDNS Cache to disk\n"), 1u);
    EXPECT_EQ(count("message", "Saved RDNS Cache to disk\n"), 1u);
    for (const char *part : {"elastic", "long", "dynamic"}) {
        std::string file = f_->root.file(std::string("var/lib/qxd/rdns_cache.") + part + ".dat");
        EXPECT_TRUE(qxtest::file_exists(file)) << file;
        EXPECT_EQ(qxtest::read_file(file), "") << file;
    }
}

TEST_F(RdnsDaemon, CacheFileAndPreparedFileNamesDecideAddresses)
{
    ASSERT_TRUE(start([](PolicyFixture &f) {
        qxtest::write_file(f.root.file("var/lib/qxd/rdns_cache.long.dat"),
                           "192.0.2.10 www.example.test 4102444800\n0.0.0.0 gone.example.test 4102444800\n"
                           "192.0.2.99  bad 4102444800\n");
        qxtest::write_file(f.root.file("var/lib/lists/prep_rdns.dat"), "192.0.2.20 prep.example.test 4102444800\n");
        qxtest::write_file(f.root.file("var/lib/lists/systemlist.dat"),
                           "http://www.example.test/ U D\nhttp://prep.example.test/ U D\n");
    })) << f_->root.collect();
    EXPECT_TRUE(denied("http://192.0.2.10/", "cat=107"));
    EXPECT_TRUE(denied("http://192.0.2.20/", "cat=107"));
    EXPECT_EQ(ask("http://192.0.2.11/"), "http://192.0.2.11/\n");
    EXPECT_EQ(count("error", "rdns_import_file: invalid ttl 'bad'\n"), 1u) << f_->root.collect();
    EXPECT_EQ(count("message", "rdns: deserialize long, skipped 1 entries\n"), 1u) << f_->root.collect();
    EXPECT_EQ(count("message", "Loading rdns From File: ../var/lib/lists/prep_rdns.dat\n"), 1u);
    // The counters are registered before the agent starts and served all the same.
    struct Counter {
        const char *arc, *value;
    };
    const Counter counters[] = {{"5", "Counter32: 2"}, {"6", "Counter32: 2"},       {"21", "Counter32: 1"},
                                {"7", "Counter32: 20000"}, {"8", "Counter32: 0"}, {"9", "Counter32: 1000000"}};
    for (const Counter &c : counters)
        EXPECT_EQ(snmp(c.arc), c.value) << c.arc;
    ASSERT_TRUE(f_->stop());
    // Imported names nobody asked for again are not saved; names without addresses are.
    EXPECT_EQ(qxtest::read_file(f_->root.file("var/lib/qxd/rdns_cache.long.dat")),
              "0.0.0.0 gone.example.test 4102444800\n");
}

// One start per setting: out-of-bounds values are corrected with one warning, and the rates
// derive from each other when only one is given.
struct SettingCase {
    const char *name;
    const char *conf;
    const char *dump_line;  // the line the rdns block of the dump holds
    const char *warning;    // the one correction logged, or "" for none
};

void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << c.name;
}

class RdnsDaemonSettings : public RdnsDaemon, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(RdnsDaemonSettings, CorrectedOrDerivedValueIsDumped)
{
    const SettingCase &c = GetParam();
    ASSERT_TRUE(start(nullptr, c.conf)) << f_->root.collect();
    const std::string block = qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "rdns");
    EXPECT_NE(block.find(std::string("\n") + c.dump_line + "\n"), std::string::npos) << block;
    const std::string warning = c.warning;
    if (!warning.empty()) {
        EXPECT_EQ(count("error", warning), 1u) << f_->root.collect();
    }
    // No other setting of the service was corrected.
    const size_t expected = warning.empty() ? 0 : 1;
    EXPECT_EQ(count("error", "rdns_cacheset: config. "), warning.rfind("rdns_cacheset:", 0) == 0 ? expected : 0u);
    EXPECT_EQ(count("error", "rdns: config.  "), warning.rfind("rdns: config.", 0) == 0 ? expected : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RdnsDaemonSettings,
    ::testing::Values(
        SettingCase{"HostsPerIpBelowBound", "rdns_max_hosts_per_ip 3\n", "rdns_max_hosts_per_ip 5",
                    "rdns_cacheset: config. 'rdns_max_hosts_per_ip' value is outside bounds (5:50000).  Fixing the "
                    "value automatically.\n"},
        SettingCase{"MaxRateAloneSetsExpiredRate", "rdns_dnslookup_max_rate 100\n", "rdns_expired_rate 75", ""},
        SettingCase{"ExpiredRateAloneSetsMaxRate", "rdns_expired_rate 40\n", "rdns_dnslookup_max_rate 52", ""},
        SettingCase{"MaxRateZero", "rdns_dnslookup_max_rate 0\n", "rdns_dnslookup_max_rate 1",
                    "rdns: config.  'rdns_dnslookup_max_rate' value too small! reset to limit 1\n"},
        SettingCase{"MaxLoopsWithoutHostsPerIp", "policy_rdns_max_loops 3\n", "rdns_max_hosts_per_ip 3", ""}),
    [](const ::testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.name); });

}  // namespace

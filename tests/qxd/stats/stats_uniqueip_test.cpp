// Unique client counting: the window of client addresses fed by request-log batches, its limit,
// its expiry and its SNMP counter.
#include "stats_uniqueip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxnet.h"
#include "qxtest.h"
#include "qxtime.h"
#include "snmp_lib.h"
#include "snmptest.h"

namespace {

// The two fields of a request-log entry that the counter reads.
struct test_entry {
    qx_ipaddr ip;
    // The chain ends at a null pointer, and the counter is also handed an entry count; either one
    // ends the reading.
    test_entry *next;
};

// Takes the first four bytes of the stored address, which is the whole of an IPv4 address but only
// the leading part of an IPv6 one. The number depends on the host's byte order, so it is good for
// comparing with other keys and not for reading as an address.
uint32_t key_of(const char *address) {
    qx_ipaddr ip;
    qxnet_aton(address, &ip);
    uint32_t key;
    memcpy(&key, &ip.addr, sizeof(key));
    return key;
}

// One batch, chained in order.
struct Batch {
    std::vector<test_entry> entries;
    // The vector gets its final size before any link is set, because the next pointers refer to
    // its own elements. Growing it later, or copying a Batch, would leave links into other
    // storage.
    explicit Batch(const std::vector<const char *> &addresses) : entries(addresses.size()) {
        for (size_t i = 0; i < addresses.size(); i++) {
            qxnet_aton(addresses[i], &entries[i].ip);
            entries[i].next = i + 1 < addresses.size() ? &entries[i + 1] : nullptr;
        }
    }
    // An empty batch goes in as a null head with count 0, since entries[0] does not exist then.
    void process() { stats_uniqueip_process_records(entries.empty() ? nullptr : &entries[0], (int)entries.size()); }
};

// Reads the current window, head first. The room is 64 keys and the returned number cuts the
// vector to what was filled in, so a test has to keep its window within 64 addresses.
std::vector<uint32_t> window() {
    std::vector<uint32_t> keys(64);
    keys.resize(stats_uniqueip_keys(keys.data(), (int)keys.size()));
    return keys;
}

std::vector<uint32_t> keys(const std::vector<const char *> &addresses) {
    std::vector<uint32_t> out;
    for (const char *a : addresses) {
        out.push_back(key_of(a));
    }
    return out;
}

class StatsUniqueipTest : public ::testing::Test {
protected:
    // Starts the counter from configuration lines. Each line goes through "%s", so a percent sign
    // in it is not taken as a format.
    void start(const std::vector<std::string> &lines) {
        config_ = config_configuration_create();
        for (const std::string &line : lines) {
            config_configuration_add_line(config_, "%s", line.c_str());
        }
        ASSERT_EQ(stats_uniqueip_config_initialize(1, config_, nullptr, nullptr), 0);
    }
    // WindowCases and DumpCases also call this by hand after each case, and the framework calls it
    // once more at the end. The terminate call therefore runs twice in a row, and the second time
    // the free call receives a null configuration.
    void TearDown() override {
        stats_uniqueip_config_terminate(1, nullptr);
        config_configuration_free(config_);
    }
    configuration *config_ = nullptr;
};

TEST_F(StatsUniqueipTest, WindowCases) {
    struct Step {
        time_t at;  // current_time during the batch
        std::vector<const char *> batch;
        // The order matters as well as the contents: the head is the next address to go when the
        // limit is reached.
        std::vector<const char *> window;  // head (seen longest ago) to tail
    };
    struct Case {
        const char *name;
        std::vector<std::string> config;
        // The steps of a case share one window, so each expected window builds on the step before
        // it.
        std::vector<Step> steps;
    };
    const time_t t0 = 1700000000;
    // In the limit case the last step starts from .2, .3: seeing .2 moves it behind .3, and the
    // new .4 then pushes out .3, leaving .2, .4. In the ttl 60 case .1 is exactly 60 seconds old
    // at +60 and stays; at +61 it leaves, while .2, seen at +1, is now exactly 60 old and stays.
    const std::vector<Case> cases = {
        {"repeat counts once and moves to the tail",
         {},
         {{t0, {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}}}},
        {"limit removes the address seen longest ago",
         {"stats_uniqueip_max_addresses 2"},
         {{t0, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
          {t0, {"10.0.0.3"}, {"10.0.0.2", "10.0.0.3"}},
          {t0, {"10.0.0.2", "10.0.0.4"}, {"10.0.0.2", "10.0.0.4"}}}},
        {"ttl 60: older than 60 seconds leaves, exactly 60 stays",
         {"stats_uniqueip_ttl 60"},
         {{t0, {"10.0.0.1"}, {"10.0.0.1"}},
          {t0 + 1, {"10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
          {t0 + 60, {"10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
          {t0 + 61, {"10.0.0.3"}, {"10.0.0.2", "10.0.0.3"}},
          {t0 + 200, {"10.0.0.4"}, {"10.0.0.4"}}}},
        {"the address seen last, seen again, lives on from its new sighting",
         {"stats_uniqueip_ttl 60"},
         {{t0, {"10.0.0.1"}, {"10.0.0.1"}},
          {t0 + 50, {"10.0.0.1", "10.0.0.1"}, {"10.0.0.1"}},
          {t0 + 100, {"10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
          {t0 + 111, {"10.0.0.2"}, {"10.0.0.2"}}}},
        {"ttl in unit words",
         {"stats_uniqueip_ttl 1 minute"},
         {{t0, {"10.0.0.1"}, {"10.0.0.1"}}, {t0 + 61, {"10.0.0.2"}, {"10.0.0.2"}}}},
        {"ttl 0 never expires; only the limit removes",
         {"stats_uniqueip_ttl 0", "stats_uniqueip_max_addresses 2"},
         {{t0, {"10.0.0.1"}, {"10.0.0.1"}},
          {t0 + 1000000, {"10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
          {t0 + 2000000, {"10.0.0.3"}, {"10.0.0.2", "10.0.0.3"}}}},
        {"moving the tail and the middle again keeps the list whole",
         {},
         {{t0, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.2", "10.0.0.1", "10.0.0.2"},
           {"10.0.0.3", "10.0.0.1", "10.0.0.2"}}}},
        {"IPv6 clients count by their first 32 bits",
         {},
         {{t0, {"2001:db8::1", "2001:db8::2", "2001:db9::1"}, {"2001:db8::1", "2001:db9::1"}}}},
        {"disabled counts nothing",
         {"stats_uniqueip_disable yes"},
         {{t0, {"10.0.0.1", "10.0.0.2"}, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.config);
        for (const Step &step : c.steps) {
            // The clock is set before the batch because both the new sightings and the expiry are
            // measured against it.
            qxtime_update_time_set(step.at);
            Batch(step.batch).process();
            EXPECT_EQ(window(), keys(step.window)) << "at +" << step.at - t0;
            // The published count is kept apart from the list, so it is compared with the window
            // after every step.
            EXPECT_EQ(stats_uniqueip_count.load(), step.window.size()) << "at +" << step.at - t0;
        }
        TearDown();
        // Cleared so that the framework's own TearDown does not free the same configuration again.
        config_ = nullptr;
        // Ending the module has to empty both the window and the count, or addresses would carry
        // over into the next case.
        EXPECT_EQ(stats_uniqueip_count.load(), 0u);
        EXPECT_TRUE(window().empty());
    }
}

TEST_F(StatsUniqueipTest, BatchCountLimitsTheEntriesRead) {
    start({});
    qxtime_update_time_set(1700000000);
    Batch batch({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    // The chain has three entries but the count says 2, so the third address must not appear.
    stats_uniqueip_process_records(&batch.entries[0], 2);
    EXPECT_EQ(window(), keys({"10.0.0.1", "10.0.0.2"}));
    // Here the null head ends the reading despite the count of 5. The cast is needed because a
    // bare nullptr carries no entry type.
    stats_uniqueip_process_records(static_cast<test_entry *>(nullptr), 5);
    EXPECT_EQ(stats_uniqueip_count.load(), 2u);
}

TEST_F(StatsUniqueipTest, ReloadChangesNothing) {
    start({"stats_uniqueip_max_addresses 5"});
    configuration *other = config_configuration_create();
    // If the reload took effect, the limit of 1 would leave one address after the batch below
    // instead of two.
    config_configuration_add_line(other, "stats_uniqueip_max_addresses 1");
    EXPECT_EQ(stats_uniqueip_config_initialize(0, other, nullptr, nullptr), 0);
    // With 0 as first argument this must not shut counting down: the batch that follows is still
    // counted.
    stats_uniqueip_config_terminate(0, nullptr);
    qxtime_update_time_set(1700000000);
    Batch({"10.0.0.1", "10.0.0.2"}).process();
    EXPECT_EQ(stats_uniqueip_count.load(), 2u);
    char *dump = stats_uniqueip_config_dump(config_, nullptr);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, "stats_uniqueip_disable 0\nstats_uniqueip_max_addresses 5\nstats_uniqueip_ttl 86400\n");
    free(dump);
    config_configuration_free(other);
}

TEST_F(StatsUniqueipTest, DumpCases) {
    struct Case {
        std::vector<std::string> config;
        const char *dump;
    };
    // The first row shows the defaults, with a ttl of 86400 seconds, one day. The second shows
    // that words are printed as numbers: "on" as 1 and "2 hours" as 7200.
    const Case cases[] = {
        {{}, "stats_uniqueip_disable 0\nstats_uniqueip_max_addresses 10000000\nstats_uniqueip_ttl 86400\n"},
        {{"stats_uniqueip_disable on", "stats_uniqueip_max_addresses 7", "stats_uniqueip_ttl 2 hours"},
         "stats_uniqueip_disable 1\nstats_uniqueip_max_addresses 7\nstats_uniqueip_ttl 7200\n"},
    };
    for (const Case &c : cases) {
        start(c.config);
        char *dump = stats_uniqueip_config_dump(config_, nullptr);
        ASSERT_NE(dump, nullptr);
        EXPECT_STREQ(dump, c.dump);
        free(dump);
        TearDown();
        config_ = nullptr;
    }
}

// qxdUniqueIPCount at E.1.1.2.63, read with snmpget; it exists and stays 0 when counting is off.
TEST_F(StatsUniqueipTest, SnmpCounterServedAlsoWhenDisabled) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "uniq-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    ASSERT_EQ(snmp_lib_init("uniq-snmp"), 0);
    start({"stats_uniqueip_disable 1"});
    qxtime_update_time_set(1700000000);
    // Two addresses are fed on purpose, so the 0 read below comes from the disabled counter and
    // not from a lack of traffic.
    Batch({"10.0.0.1", "10.0.0.2"}).process();

    const std::string oid = ".1.3.6.1.4.1.47113.1.1.2.63";
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, {oid});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // A typed zero, not a "No Such" answer, shows that the object is registered although counting
    // is off.
    EXPECT_EQ(qxtest::snmp_value(result.output, oid), "Counter32: 0") << result.output;
    snmp_lib_terminate();
}

TEST_F(StatsUniqueipTest, SnmpCounterFollowsTheWindow) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "uniq-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    ASSERT_EQ(snmp_lib_init("uniq-snmp"), 0);
    start({});
    qxtime_update_time_set(1700000000);
    Batch({"10.0.0.1", "10.0.0.2", "10.0.0.1", "192.168.1.9"}).process();

    const std::string oid = ".1.3.6.1.4.1.47113.1.1.2.63";
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, {oid});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(qxtest::snmp_value(result.output, oid), "Counter32: 3") << result.output;
    snmp_lib_terminate();
}

}  // namespace

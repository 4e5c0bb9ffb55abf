// The embedded SNMP agent queried with the real net-snmp tools on 127.0.0.1, the module's
// configuration operations, and the rate and average jobs under a simulated clock.
#include "snmp_lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "config.h"
#include "qxtest.h"
#include "qxtime.h"
#include "snmptest.h"

namespace {

#define E ".1.3.6.1.4.1.47113"
#define ENT 1, 3, 6, 1, 4, 1, 47113

configuration *make_config(const std::vector<std::string> &lines) {
    configuration *config = config_configuration_create();
    for (const std::string &line : lines) {
        config_configuration_add_line(config, "%s", line.c_str());
    }
    return config;
}

// ---- Agent: one start per test process (the agent library is process-wide) ----


TEST(SnmpAgent, ServesRegisteredScalarsToSnmpget) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "qxtest-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());

    configuration *config = make_config({"program_name qxtest"});
    qxtest::StderrCapture capture;
    ASSERT_EQ(snmp_lib_config_initialize(1, config, nullptr, nullptr), 0);
    ASSERT_EQ(snmp_lib_running(), 1);

    static int32_t int_var = -42;
    static std::atomic<int32_t> atomic_int{7};
    static unsigned long wide = 0x100000005UL;  // a Counter32 serves the low 32 bits
    static uint32_t narrow = 4000000000U;
    static std::atomic<unsigned long> atomic_counter{11};
    static uint64_t big = 0x123456789abcdefULL;
    static std::atomic<uint64_t> atomic_big{3};
    static int32_t duplicate = 99;

    EXPECT_EQ(snmp_lib_add_int("testInt", &int_var, ENT, 9, 1, 0), 0);
    EXPECT_EQ(snmp_lib_add_int("testAtomicInt", &atomic_int, ENT, 9, 2, 0), 0);
    EXPECT_EQ(snmp_lib_add_counter32("testWide", &wide, ENT, 9, 3, 0), 0);
    EXPECT_EQ(snmp_lib_add_counter32("testNarrow", &narrow, ENT, 9, 4, 0), 0);
    EXPECT_EQ(snmp_lib_add_counter32("testAtomicCounter", &atomic_counter, ENT, 9, 5, 0), 0);
    EXPECT_EQ(snmp_lib_add_counter64("testBig", &big, ENT, 9, 6, 0), 0);
    EXPECT_EQ(snmp_lib_add_counter64("testAtomicBig", &atomic_big, ENT, 9, 7, 0), 0);
    EXPECT_NE(snmp_lib_add_int("testDuplicate", &duplicate, ENT, 9, 1, 0), 0);

    // Read live, by the agent's thread: written as the daemon's own writers do.
    std::atomic_ref<int32_t>(int_var).store(-43);
    atomic_counter = 12;

    struct Case {
        const char *oid;
        const char *value;
    };
    const Case cases[] = {
        {E ".9.1", "INTEGER: -43"},
        {E ".9.2", "INTEGER: 7"},
        {E ".9.3", "Counter32: 5"},
        {E ".9.4", "Counter32: 4000000000"},
        {E ".9.5", "Counter32: 12"},
        {E ".9.6", "Counter64: 81985529216486895"},
        {E ".9.7", "Counter64: 3"},
    };
    std::vector<std::string> oids;
    for (const Case &c : cases) {
        oids.push_back(c.oid);
    }
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (const Case &c : cases) {
        EXPECT_EQ(qxtest::snmp_value(result.output, c.oid), c.value) << c.oid << "\n" << result.output;
    }

    // Objects sit at exactly the given identifier: there is no ".0" instance, and the
    // duplicate did not replace the first object.
    result = qxtest::snmpget(dir.path(), port, {E ".9.1.0", E ".9.8"});
    EXPECT_NE(qxtest::snmp_value(result.output, E ".9.1.0").find("No Such"), std::string::npos) << result.output;
    EXPECT_NE(qxtest::snmp_value(result.output, E ".9.8").find("No Such"), std::string::npos) << result.output;

    snmp_lib_config_terminate(1, nullptr);
    EXPECT_EQ(snmp_lib_running(), 0);
    std::string log = capture.text();
    EXPECT_NE(log.find("SNMP: Service Started for agent qxtest-snmp."), std::string::npos) << log;
    EXPECT_NE(log.find("SNMP: Duplicate Bind testDuplicate"), std::string::npos) << log;
    EXPECT_EQ(log.find("SNMP: Duplicate Bind testInt"), std::string::npos) << log;
    EXPECT_NE(log.find("SNMP: service stopped successfully."), std::string::npos) << log;
    config_configuration_free(config);
}

TEST(SnmpAgent, PortInUseDisablesServiceAndRegistrationsStillReturn) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = -1;
    int blocker = qxtest::hold_udp_port(&port);
    ASSERT_GE(blocker, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "busy-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());

    configuration *config = make_config({"snmp_agent busy-snmp"});
    qxtest::StderrCapture capture;
    EXPECT_EQ(snmp_lib_config_initialize(1, config, nullptr, nullptr), 0);
    EXPECT_EQ(snmp_lib_running(), 0);
    static int32_t value = 1;
    snmp_lib_add_int("busyInt", &value, ENT, 9, 1, 0);
    snmp_lib_config_terminate(1, nullptr);
    std::string log = capture.text();
    EXPECT_NE(log.find("SNMP: Failed to bind to port, SNMP service disabled"), std::string::npos) << log;
    EXPECT_EQ(log.find("SNMP: Service Started"), std::string::npos) << log;
    close(blocker);
    config_configuration_free(config);
}

// Registrations from module threads and owners' updates while the agent thread answers.
TEST(SnmpAgentThread, RegistrationsAndUpdatesWhileServing) {
    SNMP_AGENT_ONCE_PER_PROCESS();
    qxtest::TempDir dir;
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    qxtest::write_snmp_agent_conf(dir.path(), "thread-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    qxtest::StderrCapture capture;
    ASSERT_EQ(snmp_lib_init("thread-snmp"), 0);

    static std::atomic<uint64_t> hits{0};
    static std::atomic<int32_t> values[40];
    ASSERT_EQ(snmp_lib_add_counter64("threadHits", &hits, ENT, 8, 1, 0), 0);
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; i < 40; i++) {
            values[i] = i;
            snmp_lib_add_int("threadValue", &values[i], ENT, 8, 2, i + 1, 0);
        }
    });
    std::thread owner([&] {
        while (!done) {
            hits.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int round = 0; round < 5; round++) {
        qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, {E ".8.1"});
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(qxtest::snmp_value(result.output, E ".8.1").find("Counter64: "), std::string::npos) << result.output;
    }
    registrar.join();
    done = true;
    owner.join();
    qxtest::SnmpGetResult result = qxtest::snmpget(dir.path(), port, {E ".8.2.1", E ".8.2.40"});
    EXPECT_EQ(qxtest::snmp_value(result.output, E ".8.2.1"), "INTEGER: 0") << result.output;
    EXPECT_EQ(qxtest::snmp_value(result.output, E ".8.2.40"), "INTEGER: 39") << result.output;
    snmp_lib_terminate();
    EXPECT_EQ(snmp_lib_running(), 0);
}

// ---- Configuration operations ----

TEST(SnmpConfig, StartupWithoutAgentOrProgramNameFails) {
    configuration *config = make_config({});
    qxtest::StderrCapture capture;
    EXPECT_EQ(snmp_lib_config_initialize(1, config, nullptr, nullptr), 1);
    EXPECT_NE(capture.text().find("SNMP: Could not parse snmp_agent or program_name from configuration"),
              std::string::npos);
    config_configuration_free(config);
}

TEST(SnmpConfig, ReloadDoesNothing) {
    configuration *config = make_config({});
    EXPECT_EQ(snmp_lib_config_initialize(0, config, nullptr, nullptr), 0);
    EXPECT_EQ(snmp_lib_running(), 0);
    snmp_lib_config_terminate(0, nullptr);
    config_configuration_free(config);
}

TEST(SnmpConfig, DumpBeforeStartShowsDefaults) {
    char *text = snmp_lib_config_dump(nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "snmp_thread_stacksize 2097152\n"
                 "# snmp_agent can be generated from program_name in format program_name-snmp\n"
                 "snmp_agent \n");
    free(text);
}

TEST(SnmpConfig, DebugFlag) {
    EXPECT_EQ(snmp_lib_get_debug(), 1);
    EXPECT_EQ(snmp_lib_set_debug(0), 0);
    EXPECT_EQ(snmp_lib_get_debug(), 0);
    EXPECT_EQ(snmp_lib_set_debug(1), 1);
}

TEST(SnmpConnect, StopDatagramPort) {
    struct Case {
        const char *addresses;
        int port;
    };
    const Case cases[] = {
        {nullptr, 161},
        {"udp:1161,tcp:1161", 1161},
        {"udp:1161", 1161},
        {"1162", 1162},
        {"udp:127.0.0.1:1163,udp6:[::1]:1163", 1163},  // the port follows the last colon
        {"udp:localhost", 161},
        {"udp:127.0.0.1", 161},
        {"udp:0", 161},
        {"udp:70000", 161},
        {"", 161},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(snmp_lib_connect_port(c.addresses), c.port) << (c.addresses ? c.addresses : "(unset)");
    }
}

// ---- Rate and average calculation ----

// The jobs table is the process's: the first cache of the process registers its rate jobs for
// good. These tests count and run jobs of their own, so they start from an empty table.
class SnmpRate : public ::testing::Test {
protected:
    void SetUp() override
    {
        qxtest::StderrCapture quiet;
        snmp_lib_terminate();
    }
};

TEST_F(SnmpRate, CalculationSequences) {
    struct Case {
        const char *name;
        int32_t max_size;
        uint64_t start_prev;
        std::vector<uint64_t> counters;
        uint64_t cur, min, max, avg;
    };
    const uint64_t top = UINT64_MAX;
    const Case cases[] = {
        {"first run counts since start", 10, 0, {50}, 50, 50, 50, 50},
        {"unchanged counter gives 0", 10, 0, {50, 50}, 0, 0, 50, 25},
        {"wrap at 2^64", 10, top - 4, {5}, 10, 10, 10, 10},
        {"mean over ring", 10, 0, {10, 30, 60}, 30, 10, 30, 20},
        // Twelve intervals of 1..12 in a ring of 10: the first two fall out.
        {"full ring keeps last ten", 10, 0, {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 66, 78}, 12, 3, 12, 7},
        // Maximum overwritten: rescan finds the next largest.
        {"max overwritten rescans", 3, 0, {100, 110, 115, 116}, 1, 1, 10, 5},
        {"min overwritten rescans", 3, 0, {1, 11, 21, 41}, 20, 10, 20, 13},
        {"unset ring size uses ten", 0, 0, {4, 8}, 4, 4, 4, 4},
    };
    for (const Case &c : cases) {
        snmp_rate_stats stats{};
        stats.max_size = c.max_size;
        stats.prev = c.start_prev;
        for (uint64_t counter : c.counters) {
            snmp_calculate_rate(counter, &stats);
        }
        EXPECT_EQ(stats.cur, c.cur) << c.name;
        EXPECT_EQ(stats.min, c.min) << c.name;
        EXPECT_EQ(stats.max, c.max) << c.name;
        EXPECT_EQ(stats.avg, c.avg) << c.name;
    }
}

TEST_F(SnmpRate, AverageSequences) {
    struct Reading {
        uint64_t sum;
        uint32_t count;
    };
    struct Case {
        const char *name;
        uint64_t start_sum;
        uint32_t start_cnt;
        std::vector<Reading> readings;
        uint64_t cur, min, max;
    };
    const Case cases[] = {
        {"one interval", 0, 0, {{100, 4}}, 25, 25, 25},
        {"unchanged readings give 0", 0, 0, {{100, 4}, {100, 4}}, 0, 0, 25},
        {"count unchanged but sum grew gives 0", 0, 0, {{100, 4}, {200, 4}}, 0, 0, 25},
        {"per-interval average", 0, 0, {{100, 4}, {400, 7}}, 100, 25, 100},
        {"wrapped sum and count", UINT64_MAX - 9, UINT32_MAX - 1, {{10, 2}}, 5, 5, 5},
        {"average kept to 32 bits", 0, 0, {{0x500000000ULL, 1}}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        snmp_average_stats stats{};
        stats.max_size = 10;
        stats.history_sum = c.start_sum;
        stats.history_cnt = c.start_cnt;
        for (const Reading &r : c.readings) {
            snmp_calculate_avgs(r.sum, r.count, &stats);
        }
        EXPECT_EQ(stats.cur, c.cur) << c.name;
        EXPECT_EQ(stats.min, c.min) << c.name;
        EXPECT_EQ(stats.max, c.max) << c.name;
    }
}

TEST_F(SnmpRate, JobsRunOnlyOnMinutesDivisibleByTheirInterval) {
    static uint64_t every_minute = 0;
    static uint64_t five_minutes = 0;
    static uint64_t hourly = 0;
    static uint64_t avg_sum = 0;
    static uint32_t avg_count = 0;
    static snmp_rate_stats s60{}, s300{}, s3600{};
    static snmp_average_stats a300{};
    // The jobs keep pointers to these: static, and cleared for each run of the test.
    every_minute = five_minutes = hourly = avg_sum = 0;
    avg_count = 0;
    s60 = s300 = s3600 = snmp_rate_stats{};
    a300 = snmp_average_stats{};
    s60.max_size = s300.max_size = s3600.max_size = a300.max_size = 10;
    ASSERT_EQ(snmp_add_rate_calc(60, &every_minute, &s60), 0);
    ASSERT_EQ(snmp_add_rate_calc(300, &five_minutes, &s300), 0);
    ASSERT_EQ(snmp_add_rate_calc(3600, &hourly, &s3600), 0);
    ASSERT_EQ(snmp_add_avg_calc(300, &avg_sum, &avg_count, &a300), 0);
    EXPECT_NE(snmp_add_rate_calc(0, &every_minute, &s60), 0);

    // Beyond 2038 on purpose: the schedule works on 64-bit times.
    const time_t hour = 4102444800;  // 2100-01-01 00:00:00 UTC
    struct Step {
        time_t at;
        int runs60, runs300, runs3600;
    };
    const Step steps[] = {
        {hour + 60 + 17, 1, 0, 0},   // seconds are rounded down to the minute
        {hour + 120, 2, 0, 0},
        {hour + 240, 3, 0, 0},
        {hour + 300, 4, 1, 0},
        {hour + 360, 5, 1, 0},
        {hour + 600 + 59, 6, 2, 0},
        {hour + 3600, 7, 3, 1},
    };
    for (const Step &step : steps) {
        every_minute += 1;
        five_minutes += 1;
        hourly += 1;
        avg_sum += 10;
        avg_count += 1;
        snmp_lib_rate_run(step.at);
        EXPECT_EQ(s60.size, step.runs60) << step.at - hour;
        EXPECT_EQ(s300.size, step.runs300) << step.at - hour;
        EXPECT_EQ(s3600.size, step.runs3600) << step.at - hour;
        EXPECT_EQ(a300.size, step.runs300) << step.at - hour;
    }
    EXPECT_EQ(s300.cur, 1u);  // one increment since the run at minute 10
    EXPECT_EQ(a300.cur, 10u);
    snmp_lib_terminate();
    EXPECT_EQ(snmp_lib_rate_table_capacity(), 0u);
}

TEST_F(SnmpRate, TableGrowsAtThe120thJobAndKeepsRunningEveryJob) {
    static uint64_t counters[130];
    static snmp_rate_stats stats[130];
    for (int i = 0; i < 130; i++) {
        counters[i] = static_cast<uint64_t>(i) + 1;
        stats[i] = snmp_rate_stats{};
        stats[i].max_size = 10;
        ASSERT_EQ(snmp_add_rate_calc(60, &counters[i], &stats[i]), 0);
        if (i == 118) {
            EXPECT_EQ(snmp_lib_rate_table_capacity(), 120u);
        }
        if (i == 119) {
            EXPECT_EQ(snmp_lib_rate_table_capacity(), 240u);
        }
    }
    snmp_lib_rate_run(600);
    for (int i = 0; i < 130; i++) {
        EXPECT_EQ(stats[i].cur, static_cast<uint64_t>(i) + 1) << i;
    }
    snmp_lib_terminate();
}

TEST_F(SnmpRate, CronThreadRunsJobsOnSimulatedClock) {
    const time_t start = 1700000000 - (1700000000 % 3600);  // on the hour
    ASSERT_EQ(qxtime_sim_initialize(start + 1), 0);
    static uint64_t counter = 0;
    static snmp_rate_stats s300{};
    counter = 0;
    s300 = snmp_rate_stats{};
    s300.max_size = 10;
    ASSERT_EQ(snmp_add_rate_calc(300, &counter, &s300), 0);

    struct Step {
        int minute;
        int runs;
    };
    const Step steps[] = {{1, 0}, {2, 0}, {4, 0}, {5, 1}, {6, 1}, {10, 2}};
    for (const Step &step : steps) {
        counter += 7;
        qxtime_sim_settime(start + step.minute * 60);
        ASSERT_EQ(qxtime_cron_wait_idle(10), 0);
        EXPECT_EQ(s300.size, step.runs) << "minute " << step.minute;
    }
    EXPECT_EQ(s300.prev, counter);
    EXPECT_EQ(s300.cur, 14u);  // 42 at minute 10 against 28 at minute 5
    snmp_lib_terminate();
    qxtime_terminate();
}

}  // namespace

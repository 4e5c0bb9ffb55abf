// The logger module in the real qxd program: its start and stop lines, its settings block in the
// configuration dump, start-up failures, a reload that enables logging, failed reloads that leave
// logging as it was, and its SNMP objects read with the real snmpget.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger.h"
#include "module_dump.h"
#include "modules.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

#define E71 ".1.3.6.1.4.1.47113.1.1.2.71."

const char *const kDefaultDump =
    "logger_disabled 0\nlogger_thread_affinity ALL\nlogger_failure denypage\nlogger_identifier qxtest\n"
    "logger_queue_soft_limit 4000\nlogger_queue_hard_limit 10000\nlogger_queue_hard_limit_discard 0\n"
    "logger_queue_check_interval_msec 100\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// qxd -n in a runtime root of its own with its SNMP agent on a loopback port.
class LoggerDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        size_t count = 0;
        const qxd_module_row *rows = modules_table(&count);
        bool wired = false;
        for (size_t i = 0; i < count; i++)
            wired = wired || (strcmp(rows[i].name, "logger") == 0 && rows[i].config_initialize == logger_config_initialize);
        ASSERT_TRUE(wired);
        snmp_dir_ = root_.snmp_dir();
    }
    void start(const std::string &conf)
    {
        root_.write_conf(conf);
        port_ = qxtest::free_udp_port();
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(proc_.start(qxtest::qxd_foreground_snmp(root_, snmp_dir_, port_)));
        ASSERT_TRUE(qxtest::wait_for_start(proc_, root_));
    }
    void stop()
    {
        ASSERT_TRUE(proc_.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(proc_.wait_exit(qxtest::kEventWait, &status)) << root_.collect();
        EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root_.collect();
    }
    std::string block() const
    {
        return qxtest::module_dump_block(qxtest::read_file(root_.dump_file()), "logger");
    }
    std::string message() const { return qxtest::read_file(root_.log("message")); }
    std::string error() const { return qxtest::read_file(root_.log("error")); }
    qxtest::DaemonRoot root_;
    std::string snmp_dir_;
    int port_ = 0;
    qxtest::Process proc_;
};

TEST_F(LoggerDaemon, DefaultsStartDumpAndStop)
{
    start("");
    std::string log = message();
    size_t init = log.find("Logger initializing\n");
    EXPECT_NE(init, std::string::npos) << log;
    EXPECT_NE(log.find("Logger Thread started\n", init), std::string::npos) << log;
    // The logger's settings come first; the output rows' block (the disk writer) follows them.
    EXPECT_EQ(block().rfind(kDefaultDump, 0), 0u) << block();
    stop();
    EXPECT_NE(message().find("Logger Thread shutting down queues are empty\n"), std::string::npos) << message();
}

TEST_F(LoggerDaemon, SettingsInTheDump)
{
    start("logger_identifier $IPADDR_lo\nlogger_failure SHUTDOWN\nlogger_queue_check_interval_msec 1s\n"
          "logger_fields url ip user group denied cats\n");
    std::string dump = qxtest::module_dump_block(qxtest::read_file(root_.dump_file()), "logger", "# Module Dump ");
    EXPECT_NE(dump.find("logger_failure shutdown\nlogger_identifier 127.0.0.1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("logger_queue_check_interval_msec 1000\n"), std::string::npos) << dump;
    // The logger's own lines end with its field list; the graph's section follows.
    EXPECT_NE(dump.find("logger_fields url ip client group denied deniedcategory allcategory\n\n"
                        "# logger_logmod5 configuration sections\n"
                        "#Look for node configurations and graph connections below\nlm5_entry entry\n"),
              std::string::npos)
        << dump;
    stop();
}

TEST_F(LoggerDaemon, StartFailuresTable)
{
    struct Case {
        const char *name;
        const char *conf;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"interface without address",
         "logger_identifier $IPADDR_qxnone0\n",
         {"HOSTNAME=qxtest"},
         {"-n"},
         {"Unable to parse logger_identifier a required element for operation\n",
          "Module 'logger' failed to initialize see log for error\n"}},
        {"self-test without HOSTNAME",
         "",
         {"PATH=/usr/bin:/bin"},
         {"-t"},
         {"Unable to parse logger_identifier a required element for operation\n",
          "Module 'logger' failed to initialize see log for error\n"}},
        {"soft limit not below hard limit",
         "logger_queue_soft_limit 10000\nlogger_queue_hard_limit 10000\n",
         {"HOSTNAME=qxtest"},
         {"-n"},
         {"Error: logger_queue_soft_limit must be smaller than logger_queue_hard_limit.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::DaemonRoot root(c.conf);
        qxtest::RunResult r = qxtest::run_qxd(root, c.args, c.env, false);
        ASSERT_TRUE(r.ended);
        EXPECT_NE(r.exit_code(), 0) << root.collect();
        std::string errors = qxtest::read_file(root.log("error"));
        for (const std::string &e : c.errors)
            EXPECT_NE(errors.find(e), std::string::npos) << errors;
    }
}

TEST_F(LoggerDaemon, ReloadThatEnablesLoggingStartsTheThread)
{
    start("logger_disabled 1\n");
    EXPECT_EQ(message().find("Logger initializing"), std::string::npos);
    EXPECT_EQ(block().rfind("logger_disabled 1\nlogger_thread_affinity ALL\nlogger_failure denypage\n"
                            "logger_identifier \n",
                            0),
              0u)
        << block();
    std::vector<std::string> oids;
    for (int i = 1; i <= 9; i++)
        oids.push_back(E71 + std::to_string(i));
    qxtest::SnmpGetResult result = qxtest::snmpget(snmp_dir_, port_, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (const std::string &oid : oids)
        EXPECT_NE(qxtest::snmp_value(result.output, oid), "") << oid << "\n" << result.output;

    root_.write_conf("");
    ASSERT_TRUE(proc_.signal(SIGUSR2));
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("message"), "Logger Thread started\n")) << root_.collect();
    EXPECT_NE(message().find("Logger initializing\n"), std::string::npos);
    ASSERT_TRUE(qxtest::wait_until([&] { return block().rfind("logger_disabled 0\n", 0) == 0; })) << block();
    EXPECT_NE(block().find("logger_identifier qxtest\n"), std::string::npos) << block();
    stop();
    EXPECT_NE(message().find("Logger Thread shutting down queues are empty\n"), std::string::npos);
}

TEST_F(LoggerDaemon, SnmpCountersStartAtZero)
{
    start("");
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << root_.collect();
    std::vector<std::string> oids;
    for (int i = 1; i <= 9; i++)
        oids.push_back(E71 + std::to_string(i));
    qxtest::SnmpGetResult result = qxtest::snmpget(snmp_dir_, port_, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (int i = 1; i <= 9; i++) {
        std::string oid = E71 + std::to_string(i);
        EXPECT_EQ(qxtest::snmp_value(result.output, oid), i == 5 ? "INTEGER: 0" : "Counter32: 0")
            << oid << "\n" << result.output;
    }
    stop();
}

TEST_F(LoggerDaemon, FieldListMessagesAndDump)
{
    start("logger_fields cats cats\n");
    // Read by the logger and again by the disk writer's format, which takes the global list.
    EXPECT_EQ(count_of(error(), "logger_fields: ignore duplicated field 'cats'\n"), 2u) << error();
    EXPECT_NE(block().find("logger_fields deniedcategory allcategory\n"), std::string::npos) << block();
    stop();

    qxtest::DaemonRoot other("logger_fields foo\n");
    qxtest::RunResult r = qxtest::run_qxd(other, {"-t"}, {"HOSTNAME=qxtest"});
    ASSERT_EQ(r.exit_code(), 0) << other.collect();
    EXPECT_NE(qxtest::read_file(other.log("error")).find("logger_fields: unknown field name 'foo'\n"),
              std::string::npos);
    std::string dump = qxtest::module_dump_block(qxtest::read_file(other.dump_file()), "logger");
    EXPECT_EQ(dump.find("logger_fields"), std::string::npos) << dump;
}

// The policy fixture's daemon with its request log counted by SNMP; reloads rewrite its
// configuration and may serve a groups row that fails the load (a second group under g1's id).
class LoggerReloadDaemon : public qxtest::PolicyDaemonTest {
protected:
    ::testing::AssertionResult start(const std::string &extra_conf)
    {
        qxtest::PolicyFixtureOptions options;
        options.extra_conf = extra_conf;
        ::testing::AssertionResult started = start_fixture(options, "SNMP: Service Started for agent qxd-snmp.");
        if (started)
            conf_ = qxtest::read_file(f_->root.conf());
        return started;
    }
    // Reloads with the start-up configuration with `from` replaced by `to` (or `to` in front when
    // `from` is empty or absent), and the tables with or without the refused row; true once the load ended.
    bool reload(const std::string &from, const std::string &to, bool refused_row) const
    {
        std::string conf = conf_;
        size_t at = from.empty() ? std::string::npos : conf.find(from);
        if (at == std::string::npos)
            conf = to + conf;
        else
            conf.replace(at, from.size(), to);
        f_->root.write_conf_exact(conf);
        std::map<std::string, std::vector<std::string>> rows = f_->rows();
        if (refused_row)
            rows["groups"].push_back("g2|1|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N");
        f_->admin.set_script(qxtest::fake_admin_rows_script(rows));
        size_t before = f_->root.loads_ended();
        return f_->proc.signal(SIGUSR2) && qxtest::wait_until([&] { return f_->root.loads_ended() > before; });
    }
    size_t failed_loads() const { return qxtest::count_text(f_->root.log("error"), "Error loading configuration"); }
    // The squid25 answer of an allowed URL (the request is logged when logging is on).
    std::string ask() const { return f_->tcp_lines(f_->p25, "http://allowed.test/ 10.0.0.1/- - GET\n", 1); }
    // qxdLoggerQueueAddOkayCount.
    std::string added() const
    {
        qxtest::SnmpGetResult r = qxtest::snmpget(f_->snmp_dir, f_->snmp_port, {E71 "1"});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, E71 "1") : r.output;
    }
    std::string conf_;
};

const std::string kAllowedAnswer = "http://allowed.test/\n";

TEST_F(LoggerReloadDaemon, AFailedReloadThatRemovesTheDisablingSettingLeavesLoggingOff)
{
    struct Case {
        const char *why;
        std::string conf_change;  // in place of "logger_disabled 1\n"
        bool refused_row;
    };
    const Case cases[] = {
        {"the logger's own start fails", "logger_queue_soft_limit 10000\n", false},
        {"another module fails after the logger started", "", true},
    };
    ASSERT_TRUE(start("logger_disabled 1\n"));
    size_t failed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(reload("logger_disabled 1\n", c.conf_change, c.refused_row)) << f_->root.collect();
        ASSERT_EQ(failed_loads(), ++failed) << f_->root.collect();
        EXPECT_EQ(ask(), kAllowedAnswer) << f_->root.collect();
        EXPECT_EQ(added(), "Counter32: 0");
        EXPECT_FALSE(qxtest::file_contains(f_->root.log("error"), "Logger item attempted to be queued"));
    }
    // The thread the second load started was stopped with it.
    EXPECT_EQ(qxtest::count_text(f_->root.log("message"), "Logger Thread started\n"), 1u);
    EXPECT_EQ(qxtest::count_text(f_->root.log("message"), "Logger Thread shutting down queues are empty\n"), 1u);

    // A good load that enables logging starts the logger with its own settings.
    ASSERT_TRUE(reload("logger_disabled 1\n", "", false));
    ASSERT_EQ(failed_loads(), failed) << f_->root.collect();
    EXPECT_EQ(ask(), kAllowedAnswer);
    EXPECT_NE(added(), "Counter32: 0");
    std::string block = qxtest::module_dump_block(qxtest::read_file(f_->root.dump_file()), "logger");
    EXPECT_NE(block.find("logger_disabled 0\n"), std::string::npos) << block;
    EXPECT_NE(block.find("logger_queue_soft_limit 4000\n"), std::string::npos) << block;
}

TEST_F(LoggerReloadDaemon, AFailedReloadThatAddsTheDisablingSettingKeepsLogging)
{
    ASSERT_TRUE(start(""));
    ASSERT_EQ(ask(), kAllowedAnswer);
    const std::string before = added();
    ASSERT_NE(before, "Counter32: 0");
    ASSERT_TRUE(reload("", "logger_disabled 1\n", true)) << f_->root.collect();
    ASSERT_EQ(failed_loads(), 1u) << f_->root.collect();
    EXPECT_EQ(ask(), kAllowedAnswer);
    EXPECT_NE(added(), before);
}

}  // namespace

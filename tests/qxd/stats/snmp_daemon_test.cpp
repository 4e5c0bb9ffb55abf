// The real qxd program with its embedded SNMP agent, queried with the net-snmp tools: the agent
// named after the program, the daemon's statistics objects at their identifiers, and a daemon
// that runs on without SNMP when the agent's port is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmp_lib.h"
#include "snmptest.h"
#include "stats_qxd.h"
#include "stats_uniqueip.h"

namespace {

#define E ".1.3.6.1.4.1.47113"

// True when the module table's row of that name runs the given initialize (not a placeholder).
bool module_wired(const char *name, const void *initialize) {
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    for (size_t i = 0; i < count; i++) {
        if (strcmp(rows[i].name, name) == 0) {
            return reinterpret_cast<const void *>(rows[i].config_initialize) == initialize;
        }
    }
    return false;
}

// qxd in the foreground in a runtime root, with the agent library's files in etc/snmp.
class SnmpDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qxtest::file_exists(qxtest::qxd_program())) {
            GTEST_SKIP() << "qxd is not built";
        }
        snmp_dir_ = root_.snmp_dir();
    }
    void start(int port) {
        ASSERT_TRUE(proc_.start(qxtest::qxd_foreground_snmp(root_, snmp_dir_, port)));
        ASSERT_TRUE(qxtest::wait_for_start(proc_, root_));
    }
    void stop() {
        ASSERT_TRUE(proc_.signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(proc_.wait_exit(qxtest::kEventWait, &status)) << root_.collect();
        EXPECT_EQ(qxtest::describe_status(status), "exit 0") << root_.collect();
    }
    qxtest::DaemonRoot root_;
    std::string snmp_dir_;
    qxtest::Process proc_;
};

TEST_F(SnmpDaemon, ServesDaemonObjectsToSnmpget) {
    int port = qxtest::free_udp_port();
    ASSERT_GT(port, 0);
    start(port);
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("message"), "SNMP: Service Started for agent qxd-snmp."))
        << root_.collect();

    struct Case {
        const char *oid;
        const char *value;  // a regular expression of snmpget's value text
        const char *module;  // the module that registers it
        const void *initialize;
    };
    const Case cases[] = {
        // Whether a download of this load failed depends on the administration-server module.
        {E ".1.1.2.1", "INTEGER: [01]", "stats_qxd", reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        {E ".1.1.2.4", "INTEGER: 0", "stats_qxd", reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        {E ".1.1.2.86", "INTEGER: 0", "stats_qxd", reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        // The filter-bypass list always loads the machine's own addresses, so the URL count
        // of all lists depends on the machine.
        {E ".1.1.1.5.1.1", "Counter32: [0-9]+", "stats_qxd",
         reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        {E ".1.1.1.5.7.11", "Counter32: 0", "stats_qxd",
         reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        {E ".1.1.1.5.13", "Counter32: 0", "stats_qxd", reinterpret_cast<const void *>(stats_qxd_config_initialize)},
        {E ".1.1.2.63", "Counter32: 0", "stats_uniqueip",
         reinterpret_cast<const void *>(stats_uniqueip_config_initialize)},
    };
    std::vector<std::string> oids = {".1.3.6.1.2.1.1.1.0"};  // the system MIB is always there
    for (const Case &c : cases) {
        oids.push_back(c.oid);
    }
    qxtest::SnmpGetResult result = qxtest::snmpget(snmp_dir_, port, oids);
    ASSERT_EQ(result.exit_code, 0) << result.output << root_.collect();
    EXPECT_NE(qxtest::snmp_value(result.output, ".1.3.6.1.2.1.1.1.0").find("STRING:"), std::string::npos)
        << result.output;
    int checked = 0;
    for (const Case &c : cases) {
        if (!module_wired(c.module, c.initialize)) {
            continue;  // the module's row is still a placeholder in the module table
        }
        checked++;
        EXPECT_TRUE(std::regex_match(qxtest::snmp_value(result.output, c.oid), std::regex(c.value)))
            << c.oid << "\n" << result.output;
        // Exactly at the identifier: no ".0" instance below it.
        qxtest::SnmpGetResult zero = qxtest::snmpget(snmp_dir_, port, {std::string(c.oid) + ".0"});
        EXPECT_NE(zero.output.find("No Such"), std::string::npos) << c.oid << ".0\n" << zero.output;
    }
    stop();
    std::string message = qxtest::read_file(root_.log("message"));
    EXPECT_NE(message.find("SNMP: service stopping..."), std::string::npos) << root_.collect();
    std::string err = qxtest::read_file(root_.log("error"));
    EXPECT_EQ(err.find("SNMP: Duplicate Bind"), std::string::npos) << err;
    EXPECT_EQ(err.find("SNMP: Failed to Register"), std::string::npos) << err;
    if (checked == 0) {
        GTEST_SKIP() << "stats_qxd and stats_uniqueip are not in the module table yet";
    }
}

TEST_F(SnmpDaemon, PortInUseDisablesSnmpAndTheDaemonRunsOn) {
    int port = -1;
    int blocker = qxtest::hold_udp_port(&port);
    ASSERT_GE(blocker, 0);
    start(port);
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "SNMP: Failed to bind to port, SNMP service disabled"))
        << root_.collect();
    EXPECT_TRUE(proc_.running());
    stop();
    EXPECT_FALSE(qxtest::file_contains(root_.log("message"), "SNMP: Service Started")) << root_.collect();
    close(blocker);
}

}  // namespace

// The decision daemon of the front-end protocol tests (ICAP, websense, IFP, xroads): the real qxd
// deciding for one group g1 under policy p1 (denying categories 5 and 7), its tables from the fake
// administration server, deny page 1 answered as a 302 redirect to deny_page_http, and the
// listeners a test names on free loopback ports. One daemon serves a whole suite
// (GatewayDaemonSuite): starting one under the sanitizers takes seconds.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace qxtest {

struct GatewayListener {
    std::string name;     // request_protocol name
    bool udp = false;     // a datagram listener (its port comes from free_udp_port)
    std::string address = {};  // written before the name ("[::]" binds every IPv6 address); "" none
};

struct GatewayDaemonOptions {
    std::vector<GatewayListener> listeners;
    std::string group_lock = "\\N";  // groups field 5: "0" locks without an end
    // Rows added per API, fields separated by "|", "\N" for NULL.
    std::map<std::string, std::vector<std::string>> extra_rows;
    std::string extra_conf;  // lines added to qxd.conf (before the fixture's own)
    bool debug = false;      // run qxd with -d (debug log)
    // Files written into the root before the start (path below the root -> content): list
    // files, a category cache.
    std::map<std::string, std::string> files;
    bool snmp = false;  // the SNMP agent on a free loopback port (GatewayDaemon::snmp_port)
    std::vector<std::string> env;  // NAME=VALUE entries added to qxd's environment
};

class GatewayDaemon {
public:
    // Starts the fake administration server and qxd and waits until every listener accepts.
    ::testing::AssertionResult start(const GatewayDaemonOptions &options);
    // SIGTERM and an exit with status 0.
    ::testing::AssertionResult stop();
    // The port of a listener named in the options; -1 for another name.
    int port(const std::string &name) const;
    // With options.snmp: the object below the enterprise arc (1.3.6.1.4.1.47113.<below>) as
    // `snmpget -On` shows its value ("Counter32: 5"), or "" when the agent has no such object.
    std::string snmp_value(const std::string &below) const;

    DaemonRoot root;
    FakeAdminServer admin;
    std::string admin_script;  // the script the fake administration server started with
    Process proc;
    int snmp_port = -1;  // with options.snmp

private:
    std::map<std::string, int> ports_;
};

// Base of the suites that share one GatewayDaemon: start_suite in SetUpTestSuite, stop_suite in
// TearDownTestSuite. Tests skip when qxd is not built and fail when the start failed.
class GatewayDaemonSuite : public ::testing::Test {
protected:
    static void start_suite(const GatewayDaemonOptions &options);
    static void stop_suite();
    void SetUp() override;

    static inline std::unique_ptr<GatewayDaemon> daemon_;
    static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure() << "not started";
};

}  // namespace qxtest

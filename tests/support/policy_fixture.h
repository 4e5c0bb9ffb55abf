// The decision fixture of front-end tests: the real qxd deciding against one group g1 whose
// policy p1 denies address hosts (category 244), with its tables from the fake administration
// server, a deny page and a web origin (tests/fixtures/path_echo_server.py), the squid listeners,
// the SNMP agent on a loopback port, and the texts of the answers it gives. Variants change the
// policy, the group's lock, the deny page, the protocol definitions, add rows and settings.
#pragma once

#include <functional>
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

struct PolicyFixtureOptions {
    std::string policy_cats = "244";    // grouppolicy field 6: the listed categories
    std::string default_deny = "2";     // grouppolicy field 7: 2 listed denied, 1 only listed allowed
    std::string group_lock = "\\N";     // groups field 5: the lock ("0" locks without an end)
    std::string group_ext_stats = "\\N";  // groups field 15: enable_ext_stats ("1": the reporters count g1)
    // The deny page of the page row and of deny_page_http; "{D}" stands for the deny page
    // server's port.
    std::string deny_page_url = "http://deny.test:{D}/block";
    std::string protocols_file;         // empty: the sample runtime root's protocols.xml
    // g1's time segments (the "timesegment" rows): by default p1 from the start of the week on.
    std::vector<std::string> timesegments = {"00:00:00|0|1|10|100"};
    // Rows added per API, fields separated by "|", "\N" for NULL.
    std::map<std::string, std::vector<std::string>> extra_rows;
    std::string extra_conf;             // lines added to qxd.conf (before the fixture's own); "{R}" is the root
    std::string extra_listeners;        // added to the request_protocol line ("qxlogger:<port>")
    bool pop3 = false;                  // also a pop3 listener (port pp)
    bool debug = false;                 // run qxd with -d (debug log)
    std::vector<std::string> env;       // entries added to qxd's environment (libfaketime, TZ)
    std::string dev_log_socket;         // qxd runs where /dev/log leads to this socket (syslog_socket.h)
    std::string small_tmpfs;            // a directory of the root qxd sees as a 1 MiB tmpfs of its own ("logs")
};

// A URL as the deny page query carries it: every character but letters and digits as "%" and
// two lower-case hex digits.
std::string policy_fixture_url_hex(const std::string &url);

// A python3 HTTP server of tests/fixtures/path_echo_server.py answering "<label> <path>\n".
class PathEchoServer {
public:
    explicit PathEchoServer(std::string label) : label_(std::move(label)) {}
    bool start();
    int port() const { return port_; }
    // Paths asked for so far, in arrival order.
    std::vector<std::string> paths() const;

private:
    std::string label_;
    TempDir dir_;
    Process process_;
    int port_ = -1;
};

class PolicyFixture {
public:
    explicit PolicyFixture(PolicyFixtureOptions options = {});
    ~PolicyFixture();
    PolicyFixture(const PolicyFixture &) = delete;
    PolicyFixture &operator=(const PolicyFixture &) = delete;

    // Starts the servers and qxd and waits until its squid listeners accept.
    ::testing::AssertionResult start();
    // SIGTERM and an exit with status 0.
    ::testing::AssertionResult stop();
    // Starts qxd again after it ended (stopped or killed), with the same configuration and ports.
    ::testing::AssertionResult restart();

    // Q(proto,cat,ttl,ip,url): the deny page query of a request of g1 under p1; DENY(...): the
    // deny page URL with it.
    std::string q(const std::string &proto, int cat, int ttl, const std::string &ip, const std::string &url) const;
    std::string deny(const std::string &proto, int cat, int ttl, const std::string &ip, const std::string &url) const;

    // The rows the fake administration server answers per API (the fixture's and the extra ones).
    std::map<std::string, std::vector<std::string>> rows() const;

    // Sends text on a new connection to a TCP port and reads `lines` reply lines.
    std::string tcp_lines(int port, const std::string &text, size_t lines) const;
    // Sends one datagram to the UDP listener and reads its reply; "" when none came in wait_ms.
    std::string udp_reply(const std::string &datagram, int wait_ms) const;

    const std::string parse_error_url = "http://parse-error.test/";
    int p25 = -1, p26 = -1, p30 = -1, pu = -1, snmp_port = -1;
    int pp = -1;  // the pop3 listener with options.pop3
    int pra = -1;  // the remote administration listener
    DaemonRoot root;
    std::string snmp_dir;
    FakeAdminServer admin;
    PathEchoServer origin{"ORIGIN"};
    PathEchoServer denypage{"DENY"};
    Process proc;

private:
    PolicyFixtureOptions options_;
    std::string deny_url_;
    ProcessOptions run_;
};

// Base of daemon tests that start fixture F with options of their own: skips when qxd is not
// built, starts the fixture and waits for one more line of the message log, stops it after the
// test.
class PolicyDaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes f_ from the options; prepare runs on it before the start (list files, say).
    ::testing::AssertionResult start_fixture(PolicyFixtureOptions options, const std::string &ready_line,
                                             const std::function<void(PolicyFixture &)> &prepare = {});
    std::unique_ptr<PolicyFixture> f_;
};

}  // namespace qxtest

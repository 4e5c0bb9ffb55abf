/*
 * Prepares qxd's surroundings in a temporary root, runs the daemon there and talks to it over TCP
 * and UDP. The order in start() matters: the deny page server's port goes into deny_url_, which
 * the rows and the configuration carry, and the configuration also needs the administration
 * server's address. The finished command is kept in run_, so that restart() can launch the same
 * daemon again. deny() builds its text from deny_url_ too, so it gives a full URL only after
 * start().
 */
#include "policy_fixture.h"

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "snmptest.h"
#include "sockets.h"
#include "syslog_socket.h"

namespace qxtest {

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains from is
    // not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string policy_fixture_url_hex(const std::string &url)
{
    std::string out;
    // The unsigned type keeps bytes above 127 from turning negative, which isalnum() does not
    // accept and %02x would print with more than two digits. ":" becomes "%3a" and "/" becomes
    // "%2f"; with the end mark each fills hex exactly.
    for (unsigned char c : url) {
        if (isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

// ---- PathEchoServer ----

bool PathEchoServer::start()
{
    ProcessOptions opts;
    opts.program = QX_PYTHON3;
    opts.args = {fixture_path("path_echo_server.py"), "--port-file", dir_.file("port"), "--requests",
                 dir_.file("paths"), "--label", label_};
    opts.stderr_path = dir_.file("server.err");
    if (!process_.start(opts) || !wait_for_file(dir_.file("port")))
        return false;
    port_ = atoi(read_file(dir_.file("port")).c_str());
    // atoi() gives 0 for text that is no number, which counts as a failed start.
    return port_ > 0;
}

std::vector<std::string> PathEchoServer::paths() const
{
    return split_lines(read_file(dir_.file("paths")));
}

// options turned into the same run in a mount namespace of its own where dir is a fresh 1 MiB
// tmpfs with the directory's owner; exit status 77 when it cannot be mounted.
static ProcessOptions private_small_tmpfs(const ProcessOptions &options, const std::string &dir)
{
    ProcessOptions o = options;
    o.program = "unshare";
    // In the shell "qxtest" is $0 and dir is $1; after the shift "$@" is the original program with
    // its arguments. The exec keeps the process id, so a signal sent to the child reaches that
    // program and not a shell waiting for it.
    o.args = {"-m", "--propagation", "private", "/bin/sh", "-c",
              "D=\"$1\"; shift\nO=$(stat -c uid=%u,gid=%g \"$D\") || exit 77\n"
              "mount -t tmpfs -o size=1m,mode=0755,$O qxtestsmall \"$D\" || exit 77\nexec \"$@\"\n",
              "qxtest", dir, options.program};
    o.args.insert(o.args.end(), options.args.begin(), options.args.end());
    return o;
}

// ---- PolicyFixture ----

PolicyFixture::PolicyFixture(PolicyFixtureOptions options) : options_(std::move(options))
{
    // The agent library reads and writes only here, never the machine's own files.
    snmp_dir = root.snmp_dir();
}

PolicyFixture::~PolicyFixture()
{
    // For a test that ended without stop(); the exit status is not checked here.
    if (proc.running())
        proc.stop();
}

std::map<std::string, std::vector<std::string>> PolicyFixture::rows() const
{
    std::map<std::string, std::vector<std::string>> rows = {
        {"groups", {"g1|1|\\N|1|" + options_.group_lock + "|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|" +
                    options_.group_ext_stats + "|\\N"}},
        {"grouppolicy", {"10|p1|\\N|\\N|\\N|" + options_.policy_cats + "|" + options_.default_deny + "|1|\\N|0"}},
        {"timesegment", options_.timesegments},
        {"denypages", {"1|dp1|denypage|" + deny_url_ + "|1|0|1"}},
        {"dprules", {"1|r1|1|1|default|\\N"}},
    };
    // Extra rows follow the fixture's own rows of the same API, so a second "groups" row comes
    // after g1; an API the fixture does not have gets a new entry.
    for (const auto &[api, extra] : options_.extra_rows)
        rows[api].insert(rows[api].end(), extra.begin(), extra.end());
    return rows;
}

::testing::AssertionResult PolicyFixture::start()
{
    if (!origin.start() || !denypage.start())
        return ::testing::AssertionFailure() << "the origin or deny page server did not start";
    deny_url_ = replace_all(options_.deny_page_url, "{D}", std::to_string(denypage.port()));
    if (!admin.start(fake_admin_rows_script(rows())))
        return ::testing::AssertionFailure() << "the fake administration server did not start";
    if (!options_.protocols_file.empty())
        std::filesystem::copy_file(options_.protocols_file, root.file("etc/protocols/protocols.xml"),
                                   std::filesystem::copy_options::overwrite_existing);

    // The ports are picked here and not in restart(), because the configuration written below
    // names them.
    p25 = free_tcp_port();
    p26 = free_tcp_port();
    p30 = free_tcp_port();
    pu = free_udp_port();
    pra = free_tcp_port();
    snmp_port = free_udp_port();
    if (options_.pop3)
        pp = free_tcp_port();
    // extra_conf is joined directly to "webdb_url", so when it is not empty it has to end with a
    // newline; otherwise that setting would become part of its last line.
    root.write_conf_exact(replace_all(options_.extra_conf, "{R}", root.path()) + "webdb_url " + admin.url_prefix() +
                          "\nwebdb_applysettingscheck_enabled 0\nremoteadmin_allow 127.0.0.1\n"
                          "request_protocol squid25:" + std::to_string(p25) + " squid26:" + std::to_string(p26) +
                          " squid30:" + std::to_string(p30) + " squid25udp:" + std::to_string(pu) +
                          " remoteadmin:" + std::to_string(pra) +
                          (options_.pop3 ? " pop3:" + std::to_string(pp) : std::string()) +
                          (options_.extra_listeners.empty() ? std::string() : " " + options_.extra_listeners) +
                          "\nrequest_max_idle_time 3600\ndeny_page_http " + deny_url_ +
                          "\ndeny_page_https https://deny.test:8443\nsquid_parse_error_url " + parse_error_url + "\n");
    ProcessOptions run = qxd_foreground_snmp(root, snmp_dir, snmp_port);
    if (options_.debug)
        run.args.push_back("-d");
    run.env.insert(run.env.end(), options_.env.begin(), options_.env.end());
    if (!options_.dev_log_socket.empty())
        run = private_dev_log(run, root.path(), options_.dev_log_socket);
    // Applied last, so that it wraps the whole command built so far and the small file system is
    // mounted before any of that command runs.
    if (!options_.small_tmpfs.empty())
        run = private_small_tmpfs(run, root.file(options_.small_tmpfs));
    run_ = run;
    return restart();
}

::testing::AssertionResult PolicyFixture::restart()
{
    const std::string started = "Configuration Manager started successfully.";
    const std::string accepting = "QXP accepting squid30 connections on port " + std::to_string(p30);
    // The log can still hold the lines of earlier runs, so both counts are taken before the launch
    // and the waits ask for one more: with one accepting line present, the second is awaited.
    // Counted after the launch, the new run's own line could be included, and the wait would be
    // for a line that never comes.
    const size_t runs = count_text(root.log("message"), accepting);
    const size_t starts = count_text(root.log("message"), started);
    if (!proc.start(run_))
        return ::testing::AssertionFailure() << "qxd did not start";
    ::testing::AssertionResult up = wait_for_start(proc, root, started, starts + 1);
    if (!up)
        return up;
    return wait_for_start(proc, root, accepting, runs + 1);
}

::testing::AssertionResult PolicyFixture::stop()
{
    if (!proc.signal(SIGTERM))
        return ::testing::AssertionFailure() << "no process to stop";
    int status = -1;
    if (!proc.wait_exit(kEventWait, &status))
        return ::testing::AssertionFailure() << "still running\n" << root.collect();
    // A death by signal fails here as well, since describe_status() then gives a text such as
    // "signal 15".
    if (describe_status(status) != "exit 0")
        return ::testing::AssertionFailure() << describe_status(status) << "\n" << root.collect();
    return ::testing::AssertionSuccess();
}

// The ids, the group and the policy repeat what rows() sets up, so a change there has to be made
// here too. "%2d" is "-" in the form policy_fixture_url_hex() gives; only url is passed through
// that function, the other arguments go in as they are.
std::string PolicyFixture::q(const std::string &proto, int cat, int ttl, const std::string &ip,
                             const std::string &url) const
{
    return "dpid=1&dpruleid=1&cat=" + std::to_string(cat) + "&ttl=" + std::to_string(ttl) +
           "&groupname=g1&policyname=p1&username=%2d&userip=" + ip +
           "&connectionip=127.0.0.1&qxphostname=qxtest&protocol=" + proto + "&dplanguage=-&url=" +
           policy_fixture_url_hex(url);
}

std::string PolicyFixture::deny(const std::string &proto, int cat, int ttl, const std::string &ip,
                                const std::string &url) const
{
    return deny_url_ + "?" + q(proto, cat, ttl, ip, url);
}

// A failed connection or send comes back as a text in angle brackets in place of the reply, so a
// comparison with the expected lines shows which step failed.
std::string PolicyFixture::tcp_lines(int port, const std::string &text, size_t lines) const
{
    int fd = ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
    if (fd < 0)
        return "<no connection>";
    std::string out = send_text(fd, text) ? read_lines(fd, lines, kEventWait * 1000) : "<send failed>";
    close(fd);
    return out;
}

std::string PolicyFixture::udp_reply(const std::string &datagram, int wait_ms) const
{
    int fd = ipv4_socket(SOCK_DGRAM, "127.0.0.1", pu);
    if (fd < 0)
        return "<no socket>";
    // send() names no address, so it relies on ipv4_socket() having connected the socket to port
    // pu.
    std::string out = send(fd, datagram.data(), datagram.size(), 0) == (ssize_t)datagram.size()
                          ? read_datagram(fd, wait_ms)
                          : "<send failed>";
    close(fd);
    return out;
}

void PolicyDaemonTest::SetUp()
{
    if (!file_exists(qxd_program()))
        GTEST_SKIP() << "qxd is not built";
}

void PolicyDaemonTest::TearDown()
{
    // TearDown() also runs after a skip in SetUp(), when f_ is still null. A daemon that the test
    // has already stopped or killed is left out, as stop() would report a failure for it.
    if (f_ && f_->proc.running()) {
        EXPECT_TRUE(f_->stop());
    }
}

::testing::AssertionResult PolicyDaemonTest::start_fixture(PolicyFixtureOptions options, const std::string &ready_line,
                                                           const std::function<void(PolicyFixture &)> &prepare)
{
    // Stored in f_ before the start, so that TearDown() still finds and stops a daemon whose start
    // failed half way.
    f_ = std::make_unique<PolicyFixture>(std::move(options));
    if (prepare)
        prepare(*f_);
    ::testing::AssertionResult started = f_->start();
    if (!started)
        return started;
    // start() has only waited for its own two lines, so a test names here the later one it depends
    // on. An empty ready_line matches as soon as the log file exists.
    if (!wait_for_text(f_->root.log("message"), ready_line))
        return ::testing::AssertionFailure() << f_->root.collect();
    return ::testing::AssertionSuccess();
}

}  // namespace qxtest

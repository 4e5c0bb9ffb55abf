// Running the real qxd program in a runtime root: the program path, a root with its
// configuration file that the unprivileged worker can write to, one-shot runs with captured
// output, and a daemon (launcher, watchdog, worker) that is stopped with everything it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "netns.h"
#include "process.h"
#include "qxtest.h"

namespace qxtest {

// Seeds every runtime root gets besides the cached "denypages" and "dprules" answers
// (kFakeAdminSeedDenyPage, kFakeAdminSeedDenyRule): the deny page settings written into its
// configuration unless the text sets them.
inline constexpr const char *kSeedDenyPageHttp = "http://$HOST/deny";
inline constexpr const char *kSeedDenyPageHttps = "https://$HOST/";
// The seed deny page settings as configuration lines, for texts written exactly.
inline std::string seed_deny_page_conf()
{
    return std::string("deny_page_http ") + kSeedDenyPageHttp + "\ndeny_page_https " + kSeedDenyPageHttps + "\n";
}

// A port for a daemon's TCP listener (free_port of sockets.h).
int free_tcp_port();

// The qxd program of this build.
std::string qxd_program();
// The same program with test reply handlers (tests/harness/qxd_reply.cpp): remoteadmin answers
// "big N" with N bytes and other lines with "echo:" and the line; squid25udp answers each datagram
// with "queued=Q peak=P dropped=D stalls=S" (datagrams queued now, the most seen queued, datagrams
// dropped, replies given up on peers that took nothing), after 20 ms for one that starts with
// "slow". QXD_REPLY_TXBUFSIZE in its environment sets the
// remoteadmin transmit buffer.
std::string qxd_reply_program();

// A runtime root with etc/qxd.conf. When the test runs as root, logs/ and var/ belong to the
// user "nobody" (65534) and the root is traversable, so a worker that switched to nobody can
// write its logs, dumps and caches.
class DaemonRoot : public RuntimeRoot {
public:
    explicit DaemonRoot(const std::string &conf = "");
    std::string conf() const { return file("etc/qxd.conf"); }
    // Writes etc/qxd.conf; a text without a request_protocol line gets
    // "request_protocol remoteadmin:<free port>" appended (the listener is always opened), one
    // without deny_page_http or deny_page_https the seed value.
    void write_conf(const std::string &text) const;
    // Writes the text as it is.
    void write_conf_exact(const std::string &text) const;
    // logs/qxd_<type>.log with type "message", "error", "debug" or "remoteadmin".
    std::string log(const std::string &type) const { return file("logs/qxd_" + type + ".log"); }
    std::string pid_file() const { return file("var/run/qxd.pid"); }
    // The dump of the default configuration file name.
    std::string dump_file() const { return file("var/run/qxd.qxd.conf"); }
    // Where run_qxd and QxdDaemon put the program's standard output and error.
    std::string out_file() const { return file("qxd.stdout"); }
    std::string err_file() const { return file("qxd.stderr"); }
    // Everything in logs/ and the captured output, for failure messages.
    std::string collect() const;
    // Configuration loads ended so far, successful or failed (by their log lines).
    size_t loads_ended() const;
    // var/snmp, made writable for the worker (which may run as "nobody"): the agent's files.
    std::string snmp_dir() const;
};

// The HOSTNAME every daemon the tests start is given unless a test sets its own: the program
// refuses to start without one, and a test must not depend on the caller's.
inline constexpr const char *kTestHostname = "HOSTNAME=qxtest";
// env with kTestHostname added when it has no HOSTNAME entry.
std::vector<std::string> with_test_hostname(std::vector<std::string> env);

// Waits for line in root's message log while proc runs; a daemon that ends first fails the wait at
// once, with how it ended and its standard error. times: how often the log must hold the line (a
// restart in the same root waits for one more than it held before).
::testing::AssertionResult wait_for_start(Process &proc, const DaemonRoot &root,
                                          const std::string &line = "Configuration Manager started successfully.",
                                          size_t times = 1);

// Options that run program in the foreground (-n) from root's bin/ with its output captured.
ProcessOptions qxd_foreground(const DaemonRoot &root, const std::string &program = qxd_program());

// The same for qxd with its SNMP agent "qxd-snmp" configured from snmp_dir (which receives the
// agent's configuration for the loopback UDP port, unless port is 0) instead of the machine's.
ProcessOptions qxd_foreground_snmp(const DaemonRoot &root, const std::string &snmp_dir, int port);

struct RunResult {
    bool ended = false;  // false: still running after the wait (it was killed)
    int status = -1;     // wait status
    std::string out;
    std::string err;
    int exit_code() const;  // -1 unless it exited normally
};

// Runs qxd from bin/ with args and waits up to seconds for it to end. env entries are added to
// the test's environment, with kTestHostname unless they name a HOSTNAME; with inherit_env false
// they are the whole environment.
RunResult run_qxd(const DaemonRoot &root, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {}, bool inherit_env = true, int seconds = kEventWait);
// A start and stop (-t) in root with only HOSTNAME and PATH set: the start-up load's checks,
// its log lines and the dump.
RunResult self_test_qxd(const DaemonRoot &root);

// Processes found through /proc.
bool pid_alive(pid_t pid);  // exists and is not a zombie
// Living children of parent (ascending ids).
std::vector<pid_t> child_pids(pid_t parent);
// Living processes whose working directory is dir (ascending ids).
std::vector<pid_t> pids_with_cwd(const std::string &dir);
// The value of a "Name:" line of /proc/<pid>/status with surrounding blanks removed; empty when
// there is no such line or process.
std::string proc_status_field(pid_t pid, const std::string &name);
// When pid started, in seconds since boot, or a negative value when it is gone. The kernel sets
// it at the fork, so it does not depend on when a busy test gets round to looking.
double proc_start_seconds(pid_t pid);

// qxd started in the background from bin/: the launcher ends, the watchdog's id is in the pid
// file, and the worker is the watchdog's child. The destructor kills every process still
// working in the root's bin/ (even one whose pid file was never written).
class QxdDaemon {
public:
    explicit QxdDaemon(const DaemonRoot &root) : root_(root) {}
    ~QxdDaemon();
    QxdDaemon(const QxdDaemon &) = delete;
    QxdDaemon &operator=(const QxdDaemon &) = delete;

    // Runs the launcher with args (env added to the test's environment) and waits for it to end
    // with status 0, for the pid file and for the worker's "Configuration Manager started
    // successfully." line. false (with the reason in error()) otherwise.
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    pid_t watchdog() const { return watchdog_; }
    // The watchdog's current worker, waiting up to seconds for one; -1 when there is none.
    pid_t worker(int seconds = kEventWait) const;
    // Waits until neither the watchdog nor the given worker lives.
    bool wait_gone(pid_t worker, int seconds = kEventWait) const;
    const std::string &error() const { return error_; }

private:
    const DaemonRoot &root_;
    pid_t watchdog_ = -1;
    std::string error_;
};

}  // namespace qxtest

// Runs a daemon test's body (a lambda giving the exit status) in a namespace made by these set-up
// commands; skips when qxd is not built or the namespace cannot be made here.
#define QXTEST_RUN_QXD_IN_NETNS(setup, ...)                                   \
    do {                                                                      \
        if (!::qxtest::file_exists(::qxtest::qxd_program()))                  \
            GTEST_SKIP() << "qxd is not built";                               \
        QXTEST_EXPECT_CHILD_PASSED(::qxtest::run_in_netns(setup, __VA_ARGS__)); \
    } while (0)

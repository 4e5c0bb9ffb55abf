// The diagnostic logs end to end: the test harness program runs in a temporary runtime root
// (working directory bin/) and the tests look at the real files it writes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "faketime.h"
#include "process.h"
#include "qxtest.h"
#include "syslog_socket.h"

namespace {

// Generous limits for things that normally take about a second; they only bound a hung test.
constexpr int kWait = qxtest::kEventWait;

std::string harness_path()
{
    const char *env = getenv("QXHARNESS");
    return env && *env ? env : std::string(QX_BINARY_DIR) + "/tests/harness/qxharness";
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

const char kLoaded[] = "Configuration data loaded from file (../etc/qxd.conf) in ";

class QxlogHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(harness_path().c_str(), X_OK), 0) << "harness not built: " << harness_path();
    }
    void TearDown() override
    {
        if (proc_.running())
            proc_.stop();
        if (HasFailure()) {
            for (const char *f : {"logs/qxd_message.log", "logs/qxd_error.log", "stderr.txt"})
                std::cerr << "---- " << f << "\n" << qxtest::read_file(root_.file(f));
        }
    }
    void config(const std::string &text, const std::string &name = "qxd.conf")
    {
        qxtest::write_file(root_.file("etc/" + name), text);
    }
    qxtest::ProcessOptions options(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        qxtest::ProcessOptions o;
        o.program = harness_path();
        o.args = args;
        o.cwd = root_.bin();
        o.env = env;
        o.env.push_back("HOSTNAME=qxtest");
        o.stdout_path = root_.file("stdout.txt");
        o.stderr_path = root_.file("stderr.txt");
        return o;
    }
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(proc_.start(options(args, env)));
    }
    std::string log(const char *kind) const { return root_.file(std::string("logs/qxd_") + kind + ".log"); }
    bool wait_loaded(const std::string &text = kLoaded) { return qxtest::wait_for_text(log("message"), text, kWait); }
    int stop()
    {
        int status = proc_.stop(kWait);
        return status;
    }

    qxtest::RuntimeRoot root_;
    qxtest::Process proc_;
};

}  // namespace

TEST_F(QxlogHarness, StartWritesTimestampedLinesToFilesNamedAfterTheProgram)
{
    config("");
    start({"-n"});
    ASSERT_TRUE(wait_loaded());
    const std::regex loaded("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Configuration data loaded from "
                            "file \\(\\.\\./etc/qxd\\.conf\\) in [0-9]+\\.[0-9]{6} seconds\\.\\.$");
    bool found = false;
    for (const std::string &l : qxtest::split_lines(qxtest::read_file(log("message"))))
        found = found || std::regex_match(l, loaded);
    EXPECT_TRUE(found);
    EXPECT_EQ(qxtest::read_pid_file(root_.file("var/run/qxd.pid")), proc_.pid());
    for (const char *kind : {"message", "remoteadmin", "error"})
        EXPECT_TRUE(qxtest::file_exists(log(kind))) << kind;
    EXPECT_FALSE(qxtest::file_exists(log("debug")));

    // Written before the logs exist: bare on standard error (with -n).
    std::string err = qxtest::read_file(root_.file("stderr.txt"));
    EXPECT_EQ(err.rfind("Configuration data loading.\nConfiguration data loading from file (../etc/qxd.conf).\n", 0),
              0u)
        << err;

    std::string dump = qxtest::read_file(root_.file("var/run/qxd.qxd.conf"));
    const std::string qxlog_text =
        "log_syslog_enabled 0\nlog_remoteadmin_enabled 1\nlog_remoteadmin_filename ../logs/qxd_remoteadmin.log\n"
        "log_remoteadmin_max_size 1000000\nlog_remoteadmin_history 5\nlog_message_enabled 1\n"
        "log_message_filename ../logs/qxd_message.log\nlog_message_max_size 1000000\nlog_message_history 5\n"
        "log_debug_enabled 0\nlog_debug_filename ../logs/qxd_debug.log\nlog_debug_max_size 1000000\n"
        "log_debug_history 5\nlog_error_enabled 1\nlog_error_filename ../logs/qxd_error.log\n"
        "log_error_max_size 1000000\nlog_error_history 5\n";
    size_t at = dump.find("# Module Dump qxlog: ");
    ASSERT_NE(at, std::string::npos) << dump;
    size_t text_at = dump.find('\n', at) + 1;
    EXPECT_EQ(dump.substr(text_at, qxlog_text.size()), qxlog_text);
    EXPECT_EQ(dump.substr(text_at + qxlog_text.size(), 18), "# Module Dump qxha");

    int status = stop();
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
    std::string message = qxtest::read_file(log("message"));
    EXPECT_NE(message.find(" Shutdown in progress...\n"), std::string::npos);
    EXPECT_NE(message.find(" Shutdown Completed\n"), std::string::npos);
}

TEST_F(QxlogHarness, SilentModeSendsNothingToStderrOnceTheLogsAreConfigured)
{
    config("qxharness_hello 1\n");
    start({});
    ASSERT_TRUE(wait_loaded());
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
    // Only what came before the qxlog module read "stderr_allowed".
    EXPECT_EQ(qxtest::read_file(root_.file("stderr.txt")),
              "Configuration data loading.\nConfiguration data loading from file (../etc/qxd.conf).\n");
    EXPECT_TRUE(qxtest::file_contains(log("error"), " qxharness hello to log 4 100%\n"));
    EXPECT_TRUE(qxtest::file_contains(log("remoteadmin"), " qxharness hello to log 2 100%\n"));
    EXPECT_FALSE(qxtest::file_exists(log("debug")));
}

TEST_F(QxlogHarness, DebugOptionOpensTheDebugLogAfterItsRecordExists)
{
    config("qxharness_hello 1\n");
    start({"-d"});
    ASSERT_TRUE(wait_loaded());
    ASSERT_TRUE(qxtest::wait_for_text(log("debug"), " qxharness hello to log 3 100%\n", kWait));
    std::string debug = qxtest::read_file(log("debug"));
    // First load: debug lines written before the qxlog module made the debug record are dropped.
    EXPECT_EQ(debug.find(": qxharness_early\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find(": qxharness\n"), std::string::npos) << debug;
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
}

TEST_F(QxlogHarness, Sigusr1RotatesEveryLogAndKeepsTheHistory)
{
    config("log_message_history 3\n");
    start({"-n"});
    ASSERT_TRUE(wait_loaded());
    for (int round = 1; round <= 4; round++) {
        ino_t before = inode_of(log("message"));
        ASSERT_TRUE(proc_.signal(SIGUSR1));
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                return inode_of(log("message")) != before &&
                       qxtest::file_contains(log("message"), " All Log files rotated forcefully.\n");
            },
            kWait))
            << "round " << round;
        std::string now = qxtest::read_file(log("message"));
        for (const char *kind : {"message", "remoteadmin", "debug", "error"})
            EXPECT_NE(now.find(std::string(" Rotated log file ../logs/qxd_") + kind + ".log\n"), std::string::npos)
                << kind << " round " << round;
    }
    for (const char *suffix : {".0", ".1", ".2"})
        EXPECT_TRUE(qxtest::file_exists(log("message") + suffix)) << suffix;
    EXPECT_FALSE(qxtest::file_exists(log("message") + ".3"));
    // The first generation (with the load messages) has been pushed out; .2 is the second.
    EXPECT_FALSE(qxtest::file_contains(log("message") + ".2", kLoaded));
    EXPECT_TRUE(qxtest::file_contains(log("message") + ".2", " All Log files rotated forcefully.\n"));
    for (const char *suffix : {".0", ".1", ".2", ".3"})
        EXPECT_TRUE(qxtest::file_exists(log("error") + suffix)) << suffix;
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
}

TEST_F(QxlogHarness, SizeRotationKeepsFilesUnderTheLimit)
{
    config("log_error_max_size 100000\nqxharness_lines 1500\nqxharness_line_type 4\nqxharness_line_length 200\n");
    start({"-n"});
    ASSERT_TRUE(wait_loaded());
    ASSERT_TRUE(qxtest::wait_for_text(log("error"), " qxharness line 1499 ", kWait));
    for (const char *suffix : {"", ".0", ".1"}) {
        EXPECT_TRUE(qxtest::file_exists(log("error") + suffix)) << suffix;
        EXPECT_LT(size_of(log("error") + suffix), 100000 + 32768) << suffix;
    }
    EXPECT_FALSE(qxtest::file_contains(log("message"), "Rotated log file"));
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
    // Every line made it to one of the files, in order.
    std::vector<std::string> lines;
    for (const char *suffix : {".4", ".3", ".2", ".1", ".0", ""}) {
        for (const std::string &l : qxtest::split_lines(qxtest::read_file(log("error") + suffix))) {
            if (l.find(" qxharness line ") != std::string::npos)
                lines.push_back(l);
        }
    }
    ASSERT_EQ(lines.size(), 1500u);
    for (size_t i = 0; i < lines.size(); i++)
        ASSERT_NE(lines[i].find(" qxharness line " + std::to_string(i) + " "), std::string::npos) << lines[i];
}

TEST_F(QxlogHarness, WriteFailureStopsTheProcessInOrder)
{
    config("log_error_filename /dev/full\nqxharness_lines 1\nqxharness_line_type 4\n");
    start({"-n"});
    int status = -1;
    ASSERT_TRUE(proc_.wait_exit(kWait, &status)) << "the harness should have stopped itself";
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
    std::string message = qxtest::read_file(log("message"));
    EXPECT_NE(message.find(kLoaded), std::string::npos);
    EXPECT_NE(message.find(" Shutdown in progress...\n"), std::string::npos);
    EXPECT_NE(message.find(" Shutdown Completed\n"), std::string::npos);
}

TEST_F(QxlogHarness, SelfTestWithAnUnopenableLogFailsTheLoad)
{
    // Self-test runs silent: a log that cannot be opened fails the qxlog module.
    config("log_message_filename /nonexistent/dir/m.log\n", "bad.conf");
    start({"-f", "../etc/bad.conf", "-t"});
    int status = -1;
    ASSERT_TRUE(proc_.wait_exit(kWait, &status));
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
    EXPECT_TRUE(qxtest::file_contains(root_.file("var/run/qxd.bad.conf.failed"),
                                      "log_message_filename /nonexistent/dir/m.log\n"));
    EXPECT_FALSE(qxtest::file_exists(root_.file("var/run/qxd.bad.conf")));
    EXPECT_EQ(qxtest::read_file(root_.file("stdout.txt")), "Memory State:\n");
    // Silent from the qxlog module on: "Could not open log file ..." reaches no one.
    EXPECT_EQ(qxtest::read_file(root_.file("stderr.txt")),
              "Configuration data loading.\nConfiguration data loading from file (../etc/bad.conf).\n");
    EXPECT_TRUE(qxtest::file_contains(log("error"), " Module 'qxlog' failed to initialize see log for error\n"));
}

TEST_F(QxlogHarness, BackwardClockStepsRotateEveryTimeUnderFaketime)
{
    std::string lib;
    QX_FAKETIME_OR_SKIP(lib);
    std::string stamp = root_.file("faketime");
    qxtest::faketime_set(stamp, "@2030-01-01 12:00:00");
    config("");
    start({"-n"}, qxtest::faketime_env(lib, stamp));
    ASSERT_TRUE(wait_loaded()) << qxtest::read_file(root_.file("stderr.txt"));
    ASSERT_TRUE(qxtest::file_contains(log("message"), "2030-01-01 12:00:"));
    // Lines of the first load reach the file before the first step.
    ASSERT_TRUE(qxtest::wait_until([&] { return inode_of(log("message")) != 0; }, kWait));

    // Every step back rotates the logs; none is lost. (Right after a change of its file,
    // libfaketime's clock may itself step back once more by a second, which rightly rotates
    // again, so rotations are not counted exactly.)
    // Half past: the second libfaketime may step back right after a change stays in the hour.
    const char *steps[] = {"@2030-01-01 11:30:00", "@2030-01-01 10:30:00", "@2030-01-01 09:30:00"};
    for (const char *step : steps) {
        std::string hour = std::string(step).substr(12, 2);
        ino_t before = inode_of(log("message"));
        qxtest::faketime_set(stamp, step);
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                return inode_of(log("message")) != before &&
                       qxtest::file_contains(log("message"), " All Log files rotated forcefully.\n");
            },
            kWait))
            << step;
        // Buffered lines move to the new file, so the clock message lands there (or, if it was
        // flushed just before the rotation, in the rotated one).
        EXPECT_TRUE(qxtest::file_contains(log("message"), "Logger: Detected Clock Change! Rotating Log Files.") ||
                    qxtest::file_contains(log("message") + ".0", "Logger: Detected Clock Change! Rotating Log Files."))
            << step;
        // The clock keeps ticking after the step: a reload's lines carry the new hour. A second
        // rotation (see above) may move them to the history before the test reads them.
        ASSERT_TRUE(proc_.signal(SIGUSR2));
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                for (const char *generation : {"", ".0", ".1", ".2"}) {
                    for (const std::string &l : qxtest::split_lines(qxtest::read_file(log("message") + generation))) {
                        if (l.rfind("2030-01-01 " + hour + ":", 0) == 0 && l.find(kLoaded) != std::string::npos)
                            return true;
                    }
                }
                return false;
            },
            kWait))
            << step;
    }
    EXPECT_TRUE(qxtest::file_exists(log("message") + ".2"));
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
}

using qxtest::SyslogCatcher;

class QxlogHarnessSyslog : public QxlogHarness {
protected:
    // Starts the harness behind the namespace wrapper; false (with a skip) when the machine
    // does not allow the private namespace.
    bool start_private(const std::vector<std::string> &harness_args)
    {
        if (access("/usr/bin/unshare", X_OK) != 0 && access("/bin/unshare", X_OK) != 0) {
            skip_reason_ = "unshare(1) is not installed";
            return false;
        }
        qxtest::ProcessOptions o =
            qxtest::private_dev_log(options(harness_args), root_.path(), root_.file("syslog.sock"));
        if (!proc_.start(o)) {
            skip_reason_ = "cannot start unshare";
            return false;
        }
        int status = 0;
        // Either the harness comes up (its pid file appears) or the wrapper gives up at once.
        qxtest::wait_until([&] { return !proc_.running() || qxtest::file_exists(root_.file("var/run/qxd.pid")); },
                           kWait);
        if (!proc_.running()) {
            status = proc_.status();
            if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 1)) {
                skip_reason_ = "no private mount namespace for /dev/log here: " +
                               qxtest::read_file(root_.file("stderr.txt"));
                return false;
            }
        }
        return true;
    }
    std::string skip_reason_;
};

TEST_F(QxlogHarnessSyslog, CopiesGoToSyslogWithTheirPrioritiesAndLiteralPercent)
{
    SyslogCatcher catcher(root_.file("syslog.sock"));
    ASSERT_TRUE(catcher.ok());
    config("log_syslog_enabled 1\nqxharness_hello 1\n", "a%d.conf");
    if (!start_private({"-d", "-f", "../etc/a%d.conf"}))
        GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(catcher.wait_for("Configuration data loaded from file (../etc/a%d.conf) in ", kWait))
        << catcher.all() << qxtest::read_file(root_.file("stderr.txt"));
    struct Case {
        const char *priority;  // LOG_USER plus the level
        const char *text;
    } cases[] = {
        {"<13>", "Configuration data loaded from file (../etc/a%d.conf) in "},
        {"<13>", "qxharness hello to log 1 100%\n"},
        {"<12>", "qxharness hello to log 2 100%\n"},
        {"<15>", "qxharness hello to log 3 100%\n"},
        {"<11>", "qxharness hello to log 4 100%\n"},
    };
    for (const Case &c : cases) {
        bool found = false;
        for (const std::string &d : catcher.received()) {
            if (d.find(c.text) != std::string::npos) {
                found = true;
                EXPECT_EQ(d.substr(0, 4), c.priority) << d;
                // No time prefix of the log file inside the syslog message.
                EXPECT_EQ(d.find(": 20"), std::string::npos) << d;
            }
        }
        EXPECT_TRUE(found) << c.text << "\n" << catcher.all();
    }
    EXPECT_EQ(qxtest::describe_status(stop()), "exit 0");
}

TEST_F(QxlogHarnessSyslog, WriteFailureIsReportedToSyslog)
{
    SyslogCatcher catcher(root_.file("syslog.sock"));
    ASSERT_TRUE(catcher.ok());
    config("log_syslog_enabled 1\nlog_error_filename /dev/full\nqxharness_lines 1\nqxharness_line_type 4\n");
    if (!start_private({"-n"}))
        GTEST_SKIP() << skip_reason_;
    int status = -1;
    ASSERT_TRUE(proc_.wait_exit(kWait, &status));
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
    ASSERT_TRUE(catcher.wait_for("Error writing log file to disk. Terminate program.", kWait)) << catcher.all();
    size_t reports = 0;
    for (const std::string &d : catcher.received()) {
        if (d.find("Error writing log file to disk. Terminate program.") != std::string::npos) {
            reports++;
            EXPECT_EQ(d.substr(0, 4), "<11>") << d;
        }
    }
    EXPECT_GE(reports, 1u);
}

// Black-box tests of the qxd program: command line, self-test, daemon start with the user
// switch, the watchdog, signals, the pid file and the configuration dump.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faketime.h"
#include "modules.h"
#include "netns.h"
#include "process.h"
#include "qxd.h"
#include "module_dump.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "syslog_socket.h"

using qxtest::DaemonRoot;
using qxtest::QxdDaemon;
using qxtest::RunResult;

namespace {

const char *const USAGE_LINES[] = {
    " -u user [-f configfile] [-p pidfile] [-n]\n",
    "\t -h display usage\n\t -n stay in foreground\n\t -v display version\n"
    "\t -u user to change to [Recommended: nobody]\n\t -f config file [Default: ../etc/qxd.conf]\n"
    "\t -p pid file [Default: ../var/run/qxd.pid]\n\n" QXD_VERSION_TEXT,
};

// The version line: the build's date and time as the compiler writes them ("Dec  6 2026 09:05:01").
const char *const VERSION_PATTERN =
    "Quorvex Policy Server 6\\.3\\.3 64-bit Build: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n";

bool is_version_line(const std::string &text)
{
    return std::regex_match(text, std::regex(VERSION_PATTERN));
}

// The text ends with the version line.
bool ends_with_version(const std::string &text)
{
    size_t at = text.rfind(QXD_VERSION_TEXT);
    return at != std::string::npos && is_version_line(text.substr(at));
}

bool has_usage(const std::string &out)
{
    if (out.find("Usage: " + qxtest::qxd_program() + USAGE_LINES[0]) == std::string::npos)
        return false;
    return out.find(USAGE_LINES[1]) != std::string::npos;
}

// Names of the "# Module Dump <name>:" lines in file order.
std::vector<std::string> dump_modules(const std::string &dump)
{
    std::vector<std::string> out;
    for (const std::string &line : qxtest::split_lines(dump)) {
        const std::string head = "# Module Dump ";
        if (line.compare(0, head.size(), head) == 0)
            out.push_back(line.substr(head.size(), line.find(':') - head.size()));
    }
    return out;
}

// The message-log lines of an orderly shutdown, in the order they are written.
const std::vector<std::string> SHUTDOWN_LINES = {
    " Shutdown in progress...\n",
    " Configuration Manager service stopping...\n",
    " Configuration Manager stopped successfully.\n",
    " Shutdown Completed\n",
};

// Each text occurs in log after the one before it.
bool has_in_order(const std::string &log, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &text : texts) {
        size_t found = log.find(text, at);
        if (found == std::string::npos)
            return false;
        at = found + text.size();
    }
    return true;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The watchdog's first child other than old, looked for without pausing so that the caller can
// act while that worker is still starting; -1 when none shows up within seconds.
pid_t next_worker(pid_t watchdog, pid_t old, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t pid : qxtest::child_pids(watchdog)) {
            if (pid != old)
                return pid;
        }
    }
    return -1;
}

const char STARTED[] = "Configuration Manager started successfully.";
const char LOADED[] = "Configuration data loaded from file (../etc/qxd.conf) in ";

#define SKIP_UNLESS_ROOT()                                              \
    do {                                                                \
        if (geteuid() != 0)                                             \
            GTEST_SKIP() << "needs root to switch to the user nobody"; \
    } while (0)

}  // namespace

// ---- Command line and launcher checks ----

TEST(StartupCommandLine, OptionsChecksAndTheirTexts)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool without_hostname;
        bool without_conf;
        int exit_code;
        std::string out_has;  // "" : nothing to check; "USAGE": the usage text
        std::string err_is;   // checked when set
    };
    const Case cases[] = {
        {"version", {"-v"}, false, false, 0, "VERSION", ""},
        {"help", {"-h"}, false, false, 0, "USAGE", ""},
        {"unknown option", {"-x"}, false, false, 0, "USAGE", ""},
        {"user without argument", {"-u"}, false, false, 0, "USAGE", ""},
        {"help wins over later options", {"-h", "-u", "nobody"}, false, false, 0, "USAGE", ""},
        // The version is shown before the environment is checked.
        {"version without hostname", {"-v"}, true, false, 0, "VERSION", ""},
        {"no options", {}, false, false, 0, "qxd: missing valid operand.Try -u option.\nUsage: ", ""},
        {"missing hostname", {"-u", "nobody"}, true, false, 1, "", "Environment variable HOSTNAME not set.\n"},
        {"missing hostname, no options", {}, true, false, 1, "", "Environment variable HOSTNAME not set.\n"},
        {"missing configuration file", {"-f", "../etc/none.conf"}, false, false, 1, "",
         "Could not open configuration file '../etc/none.conf'\n"},
        {"missing default configuration file", {"-u", "nobody"}, false, true, 1, "",
         "Could not open configuration file '../etc/qxd.conf'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRoot root;
        if (c.without_conf)
            unlink(root.conf().c_str());
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        if (!c.without_hostname)
            env.push_back("HOSTNAME=qxtest");
        RunResult r = qxtest::run_qxd(root, c.args, env, false);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.exit_code(), c.exit_code) << qxtest::describe_status(r.status);
        if (c.out_has == "VERSION") {
            EXPECT_TRUE(is_version_line(r.out)) << r.out;
        } else if (c.out_has == "USAGE") {
            EXPECT_TRUE(has_usage(r.out)) << r.out;
            EXPECT_TRUE(ends_with_version(r.out)) << r.out;
        } else if (!c.out_has.empty()) {
            EXPECT_EQ(r.out.rfind(c.out_has, 0), 0u) << r.out;
            EXPECT_TRUE(has_usage(r.out)) << r.out;
            EXPECT_TRUE(ends_with_version(r.out)) << r.out;
        }
        if (!c.err_is.empty()) {
            EXPECT_EQ(r.err, c.err_is);
        }
        // Nothing was started: no pid file, no logs.
        EXPECT_FALSE(qxtest::file_exists(root.pid_file()));
        EXPECT_FALSE(qxtest::file_exists(root.log("message")));
    }
}

// ---- Self-test ----

TEST(StartupSelfTest, StartsAndStopsEveryModuleOnce)
{
    // The self-test runs in a bare environment, so the logger needs its identifier written out;
    // the deny pages need the host name.
    DaemonRoot root("logger_identifier selftest\n");
    RunResult r = qxtest::run_qxd(root, {"-t"}, {"PATH=/usr/bin:/bin", "HOSTNAME=qxtest"}, false);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code(), 0) << root.collect();
    EXPECT_NE(r.out.find("Memory State:\n"), std::string::npos) << r.out;
    std::string message = qxtest::read_file(root.log("message"));
    EXPECT_NE(message.find("Configuration data loaded from file (../etc/qxd.conf) in "), std::string::npos)
        << message;
    EXPECT_NE(message.find("Shutdown in progress..."), std::string::npos) << message;
    EXPECT_LT(message.find("Configuration data loaded from file"), message.find("Shutdown in progress..."));
    EXPECT_TRUE(has_in_order(message, SHUTDOWN_LINES)) << message;
    EXPECT_TRUE(qxtest::file_exists(root.dump_file()));
    // No pid file: the self-test runs in the calling process only.
    EXPECT_FALSE(qxtest::file_exists(root.pid_file()));
}

TEST(StartupSelfTest, OptionsAfterSelfTestAreNotRead)
{
    DaemonRoot root;
    RunResult r = qxtest::run_qxd(root, {"-t", "-f", "../etc/none.conf", "-v"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code(), 0) << root.collect();
    EXPECT_EQ(r.out.find(QXD_VERSION_TEXT), std::string::npos) << r.out;
    EXPECT_TRUE(qxtest::file_exists(root.dump_file()));
}

TEST(StartupSelfTest, FailedLoadIsNotReportedAsSuccess)
{
    DaemonRoot root;
    // An unreadable configuration file fails the first load.
    RunResult r = qxtest::run_qxd(root, {"-f", "../etc/none.conf", "-t"});
    ASSERT_TRUE(r.ended);
    EXPECT_NE(r.exit_code(), 0) << root.collect();
}

// ---- Module dump of a real start ----

TEST(StartupDump, ModuleBlocksInTableOrderWithStartupSettings)
{
    DaemonRoot root;
    RunResult r = qxtest::run_qxd(root, {"-t"});
    ASSERT_EQ(r.exit_code(), 0) << root.collect();
    std::string dump = qxtest::read_file(root.dump_file());
    EXPECT_EQ(dump.rfind("# Module Configuration Dump Start: ", 0), 0u) << dump;
    EXPECT_NE(dump.find("# Module Configuration Dump Complete: "), std::string::npos);

    // Rows with a dump appear in table order, rows without one (placeholders and the
    // initialize-only rows) do not appear at all.
    size_t count = 0;
    const qxd_module_row *rows = modules_table(&count);
    std::vector<std::string> expected;
    for (size_t i = 0; i < count; i++) {
        if (rows[i].config_dump)
            expected.push_back(rows[i].name);
    }
    EXPECT_EQ(dump_modules(dump), expected) << dump;

    EXPECT_EQ(qxtest::module_dump_block(dump, "configmanager"),
              "configmanager_thread_stacksize 10485760\nlistmanager_directory ../var/lib/lists\n");
    EXPECT_EQ(qxtest::module_dump_block(dump, "ipfque"),
              "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 2097152\nipfque_verbose 1\n");
    EXPECT_EQ(qxtest::module_dump_block(dump, "device"), "device_thread_stacksize 2097152\n");
}

TEST(StartupDump, SettingsOnlyModulesReadTheirKeys)
{
    struct Case {
        const char *name;
        std::string conf;
        std::string ipfque;
        std::string device;
    };
    const Case cases[] = {
        {"all keys",
         "ipfque_enabled no\nipfque_threads 16\nipfque_verbose 3\nipfque_thread_stacksize 65536\n"
         "device_thread_stacksize 131072\nethernet_device eth7\n",
         "ipfque_enabled 0\nipfque_threads 16\nipfque_thread_stacksize 65536\nipfque_verbose 3\n",
         "ethernet_device eth7\ndevice_thread_stacksize 131072\n"},
        {"shared stack size", "thread_stacksize 262144\n",
         "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 262144\nipfque_verbose 1\n",
         "device_thread_stacksize 262144\n"},
        {"own stack size wins", "thread_stacksize 262144\nipfque_thread_stacksize 65536\n",
         "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 65536\nipfque_verbose 1\n",
         "device_thread_stacksize 262144\n"},
        {"malformed numbers keep defaults", "ipfque_threads many\nipfque_verbose\n",
         "ipfque_enabled 1\nipfque_threads 128\nipfque_thread_stacksize 2097152\nipfque_verbose 1\n",
         "device_thread_stacksize 2097152\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRoot root(c.conf);
        RunResult r = qxtest::run_qxd(root, {"-t"});
        ASSERT_EQ(r.exit_code(), 0) << root.collect();
        std::string dump = qxtest::read_file(root.dump_file());
        EXPECT_EQ(qxtest::module_dump_block(dump, "ipfque"), c.ipfque);
        EXPECT_EQ(qxtest::module_dump_block(dump, "device"), c.device);
    }
}

// ---- Foreground ----

TEST(StartupForeground, RunsInThisProcessAndStopsOnSigint)
{
    // The command line's -d is seen before the file's own value.
    DaemonRoot root("log_debug_enabled 0\n");
    qxtest::Process proc;
    qxtest::ProcessOptions options;
    options.program = qxtest::qxd_program();
    options.args = {"-n", "-d"};
    options.cwd = root.bin();
    options.env = {qxtest::kTestHostname};
    options.stdout_path = root.out_file();
    options.stderr_path = root.err_file();
    ASSERT_TRUE(proc.start(options));
    ASSERT_TRUE(qxtest::wait_for_start(proc, root));
    // The pid file names the process itself, without a newline.
    EXPECT_EQ(qxtest::read_file(root.pid_file()), std::to_string(proc.pid()));
    EXPECT_TRUE(proc.running());
    std::string dump = qxtest::read_file(root.dump_file());
    EXPECT_NE(qxtest::module_dump_block(dump, "qxlog").find("log_debug_enabled 1\n"), std::string::npos) << dump;
    EXPECT_TRUE(qxtest::file_exists(root.log("debug")));

    ASSERT_TRUE(proc.signal(SIGINT));
    int status = -1;
    ASSERT_TRUE(proc.wait_exit(qxtest::kEventWait, &status)) << root.collect();
    EXPECT_EQ(qxtest::describe_status(status), "exit 0");
    // Every shutdown line reaches the message log, the manager's last one before the logs close.
    EXPECT_TRUE(has_in_order(qxtest::read_file(root.log("message")), SHUTDOWN_LINES)) << root.collect();
}

// The test support gives every daemon a HOSTNAME of its own, so a test runs the same under a
// service manager or env -i as from a shell; and a daemon that ends before its start line fails
// the wait at once, with its standard error, not after the whole wait.
TEST(StartupForeground, TestsNeedNoHostnameOfTheirCallerAndAnEarlyEndFailsTheWaitAtOnce)
{
    const char *saved = getenv("HOSTNAME");
    std::string saved_text = saved ? saved : "";
    unsetenv("HOSTNAME");
    {
        DaemonRoot root("webdb_download_enabled 0\n");
        EXPECT_TRUE(is_version_line(qxtest::run_qxd(root, {"-v"}).out));
        qxtest::Process proc;
        ASSERT_TRUE(proc.start(qxtest::qxd_foreground(root)));
        EXPECT_TRUE(qxtest::wait_for_start(proc, root));
        EXPECT_TRUE(proc.signal(SIGTERM));
        EXPECT_TRUE(proc.wait_exit());
    }
    {
        DaemonRoot root("webdb_download_enabled 0\n");
        qxtest::ProcessOptions options = qxtest::qxd_foreground(root);
        options.env.clear();
        options.inherit_env = false;
        qxtest::Process proc;
        ASSERT_TRUE(proc.start(options));
        auto start = std::chrono::steady_clock::now();
        ::testing::AssertionResult started = qxtest::wait_for_start(proc, root);
        EXPECT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("Environment variable HOSTNAME not set."), std::string::npos)
            << started.message();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(qxtest::kEventWait / 2));
    }
    if (saved)
        setenv("HOSTNAME", saved_text.c_str(), 1);
}

TEST(StartupForeground, UnknownUserEndsTheWorker)
{
    DaemonRoot root;
    RunResult r = qxtest::run_qxd(root, {"-n", "-u", "qxtest-no-such-user"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "Could not find user 'qxtest-no-such-user'\n");
    EXPECT_FALSE(qxtest::file_exists(root.log("message")));
}

// ---- Daemon: launcher, watchdog and worker ----

TEST(StartupDaemon, WorkerRunsAsNobodyWithTwoCapabilities)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root;
    QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"})) << daemon.error();

    // The pid file holds the watchdog's id, in decimal, without a newline.
    EXPECT_EQ(qxtest::read_file(root.pid_file()), std::to_string(daemon.watchdog()));
    struct stat st {};
    ASSERT_EQ(stat(root.pid_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(qxtest::proc_status_field(daemon.watchdog(), "Uid"), "0\t0\t0\t0");

    pid_t worker = daemon.worker();
    ASSERT_GT(worker, 0);
    struct Field {
        const char *name;
        const char *value;
    };
    const Field fields[] = {
        {"Uid", "65534\t65534\t65534\t65534"},
        {"Gid", "65534\t65534\t65534\t65534"},
        {"Groups", ""},
        {"CapPrm", "0000000000003000"},
        {"CapEff", "0000000000003000"},
        {"CapInh", "0000000000000000"},
    };
    for (const Field &f : fields)
        EXPECT_EQ(qxtest::proc_status_field(worker, f.name), f.value) << f.name;
}

TEST(StartupDaemon, SigtermStopsWorkerInOrderThenWatchdog)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root;
    QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"})) << daemon.error();
    pid_t worker = daemon.worker();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(daemon.watchdog(), SIGTERM), 0);
    EXPECT_TRUE(daemon.wait_gone(worker)) << root.collect();
    EXPECT_FALSE(qxtest::pid_alive(daemon.watchdog()));
    EXPECT_TRUE(qxtest::pids_with_cwd(root.bin()).empty());
    EXPECT_TRUE(has_in_order(qxtest::read_file(root.log("message")), SHUTDOWN_LINES)) << root.collect();
}

TEST(StartupDaemon, KilledWorkerIsReplacedByTheWatchdog)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root;
    QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"})) << daemon.error();
    pid_t first = daemon.worker();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    pid_t second = -1;
    ASSERT_TRUE(qxtest::wait_until(
        [&] {
            second = daemon.worker(0);
            return second > 0 && second != first;
        }))
        << root.collect();
    EXPECT_TRUE(qxtest::pid_alive(daemon.watchdog()));
    EXPECT_EQ(qxtest::proc_status_field(second, "Uid"), "65534\t65534\t65534\t65534");
    // The new worker loads on its own: a second start-up line appears.
    EXPECT_TRUE(qxtest::wait_until(
        [&] {
            std::string m = qxtest::read_file(root.log("message"));
            size_t first_line = m.find("Configuration Manager started successfully.");
            return first_line != std::string::npos &&
                   m.find("Configuration Manager started successfully.", first_line + 1) != std::string::npos;
        }))
        << root.collect();
}

TEST(StartupDaemon, SignalsReachTheWorkerThroughTheWatchdog)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root("ipfque_threads 64\nethernet_device eth1\n");
    QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"})) << daemon.error();
    pid_t worker = daemon.worker();
    ASSERT_GT(worker, 0);

    // SIGHUP changes nothing: same worker, no reload, no rotation.
    ASSERT_EQ(kill(daemon.watchdog(), SIGHUP), 0);

    // SIGUSR2: a reload in the same worker with a fresh dump. Start-up-only settings changed in
    // the file keep their first values.
    root.write_conf("ipfque_threads 32\nethernet_device eth2\n");
    std::string before = qxtest::read_file(root.dump_file());
    ASSERT_EQ(kill(daemon.watchdog(), SIGUSR2), 0);
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "Signal to reload database set.  Scheduling reload."))
        << root.collect();
    // The dump is rewritten in place: wait for the new one to be whole.
    std::string dump;
    ASSERT_TRUE(qxtest::wait_until([&] {
        dump = qxtest::read_file(root.dump_file());
        return dump != before && dump.find("# Module Configuration Dump Complete: ") != std::string::npos;
    })) << root.collect();
    EXPECT_NE(qxtest::module_dump_block(dump, "ipfque").find("ipfque_threads 64\n"), std::string::npos) << dump;
    EXPECT_EQ(qxtest::module_dump_block(dump, "device"), "ethernet_device eth1\ndevice_thread_stacksize 2097152\n");
    EXPECT_EQ(daemon.worker(), worker);
    EXPECT_FALSE(qxtest::file_exists(root.log("message") + ".0")) << "SIGHUP must not rotate";

    // SIGUSR1 rotates the diagnostic logs: the old message log moves to .0.
    ASSERT_EQ(kill(daemon.watchdog(), SIGUSR1), 0);
    EXPECT_TRUE(qxtest::wait_for_text(root.log("message") + ".0", "Configuration Manager started successfully."))
        << root.collect();
    EXPECT_EQ(daemon.worker(), worker);
    EXPECT_TRUE(qxtest::pid_alive(worker));
}

TEST(StartupDaemon, PidFileLinkIsNotFollowed)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root;
    std::string target = root.file("precious");
    qxtest::write_file(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), root.pid_file().c_str()), 0);
    QxdDaemon daemon(root);
    RunResult launcher = qxtest::run_qxd(root, {"-u", "nobody"});
    EXPECT_EQ(launcher.exit_code(), 0);
    EXPECT_TRUE(qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
        << root.collect();
    EXPECT_EQ(qxtest::read_file(target), "keep me");
    EXPECT_EQ(qxtest::pids_with_cwd(root.bin()).size(), 2u) << "watchdog and worker run on";
}

TEST(StartupDaemon, RestartOfAKilledWorkerReachesSyslog)
{
    SKIP_UNLESS_ROOT();
    DaemonRoot root;
    // A syslog socket of the test's own, seen as /dev/log by the daemon only: it runs in a mount
    // namespace with a private /dev.
    qxtest::SyslogCatcher catcher(root.file("log.sock"));
    ASSERT_TRUE(catcher.ok());
    std::string received;
    auto drain = [&] {
        for (std::string d = catcher.next(); !d.empty(); d = catcher.next())
            received.append(d).push_back('\n');
    };
    qxtest::ProcessOptions plain;
    plain.program = qxtest::qxd_program();
    plain.args = {"-u", "nobody"};
    plain.env = {"HOSTNAME=qxtest"};
    plain.cwd = root.bin();
    plain.stdout_path = root.out_file();
    plain.stderr_path = root.err_file();
    qxtest::ProcessOptions options = qxtest::private_dev_log(plain, root.path(), catcher.path());
    qxtest::Process launcher;
    QxdDaemon cleanup(root);
    ASSERT_TRUE(launcher.start(options));
    int status = -1;
    ASSERT_TRUE(launcher.wait_exit(qxtest::kEventWait, &status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Only a refused namespace or device set-up is a reason to skip; a failing qxd is not.
        std::string err = qxtest::read_file(root.err_file());
        bool setup_refused = false;
        for (const char *tool : {"unshare:", "mount:", "mkdir:", "ln:"})
            setup_refused = setup_refused || err.find(tool) != std::string::npos;
        ASSERT_TRUE(setup_refused) << qxtest::describe_status(status) << "\n" << root.collect();
        GTEST_SKIP() << "no private mount namespace here: " << err;
    }
    ASSERT_TRUE(qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
        << root.collect();
    pid_t watchdog = qxtest::read_pid_file(root.pid_file());
    ASSERT_GT(watchdog, 0);
    std::vector<pid_t> workers = qxtest::child_pids(watchdog);
    ASSERT_EQ(workers.size(), 1u);
    // The second worker ends soon after its start, so it is replaced only after a pause of at
    // least a second; the line about its death comes at once, before that pause. (The first may
    // have lived past the quick-death window on a slow machine and be replaced at once.)
    const std::string died = "Child died with signal 9 - restarting";
    for (size_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kill(workers.back(), SIGKILL), 0);
        bool replaced = false;
        EXPECT_TRUE(qxtest::wait_until(
            [&] {
                drain();
                if (count_of(received, died) < round)
                    return false;
                replaced = !qxtest::child_pids(watchdog).empty();
                return true;
            }))
            << received;
        if (round == 2) {
            EXPECT_FALSE(replaced) << "the line came only after the restart pause";
        }
        pid_t next = next_worker(watchdog, workers.back(), qxtest::kEventWait);
        ASSERT_GT(next, 0) << root.collect();
        workers.push_back(next);
    }
}

TEST(StartupDaemon, RestartPausesStillDoubleUnderASignalStream)
{
    SKIP_UNLESS_ROOT();
    // Only root may read the configuration file: the launcher, still root, finds it, and every
    // worker, running as nobody, fails its load at once. A worker whose failed load took as long
    // as the quick-end time (a busy machine under the sanitizers) would end the pacing instead.
    DaemonRoot root;
    ASSERT_EQ(chmod(root.conf().c_str(), 0600), 0);
    QxdDaemon cleanup(root);
    RunResult launcher = qxtest::run_qxd(root, {"-u", "nobody"});
    ASSERT_EQ(launcher.exit_code(), 0) << root.collect();
    pid_t watchdog = qxtest::read_pid_file(root.pid_file());
    ASSERT_GT(watchdog, 0);

    // Twenty log rotations a second asked of the watchdog, which passes them on.
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        while (streaming.load()) {
            kill(watchdog, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Each worker's start is the kernel's record of its fork: a test starved of the processor
    // for a while would otherwise see an end and the next start late or together.
    struct Worker {
        pid_t pid;
        double started;  // seconds since boot
        bool gone;
    };
    std::vector<Worker> seen;
    // Pauses of 1, 2, 4 and 8 seconds lie between the ends and starts of the first five workers.
    const size_t kWorkers = 5;
    bool observed = qxtest::wait_until([&] {
        std::vector<pid_t> now = qxtest::child_pids(watchdog);
        for (Worker &w : seen) {
            if (!w.gone && std::find(now.begin(), now.end(), w.pid) == now.end())
                w.gone = true;
        }
        for (pid_t pid : now) {
            bool known = std::any_of(seen.begin(), seen.end(), [&](const Worker &w) { return w.pid == pid; });
            if (known)
                continue;
            // A worker that ended between the listing and the read has no start left to read:
            // it counts as one the test missed.
            double started = qxtest::proc_start_seconds(pid);
            if (started >= 0.0)
                seen.push_back(Worker{pid, started, false});
        }
        return seen.size() >= kWorkers && seen[kWorkers - 1].gone;
    });
    streaming.store(false);
    stream.join();
    ASSERT_TRUE(observed) << seen.size() << " workers seen\n" << root.collect();
    // A worker's life and the time to reap it come on top of the pause, so the starts lie at
    // least the pause apart; one the test missed only widens the gap. The start times are whole
    // clock ticks.
    const double kTick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (size_t i = 0; i + 1 < kWorkers; i++) {
        ASSERT_GE(seen[i].started, 0.0) << "worker " << i + 1;
        ASSERT_GE(seen[i + 1].started, 0.0) << "worker " << i + 2;
        double pause = static_cast<double>(1u << i);
        EXPECT_GE(seen[i + 1].started - seen[i].started, pause - kTick) << "pause after worker " << i + 1;
    }

    // The watchdog now waits sixteen seconds; a stop ends it at once.
    ASSERT_EQ(kill(watchdog, SIGTERM), 0);
    EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::pids_with_cwd(root.bin()).empty(); }, 8))
        << root.collect();
}

TEST(StartupDaemon, WorkerThatNeverLoadsIsRestartedAndSigtermStillEndsAll)
{
    SKIP_UNLESS_ROOT();
    // The message log's directory does not exist: without -n (silent mode) the first load fails,
    // so every worker ends after its failed start-up.
    DaemonRoot root("log_message_filename ../no-such-dir/qxd_message.log\n");
    QxdDaemon cleanup(root);
    RunResult launcher = qxtest::run_qxd(root, {"-u", "nobody"});
    ASSERT_EQ(launcher.exit_code(), 0) << root.collect();
    pid_t watchdog = qxtest::read_pid_file(root.pid_file());
    ASSERT_GT(watchdog, 0);

    // Two different workers seen: the first ended and the watchdog started another.
    std::vector<pid_t> seen;
    ASSERT_TRUE(qxtest::wait_until(
        [&] {
            for (pid_t pid : qxtest::child_pids(watchdog)) {
                if (std::find(seen.begin(), seen.end(), pid) == seen.end())
                    seen.push_back(pid);
            }
            return seen.size() >= 2;
        }))
        << root.collect();
    EXPECT_TRUE(qxtest::pid_alive(watchdog));
    EXPECT_FALSE(qxtest::file_exists(root.log("message")));

    // A stop during a restart pause, or while a worker starts, ends the watchdog and its worker.
    ASSERT_EQ(kill(watchdog, SIGTERM), 0);
    EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::pids_with_cwd(root.bin()).empty(); }))
        << root.collect();
}

TEST(StartupDaemon, SignalsPassedOnWhileAWorkerStartsAreHandledNotFatal)
{
    SKIP_UNLESS_ROOT();
    std::string lib;
    QX_FAKETIME_OR_SKIP(lib);
    // The watchdog paces workers that end soon after their start. Its clock is moved on before
    // every kill, so each worker counts as long-lived and is replaced at once.
    // The message log must not rotate under the counts below.
    DaemonRoot root("log_message_max_size 1000000000\n");
    std::string stamp = root.file("faketime");
    qxtest::faketime_set(stamp, "+0");
    QxdDaemon daemon(root);
    ASSERT_TRUE(daemon.start({"-u", "nobody"}, qxtest::faketime_env(lib, stamp, true))) << daemon.error();
    pid_t worker = daemon.worker();
    ASSERT_GT(worker, 0);

    size_t starts = 1;
    size_t reloads = 0;
    for (int round = 1; round <= 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int sig = round % 2 == 1 ? SIGUSR2 : SIGHUP;
        qxtest::faketime_set(stamp, "+" + std::to_string(round * 11));
        ASSERT_EQ(kill(worker, SIGKILL), 0);
        // Passed on at once, so it reaches the new worker while that one is still starting.
        pid_t fresh = next_worker(daemon.watchdog(), worker, qxtest::kEventWait);
        ASSERT_GT(fresh, 0) << root.collect();
        ASSERT_EQ(kill(daemon.watchdog(), sig), 0);
        starts++;
        if (sig == SIGUSR2)
            reloads++;
        // Started, and for SIGUSR2 loaded once more, by this very worker: nothing ended it. (A
        // reload asked for before the logs exist loses its "Scheduling reload." line, not the load.)
        ASSERT_TRUE(qxtest::wait_until(
            [&] {
                std::string m = qxtest::read_file(root.log("message"));
                return count_of(m, STARTED) >= starts && count_of(m, LOADED) >= starts + reloads;
            }))
            << root.collect();
        ASSERT_EQ(qxtest::child_pids(daemon.watchdog()), std::vector<pid_t>{fresh}) << root.collect();
        worker = fresh;
    }
    std::string message = qxtest::read_file(root.log("message"));
    EXPECT_EQ(count_of(message, STARTED), starts);
    EXPECT_EQ(count_of(message, LOADED), starts + reloads);
}

// ---- The run command of the README ----

// Runs scripts/run.sh --no-install with the build step standing in for cmake (it points the
// build's program at this build's qxd), in a build directory inside a temporary directory: the
// script lays out the runtime root there and starts qxd -n from its bin/.
TEST(StartupRunScript, LaysOutTheRuntimeRootAndStartsTheDaemon)
{
    qxtest::TempDir tmp;
    // The worker (nobody when run as root) must reach the runtime root inside the directory.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    std::string fakebin = tmp.file("fakebin");
    ASSERT_EQ(mkdir(fakebin.c_str(), 0755), 0);
    qxtest::write_file(fakebin + "/cmake",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = --build ]; then mkdir -p \"$2/qxd\" && ln -sfn \"$QXTEST_QXD\" \"$2/qxd/qxd\"; fi\n"
                       "exit 0\n");
    ASSERT_EQ(chmod((fakebin + "/cmake").c_str(), 0755), 0);

    // The script takes its build directory relative to the checkout.
    std::string source = std::filesystem::canonical(QX_SOURCE_DIR).string();
    std::string up;
    for (char c : source) {
        if (c == '/')
            up += "../";
    }
    std::string build = up + tmp.path().substr(1) + "/build";
    std::string run_root = tmp.file("build/run-root");

    qxtest::ProcessOptions options;
    options.program = "bash";
    options.args = {source + "/scripts/run.sh", "--no-install"};
    options.env = {"PATH=" + fakebin + ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
                   "QX_BUILD_DIR=" + build, "QXTEST_QXD=" + qxtest::qxd_program(), "HOSTNAME=qxtest"};
    options.inherit_env = false;
    options.stdout_path = tmp.file("run.stdout");
    options.stderr_path = tmp.file("run.stderr");
    auto collect = [&] {
        std::string text = qxtest::read_file(tmp.file("run.stdout")) + qxtest::read_file(tmp.file("run.stderr"));
        std::string message = run_root + "/logs/qxd_message.log";
        return qxtest::file_exists(message) ? text + qxtest::read_file(message) : text;
    };
    // The sample root listens on fixed ports: the daemon runs in a network namespace of its own,
    // so another daemon on those ports cannot make it fail.
    auto r = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        qxtest::Process script;
        if (!script.start(options)) {
            checks.expect(false, "run.sh starts");
            return checks.status();
        }
        bool up = qxtest::wait_for_text(run_root + "/logs/qxd_message.log", "Configuration Manager started successfully.");
        checks.expect(up, "started\n" + collect());
        for (const char *path : {"bin/qxd", "etc/qxd.conf", "etc/qxd-snmp.conf", "etc/protocols/protocols.xml",
                                 "var/lib/qxd", "var/lib/lists"})
            checks.expect(qxtest::file_exists(run_root + "/" + path), path);
        std::string message = qxtest::read_file(run_root + "/logs/qxd_message.log");
        checks.expect(message.find("Configuration data loaded from file (../etc/qxd.conf) in ") != std::string::npos,
                      "loaded\n" + message);
        checks.expect(qxtest::file_exists(run_root + "/var/run/qxd.qxd.conf"), "module dump written");
        // Proxies open as many ICAP connections as announced: the sample announces its 16 workers.
        std::string icap = qxtest::module_dump_block(qxtest::read_file(run_root + "/var/run/qxd.qxd.conf"), "icapsvr");
        checks.expect(icap.rfind("icap_max_connections 16\n", 0) == 0, "icap_max_connections\n" + icap);
        // The script hands its process over to qxd, which runs in the foreground from bin/.
        checks.expect_eq(qxtest::read_file(run_root + "/var/run/qxd.pid"), std::to_string(script.pid()), "pid file");
        checks.expect(script.running(), "qxd runs");

        // Ctrl-C stops it in order.
        int status = -1;
        checks.expect(script.signal(SIGINT) && script.wait_exit(qxtest::kEventWait, &status), "stops\n" + collect());
        checks.expect_eq(qxtest::describe_status(status), std::string("exit 0"), "exit status\n" + collect());
        checks.expect(has_in_order(qxtest::read_file(run_root + "/logs/qxd_message.log"), SHUTDOWN_LINES),
                      "shutdown lines\n" + collect());
        // A root that has never run has nothing to complain about: what it has not saved yet is
        // noted in the message log, not written as errors (read once the logs are closed).
        checks.expect_eq(qxtest::read_file(run_root + "/logs/qxd_error.log"), std::string(), "error log\n" + collect());
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

// ---- Watchdog restart pacing ----

TEST(StartupWatchdog, RestartPauseGrowsOnlyForWorkersThatEndEarly)
{
    struct Step {
        time_t lifetime;
        unsigned pause;
        unsigned next;
    };
    const Step steps[] = {
        {0, 1, 2},      {3, 2, 4},      {9, 4, 8},    {1, 8, 16}, {1, 16, 32}, {1, 32, 60},
        {1, 60, 60},    {1, 60, 60},    // capped
        {10, 0, 1},     // a worker that ran long enough is restarted at once
        {2, 1, 2},      {3600, 0, 1},
    };
    unsigned next = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.lifetime);
        EXPECT_EQ(main_restart_pause(s.lifetime, &next), s.pause);
        EXPECT_EQ(next, s.next);
    }
    unsigned zero = 0;
    EXPECT_EQ(main_restart_pause(0, &zero), 1u);
}

// ---- A worker's failed start-up ----

namespace {

std::atomic<int> g_pause_signals{0};

void count_pause_signal(int)
{
    g_pause_signals.fetch_add(1);
}

}  // namespace

TEST(StartupWorker, FailedStartPauseLastsItsSecondUnderASignalStream)
{
    // A worker whose start-up failed keeps its pause while rotations arrive every few
    // milliseconds: they wake the wait (no restart of the call) but do not end it.
    struct sigaction counting {}, saved {};
    counting.sa_handler = count_pause_signal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &saved), 0);
    g_pause_signals.store(0);
    const pthread_t self = pthread_self();
    std::atomic<bool> pausing{true};
    std::thread stream([&] {
        while (pausing.load()) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto started = std::chrono::steady_clock::now();
    init_failed_start_pause();
    auto waited = std::chrono::steady_clock::now() - started;
    pausing.store(false);
    stream.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_GE(waited, std::chrono::seconds(1)) << g_pause_signals.load() << " signals";
}

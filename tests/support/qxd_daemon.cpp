#include "qxd_daemon.h"
#include "snmptest.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>

#include "fake_admin.h"
#include "process.h"
#include "sockets.h"

namespace qxtest {

namespace {

constexpr uid_t QXTEST_NOBODY = 65534;

void give_to_nobody(const std::string &path)
{
    namespace fs = std::filesystem;
    if (chown(path.c_str(), QXTEST_NOBODY, QXTEST_NOBODY) != 0)
        return;
    for (const auto &entry : fs::recursive_directory_iterator(path)) {
        if (chown(entry.path().c_str(), QXTEST_NOBODY, QXTEST_NOBODY) != 0)
            return;
    }
}

// State letter of /proc/<pid>/stat and the parent id; false when the process is gone.
bool proc_stat(pid_t pid, char *state, pid_t *ppid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    std::istringstream rest(text.substr(close + 2));
    long parent = 0;
    rest >> *state >> parent;
    *ppid = static_cast<pid_t>(parent);
    return true;
}

// Every living process for which keep(pid, parent pid) holds, in ascending order.
std::vector<pid_t> living_pids(const std::function<bool(pid_t, pid_t)> &keep)
{
    std::vector<pid_t> out;
    DIR *dir = opendir("/proc");
    if (!dir)
        return out;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char state = 0;
        pid_t ppid = 0;
        if (proc_stat(static_cast<pid_t>(pid), &state, &ppid) && state != 'Z' && state != 'X' &&
            keep(static_cast<pid_t>(pid), ppid))
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string qxd_program()
{
    return QX_BINARY_DIR "/qxd/qxd";
}

std::string qxd_reply_program()
{
    return QX_BINARY_DIR "/tests/harness/qxd_reply";
}

ProcessOptions qxd_foreground(const DaemonRoot &root, const std::string &program)
{
    ProcessOptions options;
    options.program = program;
    options.args = {"-n"};
    options.cwd = root.bin();
    options.env = {kTestHostname};
    options.stdout_path = root.out_file();
    options.stderr_path = root.err_file();
    return options;
}

ProcessOptions qxd_foreground_snmp(const DaemonRoot &root, const std::string &snmp_dir, int port)
{
    if (port > 0) {
        write_snmp_agent_conf(snmp_dir, "qxd-snmp", port);
        chmod((snmp_dir + "/qxd-snmp.conf").c_str(), 0644);
    }
    ProcessOptions options = qxd_foreground(root);
    options.env.push_back("SNMPCONFPATH=" + snmp_dir);
    options.env.push_back("SNMP_PERSISTENT_DIR=" + snmp_dir);
    return options;
}

DaemonRoot::DaemonRoot(const std::string &conf)
{
    write_conf(conf);
    // Every load needs a source for the request allow list: a cached answer allowing 127.0.0.1
    // (the sample root's seed). Tests that need a root without it remove the file.
    std::filesystem::create_directories(file("var/lib/qxd/config"));
    write_file(file("var/lib/qxd/config/requestallowip.cache"), webdb_answer({WebdbRow{std::string("127.0.0.1")}}));
    // The group tables have no rows: every load succeeds without groups.
    for (const char *api : {"groups", "grouprestriction", "grouppolicy", "timesegment"})
        write_file(file(std::string("var/lib/qxd/config/") + api + ".cache"), webdb_answer({}));
    // No accounts and no memberships; the accounts' answer is kept private like the daemon's own.
    for (const char *api : {"userlogin_defaults", "userlogin", "usergroup"})
        write_file(file(std::string("var/lib/qxd/config/") + api + ".cache"), webdb_answer({}));
    chmod(file("var/lib/qxd/config/userlogin.cache").c_str(), 0600);
    // The deny pages: one enabled default page with its default rule, no enabled protocol, and
    // the protocol definitions the pages' templates come from (the sample root's seeds).
    write_file(file("var/lib/qxd/config/denypages.cache"), webdb_answer({kFakeAdminSeedDenyPage}));
    write_file(file("var/lib/qxd/config/dprules.cache"), webdb_answer({kFakeAdminSeedDenyRule}));
    write_file(file("var/lib/qxd/config/protocols_enabled.cache"), webdb_answer({}));
    // The list downloads and the client-filter brands have no rows, and the list files every load
    // needs are there: the top-level domains of the test hosts, and empty protocol lists (every URL
    // then gets 303).
    for (const char *api : {"categoryurllist", "overridelist", "listmanager_suggestlist", "searchkeywords", "listmanager_system", "policylists", "policylistentries", "policylocallists", "auxlist_entries", "auxlists", "disablelist", "custommappings", "categorymapping", "ipv4_in_ipv6_prefix",
                             "vantordefaultsettings", "vantorbrandsettings"})
        write_file(file(std::string("var/lib/qxd/config/") + api + ".cache"), webdb_answer({}));
    std::filesystem::create_directories(file("var/lib/lists"));
    write_file(file("var/lib/lists/tld.dat"), "com 0\nnet 0\norg 0\ntest 0\n");
    for (const char *list : {"bvnextlist", "suggestlist", "masterlist", "preemptivelist", "protocollist",
                             "protocolbvnlist"})
        write_file(file(std::string("var/lib/lists/") + list + ".dat"), "");
    // The embedded-URL rules are required while the feature is on; the "deny" list has no rows.
    write_file(file("var/lib/lists/embeddedurllist.dat"), "");
    write_file(file("var/lib/qxd/config/listmanager_deny.cache"), webdb_answer({}));
    std::filesystem::create_directories(file("etc/protocols"));
    std::filesystem::copy_file(QX_SOURCE_DIR "/runtime/etc/protocols/protocols.xml", file("etc/protocols/protocols.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    if (geteuid() == 0) {
        chmod(path().c_str(), 0755);
        give_to_nobody(file("logs"));
        give_to_nobody(file("var"));
    }
}

void DaemonRoot::write_conf(const std::string &text) const
{
    // The remote-administration listener is always opened; on its default port daemons of tests
    // running side by side would wait for each other's port.
    auto has_key = [&text](const std::string &key) {
        return text.rfind(key + " ", 0) == 0 || text.find("\n" + key + " ") != std::string::npos;
    };
    std::string out = text + (text.empty() || text.back() == '\n' ? "" : "\n");
    if (!has_key("request_protocol"))
        out += "request_protocol remoteadmin:" + std::to_string(free_tcp_port()) + "\n";
    // Every load needs both deny page settings.
    if (!has_key("deny_page_http"))
        out += "deny_page_http " + std::string(kSeedDenyPageHttp) + "\n";
    if (!has_key("deny_page_https"))
        out += "deny_page_https " + std::string(kSeedDenyPageHttps) + "\n";
    write_conf_exact(out);
}

void DaemonRoot::write_conf_exact(const std::string &text) const
{
    write_file(conf(), text);
}

int free_tcp_port()
{
    return free_port();
}

size_t DaemonRoot::loads_ended() const
{
    return count_text(log("message"), "Configuration data loaded from file") +
           count_text(log("error"), "Error loading configuration");
}

std::string DaemonRoot::snmp_dir() const
{
    std::string dir = file("var/snmp");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    return dir;
}

std::string DaemonRoot::collect() const
{
    std::string out;
    for (const char *type : {"message", "error", "debug"}) {
        std::string path = log(type);
        if (file_exists(path))
            out += "---- " + path + "\n" + read_file(path);
    }
    for (const std::string &path : {out_file(), err_file()}) {
        if (file_exists(path))
            out += "---- " + path + "\n" + read_file(path);
    }
    return out;
}

int RunResult::exit_code() const
{
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> with_test_hostname(std::vector<std::string> env)
{
    for (const std::string &entry : env) {
        if (entry.rfind("HOSTNAME=", 0) == 0)
            return env;
    }
    env.push_back(kTestHostname);
    return env;
}

::testing::AssertionResult wait_for_start(Process &proc, const DaemonRoot &root, const std::string &line,
                                          size_t times)
{
    bool ended = false;
    auto written = [&] { return count_text(root.log("message"), line) >= times; };
    wait_until([&] {
        // Looked at before the log: a daemon that wrote the line and then ended has started.
        ended = !proc.running();
        return ended || written();
    });
    if (written())
        return ::testing::AssertionSuccess();
    if (ended)
        return ::testing::AssertionFailure() << "qxd ended (" << describe_status(proc.status())
                                             << ") before \"" << line << "\"; its standard error:\n"
                                             << read_file(root.err_file()) << root.collect();
    return ::testing::AssertionFailure() << "no \"" << line << "\"\n" << root.collect();
}

RunResult run_qxd(const DaemonRoot &root, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  bool inherit_env, int seconds)
{
    RunResult result;
    Process proc;
    ProcessOptions options;
    options.program = qxd_program();
    options.args = args;
    options.cwd = root.bin();
    options.env = inherit_env ? with_test_hostname(env) : env;
    options.inherit_env = inherit_env;
    options.stdout_path = root.out_file();
    options.stderr_path = root.err_file();
    if (!proc.start(options))
        return result;
    result.ended = proc.wait_exit(seconds, &result.status);
    if (!result.ended)
        proc.stop();
    result.out = read_file(root.out_file());
    result.err = read_file(root.err_file());
    return result;
}

bool pid_alive(pid_t pid)
{
    char state = 0;
    pid_t ppid = 0;
    return pid > 0 && proc_stat(pid, &state, &ppid) && state != 'Z' && state != 'X';
}

std::vector<pid_t> child_pids(pid_t parent)
{
    return living_pids([parent](pid_t, pid_t ppid) { return ppid == parent; });
}

std::vector<pid_t> pids_with_cwd(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::path wanted = std::filesystem::canonical(dir, ec);
    if (ec)
        return {};
    return living_pids([&](pid_t pid, pid_t) {
        std::error_code link_ec;
        std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", link_ec);
        return !link_ec && cwd == wanted;
    });
}

double proc_start_seconds(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return -1;
    // The start time is the twentieth field after the name: state, parent, ... starttime.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 20 && (rest >> field); i++) {
    }
    if (!rest)
        return -1;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0)
        return -1;
    return static_cast<double>(strtoull(field.c_str(), nullptr, 10)) / static_cast<double>(ticks_per_second);
}

std::string proc_status_field(pid_t pid, const std::string &name)
{
    for (const std::string &line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, name.size() + 1, name + ":") != 0)
            continue;
        std::string value = line.substr(name.size() + 1);
        size_t first = value.find_first_not_of(" \t");
        if (first == std::string::npos)
            return std::string();
        size_t last = value.find_last_not_of(" \t");
        return value.substr(first, last - first + 1);
    }
    return std::string();
}

QxdDaemon::~QxdDaemon()
{
    // The watchdog first, so that it cannot start a new worker meanwhile.
    if (watchdog_ > 0)
        kill(watchdog_, SIGKILL);
    std::vector<pid_t> left = pids_with_cwd(root_.bin());
    for (pid_t pid : left)
        kill(pid, SIGKILL);
    wait_until([&] { return pids_with_cwd(root_.bin()).empty(); });
}

bool QxdDaemon::start(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    RunResult launcher = run_qxd(root_, args, env);
    if (launcher.exit_code() != 0) {
        error_ = "launcher: " + describe_status(launcher.status) + "\n" + root_.collect();
        return false;
    }
    if (!wait_until([&] { return read_pid_file(root_.pid_file()) > 0; })) {
        error_ = "no pid file\n" + root_.collect();
        return false;
    }
    watchdog_ = read_pid_file(root_.pid_file());
    // A step back of the wall clock rotates the logs (a test's libfaketime shows the program the
    // real time for a moment now and then), so the line may already sit in a rotated file. A
    // watchdog that ends first fails the wait at once.
    auto started = [&] {
        for (const char *suffix : {"", ".0", ".1", ".2", ".3", ".4"}) {
            if (file_contains(root_.log("message") + suffix, "Configuration Manager started successfully."))
                return true;
        }
        return false;
    };
    bool gone = false;
    if (!wait_until([&] {
            gone = !pid_alive(watchdog_);
            return gone || started();
        }) ||
        !started()) {
        error_ = std::string(gone ? "the daemon ended before its start" : "the worker did not start") + "\n" +
                 root_.collect();
        return false;
    }
    return true;
}

pid_t QxdDaemon::worker(int seconds) const
{
    pid_t found = -1;
    wait_until(
        [&] {
            std::vector<pid_t> children = child_pids(watchdog_);
            found = children.empty() ? -1 : children.front();
            return found > 0;
        },
        seconds);
    return found;
}

bool QxdDaemon::wait_gone(pid_t worker, int seconds) const
{
    return wait_until([&] { return !pid_alive(watchdog_) && !pid_alive(worker); }, seconds);
}

RunResult self_test_qxd(const DaemonRoot &root)
{
    return run_qxd(root, {"-t"}, {"HOSTNAME=qxtest", "PATH=/usr/bin:/bin"}, false);
}

}  // namespace qxtest

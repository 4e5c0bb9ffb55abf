/*
 * Runs one squid process for a test from files generated in a temporary directory. start() picks a
 * port and a unique service name, writes the hosts file and configuration, launches squid and
 * waits until the port accepts. stop() runs a second squid command with the same name and
 * configuration to end the first, and falls back to SIGKILL. Both commands are built by
 * as_peer_user(), so they share account, directory and service name; start() has to set the name
 * and account before calling it.
 */
#include "squid_peer.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "qxd_daemon.h"
#include "sockets.h"

namespace qxtest {

namespace {

// stop() waits up to three times with this limit, so it can take about 30 seconds.
constexpr int SQUID_PEER_STOP_SECONDS = 10;

// Squid takes only letters and digits; the process id keeps test programs apart, the counter
// the peers of one program.
std::string squid_peer_unique_name()
{
    // The increment comes first, so process 812 names its peers qxtest812n1, qxtest812n2 and so
    // on; the atomic keeps threads from drawing the same number.
    static std::atomic<unsigned> counter{0};
    return "qxtest" + std::to_string(getpid()) + "n" + std::to_string(++counter);
}

bool port_accepts(int port)
{
    int fd = ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace

SquidPeer::~SquidPeer()
{
    if (process_.running())
        stop();
}

std::string SquidPeer::program()
{
    for (const char *path : {"/usr/sbin/squid", "/usr/bin/squid"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// A test running as root runs squid as an unprivileged user, in a directory that user owns.
ProcessOptions SquidPeer::as_peer_user(const std::vector<std::string> &args) const
{
    ProcessOptions options;
    options.cwd = dir_.path();
    options.stdout_path = dir_.file("squid.stdout");
    options.stderr_path = dir_.file("squid.stderr");
    if (geteuid() == 0) {
        // setpriv replaces itself with the program named last in its arguments, so squid's own
        // arguments can simply be appended below.
        options.program = "setpriv";
        options.args = {"--reuid=" + std::to_string(user_), "--regid=" + std::to_string(user_), "--clear-groups",
                        program()};
    } else {
        options.program = program();
    }
    options.args.insert(options.args.end(), {"-n", service_name_});
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

bool SquidPeer::start(const SquidPeerOptions &options)
{
    if (program().empty()) {
        error_ = "squid is not installed";
        return false;
    }
    port_ = free_tcp_port();
    // Each start() takes a new name, and the segment clean-up looks only for the current one, so
    // an earlier run must be stopped first.
    service_name_ = squid_peer_unique_name();
    user_ = options.user;
    const std::string d = dir_.path();
    write_file(dir_.file("hosts"), options.hosts + "\n");
    std::string text = "http_port 127.0.0.1:" + std::to_string(port_) + "\n" +
                       "pid_filename " + d + "/" + service_name_ + ".pid\n" +
                       "cache_log " + d + "/cache.log\n" +
                       "access_log stdio:" + d + "/access.log\n" +
                       "coredump_dir " + d + "\n" +
                       "cache deny all\n"
                       "cache_mem 8 MB\n"
                       "shutdown_lifetime 0 seconds\n"
                       "pinger_enable off\n"
                       "netdb_filename none\n"
                       "visible_hostname qxtest\n"
                       "hosts_file " + d + "/hosts\n"
                       "http_access allow localhost\n"
                       "http_access deny all\n";
    if (options.icap_port > 0) {
        // bypass=off: a request fails rather than passing unchecked while the service is down.
        text += "icap_enable on\n"
                "adaptation_send_client_ip on\n"
                "icap_service qx reqmod_precache icap://127.0.0.1:" + std::to_string(options.icap_port) +
                "/qx bypass=off\n"
                "adaptation_access qx allow all\n";
    } else {
        text += "url_rewrite_program /usr/bin/socat STDIO TCP:127.0.0.1:" + std::to_string(options.redirector_port) +
                "\n" + "url_rewrite_children " + options.rewrite_children + "\n";
        if (!options.rewrite_extras.empty())
            text += "url_rewrite_extras \"" + options.rewrite_extras + "\"\n";
    }
    write_file(conf(), text);
    if (geteuid() == 0) {
        chmod(d.c_str(), 0755);
        // The unprivileged squid has to create its PID file and logs in this directory, so it must
        // own it.
        for (const std::string &path : {d, dir_.file("hosts"), conf()})
            if (chown(path.c_str(), user_, user_) != 0) {
                error_ = "cannot give " + path + " to user " + std::to_string(user_);
                return false;
            }
    }
    // -N keeps squid in the foreground, so process_ follows squid itself and not a parent that
    // exits.
    if (!process_.start(as_peer_user({"-N", "-f", conf()}))) {
        error_ = "squid did not start";
        return false;
    }
    // An early exit ends the wait at once; the second check turns that, like a timeout, into a
    // failure.
    if (!wait_until([&] { return port_accepts(port_) || !process_.running(); }) || !process_.running()) {
        error_ = "squid is not accepting on its port\n" + collect();
        return false;
    }
    return true;
}

bool SquidPeer::stop()
{
    if (!process_.running()) {
        remove_shared_memory();
        return true;
    }
    Process shutdown;
    ProcessOptions options = as_peer_user({"-k", "shutdown", "-f", conf()});
    // Separate files keep the running squid's output intact for collect().
    options.stdout_path = dir_.file("shutdown.stdout");
    options.stderr_path = dir_.file("shutdown.stderr");
    if (shutdown.start(options))
        shutdown.wait_exit(SQUID_PEER_STOP_SECONDS);
    bool ended = process_.wait_exit(SQUID_PEER_STOP_SECONDS);
    if (!ended) {
        process_.signal(SIGKILL);
        ended = process_.wait_exit(SQUID_PEER_STOP_SECONDS);
    }
    // A squid still running may be using its segments, so they go only after it has ended.
    if (ended)
        remove_shared_memory();
    return ended;
}

// A squid that was killed leaves its segments behind; the unique names would pile up.
void SquidPeer::remove_shared_memory() const
{
    // Before start() has set a name, the prefix would be a bare dash and could match foreign
    // entries.
    if (service_name_.empty())
        return;
    DIR *dir = opendir("/dev/shm");
    if (!dir)
        return;
    // The dash keeps peer n1 from removing the segments of n10: qxtest812n1- is no prefix of
    // qxtest812n10-.
    const std::string prefix = service_name_ + "-";
    while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name).starts_with(prefix))
            unlink(("/dev/shm/" + std::string(entry->d_name)).c_str());
    closedir(dir);
}

std::string SquidPeer::collect() const
{
    std::string out;
    for (const char *name : {"cache.log", "squid.stdout", "squid.stderr", "access.log"})
        out += std::string("---- squid ") + name + "\n" + read_file(dir_.file(name));
    return out;
}

}  // namespace qxtest

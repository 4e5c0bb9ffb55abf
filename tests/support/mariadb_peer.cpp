#include "mariadb_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace qxtest {

namespace {

const char kInstallDb[] = "/usr/bin/mariadb-install-db";
const char kServer[] = "/usr/sbin/mariadbd";
const char kClient[] = "/usr/bin/mariadb";

// Runs a program to its end; true for exit status 0.
bool run(const std::vector<std::string> &argv, const std::string &out, const std::string &err, int seconds)
{
    Process p;
    ProcessOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.stdout_path = out;
    o.stderr_path = err;
    int status = -1;
    return p.start(o) && p.wait_exit(seconds, &status) && describe_status(status) == "exit 0";
}

std::vector<std::string> user_args()
{
    if (geteuid() == 0)
        return {"--user=root"};
    return {};
}

// The build tree's template data directory, made by the first test that needs it (under a lock,
// so parallel tests make it once).
std::string template_dir(std::string *error)
{
    const std::string base = std::string(QX_BINARY_DIR) + "/tests/mariadb";
    const std::string tmpl = base + "/tmpl";
    run({"/bin/mkdir", "-p", base}, "", "", kEventWait);
    int lock = open((base + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0) {
        *error = "cannot open the template lock";
        return "";
    }
    flock(lock, LOCK_EX);
    if (!file_exists(tmpl + "/mysql")) {
        const std::string building = base + "/tmpl.new";
        run({"/bin/rm", "-rf", building}, "", "", kEventWait);
        std::vector<std::string> argv = {kInstallDb, "--no-defaults"};
        for (const std::string &u : user_args())
            argv.push_back(u);
        for (const char *a : {"--auth-root-authentication-method=normal", "--skip-test-db"})
            argv.push_back(a);
        argv.push_back("--datadir=" + building);
        if (!run(argv, base + "/install.out", base + "/install.err", 120) ||
            !run({"/bin/mv", building, tmpl}, "", "", kEventWait))
            *error = "mariadb-install-db failed: " + read_file(base + "/install.err");
    }
    flock(lock, LOCK_UN);
    close(lock);
    return error->empty() ? tmpl : "";
}

}  // namespace

bool mariadb_available(std::string *why)
{
    for (const char *p : {kInstallDb, kServer, kClient}) {
        if (!file_exists(p)) {
            if (why)
                *why = std::string(p) + " is not installed";
            return false;
        }
    }
    return true;
}

std::string MariadbPeer::start(const std::string &address, int port)
{
    std::string error;
    if (data_.empty()) {
        std::string tmpl = template_dir(&error);
        if (tmpl.empty())
            return error;
        data_ = dir_.file("d");
        if (!run({"/bin/cp", "-a", tmpl, data_}, "", "", kEventWait))
            return "cannot copy the template";
    }
    socket_ = data_ + "/s.sock";
    address_ = address;
    port_ = port;
    ProcessOptions o;
    o.program = kServer;
    o.args = {"--no-defaults"};
    for (const std::string &u : user_args())
        o.args.push_back(u);
    for (const std::string &a :
         {"--datadir=" + data_, "--socket=" + socket_, "--pid-file=" + data_ + "/pid",
          "--log-error=" + data_ + "/err.log", "--bind-address=" + address, "--port=" + std::to_string(port),
          std::string("--skip-name-resolve"), std::string("--skip-log-bin"), std::string("--innodb-buffer-pool-size=16M")})
        o.args.push_back(a);
    if (!proc_.start(o))
        return "mariadbd did not start";
    bool up = wait_until(
        [&] {
            if (!proc_.running() || !file_exists(socket_))
                return !proc_.running();
            return run({"/usr/bin/mariadb-admin", "--no-defaults", "-S", socket_, "-uroot", "ping"}, "", "", kEventWait);
        });
    if (!up || !proc_.running())
        return "mariadbd did not come up: " + read_file(data_ + "/err.log");
    return "";
}

void MariadbPeer::stop()
{
    if (proc_.pid() > 0 && proc_.running())
        proc_.stop(10);
}

std::string MariadbPeer::sql(const std::string &statements, bool *ok)
{
    const std::string out = dir_.file("sql.out"), err = dir_.file("sql.err");
    bool good = run({kClient, "--no-defaults", "-S", socket_, "-uroot", "-N", "-B", "-e", statements}, out, err,
                    kEventWait);
    if (ok)
        *ok = good;
    return good ? read_file(out) : read_file(err);
}

}  // namespace qxtest

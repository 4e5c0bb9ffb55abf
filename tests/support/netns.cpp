// Forked children for tests, optionally in a network namespace of their own. The child tells
// the parent how far it got through a pipe: one stage letter, then an optional text.
#include "netns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace qxtest {

const std::vector<std::string> netns_veth_setup = {
    "ip link add d0 type veth peer name d1",
    "ip addr add 192.0.2.7/24 dev d0",
    "ip link set d0 up",
};

const std::vector<std::string> netns_veth_wire_setup = {
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
    "ip link add d0 type veth peer name d1",
    "ip addr add 192.0.2.7/24 dev d0",
    "ip link set d0 up",
    "ip link set d1 up",
    // A veth drops what is sent before both ends report carrier: wait for it (at most 20 s).
    "i=0; until ip link show d0 | grep -q 'state UP' && ip link show d1 | grep -q 'state UP'; do "
    "i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done",
};

namespace {

const char stage_no_namespace = 'N';
const char stage_setup_failed = 'S';
const char stage_body = 'B';

void report(int fd, char stage, const std::string &text)
{
    std::string msg(1, stage);
    msg += text;
    const char *p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_proc_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A plain network namespace needs CAP_SYS_ADMIN; without it, a user namespace in which we are
// root brings the capability along where the kernel allows unprivileged user namespaces.
bool enter_netns(std::string *why)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0)
        return true;
    std::string first = errno_text("unshare(CLONE_NEWNET|CLONE_NEWNS)");
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = first + "; " + errno_text("unshare(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWNS)");
        return false;
    }
    write_proc_file("/proc/self/setgroups", "deny");
    if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *why = first + "; " + errno_text("user namespace id maps");
        return false;
    }
    return true;
}

bool loopback_up(std::string *why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = errno_text("socket");
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        *why = errno_text("bringing lo up");
    close(fd);
    return ok;
}

bool enter_mountns(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        *why = errno_text("unshare(CLONE_NEWNS)");
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = errno_text("making the mounts private");
        return false;
    }
    return true;
}

enum class Namespace { none, net, mount };

// The names of this process's threads other than the calling one.
std::vector<std::string> task_ids()
{
    std::vector<std::string> ids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ids.push_back(entry->d_name);
    closedir(dir);
    return ids;
}

// ThreadSanitizer runs a thread of its own from the process's first thread creation on; it takes
// its allocator's locks across a fork itself, so a fork need not wait for it (it never ends).
// Made at start-up, before any test thread, it is the only other thread then.
#if defined(__SANITIZE_THREAD__)
const std::vector<std::string> runtime_threads = [] {
    std::thread([] {}).join();
    std::vector<std::string> ids = task_ids();
    const std::string self = std::to_string(gettid());
    std::erase(ids, self);
    return ids;
}();
#else
const std::vector<std::string> runtime_threads;
#endif

std::vector<std::string> other_threads()
{
    std::vector<std::string> names;
    const std::string self = std::to_string(gettid());
    for (const std::string &id : task_ids()) {
        if (id == self || std::find(runtime_threads.begin(), runtime_threads.end(), id) != runtime_threads.end())
            continue;
        std::string comm = read_file("/proc/self/task/" + id + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(id + " (" + comm + ")");
    }
    return names;
}

int run_body(const std::function<int()> &body)
{
    int rc = 125;
    try {
        rc = body();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "child body threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "child body threw\n");
    }
    std::fflush(nullptr);
    return rc & 0xff;
}

ChildResult run_forked(Namespace kind, const std::vector<std::string> &setup_commands,
                       const std::function<int()> &body)
{
    ChildResult result;
    // A thread of this process still running (a detached worker of an earlier test on its way
    // out) may hold one of the allocator's locks at the fork: the sanitizers' allocator does not
    // take them across a fork, so the child would wait for that lock forever.
    if (!wait_until([] { return other_threads().empty(); })) {
        result.message = "threads still running in the test process:";
        for (const std::string &name : other_threads())
            result.message += " " + name;
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.message = errno_text("pipe2");
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        result.message = errno_text("fork");
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        if (kind != Namespace::none) {
            std::string why;
            bool entered = kind == Namespace::net ? enter_netns(&why) && loopback_up(&why) : enter_mountns(&why);
            if (!entered) {
                report(fds[1], stage_no_namespace, why);
                _exit(0);
            }
            for (const std::string &cmd : setup_commands) {
                int rc = std::system(cmd.c_str());
                if (rc != 0) {
                    report(fds[1], stage_setup_failed,
                           "'" + cmd + "' ended with status " + std::to_string(rc));
                    _exit(0);
                }
            }
        }
        report(fds[1], stage_body, "");
        close(fds[1]);
        _exit(run_body(body));
    }

    close(fds[1]);
    std::string got;
    char buf[512];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }

    if (got.empty()) {
        result.kind = ChildResult::Kind::crashed;
        result.message = "child ended before it reported (status " + std::to_string(wstatus) + ")";
        return result;
    }
    switch (got[0]) {
    case stage_no_namespace:
        result.kind = ChildResult::Kind::no_namespace;
        result.message = "cannot create namespace: " + got.substr(1);
        return result;
    case stage_setup_failed:
        result.kind = ChildResult::Kind::setup_failed;
        result.message = "cannot set up namespace: " + got.substr(1);
        return result;
    default:
        break;
    }
    if (WIFEXITED(wstatus)) {
        result.kind = ChildResult::Kind::ran;
        result.status = WEXITSTATUS(wstatus);
        result.message = "child exited with status " + std::to_string(result.status);
    } else {
        result.kind = ChildResult::Kind::crashed;
        result.message = WIFSIGNALED(wstatus)
                             ? "child killed by signal " + std::to_string(WTERMSIG(wstatus))
                             : "child ended abnormally";
    }
    return result;
}

}  // namespace

ChildResult run_in_netns(const std::vector<std::string> &setup_commands, const std::function<int()> &body)
{
    return run_forked(Namespace::net, setup_commands, body);
}

ChildResult run_in_mountns(const std::vector<std::string> &setup_commands, const std::function<int()> &body)
{
    return run_forked(Namespace::mount, setup_commands, body);
}

ChildResult run_in_child(const std::function<int()> &body)
{
    return run_forked(Namespace::none, {}, body);
}

void ChildChecks::expect(bool ok, const std::string &what)
{
    if (ok)
        return;
    failures_++;
    std::fprintf(stderr, "child check failed: %s\n", what.c_str());
}

}  // namespace qxtest

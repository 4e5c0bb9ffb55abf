// A syslog service of the test's own: a datagram socket that collects what is sent to it, and
// the wrapper that runs a program in a private mount namespace where /dev/log leads to such a
// socket (or to a private rsyslogd's), so the machine's own /dev and syslog are never touched.
#pragma once

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace qxtest {

// A datagram socket bound at path, standing in for the system log.
class SyslogCatcher {
public:
    explicit SyslogCatcher(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof(addr.sun_path))
            return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SyslogCatcher()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SyslogCatcher(const SyslogCatcher &) = delete;
    SyslogCatcher &operator=(const SyslogCatcher &) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // One datagram waiting now, or "" when none is.
    std::string next()
    {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    // Collects datagrams until one contains text or seconds pass.
    bool wait_for(const std::string &text, int seconds)
    {
        return wait_until(
            [&] {
                drain();
                for (const std::string &d : received_) {
                    if (d.find(text) != std::string::npos)
                        return true;
                }
                return false;
            },
            seconds);
    }
    const std::vector<std::string> &received() const { return received_; }
    std::string all() const
    {
        std::string out;
        for (const std::string &d : received_)
            out += d + "\n";
        return out;
    }

private:
    void drain()
    {
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return;
            std::string d = next();
            if (d.empty())
                return;
            received_.push_back(d);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

// Run by "unshare -m --propagation private /bin/sh -c kPrivateDevLog qxtest <root> <socket>
// <program> <args>...": /dev becomes a fresh directory of links to the real devices plus a
// /dev/log that leads to <socket>, and the program runs in <root>/bin. Exit status 77 means the
// namespace could not be set up.
inline constexpr char kPrivateDevLog[] =
    "R=\"$1\"; S=\"$2\"; shift 2\n"
    "mkdir -p \"$R/olddev\" || exit 77\n"
    "mount --rbind /dev \"$R/olddev\" || exit 77\n"
    "mount -t tmpfs -o mode=755 qxtestdev /dev || exit 77\n"
    "for f in \"$R\"/olddev/*; do ln -s \"$f\" /dev/ || exit 77; done\n"
    "ln -s \"$S\" /dev/log || exit 77\n"
    "cd \"$R/bin\" || exit 77\n"
    "exec \"$@\"\n";

// options turned into the same run behind the wrapper (a user namespace too when not root).
inline ProcessOptions private_dev_log(const ProcessOptions &options, const std::string &root, const std::string &socket)
{
    ProcessOptions o = options;
    o.program = "unshare";
    o.args.clear();
    if (geteuid() != 0)
        o.args.push_back("-r");
    for (const char *a : {"-m", "--propagation", "private", "/bin/sh", "-c", kPrivateDevLog, "qxtest"})
        o.args.push_back(a);
    o.args.push_back(root);
    o.args.push_back(socket);
    o.args.push_back(options.program);
    o.args.insert(o.args.end(), options.args.begin(), options.args.end());
    return o;
}

}  // namespace qxtest

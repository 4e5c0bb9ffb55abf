// A real squid proxy (the Debian package's /usr/sbin/squid) in front of qxd for black-box tests:
// its configuration, hosts file and logs in a temporary directory of its own, run in the
// foreground as an unprivileged user ("nobody" when the test runs as root), with its URL-rewrite
// helper a socat bridge to one of qxd's squid listeners. Start qxd first: squid gives up when
// its helper's connection is refused. Each peer runs under a service name of its own, which names
// its shared-memory segments and PID file, so it starts beside any other squid on the host.
#pragma once

#include <sys/types.h>

#include <string>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

struct SquidPeerOptions {
    int redirector_port = -1;  // qxd's squid listener the helpers connect to
    std::string rewrite_children = "2 startup=1 idle=1 concurrency=0";
    std::string rewrite_extras;  // url_rewrite_extras; empty: squid's default
    std::string hosts = "127.0.0.1 allowed.test deny.test";
    // Above 0: no URL rewriting; every request goes to the ICAP service "qx" on this port of
    // qxd (start qxd first: squid asks for its OPTIONS at start).
    int icap_port = -1;
    // The account squid runs as when the test runs as root: nobody, or another one to stand for
    // a squid of someone else's on the host.
    uid_t user = 65534;
};

class SquidPeer {
public:
    SquidPeer() = default;
    ~SquidPeer();
    SquidPeer(const SquidPeer &) = delete;
    SquidPeer &operator=(const SquidPeer &) = delete;

    // The squid program, or "" when it is not installed.
    static std::string program();
    // Writes the files, starts squid and waits until its port accepts; false with the reason in
    // error().
    bool start(const SquidPeerOptions &options);
    // "squid -k shutdown", then SIGKILL when it has not ended within 10 s. true when it ended.
    bool stop();
    int port() const { return port_; }
    const std::string &service_name() const { return service_name_; }
    std::string conf() const { return dir_.file("squid.conf"); }
    // The cache log and the captured output, for failure messages.
    std::string collect() const;
    const std::string &error() const { return error_; }

private:
    ProcessOptions as_peer_user(const std::vector<std::string> &args) const;
    void remove_shared_memory() const;
    TempDir dir_;
    std::string service_name_;
    uid_t user_ = 65534;
    Process process_;
    int port_ = -1;
    std::string error_;
};

}  // namespace qxtest

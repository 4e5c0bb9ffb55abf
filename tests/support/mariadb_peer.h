// Private MariaDB servers for tests: one mariadbd per instance, on its own data directory (a copy
// of a template made once per build tree), listening on a unix socket and on address:port. Root
// runs statements over the socket with the mariadb client.
#pragma once

#include <string>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

// False (with a reason) when the server programs are not installed.
bool mariadb_available(std::string *why = nullptr);

class MariadbPeer {
public:
    MariadbPeer() = default;
    ~MariadbPeer() { stop(); }
    MariadbPeer(const MariadbPeer &) = delete;
    MariadbPeer &operator=(const MariadbPeer &) = delete;

    // Starts a server bound to address:port and waits until it answers; an empty result on
    // success, else what went wrong.
    std::string start(const std::string &address, int port);
    // SIGTERM, SIGKILL after 10 s. Keeps the data directory for a later start().
    void stop();
    bool running() { return proc_.running(); }

    // Runs the statements as root; the rows of the last one, tab-separated, one per line.
    // *ok (when given) says whether the client succeeded; its error text is then in the result.
    std::string sql(const std::string &statements, bool *ok = nullptr);
    const std::string &socket() const { return socket_; }
    const std::string &address() const { return address_; }
    int port() const { return port_; }

private:
    TempDir dir_;
    Process proc_;
    std::string data_, socket_, address_;
    int port_ = -1;
};

}  // namespace qxtest

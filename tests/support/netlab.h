// The live lab: a client and a server in named network namespaces ("ip netns add", names with a
// per-process prefix), wired to the namespace the test runs in through a bridge br0 over d0 and
// d1. The daemon runs in the test's namespace and sees the traffic on d0 (client side) and d1
// (server side); peers run in the others through "ip netns exec".
//
//   client namespace: c0 02:00:00:00:00:0a 192.0.2.10/24  <->  d0 ┐
//                                                                   br0 (test's namespace)
//   server namespace: s0 02:00:00:00:00:14 192.0.2.20/24  <->  d1 ┘
//
// br0 has 192.0.2.7/24, so a broadcast out of it (WireCapture's marker device) reaches both peers.
// Meant for the body of run_in_netns (netns.h), so the bridge never reaches the machine's own
// network. IPv6 is off in every namespace before any link is made, so no solicitations of the
// fresh links join captures. The destructor deletes both namespaces (and the links with them).
//
//   qxtest::NetLab lab;
//   std::string err;
//   if (!lab.start(&err)) return 77;                 // cannot be made here: skip
//   lab.run(lab.client(), "tcpreplay -i c0 f.pcap");  // exit status
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace qxtest {

class NetLab {
public:
    NetLab();
    ~NetLab();
    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;

    // Makes the namespaces and links and waits until every link has carrier; false with *error
    // (whatever was made is removed again by the destructor).
    bool start(std::string *error);

    const std::string &client() const { return client_; }
    const std::string &server() const { return server_; }

    // argv run inside the namespace: "ip netns exec <ns> argv...".
    std::vector<std::string> exec_args(const std::string &ns, const std::vector<std::string> &argv) const;
    // Starts /bin/sh -c command inside the namespace as a child (a peer that keeps running).
    bool spawn(Process &process, const std::string &ns, const std::string &command,
               const std::string &stdout_path = "", const std::string &stderr_path = "") const;
    // Runs /bin/sh -c command inside the namespace to its end: its exit status, -1 when it
    // could not run.
    int run(const std::string &ns, const std::string &command) const;

private:
    std::string client_;
    std::string server_;
    bool made_ = false;
};

// Runs /bin/sh -c command in the calling namespace: its exit status, -1 when it could not run.
int netlab_sh(const std::string &command);
// Runs the set-up steps in order, their output discarded; false at the first that fails, named in
// *error.
bool netlab_steps(const std::vector<std::string> &steps, std::string *error);

}  // namespace qxtest

// The version-2 record collector of the forwarding runs (tests/fixtures/v2_collector.py) as a
// test peer: started on a free or given loopback port, it keeps every connection's bytes in a
// file of its own directory.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

class V2Collector {
public:
    // 0: a free port. True once it listens.
    bool start(int port = 0);
    // SIGKILL: the connections break without an orderly close.
    void kill();
    int port() const { return port_; }
    // Every byte received, connection after connection.
    std::string bytes() const;
    // The numbers n of the "allowed.test/?n=<n>" URLs received, in arrival order.
    std::vector<int> sequence() const;

private:
    TempDir dir_;
    Process process_;
    int port_ = -1;
    int runs_ = 0;
};

}  // namespace qxtest

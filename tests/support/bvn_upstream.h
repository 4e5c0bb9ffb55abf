// A fake upstream category name server (tests/fixtures/bvn_upstream.py): answers each request
// version by URL as a JSON script says and records every request it gets in hex.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

class BvnUpstream {
public:
    // Starts the server with the script (a JSON object keyed by URL); true once it listens.
    bool start(const std::string &script_json);
    // Replaces the script; the next request reads it.
    void set_script(const std::string &script_json);
    int port() const { return port_; }
    // Requests received so far, each as lower-case hex, and "close" for each connection closed.
    std::vector<std::string> requests() const;
    std::string requests_file() const { return dir_.file("requests"); }

private:
    TempDir dir_;
    Process process_;
    int port_ = -1;
};

}  // namespace qxtest

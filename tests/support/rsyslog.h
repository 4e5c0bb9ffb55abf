// A private rsyslogd for a test: its own configuration, socket, pid file and output file in one
// directory, never the machine's service. Every message is written as
// "<facility>.<severity> <program>:<message>" to the output file.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace qxtest {

constexpr const char *kRsyslogd = "/usr/sbin/rsyslogd";

class PrivateRsyslog {
public:
    // Starts rsyslogd in the foreground with its files in dir (created, and made searchable for
    // an unprivileged worker) and waits for its socket; false when it is not installed or does
    // not come up.
    bool start(const std::string &dir);
    std::string socket() const { return dir_ + "/log.sock"; }
    std::string output() const { return dir_ + "/out.txt"; }
    // Signals rsyslogd (SIGSTOP, SIGCONT, SIGKILL); false when it does not run.
    bool signal(int sig) { return proc_ != nullptr && proc_->signal(sig); }

private:
    std::string dir_;
    std::unique_ptr<Process> proc_;
};

}  // namespace qxtest

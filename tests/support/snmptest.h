// SNMP test support: an agent configuration for the embedded agent on a free loopback UDP port,
// and queries with the real net-snmp command-line tools.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The agent library cannot be started twice in one process without leaking its internals: true
// for the first caller only. Tests that start an agent skip when it says false (only when the
// whole test program runs in one process; ctest runs every test on its own).
bool snmp_agent_claim();
#define SNMP_AGENT_ONCE_PER_PROCESS()                                              \
    do {                                                                           \
        if (!qxtest::snmp_agent_claim()) {                                         \
            GTEST_SKIP() << "the agent library already ran in this test process"; \
        }                                                                          \
    } while (0)

// A port for a daemon's UDP listener (free_port of sockets.h).
int free_udp_port();

// Binds a close-on-exec UDP socket to a free port on 127.0.0.1 and keeps it, so the port stays
// busy: the descriptor (the caller closes it), or -1. *port receives the port.
int hold_udp_port(int *port);

// Writes "<agent>.conf" into dir with "agentaddress udp:127.0.0.1:<port>" and
// "rocommunity public 127.0.0.1". The file is what SNMPCONFPATH must point at.
void write_snmp_agent_conf(const std::string &dir, const std::string &agent, int port);

// Points the agent library of this process at dir for its configuration (SNMPCONFPATH) and its
// persistent files (SNMP_PERSISTENT_DIR), so that the machine's own files are never read or
// written.
void use_snmp_conf_dir(const std::string &dir);

struct SnmpGetResult {
    int exit_code = -1;  // of snmpget; -1 when it did not run or end
    std::string output;  // standard output and error
};

// `snmpget -m '' -On -v2c -c public 127.0.0.1:<port> <oids...>` (short time-out, one retry).
// scratch_dir receives the output file.
SnmpGetResult snmpget(const std::string &scratch_dir, int port, const std::vector<std::string> &oids);

// `snmpwalk -m '' -On -v2c -c public 127.0.0.1:<port> <oid>` (GETNEXT requests, same time-out);
// a non-zero exit code also when the agent's answers do not increase.
SnmpGetResult snmpwalk(const std::string &scratch_dir, int port, const std::string &oid);

// `snmpgetnext` of the identifiers (one GETNEXT request, same time-out).
SnmpGetResult snmpgetnext(const std::string &scratch_dir, int port, const std::vector<std::string> &oids);

// `snmpbulkwalk` below oid (GETBULK requests); options such as "-Cr50" go before the agent.
SnmpGetResult snmpbulkwalk(const std::string &scratch_dir, int port, const std::string &oid,
                           const std::vector<std::string> &options = {});

// The value part of an -On output line for oid ("Counter32: 5"), or "" when absent.
std::string snmp_value(const std::string &output, const std::string &oid);

}  // namespace qxtest

#include "snmptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "qxtest.h"
#include "sockets.h"

namespace qxtest {

bool snmp_agent_claim() {
    static bool claimed = false;
    if (claimed) {
        return false;
    }
    claimed = true;
    return true;
}

int hold_udp_port(int *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int free_udp_port() {
    return free_port();
}

void write_snmp_agent_conf(const std::string &dir, const std::string &agent, int port) {
    write_file(dir + "/" + agent + ".conf",
               "agentaddress udp:127.0.0.1:" + std::to_string(port) + "\nrocommunity public 127.0.0.1\n");
}

void use_snmp_conf_dir(const std::string &dir) {
    setenv("SNMPCONFPATH", dir.c_str(), 1);
    setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
}

// Runs one of the net-snmp tools against the agent on 127.0.0.1:port.
static SnmpGetResult snmp_tool(const std::string &program, const std::string &scratch_dir, int port,
                               const std::vector<std::string> &oids, const std::vector<std::string> &tool_options = {}) {
    SnmpGetResult result;
    ProcessOptions options;
    options.program = program;
    // The tool waits for the agent's answer as long as a test waits for any event: an agent
    // thread held off the processor on a busy machine answers late, and a walk the tool gave up
    // on part way would look like missing rows.
    options.args = {"-m", "", "-On", "-v2c", "-c", "public", "-t", std::to_string(kEventWait / 2), "-r", "1",
                    "127.0.0.1:" + std::to_string(port)};
    options.args.insert(options.args.end() - 1, tool_options.begin(), tool_options.end());
    options.args.insert(options.args.end(), oids.begin(), oids.end());
    // The tools read no configuration of the machine either.
    options.env = {"SNMPCONFPATH=" + scratch_dir, "SNMP_PERSISTENT_DIR=" + scratch_dir, "MIBS=", "MIBDIRS=" + scratch_dir};
    std::string out = scratch_dir + "/" + program + ".out";
    std::string err = scratch_dir + "/" + program + ".err";
    options.stdout_path = out;
    options.stderr_path = err;
    Process process;
    if (!process.start(options)) {
        return result;
    }
    int status = 0;
    if (process.wait_exit(qxtest::kEventWait, &status) && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.output = read_file(out) + read_file(err);
    return result;
}

SnmpGetResult snmpget(const std::string &scratch_dir, int port, const std::vector<std::string> &oids) {
    return snmp_tool("snmpget", scratch_dir, port, oids);
}

SnmpGetResult snmpwalk(const std::string &scratch_dir, int port, const std::string &oid) {
    return snmp_tool("snmpwalk", scratch_dir, port, {oid});
}

SnmpGetResult snmpgetnext(const std::string &scratch_dir, int port, const std::vector<std::string> &oids) {
    return snmp_tool("snmpgetnext", scratch_dir, port, oids);
}

SnmpGetResult snmpbulkwalk(const std::string &scratch_dir, int port, const std::string &oid,
                           const std::vector<std::string> &options) {
    return snmp_tool("snmpbulkwalk", scratch_dir, port, {oid}, options);
}

std::string snmp_value(const std::string &output, const std::string &oid) {
    std::string prefix = oid + " = ";
    for (const std::string &line : split_lines(output)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    return "";
}

}  // namespace qxtest

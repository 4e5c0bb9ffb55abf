// The live lab's namespaces and links, made and removed with ip(8).
#include "netlab.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qxtest {

namespace {

const char *const kNoIpv6 = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                            "sysctl -qw net.ipv6.conf.default.disable_ipv6=1";

// Waits (at most 20 s) until the link reports carrier: a veth drops what is sent before that.
std::string wait_up(const std::string &prefix, const std::string &link)
{
    return "i=0; until " + prefix + "ip link show " + link + " | grep -q 'state UP'; do i=$((i+1)); "
           "[ $i -gt 400 ] && exit 1; sleep 0.05; done";
}

}  // namespace

int netlab_sh(const std::string &command)
{
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

NetLab::NetLab()
{
    const std::string prefix = "qxl" + std::to_string(getpid());
    client_ = prefix + "c";
    server_ = prefix + "s";
}

NetLab::~NetLab()
{
    if (!made_)
        return;
    netlab_sh("ip netns del " + client_ + " 2>/dev/null");
    netlab_sh("ip netns del " + server_ + " 2>/dev/null");
    netlab_sh("ip link del br0 2>/dev/null");
}

bool NetLab::start(std::string *error)
{
    if (netlab_sh("command -v ip >/dev/null") != 0) {
        *error = "ip(8) is not installed";
        return false;
    }
    made_ = true;
    const std::string c = "ip netns exec " + client_ + " ", s = "ip netns exec " + server_ + " ";
    const std::vector<std::string> steps = {
        kNoIpv6,
        "ip netns add " + client_,
        "ip netns add " + server_,
        c + "sh -c '" + kNoIpv6 + "'",
        s + "sh -c '" + kNoIpv6 + "'",
        c + "ip link set lo up",
        s + "ip link set lo up",
        "ip link add br0 type bridge",
        "ip link add d0 type veth peer name c0",
        "ip link add d1 type veth peer name s0",
        "ip link set c0 netns " + client_,
        "ip link set s0 netns " + server_,
        c + "ip link set c0 address 02:00:00:00:00:0a",
        s + "ip link set s0 address 02:00:00:00:00:14",
        c + "ip addr add 192.0.2.10/24 dev c0",
        s + "ip addr add 192.0.2.20/24 dev s0",
        "ip link set d0 master br0",
        "ip link set d1 master br0",
        "ip addr add 192.0.2.7/24 dev br0",
        "ip link set br0 up",
        "ip link set d0 up",
        "ip link set d1 up",
        c + "ip link set c0 up",
        s + "ip link set s0 up",
        wait_up("", "d0"),
        wait_up("", "d1"),
        wait_up(c, "c0"),
        wait_up(s, "s0"),
        // The bridge forwards only once its ports have left the listening state.
        "i=0; until bridge link show | grep d0 | grep -q 'state forwarding' && "
        "bridge link show | grep d1 | grep -q 'state forwarding'; do i=$((i+1)); "
        "[ $i -gt 400 ] && exit 1; sleep 0.05; done",
    };
    return netlab_steps(steps, error);
}

bool netlab_steps(const std::vector<std::string> &steps, std::string *error)
{
    for (const std::string &step : steps) {
        if (netlab_sh(step + " >/dev/null 2>&1") != 0) {
            *error = "lab set-up failed: " + step;
            return false;
        }
    }
    return true;
}

std::vector<std::string> NetLab::exec_args(const std::string &ns, const std::vector<std::string> &argv) const
{
    std::vector<std::string> out = {"netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool NetLab::spawn(Process &process, const std::string &ns, const std::string &command,
                   const std::string &stdout_path, const std::string &stderr_path) const
{
    ProcessOptions o;
    o.program = "ip";
    o.args = exec_args(ns, {"/bin/sh", "-c", command});
    o.stdout_path = stdout_path;
    o.stderr_path = stderr_path;
    o.own_group = true;
    return process.start(o);
}

int NetLab::run(const std::string &ns, const std::string &command) const
{
    Process p;
    if (!spawn(p, ns, command))
        return -1;
    int status = 0;
    if (!p.wait_exit(kEventWait, &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qxtest

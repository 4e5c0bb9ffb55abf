// The router lab of the queue tests: the test's namespace routes between a client and a server
// namespace of its own, and iptables in its FORWARD chain queues web, TLS, DNS and port-9999
// traffic to netfilter queue 0, where the daemon gives every queued packet its verdict.
// Header-only: for the programs that link the daemon's library.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "netlab.h"
#include "netns.h"
#include "nfqueue_proc.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace qxtest {

// The router lab: client c0 192.0.2.10/25 and server s0 192.0.2.130/25 in namespaces of their
// own, routed by the test's namespace over r0 192.0.2.1/25 and r1 192.0.2.129/25, with the queue
// rules in its FORWARD chain.
class RouterLab {
public:
    RouterLab()
    {
        const std::string prefix = "qxr" + std::to_string(getpid());
        client_ = prefix + "c";
        server_ = prefix + "s";
    }
    ~RouterLab()
    {
        if (!made_)
            return;
        netlab_sh("ip netns del " + client_ + " 2>/dev/null");
        netlab_sh("ip netns del " + server_ + " 2>/dev/null");
    }
    RouterLab(const RouterLab &) = delete;
    RouterLab &operator=(const RouterLab &) = delete;

    // v6: the lab also routes 2001:db8:1::10 (c0) to 2001:db8:2::130 (s0) over r0 2001:db8:1::1 and
    // r1 2001:db8:2::1, with the README's ip6tables rule.
    bool start(int mtu, std::string *error, bool v6 = false)
    {
        made_ = true;
        const std::string c = "ip netns exec " + client_ + " ", s = "ip netns exec " + server_ + " ";
        const std::string no6 = v6 ? "sysctl -qw net.ipv6.conf.all.accept_dad=0 && "
                                     "sysctl -qw net.ipv6.conf.default.accept_dad=0"
                                   : "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                                     "sysctl -qw net.ipv6.conf.default.disable_ipv6=1";
        const std::string m = " mtu " + std::to_string(mtu);
        const std::vector<std::string> steps = {
            no6,
            "ip netns add " + client_,
            "ip netns add " + server_,
            c + "sh -c '" + no6 + "'",
            s + "sh -c '" + no6 + "'",
            "ip link add r0" + m + " type veth peer name c0" + m,
            "ip link add r1" + m + " type veth peer name s0" + m,
            "ip link set c0 netns " + client_,
            "ip link set s0 netns " + server_,
            "ip addr add 192.0.2.1/25 dev r0",
            "ip addr add 192.0.2.129/25 dev r1",
            "ip link set r0 up",
            "ip link set r1 up",
            c + "ip link set lo up",
            s + "ip link set lo up",
            c + "ip addr add 192.0.2.10/25 dev c0",
            s + "ip addr add 192.0.2.130/25 dev s0",
            c + "ip link set c0 up",
            s + "ip link set s0 up",
            c + "ip route add default via 192.0.2.1",
            s + "ip route add default via 192.0.2.129",
            "sysctl -qw net.ipv4.ip_forward=1",
            // The README's rule: conntrack puts fragments together before FORWARD.
            "iptables -A FORWARD -p tcp -m multiport --dports 80,443 -m conntrack --ctstate NEW,ESTABLISHED,RELATED "
            "-j NFQUEUE --queue-num 0",
            "iptables -A FORWARD -p udp -m multiport --ports 53,9999 -j NFQUEUE --queue-num 0",
            // A veth drops what is sent before it has carrier.
            "i=0; until ip link show r0 | grep -q 'state UP' && ip link show r1 | grep -q 'state UP'; do "
            "i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done",
        };
        std::vector<std::string> all = steps;
        if (v6)
            all.insert(all.end(), {
                                      "ip -6 addr add 2001:db8:1::1/64 dev r0 nodad",
                                      "ip -6 addr add 2001:db8:2::1/64 dev r1 nodad",
                                      c + "ip -6 addr add 2001:db8:1::10/64 dev c0 nodad",
                                      s + "ip -6 addr add 2001:db8:2::130/64 dev s0 nodad",
                                      c + "ip -6 route add default via 2001:db8:1::1",
                                      s + "ip -6 route add default via 2001:db8:2::1",
                                      "sysctl -qw net.ipv6.conf.all.forwarding=1",
                                      "ip6tables -A FORWARD -p tcp -m multiport --dports 80,443 -m conntrack "
                                      "--ctstate NEW,ESTABLISHED,RELATED -j NFQUEUE --queue-num 0",
                                  });
        return netlab_steps(all, error);
    }
    const std::string &client() const { return client_; }
    const std::string &server() const { return server_; }
    // Runs /bin/sh -c command in the namespace to its end: its exit status (-1 when it did not
    // end); its standard output in *out.
    int run(const std::string &ns, const std::string &command, std::string *out = nullptr) const
    {
        Process p;
        ProcessOptions o;
        o.program = "ip";
        o.args = {"netns", "exec", ns, "/bin/sh", "-c", command};
        o.stdout_path = dir_.file("out." + std::to_string(runs_++));
        o.stderr_path = o.stdout_path + ".err";
        int status = -1;
        if (!p.start(o) || !p.wait_exit(kEventWait, &status))
            return -1;
        if (out)
            *out = read_file(o.stdout_path);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A peer that keeps running in the namespace.
    bool spawn(Process &p, const std::string &ns, const std::string &command) const
    {
        ProcessOptions o;
        o.program = "ip";
        o.args = {"netns", "exec", ns, "/bin/sh", "-c", command};
        o.stderr_path = dir_.file("peer." + std::to_string(runs_++) + ".err");
        o.own_group = true;
        return p.start(o);
    }
    const TempDir &dir() const { return dir_; }

    // Until the server namespace has a listener on each of these "ss" filters (":80 " for TCP
    // port 80, "udp :53 " for UDP).
    bool wait_listening(const std::vector<std::string> &ports) const
    {
        std::string all;
        for (const std::string &p : ports) {
            const bool udp = p.rfind("udp ", 0) == 0;
            all += std::string(all.empty() ? "" : " && ") + (udp ? "ss -lun" : "ss -ltn") + " | grep -q \"" +
                   (udp ? p.substr(4) : p) + "\"";
        }
        return wait_until([&] { return run(server_, all) == 0; });
    }
    // The "ok" origin on port 80 of the server namespace. It answers once it has the request line,
    // so a denied request, which never reaches it, gets no answer that could race the deny page.
    bool start_ok_origin(Process &p) const
    {
        const std::string file = dir_.file("ok.http"), respond = dir_.file("respond.sh");
        write_file(file, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        write_file(respond, "read line\ncat " + file + "\n");
        if (!spawn(p, server_, "exec socat TCP-LISTEN:80,fork,reuseaddr SYSTEM:\"sh " + respond + "\""))
            return false;
        return wait_listening({":80 "});
    }
    // "openssl s_server -www" on 443 (a certificate made for it) and dnsmasq on 53, answering
    // allowed.test with 192.0.2.131 and the name 192.0.2.55 with 192.0.2.132.
    bool start_tls_and_dns(Process &tls, Process &dns) const
    {
        const std::string d = dir_.path();
        return run(server_, "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 1 -keyout " + d +
                                "/key.pem -out " + d + "/cert.pem") == 0 &&
               spawn(tls, server_, "exec openssl s_server -accept 443 -www -cert " + d + "/cert.pem -key " + d +
                                       "/key.pem") &&
               spawn(dns, server_,
                     "exec dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=192.0.2.130 "
                     "--bind-interfaces --address=/allowed.test/192.0.2.131 --address=/192.0.2.55/192.0.2.132") &&
               wait_listening({":443 ", "udp :53 "});
    }
    // Queues the new TCP connections to these destination ports ("22,1080") as well.
    bool queue_tcp_ports(const std::string &ports) const
    {
        return netlab_sh("iptables -A FORWARD -p tcp -m multiport --dports " + ports +
                         " -j NFQUEUE --queue-num 0 >/dev/null 2>&1") == 0;
    }

private:
    std::string client_, server_;
    bool made_ = false;
    TempDir dir_;
    mutable int runs_ = 0;
};

// Waits (within the event wait) until the kernel holds no packet of the queue for a verdict.
inline bool queue_drained(int queue)
{
    return wait_until([&] {
        std::vector<unsigned long> v = nfqueue_line(queue);
        return !v.empty() && v[2] == 0;
    });
}

// Runs the body in the test's own namespace with the lab made; skips without the privileges.
inline void in_lab(int mtu, const std::function<int(RouterLab &, ChildChecks &)> &body, bool v6 = false)
{
    if (!file_exists(qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    if (geteuid() != 0)
        GTEST_SKIP() << "the lab's peers and iptables need root";
    auto r = run_in_netns({}, [&] {
        ChildChecks checks;
        RouterLab lab;
        std::string error;
        if (!lab.start(mtu, &error, v6)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 77;
        }
        body(lab, checks);
        return checks.status();
    });
    if (r.unavailable() || (r.ran() && r.status == 77))
        GTEST_SKIP() << "the router lab cannot be made here: " << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace qxtest

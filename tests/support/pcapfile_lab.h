// The pcapfile lab: the decision fixture in a namespace of the test's own, a pcapfile capture
// module feeding network processor np1, and what leaves d0 read back on t0 (veth d0/t0, dumpcap on
// t0). Meant for the body of run_in_netns with kPcapfileLabSetup. Header-only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "netns.h"
#include "policy_fixture.h"
#include "qxtest.h"
#include "snmptest.h"
#include "wire_capture.h"

namespace qxtest {

inline const std::vector<std::string> kPcapfileLabSetup = {
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
    "ip link add d0 type veth peer name t0",
    // The capture's end marker is a broadcast out of d0.
    "ip addr add 192.0.2.7/24 dev d0",
    "ip link set d0 up",
    "ip link set t0 up",
    "i=0; until ip link show d0 | grep -q 'state UP' && ip link show t0 | grep -q 'state UP'; do "
    "i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done",
};

// Policy processor pp1 sending its deny packets out of d0 (with pp_extra), network processor np1
// deciding through it (with np_extra), and the capture modules cm_extra.
inline std::string pcapfile_conf(const std::string &np_extra, const std::string &cm_extra, const std::string &pp_extra = "")
{
    const std::string t = "policyprocessor[pp1]->nptransmit_deny_";
    return "policyprocessor pp1\n" + t + "client_device d0\n" + t + "client_smac 02:00:00:00:00:d0\n" + t +
           "client_flipmac 1\n" + t + "server_device d0\n" + t + "server_smac 02:00:00:00:00:d0\n" + pp_extra +
           "networkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n" + np_extra + cm_extra;
}

// Capture module name replaying the build's capture file pcap into np1, with its settings lines.
inline std::string pcapfile_module(const std::string &name, const std::string &pcap, const std::string &settings)
{
    const std::string c = "capturemodule[" + name + "]->";
    std::string out = "capturemodule " + name + "\n" + c + "type pcapfile\n" + c + "networkprocessor np1\n" + c +
                      "filename " + frames::pcap_path(pcap) + "\n";
    size_t from = 0;
    while (from < settings.size()) {
        size_t nl = settings.find('\n', from);
        out += c + settings.substr(from, nl - from) + "\n";
        from = nl == std::string::npos ? settings.size() : nl + 1;
    }
    return out;
}

// Fixture P in the calling namespace with dumpcap on t0.
struct PRun {
    TempDir dir;
    std::unique_ptr<PolicyFixture> f;
    std::unique_ptr<WireCapture> cap;

    // base: the fixture's options (protocol definitions, rows) before conf and rows are added;
    // without "protocols_enabled" rows of its own the run enables http, ssl.misc and dns.misc.
    bool start(ChildChecks &checks, const std::string &conf,
               const std::map<std::string, std::vector<std::string>> &rows = {}, PolicyFixtureOptions base = {})
    {
        PolicyFixtureOptions o = std::move(base);
        for (const auto &[api, list] : rows)
            o.extra_rows[api] = list;
        if (o.extra_rows.count("protocols_enabled") == 0)
            o.extra_rows["protocols_enabled"] = {"http|tcp", "ssl.misc|tcp", "dns.misc|udp"};
        o.extra_conf = conf + o.extra_conf;
        f = std::make_unique<PolicyFixture>(o);
        cap = std::make_unique<WireCapture>(dir.path(), "t0", "d0");
        std::string err;
        if (!cap->start(&err)) {
            checks.expect(false, "capture: " + err);
            return false;
        }
        ::testing::AssertionResult started = f->start();
        checks.expect(started, std::string("fixture: ") + started.message());
        return started;
    }
    // A 64-bit or 32-bit counter value, -1 when the agent does not give it.
    long long counter(const std::string &oid) const
    {
        SnmpGetResult r = snmpget(dir.path(), f->snmp_port, {oid});
        const std::string v = snmp_value(r.output, oid);
        size_t colon = v.find(": ");
        return colon == std::string::npos ? -1 : atoll(v.c_str() + colon + 2);
    }
    bool wait_counter(const std::string &oid, long long n) const
    {
        return wait_until([&] { return counter(oid) >= n; }) && counter(oid) == n;
    }
    std::vector<std::vector<std::string>> tcp(ChildChecks &checks)
    {
        std::string err;
        checks.expect(cap->stop(&err), "capture stop: " + err);
        return cap->fields({"-Y", "tcp"}, {"eth.src", "eth.dst", "tcp.flags", "tcp.ack_raw", "tcp.payload",
                                           "frame.time_relative"});
    }
    // Stops the daemon; the child's exit status.
    int finish(ChildChecks &checks)
    {
        ::testing::AssertionResult stopped = f->stop();
        checks.expect(stopped, std::string("stop: ") + stopped.message());
        return checks.status();
    }
};

}  // namespace qxtest

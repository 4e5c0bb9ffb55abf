// The "pfring" capture plug-in in the real qxd over the AF_PACKET rings, inside a namespace of
// the test: a capture module on d0 whose denied GET gets its deny packets out on the veth peer,
// the set-up failures of a load, the reflector, and the auto-configuration of one capture module
// per receive channel of a veth with four receive queues.
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "module_dump.h"
#include "netlab.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxpf.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

const std::string kE = "1.3.6.1.4.1.47113";

std::vector<std::string> veth_setup(const std::string &d0_queues = "")
{
    return {
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip link add d0 " + d0_queues + " type veth peer name t0",
        "ip link add r0 type veth peer name r1",
        "ip link set d0 up",
        "ip link set t0 up",
        "ip link set r0 up",
        "ip link set r1 up",
        "ethtool -K t0 tx off >/dev/null",
        "i=0; until ip link show d0 | grep -q 'state UP' && ip link show t0 | grep -q 'state UP' && "
        "ip link show r1 | grep -q 'state UP'; do i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done",
    };
}

#define RUN_IN_NETNS(setup, ...)                               \
    do {                                                       \
        if (!qxtest::file_exists(qxtest::qxd_program()))       \
            GTEST_SKIP() << "qxd is not built";                \
        auto r = qxtest::run_in_netns(setup, __VA_ARGS__);     \
        if (r.unavailable())                                   \
            GTEST_SKIP() << r.message;                         \
        ASSERT_TRUE(r.ran()) << r.message;                     \
        EXPECT_EQ(r.status, 0);                                \
    } while (0)

// The policy processor pp1 with both deny transmitters on d0, the network processor np1 and a
// pfring capture module cm1 with the given settings.
std::string p_lines(const std::vector<std::string> &cm_settings)
{
    const std::string t = "policyprocessor[pp1]->nptransmit_deny_";
    std::string out = "policyprocessor pp1\n" + t + "client_device d0\n" + t + "client_smac 02:00:00:00:00:d0\n" + t +
                      "client_flipmac 1\n" + t + "server_device d0\n" + t + "server_smac 02:00:00:00:00:d0\n" +
                      "networkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n" +
                      "capturemodule cm1\ncapturemodule[cm1]->type pfring\ncapturemodule[cm1]->networkprocessor np1\n";
    for (const std::string &s : cm_settings)
        out += "capturemodule[cm1]->" + s + "\n";
    return out;
}

int self_test(qxtest::DaemonRoot &root, const std::string &lines)
{
    root.write_conf(lines);
    qxtest::RunResult r = qxtest::self_test_qxd(root);
    return r.ended ? r.exit_code() : -1;
}

qxtest::PolicyFixtureOptions fixture_options(const std::string &conf)
{
    qxtest::PolicyFixtureOptions o;
    o.extra_rows["protocols_enabled"] = {"http|tcp"};
    o.extra_conf = "log_debug_enabled 1\n" + conf;
    return o;
}

// A receive-only ring of the test on an interface, enabled at once.
struct TestRing {
    qxpf::pfring *ring = nullptr;
    explicit TestRing(const char *dev)
    {
        ring = qxpf::pfring_open(dev, 9000, qxpf::PF_RING_PROMISC);
        if (ring != nullptr) {
            qxpf::pfring_set_direction(ring, qxpf::rx_only_direction);
            qxpf::pfring_enable_ring(ring);
        }
    }
    ~TestRing() { qxpf::pfring_close(ring); }
    // Frames received until n have come (or the wait ends).
    std::vector<qxtest::frames::Bytes> take(size_t n)
    {
        std::vector<qxtest::frames::Bytes> got;
        qxtest::wait_until([&] {
            unsigned char *data = nullptr;
            qxpf::pfring_pkthdr hdr;
            while (got.size() < n && qxpf::pfring_recv(ring, &data, 0, &hdr, 0) == 1)
                got.emplace_back(data, data + hdr.caplen);
            return got.size() >= n;
        });
        return got;
    }
};

std::string snmp(qxtest::PolicyFixture &f, const std::string &oid)
{
    qxtest::SnmpGetResult r = qxtest::snmpget(f.snmp_dir, f.snmp_port, {oid});
    return qxtest::snmp_value(r.output, "." + oid);
}

// Every packet socket of this namespace on the interface has an empty receive queue.
bool packet_queues_empty(const std::string &ifname)
{
    const int ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    std::istringstream table(qxtest::read_file("/proc/net/packet"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sk, refcnt, type, proto, iface, running, rmem;
        f >> sk >> refcnt >> type >> proto >> iface >> running >> rmem;
        if (std::stoi(iface) == ifindex && rmem != "0")
            return false;
    }
    return true;
}

TEST(CapturemodulePfringDaemon, DeniedGetOnTheRingGetsItsDenyPacketsAndStopEndsTheBlockedReceive)
{
    RUN_IN_NETNS(veth_setup(), [] {
        qxtest::ChildChecks checks;
        qxtest::PolicyFixture f(fixture_options(p_lines({"device d0"})));
        ::testing::AssertionResult started = f.start();
        checks.expect(bool(started), std::string("start: ") + started.message());
        if (!started)
            return checks.status();
        checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cm1 started\n"), "capture started");
        const std::string c = "capturemodule[cm1]->";
        const std::string block = qxtest::module_dump_block(qxtest::read_file(f.root.dump_file()), "capturemodule");
        for (const std::string &line : {c + "device d0\n", c + "device_set_irq 1\n", c + "snaplen 9000\n",
                                        c + "promisc 1\n", c + "ifup 1\n", c + "ifdown 0\n", c + "watermark 32\n",
                                        c + "pollwait 1 ms\n"})
            checks.expect(block.find(line) != std::string::npos, "dump: " + line + block);
        checks.expect(block.find(c + "wait 0\n") != std::string::npos || block.find(c + "wait 1\n") != std::string::npos,
                      "dump: the wait mode of the moment\n" + block);
        checks.expect(qxtest::wait_for_text(f.root.log("debug"), "capturemodule: Found irq -1 for device d0\n"),
                      "irq debug line");

        TestRing t0("t0");
        checks.expect(t0.ring != nullptr, "ring on t0");
        if (t0.ring == nullptr)
            return checks.status();
        checks.expect_eq(std::system(("tcpreplay -q -i t0 --loop=2 --loopdelay-ms=1100 '" +
                                      qxtest::frames::pcap_path("deny_get.pcap") + "' >/dev/null 2>&1")
                                         .c_str()),
                         0, "tcpreplay");
        const auto deny = t0.take(6);
        checks.expect_eq(deny.size(), 6u, "two deny triples on t0");
        for (const auto &frame : deny)
            checks.expect(frame.size() >= 12 && frame[6] == 0x02 && frame[11] == 0xd0, "sent from 02:00:00:00:00:d0");
        const std::string oid = kE + ".1.8.3.1";
        checks.expect(qxtest::wait_until([&] { return snmp(f, oid) == "Counter64: 2"; }),
                      "E.1.8.3.1 counts both frames: " + snmp(f, oid));
        ::testing::AssertionResult stopped = f.stop();
        checks.expect(bool(stopped), std::string("SIGTERM while idle: exit 0: ") + stopped.message());
        return checks.status();
    });
}

TEST(CapturemodulePfringDaemon, SetupFailuresFailTheLoad)
{
    RUN_IN_NETNS(veth_setup(), [] {
        qxtest::ChildChecks checks;
        const std::string failed = "Module 'capturemodule' failed to initialize see log for error\n";
        struct Case {
            std::vector<std::string> settings;
            std::string error;
        } cases[] = {
            {{"device nosuch0"}, "Could not open pfring for device nosuch0 promisc 1 snaplen 9000\n"},
            {{}, "Missing required configuration setting capturemodule[cm1]->device\n"},
            {{"device d0", "reflector_device nosuch1"}, "Could not set reflector device to nosuch1 for device d0\n"},
        };
        for (const Case &k : cases) {
            qxtest::DaemonRoot root;
            checks.expect(self_test(root, p_lines(k.settings)) != 0, k.error + ": the load fails");
            const std::string errors = qxtest::read_file(root.log("error"));
            const size_t at = errors.find(k.error);
            checks.expect(at != std::string::npos, k.error + root.collect());
            checks.expect(errors.find(failed, at == std::string::npos ? 0 : at) != std::string::npos,
                          "module failure line after " + k.error + root.collect());
        }
        return checks.status();
    });
}

TEST(CapturemodulePfringDaemon, ReflectorSendsEveryCapturedFrameOutAgain)
{
    RUN_IN_NETNS(veth_setup(), [] {
        qxtest::ChildChecks checks;
        qxtest::PolicyFixture f(fixture_options(p_lines({"device d0", "reflector_device r0"})));
        ::testing::AssertionResult started = f.start();
        checks.expect(bool(started), std::string("start: ") + started.message());
        if (!started)
            return checks.status();
        checks.expect(qxtest::wait_for_text(f.root.log("message"), "capture module cm1 started\n"), "capture started");
        TestRing r1("r1");
        checks.expect(r1.ring != nullptr, "ring on r1");
        if (r1.ring == nullptr)
            return checks.status();
        const std::string pcap = qxtest::frames::pcap_path("flows64.pcap");
        checks.expect_eq(std::system(("tcpreplay -q --topspeed -i t0 '" + pcap + "' >/dev/null 2>&1").c_str()), 0,
                         "tcpreplay");
        const auto sent = qxtest::frames::read_pcap(pcap);
        const auto got = r1.take(sent.size());
        checks.expect_eq(got.size(), sent.size(), "every replayed frame shows on r1");
        checks.expect(got == sent, "unchanged and in order");
        ::testing::AssertionResult stopped = f.stop();
        checks.expect(bool(stopped), std::string("stop: ") + stopped.message());
        return checks.status();
    });
}

std::string cmauto_lines()
{
    return "cmauto d0\ncmauto[d0]->np_threads 2\ncmauto[d0]->pp_threads 1\ncmauto[d0]->np_ringbuffer_buckets 64\n"
           "cmauto[d0]->pp_ringbuffer_buckets 64\n";
}

TEST(CapturemodulePfringDaemon, CmautoMakesOneCaptureModulePerReceiveChannel)
{
    RUN_IN_NETNS(veth_setup("numrxqueues 4 numtxqueues 4"), [] {
        qxtest::ChildChecks checks;
        qxtest::PolicyFixture f(fixture_options(cmauto_lines()));
        ::testing::AssertionResult started = f.start();
        checks.expect(bool(started), std::string("start: ") + started.message());
        if (!started)
            return checks.status();
        const std::string dump = qxtest::read_file(f.root.dump_file());
        const std::string cms = qxtest::module_dump_block(dump, "capturemodule");
        const std::string nps = qxtest::module_dump_block(dump, "networkprocessor");
        const std::string pps = qxtest::module_dump_block(dump, "policyprocessor");
        for (int n = 0; n < 4; n++) {
            const std::string m = "cmauto_d0_" + std::to_string(n);
            for (const std::string &line : {"capturemodule " + m + "\n", "capturemodule[" + m + "]->type pfring\n",
                                            "capturemodule[" + m + "]->device d0@" + std::to_string(n) + "\n"})
                checks.expect(cms.find(line) != std::string::npos, "capture modules: " + line + cms);
            checks.expect(nps.find("networkprocessor " + m + "_np\n") != std::string::npos, m + "_np\n" + nps);
            for (const std::string &pp : {m + "_pp@1", m + "_pp@2"}) {
                checks.expect(pps.find("policyprocessor " + pp + "\n") != std::string::npos, pp + "\n" + pps);
                checks.expect(pps.find("policyprocessor[" + pp + "]->threads 1\n") != std::string::npos,
                              pp + " threads 1\n" + pps);
            }
        }
        checks.expect(cms.find("cmauto_d0_4") == std::string::npos, "four channels, four modules");
        for (int n = 0; n < 4; n++)
            checks.expect(qxtest::wait_for_text(f.root.log("message"),
                                                "capture module cmauto_d0_" + std::to_string(n) + " started\n"),
                          "capture " + std::to_string(n) + " started");

        checks.expect_eq(std::system(("tcpreplay -q --topspeed -i t0 '" + qxtest::frames::pcap_path("flows64.pcap") +
                                      "' >/dev/null 2>&1")
                                         .c_str()),
                         0, "tcpreplay");
        const std::string oid = kE + ".1.8.1.2";
        std::string value;
        checks.expect(qxtest::wait_until([&] {
                          value = snmp(f, oid);
                          return value.rfind("Counter64: ", 0) == 0 && std::stoull(value.substr(11)) >= 320 &&
                                 packet_queues_empty("d0");
                      }),
                      "all 320 frames taken from the channels: " + value);
        value = snmp(f, oid);
        checks.expect_eq(value, std::string("Counter64: 320"), "each frame once across the four channels");
        ::testing::AssertionResult stopped = f.stop();
        checks.expect(bool(stopped), std::string("stop: ") + stopped.message());
        return checks.status();
    });
}

TEST(CapturemodulePfringDaemon, CmautoChannelCountBoundsTheModules)
{
    struct Case {
        std::string queues;
        int modules;
        std::string first_device;
        std::string warning;
    } cases[] = {
        {"numrxqueues 9 numtxqueues 9", 9, "d0@0",
         "Warning: Interface d0 is using 9 RX Queues (Channels).   This is normally to many for properly configured "
         "systems, Quorvex recommends 8 channels/queues maximum.\n"},
        {"", 1, "d0", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.queues);
        RUN_IN_NETNS(veth_setup(k.queues), [&] {
            qxtest::ChildChecks checks;
            qxtest::DaemonRoot root;
            checks.expect_eq(self_test(root, cmauto_lines()), 0, "load\n" + root.collect());
            const std::string cms =
                qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "capturemodule");
            for (int n = 0; n < k.modules; n++)
                checks.expect(cms.find("capturemodule cmauto_d0_" + std::to_string(n) + "\n") != std::string::npos,
                              "module " + std::to_string(n) + "\n" + cms);
            checks.expect(cms.find("capturemodule cmauto_d0_" + std::to_string(k.modules) + "\n") == std::string::npos,
                          "no more modules\n" + cms);
            checks.expect(cms.find("capturemodule[cmauto_d0_0]->device " + k.first_device + "\n") != std::string::npos,
                          "device of module 0\n" + cms);
            if (!k.warning.empty()) {
                const std::string logs = qxtest::read_file(root.log("error")) + qxtest::read_file(root.log("message"));
                checks.expect(logs.find(k.warning) != std::string::npos, "warning\n" + root.collect());
            }
            return checks.status();
        });
    }
}

}  // namespace

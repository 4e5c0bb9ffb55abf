// The DPDK bridge over ring ports: frames that need no decision cross at once on their worker's
// queue, decided ones on queue k+14 only when the policy allows them, port 1 goes back untouched,
// workers without a policy processor forward everything, and the threads of one shared policy
// processor transmit without losing frames. Also the lcore check and the EAL arguments.
//
// Each DpdkBridge case brings up the EAL in a child of its own (in a network namespace, so deny
// packets stay inside) and is a ctest test of its own, run alone: 15 lcores poll CPUs 0-1.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rte_lcore.h>

#include "config.h"
#include "dpdk.h"
#include "dpdk_ring_ports.h"
#include "frames.h"
#include "netns.h"
#include "policyprocessor.h"
#include "qxlog.h"
#include "qxtest.h"
#include "registry_policy_f.h"

namespace {

namespace fr = qxtest::frames;

using namespace qxtest::dpdk;

// What 10,000 frames in flight need, instead of the bridge's 131070 mbufs (560 MB, 4 s to fill).
constexpr unsigned kMbufs = 16383;
const char kEalArgs[] = "--no-huge --no-pci --no-shconf -m 256 --lcores=(0-30)@(0-1) --no-telemetry";

// Client 192.0.2.10:sport -> server 192.0.2.20:80.
fr::Bytes client_frame(uint16_t sport, uint8_t flags, const std::string &payload = "")
{
    fr::Ip4 ip;
    ip.src = "192.0.2.10";
    ip.dst = "192.0.2.20";
    return fr::ether(0x0800, fr::ipv4(6, fr::tcp(sport, 80, flags, fr::bytes(payload), 1000, 5000), ip));
}

fr::Bytes get(uint16_t sport, const std::string &host)
{
    return client_frame(sport, fr::kPsh | fr::kAck, "GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

// Frames sent so far on each transmit ring of port 0 (index 0) and port 1 (1 + queue).
struct Sent {
    std::vector<fr::Bytes> rings[1 + 2 * kWorkers];
    void collect()
    {
        take(g_ports.tx0[0], &rings[0]);
        for (unsigned q = 0; q < 2 * kWorkers; q++)
            take(g_ports.tx1[q], &rings[1 + q]);
    }
    size_t port1(unsigned q) const { return rings[1 + q].size(); }
    size_t total() const
    {
        size_t n = 0;
        for (const auto &r : rings)
            n += r.size();
        return n;
    }
    // Collects until done() holds or the deadline passes.
    bool until(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kEventWait);
        for (;;) {
            collect();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// Fixture F's policy (address hosts denied, category 244) with the http pattern enabled, loaded in
// the child; the policy processors of `pp_lines`; then the bridge over ring ports. The body runs
// with the bridge up and gets the error log written by then.
int with_bridge(const std::vector<std::string> &pp_lines,
                const std::function<void(qxtest::ChildChecks &, const std::string &log)> &body)
{
    qxtest::ChildChecks checks;
    setenv("HOSTNAME", "qxtest", 1);
    const std::map<std::string, std::vector<std::string>> rows = {{"protocols_enabled", {"http|tcp"}}};
    qxtest::RegistryPolicyF loaded(rows);
    const std::string failed = loaded.start();
    if (!failed.empty()) {
        checks.expect(false, failed);
        return checks.status();
    }
    configuration *store = config_configuration_create();
    for (const std::string &line : pp_lines)
        config_configuration_add_line(store, "%s", line.c_str());
    config_configuration_add_line(store, "dpdk_enabled 1");
    // The EAL pins its main lcore, this thread, to CPUs 0-1, where the workers spin: the test
    // goes back to the CPUs it had.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    checks.expect_eq(sched_getaffinity(0, sizeof(cpus), &cpus), 0, "CPUs");
    std::string log;
    {
        qxtest::StderrCapture errors;
        checks.expect_eq(policyprocessor_config_initialize(1, store, loaded.policy(), nullptr), 0, "policy processors");
        dpdk_test_hooks hooks;
        hooks.mbufs = kMbufs;
        hooks.eal_args = kEalArgs;
        hooks.make_ports = make_ring_ports;
        dpdk_set_test_hooks(&hooks);
        checks.expect_eq(dpdk_config_initialize(1, store, loaded.policy(), nullptr), 0, "bridge");
        route_port1_to_rings();
        checks.expect_eq(sched_setaffinity(0, sizeof(cpus), &cpus), 0, "CPUs back");
        qxlog_flush_all();
        log = errors.text() + qxtest::read_file(loaded.root().log("error"));
    }
    body(checks, log);
    dpdk_config_terminate(1, loaded.policy());
    policyprocessor_config_terminate(1, loaded.policy());
    config_configuration_free(store);
    return checks.status();
}

void run_case(const std::vector<std::string> &pp_lines,
              const std::function<void(qxtest::ChildChecks &, const std::string &log)> &body)
{
    auto r = qxtest::run_in_netns({}, [&] { return with_bridge(pp_lines, body); });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace

// Worker 3 decides through "dpdk@3", the others through "dpdk". The SYN needs no decision, the
// allowed GET leaves on queue 3+14, the denied one nowhere; the allowed GET after it shows that
// its verdict has been given. Port 1's frame reaches port 0 unchanged.
TEST(DpdkBridge, TracksDecidesAndReturnsFrames)
{
    run_case({"policyprocessor dpdk@3", "policyprocessor dpdk"}, [](qxtest::ChildChecks &checks, const std::string &) {
        const fr::Bytes syn = client_frame(40000, fr::kSyn);
        const fr::Bytes allowed = get(40001, "allowed.test");
        const fr::Bytes denied = get(40002, "192.0.2.20");
        const fr::Bytes after = get(40003, "allowed.test");
        fr::Ip4 back_ip;
        back_ip.src = "192.0.2.20";
        back_ip.dst = "192.0.2.10";
        const fr::Bytes x = fr::ether(0x0800, fr::ipv4(17, fr::udp(53, 40000, fr::bytes("X")), back_ip));
        for (const fr::Bytes *f : {&syn, &allowed, &denied, &after})
            checks.expect(inject(g_ports.rx0[3], *f), "into port 0 ring 3");
        checks.expect(inject(g_ports.rx1[0], x), "into port 1 ring 0");
        Sent sent;
        const auto arrived = [&] { return sent.port1(3) >= 1 && sent.port1(17) >= 2 && sent.rings[0].size() >= 1; };
        checks.expect(sent.until(arrived),
                      "frames on port 1 rings 3 and 17 and port 0 ring 0");
        checks.expect_eq(sent.total(), size_t{4}, "frames sent in all");
        checks.expect(sent.port1(3) == 1 && sent.rings[1 + 3][0] == syn, "the SYN on port 1 ring 3");
        checks.expect(sent.port1(17) == 2 && sent.rings[1 + 17][0] == allowed && sent.rings[1 + 17][1] == after,
                      "the allowed GETs on port 1 ring 17, in order");
        checks.expect(sent.rings[0].size() == 1 && sent.rings[0][0] == x, "X on port 0 ring 0, unchanged");
        const policyprocessor *own = policyprocessor_find("dpdk@3"), *shared = policyprocessor_find("dpdk");
        checks.expect(own != nullptr && own->attach_count.load() == 1, "dpdk@3 serves worker 3");
        checks.expect(shared != nullptr && shared->attach_count.load() == 13, "dpdk serves the others");
    });
}

// Without a policy processor the start-up names what is missing and the GETs, allowed and
// denied, leave on the worker's own queue.
TEST(DpdkBridge, WorkersWithoutPolicyProcessorForwardEverything)
{
    run_case({}, [](qxtest::ChildChecks &checks, const std::string &log) {
        const std::string missing = "networkprocessor thread 0 could not find policyprocessor dpdk@3 or dpdk\n";
        checks.expect(log.find(missing) != std::string::npos, "start-up line\n" + log);
        size_t lines = 0;
        for (size_t at = log.find("could not find policyprocessor dpdk@"); at != std::string::npos;
             at = log.find("could not find policyprocessor dpdk@", at + 1))
            lines++;
        checks.expect_eq(lines, size_t{kWorkers}, "one line per worker");
        const fr::Bytes allowed = get(40001, "allowed.test");
        const fr::Bytes denied = get(40002, "192.0.2.20");
        checks.expect(inject(g_ports.rx0[3], allowed) && inject(g_ports.rx0[3], denied), "into port 0 ring 3");
        Sent sent;
        checks.expect(sent.until([&] { return sent.port1(3) >= 2; }), "both GETs on port 1 ring 3");
        checks.expect_eq(sent.total(), size_t{2}, "frames sent in all");
        checks.expect(sent.port1(3) == 2 && sent.rings[1 + 3][0] == allowed && sent.rings[1 + 3][1] == denied,
                      "in order, unchanged");
    });
}

// One policy processor with 4 threads for all 14 workers: its threads transmit on the same
// verdict queues at once, and every one of 10,000 allowed GETs arrives on its worker's queue.
TEST(DpdkBridge, SharedPolicyProcessorLosesNoFrame)
{
    constexpr unsigned kFrames = 10000;
    std::vector<fr::Bytes> frames;
    for (unsigned i = 0; i < kFrames; i++) {
        fr::Ip4 ip;
        ip.src = "192.0.2." + std::to_string(10 + i / 5000);
        ip.dst = "192.0.2.20";
        const std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
        frames.push_back(fr::ether(
            0x0800, fr::ipv4(6, fr::tcp(static_cast<uint16_t>(20000 + i % 5000), 80, fr::kPsh | fr::kAck,
                                        fr::bytes(request), 1000, 5000),
                             ip)));
    }
    run_case({"policyprocessor dpdk", "policyprocessor[dpdk]->threads 4",
              "policyprocessor[dpdk]->ringbuffer_buckets 4096", "policyprocessor[dpdk]->ringbuffer_size 2048"},
             [&](qxtest::ChildChecks &checks, const std::string &) {
                 unsigned injected = 0;
                 for (unsigned i = 0; i < kFrames; i++)
                     injected += inject(g_ports.rx0[i % kWorkers], frames[i]) ? 1 : 0;
                 checks.expect_eq(injected, kFrames, "frames injected");
                 Sent sent;
                 const bool all = sent.until([&] { return sent.total() >= kFrames; });
                 checks.expect(all, "all frames sent, got " + std::to_string(sent.total()));
                 std::set<fr::Bytes> distinct;
                 for (unsigned k = 0; k < kWorkers; k++) {
                     const size_t want = kFrames / kWorkers + (k < kFrames % kWorkers ? 1 : 0);
                     checks.expect_eq(sent.port1(k), size_t{0}, "direct queue " + std::to_string(k));
                     checks.expect_eq(sent.port1(k + kWorkers), want, "verdict queue " + std::to_string(k + kWorkers));
                     distinct.insert(sent.rings[1 + k + kWorkers].begin(), sent.rings[1 + k + kWorkers].end());
                 }
                 checks.expect_eq(distinct.size(), size_t{kFrames}, "each frame once, intact");
             });
}

TEST(DpdkLcores, CheckOfTheEnabledSet)
{
    const std::string fault3 = "Error, DPDK lcore 3 is not enabled; the bridge needs lcores 0, 1, 3, ..., 27 and 29\n";
    struct Case {
        const char *mask;
        std::string error;
    } cases[] = {
        {"7FFFFFFF", ""},
        {"0x7fffffff", ""},
        {"FFFFFFFF", "Error, This application needs a txrx core and x+x other cores\n"},
        {"3FFFF", "Error, This application needs a txrx core and x+x other cores\n"},
        {"7", fault3},
        {"3FFF7", fault3},
        {"3", "Error, This application needs at least 3 logical cores to run:\n1 lcore for packet nworker\n"
              "1 lcore for pp\n1 lcore for nworker with no nptracker\n"},
        // Without the main lcore 0.
        {"FFFFFFFE", "Error, DPDK lcore 0 is not enabled; the bridge needs lcores 0, 1, 3, ..., 27 and 29\n"},
        // Without the return worker's lcore 29.
        {"1FFFFFFF", "Error, DPDK lcore 29 is not enabled; the bridge needs lcores 0, 1, 3, ..., 27 and 29\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(dpdk_lcore_check(dpdk_mask_lcores(c.mask)), c.error);
    }
    EXPECT_EQ(dpdk_mask_lcores("13"), (std::vector<unsigned>{0, 1, 4}));
    EXPECT_TRUE(dpdk_mask_lcores("3G").empty());
}

TEST(DpdkEal, ArgumentsTakeTheMaskUnlessTheExtraOnesNameLcores)
{
    using V = std::vector<std::string>;
    struct Case {
        const char *extra;
        V args;
    } cases[] = {
        {nullptr, V{"qxd", "-c", "7FFFFFFF", "-n", "8"}},
        {"  ", V{"qxd", "-c", "7FFFFFFF", "-n", "8"}},
        {"--no-huge  -m 1024\t--vdev=net_ring0",
         V{"qxd", "-c", "7FFFFFFF", "-n", "8", "--no-huge", "-m", "1024", "--vdev=net_ring0"}},
        {"--no-huge --lcores=(0-30)@(0-1)", V{"qxd", "-n", "8", "--no-huge", "--lcores=(0-30)@(0-1)"}},
        {"-l 0-30", V{"qxd", "-n", "8", "-l", "0-30"}},
        {"--log-level=8", V{"qxd", "-c", "7FFFFFFF", "-n", "8", "--log-level=8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(none)");
        EXPECT_EQ(dpdk_eal_arguments("7FFFFFFF", c.extra), c.args);
    }
}

// Disabled, the module starts nothing and its shutdown prints nothing; a reload never starts it.
TEST(DpdkModule, DisabledStartsNothing)
{
    for (const char *line : {"dpdk_enabled 0", "dpdk_enabled off", "dpdk_cores 7"}) {
        SCOPED_TRACE(line);
        configuration *store = config_configuration_create();
        config_configuration_add_line(store, "%s", line);
        qxtest::StdoutCapture out;
        EXPECT_EQ(dpdk_config_initialize(1, store, nullptr, nullptr), 0);
        EXPECT_EQ(dpdk_config_dump(store, nullptr), nullptr);
        dpdk_config_terminate(1, nullptr);
        EXPECT_EQ(out.text(), "");
        config_configuration_free(store);
    }
    configuration *store = config_configuration_create();
    config_configuration_add_line(store, "dpdk_enabled 1");
    EXPECT_EQ(dpdk_config_initialize(0, store, nullptr, nullptr), 0) << "a reload starts nothing";
    config_configuration_free(store);
}

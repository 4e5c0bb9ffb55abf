// Capture modules in the real qxd: what a start-up load dumps and logs for capture modules and
// their network processor, and the settings that stop the load. Each case is one start-up check
// run (-t) of its own runtime root, inside one network namespace per test that has the veth pair
// d0/t0 of the packet fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "module_dump.h"
#include "netlab.h"
#include "netns.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

const std::vector<std::string> kVethSetup = {
    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
    "ip link add d0 type veth peer name t0",
    "ip link set d0 up",
    "ip link set t0 up",
};

// The policy processor with both transmitters on d0, the network processor on it and one
// capture module cm1 of the given lines.
std::string p_lines(const std::string &np_extra = "", const std::string &cm = "")
{
    const std::string t = "policyprocessor[pp1]->nptransmit_deny_";
    return "policyprocessor pp1\n" + t + "client_device d0\n" + t + "client_smac 02:00:00:00:00:d0\n" + t +
           "client_flipmac 1\n" + t + "server_device d0\n" + t + "server_smac 02:00:00:00:00:d0\n" +
           "networkprocessor np1\nnetworkprocessor[np1]->policyprocessor pp1\n" + np_extra + cm;
}

std::string pcapfile_lines(const std::string &name, const std::string &file, const std::string &extra = "")
{
    const std::string c = "capturemodule[" + name + "]->";
    return "capturemodule " + name + "\n" + c + "type pcapfile\n" + c + "networkprocessor np1\n" + c +
           "filename " + file + "\n" + extra;
}

// Runs the body in a namespace with d0/t0; skips when it cannot be made.
#define RUN_IN_P_NETNS(...)                                 \
    do {                                                      \
        if (!qxtest::file_exists(qxtest::qxd_program()))      \
            GTEST_SKIP() << "qxd is not built";               \
        auto r = qxtest::run_in_netns(kVethSetup, __VA_ARGS__); \
        if (r.unavailable())                                  \
            GTEST_SKIP() << r.message;                        \
        ASSERT_TRUE(r.ran()) << r.message;                    \
        EXPECT_EQ(r.status, 0);                               \
    } while (0)

// One start-up check of a root with these lines; the exit code, or -1 when it hung.
int self_test(qxtest::DaemonRoot &root, const std::string &lines)
{
    root.write_conf(lines);
    qxtest::RunResult r = qxtest::self_test_qxd(root);
    return r.ended ? r.exit_code() : -1;
}

std::string logs(const qxtest::DaemonRoot &root)
{
    return qxtest::read_file(root.log("error")) + qxtest::read_file(root.log("message"));
}

std::string np_block(const std::string &heartbeat)
{
    const std::string p = "networkprocessor[np1]->";
    std::string out = "networkprocessor np1\n";
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"inline", "0"},
        {"fail_open", "1"},
        {"threads", "1"},
        {"ringbuffer_buckets", "4096"},
        {"ringbuffer_size", "9000"},
        {"ringbuffer_signal", "1"},
        {"nptracker_enabled", "1"},
        {"policy_enabled", "1"},
        {"policyprocessor", "pp1"},
        {"urlbuffer_size", "8192"},
        {"max_capture_len", "8192"},
        {"hash_buckets", "8192"},
        {"max_hash_entries", "65536"},
        {"sandvine_udp_encap", "0"},
        {"pde_enabled", "0"},
        {"protocol_detection_enabled", "1"},
        {"bandwidth_events_enabled", "0"},
        {"bandwidth_with_url", "0"},
        {"policy_inprogress_mark", "0"},
        {"thread_affinity", "ALL"},
    };
    for (const auto &[k, v] : settings)
        out += p + k + " " + v + "\n";
    return out + heartbeat + "networkprocessor_thread_stacksize 2097152\n";
}

std::string cm_head(const std::string &name, const std::string &type)
{
    const std::string c = "capturemodule[" + name + "]->";
    return "capturemodule " + name + "\n" + c + "type " + type + "\n" + c + "node -1\n" + c + "networkprocessor np1\n";
}

std::string pcapfile_block(const std::string &name, const std::string &file, const std::string &loop)
{
    const std::string c = "capturemodule[" + name + "]->";
    return cm_head(name, "pcapfile") + c + "filename " + file + "\n" + c + "loop " + loop + "\n" + c + "delay 0\n" +
           c + "filter \n" + c + "filter_optimize 1\n" + c + "random_drop 0\n" + c + "thread_affinity ALL\n";
}

const std::string kCmTail = "capturemodule_thread_stacksize 2097152\ncapturemodule_node -1\n";

TEST(CapturemoduleDaemon, StartupDumpsOfModulesAndTheirNetworkProcessor)
{
    RUN_IN_P_NETNS([] {
        qxtest::ChildChecks checks;
        const std::string f = qxtest::frames::pcap_path("deny_get.pcap");
        const std::string g = qxtest::frames::pcap_path("allow_get.pcap");
        const std::string hb = "networkprocessor[np1]->npheartbeat_";
        const std::string live = "capturemodule[cm1]->";
        struct Case {
            const char *what;
            std::string lines;
            std::string np;  // heartbeat lines of the NP block
            std::string cm;
        } cases[] = {
            {"P", p_lines("", pcapfile_lines("cm1", f, "capturemodule[cm1]->loop 3\n")), "",
             pcapfile_block("cm1", f, "3") + kCmTail},
            {"heartbeat",
             p_lines(hb + "device d0\n" + hb + "my_mac 02:00:00:00:00:99\n" + hb + "my_ip 192.0.2.99\n"),
             hb + "device d0\n" + hb + "my_mac 02:00:00:00:00:99\n" + hb + "my_ip 192.0.2.99\n" + hb +
                 "vlan_id -1\n",
             kCmTail},
            {"pcaplive",
             p_lines("", "capturemodule cm1\n" + live + "type pcaplive\n" + live + "networkprocessor np1\n" + live +
                             "device d0\n" + live + "filter tcp dst port 80\n"),
             "",
             cm_head("cm1", "pcaplive") + live + "device d0\n" + live + "snaplen 9000\n" + live +
                 "filter tcp dst port 80\n" + live + "filter_usenet 1\n" + live + "filter_optimize 1\n" + live +
                 "ifup 1\n" + live + "ifdown 0\n" + live + "thread_affinity ALL\n" + kCmTail},
            {"two modules, newest first",
             p_lines("", pcapfile_lines("cm1", f, "capturemodule[cm1]->loop 3\n") + pcapfile_lines("cm2", g)), "",
             pcapfile_block("cm2", g, "0") + pcapfile_block("cm1", f, "3") + kCmTail},
        };
        for (const Case &k : cases) {
            qxtest::DaemonRoot root;
            checks.expect_eq(self_test(root, k.lines), 0, std::string(k.what) + ": load\n" + root.collect());
            const std::string dump = qxtest::read_file(root.dump_file());
            checks.expect_eq(qxtest::module_dump_block(dump, "networkprocessor"), np_block(k.np),
                             std::string(k.what) + ": network processor");
            checks.expect_eq(qxtest::module_dump_block(dump, "capturemodule"), k.cm,
                             std::string(k.what) + ": capture modules");
        }
        return checks.status();
    });
}

TEST(CapturemoduleDaemon, StartFailuresNameTheirCause)
{
    RUN_IN_P_NETNS([] {
        qxtest::ChildChecks checks;
        const std::string f = qxtest::frames::pcap_path("deny_get.pcap");
        const std::string cm_failed = "Module 'capturemodule' failed to initialize see log for error\n";
        const std::string np_failed = "Module 'networkprocessor' failed to initialize see log for error\n";
        const std::string no_cm = "Could not create new capturemodule with name cm1\n";
        const std::string c = "capturemodule[cm1]->";
        const std::string hb = "networkprocessor[np1]->npheartbeat_";
        struct Case {
            const char *what;
            std::string lines;
            std::vector<std::string> errors;
        } cases[] = {
            {"no policy processor", "networkprocessor np1\n",
             {"networkprocessor np1 has no policy processor defined\n",
              "Could not create new network processor name np1\n", np_failed}},
            {"unknown type", p_lines("", "capturemodule cm1\n" + c + "type bogus\n" + c + "networkprocessor np1\n"),
             {"Could not find capture module plugin bogus\n", no_cm, cm_failed}},
            {"unknown network processor",
             p_lines("", "capturemodule cm1\n" + c + "type pcapfile\n" + c + "networkprocessor nope\n" + c +
                             "filename " + f + "\n"),
             {"Could not find network processor nope for capture module cm1 of type pcapfile\n", no_cm, cm_failed}},
            {"missing file", p_lines("", pcapfile_lines("cm1", "/nonexistent.pcap")),
             {"capturemodule cm1 could not open pcapfile filename /nonexistent.pcap: ", no_cm, cm_failed}},
            {"not Ethernet",
             p_lines("", "capturemodule cm1\n" + c + "type pcaplive\n" + c + "networkprocessor np1\n" + c +
                             "device tun0\n"),
             {"The device tun0 is not an Ethernet device\n", no_cm, cm_failed}},
            {"bad filter", p_lines("", pcapfile_lines("cm1", f, c + "filter tcp port\n")),
             {"Could not parse the filter tcp port: ", no_cm, cm_failed}},
            {"heartbeat without my_mac", p_lines(hb + "device d0\n" + hb + "my_ip 192.0.2.99\n"),
             {"You must set the my_mac to something for npheartbeat framework!\n",
              "Network processor np1 could not init npheartbeat configuration\n", np_failed}},
            {"heartbeat VLAN too big",
             p_lines(hb + "device d0\n" + hb + "my_mac 02:00:00:00:00:99\n" + hb + "my_ip 192.0.2.99\n" + hb +
                     "vlan_id 4096\n"),
             {"vlan_id too big: 4096\n", "Network processor np1 could not init npheartbeat configuration\n",
              np_failed}},
            {"mirror not zero-copy", p_lines("networkprocessor[np1]->npzsend_device eth0\n"),
             {"Error, the npzsend device must be a zero copy device, device loaded was 'eth0'\n",
              "Network processor np1 could not init npzsend configuration\n", np_failed}},
        };
        checks.expect_eq(qxtest::netlab_sh("ip tuntap add tun0 mode tun && ip link set tun0 up"), 0, "tun0");
        for (const Case &k : cases) {
            qxtest::DaemonRoot root;
            checks.expect(self_test(root, k.lines) != 0, std::string(k.what) + ": load fails");
            const std::string text = logs(root);
            for (const std::string &e : k.errors)
                checks.expect(text.find(e) != std::string::npos, std::string(k.what) + ": " + e + "\n" + root.collect());
        }
        return checks.status();
    });
}

// The start messages in order, threaded and inline, and the capture thread's own line.
TEST(CapturemoduleDaemon, StartLinesInOrder)
{
    RUN_IN_P_NETNS([] {
        qxtest::ChildChecks checks;
        const std::string f = qxtest::frames::pcap_path("deny_get.pcap");
        struct Case {
            const char *what;
            std::string lines;
            std::vector<std::string> message;
            std::vector<std::string> debug;
        } cases[] = {
            {"two threads", "log_debug_enabled 1\n" + p_lines("networkprocessor[np1]->threads 2\n", pcapfile_lines("cm1", f)),
             {"Policy Request Processor Started 1 threads\n", "networkprocessor np1 created thread 1 policy processor pp1\n",
              "policyprocessor pp1 has 2 threads attached.  performance issue may be noticed\n",
              "networkprocessor np1 created thread 2 policy processor pp1\n", "networkprocessor np1 Started 2 threads\n",
              "capture module cm1 started\n"},
             {"capturemodule cm1 thread 1 started\n", "networkprocessor np1 thread 1 started\n"}},
            {"inline", p_lines("networkprocessor[np1]->inline 1\n", pcapfile_lines("cm1", f)),
             {"networkprocessor np1 Started (processing packets inline)\n", "capture module cm1 started\n"},
             {}},
        };
        for (const Case &k : cases) {
            qxtest::DaemonRoot root;
            checks.expect_eq(self_test(root, k.lines), 0, std::string(k.what) + ": load\n" + root.collect());
            const std::string message = qxtest::read_file(root.log("message"));
            size_t at = 0;
            for (const std::string &m : k.message) {
                size_t found = message.find(m, at);
                checks.expect(found != std::string::npos, std::string(k.what) + ": in order: " + m + "\n" + message);
                if (found != std::string::npos)
                    at = found + m.size();
            }
            const std::string debug = qxtest::read_file(root.log("debug"));
            for (const std::string &d : k.debug)
                checks.expect(debug.find(d) != std::string::npos, std::string(k.what) + ": debug " + d + debug);
        }
        return checks.status();
    });
}

// Auto-configuration without the plug-ins it needs says so and generates nothing; the load goes on.
TEST(CapturemoduleDaemon, AutoConfigurationWithoutItsPlugins)
{
    RUN_IN_P_NETNS([] {
        qxtest::ChildChecks checks;
        struct Case {
            const char *lines;
            const char *error;
        } cases[] = {
            {"qxqueue_enabled 1\n", "Can not find 'nfqueue' plugin required for QXQUEUE auto configuration\n"},
        };
        for (const Case &k : cases) {
            qxtest::DaemonRoot root;
            checks.expect_eq(self_test(root, k.lines), 0, std::string(k.lines) + root.collect());
            checks.expect(qxtest::file_contains(root.log("error"), k.error), std::string(k.error) + root.collect());
            const std::string dump = qxtest::read_file(root.dump_file());
            checks.expect_eq(qxtest::module_dump_block(dump, "capturemodule"), kCmTail, "no capture module");
        }
        return checks.status();
    });
}

}  // namespace

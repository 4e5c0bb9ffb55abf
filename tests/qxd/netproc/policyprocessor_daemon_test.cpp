// The policy processor in the real qxd: what its start-up load dumps and logs, and the
// transmitter and ring settings that warn or stop the load. Each case is one start-up check run
// (-t) of its own runtime root.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"

namespace {

const std::string kP = "policyprocessor[pp1]->";

class PolicyprocessorDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        // A server transmitter without a device sends through raw sockets.
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (fd < 0)
            GTEST_SKIP() << "no privilege for raw sockets";
        close(fd);
    }
    // One start-up check of a root with these lines; the exit code, or -1 when it hung.
    int run(qxtest::DaemonRoot &root, const std::string &lines)
    {
        root.write_conf(lines);
        qxtest::RunResult r = qxtest::self_test_qxd(root);
        return r.ended ? r.exit_code() : -1;
    }
    static std::string block(const qxtest::DaemonRoot &root)
    {
        return qxtest::module_dump_block(qxtest::read_file(root.dump_file()), "policyprocessor");
    }
    static std::string transmitter(const std::string &side, const std::string &head)
    {
        const std::string t = kP + "nptransmit_deny_" + side + "_";
        return head + t + "flipmac 0\n" + t + "ip_layer " + (head.empty() ? "1" : "0") + "\n" + t +
               "send_payload 1\n" + t + "send_reset 1\n" + t + "vlan_strip 1\n" + t + "vlan_id -1\n";
    }
    static const std::string &settings()
    {
        static const std::string s = "policyprocessor pp1\n" + kP + "threads 1\n" + kP + "inline 0\n" + kP +
                                     "ringbuffer_buckets 1024\n" + kP + "ringbuffer_size 9000\n" + kP +
                                     "ringbuffer_signal 1\n" + kP + "responsebuffer_size 8192\n" + kP +
                                     "thread_affinity ALL\n";
        return s;
    }
};

TEST_F(PolicyprocessorDaemon, DefaultsAreDumpedAndTheStartLogged)
{
    qxtest::DaemonRoot root;
    ASSERT_EQ(run(root, "log_debug_enabled 1\npolicyprocessor pp1\n"), 0) << root.collect();
    EXPECT_EQ(block(root), settings() + transmitter("server", "") + transmitter("client", "") +
                               "policyprocessor_thread_stacksize 2097152\n")
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Policy Request Processor Started 1 threads\n"))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("debug"), "policyprocessor pp1 thread 1 started\n")) << root.collect();

}

// A second instance deciding inline shares the run: its block follows the first one's.
TEST_F(PolicyprocessorDaemon, ContextAddressesAndTransmitterVlansAreDumpedInOrder)
{
    qxtest::DaemonRoot root;
    const std::string c = kP + "nptransmit_deny_client_";
    ASSERT_EQ(run(root, "policyprocessor pp1\npolicyprocessor pp2\npolicyprocessor[pp2]->inline 1\n" + kP + "request_context_ipaddr 10.9.9.9\n" + kP +
                            "request_context_ipaddr_vlan[4094] 10.0.0.2\n" + kP +
                            "request_context_ipaddr_vlan[0] 10.0.0.100\n" + c + "device lo\n" + c +
                            "smac 02:00:00:00:00:d0\n" + c + "vlan[7]->device lo\n" + c +
                            "vlan[7]->smac 02:00:00:00:00:d7\n" + c + "vlan_id 5000\n"),
              0)
        << root.collect();
    const std::string dump = block(root);
    const std::string head = settings() + kP + "request_context_ipaddr 10.9.9.9\n" + kP +
                             "request_context_ipaddr_vlan[0] 10.0.0.100\n" + kP +
                             "request_context_ipaddr_vlan[4094] 10.0.0.2\n" + transmitter("server", "") +
                             transmitter("client", c + "device lo\n" + c + "smac 02:00:00:00:00:d0\n");
    EXPECT_EQ(dump.substr(0, head.size()), head) << dump;
    const size_t vlan = dump.find(c + "vlan[7]->device lo\n" + c + "vlan[7]->smac 02:00:00:00:00:d7\n");
    EXPECT_EQ(vlan, head.size()) << dump;
    EXPECT_TRUE(qxtest::file_contains(
        root.log("error"), "VLAN ID to large reset to -1 for policyprocessor[pp1]->nptransmit_deny_client_vlan_id\n"))
        << root.collect();
    EXPECT_TRUE(qxtest::file_contains(root.log("message"), "Policy Request Processor Started 1 threads\n"))
        << root.collect();
    EXPECT_TRUE(
        qxtest::file_contains(root.log("message"), "Policy Request Processor Started (processing packets inline)\n"))
        << root.collect();
}

TEST_F(PolicyprocessorDaemon, UnusableTransmittersWarnAndBrokenOnesFailTheLoad)
{
    const std::string c = kP + "nptransmit_deny_client_", s = kP + "nptransmit_deny_server_";
    const std::string no_client = "WARNING: Policy processor pp1 has no nptransmit_deny_client.  You can not deny!\n";
    const std::vector<std::string> thread_data = {"policyprocessor pp1 could not create thread data for thread 1\n",
                                                  "Could not create new policy processor name pp1\n",
                                                  "Module 'policyprocessor' failed to initialize see log for error\n"};
    struct Case {
        const char *what;
        std::string lines;
        bool loads;
        std::vector<std::string> errors;
    };
    // Transmitters that only warn share one run: the bad smac is on a second instance.
    const std::string c2 = "policyprocessor[pp2]->nptransmit_deny_client_";
    std::vector<Case> cases = {
        {"device without smac; bad smac",
         c + "device lo\npolicyprocessor pp2\n" + c2 + "device lo\n" + c2 + "smac 1:2:3:4:5:6:7\n",
         true,
         {"You must set the smac to something for nptransmit framework!\n", no_client,
          "The smac must be a valid mac address, 1:2:3:4:5:6:7 was not\n",
          "WARNING: Policy processor pp2 has no nptransmit_deny_client.  You can not deny!\n"}},
        {"device that does not exist", s + "device nosuch0\n" + s + "smac 02:00:00:00:00:d0\n", false,
         {"Could not open libnet for nptransmit: ",
          "WARNING: Policy processor pp1 has no nptransmit_deny_server.  You can not deny! Are you running as "
          "root?\n"}},
        {"buckets not a power of two", kP + "ringbuffer_buckets 1000\n", false, {}},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.loads)
            k.errors.insert(k.errors.end(), thread_data.begin(), thread_data.end());
        qxtest::DaemonRoot root;
        int rc = run(root, "policyprocessor pp1\n" + k.lines);
        if (k.loads)
            EXPECT_EQ(rc, 0) << root.collect();
        else
            EXPECT_NE(rc, 0) << root.collect();
        const std::string errors = qxtest::read_file(root.log("error")) + qxtest::read_file(root.log("message"));
        for (const std::string &e : k.errors)
            EXPECT_NE(errors.find(e), std::string::npos) << e << root.collect();
    }
}

}  // namespace

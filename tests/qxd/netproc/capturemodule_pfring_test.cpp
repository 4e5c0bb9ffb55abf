// The "pfring" capture plug-in over the scripted ring backend: how it opens the ring from its
// settings and fails, the receive mode that follows the traffic, the statistics sampled once a
// second, the interrupt placement and the lines it writes for the auto-configuration.
#include <errno.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capturemodule.h"
#include "capturemodule_pfring.h"
#include "config.h"
#include "debug_stderr.h"
#include "libirq.h"
#include "networkprocessor.h"
#include "process.h"
#include "qxpf_fake.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

using qxtest::QxpfFake;

struct Store {
    configuration *conf = config_configuration_create();
    explicit Store(const std::vector<std::string> &lines, const char *prefix = "capturemodule[cm1]")
    {
        for (const auto &l : lines)
            config_configuration_add_line(conf, "%s->%s", prefix, l.c_str());
    }
    ~Store() { config_configuration_free(conf); }
};

// One instance made from settings of "capturemodule[cm1]", with what it logged.
struct Instance {
    capturemodule_pfring_config *cfg = nullptr;
    std::string log;
    explicit Instance(const std::vector<std::string> &lines)
    {
        Store s(lines);
        qxtest::StderrCapture err;
        cfg = static_cast<capturemodule_pfring_config *>(
            capturemodule_pfring_plugin_config_initialize("cm1", s.conf, nullptr));
        log = err.text();
    }
    ~Instance() { capturemodule_pfring_plugin_config_terminate(cfg); }
    std::string dump() const
    {
        char *text = capturemodule_pfring_plugin_config_dump("cm1", cfg);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
};

std::string dump_of(const std::string &device, int set_irq, long long snaplen, int promisc, int wait, int ifup,
                    int ifdown, int watermark, long long pollwait)
{
    const std::string p = "capturemodule[cm1]->";
    return p + "device " + device + "\n" + p + "device_set_irq " + std::to_string(set_irq) + "\n" + p + "snaplen " +
           std::to_string(snaplen) + "\n" + p + "promisc " + std::to_string(promisc) + "\n" + p + "wait " +
           std::to_string(wait) + "\n" + p + "ifup " + std::to_string(ifup) + "\n" + p + "ifdown " +
           std::to_string(ifdown) + "\n" + p + "watermark " + std::to_string(watermark) + "\n" + p + "pollwait " +
           std::to_string(pollwait) + " ms\n";
}

TEST(CapturemodulePfring, OpensTheRingAsItsSettingsSay)
{
    struct Case {
        std::vector<std::string> lines;
        std::string device;
        uint32_t caplen, flags;
        int watermark, poll_duration;  // -1: left to the ring
        std::string reflector;
        std::string dump;
    } cases[] = {
        {{"device d0", "ifup 0"}, "d0", 9000, qxpf::PF_RING_ZC_SYMMETRIC_RSS | qxpf::PF_RING_PROMISC, 32, 1, "",
         dump_of("d0", 1, 9000, 1, 0, 0, 0, 32, 1)},
        {{"device d0@2", "ifup 0", "snaplen 1600", "promisc 0", "wait 1", "ifdown 1", "watermark 0", "pollwait 0",
          "reflector_device r0", "device_set_irq 0", "irq_thread_affinity 3"},
         "d0@2", 1600, qxpf::PF_RING_ZC_SYMMETRIC_RSS, -1, -1, "r0",
         dump_of("d0@2", 0, 1600, 0, 1, 0, 1, 0, 0) + "capturemodule[cm1]->reflector_device r0\n" +
             "capturemodule[cm1]->irq_thread_affinity 3\n"},
        {{"device d0", "ifup 0", "snaplen 2k", "watermark 64", "pollwait 2s"}, "d0", 2000,
         qxpf::PF_RING_ZC_SYMMETRIC_RSS | qxpf::PF_RING_PROMISC, 64, 2000, "",
         dump_of("d0", 1, 2000, 1, 0, 0, 0, 64, 2000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0] + " ... " + c.lines.back());
        QxpfFake fake;
        fake.add_interface("d0", 4);
        fake.add_interface("r0");
        Instance in(c.lines);
        ASSERT_NE(in.cfg, nullptr) << in.log;
        const QxpfFake::Ring ring = fake.ring(c.device);
        EXPECT_EQ(ring.device, c.device);
        EXPECT_EQ(ring.caplen, c.caplen);
        EXPECT_EQ(ring.flags, c.flags);
        EXPECT_EQ(ring.application_name, "qxd");
        EXPECT_EQ(ring.direction, qxpf::rx_only_direction);
        EXPECT_EQ(ring.socket_mode, qxpf::recv_only_mode);
        EXPECT_EQ(ring.watermark, c.watermark);
        EXPECT_EQ(ring.poll_duration, c.poll_duration);
        EXPECT_EQ(ring.reflector, c.reflector);
        EXPECT_FALSE(ring.enabled) << "frames flow only once capture starts";
        EXPECT_EQ(in.dump(), c.dump);
    }
}

TEST(CapturemodulePfring, SetupFailuresAreLoggedAndLeaveNoRingOpen)
{
    struct Case {
        std::vector<std::string> lines;
        std::string message;
    } cases[] = {
        {{"ifup 0"}, "Missing required configuration setting capturemodule[cm1]->device\n"},
        {{"device nosuch0", "ifup 0"}, "Could not open pfring for device nosuch0 promisc 1 snaplen 9000\n"},
        {{"device d0", "ifup 0", "reflector_device nosuch1"}, "Could not set reflector device to nosuch1 for device d0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        QxpfFake fake;
        fake.add_interface("d0");
        Instance in(c.lines);
        EXPECT_EQ(in.cfg, nullptr);
        EXPECT_NE(in.log.find(c.message), std::string::npos) << in.log;
        EXPECT_EQ(fake.open_rings(), 0);
    }
}

// Runs capture_run on a thread until it blocks in a receive, then stops it the way the capture
// module does (running flag, then breakloop).
class Capture {
public:
    Capture(QxpfFake &fake, capturemodule_pfring_config *cfg, const std::string &device,
            networkprocessor *np = nullptr)
        : fake_(fake), cfg_(cfg), device_(device)
    {
        thread_ = std::thread([this, np] { result_ = capturemodule_pfring_plugin_capture_run(np, cfg_, &running_); });
    }
    ~Capture() { stop(); }
    bool blocked() { return qxtest::wait_until([&] { return fake_.blocked(device_) == 1; }); }
    int stop()
    {
        if (thread_.joinable()) {
            running_ = 0;
            capturemodule_pfring_plugin_capture_breakloop(cfg_);
            thread_.join();
        }
        return result_;
    }

private:
    QxpfFake &fake_;
    capturemodule_pfring_config *cfg_;
    std::string device_;
    std::atomic<int> running_{1};
    int result_ = -2;
    std::thread thread_;
};

TEST(CapturemodulePfring, CaptureThreadReceivesWithoutWaitWhileFramesFlowAndBlocksWhenIdle)
{
    QxpfFake fake;
    fake.add_interface("d0");
    Instance in({"device d0", "ifup 0", "device_set_irq 0"});
    ASSERT_NE(in.cfg, nullptr) << in.log;
    EXPECT_NE(in.dump().find("capturemodule[cm1]->wait 0\n"), std::string::npos);
    configuration *conf = config_configuration_create();
    config_configuration_add_line(conf, "networkprocessor[np1]->policy_enabled 0");
    config_configuration_add_line(conf, "networkprocessor[np1]->nptracker_enabled 0");
    networkprocessor *np = networkprocessor_create("np1", conf, nullptr);
    config_configuration_free(conf);
    ASSERT_NE(np, nullptr);
    const uint64_t packets = total_networkprocessor_packets.load();
    fake.push_frame("d0", std::vector<uint8_t>(60, 1));
    fake.push_none("d0");
    fake.push_frame("d0", std::vector<uint8_t>(60, 2));
    {
        Capture capture(fake, in.cfg, "d0", np);
        ASSERT_TRUE(capture.blocked());
        EXPECT_TRUE(qxtest::wait_until([&] { return total_networkprocessor_packets.load() - packets == 2; }))
            << "both frames handed to the network processor";
        // frame, nothing, frame, nothing (the script is empty), then the blocking receive
        EXPECT_EQ(fake.ring("d0").waits, (std::vector<int>{0, 0, 1, 0, 1}));
        EXPECT_TRUE(fake.ring("d0").enabled);
        EXPECT_NE(in.dump().find("capturemodule[cm1]->wait 1\n"), std::string::npos) << "the mode of the moment";
        EXPECT_EQ(capture.stop(), 0) << "capture_run returns once broken out of";
    }
    EXPECT_EQ(fake.ring("d0").breakloops, 1);
    networkprocessor_terminate(np);
}

TEST(CapturemodulePfring, StatisticsReachTheCaptureCountersOncePerSecond)
{
    qxtest::DebugToStderr time;  // simulated clock
    ASSERT_TRUE(time.ready());
    QxpfFake fake;
    fake.add_interface("d0");
    Instance in({"device d0", "ifup 0"});
    ASSERT_NE(in.cfg, nullptr) << in.log;
    fake.push_stats("d0", 10, 2);
    fake.push_stats("d0", 15, 2);
    fake.push_stats_failure("d0");
    fake.push_stats("d0", 20, 7);
    struct Step {
        int advance;  // seconds before the sample
        uint64_t packets, drops;  // added to the counters
        int reads;  // statistics reads so far
    } steps[] = {
        {0, 0, 0, 0},    // first call: the clock is remembered, nothing read
        {0, 0, 0, 0},    // same second
        {1, 10, 2, 1},   // (10, 2)
        {1, 5, 0, 2},    // (15, 2)
        {1, 0, 0, 3},    // a failed read is skipped
        {0, 0, 0, 3},    // and not retried within its second
        {1, 5, 5, 4},    // (20, 7) against (15, 2)
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        qxtime_sim_inctime(s.advance);
        const uint64_t packets = cmstats.packets.load(), drops = cmstats.drops.load();
        capturemodule_pfring_stats(in.cfg);
        EXPECT_EQ(cmstats.packets.load() - packets, s.packets);
        EXPECT_EQ(cmstats.drops.load() - drops, s.drops);
        EXPECT_EQ(fake.ring("d0").stats_reads, s.reads);
    }
}

class CapturemodulePfringIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        libirq_terminate();
        qxtest::write_file(root_.file("interrupts"), "           CPU0       CPU1       CPU2       CPU3\n"
                                                     "  42:         10          0          0          0   PCI-MSI 1-edge      d0\n");
        std::filesystem::create_directories(root_.file("proc/irq/42"));
        std::filesystem::create_directories(root_.file("proc/irq/43"));
        ASSERT_EQ(libirq_init(root_.file("interrupts").c_str()), 0);
        libirq_set_root(root_.path().c_str());
        libirq_set_online_cpus(4);
        libirq_set_node_of_cpu([](int) { return 0; });
    }
    void TearDown() override
    {
        libirq_terminate();
        libirq_set_root(nullptr);
        libirq_set_online_cpus(0);
        libirq_set_node_of_cpu(nullptr);
    }
    std::string written(int irq) const { return qxtest::read_file(root_.file("proc/irq/" + std::to_string(irq) + "/smp_affinity")); }

    qxtest::TempDir root_;
};

TEST_F(CapturemodulePfringIrq, CaptureThreadStartPointsTheInterruptAtTheIrqCpus)
{
    cpu_set_t cpu3;
    CPU_ZERO(&cpu3);
    CPU_SET(3, &cpu3);
    ASSERT_EQ(libirq_set_irqmask(43, &cpu3), 0);
    const std::string mask3 = written(43);

    struct Case {
        std::vector<std::string> lines;
        std::string device;
        std::string debug;
        std::string mask;  // empty: nothing written
    } cases[] = {
        {{"device d0", "ifup 0", "thread_affinity 1", "irq_thread_affinity 3"}, "d0",
         "capturemodule: Found irq 42 for device d0\n", mask3},
        {{"device c0", "ifup 0"}, "c0", "capturemodule: Found irq -1 for device c0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        std::filesystem::remove(root_.file("proc/irq/42/smp_affinity"));
        qxtest::DebugToStderr debug;
        ASSERT_TRUE(debug.ready());
        QxpfFake fake;
        fake.add_interface(c.device);
        Instance in(c.lines);
        ASSERT_NE(in.cfg, nullptr) << in.log;
        qxtest::StderrCapture err;
        {
            Capture capture(fake, in.cfg, c.device);
            ASSERT_TRUE(capture.blocked());
        }
        const std::string log = err.text();
        EXPECT_NE(log.find(c.debug), std::string::npos) << log;
        EXPECT_EQ(qxtest::file_exists(root_.file("proc/irq/42/smp_affinity")) ? written(42) : "", c.mask);
    }
}

// The value of a generated module's setting, "" when it has none.
std::string generated(configuration *conf, const std::string &module, const char *setting)
{
    char *v = nullptr;
    if (config_module_parse_line(conf, ("capturemodule[" + module + "]").c_str(), setting, &v) != 0)
        return "";
    std::string out = v;
    free(v);
    return out;
}

TEST(CapturemodulePfring, CmautoLinesCarryOnlyWhatDiffersFromTheDefaults)
{
    const char *settings[] = {"type", "device", "snaplen", "promisc", "wait", "ifup", "ifdown",
                              "reflector_device", "watermark", "pollwait", "device_set_irq", "irq_thread_affinity"};
    struct Case {
        std::vector<std::string> templ;
        int channel;
        std::string module;
        std::map<std::string, std::string> lines;
    } cases[] = {
        {{}, -1, "cmauto_d0_0", {{"type", "pfring"}, {"device", "d0"}}},
        {{"device eth9", "device_set_irq 0", "irq_thread_affinity 2"}, 2, "cmauto_d0_2",
         {{"type", "pfring"}, {"device", "d0@2"}}},
        {{"snaplen 1600", "promisc 0", "wait 1", "ifup 0", "ifdown 1", "reflector_device r0", "watermark 8",
          "pollwait 5"},
         0, "cmauto_d0_0",
         {{"type", "pfring"}, {"device", "d0@0"}, {"snaplen", "1600"}, {"promisc", "0"}, {"wait", "1"}, {"ifup", "0"},
          {"ifdown", "1"}, {"reflector_device", "r0"}, {"watermark", "8"}, {"pollwait", "5ms"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module + " channel " + std::to_string(c.channel));
        Store in(c.templ, "cmauto[d0]");
        void *templ = capturemodule_pfring_plugin_config_read("cmauto[d0]", in.conf);
        ASSERT_NE(templ, nullptr);
        Store out({});
        capturemodule_pfring_plugin_cmauto_explode(templ, "d0", c.channel, out.conf);
        for (const char *s : settings)
            EXPECT_EQ(generated(out.conf, c.module, s), c.lines.count(s) ? c.lines.at(s) : "") << s;
        EXPECT_EQ(capturemodule_pfring_cmauto_get_ifup(templ), c.lines.count("ifup") ? 0 : 1);
        capturemodule_pfring_plugin_config_terminate(templ);
    }
}

TEST(CapturemodulePfring, ReceiveChannelsOfAnInterface)
{
    QxpfFake fake;
    fake.add_interface("d0", 3);
    fake.add_interface("c0");
    EXPECT_EQ(capturemodule_pfring_get_rx_queues("d0"), 3);
    EXPECT_EQ(capturemodule_pfring_get_rx_queues("c0"), 1);
    EXPECT_EQ(capturemodule_pfring_get_rx_queues("nosuch0"), -1);
    EXPECT_EQ(fake.open_rings(), 0) << "each ring is closed after the count";
    const QxpfFake::Ring ring = fake.ring("d0");
    EXPECT_EQ(ring.caplen, 9000u);
    EXPECT_EQ(ring.flags, 0u);
}

}  // namespace

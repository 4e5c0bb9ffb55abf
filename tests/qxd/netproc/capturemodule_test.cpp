// Capture modules in-process: the plug-in registry, the interface and NUMA helpers, the end of a
// replay, and the auto-configuration of PF_RING interfaces with a fake "pfring" plug-in.
#include <gtest/gtest.h>

#include <net/if.h>
#include <numa.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "capturemodule.h"
#include "config.h"
#include "config_store.h"
#include "frames.h"
#include "netns.h"
#include "networkprocessor.h"
#include "qxtest.h"

namespace {

struct Store : qxtest::ConfigStore {
    using ConfigStore::ConfigStore;
    std::string at(const std::string &key, int index = 0) const
    {
        const char *v = config_parse_string_index(conf, key.c_str(), index);
        return v ? v : "<missing>";
    }
    std::string line(const std::string &key, int index = 0) const
    {
        int count = 0;
        char **t = config_parse_tokens_index(conf, key.c_str(), &count, index);
        std::string out;
        for (int i = 1; t && i < count; i++)
            out += (i > 1 ? " " : "") + std::string(t[i]);
        return t ? out : "<missing>";
    }
    int count(const std::string &key) const
    {
        int n = 0, c = 0;
        while (config_parse_tokens_index(conf, key.c_str(), &c, n) != nullptr)
            n++;
        return n;
    }
};

// Every test leaves the registry as it found it: empty.
class CapturemoduleRegistry : public ::testing::Test {
protected:
    void TearDown() override { capturemodule_plugin_registry_clear(); }
};

TEST_F(CapturemoduleRegistry, TypeRegistersOnce)
{
    EXPECT_EQ(capturemodule_plugin_find("pcapfile"), nullptr);
    ASSERT_EQ(capturemodule_plugin_register(&capturemodule_pcapfile_plugin), 0);
    qxtest::StderrCapture err;
    EXPECT_EQ(capturemodule_plugin_register(&capturemodule_pcapfile_plugin), 1);
    EXPECT_NE(err.text().find("Capture module plugin of type pcapfile already is registered\n"), std::string::npos)
        << err.text();
    EXPECT_EQ(capturemodule_plugin_find("pcapfile"), &capturemodule_pcapfile_plugin);
    EXPECT_EQ(capturemodule_plugin_find("pcaplive"), nullptr);
    EXPECT_EQ(capturemodule_plugin_find(nullptr), nullptr);
}

bool interface_up(const char *name)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    strncpy(req.ifr_name, name, sizeof(req.ifr_name) - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    if (s >= 0)
        close(s);
    return up;
}

// Only channel 0 (or a device without a channel) takes the interface down; other channels only
// say so.
TEST(CapturemoduleInterface, OnlyChannelZeroTakesTheInterfaceDown)
{
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        {
            qxtest::StderrCapture err;
            capturemodule_interface_down("d0@2");
            checks.expect(interface_up("d0"), "d0 still up after d0@2");
            checks.expect_eq(err.text(), std::string("Try to bring down interface d0@2\n"), "log of d0@2");
        }
        {
            qxtest::StderrCapture err;
            capturemodule_interface_down("d0@0");
            checks.expect(!interface_up("d0"), "d0 down after d0@0");
            checks.expect_eq(err.text(), std::string("Try to bring down interface d0@0\n"), "log of d0@0");
        }
        {
            qxtest::StderrCapture err;
            capturemodule_interface_up("d0@1");
            checks.expect(interface_up("d0"), "d0 up again through a channel");
            checks.expect_eq(err.text(), std::string("Try to bring up downed interface d0@1\n"), "log of up");
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// A node that does not exist binds nothing. Run in a child: a binding stays on the thread.
TEST(CapturemoduleNuma, BindsOnlyToNodesThatExist)
{
    if (numa_available() < 0)
        GTEST_SKIP() << "no NUMA support";
    const int missing = numa_max_node() + 1;
    auto r = qxtest::run_in_child([missing] {
        qxtest::ChildChecks checks;
        checks.expect_eq(capturemodule_bind2node(0), 0, "node 0");
        checks.expect_eq(capturemodule_bind2node(missing), -1, "node after the last");
        checks.expect_eq(capturemodule_bind2node(-1), -1, "no node");
        checks.expect_eq(capturemodule_bind2core(0), 0, "core 0");
        checks.expect_eq(capturemodule_bind2core(-1), -1, "no core");
        return checks.status();
    });
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

// A finished replay pauses before it returns, so its capture thread does not spin. The filter
// lets no frame through, so no network processor is needed.
TEST(CapturemodulePcapfile, FinishedReplayPauses)
{
    const std::string file = qxtest::frames::pcap_path("deny_get.pcap");
    Store s({"capturemodule[cm1]->filename " + file, "capturemodule[cm1]->loop 2",
             "capturemodule[cm1]->filter tcp port 81"});
    void *pc = capturemodule_pcapfile_plugin.config_initialize("cm1", s.conf, nullptr);
    ASSERT_NE(pc, nullptr);
    std::atomic<int> running{1};
    // Both passes end at the end of the file.
    for (int i = 0; i < 2; i++) {
        auto t0 = std::chrono::steady_clock::now();
        capturemodule_pcapfile_plugin.capture_run(nullptr, pc, &running);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90)) << "pass " << i + 1;
    }
    for (int i = 0; i < 2; i++) {
        auto t0 = std::chrono::steady_clock::now();
        capturemodule_pcapfile_plugin.capture_run(nullptr, pc, &running);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90)) << "after the last pass";
    }
    char *dump = capturemodule_pcapfile_plugin.config_dump("cm1", pc);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump), "capturemodule[cm1]->filename " + file +
                                     "\ncapturemodule[cm1]->loop 2\ncapturemodule[cm1]->delay 0\n"
                                     "capturemodule[cm1]->filter tcp port 81\ncapturemodule[cm1]->filter_optimize 1\n"
                                     "capturemodule[cm1]->random_drop 0\n");
    free(dump);
    capturemodule_pcapfile_plugin.config_terminate(pc);
}

// ---- Auto-configuration with a fake "pfring" plug-in ----

int g_channels = 0;
std::vector<std::string> g_fake_calls;  // "<channel> np-lines-so-far" per cmauto_explode call
Store *g_store = nullptr;

void *fake_read(const char *prefix, configuration *)
{
    g_fake_calls.push_back(std::string("read ") + prefix);
    return strdup("template");
}
void fake_terminate(void *t) { free(t); }
void fake_explode(void *, const char *interface, int channel, configuration *config)
{
    // What the capture-module side has written for this module when the plug-in's turn comes.
    const std::string m = "cmauto_" + std::string(interface) + "_" + std::to_string(channel < 0 ? 0 : channel);
    g_fake_calls.push_back(std::to_string(channel) + " device " + g_store->at("capturemodule[" + m + "]->device") +
                           " nps " + std::to_string(g_store->count("networkprocessor")));
    config_configuration_add_line(config, "capturemodule[%s]->type pfring", m.c_str());
}
int fake_ifup(void *) { return 0; }
int fake_queues(const char *) { return g_channels; }

const capturemodule_plugin kFakePfring = {"pfring", nullptr, nullptr, fake_terminate, nullptr,
                                          fake_read, fake_explode, nullptr};

class CapturemoduleAutoConfig : public CapturemoduleRegistry {
protected:
    void SetUp() override
    {
        saved_ = capturemodule_pfring_calls;
        capturemodule_pfring_calls = {fake_ifup, fake_queues};
        ASSERT_EQ(capturemodule_plugin_register(&kFakePfring), 0);
        g_fake_calls.clear();
    }
    void TearDown() override
    {
        capturemodule_pfring_calls = saved_;
        g_store = nullptr;
        CapturemoduleRegistry::TearDown();
    }
    capturemodule_pfring_seam saved_{};
};

TEST_F(CapturemoduleAutoConfig, OneSetOfModulesPerChannel)
{
    struct Case {
        int channels;
        int modules;
        bool warned;
    } cases[] = {{4, 4, false}, {1, 1, false}, {9, 9, true}, {-1, 0, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE("channels " + std::to_string(k.channels));
        g_channels = k.channels;
        g_fake_calls.clear();
        Store s({"cmauto d0", "cmauto[d0]->np_threads 2"});
        g_store = &s;
        qxtest::StderrCapture err;
        EXPECT_EQ(capturemodule_cmautoconfig_explode(s.conf), 0);
        const std::string log = err.text();
        EXPECT_EQ(log.find("Warning: Interface d0 is using 9 RX Queues (Channels).   This is normally to many for "
                           "properly configured systems, Quorvex recommends 8 channels/queues maximum.\n") !=
                      std::string::npos,
                  k.warned)
            << log;
        EXPECT_EQ(s.count("capturemodule"), k.modules);
        EXPECT_EQ(s.count("networkprocessor"), k.modules);
        EXPECT_EQ(s.count("policyprocessor"), 2 * k.modules);
        ASSERT_FALSE(g_fake_calls.empty());
        EXPECT_EQ(g_fake_calls[0], "read cmauto[d0]");
        ASSERT_EQ(g_fake_calls.size(), static_cast<size_t>(k.modules) + 1);
        for (int n = 0; n < k.modules; n++) {
            SCOPED_TRACE("module " + std::to_string(n));
            const std::string m = "cmauto_d0_" + std::to_string(n);
            const std::string c = "capturemodule[" + m + "]->";
            const std::string device = k.channels == 1 ? "d0" : "d0@" + std::to_string(n);
            // The plug-in's lines come after the module's own, before any network processor.
            EXPECT_EQ(g_fake_calls[static_cast<size_t>(n) + 1],
                      std::to_string(k.channels == 1 ? -1 : n) + " device " + device + " nps 0");
            EXPECT_EQ(s.line("capturemodule", n), m);
            EXPECT_EQ(s.at(c + "thread_affinity"), "ALL");
            EXPECT_EQ(s.at(c + "device"), device);
            EXPECT_EQ(s.at(c + "networkprocessor"), m + "_np");
            EXPECT_EQ(s.at(c + "type"), "pfring");
            const std::string np = m + "_np";
            const std::string p = "networkprocessor[" + np + "]->";
            EXPECT_EQ(s.line("networkprocessor", n), np);
            EXPECT_EQ(s.at(p + "threads"), "2");
            EXPECT_EQ(s.at(p + "inline"), "0");
            EXPECT_EQ(s.at(p + "fail_open"), "1");
            EXPECT_EQ(s.at(p + "ringbuffer_buckets"), "4096");
            EXPECT_EQ(s.at(p + "policyprocessor"), m + "_pp");
            EXPECT_EQ(s.at(p + "policy_inprogress_mark"), "0");
            EXPECT_EQ(s.at(p + "thread_affinity"), "ALL");
            for (int j = 1; j <= 2; j++) {
                const std::string pp = m + "_pp@" + std::to_string(j);
                EXPECT_EQ(s.line("policyprocessor", 2 * n + j - 1), pp);
            }
        }
    }
}

TEST_F(CapturemoduleAutoConfig, PlacementKeysReachEveryGeneratedModule)
{
    g_channels = 2;
    Store s({"cmauto d0", "cmauto[d0]->cm_thread_affinity 1 3", "cmauto", "cmauto lo"});
    g_store = &s;
    EXPECT_EQ(capturemodule_cmautoconfig_explode(s.conf), 0);
    EXPECT_EQ(s.line("capturemodule[cmauto_d0_1]->thread_affinity"), "1 3");
    EXPECT_EQ(s.line("capturemodule[cmauto_lo_0]->thread_affinity"), "ALL");
    // A line without an interface generates nothing; d0 and lo two modules each.
    EXPECT_EQ(s.count("capturemodule"), 4);
}

TEST_F(CapturemoduleRegistry, MissingPluginsGenerateNothing)
{
    Store s({"cmauto d0", "qxqueue_enabled 1", "qxqueue_queues 2"});
    qxtest::StderrCapture err;
    EXPECT_EQ(capturemodule_cmautoconfig_explode(s.conf), 0);
    EXPECT_EQ(capturemodule_qxqueue_explode(s.conf), 0);
    EXPECT_NE(err.text().find("Can not find 'pfring' plugin required for cmauto configuration\n"), std::string::npos);
    EXPECT_NE(err.text().find("Can not find 'nfqueue' plugin required for QXQUEUE auto configuration\n"),
              std::string::npos);
    EXPECT_EQ(s.count("capturemodule"), 0);
    EXPECT_EQ(s.count("networkprocessor"), 0);
}

}  // namespace

// ---- The capture thread's life, with a fake plug-in (run under ThreadSanitizer too) ----

namespace {

std::atomic<int> g_thread_inits{0}, g_thread_terminates{0}, g_thread_breaks{0};
int g_thread_instance = 0;

void *thread_init(const char *, configuration *, networkprocessor *)
{
    g_thread_inits++;
    return &g_thread_instance;
}
char *thread_dump(const char *name, void *) { return strdup((std::string("capturemodule[") + name + "]->fake 1\n").c_str()); }
void thread_terminate(void *) { g_thread_terminates++; }
int thread_run(networkprocessor *, void *, const std::atomic<int> *) { return 0; }
void thread_break(void *) { g_thread_breaks++; }

const capturemodule_plugin kFakeThreaded = {"fake", thread_init, thread_dump, thread_terminate, thread_run,
                                            nullptr, nullptr, thread_break};

}  // namespace

// Two modules start their threads and appear newest first; shutdown wakes and waits for each
// thread before its instance is closed, and leaves nothing registered.
TEST(CapturemoduleThread, ModulesStartAndStopTheirThreads)
{
    Store s({"networkprocessor np1", "networkprocessor[np1]->policy_enabled 0", "capturemodule cm1",
             "capturemodule[cm1]->type fake", "capturemodule[cm1]->networkprocessor np1", "capturemodule",
             "capturemodule cm2", "capturemodule[cm2]->type fake", "capturemodule[cm2]->networkprocessor np1"});
    qxtest::StderrCapture err;
    ASSERT_EQ(networkprocessor_config_initialize(1, s.conf, nullptr, nullptr), 0) << err.text();
    ASSERT_EQ(capturemodule_plugin_register(&kFakeThreaded), 0);
    ASSERT_EQ(capturemodule_config_initialize(1, s.conf, nullptr, nullptr), 0) << err.text();
    EXPECT_EQ(g_thread_inits.load(), 2);
    EXPECT_NE(capturemodule_find("cm1"), nullptr);
    EXPECT_STREQ(capturemodule_name(capturemodule_find("cm2")), "cm2");
    const std::string log = err.text();
    EXPECT_NE(log.find("capture module cm1 started\n"), std::string::npos) << log;
    EXPECT_LT(log.find("capture module cm1 started\n"), log.find("capture module cm2 started\n")) << log;
    char *dump = capturemodule_config_dump(s.conf, nullptr);
    ASSERT_NE(dump, nullptr);
    const std::string d = dump;
    free(dump);
    EXPECT_LT(d.find("capturemodule cm2\n"), d.find("capturemodule cm1\n")) << d;
    EXPECT_NE(d.find("capturemodule[cm1]->fake 1\n"), std::string::npos) << d;
    capturemodule_config_terminate(1, nullptr);
    EXPECT_EQ(g_thread_breaks.load(), 2);
    EXPECT_EQ(g_thread_terminates.load(), 2);
    EXPECT_EQ(capturemodule_find("cm1"), nullptr);
    EXPECT_EQ(capturemodule_plugin_find("fake"), nullptr);
    networkprocessor_config_terminate(1, nullptr);
}

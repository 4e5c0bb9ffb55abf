// The zero-copy bridge over the scripted ring backend: the module's settings, messages and dump,
// a tracking port's turns with a scripted policy in place of the policy processor's hand-over
// (held frames forwarded in the order they were accepted, refusals by failopen and tap mode,
// frames the device cannot take, an exhausted cluster), and shutdown while verdicts are on their
// way, after which every buffer is back in the cluster.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "networkprocessor.h"
#include "policyprocessor.h"
#include "process.h"
#include "protocol_info.h"
#include "qxpf_fake.h"
#include "qxtest.h"
#include "tracker_replay.h"
#include "zbounce.h"

namespace {

using Fake = qxtest::QxpfFake;
using trackertest::Conn;
using trackertest::kGetA;
namespace fr = qxtest::frames;
using fr::kAck;
using fr::kPsh;
using fr::kSyn;

fr::Bytes get_frame(uint16_t cport) { return Conn{.cport = cport}.c(kPsh | kAck, kGetA); }

struct Store {
    configuration *conf = config_configuration_create();
    explicit Store(const std::vector<std::string> &lines)
    {
        for (const auto &l : lines)
            config_configuration_add_line(conf, "%s", l.c_str());
    }
    ~Store() { config_configuration_free(conf); }
};

// The policy in place of the policy processor: hand-overs are recorded, refused or taken as
// scripted, and verdicts are given when the test says.
struct ScriptedPolicy {
    struct Handover {
        packet_callback cb;
        void *ctx;
        fr::Bytes frame;
        std::string url;
    };
    std::mutex lock;
    std::vector<Handover> seen;
    int refuse = 0;
    // Runs inside the hand-over, as an inline policy processor decides.
    std::function<void(const Handover &)> inline_decision;

    static ScriptedPolicy *current;
    static int handover(policyprocessor *, const unsigned char *frame, int len, pattern_protocol_info *info,
                        packet_callback cb, void *ctx)
    {
        Handover h{cb, ctx, fr::Bytes(frame, frame + len), info->urlbuf ? info->urlbuf : ""};
        {
            std::lock_guard<std::mutex> guard(current->lock);
            current->seen.push_back(h);
        }
        if (current->inline_decision)
            current->inline_decision(h);
        return current->refuse;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
    void verdict(size_t i, int action)
    {
        Handover h;
        {
            std::lock_guard<std::mutex> guard(lock);
            h = seen.at(i);
        }
        h.cb(h.ctx, action, h.frame.data(), static_cast<int>(h.frame.size()));
    }
};
ScriptedPolicy *ScriptedPolicy::current = nullptr;

// A bridge of one tracking port d0 -> d1 with the policy processor "zbounce" found for it.
class ZbouncePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_.add_interface("d0");
        fake_.add_interface("d1");
        ASSERT_TRUE(policy_.start());
        policy_.load(R"([["http", "tcp"]])");
        ASSERT_NE(policy_.record(), nullptr);
        Store pp({"policyprocessor zbounce", "policyprocessor[zbounce]->inline 1"});
        {
            qxtest::StderrCapture quiet;
            ASSERT_EQ(policyprocessor_config_initialize(1, pp.conf, policy_.policy(), nullptr), 0) << quiet.text();
        }
        ScriptedPolicy::current = &scripted_;
        zbounce_handover = ScriptedPolicy::handover;
        info_storage_.reset(new char[sizeof(pattern_protocol_info) + ZBOUNCE_CAPTURE_LEN]);
        info_ = reinterpret_cast<pattern_protocol_info *>(info_storage_.get());
    }
    void TearDown() override
    {
        zbounce_terminate();
        zbounce_handover = policyprocessor_process;
        ScriptedPolicy::current = nullptr;
        policyprocessor_config_terminate(1, nullptr);
        for (const Fake::Cluster &c : fake_.clusters()) {
            EXPECT_TRUE(c.destroyed) << c.id;
            EXPECT_EQ(c.handles_out_at_destroy, 0) << c.id;
        }
        EXPECT_EQ(zbounce_stats.handles_out.load(), 0);
        EXPECT_EQ(zbounce_stats.ppe_outstanding.load(), 0);
    }

    // The port, one of the bridge's so that shutdown stops it.
    zbounce_port *make(int tap, int failopen, int buffers = 64)
    {
        zbounce_config = zbounce_settings{};
        zbounce_config.zbounce_tap = tap;
        zbounce_config.zbounce_failopen = failopen;
        if (zbounce_cluster_create(1518, buffers) != 0)
            return nullptr;
        zbounce_port *port = zbounce_port_create(policy_.policy(), "d0", "d1", -1, 1);
        if (port != nullptr)
            zbounce_port_add(port);
        return port;
    }
    void turns(zbounce_port *port, int n)
    {
        for (int i = 0; i < n; i++)
            zbounce_port_turn(port, info_);
    }
    std::vector<fr::Bytes> sent()
    {
        std::vector<fr::Bytes> out;
        for (const Fake::Send &s : fake_.sends("d1"))
            out.push_back(s.bytes);
        return out;
    }
    int cluster_handles_out() { return fake_.clusters().back().handles_out; }

    Fake fake_;
    qxtest::TrackerPolicy policy_;
    ScriptedPolicy scripted_;
    std::unique_ptr<char[]> info_storage_;
    pattern_protocol_info *info_ = nullptr;
};

TEST_F(ZbouncePort, HeldFramesLeaveInTheOrderAcceptedAndDeniedOnesNever)
{
    zbounce_port *port = make(0, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->policyprocessor, nullptr);
    const fr::Bytes syn = Conn{.cport = 42000}.c(kSyn), a1 = get_frame(42001), a2 = get_frame(42002),
                    d = get_frame(42003);
    for (const fr::Bytes *f : {&syn, &a1, &a2, &d})
        fake_.push_frame("d0", *f);
    turns(port, 4);
    // Only the frames with a URL wait for the policy; the SYN went at once.
    EXPECT_EQ(sent(), std::vector<fr::Bytes>{syn});
    ASSERT_EQ(scripted_.count(), 3u);
    EXPECT_EQ(scripted_.seen[0].url, "http://h/a");
    EXPECT_EQ(scripted_.seen[0].frame, a1);
    EXPECT_EQ(cluster_handles_out(), 4);  // the port's and three with the policy
    scripted_.verdict(0, 1);
    scripted_.verdict(2, 2);
    scripted_.verdict(1, 1);
    turns(port, 1);
    EXPECT_EQ(sent(), (std::vector<fr::Bytes>{syn, a1, a2}));
    EXPECT_EQ(cluster_handles_out(), 1);
    // The idle turn flushes what was sent.
    EXPECT_EQ(fake_.queue("d1", qxpf::tx_only).syncs, 0);
    turns(port, 1);
    EXPECT_GT(fake_.queue("d1", qxpf::tx_only).syncs, 0);
}

// An inline policy processor gives the verdict inside the hand-over and then still reads the
// frame for its deny packets: a denied frame's buffer goes back only after the hand-over.
TEST_F(ZbouncePort, InlineVerdictsInsideTheHandOver)
{
    zbounce_port *port = make(0, 0);
    ASSERT_NE(port, nullptr);
    int out_after_verdict = -1;
    scripted_.inline_decision = [&](const ScriptedPolicy::Handover &h) {
        h.cb(h.ctx, h.frame == get_frame(48001) ? 1 : 2, h.frame.data(), static_cast<int>(h.frame.size()));
        out_after_verdict = cluster_handles_out();
    };
    const fr::Bytes allowed = get_frame(48001), denied = get_frame(48002);
    fake_.push_frame("d0", denied);
    turns(port, 1);
    EXPECT_EQ(out_after_verdict, 1) << "the denied frame's buffer is still held while its hand-over runs";
    EXPECT_EQ(cluster_handles_out(), 1);
    fake_.push_frame("d0", allowed);
    turns(port, 1);
    EXPECT_EQ(sent(), std::vector<fr::Bytes>{allowed}) << "accepted inline, sent in the same turn";
    EXPECT_EQ(cluster_handles_out(), 1);
}

TEST_F(ZbouncePort, RefusedFramesFollowFailopenAlsoInTapMode)
{
    struct Case {
        int tap, failopen, refuse;
        bool forwarded;
        bool held;  // a verdict is expected before the frame leaves
    } cases[] = {
        {0, 0, 1, false, false}, {0, 1, 1, true, false}, {1, 0, 1, false, false},
        {1, 1, 1, true, false},  {1, 0, 0, true, false}, {0, 0, 0, false, true},
    };
    uint16_t cport = 43000;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tap " << c.tap << " failopen " << c.failopen << " refuse " << c.refuse);
        zbounce_port *port = make(c.tap, c.failopen);
        ASSERT_NE(port, nullptr);
        scripted_.seen.clear();
        scripted_.refuse = c.refuse;
        const size_t before = sent().size();
        const uint64_t drops = total_policyprocessor_drops.load();
        const uint64_t packets = total_networkprocessor_packets.load();
        const fr::Bytes f = get_frame(cport++);
        fake_.push_frame("d0", f);
        turns(port, 2);
        ASSERT_EQ(scripted_.count(), 1u);
        EXPECT_EQ(scripted_.seen[0].cb == nullptr, c.tap == 1) << "tap mode asks for no verdict";
        EXPECT_EQ(sent().size() - before, c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            EXPECT_EQ(sent().back(), f);
        }
        EXPECT_EQ(total_policyprocessor_drops.load() - drops, static_cast<uint64_t>(c.refuse));
        EXPECT_EQ(total_networkprocessor_packets.load() - packets, 1u);
        EXPECT_EQ(cluster_handles_out(), c.held ? 2 : 1);
        if (c.held)
            scripted_.verdict(0, 2);
        zbounce_terminate();
    }
}

TEST_F(ZbouncePort, FramesTheDeviceCannotTakeAreGivenUpAndRefusalsRetried)
{
    zbounce_port *port = make(0, 0);
    ASSERT_NE(port, nullptr);
    const fr::Bytes big = Conn{.cport = 44000}.c(kSyn), next = Conn{.cport = 44001}.c(kSyn);
    fake_.push_send_failure("d1", EMSGSIZE);
    fake_.push_frame("d0", big);
    turns(port, 1);
    EXPECT_EQ(fake_.queue("d1", qxpf::tx_only).send_attempts, 1);
    EXPECT_TRUE(sent().empty());
    fake_.push_send_failure("d1", EAGAIN, 3);
    fake_.push_frame("d0", next);
    turns(port, 1);
    EXPECT_EQ(fake_.queue("d1", qxpf::tx_only).send_attempts, 5);
    EXPECT_EQ(sent(), std::vector<fr::Bytes>{next});
}

TEST_F(ZbouncePort, AnExhaustedClusterReceivesNothingUntilABufferComesBack)
{
    zbounce_port *port = make(0, 0, 2);
    ASSERT_NE(port, nullptr);
    const fr::Bytes f1 = get_frame(45001), f2 = get_frame(45002), f3 = Conn{.cport = 45003}.c(kSyn);
    for (const fr::Bytes *f : {&f1, &f2, &f3})
        fake_.push_frame("d0", *f);
    turns(port, 2);  // both buffers are with the policy now
    ASSERT_EQ(scripted_.count(), 2u);
    EXPECT_EQ(port->tmpbuff, nullptr);
    const size_t receives = fake_.queue("d0", qxpf::rx_only).waits.size();
    turns(port, 1);
    EXPECT_EQ(fake_.queue("d0", qxpf::rx_only).waits.size(), receives) << "no buffer, no receive";
    scripted_.verdict(0, 1);
    turns(port, 2);  // the accepted frame leaves and its buffer takes the next frame
    EXPECT_EQ(sent(), (std::vector<fr::Bytes>{f1, f3}));
    scripted_.verdict(1, 2);
}

// Shutdown while a policy thread still delivers verdicts: none may reach a list or tracker that
// is gone, and every buffer comes back before the cluster goes.
TEST_F(ZbouncePort, PortThreadShutdownWaitsForTheVerdictsOnTheirWay)
{
    zbounce_port *port = make(0, 0, 256);
    ASSERT_NE(port, nullptr);
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; i++)
        fake_.push_frame("d0", get_frame(static_cast<uint16_t>(46000 + i)));
    ASSERT_EQ(zbounce_port_start(port), 0);
    ASSERT_TRUE(qxtest::wait_until([&] { return scripted_.count() == kFrames; }));
    std::atomic<int> given{0};
    std::thread policy([&] {
        for (int i = 0; i < kFrames; i++) {
            scripted_.verdict(static_cast<size_t>(i), i % 3 == 2 ? 2 : 1);
            given++;
            // Paced, so that shutdown begins while most verdicts are still to come.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (given.load() < kFrames / 4)
        std::this_thread::yield();
    zbounce_terminate();
    policy.join();
    EXPECT_EQ(zbounce_stats.callbacks_in_flight.load(), 0);
    ASSERT_EQ(fake_.clusters().size(), 1u);
    EXPECT_TRUE(fake_.clusters()[0].destroyed);
    EXPECT_EQ(fake_.clusters()[0].handles_out_at_destroy, 0);
}

TEST(ZbounceModule, SettingsMessagesDumpAndPortThreads)
{
    Fake fake;
    fake.add_interface("d0");
    fake.add_interface("d1");
    qxtest::TrackerPolicy policy;
    ASSERT_TRUE(policy.start());
    policy.load(R"([["http", "tcp"]])");
    // The second line has no np_enabled: it bridges without tracking.
    Store s({"zbounce d0 d1 0 1", "zbounce d1 d0 0", "zbounce d1 -", "zbounce_buffers 1000"});
    std::string log;
    {
        qxtest::StderrCapture err;
        ASSERT_EQ(zbounce_config_initialize(1, s.conf, policy.policy(), nullptr), 0);
        log = err.text();
    }
    for (const char *line :
         {"zbounce_buffers to small, reset to 131078\n",
          "Starting zbounce zbounce_failopen:0 zbounce_tap:0 zbounce_buffers:131078 zbounce_cluster:99 total devices 2\n",
          "Starting zbounce in:d0 -> out:d1 cpu:0 np_enabled:1\n", "Starting zbounce in:d1 -> out:d0 cpu:0 np_enabled:0\n",
          "networkprocessor could not find policyprocessor zbounce_d0 or zbounce\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    ASSERT_EQ(fake.clusters().size(), 1u);
    EXPECT_EQ(fake.clusters()[0].id, 99u);
    EXPECT_EQ(fake.clusters()[0].buffer_len, 1518u);
    EXPECT_EQ(fake.clusters()[0].num_buffers, 131078u);
    char *dump = zbounce_config_dump(s.conf, policy.policy());
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump, "zbounce_core 0\nzbounce_tap 0\nzbounce_failopen 0\nzbounce_cluster 99\nzbounce_buffers 131078\n"
                       "zbounce d0 d1 0 1\nzbounce d1 d0 0 0\n");
    free(dump);
    // Frames cross both ways; the port without policy processor tracks and forwards.
    const fr::Bytes g = get_frame(47000), back = Conn{.cport = 47000}.s(kAck);
    fake.push_frame("d0", g);
    fake.push_frame("d1", back);
    EXPECT_TRUE(qxtest::wait_until([&] { return fake.sends("d1").size() == 1 && fake.sends("d0").size() == 1; }));
    // A reload gives the tracking port, and only it, the new generation's patterns.
    policy.load(R"([["http", "tcp"], ["crlf.misc", "tcp"]])");
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(zbounce_config_initialize(0, s.conf, policy.policy(), nullptr), 0);
        const std::string reload = err.text();
        size_t loaded = 0;
        for (size_t at = reload.find("patterns have been successfully loaded\n"); at != std::string::npos;
             at = reload.find("patterns have been successfully loaded\n", at + 1))
            loaded++;
        EXPECT_EQ(loaded, 1u) << reload;
        EXPECT_EQ(reload.find("Starting zbounce"), std::string::npos) << "a reload starts nothing: " << reload;
    }
    zbounce_config_terminate(1, policy.policy());
    EXPECT_EQ(zbounce_config_dump(s.conf, policy.policy()), nullptr);
    EXPECT_TRUE(fake.clusters()[0].destroyed);
    EXPECT_EQ(fake.clusters()[0].handles_out_at_destroy, 0);
    EXPECT_EQ(fake.open_queues(), 0);
}

TEST(ZbounceModule, StartUpFailures)
{
    struct Case {
        std::vector<std::string> lines;
        const char *log;
    } cases[] = {
        {{"zbounce nosuch0 d1 0 0"},
         "pfring_zc_open_device error [No such device] Please check that nosuch0 is up and not already used\n"},
        {{"zbounce d0 nosuch1 0 0"},
         "pfring_zc_open_device error [No such device] Please check that nosuch1 is up and not already used\n"},
        {{"zbounce d0 d1 0 0", "zbounce_cluster 80"},
         "pfring_zc_create_cluster error [Device or resource busy] Please check your hugetlb configuration\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        Fake fake;
        fake.add_interface("d0");
        fake.add_interface("d1");
        // The mirror's cluster holds id 80.
        qxpf::pfring_zc_cluster *mirror = qxpf::pfring_zc_create_cluster(80, 1518, 0, 4, 0, nullptr);
        ASSERT_NE(mirror, nullptr);
        Store s(c.lines);
        QuorvexPolicy policy{};
        {
            qxtest::StderrCapture err;
            EXPECT_EQ(zbounce_config_initialize(1, s.conf, &policy, nullptr), -1);
            EXPECT_NE(err.text().find(c.log), std::string::npos) << err.text();
        }
        zbounce_config_terminate(1, &policy);
        qxpf::pfring_zc_destroy_cluster(mirror);
        EXPECT_EQ(fake.open_queues(), 0);
    }
    // Without a port line nothing is made and nothing dumped; a short line makes no port.
    Fake fake;
    Store none({"zbounce d0 d1", "zbounce_tap 1"});
    QuorvexPolicy policy{};
    EXPECT_EQ(zbounce_config_initialize(1, none.conf, &policy, nullptr), 0);
    EXPECT_EQ(zbounce_config_dump(none.conf, &policy), nullptr);
    EXPECT_TRUE(fake.clusters().empty());
}

}  // namespace

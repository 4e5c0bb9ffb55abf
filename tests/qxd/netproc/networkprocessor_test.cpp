// Network processor in-process: which worker a frame goes to, what cutting, full rings, refusing
// policy processors, classifications without URL and encapsulated frames give as verdicts, the
// counters and their 32-bit forms, heartbeat answers, the wait for verdicts still owed at stop,
// and two capture threads feeding one instance with a threaded policy path.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "netns.h"
#include "networkprocessor.h"
#include "packet_alone.h"
#include "policyprocessor.h"
#include "process.h"
#include "qxtest.h"
#include "snmp_lib.h"
#include "snmptest.h"
#include "tracker_replay.h"

namespace {

using trackertest::Conn;
using trackertest::kGetA;
namespace fr = qxtest::frames;

// Owns one configuration for as long as the object lives. Copying is ruled out because two owners
// would free the same pointer twice.
struct Conf {
    configuration *c = config_configuration_create();
    explicit Conf(const std::vector<std::string> &lines)
    {
        // The line is passed as an argument of "%s" and not as the format itself, so a percent
        // sign in a setting stays plain text.
        for (const auto &l : lines)
            config_configuration_add_line(c, "%s", l.c_str());
    }
    ~Conf() { config_configuration_free(c); }
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;
};

// Turns "threads 2" into "networkprocessor[np1]->threads 2". The line that would declare the
// instance is left out, as make_np() creates it directly by name.
std::vector<std::string> np_lines(const std::string &name, const std::vector<std::string> &settings)
{
    std::vector<std::string> out;
    for (const auto &s : settings)
        out.push_back("networkprocessor[" + name + "]->" + s);
    return out;
}

// Dropping an NpPtr is the stop of the instance, with whatever waiting
// networkprocessor_terminate() does. The tests that measure or observe the stop use reset() or
// release() to choose its moment.
struct NpDeleter {
    void operator()(networkprocessor *np) const { networkprocessor_terminate(np); }
};
using NpPtr = std::unique_ptr<networkprocessor, NpDeleter>;

// The configuration is freed on return while the instance lives on. A refused creation comes back
// as an empty pointer, which the callers check before they feed anything.
NpPtr make_np(const std::vector<std::string> &settings, QuorvexPolicy *policy = nullptr, const char *name = "np1")
{
    Conf conf(np_lines(name, settings));
    return NpPtr(networkprocessor_create(name, conf.c, policy));
}

// Every verdict given, with the frame it was given for and the thread that gave it.
class Verdicts {
public:
    // The frame is held as a copy of the bytes, so a test can compare it long after the callback
    // has returned. The thread tells whether a worker or the caller gave the verdict.
    struct Got {
        int verdict;
        fr::Bytes frame;
        pthread_t thread;
    };
    // Runs on whichever thread decides the frame. The object has to outlive the last verdict it is
    // owed, which is why tests wait for outstanding verdicts before their scope ends. Notifying
    // with the lock held keeps a waiter from returning, and the object from going away, while
    // notify_all() is still at work.
    static void cb(void *ctx, int verdict, const unsigned char *frame, int len)
    {
        auto *self = static_cast<Verdicts *>(ctx);
        std::lock_guard<std::mutex> lock(self->m_);
        self->got_.push_back({verdict, fr::Bytes(frame, frame + len), pthread_self()});
        self->cv_.notify_all();
    }
    // n counts from the creation of the object, not from the last wait: after wait(1) the verdict
    // of a second frame is awaited with wait(2). The result is false when the time runs out.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(qxtest::kEventWait), [&] { return got_.size() >= n; });
    }
    // Returns a copy made under the lock, since a worker may append to the vector while the test
    // reads.
    std::vector<Got> got()
    {
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

// The worker index whose thread gave the verdict, or -1.
int worker_of(const networkprocessor *np, pthread_t thread)
{
    // A thread that is none of the workers, such as the test's own or one of a policy processor,
    // matches no handle and gives -1.
    for (int t = 0; t < np->networkprocessor_threads; t++)
        if (pthread_equal(np->networkprocessor_thread_data[t]->threadHandle, thread))
            return t;
    return -1;
}

// The return code tells what became of the frame at the call; the verdict comes through v,
// possibly later and from another thread.
int feed(networkprocessor *np, const fr::Bytes &frame, Verdicts *v)
{
    return networkprocessor_process_packet(np, NETWORKPROCESSOR_DATALAYER_ETHERNET, frame.data(),
                                           static_cast<int>(frame.size()), Verdicts::cb, v);
}

// The destination is fixed, so only source address, source port and tag differ between frames. The
// default of -1 means untagged, which leaves VLAN 0 usable as a real tag.
fr::Bytes tcp_from(const std::string &src, uint16_t sport, int vlan = -1)
{
    fr::Bytes l3 = fr::ipv4(6, fr::tcp(sport, 80, fr::kAck), fr::Ip4{src, "192.0.2.20"});
    if (vlan < 0)
        return fr::ether(0x0800, l3);
    return fr::vlan(static_cast<uint16_t>(vlan), 0, 0x0800, l3);
}

// The process-wide counters are put back after each test that presets them.
class CountersKept {
public:
    // Saves the two 64-bit totals and no more: networkprocessor_stats_set() sets the 32-bit and
    // rollover forms along with them. What a test counts in between is lost from the totals, and
    // the drop counters are not touched.
    CountersKept() : packets_(total_networkprocessor_packets.load()), bytes_(total_networkprocessor_bytes.load()) {}
    ~CountersKept() { networkprocessor_stats_set(packets_, bytes_); }

private:
    uint64_t packets_, bytes_;
};

// The expected workers fit a sum taken modulo the number of workers. 0x0100000a + 0x901f =
// 0x01009029, which leaves 1 for 4 workers and 0 for 3; adding the tag's 0x500 leaves 2 for 3. In
// the IPv6 case the address words are multiples of 4, so the port alone decides: 0x901f leaves 3.
// ICMP is expected on worker 0, although its address by itself would leave 2.
TEST(NetworkprocessorDispatch, FramesGoToTheWorkerOfTheirSourceHash)
{
    fr::Bytes v6 = fr::ether(0x86dd, fr::ipv6(6, fr::tcp(8080, 80, fr::kAck), fr::Ip6{"2001:db8::1", "2001:db8::2"}));
    fr::Bytes icmp = fr::ether(0x0800, fr::ipv4(1, fr::icmp_echo(fr::bytes("ping")), fr::Ip4{"10.0.0.1", "10.0.0.2"}));
    struct Case {
        const char *what;
        int threads;
        fr::Bytes frame;
        int worker;
    };
    // 10.0.0.1 read little-endian is 0x0100000a, port 8080 (1f 90) 0x901f, a tag 00 05 0x500.
    const std::vector<Case> cases = {
        {"TCP 10.0.0.1:8080, 4 workers", 4, tcp_from("10.0.0.1", 8080), 1},
        {"the same, 3 workers", 3, tcp_from("10.0.0.1", 8080), 0},
        {"the same tagged VLAN 5, 3 workers", 3, tcp_from("10.0.0.1", 8080, 5), 2},
        {"IPv6 2001:db8::1 port 8080, 4 workers", 4, v6, 3},
        {"ICMP, 4 workers", 4, icmp, 0},
        {"threads 0 counts as one worker", 0, tcp_from("10.0.0.1", 8080), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With tracker and policy off the worker accepts the frame itself, so the thread that
        // gives the verdict is the worker the frame was sent to.
        NpPtr np = make_np({"threads " + std::to_string(c.threads), "nptracker_enabled 0", "policy_enabled 0"});
        ASSERT_TRUE(np);
        Verdicts v;
        EXPECT_EQ(feed(np.get(), c.frame, &v), NETWORKPROCESSOR_QUEUED);
        ASSERT_TRUE(v.wait(1));
        const auto got = v.got();
        EXPECT_EQ(got[0].verdict, 1);
        EXPECT_EQ(got[0].frame, c.frame);
        EXPECT_EQ(worker_of(np.get(), got[0].thread), c.worker);
    }
}

TEST(NetworkprocessorDispatch, LongFramesAreCutButCountedWhole)
{
    // No capture length is set, so the cut seen here at 9000 bytes is the one that applies by
    // default.
    NpPtr np = make_np({"nptracker_enabled 0", "policy_enabled 0"});
    ASSERT_TRUE(np);
    // The headers take 14 + 20 + 20 = 54 bytes, and the payload fills the frame up to 9100.
    fr::Bytes jumbo = fr::ether(0x0800, fr::ipv4(6, fr::tcp(1000, 80, fr::kAck, fr::Bytes(9100 - 54, 'x'))));
    ASSERT_EQ(jumbo.size(), 9100u);
    // The totals belong to the process and carry what earlier tests counted, so differences are
    // checked and not absolute values.
    const uint64_t bytes = total_networkprocessor_bytes.load(), packets = total_networkprocessor_packets.load();
    Verdicts v;
    EXPECT_EQ(feed(np.get(), jumbo, &v), NETWORKPROCESSOR_QUEUED);
    ASSERT_TRUE(v.wait(1));
    EXPECT_EQ(v.got()[0].frame, fr::Bytes(jumbo.begin(), jumbo.begin() + 9000));
    // The count takes the length before the cut plus 24 bytes per frame: 9100 + 24 = 9124.
    EXPECT_EQ(total_networkprocessor_bytes.load() - bytes, 9124u);
    EXPECT_EQ(total_networkprocessor_packets.load() - packets, 1u);
}

// A worker held in a verdict keeps its slot: a 2-slot ring then has no room for the next frame.
class HeldWorker {
public:
    // Blocks the calling thread until release(). The wait gives up the mutex meanwhile, so that
    // wait_entered() and release() can take it. A call that comes after the release passes
    // straight through.
    static void cb(void *ctx, int, const unsigned char *, int)
    {
        auto *self = static_cast<HeldWorker *>(ctx);
        std::unique_lock<std::mutex> lock(self->m_);
        self->entered_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [&] { return self->released_; });
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(qxtest::kEventWait), [&] { return entered_; });
    }
    // The flag changes under the mutex, so a worker that has just tested it and is about to sleep
    // cannot miss the notification.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

TEST(NetworkprocessorDispatch, AFullRingGivesTheFailOpenVerdictAtOnce)
{
    for (int fail_open : {0, 1}) {
        SCOPED_TRACE("fail_open " + std::to_string(fail_open));
        // Two buckets are what makes one held frame enough to fill the ring. A larger ring would
        // take the next frames, and they would wait instead of being refused.
        NpPtr np = make_np({"ringbuffer_buckets 2", "fail_open " + std::to_string(fail_open), "nptracker_enabled 0",
                            "policy_enabled 0"});
        ASSERT_TRUE(np);
        HeldWorker held;
        const fr::Bytes frame = tcp_from("10.0.0.1", 8080);
        ASSERT_EQ(networkprocessor_process_packet(np.get(), 1, frame.data(), static_cast<int>(frame.size()),
                                                  HeldWorker::cb, &held),
                  NETWORKPROCESSOR_QUEUED);
        // From here on the worker is known to sit in the callback, so the slot cannot come free
        // between the two calls below.
        ASSERT_TRUE(held.wait_entered());
        const uint64_t drops = total_networkprocessor_drops.load();
        const uint32_t drops32 = total_networkprocessor_drops_32.load();
        Verdicts v;
        std::string log;
        {
            // Standard error is captured around the two refused frames only, and is back to normal
            // before the checks report anything.
            qxtest::StderrCapture err;
            EXPECT_EQ(feed(np.get(), frame, &v), NETWORKPROCESSOR_RING_FULL);
            // The second refusal falls into the same minute as the first. It has to be counted and
            // given a verdict, but must not bring a second log line.
            EXPECT_EQ(feed(np.get(), frame, &v), NETWORKPROCESSOR_RING_FULL);
            log = err.text();
        }
        // Read without waiting: a refused frame gets its verdict on the calling thread, as the
        // comparison of the threads confirms. Verdict 1 passes the frame and 2 drops it.
        auto got = v.got();
        ASSERT_EQ(got.size(), 2u) << "given before the call returned";
        EXPECT_EQ(got[0].verdict, fail_open ? 1 : 2);
        EXPECT_TRUE(pthread_equal(got[0].thread, pthread_self()));
        EXPECT_EQ(np->networkprocessor_dropped.load(), 2);
        EXPECT_EQ(total_networkprocessor_drops.load() - drops, 2u);
        // Subtracting as 32-bit values keeps the difference right even if the counter wraps
        // between the two readings.
        EXPECT_EQ(static_cast<uint32_t>(total_networkprocessor_drops_32.load() - drops32), 2u);
        // Passing undecided frames is logged once a minute at most, with the count.
        const std::string line = "networkprocessor np1: 1 frames passed without a decision (fail_open)\n";
        EXPECT_EQ(log.find(line) != std::string::npos, fail_open == 1) << log;
        EXPECT_EQ(log.find("2 frames passed"), std::string::npos) << log;
        // The callback waits without a time limit, so the worker has to be let go before the
        // instance is stopped.
        held.release();
    }
}

// A frame that came alone spares a sleeping worker its wake-up: it is tracked on the calling
// thread before the call returns. Any other goes through the ring, behind the frame the worker
// holds, so that no frame overtakes another.
TEST(NetworkprocessorDispatch, ThreadAFrameThatCameAloneIsTrackedHereWhileItsWorkerSleeps)
{
    const fr::Bytes frame = tcp_from("10.0.0.1", 8080);
    for (const qxtest::AloneCase &c : qxtest::kAloneCases) {
        SCOPED_TRACE(c.what);
        // No thread count is set, so there is one worker, and its ring at index 0 is where a
        // queued frame must go.
        NpPtr np = make_np({"nptracker_enabled 0", "policy_enabled 0"});
        ASSERT_TRUE(np);
        ringbuffer *ring = np->networkprocessor_thread_data[0]->ring;
        HeldWorker held;
        if (c.worker_busy) {
            ASSERT_EQ(networkprocessor_process_packet(np.get(), 1, frame.data(), static_cast<int>(frame.size()),
                                                      HeldWorker::cb, &held),
                      NETWORKPROCESSOR_QUEUED);
            ASSERT_TRUE(held.wait_entered());
        } else {
            // A worker that has just been started may not be asleep yet, and the frame would then
            // take the ring. Waiting for the flag makes the outcome depend on the case alone.
            ASSERT_TRUE(qxtest::wait_until([ring] { return ring->sleeping.load(); }));
        }
        Verdicts v;
        {
            // The mark covers just this one call; the frame that holds the worker was fed without
            // it.
            qxtest::Alone mark(c.alone);
            EXPECT_EQ(feed(np.get(), frame, &v), NETWORKPROCESSOR_QUEUED);
        }
        // The count is read before any wait, which is the proof that the frame was handled inside
        // the call.
        if (c.here) {
            EXPECT_EQ(v.got().size(), 1u) << "given before the call returned";
        }
        // A queued frame sits behind the held one, so the release has to come before the wait.
        // When no worker is held, this merely sets a flag.
        held.release();
        ASSERT_TRUE(v.wait(1));
        const auto got = v.got();
        EXPECT_EQ(got[0].verdict, 1);
        EXPECT_EQ(got[0].frame, frame);
        EXPECT_EQ(pthread_equal(got[0].thread, pthread_self()) != 0, c.here);
        EXPECT_EQ(worker_of(np.get(), got[0].thread), c.here ? -1 : 0);
    }
}

// The 32-bit forms follow from the 64-bit totals: the low half of the packet count, and the byte
// count in units of 1024, each with a counter of its wraps.
TEST(NetworkprocessorCounters, ThirtyTwoBitFormsWrapAndCountRollovers)
{
    CountersKept kept;
    NpPtr np = make_np({"nptracker_enabled 0", "policy_enabled 0"});
    ASSERT_TRUE(np);
    const fr::Bytes frame = tcp_from("10.0.0.1", 8080);
    Verdicts v;

    // One packet short of the wrap. The next frame makes the total 0x100000000, whose low 32 bits
    // are 0 and whose high part, the number of rollovers, is 1.
    networkprocessor_stats_set(0xffffffffull, 0);
    EXPECT_EQ(total_networkprocessor_packets_32.load(), 0xffffffffu);
    ASSERT_EQ(feed(np.get(), frame, &v), NETWORKPROCESSOR_QUEUED);
    EXPECT_EQ(total_networkprocessor_packets.load(), 0x100000000ull);
    EXPECT_EQ(total_networkprocessor_packets_32.load(), 0u);
    EXPECT_EQ(rollover_networkprocessor_packets_32.load(), 1u);

    // 2^42 bytes are 2^32 units of 1024, the point where the 32-bit form starts again. Ten bytes
    // below it the form still shows 0xffffffff with no rollover; the 24 bytes added per frame are
    // by themselves enough to cross.
    const uint64_t two42 = 1ull << 42;
    networkprocessor_stats_set(0, two42 - 10);
    EXPECT_EQ(total_networkprocessor_kbytes_32.load(), 0xffffffffu);
    EXPECT_EQ(rollover_networkprocessor_kbytes_32.load(), 0u);
    ASSERT_EQ(feed(np.get(), frame, &v), NETWORKPROCESSOR_QUEUED);
    EXPECT_EQ(total_networkprocessor_bytes.load(), two42 - 10 + frame.size() + 24);
    EXPECT_EQ(total_networkprocessor_kbytes_32.load(), 0u) << "starts again";
    EXPECT_EQ(rollover_networkprocessor_kbytes_32.load(), 1u);
    // Both verdicts are awaited although their values do not matter, since v goes out of scope
    // before the instance does.
    ASSERT_TRUE(v.wait(2));
}

TEST(NetworkprocessorCounters, ConcurrentUpdatesEndOnTheDerivedValues)
{
    CountersKept kept;
    // Both totals start just below a wrap: 256 packets short of 2^32 and 5000 bytes short of 2^42.
    // With at least 1000 bytes per update, the byte wrap comes within the first five updates and
    // the packet wrap at the 256th, while four threads are updating.
    networkprocessor_stats_set(0xffffff00ull, (1ull << 42) - 5000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; i++)
                networkprocessor_stats(1000 + i % 7);
        });
    for (auto &t : threads)
        t.join();
    // Read after the joins, when no update is under way. The 32-bit forms are then compared with
    // what the 64-bit totals give, so an update lost or applied twice at the wrap would show as a
    // difference.
    const uint64_t p = total_networkprocessor_packets.load(), b = total_networkprocessor_bytes.load();
    EXPECT_EQ(p, 0xffffff00ull + 4000);
    EXPECT_EQ(total_networkprocessor_packets_32.load(), static_cast<uint32_t>(p));
    EXPECT_EQ(rollover_networkprocessor_packets_32.load(), static_cast<uint32_t>(p >> 32));
    EXPECT_EQ(total_networkprocessor_kbytes_32.load(), static_cast<uint32_t>((b % (1ull << 42)) >> 10));
    EXPECT_EQ(rollover_networkprocessor_kbytes_32.load(), static_cast<uint32_t>(b >> 42));
}

// The policy path: processors from the module (the network processor finds them by name) and a
// policy whose patterns classify HTTP requests.
class NetworkprocessorPolicy : public ::testing::Test {
protected:
    // The patterns have to be loaded before an instance is made, because np() hands this policy to
    // it at creation. The load log is printed when no record came out of it.
    void SetUp() override
    {
        ASSERT_TRUE(patterns_.start());
        const std::string log = patterns_.load(R"([["http", "tcp"]])");
        ASSERT_NE(patterns_.record(), nullptr) << log;
    }
    // Runs after the test body, whose local instances are gone by then, so the policy processors
    // go last. Nothing is terminated when the start failed or never took place.
    void TearDown() override
    {
        if (pp_started_)
            policyprocessor_config_terminate(1, nullptr);
    }
    // Policy processors from these lines (qxlog's messages go to standard error here).
    bool start_pp(const std::vector<std::string> &lines)
    {
        Conf conf(lines);
        qxtest::StderrCapture err;
        pp_started_ = policyprocessor_config_initialize(1, conf.c, nullptr, nullptr) == 0;
        return pp_started_;
    }
    // Creates the instance with the fixture's policy; a "policyprocessor pp1" setting is resolved
    // by name, so start_pp() has to come first.
    NpPtr np(const std::vector<std::string> &settings, const char *name = "np1")
    {
        qxtest::StderrCapture err;
        return make_np(settings, patterns_.policy(), name);
    }
    // The client port is the one thing that differs between these requests, so each new port is a
    // new flow to the tracker.
    static fr::Bytes get(uint16_t cport)
    {
        Conn c;
        c.cport = cport;
        return c.c(fr::kPsh | fr::kAck, kGetA);
    }

    qxtest::TrackerPolicy patterns_;
    bool pp_started_ = false;
};

TEST_F(NetworkprocessorPolicy, ARefusedHandOverGivesTheFailOpenVerdictAndCountsIt)
{
    // A slot of 16 bytes cannot hold a request: every hand-over is refused.
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_size 16"}));
    for (int fail_open : {1, 0}) {
        SCOPED_TRACE("fail_open " + std::to_string(fail_open));
        // Without "inline" the hand-over takes place on the worker. The feed below therefore still
        // reports the frame as queued, and the refusal shows in the verdict and the counters.
        NpPtr n = np({"policyprocessor pp1", "fail_open " + std::to_string(fail_open)});
        ASSERT_TRUE(n);
        const uint64_t drops = total_policyprocessor_drops.load();
        const uint32_t drops32 = total_policyprocessor_drops_32.load();
        Verdicts v;
        EXPECT_EQ(feed(n.get(), get(static_cast<uint16_t>(41000 + fail_open)), &v), NETWORKPROCESSOR_QUEUED);
        ASSERT_TRUE(v.wait(1));
        const auto got = v.got();
        EXPECT_EQ(got[0].verdict, fail_open ? 1 : 2);
        EXPECT_EQ(worker_of(n.get(), got[0].thread), 0);
        // One refused request is counted in three places: at the instance, in the process-wide
        // total and in its 32-bit form.
        EXPECT_EQ(n->policyprocessor_dropped.load(), 1);
        EXPECT_EQ(total_policyprocessor_drops.load() - drops, 1u);
        EXPECT_EQ(static_cast<uint32_t>(total_policyprocessor_drops_32.load() - drops32), 1u);
    }
}

// The verdict a reported frame gets is its flow's decision, with the mark or without it: a frame
// dropped undecided (a refused hand-over, fail_open 0) leaves its flow denied, so that the request
// sent again is dropped at once and never handed on; one passed (fail_open 1) leaves it classified,
// and the request sent again is a new request, handed on again.
TEST_F(NetworkprocessorPolicy, ARefusedHandOverIsTheFlowsDecisionWithOrWithoutTheMark)
{
    // The small slot refuses each hand-over here too, so whether the repeated request was handed
    // on can be read from the instance's drop counter.
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_size 16"}));
    for (const int mark : {0, 1})
        for (const int fail_open : {0, 1}) {
            SCOPED_TRACE("mark " + std::to_string(mark) + ", fail_open " + std::to_string(fail_open));
            NpPtr n = np({"policyprocessor pp1", "fail_open " + std::to_string(fail_open),
                          "policy_inprogress_mark " + std::to_string(mark)});
            ASSERT_TRUE(n);
            // The four combinations use ports 41100 to 41103, for example 41103 for mark 1 with
            // fail_open 1.
            const fr::Bytes g = get(static_cast<uint16_t>(41100 + 2 * mark + fail_open));
            Verdicts v;
            ASSERT_EQ(feed(n.get(), g, &v), NETWORKPROCESSOR_QUEUED);
            ASSERT_TRUE(v.wait(1));
            // The verdict may be seen while the wrapper is still busy with its record, so the
            // flow's state is read only when nothing is outstanding.
            ASSERT_TRUE(qxtest::wait_until([&] { return n->wrapper_outstanding.load() == 0; }));
            qx_flow_tracker *tracker = n->networkprocessor_thread_data[0]->nptracker->tracker;
            // The mask leaves two bits. The in-progress bit must be gone in each combination, and
            // the denied bit must be set exactly when the frame was dropped.
            EXPECT_EQ(trackertest::status_of(tracker, g) & (QX_POLICY_INPROGRESS | QX_POLICY_DENIED),
                      fail_open ? 0 : QX_POLICY_DENIED);
            ASSERT_EQ(feed(n.get(), g, &v), NETWORKPROCESSOR_QUEUED);
            ASSERT_TRUE(v.wait(2));
            EXPECT_EQ(v.got()[1].verdict, fail_open ? 1 : 2) << "the request sent again";
            // With fail_open 1 both requests are handed over and refused, which makes 2. With
            // fail_open 0 the second is dropped on the flow's state without a hand-over, which
            // leaves 1.
            EXPECT_EQ(n->policyprocessor_dropped.load(), fail_open ? 2 : 1);
        }
}

TEST_F(NetworkprocessorPolicy, InlineRefusalReturnsMinusOneAfterTheVerdict)
{
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_size 16"}));
    NpPtr n = np({"policyprocessor pp1", "inline 1", "fail_open 0"});
    ASSERT_TRUE(n);
    Verdicts v;
    // Inline, the hand-over happens inside the call, so its refusal can be returned. The verdict
    // has already gone out through the callback by then, and the caller must not give the frame
    // another.
    EXPECT_EQ(feed(n.get(), get(41010), &v), NETWORKPROCESSOR_REFUSED);
    const auto got = v.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].verdict, 2);
}

TEST_F(NetworkprocessorPolicy, ClassificationsWithoutUrlAndDisabledTrackersAreAcceptedHere)
{
    // The 16-byte slot serves as a detector: a hand-over tried by mistake would be refused and
    // counted, so an unchanged drop counter proves that none was tried.
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_size 16"}));
    struct Case {
        const char *what;
        std::vector<std::string> settings;
    };
    // An 8-byte text space holds no URL: the tracker asks for policy without one.
    const std::vector<Case> cases = {
        {"TRACKER_POLICY without URL or bandwidth", {"policyprocessor pp1", "urlbuffer_size 8"}},
        {"nptracker_enabled 0", {"policyprocessor pp1", "nptracker_enabled 0"}},
        {"policy_enabled 0", {"policy_enabled 0"}},
    };
    // The three cases reach the same result by different ways: the first classifies the request
    // but finds no URL to ask about, the second does no tracking, and the third has no policy, so
    // it needs no policy processor either.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NpPtr n = np(c.settings);
        ASSERT_TRUE(n);
        const uint64_t drops = total_policyprocessor_drops.load();
        Verdicts v;
        EXPECT_EQ(feed(n.get(), get(41020), &v), NETWORKPROCESSOR_QUEUED);
        ASSERT_TRUE(v.wait(1));
        EXPECT_EQ(v.got()[0].verdict, 1);
        EXPECT_EQ(total_policyprocessor_drops.load(), drops) << "not handed on";
    }
}

// Wraps a complete Ethernet frame as the payload of a UDP datagram. The outer addresses differ
// from those of tcp_from(), and the outer ports are both 9.
fr::Bytes sandvine(const fr::Bytes &inner)
{
    return fr::ether(0x0800, fr::ipv4(17, fr::udp(9, 9, inner), fr::Ip4{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(NetworkprocessorPolicy, EncapsulatedFramesAreTrackedInnerOrNotAtAll)
{
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_size 16"}));
    // Run with one worker and with two, since with two the instance also has a worker to choose.
    for (int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        NpPtr n = np({"policyprocessor pp1", "sandvine_udp_encap 1", "threads " + std::to_string(threads)});
        ASSERT_TRUE(n);
        const fr::Bytes g = get(static_cast<uint16_t>(41030 + threads));
        const uint64_t drops = total_policyprocessor_drops.load();
        Verdicts v;
        // The inner frame cut inside its IPv4 header does not parse: no verdict, nothing queued.
        EXPECT_EQ(feed(n.get(), sandvine(fr::Bytes(g.begin(), g.begin() + 20)), &v), NETWORKPROCESSOR_NO_INNER);
        EXPECT_TRUE(v.got().empty());
        EXPECT_EQ(feed(n.get(), sandvine(g), &v), NETWORKPROCESSOR_QUEUED);
        ASSERT_TRUE(v.wait(1));
        const auto got = v.got();
        // Exactly one verdict after both frames also shows that the broken frame did not get one
        // late.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, g) << "the inner frame";
        // The drop comes from the 16-byte slot again: the inner request was recognised and handed
        // on, where it was refused.
        EXPECT_EQ(total_policyprocessor_drops.load() - drops, 1u) << "classified as the GET it carries";
    }
}

// A verdict held on the policy processor's worker while 49 more wait behind it: the instance's
// stop waits for them, then keeps its records for the decisions still to come.
TEST_F(NetworkprocessorPolicy, StopWaitsForDecisionsOwedByPolicyThreadsAndKeepsTheRecords)
{
    ASSERT_TRUE(start_pp({"policyprocessor pp1"}));
    // The mark puts the decisions through the in-progress wrapper, whose count of outstanding
    // records is what the stop waits for.
    NpPtr n = np({"policyprocessor pp1", "policy_inprogress_mark 1"});
    ASSERT_TRUE(n);
    // Shared by the callbacks of all 50 frames. The call that finds the counter at 0 blocks until
    // released is set; later calls just count. As pp1 has a single worker, this one blocked call
    // holds up the 49 behind it.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        std::atomic<int> calls{0};
    } gate;
    auto cb = [](void *ctx, int, const unsigned char *, int) {
        auto *g = static_cast<Gate *>(ctx);
        if (g->calls.fetch_add(1) == 0) {
            std::unique_lock<std::mutex> lock(g->m);
            g->cv.wait(lock, [&] { return g->released; });
        }
    };
    for (int i = 0; i < 50; i++) {
        const fr::Bytes g = get(static_cast<uint16_t>(42000 + i));
        ASSERT_EQ(networkprocessor_process_packet(n.get(), 1, g.data(), static_cast<int>(g.size()), cb, &gate), 0);
    }
    // The first decision still counts as outstanding while its callback is blocked, so the state
    // to reach is 50 outstanding with one call made.
    ASSERT_TRUE(qxtest::wait_until([&] { return n->wrapper_outstanding.load() == 50 && gate.calls.load() == 1; }));
    // Ownership is taken from the NpPtr because the instance is stopped by hand here and its
    // counter is read afterwards through the raw pointer.
    networkprocessor *raw = n.release();
    std::string log;
    const auto start = std::chrono::steady_clock::now();
    {
        qxtest::StderrCapture err;
        networkprocessor_terminate(raw);
        log = err.text();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // No decision can arrive while the gate is shut, so the stop has to use up its whole waiting
    // time before it gives up and logs the 50.
    EXPECT_GE(waited, std::chrono::milliseconds(NETWORKPROCESSOR_WRAPPER_WAIT_MS));
    EXPECT_NE(log.find("networkprocessor np1 stopped with 50 policy decisions outstanding"), std::string::npos)
        << log;
    {
        std::lock_guard<std::mutex> lock(gate.m);
        // Opened only after the stop has returned, so that the remaining decisions meet an
        // instance that is already terminated.
        gate.released = true;
    }
    gate.cv.notify_all();
    // Each decision reaches the kept tracker through the wrapper (a freed one shows under ASan).
    EXPECT_TRUE(qxtest::wait_until([&] { return gate.calls.load() == 50 && raw->wrapper_outstanding.load() == 0; }));
}

TEST_F(NetworkprocessorPolicy, StopWithoutOwedDecisionsDoesNotWait)
{
    ASSERT_TRUE(start_pp({"policyprocessor pp1"}));
    NpPtr n = np({"policyprocessor pp1", "policy_inprogress_mark 1"});
    ASSERT_TRUE(n);
    Verdicts v;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(feed(n.get(), get(static_cast<uint16_t>(42100 + i)), &v), 0);
    ASSERT_TRUE(v.wait(5));
    // The five verdicts are not enough: a record still counts as outstanding while its callback
    // runs, and a stop begun then would wait for it. The measurement starts when the count is 0.
    ASSERT_TRUE(qxtest::wait_until([&] { return n->wrapper_outstanding.load() == 0; }));
    const auto start = std::chrono::steady_clock::now();
    // Stops the instance inside the measured time; with nothing owed it must end before the limit
    // that the previous test sees used up.
    n.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(NETWORKPROCESSOR_WRAPPER_WAIT_MS));
}

// Two capture threads feed one instance of two workers, whose decisions go through a policy
// processor of two workers with the in-progress wrapper: every frame gets exactly one verdict.
TEST_F(NetworkprocessorPolicy, ThreadedCaptureGivesOneVerdictPerFrame)
{
    ASSERT_TRUE(start_pp({"policyprocessor pp1", "policyprocessor[pp1]->threads 2"}));
    NpPtr n = np({"policyprocessor pp1", "threads 2", "policy_inprogress_mark 1"});
    ASSERT_TRUE(n);
    // The 2000 flows give three frames each, so 6000 different frames are repeated about 33 times
    // to make 200000.
    constexpr int kFrames = 200000, kFlows = 2000;
    std::vector<fr::Bytes> frames;
    for (int f = 0; f < kFlows; f++) {
        Conn c;
        c.cport = static_cast<uint16_t>(20000 + f);
        frames.push_back(c.c(fr::kPsh | fr::kAck, kGetA));
        frames.push_back(c.c(fr::kAck, "", 1100, 1));
        frames.push_back(c.s(fr::kAck));
    }
    struct Count {
        std::atomic<int> verdicts{0};
    };
    // One counter per fed frame, not per different frame. Its address goes along as the callback's
    // context, so a missing or second verdict can be told even when the same bytes were fed many
    // times.
    std::unique_ptr<Count[]> counts(new Count[kFrames]);
    auto cb = [](void *ctx, int, const unsigned char *, int) {
        auto *c = static_cast<Count *>(ctx);
        c->verdicts.fetch_add(1);
    };
    const uint64_t packets = total_networkprocessor_packets.load();
    const uint32_t packets32 = total_networkprocessor_packets_32.load();
    std::atomic<int> full{0};
    // One attach for each capture thread, made before either starts; the matching detaches follow
    // when the verdicts are in.
    networkprocessor_attach(n.get());
    networkprocessor_attach(n.get());
    std::vector<std::thread> capture;
    for (int t = 0; t < 2; t++)
        capture.emplace_back([&, t] {
            // One thread feeds the even numbers and the other the odd ones. Since a flow has three
            // frames in a row, its frames are split: of flow 0, frames 0 and 2 come from the first
            // thread and frame 1 from the second.
            for (int i = t; i < kFrames; i += 2) {
                const fr::Bytes &fb = frames[static_cast<size_t>(i) % frames.size()];
                const int rc = networkprocessor_process_packet(n.get(), 1, fb.data(), static_cast<int>(fb.size()), cb,
                                                               &counts[i]);
                // A full ring is allowed here and is not an error. Such a frame gets its verdict
                // at once, so it still has to end with a count of 1.
                if (rc == NETWORKPROCESSOR_RING_FULL)
                    full.fetch_add(1);
            }
        });
    for (auto &t : capture)
        t.join();
    // Looks for a first verdict on each frame and stops at the first one missing, which keeps the
    // repeated polling cheap.
    auto all_given = [&] {
        for (int i = 0; i < kFrames; i++)
            if (counts[i].verdicts.load() == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(qxtest::wait_until(all_given, 60));
    // Waits for the wrapper as well, so that a second verdict from a late decision would be in the
    // counts before they are checked.
    ASSERT_TRUE(qxtest::wait_until([&] { return n->wrapper_outstanding.load() == 0; }));
    int twice = 0;
    for (int i = 0; i < kFrames; i++)
        twice += counts[i].verdicts.load() != 1;
    EXPECT_EQ(twice, 0);
    // Frames refused by a full ring are in the packet count too, so the difference is the full
    // number fed.
    EXPECT_EQ(total_networkprocessor_packets.load() - packets, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(static_cast<uint32_t>(total_networkprocessor_packets_32.load() - packets32),
              static_cast<uint32_t>(kFrames));
    // The instance's own drop count must agree with the number of refusals the two capture threads
    // were told about.
    EXPECT_EQ(n->networkprocessor_dropped.load(), full.load());
    networkprocessor_detach(n.get());
    networkprocessor_detach(n.get());
}

// Heartbeat requests are answered and dropped even with the tracker off; other frames pass.
TEST(NetworkprocessorHeartbeat, RequestsAreAnsweredAndDropped)
{
    // As the checks run in a child process, they go through ChildChecks, and an instance that
    // could not be created ends the child early with its status.
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        Conf conf(np_lines("np1", {"policy_enabled 0", "nptracker_enabled 0", "npheartbeat_device d0",
                                   "npheartbeat_my_mac 02:00:00:00:00:99", "npheartbeat_my_ip 192.0.2.99"}));
        networkprocessor *np = networkprocessor_create("np1", conf.c, nullptr);
        checks.expect(np != nullptr, "created");
        if (np == nullptr)
            return checks.status();
        fr::Bytes arp = fr::ether(0x0806, {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x0a, 192, 0, 2, 10,
                                           0, 0, 0, 0, 0, 0, 192, 0, 2, 99});
        // The first six bytes of the frame are the destination address, set to broadcast as for a
        // request whose target is not known yet.
        memset(arp.data(), 0xff, 6);
        Verdicts v;
        feed(np, arp, &v);
        // An ordinary frame behind the request shows that the heartbeat drops its own requests and
        // nothing more. There is one worker, so the verdicts come in the order of feeding.
        feed(np, tcp_from("10.0.0.1", 8080), &v);
        checks.expect(v.wait(2), "two verdicts");
        const auto got = v.got();
        // The check of the size guards the two indexed reads when a verdict is missing; the failed
        // wait has been recorded already.
        if (got.size() == 2) {
            checks.expect_eq(got[0].verdict, 2, "ARP request for 192.0.2.99");
            checks.expect_eq(got[1].verdict, 1, "TCP frame");
        }
        networkprocessor_terminate(np);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

TEST(NetworkprocessorCmauto, TemplatesExplodeIntoInstanceLines)
{
    // Five settings are given and the others left out, so the table below checks given values and
    // defaults together.
    Conf conf({"cmauto[d0]->np_threads 2", "cmauto[d0]->np_fail_open 0", "cmauto[d0]->np_ringbuffer_size 4000",
               "cmauto[d0]->policy_inprogress_mark 1", "cmauto[d0]->np_thread_affinity 3"});
    networkprocessor *templ = networkprocessor_config_cmauto_read("cmauto[d0]", conf.c);
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(networkprocessor_auto_config_threads(templ), 2);
    Conf out({});
    ASSERT_EQ(networkprocessor_cmauto_explode(templ, "d0", 1, out.c), 0);
    // The template can go before the checks, because the exploded lines are text in the second
    // configuration. It is ended with the same call as a working instance.
    networkprocessor_terminate(templ);
    // Template "d0" and number 1 make the instance cmauto_d0_1_np, which refers to a policy
    // processor named by the same pattern, cmauto_d0_1_pp.
    const std::string p = "networkprocessor[cmauto_d0_1_np]->";
    const std::vector<std::pair<std::string, std::string>> want = {
        {"threads", "2"},           {"inline", "0"},           {"fail_open", "0"},
        {"ringbuffer_buckets", "4096"}, {"ringbuffer_size", "4000"}, {"ringbuffer_signal", "1"},
        {"nptracker_enabled", "1"}, {"policy_enabled", "1"},   {"policyprocessor", "cmauto_d0_1_pp"},
        {"urlbuffer_size", "8192"}, {"max_capture_len", "8192"}, {"hash_buckets", "8192"},
        {"max_hash_entries", "65536"}, {"sandvine_udp_encap", "0"}, {"pde_enabled", "0"},
        {"protocol_detection_enabled", "1"}, {"bandwidth_events_enabled", "0"}, {"bandwidth_with_url", "0"},
        {"policy_inprogress_mark", "1"}, {"thread_affinity", "3"},
    };
    char *name = config_parse_string_index(out.c, "networkprocessor", 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "cmauto_d0_1_np");
    for (const auto &[key, value] : want) {
        char *line = config_parse_string_index(out.c, (p + key).c_str(), 0);
        EXPECT_NE(line, nullptr) << key;
        // A missing key is reported and skipped, since building a string from a null pointer would
        // end the run before the other keys are checked.
        if (line != nullptr) {
            EXPECT_EQ(std::string(line), value) << key;
        }
    }
}

// The module's counters on the agent: exactly the instance arcs, no ".0" instances.
TEST(NetworkprocessorModule, SnmpCountersAreServedAtTheirArcs)
{
    SNMP_AGENT_ONCE_PER_PROCESS();
    CountersKept kept;
    qxtest::TempDir dir;
    const int port = qxtest::free_udp_port();
    // The agent's configuration and the directory to find it in have to be in place before
    // snmp_lib_init().
    qxtest::write_snmp_agent_conf(dir.path(), "np-snmp", port);
    qxtest::use_snmp_conf_dir(dir.path());
    ASSERT_EQ(snmp_lib_init("np-snmp"), 0);
    Conf conf({"networkprocessor np1", "networkprocessor[np1]->policy_enabled 0",
               "networkprocessor[np1]->nptracker_enabled 0"});
    ASSERT_EQ(networkprocessor_config_initialize(1, conf.c, nullptr, nullptr), 0);
    networkprocessor *np = networkprocessor_find("np1");
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(networkprocessor_find("np2"), nullptr);
    // Sets packets and bytes to zero for the fixed values below. The drop counters have no such
    // reset, so their present values are read and become part of the expectation.
    networkprocessor_stats_set(0, 0);
    const uint32_t ppdrops = total_policyprocessor_drops_32.load();
    // Other tests of the same process may have dropped frames before.
    const std::string drops = std::to_string(total_networkprocessor_drops.load());
    const std::string drops32 = std::to_string(total_networkprocessor_drops_32.load());
    Conn c;
    c.client = "192.0.2.10";
    c.server = "192.0.2.20";
    const fr::Bytes g = c.c(fr::kPsh | fr::kAck, "GET /a HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n");
    // 54 bytes of headers and 37 of text. The expected byte counter rests on this size: 3 * (91 +
    // 24) = 345.
    ASSERT_EQ(g.size(), 91u);
    Verdicts v;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(feed(np, g, &v), NETWORKPROCESSOR_QUEUED);
    const std::string e = "1.3.6.1.4.1.47113";
    std::vector<std::string> oids;
    for (int i = 1; i <= 8; i++)
        oids.push_back(e + ".1.8.1." + std::to_string(i));
    oids.push_back(e + ".1.8.2.1");
    oids.push_back(e + ".1.8.2.2");
    // Asked for without waiting for the verdicts, as a frame is counted before the feeding call
    // returns.
    qxtest::SnmpGetResult r = qxtest::snmpget(dir.path(), port, oids);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The eight values belong to the first eight arcs in order. 345 bytes are less than one unit
    // of 1024, so the kilobyte form still reads 0, and no counter has wrapped.
    const std::vector<std::string> want = {"Counter64: 345", "Counter64: 3", "Counter64: " + drops, "Counter32: 0",
                                           "Counter32: 3",   "Counter32: " + drops32, "Counter32: 0", "Counter32: 0"};
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(qxtest::snmp_value(r.output, "." + oids[i]), want[i]) << oids[i];
    EXPECT_EQ(qxtest::snmp_value(r.output, "." + oids[9]), "Counter32: " + std::to_string(ppdrops));
    // rfind() with position 0 tests for a prefix: the type of this counter is checked, but its
    // value is left open.
    EXPECT_EQ(qxtest::snmp_value(r.output, "." + oids[8]).rfind("Counter64: ", 0), 0u) << r.output;

    const fr::Bytes jumbo = c.c(fr::kAck, std::string(9100 - 54, 'x'));
    ASSERT_EQ(feed(np, jumbo, &v), NETWORKPROCESSOR_QUEUED);
    // The byte counter is read again after a frame that is cut on delivery, and grows by its full
    // 9124. The arcs with ".0" appended must come back as "No Such ...", which covers both the
    // missing object and the missing instance.
    r = qxtest::snmpget(dir.path(), port, {oids[0], e + ".1.8.1.1.0", e + ".1.8.2.2.0"});
    EXPECT_EQ(qxtest::snmp_value(r.output, "." + oids[0]), "Counter64: " + std::to_string(345 + 9124)) << r.output;
    EXPECT_NE(qxtest::snmp_value(r.output, "." + e + ".1.8.1.1.0").find("No Such"), std::string::npos) << r.output;
    EXPECT_NE(qxtest::snmp_value(r.output, "." + e + ".1.8.2.2.0").find("No Such"), std::string::npos) << r.output;
    // Three requests and the long frame make four verdicts, all awaited before the module and v go
    // away.
    ASSERT_TRUE(v.wait(4));
    networkprocessor_config_terminate(1, nullptr);
    // After the module's termination the name must no longer be found, so the pointer np taken
    // above is not used again.
    EXPECT_EQ(networkprocessor_find("np1"), nullptr);
    snmp_lib_terminate();
}

}  // namespace

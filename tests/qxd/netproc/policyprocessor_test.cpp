// Policy processor: fitting a classification into a ring slot, the hand-over to workers round robin
// and inline, the request the engine is given, the context address of a frame's VLAN, the
// attach message, the module's dump and failures, the auto-configuration lines, and decisions on a
// real policy with the deny packets they send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "config_store.h"
#include "fake_admin.h"
#include "frames.h"
#include "logger_recording.h"
#include "netns.h"
#include "packet_alone.h"
#include "policy.h"
#include "policy_cookie.h"
#include "policy_settings.h"
#include "policyprocessor.h"
#include "protocol_info.h"
#include "protocol_parse.h"
#include "process.h"
#include "qxtest.h"
#include "registry_policy.h"
#include "registry_policy_f.h"
#include "wire_capture.h"

namespace {

namespace fr = qxtest::frames;

const std::string kRequest = "GET /a HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n";

// Frame G: 02:..:0a -> 02:..:14, 192.0.2.10:40000 -> 192.0.2.20:80, PSH+ACK seq 1000 ack 5000.
fr::Bytes frame_g(int vid = -1, uint8_t proto = 6)
{
    fr::Ip4 ip;
    ip.src = "192.0.2.10";
    ip.dst = "192.0.2.20";
    fr::Bytes l4 = proto == 6 ? fr::tcp(40000, 80, fr::kPsh | fr::kAck, fr::bytes(kRequest), 1000, 5000)
                              : fr::udp(40000, 53, fr::bytes("x"));
    fr::Bytes l3 = fr::ipv4(proto, l4, ip);
    fr::Bytes f = vid < 0 ? fr::ether(0x0800, l3) : fr::vlan(static_cast<uint16_t>(vid), 3, 0x0800, l3);
    const uint8_t macs[12] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a};
    memcpy(f.data(), macs, 12);
    return f;
}

fr::Bytes frame_g6()
{
    fr::Ip6 ip;
    ip.src = "2001:db8::10";
    ip.dst = "2001:db8::20";
    return fr::ether(0x86dd, fr::ipv6(6, fr::tcp(40000, 80, fr::kPsh | fr::kAck, fr::bytes(kRequest), 1000, 5000), ip));
}

// A classification with its texts in its own buffer; sizes as the tracker gives them (URL,
// referer and agent count their zero byte, the cookie does not).
struct Info {
    std::vector<unsigned char> mem;
    pattern_protocol_info *p;
    explicit Info(const char *name = "http", const std::string &url = "", const std::string &ref = "",
                  const std::string &agent = "", const std::string &cookie = "")
        : mem(sizeof(pattern_protocol_info) + url.size() + ref.size() + agent.size() + cookie.size() + 8)
    {
        p = reinterpret_cast<pattern_protocol_info *>(mem.data());
        snprintf(p->protocolName, sizeof(p->protocolName), "%s", name);
        char *at = p->buf;
        auto put = [&](const std::string &t, char **buf, long long *size, bool with_nul) {
            if (t.empty())
                return;
            memcpy(at, t.c_str(), t.size() + 1);
            *buf = at;
            *size = static_cast<long long>(t.size()) + (with_nul ? 1 : 0);
            at += t.size() + 1;
        };
        put(url, &p->urlbuf, &p->urlbuffer_size, true);
        put(ref, &p->refbuf, &p->refbuffer_size, true);
        put(agent, &p->agentbuf, &p->agentbuffer_size, true);
        put(cookie, &p->aocookie, &p->aocookie_size, false);
        p->method = url.empty() ? HTTP_NONE : HTTP_GET;
    }
};

using Store = qxtest::ConfigStore;

struct PpDeleter {
    void operator()(policyprocessor *pp) const { policyprocessor_terminate(pp); }
};
using Pp = std::unique_ptr<policyprocessor, PpDeleter>;

// What the last make_pp logged.
std::string g_create_log;

Pp make_pp(const std::vector<std::string> &settings, const char *name = "pp1")
{
    std::vector<std::string> lines = {std::string("policyprocessor ") + name};
    for (const auto &s : settings)
        lines.push_back(std::string("policyprocessor[") + name + "]->" + s);
    Store s(lines);
    qxtest::StderrCapture err;
    Pp pp(policyprocessor_create(name, s.conf));
    g_create_log = err.text();
    return pp;
}

// The server transmitter without a device sends through raw sockets, which need the network
// privilege: without it no processor starts.
#define ASSERT_PP(pp)                                                              \
    do {                                                                           \
        if (!(pp) && g_create_log.find("Could not open libnet") != std::string::npos) \
            GTEST_SKIP() << "no privilege for raw sockets: " << g_create_log;      \
        ASSERT_TRUE(pp) << g_create_log;                                           \
    } while (0)

bool inside(const void *p, const unsigned char *begin, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= begin && b < begin + n;
}

// A slot with room for `size` data bytes, guarded by a canary after it.
struct Slot {
    std::vector<unsigned char> mem;
    int64_t size;
    explicit Slot(int64_t n) : mem(sizeof(policyprocessor_request) + static_cast<size_t>(n) + 64, 0xAB), size(n) {}
    policyprocessor_request *req() { return reinterpret_cast<policyprocessor_request *>(mem.data()); }
    bool canary_intact() const
    {
        for (size_t i = mem.size() - 64; i < mem.size(); i++)
            if (mem[i] != 0xAB)
                return false;
        return true;
    }
    // The text lies in the slot's data and ends there.
    bool text_ends_inside(const char *t)
    {
        const unsigned char *data = req()->buffer;
        if (t == nullptr)
            return true;
        if (!inside(t, data, static_cast<size_t>(size)))
            return false;
        size_t room = static_cast<size_t>(data + size - reinterpret_cast<const unsigned char *>(t));
        return strnlen(t, room) < room;
    }
};

TEST(PolicyprocessorSlot, ClassificationIsFittedIntoTheSlot)
{
    struct Case {
        const char *what;
        size_t frame_len;
        size_t url_chars;  // the URL text, its zero byte not counted
        int rc;
        bool referer_kept;
        int url_len;
    } cases[] = {
        {"referer and agent dropped", 8000, 599, 0, false, 600},
        {"URL cut to what is left", 8800, 599, 0, false, 194},
        {"even an empty URL does not fit", 8999, 19, -1, false, 0},
        {"everything fits", 100, 599, 0, true, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string url = "http://192.0.2.20/" + std::string(c.url_chars - 18, 'u');
        Info info("http", url, std::string(299, 'r'), std::string(199, 'a'));
        fr::Bytes frame(c.frame_len, 0x5a);
        Slot slot(9000);
        int rc = policyprocessor_slot_pack(slot.req(), slot.size, frame.data(), static_cast<int>(frame.size()),
                                           info.p, nullptr, nullptr);
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(slot.canary_intact());
        if (rc != 0)
            continue;
        policyprocessor_request *r = slot.req();
        EXPECT_EQ(r->packet_len, static_cast<int>(c.frame_len));
        EXPECT_EQ(memcmp(r->packet, frame.data(), frame.size()), 0);
        EXPECT_EQ(r->referer != nullptr, c.referer_kept);
        EXPECT_EQ(r->agent != nullptr, c.referer_kept);
        EXPECT_EQ(r->url_len, c.url_len);
        ASSERT_NE(r->url, nullptr);
        EXPECT_EQ(strlen(r->url), static_cast<size_t>(c.url_len - 1));
        EXPECT_EQ(std::string(r->url), url.substr(0, static_cast<size_t>(c.url_len - 1)));
        EXPECT_STREQ(r->protocolName, "http");
        for (const char *t : {r->url, r->protocolName, r->referer, r->agent, r->ao_cookie})
            EXPECT_TRUE(slot.text_ends_inside(t));
    }
}

// Sizes that overstate a text, or a text without its zero byte, never carry a copy past its room.
TEST(PolicyprocessorSlot, EveryTextEndsInsideItsRoom)
{
    Info info("http", "http://a/", "ref", "agent", "YWxpY2U%3d");
    info.p->urlbuffer_size = 3;  // "ht" and the terminator
    info.p->aocookie_size = 4;
    Slot slot(64);
    fr::Bytes frame(10, 1);
    ASSERT_EQ(policyprocessor_slot_pack(slot.req(), slot.size, frame.data(), 10, info.p, nullptr, nullptr), 0);
    policyprocessor_request *r = slot.req();
    EXPECT_STREQ(r->url, "ht");
    EXPECT_STREQ(r->ao_cookie, "YWxp");
    EXPECT_EQ(r->ao_cookie_len, 4);
    EXPECT_STREQ(r->referer, "ref");
    EXPECT_STREQ(r->agent, "agent");
    for (const char *t : {r->url, r->protocolName, r->referer, r->agent, r->ao_cookie})
        EXPECT_TRUE(slot.text_ends_inside(t));
    EXPECT_TRUE(slot.canary_intact());
}

// Records each verdict with the thread that gave it; can hold the deciding thread.
struct Verdicts {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, pthread_t>> seen;
    bool hold = false;
    static void cb(void *ctx, int action, const unsigned char *, int)
    {
        auto *v = static_cast<Verdicts *>(ctx);
        std::unique_lock<std::mutex> lock(v->m);
        v->seen.emplace_back(action, pthread_self());
        v->cv.notify_all();
        v->cv.wait(lock, [v] { return !v->hold; });
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(qxtest::kEventWait), [&] { return seen.size() >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        hold = false;
        cv.notify_all();
    }
};

TEST(PolicyprocessorHandOver, FullRingRefusesAndInlineDecidesBeforeReturning)
{
    fr::Bytes g = frame_g();
    {
        Pp pp = make_pp({"ringbuffer_buckets 2"});
        ASSERT_PP(pp);
        Verdicts v;
        v.hold = true;
        Info a("http", "http://192.0.2.20/a");
        EXPECT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), a.p, Verdicts::cb, &v), 0);
        ASSERT_TRUE(v.wait_for(1));  // the worker holds the first slot while it decides
        Info b("http", "http://192.0.2.20/a");
        EXPECT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), b.p, Verdicts::cb, &v), 1);
        v.release();
    }
    Pp pp = make_pp({"inline 1"});
    ASSERT_PP(pp);
    Verdicts v;
    Info a("http", "http://192.0.2.20/a");
    EXPECT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), a.p, Verdicts::cb, &v), 0);
    ASSERT_EQ(v.seen.size(), 1u);
    EXPECT_EQ(v.seen[0].first, 1);  // no active policy allows
    EXPECT_TRUE(pthread_equal(v.seen[0].second, pthread_self()));
}

TEST(PolicyprocessorHandOver, WorkersAreChosenRoundRobin)
{
    struct Case {
        int threads;
        std::vector<int> order;  // thread numbers of successive requests
    } cases[] = {{2, {2, 1, 2, 1}}, {3, {2, 3, 1, 2, 3}}, {0, {1, 1}}};
    fr::Bytes g = frame_g();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threads);
        Pp pp = make_pp({"threads " + std::to_string(c.threads)});
        ASSERT_PP(pp);
        EXPECT_EQ(pp->policyprocessor_threads, c.threads < 1 ? 1 : c.threads);
        Verdicts v;
        for (size_t i = 0; i < c.order.size(); i++) {
            Info a("http", "http://192.0.2.20/a");
            ASSERT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), a.p, Verdicts::cb, &v),
                      0);
            // One at a time, so the order of verdicts is the order of hand-over.
            ASSERT_TRUE(v.wait_for(i + 1));
        }
        for (size_t i = 0; i < c.order.size(); i++)
            EXPECT_TRUE(pthread_equal(v.seen[i].second, pp->policyprocessor_thread_data[c.order[i] - 1]->threadHandle))
                << "request " << i;
    }
}

// A request that came alone spares a sleeping worker its wake-up: it is decided on the calling
// thread, with that worker's buffers, before the call returns. Any other goes through the ring,
// behind the request the worker holds.
TEST(PolicyprocessorHandOver, ThreadARequestThatCameAloneIsDecidedHereWhileItsWorkerSleeps)
{
    fr::Bytes g = frame_g();
    for (const qxtest::AloneCase &c : qxtest::kAloneCases) {
        SCOPED_TRACE(c.what);
        Pp pp = make_pp({"threads 1"});
        ASSERT_PP(pp);
        ringbuffer *ring = pp->policyprocessor_thread_data[0]->ring;
        Verdicts busy;
        busy.hold = true;
        if (c.worker_busy) {
            Info a("http", "http://192.0.2.20/a");
            ASSERT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), a.p, Verdicts::cb, &busy),
                      0);
            ASSERT_TRUE(busy.wait_for(1));
        } else {
            ASSERT_TRUE(qxtest::wait_until([ring] { return ring->sleeping.load(); }));
        }
        Verdicts v;
        Info b("http", "http://192.0.2.20/b");
        {
            qxtest::Alone mark(c.alone);
            EXPECT_EQ(policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), b.p, Verdicts::cb, &v),
                      0);
        }
        if (c.here) {
            std::lock_guard<std::mutex> lock(v.m);
            EXPECT_EQ(v.seen.size(), 1u) << "decided before the call returned";
        }
        busy.release();
        ASSERT_TRUE(v.wait_for(1));
        std::lock_guard<std::mutex> lock(v.m);
        EXPECT_EQ(v.seen[0].first, 1);  // no active policy allows
        EXPECT_EQ(pthread_equal(v.seen[0].second, pthread_self()) != 0, c.here);
        EXPECT_EQ(pthread_equal(v.seen[0].second, pp->policyprocessor_thread_data[0]->threadHandle) != 0, !c.here);
    }
}

// Restores the engine settings a test changes.
class PolicyprocessorRequest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = policy_config; }
    void TearDown() override
    {
        policy_config = saved_;
        policy_cookie_setup();
    }
    policy_settings saved_;
};

struct Built {
    network_headers hdrs{};
    policyprocessor_request_args args;
    int rc = -1;
    policyprocessor_request req{};  // last: its buffer is a flexible array
};

Built build(const policyprocessor *pp, policyprocessor_thread_data *td, const fr::Bytes &frame, const Info &info)
{
    Built b;
    protocol_parse_network_headers(frame.data(), static_cast<uint32_t>(frame.size()), &b.hdrs, 0);
    b.req.packet = frame.data();
    b.req.packet_len = static_cast<int>(frame.size());
    b.req.url = info.p->urlbuf;
    b.req.protocolName = info.p->protocolName;
    b.req.method = info.p->method;
    b.req.ao_cookie = info.p->aocookie;
    b.req.ao_cookie_len = static_cast<int>(info.p->aocookie_size);
    b.req.type = info.p->type;
    b.req.input_bytes = info.p->input_bytes;
    b.req.output_bytes = info.p->output_bytes;
    b.rc = policyprocessor_request_build(pp, td, &b.req, &b.hdrs, &b.args);
    return b;
}

std::string addr_text(const qx_ipaddr &a)
{
    char b[QXNET_IPV6_TEXT_SIZE] = "";
    qxnet_ntop(&a, b, sizeof(b));
    return b;
}

TEST_F(PolicyprocessorRequest, BuiltRequestCarriesTheFrameAndClassification)
{
    Pp pp = make_pp({"inline 1"});
    ASSERT_PP(pp);
    policyprocessor_thread_data *td = pp->threadData;
    fr::Bytes g = frame_g();

    Info get_info("http", "http://192.0.2.20/a");
    Built get = build(pp.get(), td, g, get_info);
    ASSERT_EQ(get.rc, 0);
    EXPECT_STREQ(get.args.protocol, "policyprocessor");
    EXPECT_STREQ(get.args.port, "80");
    EXPECT_EQ(get.args.response, DENYPAGE_RESPONSE_CONTENT);
    EXPECT_EQ(get.args.data_size, static_cast<int>(g.size()));
    EXPECT_EQ(addr_text(get.args.client), "192.0.2.10");
    EXPECT_EQ(addr_text(get.args.destination), "192.0.2.20");
    EXPECT_EQ(get.args.response_buffer, td->responsebuffer);
    policy_request request;
    policyprocessor_request_apply(&get.args, &request);
    EXPECT_EQ(request.packet_path, 1);
    EXPECT_STREQ(request.request_username, "-");
    EXPECT_STREQ(request.protocol_url, "http://192.0.2.20:80");
    EXPECT_EQ(request.authRedirectEnabled, 1);
    policy_request_free(&request);

    Info https("https", "https://192.0.2.20:443/");
    https.p->method = HTTP_NONE;
    Built tls = build(pp.get(), td, g, https);
    EXPECT_EQ(tls.args.response, DENYPAGE_RESPONSE_NONE);

    EXPECT_STREQ(build(pp.get(), td, frame_g6(), Info("http", "http://x/")).args.port, "0");
    EXPECT_STREQ(build(pp.get(), td, frame_g(-1, 17), Info("dns", "dns://x/")).args.port, "0");

    Info event("");
    event.p->type = 1;
    event.p->input_bytes = 10;
    event.p->output_bytes = 20;
    Built bw = build(pp.get(), td, g, event);
    EXPECT_STREQ(bw.args.url, "http://192.0.2.20/");
    EXPECT_EQ(bw.args.type, 1);
    EXPECT_STREQ(bw.args.data, "IB:10;OB:20");
    EXPECT_EQ(bw.args.data_size, -1);
    EXPECT_EQ(bw.args.response_buffer, nullptr);

    fr::Bytes arp = fr::ether(0x0806, fr::Bytes(28, 0));
    EXPECT_EQ(build(pp.get(), td, arp, Info("")).rc, 1);
}

// The captured cookie names the user only through the portal's decoder, and only while the
// portal redirect is on.
TEST_F(PolicyprocessorRequest, CookieNamesTheUserOnlyWithThePortalOn)
{
    Pp pp = make_pp({"inline 1"});
    ASSERT_PP(pp);
    policy_config.policy_auth_cookie_encryption = 0;
    for (int redirect : {0, 1}) {
        SCOPED_TRACE(redirect);
        policy_config.policy_auth_redirect_enabled = redirect;
        policy_cookie_setup();
        Info info("http", "http://192.0.2.20/a", "", "", "YWxpY2U%3d");
        fr::Bytes g = frame_g();
        Built b = build(pp.get(), pp->threadData, g, info);
        ASSERT_EQ(b.rc, 0);
        policy_request request;
        policyprocessor_request_apply(&b.args, &request);
        EXPECT_STREQ(request.request_username, redirect ? "alice" : "-");
        EXPECT_EQ(request.authRedirectUsernameSource, redirect ? 1 : 0);
        policy_request_free(&request);
    }
}

TEST_F(PolicyprocessorRequest, ContextAddressFollowsTheFrameVlan)
{
    Pp pp = make_pp({"inline 1", "request_context_ipaddr 10.9.9.9", "request_context_ipaddr_vlan[0] 10.0.0.100",
                     "request_context_ipaddr_vlan[10] 10.0.0.110"});
    ASSERT_PP(pp);
    struct Case {
        int vid;
        const char *context;
    } cases[] = {{-1, "10.9.9.9"}, {10, "10.0.0.110"}, {0, "10.0.0.100"}, {4095, "10.9.9.9"}};
    for (const Case &c : cases) {
        fr::Bytes f = frame_g(c.vid);
        qx_ipaddr a = policyprocessor_request_context_lookup(pp.get(), f.data(), static_cast<int>(f.size()));
        EXPECT_EQ(addr_text(a), c.context) << c.vid;
    }
    Pp none = make_pp({"inline 1"}, "pp2");
    ASSERT_PP(none);
    fr::Bytes f = frame_g(10);
    qx_ipaddr engine = policy_request_context_ipaddr_lookup();
    qx_ipaddr a = policyprocessor_request_context_lookup(none.get(), f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(qxnet_compare(&a, &engine), 0);
}

TEST(PolicyprocessorAttach, SecondAttachedThreadIsReportedOnce)
{
    Pp pp = make_pp({"inline 1"});
    ASSERT_PP(pp);
    qxtest::StderrCapture err;
    for (int i = 0; i < 3; i++)
        policyprocessor_attach(pp.get());
    const std::string line = "policyprocessor pp1 has 2 threads attached.  performance issue may be noticed\n";
    std::string text = err.text();
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    for (int i = 0; i < 3; i++)
        policyprocessor_detach(pp.get());
}

// Producers attaching and detaching while others hand over, two workers: every accepted frame gets
// exactly one verdict.
TEST(PolicyprocessorThreads, ThreadedHandOverGivesOneVerdictPerFrame)
{
    Pp pp = make_pp({"threads 2"});
    ASSERT_PP(pp);
    static std::atomic<long> verdicts{0};
    verdicts = 0;
    auto cb = [](void *, int, const unsigned char *, int) { verdicts.fetch_add(1); };
    constexpr int kProducers = 4, kEach = 25000;
    std::atomic<long> accepted{0}, refused{0};
    fr::Bytes g = frame_g();
    std::vector<std::thread> producers;
    qxtest::StderrCapture quiet;  // the attach message, each time two producers overlap
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&] {
            // Each attaches while the others may already be handing frames over.
            policyprocessor_attach(pp.get());
            Info info("");
            for (int i = 0; i < kEach; i++) {
                info.p->type = 1;
                int rc = policyprocessor_process(pp.get(), g.data(), static_cast<int>(g.size()), info.p, cb, nullptr);
                (rc == 0 ? accepted : refused).fetch_add(1);
            }
            policyprocessor_detach(pp.get());
        });
    }
    for (auto &t : producers)
        t.join();
    EXPECT_EQ(accepted + refused, kProducers * kEach);
    EXPECT_GT(accepted.load(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kEventWait);
    while (verdicts.load() < accepted.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    pp.reset();  // the workers have left: no verdict can follow
    EXPECT_EQ(verdicts.load(), accepted.load());
}

TEST(PolicyprocessorAutoConfig, TemplateLinesMakeOneProcessorPerWorker)
{
    Store s({"cmauto[d0]->nptransmit_deny_client_device d0",
             "cmauto[d0]->nptransmit_deny_client_smac 02:00:00:00:00:d0",
             "cmauto[d0]->nptransmit_deny_client_vlan_id 3"});
    Pp templ(policyprocessor_config_cmauto_read("cmauto[d0]", s.conf));
    ASSERT_TRUE(templ);
    ASSERT_EQ(policyprocessor_cmauto_explode(templ.get(), "d0", 0, 1, s.conf), 0);
    const std::string p = "policyprocessor[cmauto_d0_0_pp@1]->";
    struct Case {
        std::string key, value;
    } cases[] = {
        {"policyprocessor", "cmauto_d0_0_pp@1"},
        {p + "threads", "4"},
        {p + "inline", "0"},
        {p + "ringbuffer_buckets", "1024"},
        {p + "ringbuffer_size", "9000"},
        {p + "ringbuffer_signal", "1"},
        {p + "responsebuffer_size", "8192"},
        {p + "thread_affinity", "ALL"},
        {p + "nptransmit_deny_server_send_payload", "1"},
        {p + "nptransmit_deny_server_send_reset", "1"},
        {p + "nptransmit_deny_client_device", "d0"},
        {p + "nptransmit_deny_client_flipmac", "0"},
        {p + "nptransmit_deny_client_vlan_strip", "1"},
        {p + "nptransmit_deny_client_smac", "02:00:00:00:00:d0"},
        {p + "nptransmit_deny_client_send_payload", "1"},
        {p + "nptransmit_deny_client_send_reset", "1"},
        {p + "nptransmit_deny_client_vlan_id", "3"},
    };
    for (const Case &c : cases) {
        const char *v = config_parse_string_index(s.conf, c.key.c_str(), 0);
        EXPECT_EQ(v ? v : "<missing>", c.value) << c.key;
    }
    EXPECT_EQ(config_parse_string_index(s.conf, (p + "nptransmit_deny_server_vlan_id").c_str(), 0), nullptr);

    Store two({"cmauto[d0]->pp_threads 2"});
    Pp t2(policyprocessor_config_cmauto_read("cmauto[d0]", two.conf));
    ASSERT_TRUE(t2);
    ASSERT_EQ(policyprocessor_cmauto_explode(t2.get(), "d0", 0, 2, two.conf), 0);
    const char *v = config_parse_string_index(two.conf, "policyprocessor[cmauto_d0_0_pp@2]->threads", 0);
    EXPECT_STREQ(v, "2");
}

// The module at start-up: its instances, its dump and the failures that stop the load.
class PolicyprocessorModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every processor's server transmitter without a device opens raw sockets.
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (fd < 0)
            GTEST_SKIP() << "no privilege for raw sockets";
        close(fd);
    }
    void TearDown() override { policyprocessor_config_terminate(1, nullptr); }
    int load(const std::vector<std::string> &lines)
    {
        Store s(lines);
        qxtest::StderrCapture err;
        int rc = policyprocessor_config_initialize(1, s.conf, nullptr, nullptr);
        log = err.text();
        char *d = policyprocessor_config_dump(s.conf, nullptr);
        dump = d ? d : "";
        free(d);
        return rc;
    }
    std::string log, dump;
};

TEST_F(PolicyprocessorModule, DumpListsSettingsContextAddressesThenTransmitters)
{
    int rc = load({"policyprocessor pp1", "policyprocessor[pp1]->request_context_ipaddr 10.9.9.9",
                    "policyprocessor[pp1]->request_context_ipaddr_vlan[4094] 10.0.0.2",
                    "policyprocessor[pp1]->request_context_ipaddr_vlan[0] 10.0.0.100",
                    "policyprocessor[pp1]->nptransmit_deny_client_device lo",
                    "policyprocessor[pp1]->nptransmit_deny_client_smac 02:00:00:00:00:d0",
                    "policyprocessor[pp1]->nptransmit_deny_client_vlan_id 5000"});
    if (rc != 0 && log.find("Could not open libnet") != std::string::npos)
        GTEST_SKIP() << "no privilege for raw sockets: " << log;
    ASSERT_EQ(rc, 0) << log;
    ASSERT_NE(policyprocessor_find("pp1"), nullptr);
    EXPECT_NE(log.find("Policy Request Processor Started 1 threads\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VLAN ID to large reset to -1 for policyprocessor[pp1]->nptransmit_deny_client_vlan_id\n"),
              std::string::npos)
        << log;
    const std::string p = "policyprocessor[pp1]->";
    const std::string expected =
        "policyprocessor pp1\n" + p + "threads 1\n" + p + "inline 0\n" + p + "ringbuffer_buckets 1024\n" + p +
        "ringbuffer_size 9000\n" + p + "ringbuffer_signal 1\n" + p + "responsebuffer_size 8192\n" + p +
        "thread_affinity ALL\n" + p + "request_context_ipaddr 10.9.9.9\n" + p +
        "request_context_ipaddr_vlan[0] 10.0.0.100\n" + p + "request_context_ipaddr_vlan[4094] 10.0.0.2\n" + p +
        "nptransmit_deny_server_flipmac 0\n" + p + "nptransmit_deny_server_ip_layer 1\n" + p +
        "nptransmit_deny_server_send_payload 1\n" + p + "nptransmit_deny_server_send_reset 1\n" + p +
        "nptransmit_deny_server_vlan_strip 1\n" + p + "nptransmit_deny_server_vlan_id -1\n" + p +
        "nptransmit_deny_client_device lo\n" + p + "nptransmit_deny_client_smac 02:00:00:00:00:d0\n" + p +
        "nptransmit_deny_client_flipmac 0\n" + p + "nptransmit_deny_client_ip_layer 0\n" + p +
        "nptransmit_deny_client_send_payload 1\n" + p + "nptransmit_deny_client_send_reset 1\n" + p +
        "nptransmit_deny_client_vlan_strip 1\n" + p + "nptransmit_deny_client_vlan_id -1\n" +
        "policyprocessor_thread_stacksize 2097152\n";
    EXPECT_EQ(dump, expected);
}

TEST_F(PolicyprocessorModule, UnusableTransmittersWarnOrFailTheLoad)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int rc;
        std::vector<std::string> messages;
    } cases[] = {
        {"device without smac",
         {"policyprocessor pp1", "policyprocessor[pp1]->nptransmit_deny_client_device lo"},
         0,
         {"You must set the smac to something for nptransmit framework!\n",
          "WARNING: Policy processor pp1 has no nptransmit_deny_client.  You can not deny!\n"}},
        {"bad smac",
         {"policyprocessor pp1", "policyprocessor[pp1]->nptransmit_deny_client_device lo",
          "policyprocessor[pp1]->nptransmit_deny_client_smac 1:2:3:4:5:6:7"},
         0,
         {"The smac must be a valid mac address, 1:2:3:4:5:6:7 was not\n",
          "WARNING: Policy processor pp1 has no nptransmit_deny_client.  You can not deny!\n"}},
        {"device that does not exist",
         {"policyprocessor pp1", "policyprocessor[pp1]->nptransmit_deny_server_device nosuch0",
          "policyprocessor[pp1]->nptransmit_deny_server_smac 02:00:00:00:00:d0"},
         1,
         {"Could not open libnet for nptransmit: ",
          "WARNING: Policy processor pp1 has no nptransmit_deny_server.  You can not deny! Are you running as root?\n",
          "policyprocessor pp1 could not create thread data for thread 1\n",
          "Could not create new policy processor name pp1\n"}},
        {"buckets not a power of two",
         {"policyprocessor pp1", "policyprocessor[pp1]->ringbuffer_buckets 1000"},
         1,
         {"policyprocessor pp1 could not create thread data for thread 1\n",
          "Could not create new policy processor name pp1\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.lines), c.rc);
        for (const auto &m : c.messages)
            EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
        policyprocessor_config_terminate(1, nullptr);
    }
}

// Frames decided inline on the decision fixture's policy (address hosts are denied, category
// 244), the transmitters on d0: the verdict reaches the callback before any deny packet leaves,
// a denied request carries the sample deny page, an encrypted one only resets, and frames
// without an IP header are let through.
TEST(PolicyprocessorDecision, RealPolicyDeniesAddressHostsAndSendsTheDenyPackets)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        setenv("HOSTNAME", "qxtest", 1);
        qxtest::RegistryPolicyF loaded;
        const std::string failed = loaded.start();
        if (!failed.empty()) {
            checks.expect(false, failed);
            return checks.status();
        }
        const std::string c = "nptransmit_deny_client_", s = "nptransmit_deny_server_";
        Pp pp = make_pp({"inline 1", c + "device d0", c + "smac 02:00:00:00:00:d0", c + "flipmac 1", s + "device d0",
                         s + "smac 02:00:00:00:00:d0"});
        if (!pp) {
            checks.expect(false, "processor: " + g_create_log);
            return checks.status();
        }
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (!cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        // Each verdict with the response text and the time it was given.
        struct Seen {
            int action;
            std::string response;
            double at;
        };
        struct Record {
            policyprocessor *pp;
            std::vector<Seen> seen;
            static void cb(void *ctx, int action, const unsigned char *, int)
            {
                auto *rec = static_cast<Record *>(ctx);
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                rec->seen.push_back({action, rec->pp->threadData->responsebuffer,
                                     static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9});
            }
        } rec{pp.get(), {}};

        fr::Ip4 ip;
        ip.src = "192.0.2.10";
        ip.dst = "192.0.2.20";
        const fr::Bytes tls = [&] {
            fr::Bytes f = fr::ether(0x0800, fr::ipv4(6, fr::tcp(40000, 443, fr::kPsh | fr::kAck,
                                                                 fr::Bytes{0x16, 0x03, 0x01, 0x00, 0x01, 0x01}, 1000,
                                                                 5000), ip));
            const uint8_t macs[12] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a};
            memcpy(f.data(), macs, 12);
            return f;
        }();
        struct Case {
            const char *what;
            fr::Bytes frame;
            Info info;
            int verdict;
        };
        std::vector<Case> cases;
        cases.push_back({"address host", frame_g(), Info("http", "http://192.0.2.20/a"), 2});
        cases.push_back({"named host", frame_g(), Info("http", "http://allowed.test/a"), 1});
        cases.push_back({"encrypted", tls, Info("https", "https://192.0.2.20:443/"), 2});
        cases.back().info.p->method = HTTP_NONE;
        cases.push_back({"ARP", fr::ether(0x0806, fr::Bytes(28, 0)), Info(""), 1});
        cases.push_back({"no header", fr::Bytes(10, 0x5a), Info(""), 1});
        // A frame of a flow denied before: dropped and its ends reset again, not decided afresh
        // (the policy allows its URL).
        cases.push_back({"denied before", frame_g(), Info("http", "http://allowed.test/a"), 2});
        cases.back().info.p->deny_again = 1;
        std::string log;
        {
            qxtest::StderrCapture errors;
            for (Case &k : cases)
                checks.expect_eq(policyprocessor_process(pp.get(), k.frame.data(), static_cast<int>(k.frame.size()),
                                                         k.info.p, Record::cb, &rec),
                                 0, std::string(k.what) + ": hand-over");
            qxlog_flush_all();
            log = errors.text() + qxtest::read_file(loaded.root().log("error"));
        }
        checks.expect(cap.stop(&err), "capture stop: " + err);
        checks.expect_eq(rec.seen.size(), cases.size(), "verdicts");
        for (size_t i = 0; i < rec.seen.size() && i < cases.size(); i++)
            checks.expect_eq(rec.seen[i].action, cases[i].verdict, std::string(cases[i].what) + ": verdict");
        if (rec.seen.size() >= 3) {
            const std::string &page = rec.seen[0].response;
            checks.expect(page.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, "sample deny page: " + page);
            checks.expect(page.find("cat=244") != std::string::npos, "category in the page: " + page);
            checks.expect_eq(rec.seen[2].response, std::string(), "encrypted: no page");
        }
        const std::string line = "POLICYPROCESSOR ERROR: the packet had no ipheader, critical problem.\n";
        size_t arp_line = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            arp_line++;
        checks.expect_eq(arp_line, size_t{1}, "the ARP frame's line, once\n" + log);

        auto rows = cap.fields({"-Y", "tcp"}, {"frame.time_epoch", "tcp.srcport", "tcp.dstport", "tcp.flags",
                                               "tcp.len"});
        struct Want {
            long long sport, dport, flags, len;
            size_t after;  // the verdict this packet follows
        } want[] = {
            {80, 40000, 0x19, 26, 0},  // the page is longer than D: only its presence is compared below
            {80, 40000, 0x14, 0, 0},
            {40000, 80, 0x14, 0, 0},
            {443, 40000, 0x14, 0, 2},
            {40000, 443, 0x14, 0, 2},
            {80, 40000, 0x14, 0, 5},
            {40000, 80, 0x14, 0, 5},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want) && rec.seen.size() == cases.size(); i++) {
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(std::stoll(rows[i][1]), want[i].sport, at + "sport");
            checks.expect_eq(std::stoll(rows[i][2]), want[i].dport, at + "dport");
            checks.expect_eq(std::stoll(rows[i][3], nullptr, 0), want[i].flags, at + "flags");
            checks.expect_eq(std::stoll(rows[i][4]) > 0, want[i].len > 0, at + "payload");
            checks.expect(std::stod(rows[i][0]) >= rec.seen[want[i].after].at, at + "after its verdict");
            if (want[i].after + 1 < rec.seen.size())
                checks.expect(std::stod(rows[i][0]) <= rec.seen[want[i].after + 1].at, at + "before the next verdict");
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace

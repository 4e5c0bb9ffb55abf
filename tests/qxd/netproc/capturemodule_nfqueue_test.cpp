// Netfilter-queue plug-in against a stand-in of libnetfilter_queue and of the network processor's
// entry: the frame it builds, one verdict per packet whatever the network processor answers, the
// verdict retries, set-up failures, the dump and auto-configuration lines, cut messages, and the
// wait for verdicts still due at shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturemodule.h"
#include "capturemodule_nfqueue.h"
#include "config.h"
#include "config_store.h"
#include "networkprocessor.h"
#include "qxtest.h"

namespace {

// What the stand-in getters read through an nfq_data pointer.
struct FakePacket {
    bool has_hdr = true;
    nfqnl_msg_packet_hdr hdr{};
    bool has_hw = false;
    nfqnl_msg_packet_hw hw{};
    nfqnl_msg_packet_hw *hw_at = nullptr;  // in the message, where the kernel puts it
    unsigned char *payload = nullptr;
    int len = -1;
};

struct Verdict {
    uint32_t id;
    uint32_t verdict;
};

// The stand-in library: one per test, reached through g_fake.
struct Fake {
    std::mutex m;
    std::vector<Verdict> verdicts;
    std::vector<std::string> events;
    int verdict_failures = 0;  // the next calls that fail with EIO
    // The set-up call that fails: "open", "unbind", "bind", "create", "mode", "maxlen".
    std::string failing;
    int fd = -1;
    unsigned rcvbuf = 0;
    uint16_t queue_num = 0xffff;
    uint8_t mode = 0;
    unsigned range = 0;
    uint32_t maxlen = 0;
    // Bumped without a lock, as the library's own sequence number is.
    unsigned seq = 0;
    std::vector<std::vector<unsigned char>> handled;  // messages given to the library
    int handle_result = 0;
    // Called for each message given to the library, as the library calls the packet handler.
    std::function<void(const unsigned char *, int)> on_handle;
    int send_failures = 0;             // the next gathered sends that fail with ENOBUFS
    std::vector<size_t> sends;         // verdicts in each gathered send that went out
    std::vector<std::string> malformed;  // what was wrong in a gathered verdict message
    // The network processor's entry; by default it keeps the context for the test.
    std::function<int(const unsigned char *, int, packet_callback, void *)> process;
    std::vector<unsigned char> frame;
    packet_callback kept_cb = nullptr;
    void *kept_ctx = nullptr;

    void event(const std::string &e)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    size_t verdict_count()
    {
        std::lock_guard<std::mutex> g(m);
        return verdicts.size();
    }
};
Fake *g_fake = nullptr;

char g_handle_obj, g_queue_obj;
nfq_handle *const kHandle = reinterpret_cast<nfq_handle *>(&g_handle_obj);
nfq_q_handle *const kQueue = reinterpret_cast<nfq_q_handle *>(&g_queue_obj);
networkprocessor *const kNp = reinterpret_cast<networkprocessor *>(&g_queue_obj + 1);

nfq_handle *fake_open() { return g_fake->failing == "open" ? nullptr : (g_fake->event("open"), kHandle); }
int fake_close(nfq_handle *)
{
    g_fake->event("close");
    return 0;
}
int fake_unbind(nfq_handle *, uint16_t) { return g_fake->failing == "unbind" ? -1 : 0; }
int fake_bind(nfq_handle *, uint16_t) { return g_fake->failing == "bind" ? -1 : 0; }
nfq_q_handle *fake_create(nfq_handle *, uint16_t num, int (*)(nfq_q_handle *, nfgenmsg *, nfq_data *, void *),
                          void *)
{
    g_fake->queue_num = num;
    if (g_fake->failing == "create")
        return nullptr;
    g_fake->event("create");
    return kQueue;
}
int fake_destroy(nfq_q_handle *)
{
    g_fake->event("destroy");
    return 0;
}
int fake_mode(nfq_q_handle *, uint8_t mode, unsigned int range)
{
    g_fake->mode = mode;
    g_fake->range = range;
    return g_fake->failing == "mode" ? -1 : 0;
}
int fake_maxlen(nfq_q_handle *, uint32_t len)
{
    g_fake->maxlen = len;
    return g_fake->failing == "maxlen" ? -1 : 0;
}
unsigned int fake_rcvbufsiz(nfq_handle *, unsigned int size) { return g_fake->rcvbuf = size; }
int fake_fd(nfq_handle *) { return g_fake->fd; }
int fake_handle_packet(nfq_handle *, char *buf, int len)
{
    {
        std::lock_guard<std::mutex> g(g_fake->m);
        g_fake->handled.emplace_back(buf, buf + len);
    }
    if (g_fake->on_handle)
        g_fake->on_handle(reinterpret_cast<const unsigned char *>(buf), len);
    return g_fake->handle_result;
}
// The kernel's reading of verdict messages sent together: each 32 bytes, one verdict each.
int fake_send_messages(nfq_handle *h, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(g_fake->m);
    if (h != kHandle)
        g_fake->malformed.push_back("handle");
    if (g_fake->send_failures > 0) {
        g_fake->send_failures--;
        errno = ENOBUFS;
        return -1;
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    if (len == 0 || len % 32 != 0)
        g_fake->malformed.push_back("length " + std::to_string(len));
    for (size_t at = 0; at + 32 <= len; at += 32) {
        nlmsghdr nlh;
        memcpy(&nlh, p + at, sizeof(nlh));
        nfgenmsg nfg;
        memcpy(&nfg, p + at + 16, sizeof(nfg));
        uint16_t alen, atype;
        memcpy(&alen, p + at + 20, 2);
        memcpy(&atype, p + at + 22, 2);
        if (nlh.nlmsg_len != 32 || nlh.nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT) ||
            nlh.nlmsg_flags != NLM_F_REQUEST || nfg.nfgen_family != AF_UNSPEC || nfg.version != NFNETLINK_V0 ||
            ntohs(nfg.res_id) != g_fake->queue_num || alen != 12 || atype != NFQA_VERDICT_HDR)
            g_fake->malformed.push_back("message at " + std::to_string(at));
        uint32_t verdict, id;
        memcpy(&verdict, p + at + 24, 4);
        memcpy(&id, p + at + 28, 4);
        g_fake->verdicts.push_back({ntohl(id), ntohl(verdict)});
    }
    g_fake->sends.push_back(len / 32);
    return 0;
}
int fake_set_verdict(nfq_q_handle *, uint32_t id, uint32_t verdict, uint32_t, const unsigned char *)
{
    g_fake->seq++;
    std::lock_guard<std::mutex> g(g_fake->m);
    if (g_fake->verdict_failures > 0) {
        g_fake->verdict_failures--;
        errno = EIO;
        return -1;
    }
    g_fake->verdicts.push_back({id, verdict});
    return 0;
}
nfqnl_msg_packet_hdr *fake_hdr(nfq_data *d)
{
    auto *p = reinterpret_cast<FakePacket *>(d);
    return p->has_hdr ? &p->hdr : nullptr;
}
nfqnl_msg_packet_hw *fake_hw(nfq_data *d)
{
    auto *p = reinterpret_cast<FakePacket *>(d);
    return p->hw_at ? p->hw_at : p->has_hw ? &p->hw : nullptr;
}
int fake_payload(nfq_data *d, unsigned char **data)
{
    auto *p = reinterpret_cast<FakePacket *>(d);
    *data = p->payload;
    return p->len;
}
int fake_process(networkprocessor *np, int datalayer, const unsigned char *data, int len, packet_callback cb,
                 void *ctx)
{
    EXPECT_EQ(np, kNp);
    EXPECT_EQ(datalayer, NETWORKPROCESSOR_DATALAYER_ETHERNET);
    if (g_fake->process)
        return g_fake->process(data, len, cb, ctx);
    g_fake->frame.assign(data, data + len);
    g_fake->kept_cb = cb;
    g_fake->kept_ctx = ctx;
    return NETWORKPROCESSOR_QUEUED;
}

const capturemodule_nfqueue_calls kFakeCalls = {
    fake_open,    fake_close,        fake_unbind,        fake_bind,     fake_create,
    fake_destroy, fake_mode,         fake_maxlen,        fake_rcvbufsiz, fake_fd,
    fake_handle_packet, fake_set_verdict, fake_hdr,      fake_hw,       fake_payload,
    fake_process, fake_send_messages,
};

using Store = qxtest::ConfigStore;

uint64_t drops() { return cmstats.drops.load(); }
uint64_t packets() { return cmstats.packets.load(); }

// A queue message as the kernel sends it: netlink header, nfgenmsg, the packet header attribute,
// then a payload attribute of `payload` bytes.
std::vector<unsigned char> queue_message(uint32_t id, size_t payload, uint16_t first_type = NFQA_PACKET_HDR)
{
    std::vector<unsigned char> m(16 + 4 + 12 + 4 + payload, 0xab);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
    memcpy(m.data(), &h, sizeof(h));
    memset(m.data() + 16, 0, 4);
    const uint16_t alen = 4 + 7, atype = first_type;
    memcpy(m.data() + 20, &alen, 2);
    memcpy(m.data() + 22, &atype, 2);
    const uint32_t be = htonl(id);
    memcpy(m.data() + 24, &be, 4);
    const uint16_t plen = static_cast<uint16_t>(4 + payload), ptype = NFQA_PAYLOAD;
    memcpy(m.data() + 32, &plen, 2);
    memcpy(m.data() + 34, &ptype, 2);
    return m;
}

class Nfqueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake = &fake;
        capturemodule_nfqueue_set_calls(&kFakeCalls);
    }
    void TearDown() override
    {
        capturemodule_nfqueue_config_terminate(cfg);
        capturemodule_nfqueue_set_calls(nullptr);
        g_fake = nullptr;
        if (fake.fd >= 0)
            close(fake.fd);
        close_peer();
    }
    // The queue's socket: a datagram pair whose far end stands for the kernel's side.
    void queue_socket(Fake &f)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        f.fd = sv[0];
        peer = sv[1];
    }
    void queue_socket() { queue_socket(fake); }
    void close_peer()
    {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }
    // One message from the kernel's side.
    void put(const std::vector<unsigned char> &m)
    {
        ASSERT_EQ(send(peer, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    }
    void put(uint32_t id) { put(queue_message(id, 40)); }
    static void wait_for_verdicts(Fake &f, size_t n)
    {
        for (int i = 0; i < 10000 && f.verdict_count() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An instance "cm1" with these settings; the set-up log in *log.
    capturemodule_nfqueue_config *open(const std::vector<std::string> &settings = {}, std::string *log = nullptr)
    {
        std::vector<std::string> lines;
        for (const auto &s : settings)
            lines.push_back("capturemodule[cm1]->" + s);
        Store s(lines);
        qxtest::StderrCapture err;
        auto *c = static_cast<capturemodule_nfqueue_config *>(capturemodule_nfqueue_config_initialize("cm1", s.conf, kNp));
        if (log)
            *log = err.text();
        return c;
    }
    // A packet whose payload (an IPv4 header's worth of bytes) lies `offset` bytes into the buffer.
    FakePacket packet(uint32_t id, int offset = 40, int len = 20)
    {
        FakePacket p;
        p.hdr.packet_id = htonl(id);
        p.hdr.hw_protocol = 0;
        p.payload = cfg->buf + offset;
        p.len = len;
        for (int i = 0; i < len; i++)
            p.payload[i] = static_cast<unsigned char>(0x45 + i);
        return p;
    }
    int handle(FakePacket &p)
    {
        return capturemodule_nfqueue_callback(kQueue, nullptr, reinterpret_cast<nfq_data *>(&p), cfg);
    }

    Fake fake;
    capturemodule_nfqueue_config *cfg = nullptr;
    int peer = -1;  // the far end of queue_socket()
};

TEST_F(Nfqueue, TheFrameGetsAnEthernetHeaderBeforeThePayload)
{
    struct Case {
        const char *what;
        bool has_hdr;
        uint16_t hw_protocol;
        int hw_len;  // -1: no hardware address
        std::vector<unsigned char> header;
        uint32_t id;
        bool in_message = false;  // the address attribute just before the payload attribute
    };
    const std::vector<unsigned char> zero(12, 0);
    auto with = [&](std::vector<unsigned char> macs, unsigned char a, unsigned char b) {
        macs.push_back(a);
        macs.push_back(b);
        return macs;
    };
    const std::vector<unsigned char> src = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x0a};
    const std::vector<Case> cases = {
        {"no hardware address", true, 0, -1, with(zero, 0x08, 0x00), 5},
        {"a 4-byte hardware address", true, 0, 4, with(zero, 0x08, 0x00), 6},
        {"a 6-byte hardware address", true, htons(0x0800), 6, with(src, 0x08, 0x00), 7},
        {"an IPv6 packet", true, htons(0x86dd), -1, with(zero, 0x86, 0xdd), 8},
        {"no packet header", false, 0, -1, with(zero, 0x08, 0x00), 0},
        {"the address attribute right before the payload's", true, 0, 6, with(src, 0x08, 0x00), 9, true},
    };
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakePacket p = packet(k.id + 100);
        p.has_hdr = k.has_hdr;
        p.hdr.packet_id = htonl(k.id);
        p.hdr.hw_protocol = k.hw_protocol;
        if (k.hw_len >= 0) {
            p.has_hw = true;
            p.hw.hw_addrlen = htons(static_cast<uint16_t>(k.hw_len));
            const unsigned char mac[8] = {2, 0, 0, 0, 0, 0x0a, 0x77, 0x77};
            memcpy(p.hw.hw_addr, mac, sizeof(mac));
            if (k.in_message) {
                // Attribute header (4 bytes), then the address record, then the payload's header.
                unsigned char *at = p.payload - 4 - sizeof(nfqnl_msg_packet_hw);
                memcpy(at, &p.hw, sizeof(p.hw));
                p.hw_at = reinterpret_cast<nfqnl_msg_packet_hw *>(at);
            }
        }
        const std::vector<unsigned char> payload(p.payload, p.payload + p.len);
        fake.frame.clear();
        EXPECT_EQ(handle(p), 0);
        ASSERT_EQ(fake.frame.size(), 14u + 20u);
        EXPECT_EQ(std::vector<unsigned char>(fake.frame.begin(), fake.frame.begin() + 14), k.header);
        EXPECT_EQ(std::vector<unsigned char>(fake.frame.begin() + 14, fake.frame.end()), payload);
        ASSERT_NE(fake.kept_ctx, nullptr);
        EXPECT_EQ(fake.verdict_count(), 0u) << "the verdict comes through the callback";
        fake.kept_cb(fake.kept_ctx, 1, nullptr, 0);
        ASSERT_EQ(fake.verdict_count(), 1u);
        EXPECT_EQ(fake.verdicts.back().id, k.id);
        fake.verdicts.clear();
    }
    EXPECT_EQ(cfg->outstanding.load(), 0);
}

// Every action but 1 drops; the context is freed each time (the sanitizer sees a leak or a
// second free).
TEST_F(Nfqueue, TheCallbackAcceptsOnlyActionOne)
{
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    const std::vector<std::pair<int, uint32_t>> cases = {{1, NF_ACCEPT}, {2, NF_DROP}, {0, NF_DROP}, {7, NF_DROP}};
    uint32_t id = 20;
    for (const auto &[action, verdict] : cases) {
        SCOPED_TRACE(action);
        FakePacket p = packet(++id);
        ASSERT_EQ(handle(p), 0);
        fake.kept_cb(fake.kept_ctx, action, fake.frame.data(), static_cast<int>(fake.frame.size()));
        ASSERT_EQ(fake.verdict_count(), 1u);
        EXPECT_EQ(fake.verdicts[0].id, id);
        EXPECT_EQ(fake.verdicts[0].verdict, verdict);
        EXPECT_EQ(cfg->outstanding.load(), 0);
        fake.verdicts.clear();
    }
}

// Whatever the network processor answers, the kernel hears one verdict per packet, and only the
// packets it did not take count as drops.
TEST_F(Nfqueue, EveryNetworkProcessorResultLeadsToExactlyOneVerdict)
{
    struct Case {
        const char *what;
        int result;
        bool np_gives_verdict;  // the network processor calls the callback before returning
        int fail_open;
        uint32_t verdict;
        uint64_t drops;
    };
    const std::vector<Case> cases = {
        {"queued, decided inline", NETWORKPROCESSOR_QUEUED, true, 1, NF_DROP, 0},
        {"ring full", NETWORKPROCESSOR_RING_FULL, true, 1, NF_ACCEPT, 1},
        {"refused inline", NETWORKPROCESSOR_REFUSED, true, 1, NF_ACCEPT, 1},
        {"inner frame unparsed, fail open", NETWORKPROCESSOR_NO_INNER, false, 1, NF_ACCEPT, 1},
        {"inner frame unparsed, fail closed", NETWORKPROCESSOR_NO_INNER, false, 0, NF_DROP, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        capturemodule_nfqueue_config_terminate(cfg);
        cfg = open({"fail_open " + std::to_string(k.fail_open)});
        ASSERT_NE(cfg, nullptr);
        fake.verdicts.clear();
        fake.process = [&](const unsigned char *data, int len, packet_callback cb, void *ctx) {
            if (k.np_gives_verdict)
                cb(ctx, k.result == NETWORKPROCESSOR_QUEUED ? 2 : 1, data, len);
            return k.result;
        };
        FakePacket p = packet(42);
        const uint64_t before = drops();
        qxtest::StderrCapture err;
        handle(p);
        EXPECT_EQ(err.text(), "") << "no verdict error";
        ASSERT_EQ(fake.verdict_count(), 1u);
        EXPECT_EQ(fake.verdicts[0].id, 42u);
        EXPECT_EQ(fake.verdicts[0].verdict, k.verdict);
        EXPECT_EQ(drops() - before, k.drops);
        EXPECT_EQ(cfg->outstanding.load(), 0);
    }
}

// The synthetic header must lie inside the receive buffer; a payload the library does not give,
// or one too near the buffer's start, gets the fail_open verdict without reaching the network
// processor.
TEST_F(Nfqueue, APayloadWithoutRoomForTheHeaderIsNotHandedOn)
{
    cfg = open({"fail_open 0"});
    ASSERT_NE(cfg, nullptr);
    unsigned char elsewhere[64] = {};
    struct Case {
        const char *what;
        int offset;  // into the buffer; -1: outside it
        int len;
    };
    const std::vector<Case> cases = {
        {"payload 13 bytes into the buffer", 13, 20},
        {"payload outside the buffer", -1, 20},
        {"payload running past the buffer", 8192 - 10, 20},
        {"no payload", 40, -1},
    };
    bool called = false;
    fake.process = [&](const unsigned char *data, int len, packet_callback cb, void *ctx) {
        called = true;
        cb(ctx, 1, data, len);
        return NETWORKPROCESSOR_QUEUED;
    };
    const uint64_t before = drops(), before_packets = packets();
    uint32_t id = 300;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FakePacket p = packet(++id, 40);
        p.payload = k.offset < 0 ? elsewhere + 20 : cfg->buf + k.offset;
        p.len = k.len;
        fake.verdicts.clear();
        handle(p);
        ASSERT_EQ(fake.verdict_count(), 1u);
        EXPECT_EQ(fake.verdicts[0].id, id);
        EXPECT_EQ(fake.verdicts[0].verdict, static_cast<uint32_t>(NF_DROP));
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(drops() - before, cases.size());
    EXPECT_EQ(packets() - before_packets, cases.size());
    // 14 bytes in is just enough.
    FakePacket p = packet(400, 14);
    handle(p);
    EXPECT_TRUE(called);
}

TEST_F(Nfqueue, AVerdictRefusedFourTimesIsADropLoggedFiveTimes)
{
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    const std::string e = std::string("Error setting packet verdict for packet id 7 action DROP try %d: ") +
                          strerror(EIO) + "\n";
    auto line = [&](int n) {
        char buf[200];
        snprintf(buf, sizeof(buf), e.c_str(), n);
        return std::string(buf);
    };
    fake.verdict_failures = 4;
    uint64_t before = drops();
    {
        qxtest::StderrCapture err;
        EXPECT_LT(capturemodule_nfqueue_set_verdict(cfg, kQueue, 7, NF_DROP), 0);
        EXPECT_EQ(err.text(), line(0) + line(1) + line(2) + line(3) + line(4));
    }
    EXPECT_EQ(drops() - before, 1u);
    EXPECT_EQ(fake.verdict_count(), 0u);

    // The fourth attempt getting through is no drop.
    fake.verdict_failures = 3;
    before = drops();
    {
        qxtest::StderrCapture err;
        EXPECT_EQ(capturemodule_nfqueue_set_verdict(cfg, kQueue, 7, NF_DROP), 0);
        EXPECT_EQ(err.text(), line(0) + line(1) + line(2));
    }
    EXPECT_EQ(drops() - before, 0u);
    EXPECT_EQ(fake.verdict_count(), 1u);
}

TEST_F(Nfqueue, SetUpOpensTheQueueAsConfiguredAndCountsIt)
{
    const int before = capturemodule_nfqueue_num_instances.load();
    std::string log;
    fake.fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    ASSERT_GE(fake.fd, 0);
    cfg = open({"nfqueue_id 3", "queue_maxlen 100", "packet_size 2000", "fail_open 0"}, &log);
    ASSERT_NE(cfg, nullptr) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(fake.queue_num, 3);
    EXPECT_EQ(fake.mode, NFQNL_COPY_PACKET);
    EXPECT_EQ(fake.range, 0xffffu);
    EXPECT_EQ(fake.maxlen, 100u);
    EXPECT_EQ(fake.rcvbuf, 100u * 2000u);
    EXPECT_EQ(capturemodule_nfqueue_num_instances.load(), before + 1);
    EXPECT_EQ(capturemodule_nfqueue_is_online(), 1);
    int value = 0;
    socklen_t n = sizeof(value);
    ASSERT_EQ(getsockopt(fake.fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &value, &n), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(fake.fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &value, &n), 0);
    EXPECT_EQ(value, 1);
    char *dump = capturemodule_nfqueue_config_dump("cm1", cfg);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump,
                 "capturemodule[cm1]->fail_open 0\ncapturemodule[cm1]->nfqueue_id 3\ncapturemodule[cm1]->packet_size "
                 "2000\ncapturemodule[cm1]->queue_maxlen 100\n");
    free(dump);
    capturemodule_nfqueue_config_terminate(cfg);
    cfg = nullptr;
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "create", "destroy", "close"}));
    EXPECT_EQ(capturemodule_nfqueue_num_instances.load(), before);
}

TEST_F(Nfqueue, DefaultsAndSocketOptionFailuresOnlyLogged)
{
    std::string log;
    cfg = open({}, &log);  // fd -1: both options fail
    ASSERT_NE(cfg, nullptr);
    const std::string bad = strerror(EBADF);
    EXPECT_EQ(log, "capturemodule_nfqueue: can't set netlink broadcast error: " + bad + "can't set netlink enobufs: " + bad);
    EXPECT_EQ(fake.queue_num, 0);
    EXPECT_EQ(fake.rcvbuf, 2048u * 8192u);
    char *dump = capturemodule_nfqueue_config_dump("cm1", cfg);
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump,
                 "capturemodule[cm1]->fail_open 1\ncapturemodule[cm1]->nfqueue_id 0\ncapturemodule[cm1]->packet_size "
                 "8192\ncapturemodule[cm1]->queue_maxlen 2048\n");
    free(dump);
}

TEST_F(Nfqueue, SetUpFailuresNameTheQueueAndCloseWhatWasOpened)
{
    struct Case {
        const char *failing;
        const char *message;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"open", "Could not open nfq handle 4\n", {}},
        {"unbind", "Could not unbind 4\n", {"open", "close"}},
        {"bind", "Could not bind 4\n", {"open", "close"}},
        {"create", "Could not create queue 4\n", {"open", "close"}},
        {"mode", "Could not set nfq mode 4\n", {"open", "create", "destroy", "close"}},
        {"maxlen", "Could not set nfq maxlen 4\n", {"open", "create", "destroy", "close"}},
    };
    const int before = capturemodule_nfqueue_num_instances.load();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.failing);
        fake.failing = k.failing;
        fake.events.clear();
        std::string log;
        EXPECT_EQ(open({"nfqueue_id 4"}, &log), nullptr);
        EXPECT_EQ(log, k.message);
        EXPECT_EQ(fake.events, k.events);
        EXPECT_EQ(capturemodule_nfqueue_num_instances.load(), before);
    }
}

TEST_F(Nfqueue, AutoConfigurationTemplateAndLines)
{
    auto *templ = static_cast<capturemodule_nfqueue_config *>(capturemodule_nfqueue_config_read("qxqueue", nullptr));
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(templ->id, 0);
    EXPECT_EQ(templ->fail_open, 1);
    EXPECT_EQ(templ->handle, nullptr);
    EXPECT_EQ(templ->qhandle, nullptr);
    EXPECT_EQ(templ->np, nullptr);
    for (bool maxlen : {false, true}) {
        SCOPED_TRACE(maxlen);
        Store s(maxlen ? std::vector<std::string>{"qxqueue_queue_maxlen 4096"} : std::vector<std::string>{});
        capturemodule_nfqueue_cmauto_explode(templ, "0", 1, s.conf);
        char *type = nullptr;
        ASSERT_EQ(config_module_parse_string(s.conf, "capturemodule[cmauto_0_1]", "type", &type), 0);
        EXPECT_STREQ(type, "qxqueue");
        free(type);
        int id = -1, len = -1;
        EXPECT_EQ(config_module_parse_int(s.conf, "capturemodule[cmauto_0_1]", "nfqueue_id", &id), 0);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(config_module_parse_int(s.conf, "capturemodule[cmauto_0_1]", "queue_maxlen", &len), maxlen ? 0 : 1);
        EXPECT_EQ(len, maxlen ? 4096 : -1);
    }
    capturemodule_nfqueue_config_terminate(templ);
}

TEST_F(Nfqueue, ThePacketIdOfACutMessageComesFromItsFirstAttribute)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> msg;
        int len;  // -1: the whole message
        int rc;
        uint32_t id;
    };
    std::vector<unsigned char> wrong_type = queue_message(5, 100);
    wrong_type[4] = 0x01;  // another message type
    std::vector<Case> cases = {
        {"packet header first", queue_message(0x01020304, 100), -1, 0, 0x01020304},
        {"only the header attribute received", queue_message(9, 100), 31, 0, 9},
        {"header attribute cut", queue_message(9, 100), 30, -1, 0},
        {"no room for the id", queue_message(9, 100), 27, -1, 0},
        {"payload attribute first", queue_message(9, 100, NFQA_PAYLOAD), -1, -1, 0},
        {"nested flag on the header attribute", queue_message(11, 10, NFQA_PACKET_HDR | 0x8000), -1, 0, 11},
        {"not a queued packet", wrong_type, -1, -1, 0},
        {"empty", {}, 0, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint32_t id = 0;
        const int len = k.len < 0 ? static_cast<int>(k.msg.size()) : k.len;
        // A copy of exactly the bytes given, so a read past them is seen.
        std::vector<unsigned char> bytes(k.msg.begin(), k.msg.begin() + len);
        EXPECT_EQ(capturemodule_nfqueue_message_id(bytes.data(), len, &id), k.rc);
        EXPECT_EQ(id, k.id);
    }
}

// The capture loop on a datagram socket in place of the netlink one: whole messages go to the
// library, a message larger than the buffer gets its fail_open verdict from the plug-in, and
// clearing the running flag ends the loop, which leaves the socket's own receive timeout as it
// found it (the library's blocking calls at terminate rely on it).
TEST_F(Nfqueue, CaptureLoopHandsOnWholeMessagesAndAnswersCutOnes)
{
    queue_socket();
    const timeval asked = {7, 250000};
    ASSERT_EQ(setsockopt(fake.fd, SOL_SOCKET, SO_RCVTIMEO, &asked, sizeof(asked)), 0);
    // As the kernel keeps it (rounded to its clock tick).
    timeval own{};
    socklen_t own_len = sizeof(own);
    ASSERT_EQ(getsockopt(fake.fd, SOL_SOCKET, SO_RCVTIMEO, &own, &own_len), 0);
    cfg = open({"packet_size 1000", "fail_open 0"});
    ASSERT_NE(cfg, nullptr);
    std::atomic<int> running{1};
    std::thread loop([&] { capturemodule_nfqueue_capture_run(kNp, cfg, &running); });
    auto wait_for = [&](const std::function<bool()> &done) {
        for (int i = 0; i < 10000 && !done(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    auto handled = [&] {
        std::lock_guard<std::mutex> g(fake.m);
        return fake.handled.size();
    };
    const uint64_t before = drops();
    qxtest::StderrCapture err;
    // 986 bytes fill the room behind the header exactly.
    const std::vector<unsigned char> whole = queue_message(1, 986 - 36);
    put(whole);
    EXPECT_TRUE(wait_for([&] { return handled() == 1; }));
    const time_t start = time(nullptr);
    for (uint32_t id : {21u, 22u, 23u}) {
        const std::vector<unsigned char> cut = queue_message(id, 987 - 36);
        put(cut);
    }
    EXPECT_TRUE(wait_for([&] { return fake.verdict_count() == 3; }));
    const time_t elapsed = time(nullptr) - start;
    fake.handle_result = -1;
    put(whole);
    EXPECT_TRUE(wait_for([&] { return handled() == 2; }));
    running.store(0);
    loop.join();
    close_peer();
    const std::string log = err.text();
    timeval after{};
    socklen_t after_len = sizeof(after);
    ASSERT_EQ(getsockopt(fake.fd, SOL_SOCKET, SO_RCVTIMEO, &after, &after_len), 0);
    EXPECT_EQ(after.tv_sec, own.tv_sec);
    EXPECT_EQ(after.tv_usec, own.tv_usec);

    ASSERT_EQ(fake.handled.size(), 2u);
    EXPECT_EQ(fake.handled[0], whole);
    ASSERT_EQ(fake.verdicts.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(fake.verdicts[i].id, 21 + i);
        EXPECT_EQ(fake.verdicts[i].verdict, static_cast<uint32_t>(NF_DROP));
    }
    EXPECT_EQ(drops() - before, 3u);
    const std::string line = "capturemodule_nfqueue: packet id 21 larger than the receive buffer (986 bytes), verdict DROP\n";
    EXPECT_EQ(log.find(line), 0u) << log;
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("larger than the receive buffer", at)) != std::string::npos; at++)
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(elapsed) + 1) << "at most one line a second: " << log;
    EXPECT_NE(log.find("Could not get packet from kernel, critical failure, restart\n"), std::string::npos) << log;
}

// Verdicts given on the capture thread while it drains the socket (the inline processors decide
// there) go out together every few messages and before the thread waits again; a send that fails
// gives each of its verdicts on its own instead. Every packet gets exactly one.
TEST_F(Nfqueue, VerdictsGivenWhileDrainingGoOutTogether)
{
    struct Case {
        const char *what;
        int send_failures;
        std::vector<size_t> sends;  // verdicts per gathered send
        size_t single;              // verdicts given on their own
    };
    const Case cases[] = {
        {"sent together", 0, {8, 8, 8, 8, 8}, 0},
        {"first send fails", 1, {8, 8, 8, 8}, 8},
    };
    constexpr uint32_t kMessages = 40;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Fake f;
        g_fake = &f;
        queue_socket(f);
        f.send_failures = k.send_failures;
        capturemodule_nfqueue_config *c = open({"nfqueue_id 3"});
        ASSERT_NE(c, nullptr);
        int single = 0;
        f.on_handle = [&](const unsigned char *msg, int len) {
            uint32_t id = 0;
            ASSERT_EQ(capturemodule_nfqueue_message_id(msg, len, &id), 0);
            EXPECT_EQ(capturemodule_nfqueue_set_verdict(c, kQueue, id, id % 3 ? NF_ACCEPT : NF_DROP), 0);
        };
        // All queued before the loop starts, so one drain finds them all.
        for (uint32_t id = 1; id <= kMessages; id++)
            put(id);
        std::atomic<int> running{1};
        std::thread loop([&] { capturemodule_nfqueue_capture_run(kNp, c, &running); });
        wait_for_verdicts(f, kMessages);
        running.store(0);
        loop.join();
        capturemodule_nfqueue_config_terminate(c);
        close_peer();
        close(f.fd);
        f.fd = -1;

        EXPECT_EQ(f.sends, k.sends);
        EXPECT_TRUE(f.malformed.empty()) << f.malformed.front();
        for (size_t s : f.sends)
            single -= static_cast<int>(s);
        single += static_cast<int>(f.verdicts.size());
        EXPECT_EQ(static_cast<size_t>(single), k.single);
        std::vector<int> given(kMessages + 1);
        for (const Verdict &v : f.verdicts) {
            ASSERT_GE(v.id, 1u);
            ASSERT_LE(v.id, kMessages);
            given[v.id]++;
            EXPECT_EQ(v.verdict, static_cast<uint32_t>(v.id % 3 ? NF_ACCEPT : NF_DROP)) << v.id;
        }
        for (uint32_t id = 1; id <= kMessages; id++)
            EXPECT_EQ(given[id], 1) << id;
    }
    g_fake = &fake;
}

// A packet that wakes the capture thread usually came alone, and its inline verdict must not wait
// for the read that finds the socket empty: it goes out on its own at once. Packets already behind
// it are gathered as before, and the one that was there before the loop began waits for that read.
TEST_F(Nfqueue, TheFirstVerdictAfterAWaitGoesOutBeforeTheNextRead)
{
    queue_socket();
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    std::vector<size_t> sends_when_handled;
    fake.on_handle = [&](const unsigned char *msg, int len) {
        uint32_t id = 0;
        ASSERT_EQ(capturemodule_nfqueue_message_id(msg, len, &id), 0);
        {
            std::lock_guard<std::mutex> g(fake.m);
            sends_when_handled.push_back(fake.sends.size());
        }
        // Two more arrive while the first after the wait is handled: they are in the socket
        // before the loop reads again.
        if (id == 2) {
            put(3);
            put(4);
        }
        EXPECT_EQ(capturemodule_nfqueue_set_verdict(cfg, kQueue, id, NF_ACCEPT), 0);
    };
    put(1);
    std::atomic<int> running{1};
    std::thread loop([&] { capturemodule_nfqueue_capture_run(kNp, cfg, &running); });
    // Packet 1's verdict goes out when the socket is found empty, just before the loop waits;
    // packet 2, sent after that, is the first one after a wait.
    wait_for_verdicts(fake, 1);
    put(2);
    wait_for_verdicts(fake, 4);
    running.store(0);
    loop.join();
    fake.on_handle = nullptr;
    close_peer();

    EXPECT_EQ(fake.sends, (std::vector<size_t>{1, 1, 2}));
    // Packets 3 and 4 were handled after packet 2's verdict had gone.
    EXPECT_EQ(sends_when_handled, (std::vector<size_t>{0, 1, 2, 2}));
    ASSERT_EQ(fake.verdicts.size(), 4u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(fake.verdicts[i].id, i + 1);
    EXPECT_TRUE(fake.malformed.empty());
}

// Verdicts that another thread gives while the capture thread is busy are handed to it and go out
// in its next send, or, once there are a few of them, in a send of the giving thread's own; one
// given while the capture thread waits still arrives. The first packet after a wait has usually
// come alone, so a verdict given while the capture thread still hands it on is not held for it:
// it is already out when the capture thread gets back. Each exactly once.
TEST_F(Nfqueue, VerdictsOfOtherThreadsRideWithTheCaptureThreads)
{
    queue_socket();
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    std::vector<uint32_t> out_while_handled;  // after-wait packets: their worker verdicts already sent
    fake.on_handle = [&](const unsigned char *msg, int len) {
        uint32_t id = 0;
        ASSERT_EQ(capturemodule_nfqueue_message_id(msg, len, &id), 0);
        if (id == 9 || id == 10) {
            // Packet 10 is in the socket before the loop reads again: a burst behind packet 9.
            if (id == 9)
                put(10);
            std::thread worker([&] { EXPECT_EQ(capturemodule_nfqueue_set_verdict(cfg, kQueue, id, NF_DROP), 0); });
            worker.join();
            std::lock_guard<std::mutex> g(fake.m);
            for (const Verdict &v : fake.verdicts)
                if (v.id == id)
                    out_while_handled.push_back(id);
            return;
        }
        // As a network-processor worker would, while this thread is still at work: eight fill a
        // send of their own, the ninth waits for the capture thread's.
        std::thread worker([&] {
            for (uint32_t i = 0; i < 9; i++)
                EXPECT_EQ(capturemodule_nfqueue_set_verdict(cfg, kQueue, i ? 199 + i : id, NF_DROP), 0);
        });
        worker.join();
        EXPECT_EQ(capturemodule_nfqueue_set_verdict(cfg, kQueue, id + 100, NF_ACCEPT), 0);
    };
    // In the socket before the loop starts, so the loop finds it without a wait.
    put(7);
    std::atomic<int> running{1};
    std::thread loop([&] { capturemodule_nfqueue_capture_run(kNp, cfg, &running); });
    wait_for_verdicts(fake, 10);
    {
        std::lock_guard<std::mutex> g(fake.m);
        ASSERT_EQ(fake.sends, (std::vector<size_t>{8, 2}));
        ASSERT_EQ(fake.verdicts.size(), 10u);
        const std::vector<uint32_t> order = {7, 200, 201, 202, 203, 204, 205, 206, 207, 107};
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(fake.verdicts[i].id, order[i]) << i;  // handed verdicts before the capture thread's
            EXPECT_EQ(fake.verdicts[i].verdict, static_cast<uint32_t>(i < 9 ? NF_DROP : NF_ACCEPT)) << i;
        }
    }
    std::thread late([&] { capturemodule_nfqueue_set_verdict(cfg, kQueue, 8, NF_ACCEPT); });
    late.join();
    wait_for_verdicts(fake, 11);
    // The loop has sent what it gathered and waits: packet 9 is the first after a wait, packet 10
    // rides again.
    put(9);
    wait_for_verdicts(fake, 13);
    running.store(0);
    loop.join();
    fake.on_handle = nullptr;
    ASSERT_EQ(fake.verdicts.size(), 13u);
    EXPECT_EQ(fake.verdicts[10].id, 8u);
    EXPECT_EQ(fake.verdicts[11].id, 9u);
    EXPECT_EQ(fake.verdicts[12].id, 10u);
    EXPECT_EQ(out_while_handled, (std::vector<uint32_t>{9}));
    EXPECT_EQ(fake.sends, (std::vector<size_t>{8, 2, 1})) << "verdicts 8 and 9 went out on their own";
    EXPECT_TRUE(fake.malformed.empty());
}

// Shutdown while a processor still holds a packet: terminate waits for its verdict before it
// destroys the queue, and after the wait's limit leaves the queue open for a late verdict.
TEST_F(Nfqueue, TerminateWaitsForVerdictsStillDue)
{
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    FakePacket p = packet(5);
    ASSERT_EQ(handle(p), 0);
    std::thread stop([c = cfg] { capturemodule_nfqueue_config_terminate(c); });
    cfg = nullptr;
    // Terminate has begun once the instance no longer counts as open.
    for (int i = 0; i < 10000 && capturemodule_nfqueue_is_online(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(capturemodule_nfqueue_is_online(), 0);
    fake.kept_cb(fake.kept_ctx, 1, nullptr, 0);
    stop.join();
    ASSERT_EQ(fake.verdicts.size(), 1u);
    EXPECT_EQ(fake.verdicts[0].id, 5u);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "create", "destroy", "close"}));

    // A verdict that never comes in time: the handles stay open.
    fake.events.clear();
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    FakePacket q = packet(6);
    ASSERT_EQ(handle(q), 0);
    capturemodule_nfqueue_config_terminate(cfg);
    cfg = nullptr;
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "create"}));
    fake.kept_cb(fake.kept_ctx, 2, nullptr, 0);
    ASSERT_EQ(fake.verdicts.size(), 2u);
    EXPECT_EQ(fake.verdicts[1].id, 6u);
    EXPECT_EQ(fake.verdicts[1].verdict, static_cast<uint32_t>(NF_DROP));
}

// Verdicts from four deciding threads, from the network processor on the capture thread and from
// the handler itself, all on one queue handle: each packet gets exactly one.
TEST_F(Nfqueue, ThreadedVerdictsOnePerPacket)
{
    cfg = open();
    ASSERT_NE(cfg, nullptr);
    constexpr uint32_t kPackets = 100000;
    std::vector<std::atomic<int>> given(kPackets);
    struct Work {
        packet_callback cb;
        void *ctx;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Work> work;
    bool done = false;
    std::vector<std::thread> deciders;
    for (int t = 0; t < 4; t++)
        deciders.emplace_back([&, t] {
            for (;;) {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return done || !work.empty(); });
                if (work.empty())
                    return;
                Work w = work.front();
                work.pop_front();
                l.unlock();
                w.cb(w.ctx, t % 2 ? 1 : 2, nullptr, 0);
            }
        });
    uint32_t n = 0;
    fake.process = [&](const unsigned char *data, int len, packet_callback cb, void *ctx) {
        switch (n++ % 8) {
        case 6:
            cb(ctx, 1, data, len);
            return NETWORKPROCESSOR_RING_FULL;
        case 7:
            return NETWORKPROCESSOR_NO_INNER;
        default: {
            std::lock_guard<std::mutex> g(m);
            work.push_back({cb, ctx});
        }
            cv.notify_one();
            return NETWORKPROCESSOR_QUEUED;
        }
    };
    for (uint32_t id = 0; id < kPackets; id++) {
        FakePacket p = packet(id);
        handle(p);
    }
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    for (auto &t : deciders)
        t.join();
    for (const Verdict &v : fake.verdicts)
        given[v.id]++;
    uint32_t wrong = 0;
    for (uint32_t id = 0; id < kPackets; id++)
        wrong += given[id].load() != 1;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(fake.verdicts.size(), kPackets);
    EXPECT_EQ(fake.seq, kPackets);
    EXPECT_EQ(cfg->outstanding.load(), 0);
}

}  // namespace

// Netfilter-queue capture plug-in "qxqueue": opens one kernel queue per instance, receives each
// queued packet on the capture thread, gives it a synthetic Ethernet header inside the receive
// buffer and hands it to the network processor with a verdict context. Owns the library and
// queue handles, the netlink socket and the receive buffer of every instance.
#include "capturemodule_nfqueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <string>
#include <thread>

#include "capturemodule.h"
#include "config.h"
#include "networkprocessor.h"
#include "packet_thread.h"
#include "qxlog.h"
#include "snmp_lib.h"

std::atomic<int32_t> capturemodule_nfqueue_num_instances{0};

namespace {

unsigned int library_rcvbufsiz(nfq_handle *h, unsigned int size) { return nfnl_rcvbufsiz(nfq_nfnlh(h), size); }

int library_send_messages(nfq_handle *h, const void *buf, size_t len)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = sendto(nfq_fd(h), buf, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

}  // namespace

const capturemodule_nfqueue_calls capturemodule_nfqueue_library_calls = {
    nfq_open,        nfq_close,          nfq_unbind_pf,          nfq_bind_pf,           nfq_create_queue,
    nfq_destroy_queue, nfq_set_mode,     nfq_set_queue_maxlen,   library_rcvbufsiz,     nfq_fd,
    nfq_handle_packet, nfq_set_verdict,  nfq_get_msg_packet_hdr, nfq_get_packet_hw,     nfq_get_payload,
    networkprocessor_process_packet, library_send_messages,
};

const capturemodule_plugin capturemodule_nfqueue_plugin = {
    "qxqueue",
    capturemodule_nfqueue_config_initialize,
    capturemodule_nfqueue_config_dump,
    capturemodule_nfqueue_config_terminate,
    capturemodule_nfqueue_capture_run,
    capturemodule_nfqueue_config_read,
    capturemodule_nfqueue_cmauto_explode,
    nullptr,
};

namespace {

const capturemodule_nfqueue_calls *nfq = &capturemodule_nfqueue_library_calls;

// The instance whose socket this thread is draining: verdicts given meanwhile on this thread are
// gathered and sent together, which spares a system call and a kernel netlink round per packet.
thread_local capturemodule_nfqueue_config *draining = nullptr;

// Longest wait for a packet before the capture loop looks at its running flag again.
constexpr int kWaitMs = 100;
// The netlink headers and packet attributes ahead of a packet's bytes in a queue message, with room
// to spare.
constexpr int kMessageOverhead = 512;

// Messages received between two sends of the gathered verdicts when the socket never runs dry.
constexpr unsigned kFlushEvery = 8;

// One verdict message as the kernel reads it: netlink and netfilter headers, the verdict attribute.
struct verdict_message {
    nlmsghdr nlh;
    nfgenmsg nfg;
    nfattr attr;
    nfqnl_msg_verdict_hdr vh;
};
static_assert(sizeof(verdict_message) == NLMSG_ALIGN(sizeof(verdict_message)), "messages follow each other unpadded");

// How long terminate waits for the verdicts of packets still in the network and policy
// processors, which keep running after the capture modules have stopped.
constexpr int kOutstandingWaitMs = 2000;

// Instances whose handles stayed open because verdicts were still due at shutdown: kept here so
// a late callback finds its instance until exit. A plain pointer chain, which no exit-time
// destructor takes apart, so the memory stays reachable.
std::mutex parked_lock;
capturemodule_nfqueue_config *parked = nullptr;

capturemodule_nfqueue_config *instance_alloc(size_t buffer)
{
    void *mem = ::operator new(sizeof(capturemodule_nfqueue_config) + buffer, std::nothrow);
    if (mem == nullptr)
        return nullptr;
    return new (mem) capturemodule_nfqueue_config;
}

void instance_free(capturemodule_nfqueue_config *cfg)
{
    cfg->~capturemodule_nfqueue_config();
    ::operator delete(cfg);
}

std::string module_name(const char *name) { return std::string("capturemodule[") + (name ? name : "") + "]"; }

uint32_t fail_open_verdict(const capturemodule_nfqueue_config *cfg) { return cfg->fail_open ? NF_ACCEPT : NF_DROP; }

// A packet that is not handed on: counted as a capture drop, given the `fail_open` verdict.
int give_fail_open(capturemodule_nfqueue_config *cfg, nfq_q_handle *qh, uint32_t id)
{
    capturemodule_stats_add(0, 1);
    return capturemodule_nfqueue_set_verdict(cfg, qh, id, fail_open_verdict(cfg));
}

// The synthetic header goes into the 14 bytes before the payload, which must be the instance's
// own receive buffer; the payload must end within the message received (the library accepts an
// attribute running into the padding after a message whose length is not aligned).
bool bytes_fit(const capturemodule_nfqueue_config *cfg, const void *bytes, size_t len, size_t room_before)
{
    auto start = reinterpret_cast<uintptr_t>(cfg->buf);
    auto end = cfg->message_end ? reinterpret_cast<uintptr_t>(cfg->message_end)
                                : start + static_cast<uintptr_t>(cfg->packet_size);
    auto at = reinterpret_cast<uintptr_t>(bytes);
    return at >= start + room_before && at <= end && len <= end - at;
}

bool payload_fits(const capturemodule_nfqueue_config *cfg, const unsigned char *payload, int len)
{
    return len >= 0 && bytes_fit(cfg, payload, static_cast<size_t>(len), CAPTUREMODULE_NFQUEUE_ETHER_LEN);
}

// The fixed-size attributes (packet header, hardware address) of a received message must lie
// within it too; one that runs past its end counts as absent.
template <typename T>
T *attribute_within(const capturemodule_nfqueue_config *cfg, T *attribute)
{
    if (attribute == nullptr || cfg->message_end == nullptr)
        return attribute;
    return bytes_fit(cfg, attribute, sizeof(T), 0) ? attribute : nullptr;
}

// Capture thread: whether other threads may hand it their verdicts from now on. Going to sleep,
// it takes what was handed meanwhile, so nothing waits for its next wake-up.
void set_awake(capturemodule_nfqueue_config *cfg, bool awake)
{
    std::lock_guard<std::mutex> g(cfg->handover_lock);
    cfg->capture_awake = awake;
}

long monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

}  // namespace

// ---- Module ----

int32_t capturemodule_nfqueue_plugin_register(int32_t onstartup, configuration *, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    snmp_lib_add_int("numActiveConnections", &capturemodule_nfqueue_num_instances, 1, 3, 6, 1, 4, 1,
                     SNMP_LIB_ENTERPRISE, 1, 5, 15, 0);
    return capturemodule_plugin_register(&capturemodule_nfqueue_plugin);
}

int capturemodule_nfqueue_is_online(void)
{
    return capturemodule_nfqueue_num_instances.load(std::memory_order_relaxed) > 0 ? 1 : 0;
}

void capturemodule_nfqueue_set_calls(const capturemodule_nfqueue_calls *calls)
{
    nfq = calls ? calls : &capturemodule_nfqueue_library_calls;
}

// ---- Table members ----

void *capturemodule_nfqueue_config_initialize(const char *name, configuration *config, networkprocessor *np)
{
    const std::string module = module_name(name);
    // By default the message of the longest packet the host's interfaces carry fits (the packet
    // behind the netlink headers and attributes), so that none the queue takes is passed
    // unfiltered for its size.
    int packet_size = std::max(NFQUEUE_PACKET_SIZE, networkprocessor_largest_mtu() + CAPTUREMODULE_NFQUEUE_ETHER_LEN +
                                                        kMessageOverhead);
    config_module_parse_int(config, module.c_str(), "packet_size", &packet_size);
    // Messages are received behind the synthetic header: a smaller buffer holds nothing.
    if (packet_size <= CAPTUREMODULE_NFQUEUE_ETHER_LEN)
        return nullptr;
    capturemodule_nfqueue_config *cfg = instance_alloc(static_cast<size_t>(packet_size));
    if (cfg == nullptr)
        return nullptr;
    cfg->np = np;
    cfg->packet_size = packet_size;
    config_module_parse_int(config, module.c_str(), "nfqueue_id", &cfg->id);
    config_module_parse_int(config, module.c_str(), "queue_maxlen", &cfg->queue_maxlen);
    config_module_parse_int(config, module.c_str(), "fail_open", &cfg->fail_open);

    const char *failure = nullptr;
    cfg->handle = nfq->open();
    if (cfg->handle == nullptr)
        failure = "Could not open nfq handle %d\n";
    for (uint16_t pf : {static_cast<uint16_t>(AF_INET), static_cast<uint16_t>(AF_INET6)}) {
        if (failure)
            break;
        if (nfq->unbind_pf(cfg->handle, pf) < 0)
            failure = "Could not unbind %d\n";
        else if (nfq->bind_pf(cfg->handle, pf) < 0)
            failure = "Could not bind %d\n";
    }
    if (failure == nullptr) {
        cfg->qhandle =
            nfq->create_queue(cfg->handle, static_cast<uint16_t>(cfg->id), capturemodule_nfqueue_callback, cfg);
        if (cfg->qhandle == nullptr)
            failure = "Could not create queue %d\n";
    }
    if (failure == nullptr && nfq->set_mode(cfg->qhandle, NFQNL_COPY_PACKET, 0xffff) < 0)
        failure = "Could not set nfq mode %d\n";
    if (failure == nullptr && nfq->set_queue_maxlen(cfg->qhandle, static_cast<uint32_t>(cfg->queue_maxlen)) < 0)
        failure = "Could not set nfq maxlen %d\n";
    if (failure) {
        qxlog_send(QXLOG_ERROR, failure, cfg->id);
        capturemodule_nfqueue_config_terminate(cfg);
        return nullptr;
    }
    unsigned long long rcvbuf =
        static_cast<unsigned long long>(cfg->queue_maxlen > 0 ? cfg->queue_maxlen : 0) *
        static_cast<unsigned long long>(cfg->packet_size);
    nfq->rcvbufsiz(cfg->handle, rcvbuf > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(rcvbuf));
    int fd = nfq->fd(cfg->handle);
    int one = 1;
    if (setsockopt(fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &one, sizeof(one)) < 0)
        qxlog_send(QXLOG_ERROR, "capturemodule_nfqueue: can't set netlink broadcast error: %s", strerror(errno));
    if (setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one)) < 0)
        qxlog_send(QXLOG_ERROR, "can't set netlink enobufs: %s", strerror(errno));
    capturemodule_nfqueue_num_instances.fetch_add(1, std::memory_order_relaxed);
    cfg->counted = 1;
    return cfg;
}

char *capturemodule_nfqueue_config_dump(const char *name, void *instance)
{
    auto *cfg = static_cast<capturemodule_nfqueue_config *>(instance);
    if (cfg == nullptr)
        return nullptr;
    char *out = nullptr;
    if (asprintf(&out,
                 "capturemodule[%s]->fail_open %d\ncapturemodule[%s]->nfqueue_id %d\ncapturemodule[%s]->packet_size "
                 "%d\ncapturemodule[%s]->queue_maxlen %d\n",
                 name, cfg->fail_open, name, cfg->id, name, cfg->packet_size, name, cfg->queue_maxlen) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void capturemodule_nfqueue_config_terminate(void *instance)
{
    auto *cfg = static_cast<capturemodule_nfqueue_config *>(instance);
    if (cfg == nullptr)
        return;
    if (cfg->counted) {
        capturemodule_nfqueue_num_instances.fetch_sub(1, std::memory_order_relaxed);
        cfg->counted = 0;
    }
    // The capture thread has stopped, so no context is added any more; the ones the processors
    // still hold come back through the callback, which needs the queue handle.
    for (int waited = 0; cfg->outstanding.load(std::memory_order_acquire) > 0 && waited < kOutstandingWaitMs;
         waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (cfg->outstanding.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> g(parked_lock);
        cfg->parked_next = parked;
        parked = cfg;
        return;
    }
    if (cfg->qhandle)
        nfq->destroy_queue(cfg->qhandle);
    if (cfg->handle)
        nfq->close(cfg->handle);
    instance_free(cfg);
}

int capturemodule_nfqueue_capture_run(networkprocessor *, void *instance, const std::atomic<int> *running)
{
    auto *cfg = static_cast<capturemodule_nfqueue_config *>(instance);
    if (cfg == nullptr)
        return 0;
    const int fd = nfq->fd(cfg->handle);
    const size_t room = static_cast<size_t>(cfg->packet_size - CAPTUREMODULE_NFQUEUE_ETHER_LEN);
    // The wait for the next packet is the receive itself, bounded by a receive timeout so that a
    // stop is still seen: one system call per wake-up instead of a poll and then a receive. The
    // socket's own timeout is put back afterwards, for the library's calls at terminate.
    timeval saved{};
    socklen_t saved_len = sizeof(saved);
    const timeval bound = {0, kWaitMs * 1000};
    const bool timed = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &saved_len) == 0 &&
                       setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) == 0;
    draining = cfg;
    // Awake, other threads hand their verdicts to this one. Not while it hands on the first packet
    // after a wait, which has usually come alone: a worker that decides it while this thread is
    // still busy waking that worker sends the verdict itself instead of waiting for this one.
    bool awake = true;
    set_awake(cfg, true);
    unsigned since_flush = 0;
    bool after_wait = false;
    bool waiting = false;  // the socket was found empty: the next receive waits
    unsigned since_wait = packet_thread_alone_after_wait;  // messages received since the last wait
    while (running->load(std::memory_order_acquire) == 1) {
        // MSG_TRUNC gives the real length of a message that did not fit.
        const int flags = MSG_TRUNC | (waiting ? 0 : MSG_DONTWAIT);
        ssize_t rc = recv(fd, cfg->buf + CAPTUREMODULE_NFQUEUE_ETHER_LEN, room, flags);
        if (running->load(std::memory_order_acquire) != 1)
            break;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || (waiting && errno == EINTR))) {
            if (waiting)
                continue;  // the wait's bound passed with nothing to read
            // Nothing more to read: the gathered verdicts go out before the thread waits.
            if (awake) {
                set_awake(cfg, false);
                awake = false;
            }
            capturemodule_nfqueue_flush_verdicts(cfg);
            since_flush = 0;
            after_wait = true;
            if (timed) {
                waiting = true;
                continue;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) < 0)
                break;
            continue;
        }
        waiting = false;
        if (!after_wait && !awake) {
            // A second message behind the first: a burst, whose verdicts are worth gathering.
            set_awake(cfg, true);
            awake = true;
        }
        // The first messages after a wait have usually come alone: the worker they go to may be
        // spared a wake-up for them.
        if (after_wait)
            since_wait = 0;
        packet_thread_alone = since_wait < packet_thread_alone_after_wait;
        since_wait += packet_thread_alone ? 1 : 0;
        if (rc >= 1 && capturemodule_nfqueue_receive(cfg, rc > INT_MAX ? INT_MAX : static_cast<int>(rc)) < 0)
            qxlog_send(QXLOG_ERROR, "Could not get packet from kernel, critical failure, restart\n");
        packet_thread_alone = false;
        // The first message after a wait has usually come alone: its verdict goes out at once,
        // not after the read that finds the socket empty. The ones behind it are gathered, and a
        // socket that never runs dry still sends them every few messages.
        if (after_wait || ++since_flush == kFlushEvery) {
            capturemodule_nfqueue_flush_verdicts(cfg);
            since_flush = 0;
            after_wait = false;
        }
    }
    set_awake(cfg, false);
    capturemodule_nfqueue_flush_verdicts(cfg);
    draining = nullptr;
    if (timed)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof(saved));
    return 0;
}

void *capturemodule_nfqueue_config_read(const char *, configuration *)
{
    capturemodule_nfqueue_config *cfg = instance_alloc(0);
    if (cfg == nullptr)
        qxlog_memory_error();
    return cfg;
}

void capturemodule_nfqueue_cmauto_explode(void *, const char *interface, int channel, configuration *config)
{
    char m[64];
    snprintf(m, sizeof(m), "cmauto_%s_%d", interface ? interface : "", channel);
    config_configuration_add_line(config, "capturemodule[%s]->type qxqueue", m);
    config_configuration_add_line(config, "capturemodule[%s]->nfqueue_id %d", m, channel);
    int maxlen = 0;
    if (config_parse_int(config, "qxqueue_queue_maxlen", &maxlen) == 0)
        config_configuration_add_line(config, "capturemodule[%s]->queue_maxlen %d", m, maxlen);
}

// ---- The packet path ----

int capturemodule_nfqueue_callback(nfq_q_handle *qh, nfgenmsg *, nfq_data *nfad, void *data)
{
    auto *cfg = static_cast<capturemodule_nfqueue_config *>(data);
    capturemodule_stats_add(1, 0);
    uint32_t id = 0;
    uint16_t ethertype = htons(0x0800);
    if (nfqnl_msg_packet_hdr *hdr = attribute_within(cfg, nfq->get_msg_packet_hdr(nfad))) {
        id = ntohl(hdr->packet_id);
        if (hdr->hw_protocol != 0)
            ethertype = hdr->hw_protocol;
    }
    unsigned char *payload = nullptr;
    int len = nfq->get_payload(nfad, &payload);
    if (payload == nullptr || !payload_fits(cfg, payload, len))
        return give_fail_open(cfg, qh, id);
    // The kernel puts the hardware address attribute right before the payload's, inside the
    // bytes the header takes: read it before writing.
    unsigned char header[CAPTUREMODULE_NFQUEUE_ETHER_LEN] = {};
    nfqnl_msg_packet_hw *hw = attribute_within(cfg, nfq->get_packet_hw(nfad));
    if (hw != nullptr && ntohs(hw->hw_addrlen) == 6)
        memcpy(header + 6, hw->hw_addr, 6);
    memcpy(header + 12, &ethertype, 2);
    unsigned char *frame = payload - CAPTUREMODULE_NFQUEUE_ETHER_LEN;
    memcpy(frame, header, sizeof(header));

    auto *ctx = new (std::nothrow) capturemodule_nfqueue_callback_ctx{qh, id, cfg};
    if (ctx == nullptr)
        return give_fail_open(cfg, qh, id);
    cfg->outstanding.fetch_add(1, std::memory_order_relaxed);
    int r = nfq->process_packet(cfg->np, NETWORKPROCESSOR_DATALAYER_ETHERNET, frame,
                                len + CAPTUREMODULE_NFQUEUE_ETHER_LEN, capturemodule_nfqueue_packet_cb, ctx);
    if (r == NETWORKPROCESSOR_QUEUED)
        return 0;
    if (r == NETWORKPROCESSOR_RING_FULL || r == NETWORKPROCESSOR_REFUSED) {
        // The network processor has already given the verdict through the callback.
        capturemodule_stats_add(0, 1);
        return 0;
    }
    // No verdict was given: the context is still ours.
    delete ctx;
    cfg->outstanding.fetch_sub(1, std::memory_order_release);
    return give_fail_open(cfg, qh, id);
}

void capturemodule_nfqueue_packet_cb(void *ctx, int action, const unsigned char *, int)
{
    auto *c = static_cast<capturemodule_nfqueue_callback_ctx *>(ctx);
    if (c == nullptr)
        return;
    capturemodule_nfqueue_config *owner = c->owner;
    capturemodule_nfqueue_set_verdict(owner, c->qh, c->id, action == 1 ? NF_ACCEPT : NF_DROP);
    delete c;
    // Last touch of the instance: terminate may free it once the count is 0.
    owner->outstanding.fetch_sub(1, std::memory_order_release);
}

namespace {

// One verdict on its own through the library, with the retries.
int send_verdict(capturemodule_nfqueue_config *cfg, nfq_q_handle *qh, uint32_t id, uint32_t verdict)
{
    const char *action = verdict ? "ALLOW" : "DROP";
    int rc = -1;
    int err = 0;
    for (int attempt = 0; attempt <= CAPTUREMODULE_NFQUEUE_VERDICT_RETRY_TIME; attempt++) {
        {
            std::lock_guard<std::mutex> g(cfg->verdict_lock);
            errno = 0;
            rc = nfq->set_verdict(qh, id, verdict, 0, nullptr);
            err = errno;
        }
        if (rc >= 0)
            return rc;
        qxlog_send(QXLOG_ERROR, "Error setting packet verdict for packet id %u action %s try %d: %s\n", id, action,
                   attempt, strerror(err));
    }
    capturemodule_stats_add(0, 1);
    qxlog_send(QXLOG_ERROR, "Error setting packet verdict for packet id %u action %s try %d: %s\n", id, action,
               CAPTUREMODULE_NFQUEUE_VERDICT_RETRY_TIME + 1, strerror(err));
    return rc;
}

}  // namespace

namespace {

// The verdicts in one send; a failed send has given none of them, so each then goes on its own.
void send_batch(capturemodule_nfqueue_config *cfg, const uint32_t *ids, const uint32_t *verdicts, unsigned n)
{
    if (n == 0)
        return;
    verdict_message msgs[CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    memset(msgs, 0, sizeof(msgs));
    for (unsigned i = 0; i < n; i++) {
        verdict_message &m = msgs[i];
        m.nlh.nlmsg_len = sizeof(verdict_message);
        m.nlh.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
        m.nlh.nlmsg_flags = NLM_F_REQUEST;
        m.nfg.nfgen_family = AF_UNSPEC;
        m.nfg.version = NFNETLINK_V0;
        m.nfg.res_id = htons(static_cast<uint16_t>(cfg->id));
        m.attr.nfa_len = NFA_LENGTH(sizeof(nfqnl_msg_verdict_hdr));
        m.attr.nfa_type = NFQA_VERDICT_HDR;
        m.vh.verdict = htonl(verdicts[i]);
        m.vh.id = htonl(ids[i]);
    }
    // The kernel reads the messages of one send in turn.
    if (nfq->send_messages(cfg->handle, msgs, n * sizeof(verdict_message)) == 0)
        return;
    for (unsigned i = 0; i < n; i++)
        send_verdict(cfg, cfg->qhandle, ids[i], verdicts[i]);
}

}  // namespace

int capturemodule_nfqueue_set_verdict(capturemodule_nfqueue_config *cfg, nfq_q_handle *qh, uint32_t id,
                                      uint32_t verdict)
{
    // Only the instance's own queue handle is gathered: the batch is sent on its socket.
    if (qh != cfg->qhandle)
        return send_verdict(cfg, qh, id, verdict);
    if (draining != cfg) {
        uint32_t ids[kFlushEvery], verdicts[kFlushEvery];
        unsigned n = 0;
        {
            std::lock_guard<std::mutex> g(cfg->handover_lock);
            if (!cfg->capture_awake || cfg->handed >= CAPTUREMODULE_NFQUEUE_VERDICT_BATCH)
                n = UINT_MAX;
            else {
                cfg->handed_id[cfg->handed] = id;
                cfg->handed_verdict[cfg->handed] = verdict;
                // Enough for a send of their own: a capture thread that is kept from running
                // holds no more than a few back.
                if (++cfg->handed == kFlushEvery) {
                    n = cfg->handed;
                    memcpy(ids, cfg->handed_id, n * sizeof(ids[0]));
                    memcpy(verdicts, cfg->handed_verdict, n * sizeof(verdicts[0]));
                    cfg->handed = 0;
                }
            }
        }
        if (n == UINT_MAX)
            return send_verdict(cfg, qh, id, verdict);
        send_batch(cfg, ids, verdicts, n);
        return 0;
    }
    if (cfg->pending == CAPTUREMODULE_NFQUEUE_VERDICT_BATCH)
        capturemodule_nfqueue_flush_verdicts(cfg);
    cfg->pending_id[cfg->pending] = id;
    cfg->pending_verdict[cfg->pending] = verdict;
    cfg->pending++;
    return 0;
}

void capturemodule_nfqueue_flush_verdicts(capturemodule_nfqueue_config *cfg)
{
    // The handed verdicts first (they have waited longer), then the capture thread's own.
    uint32_t ids[2 * CAPTUREMODULE_NFQUEUE_VERDICT_BATCH], verdicts[2 * CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    unsigned n;
    {
        std::lock_guard<std::mutex> g(cfg->handover_lock);
        n = cfg->handed;
        memcpy(ids, cfg->handed_id, n * sizeof(ids[0]));
        memcpy(verdicts, cfg->handed_verdict, n * sizeof(verdicts[0]));
        cfg->handed = 0;
    }
    memcpy(ids + n, cfg->pending_id, cfg->pending * sizeof(ids[0]));
    memcpy(verdicts + n, cfg->pending_verdict, cfg->pending * sizeof(verdicts[0]));
    n += cfg->pending;
    cfg->pending = 0;
    for (unsigned at = 0; at < n; at += CAPTUREMODULE_NFQUEUE_VERDICT_BATCH)
        send_batch(cfg, ids + at, verdicts + at, std::min(n - at, static_cast<unsigned>(CAPTUREMODULE_NFQUEUE_VERDICT_BATCH)));
}

int capturemodule_nfqueue_message_id(const unsigned char *msg, int len, uint32_t *id)
{
    const size_t off = NLMSG_ALIGN(sizeof(nlmsghdr)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (msg == nullptr || len < 0 || static_cast<size_t>(len) < off + NFA_LENGTH(sizeof(uint32_t)))
        return -1;
    nlmsghdr h;
    memcpy(&h, msg, sizeof(h));
    if (h.nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
        return -1;
    nfattr a;
    memcpy(&a, msg + off, sizeof(a));
    if (NFA_TYPE(&a) != NFQA_PACKET_HDR)
        return -1;
    if (a.nfa_len < NFA_LENGTH(sizeof(uint32_t)) || off + a.nfa_len > static_cast<size_t>(len))
        return -1;
    uint32_t be;
    memcpy(&be, msg + off + NFA_LENGTH(0), sizeof(be));
    *id = ntohl(be);
    return 0;
}

int capturemodule_nfqueue_receive(capturemodule_nfqueue_config *cfg, int len)
{
    const int room = cfg->packet_size - CAPTUREMODULE_NFQUEUE_ETHER_LEN;
    unsigned char *msg = cfg->buf + CAPTUREMODULE_NFQUEUE_ETHER_LEN;
    if (len <= room) {
        cfg->message_end = msg + len;
        int rc = nfq->handle_packet(cfg->handle, reinterpret_cast<char *>(msg), len);
        cfg->message_end = nullptr;
        return rc;
    }
    // The library cannot parse a cut message, and the packet would wait in the kernel for ever.
    uint32_t id = 0;
    if (capturemodule_nfqueue_message_id(msg, room, &id) != 0)
        return -1;
    capturemodule_stats_add(1, 0);
    const long now = monotonic_seconds();
    if (cfg->truncated_logged.load(std::memory_order_relaxed) != now) {
        cfg->truncated_logged.store(now, std::memory_order_relaxed);
        qxlog_send(QXLOG_ERROR,
                   "capturemodule_nfqueue: packet id %u larger than the receive buffer (%d bytes), verdict %s\n", id,
                   room, cfg->fail_open ? "ALLOW" : "DROP");
    }
    give_fail_open(cfg, cfg->qhandle, id);
    return 0;
}

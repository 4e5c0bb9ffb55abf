// One received netlink message through the netfilter-queue plug-in: placed 14 bytes into the
// receive buffer of an instance (default packet_size) as the capture loop receives it, then the
// check for a cut message (the id from its first attribute) or the library's parse and the
// frame build (payload, hardware address, protocol). The buffer behind the message is poisoned,
// so a read past the message is seen, and the frame handed on must lie inside the buffer, from
// its start on. Library calls are stand-ins; the attributes are found by libnetfilter_queue's own
// message parser.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "capturemodule_nfqueue.h"
#include "config.h"
#include "networkprocessor.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NFQFRAME_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NFQFRAME_ASAN 1
#endif
#ifdef NFQFRAME_ASAN
#include <sanitizer/asan_interface.h>
#define NFQFRAME_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NFQFRAME_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define NFQFRAME_POISON(p, n) ((void)(p), (void)(n))
#define NFQFRAME_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

char handle_obj, queue_obj;
nfq_handle *const kHandle = reinterpret_cast<nfq_handle *>(&handle_obj);
nfq_q_handle *const kQueue = reinterpret_cast<nfq_q_handle *>(&queue_obj);

capturemodule_nfqueue_config *cfg = nullptr;
size_t message_len = 0;

// The attributes of the message being handled, as the library's parser found them.
struct Parsed {
    nlattr *attr[NFQA_MAX + 1];
};

nfq_handle *open_handle() { return kHandle; }
int ok_handle(nfq_handle *) { return 0; }
int ok_pf(nfq_handle *, uint16_t) { return 0; }
nfq_q_handle *create(nfq_handle *, uint16_t, int (*)(nfq_q_handle *, nfgenmsg *, nfq_data *, void *), void *)
{
    return kQueue;
}
int ok_queue(nfq_q_handle *) { return 0; }
int ok_mode(nfq_q_handle *, uint8_t, unsigned int) { return 0; }
int ok_maxlen(nfq_q_handle *, uint32_t) { return 0; }
unsigned int rcvbufsiz(nfq_handle *, unsigned int size) { return size; }
int no_fd(nfq_handle *) { return -1; }
int verdict(nfq_q_handle *qh, uint32_t, uint32_t v, uint32_t, const unsigned char *)
{
    if (qh != kQueue || v > NF_ACCEPT)
        abort();
    return 0;
}
// The capture loop, which gathers verdicts, does not run here.
int send_messages(nfq_handle *, const void *, size_t) { abort(); }

int handle_packet(nfq_handle *, char *buf, int len)
{
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
    if (len < static_cast<int>(NLMSG_HDRLEN + sizeof(nfgenmsg)) || nlh->nlmsg_len > static_cast<uint32_t>(len) ||
        nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg))
        return -1;
    Parsed p{};
    if (nfq_nlmsg_parse(nlh, p.attr) < 0)
        return -1;
    return capturemodule_nfqueue_callback(kQueue, nullptr, reinterpret_cast<nfq_data *>(&p), cfg);
}

nlattr *attr(nfq_data *d, int type, size_t min_len)
{
    nlattr *a = reinterpret_cast<Parsed *>(d)->attr[type];
    return a != nullptr && mnl_attr_get_payload_len(a) >= min_len ? a : nullptr;
}
nfqnl_msg_packet_hdr *packet_hdr(nfq_data *d)
{
    nlattr *a = attr(d, NFQA_PACKET_HDR, sizeof(nfqnl_msg_packet_hdr));
    return a ? static_cast<nfqnl_msg_packet_hdr *>(mnl_attr_get_payload(a)) : nullptr;
}
nfqnl_msg_packet_hw *packet_hw(nfq_data *d)
{
    nlattr *a = attr(d, NFQA_HWADDR, sizeof(nfqnl_msg_packet_hw));
    return a ? static_cast<nfqnl_msg_packet_hw *>(mnl_attr_get_payload(a)) : nullptr;
}
int payload(nfq_data *d, unsigned char **data)
{
    nlattr *a = attr(d, NFQA_PAYLOAD, 0);
    if (a == nullptr)
        return -1;
    *data = static_cast<unsigned char *>(mnl_attr_get_payload(a));
    return static_cast<int>(mnl_attr_get_payload_len(a));
}

int process(networkprocessor *, int, const unsigned char *frame, int len, packet_callback cb, void *ctx)
{
    const unsigned char *end = cfg->buf + CAPTUREMODULE_NFQUEUE_ETHER_LEN + message_len;
    if (frame < cfg->buf || len < CAPTUREMODULE_NFQUEUE_ETHER_LEN || frame + len > end)
        abort();
    unsigned sum = 0;
    for (int i = 0; i < len; i++)
        sum += frame[i];
    cb(ctx, static_cast<int>(sum & 1) + 1, frame, len);
    return NETWORKPROCESSOR_QUEUED;
}

const capturemodule_nfqueue_calls kCalls = {
    open_handle, ok_handle, ok_pf,  ok_pf,     create,    ok_queue,      ok_mode,
    ok_maxlen,   rcvbufsiz, no_fd,  handle_packet, verdict, packet_hdr, packet_hw,
    payload,     process,   send_messages,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (cfg == nullptr) {
        capturemodule_nfqueue_set_calls(&kCalls);
        configuration *conf = config_configuration_create();
        cfg = static_cast<capturemodule_nfqueue_config *>(capturemodule_nfqueue_config_initialize("f", conf, nullptr));
        config_configuration_free(conf);
        if (cfg == nullptr)
            abort();
    }
    const size_t room = static_cast<size_t>(cfg->packet_size - CAPTUREMODULE_NFQUEUE_ETHER_LEN);
    message_len = size < room ? size : room;
    unsigned char *msg = cfg->buf + CAPTUREMODULE_NFQUEUE_ETHER_LEN;
    if (message_len)
        memcpy(msg, data, message_len);
    NFQFRAME_POISON(msg + message_len, room - message_len);
    // The real length of the message, as MSG_TRUNC reports it.
    capturemodule_nfqueue_receive(cfg, size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size));
    NFQFRAME_UNPOISON(msg + message_len, room - message_len);
    return 0;
}

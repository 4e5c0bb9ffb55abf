// Netfilter-queue capture: the "qxqueue" plug-in puts the daemon in the forwarding path of the
// host's firewall. Each instance owns one kernel queue (library and queue handles, the netlink
// socket and a receive buffer); every queued packet gets exactly one accept or drop verdict,
// through the frame's callback or from the plug-in itself.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "packet_callback.h"

struct configuration;
struct QuorvexPolicy;
struct networkprocessor;
struct nfq_handle;
struct nfq_q_handle;
struct nfq_data;
struct nfgenmsg;
struct nfqnl_msg_packet_hdr;
struct nfqnl_msg_packet_hw;
struct capturemodule_plugin;

#define NFQUEUE_PACKET_SIZE 8192
#define NFQUEUE_QUEUE_MAXLEN 2048
#define CAPTUREMODULE_NFQUEUE_VERDICT_RETRY_TIME 3
// Bytes of the synthetic Ethernet header written before each payload.
#define CAPTUREMODULE_NFQUEUE_ETHER_LEN 14
// Verdicts the capture thread gathers before it sends them in one go.
#define CAPTUREMODULE_NFQUEUE_VERDICT_BATCH 32

// One queue instance, allocated in one piece with its `packet_size`-byte receive buffer behind it.
struct capturemodule_nfqueue_config {
    int id = 0;
    int queue_maxlen = NFQUEUE_QUEUE_MAXLEN;
    int packet_size = NFQUEUE_PACKET_SIZE;
    int fail_open = 1;
    ::networkprocessor *np = nullptr;  // not owned
    nfq_handle *handle = nullptr;      // owned
    nfq_q_handle *qhandle = nullptr;   // owned
    int counted = 0;                   // counted in capturemodule_nfqueue_num_instances
    // Verdicts on one queue handle share the library's sequence number: one caller at a time.
    std::mutex verdict_lock;
    // Verdict contexts handed on and not yet given back; terminate waits for them.
    std::atomic<int> outstanding{0};
    // Monotonic second of the last "larger than the receive buffer" line (-1: none yet).
    std::atomic<long> truncated_logged{-1};
    capturemodule_nfqueue_config *parked_next = nullptr;  // left open at shutdown
    // End of the message being handled (capture thread only); null: the buffer's end.
    unsigned char *message_end = nullptr;
    // Verdicts given on the capture thread while it drains the socket, sent together in one
    // message once the socket is empty or the batch is full (capture thread only).
    unsigned pending = 0;
    uint32_t pending_id[CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    uint32_t pending_verdict[CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    // Verdicts of other threads handed to the capture thread while it is awake, which sends them
    // with its own; a thread that finds it asleep or the batch full sends its verdict itself.
    std::mutex handover_lock;
    bool capture_awake = false;  // guarded by handover_lock
    unsigned handed = 0;         // guarded by handover_lock
    uint32_t handed_id[CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    uint32_t handed_verdict[CAPTUREMODULE_NFQUEUE_VERDICT_BATCH];
    // Two bytes before the buffer put the messages, 14 bytes into it, on an 8-byte boundary.
    alignas(8) unsigned char buf_align[2];
    unsigned char buf[];
};

// The verdict context of one packet: freed by whoever gives the verdict through it.
struct capturemodule_nfqueue_callback_ctx {
    nfq_q_handle *qh;
    uint32_t id;
    capturemodule_nfqueue_config *owner;
};

// Open queue instances; the SNMP integer numActiveConnections.
extern std::atomic<int32_t> capturemodule_nfqueue_num_instances;

extern const capturemodule_plugin capturemodule_nfqueue_plugin;

// Module "capturemodule_nfqueue" (initialize only): registers the plug-in at start-up.
int32_t capturemodule_nfqueue_plugin_register(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                              void *db);

// 1 while at least one netfilter-queue capture instance is open, else 0.
int capturemodule_nfqueue_is_online(void);

// ---- Table members ----
void *capturemodule_nfqueue_config_initialize(const char *name, configuration *config, networkprocessor *np);
char *capturemodule_nfqueue_config_dump(const char *name, void *instance);
void capturemodule_nfqueue_config_terminate(void *instance);
int capturemodule_nfqueue_capture_run(networkprocessor *np, void *instance, const std::atomic<int> *running);
void *capturemodule_nfqueue_config_read(const char *prefix, configuration *config);
void capturemodule_nfqueue_cmauto_explode(void *templ, const char *interface, int channel, configuration *config);

// ---- The packet path ----
// The queue's packet handler: builds the frame and hands it on with a verdict context.
int capturemodule_nfqueue_callback(nfq_q_handle *qh, nfgenmsg *nfmsg, nfq_data *nfad, void *data);
// The frames' packet_callback: accept for action 1, drop otherwise; frees ctx.
void capturemodule_nfqueue_packet_cb(void *ctx, int action, const unsigned char *packet, int packet_len);
// Verdict 1 (NF_ACCEPT) or 0 (NF_DROP) with retries; the last library result (negative: failed).
int capturemodule_nfqueue_set_verdict(capturemodule_nfqueue_config *cfg, nfq_q_handle *qh, uint32_t id,
                                      uint32_t verdict);
// The packet id of a received queue message, read from its first attribute (the packet header)
// within `len` bytes: 0, or -1 when the message holds no such attribute there.
int capturemodule_nfqueue_message_id(const unsigned char *msg, int len, uint32_t *id);
// One received message of `len` bytes (its real length; more than fits in the buffer when the
// kernel sent more): a truncated one gets its `fail_open` verdict here, a whole one goes to the
// library. The library's result, or the verdict's for a truncated message.
int capturemodule_nfqueue_receive(capturemodule_nfqueue_config *cfg, int len);
// Sends the verdicts the capture thread has gathered and those other threads have handed to it,
// each as its own verdict message, a batch per send; when a send fails, each of its verdicts goes
// on its own through the library. Capture thread only.
void capturemodule_nfqueue_flush_verdicts(capturemodule_nfqueue_config *cfg);

// ---- Seam: the library calls of the plug-in; tests install stand-ins ----
struct capturemodule_nfqueue_calls {
    nfq_handle *(*open)(void);
    int (*close)(nfq_handle *h);
    int (*unbind_pf)(nfq_handle *h, uint16_t pf);
    int (*bind_pf)(nfq_handle *h, uint16_t pf);
    nfq_q_handle *(*create_queue)(nfq_handle *h, uint16_t num,
                                  int (*cb)(nfq_q_handle *, nfgenmsg *, nfq_data *, void *), void *data);
    int (*destroy_queue)(nfq_q_handle *qh);
    int (*set_mode)(nfq_q_handle *qh, uint8_t mode, unsigned int range);
    int (*set_queue_maxlen)(nfq_q_handle *qh, uint32_t len);
    unsigned int (*rcvbufsiz)(nfq_handle *h, unsigned int size);
    int (*fd)(nfq_handle *h);
    int (*handle_packet)(nfq_handle *h, char *buf, int len);
    int (*set_verdict)(nfq_q_handle *qh, uint32_t id, uint32_t verdict, uint32_t len, const unsigned char *buf);
    nfqnl_msg_packet_hdr *(*get_msg_packet_hdr)(nfq_data *nfad);
    nfqnl_msg_packet_hw *(*get_packet_hw)(nfq_data *nfad);
    int (*get_payload)(nfq_data *nfad, unsigned char **data);
    int (*process_packet)(networkprocessor *np, int datalayer, const unsigned char *data, int len, packet_callback cb,
                          void *cb_ctx);
    // Sends `len` bytes of netlink messages to the kernel on the handle's socket: 0 or -1 (errno).
    int (*send_messages)(nfq_handle *h, const void *buf, size_t len);
};
// The library's calls and the network processor's entry.
extern const capturemodule_nfqueue_calls capturemodule_nfqueue_library_calls;
// Installs the calls (null: the library's). Only while no instance is open.
void capturemodule_nfqueue_set_calls(const capturemodule_nfqueue_calls *calls);

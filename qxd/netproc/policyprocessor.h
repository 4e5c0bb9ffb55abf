// Policy processor: named instances that turn a classified frame into a policy decision, give the
// verdict through the frame's callback and, on a denial, send the deny packets. Each instance
// decides inline or owns worker threads, each with its own ring, response buffer and transmit
// handles. Instances live from start-up to shutdown.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "http_method.h"
#include "packet_callback.h"
#include "qxnet.h"
#include "rwlock.h"

struct configuration;
struct QuorvexPolicy;
struct network_headers;
struct nptransmit_config;
struct nptransmit_thread_data;
struct pattern_protocol_info;
struct ringbuffer;
struct policy_request;

#define POLICYPROCESSOR_VLAN_MAX 4095

struct policyprocessor;

// One request to decide: a ring slot (texts in buffer) or, inline, a record on the caller's stack
// that borrows the caller's data. Every text is zero-terminated.
struct policyprocessor_request {
    packet_callback cb;
    void *cb_ctx;
    _method_t method;
    char *url;
    int url_len;  // bytes of the URL text including its zero byte
    char *protocolName;
    const unsigned char *packet;
    int packet_len;
    char *ao_cookie;
    int ao_cookie_len;  // without the zero byte: what the cookie decoder reads
    char *referer;
    int referer_len;
    char *agent;
    int agent_len;
    int type;  // 0 request, 1 bandwidth event
    int deny_again;  // a frame of a denied flow: dropped and answered by the deny resets alone
    int64_t input_bytes;
    int64_t output_bytes;
    unsigned char buffer[];  // ring slot only: the frame copy, then the texts
};

// One worker (or the inline record); the response buffer follows the record in one allocation.
struct policyprocessor_thread_data {
    int threadno = 0;
    pthread_t threadHandle{};
    ringbuffer *ring = nullptr;
    rwlock_t *startlock = nullptr;
    policyprocessor *pp = nullptr;
    nptransmit_thread_data *nptransmit_deny_client = nullptr;
    nptransmit_thread_data *nptransmit_deny_server = nullptr;
    int64_t responsebuffer_size = 0;
    char *responsebuffer = nullptr;
};

struct policyprocessor {
    char *name = nullptr;  // owned; null for an auto-configuration template
    ::policyprocessor_thread_data *threadData = nullptr;  // inline mode
    ::policyprocessor_thread_data **policyprocessor_thread_data = nullptr;  // `threads` entries
    std::atomic<int> policyprocessor_running{1};
    rwlock_t policyprocessor_threads_lock;
    std::mutex attach_lock;
    std::atomic<int> attach_count{0};
    // Hand-overs running without attach_lock; an attach that makes a second caller waits for
    // them, so an unlocked hand-over never overlaps a locked one.
    std::atomic<int> unlocked_calls{0};
    int thread = 0;  // last worker index handed a request (round robin)
    int policyprocessor_inline = 0;
    int policyprocessor_threads = 1;
    qxcpuinfo cpuinfo;
    int64_t policyprocessor_ringbuffer_buckets = 1024;
    int64_t policyprocessor_ringbuffer_size = 9000;
    int policyprocessor_ringbuffer_signal = 1;
    int64_t responsebuffer_size = 8192;
    qx_ipaddr *request_context_ipaddr = nullptr;  // owned
    qx_ipaddr *request_context_ipaddr_vlan[POLICYPROCESSOR_VLAN_MAX] = {};  // owned
    nptransmit_config *nptransmit_deny_server = nullptr;  // owned
    nptransmit_config *nptransmit_deny_client = nullptr;  // owned
};

// What one decision hands to the policy engine, built from a request and its frame's headers
// before any policy record exists. `username` is owned until applied.
struct policyprocessor_request_args {
    const char *protocol = "policyprocessor";
    int type = 0;
    char data[64] = "";  // event data
    const char *url = nullptr;
    char url_text[64] = "";  // "http://<destination>/" of a bandwidth event without URL
    const char *referer = nullptr;
    const char *agent = nullptr;
    _method_t method = HTTP_NONE;
    int data_size = 0;
    qx_ipaddr client{};
    qx_ipaddr destination{};
    qx_ipaddr context{};
    char port[8] = "0";
    char *username = nullptr;
    int response = 0;  // dpresponse
    char *response_buffer = nullptr;
    int response_buffer_size = 0;
    const char *protocolName = nullptr;
};

int32_t policyprocessor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *policyprocessor_config_dump(configuration *config, QuorvexPolicy *policy);
void policyprocessor_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

policyprocessor *policyprocessor_find(const char *name);
const char *policyprocessor_name(const policyprocessor *pp);
int policyprocessor_attach(policyprocessor *pp);
int policyprocessor_detach(policyprocessor *pp);
// 0 decided (inline) or queued; 1 the chosen worker's ring is full; -1 the request cannot be made
// to fit a slot. On a non-zero result no verdict has been given.
int policyprocessor_process(policyprocessor *pp, const unsigned char *frame, int len, pattern_protocol_info *info,
                            packet_callback cb, void *cb_ctx);

policyprocessor *policyprocessor_create(const char *name, configuration *config);
void policyprocessor_terminate(policyprocessor *pp);

policyprocessor *policyprocessor_config_cmauto_read(const char *prefix, configuration *config);
int policyprocessor_cmauto_explode(const policyprocessor *templ, const char *interface, int index, int worker,
                                   configuration *config);

// ---- Parts of the hand-over and the decision ----

// Fits the classification into a slot of `size` data bytes (dropping referer and user agent, then
// cutting the URL, as `info` records) and packs frame and texts into `slot`. 0, or -1 when even an
// empty URL does not fit. Every text ends inside the slot's buffer.
int policyprocessor_slot_pack(policyprocessor_request *slot, int64_t size, const unsigned char *frame, int len,
                              pattern_protocol_info *info, packet_callback cb, void *cb_ctx);
// The context address of a frame: its VLAN's, else the instance's, else the engine's default.
qx_ipaddr policyprocessor_request_context_lookup(const policyprocessor *pp, const unsigned char *frame, int len);
// The engine's arguments for a request whose frame has these headers: 0, or 1 when the frame has
// no IP header (nothing built). The cookie is decoded here.
int policyprocessor_request_build(const policyprocessor *pp, policyprocessor_thread_data *td,
                                  const policyprocessor_request *req, const network_headers *hdrs,
                                  policyprocessor_request_args *args);
// Fills the engine's record from the arguments; the user name passes to the record.
void policyprocessor_request_apply(policyprocessor_request_args *args, policy_request *request);
// Decides one request: the verdict through its callback, then on a denial the deny packets.
void policyprocessor_process_request(policyprocessor_thread_data *td, policyprocessor_request *req);

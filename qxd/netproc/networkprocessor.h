// Network processor: named instances that take every captured frame, spread it over worker
// threads by flow (or work on it on the capture thread inline), answer heartbeat requests, track
// the frame's flow, hand frames that need a decision to a policy processor and give the capture
// front-end its verdict. Instances live from start-up to shutdown; reloads only give their worker
// trackers the new protocol patterns.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "packet_callback.h"
#include "protocol_info.h"
#include "qxnet.h"
#include "rwlock.h"

struct configuration;
struct QuorvexPolicy;
struct npheartbeat_config;
struct npheartbeat_threadData;
struct nptracker_thread_data;
struct npzsend;
struct policyprocessor;
struct ringbuffer;

#define NETWORKPROCESSOR_DATALAYER_ETHERNET 1
#define NETWORKPROCESSOR_DATALAYER_IP 2

// Results of networkprocessor_process_packet.
#define NETWORKPROCESSOR_QUEUED 0      // queued (threaded) or fully handled (inline)
#define NETWORKPROCESSOR_RING_FULL 1   // not queued; the fail_open verdict has been given
#define NETWORKPROCESSOR_REFUSED (-1)  // inline: the policy processor refused; verdict given
#define NETWORKPROCESSOR_NO_INNER 2    // the encapsulated frame does not parse; no verdict given

// How long terminate waits for verdicts still owed through the in-progress wrapper.
#define NETWORKPROCESSOR_WRAPPER_WAIT_MS 2000

struct networkprocessor;

// One frame handed to tracking: a ring slot (the frame copied into buffer) or, inline, a record on
// the capture thread's stack that points at the caller's frame.
struct networkprocessor_packet {
    pcap_pkthdr fake_pcap_header;  // caplen and len: the frame length after cutting
    packet_callback cb;
    void *cb_ctx;
    const unsigned char *packet;
    unsigned char buffer[];  // ring slot only: ringbuffer_size bytes
};

// One worker (or the inline record); urlbuffer_size bytes of text space follow proto_info in the
// same allocation.
struct networkprocessor_thread_data {
    int threadno = 0;
    pthread_t threadHandle{};
    ringbuffer *ring = nullptr;
    rwlock_t *startlock = nullptr;
    ::nptracker_thread_data *nptracker = nullptr;
    ::npheartbeat_threadData *npheartbeat_threadData = nullptr;
    networkprocessor *np = nullptr;
    ::policyprocessor *policyprocessor = nullptr;
    pattern_protocol_info proto_info;  // must stay last: its text space follows the record
};

struct networkprocessor {
    char *name = nullptr;                  // owned; null for an auto-configuration template
    char *policyprocessor_name = nullptr;  // owned, may be null
    int networkprocessor_inline = 0;
    int networkprocessor_fail_open = 1;
    int networkprocessor_threads = 1;
    qxcpuinfo cpuinfo;
    int max_capture_len = 8192;
    int hash_buckets = 8192;
    int max_hash_entries = 65536;
    int https_mangling = 1;
    int sandvine_udp_encap = 0;
    int pde_enabled = 0;
    int bandwidth_events_enabled = 0;
    int bandwidth_with_url = 0;
    int policy_inprogress_mark = 0;
    int64_t networkprocessor_ringbuffer_buckets = 4096;
    int64_t networkprocessor_ringbuffer_size = 9000;
    int networkprocessor_ringbuffer_signal = 1;
    int networkprocessor_nptracker_enabled = 1;
    int networkprocessor_policy_enabled = 1;
    int64_t urlbuffer_size = 8192;
    int networkprocessor_protocol_detection_enabled = 1;
    ::networkprocessor_thread_data **networkprocessor_thread_data = nullptr;  // `threads` entries
    std::atomic<int> networkprocessor_running{1};
    rwlock_t networkprocessor_threads_lock;
    std::mutex attach_lock;
    std::atomic<int> attach_count{0};
    std::atomic<int> unlocked_producers{0};  // producers writing without attach_lock
    std::atomic<int64_t> networkprocessor_dropped{0};
    std::atomic<int64_t> policyprocessor_dropped{0};
    ::networkprocessor_thread_data *threadData = nullptr;  // inline mode
    npheartbeat_config *npheartbeat = nullptr;              // owned, may be null
    ::npzsend *npzsend = nullptr;                           // inline mode only, may be null
    std::atomic<QuorvexPolicy *> policy{nullptr};           // not owned
    // In-progress wrapper contexts handed to a policy processor whose verdict has not come back.
    std::atomic<int> wrapper_outstanding{0};
    // Frames accepted undecided by fail_open, and when that was last logged (current_time).
    std::atomic<uint64_t> fail_open_passed{0};
    std::atomic<int64_t> fail_open_logged{0};
    std::atomic<uint64_t> ring_drops_unanswered{0};  // ring drops of frames without a verdict path
    std::atomic<int64_t> ring_drop_logged{INT64_MIN};
};

// Process-wide counters of every instance (and of the zero-copy bridge). The 64-bit counts are
// the source; the 32-bit and rollover values follow them exactly once updates stop.
extern std::atomic<uint64_t> total_networkprocessor_bytes;
extern std::atomic<uint64_t> total_networkprocessor_packets;
extern std::atomic<uint64_t> total_networkprocessor_drops;
extern std::atomic<uint32_t> total_networkprocessor_kbytes_32;
extern std::atomic<uint32_t> total_networkprocessor_packets_32;
extern std::atomic<uint32_t> total_networkprocessor_drops_32;
extern std::atomic<uint32_t> rollover_networkprocessor_kbytes_32;
extern std::atomic<uint32_t> rollover_networkprocessor_packets_32;
extern std::atomic<uint64_t> total_policyprocessor_drops;
extern std::atomic<uint32_t> total_policyprocessor_drops_32;

// ---- Module operations ----
int32_t networkprocessor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *networkprocessor_config_dump(configuration *config, QuorvexPolicy *policy);
void networkprocessor_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Calls of the capture front-ends ----

// The instance of that name, or null.
networkprocessor *networkprocessor_find(const char *name);
const char *networkprocessor_name(const networkprocessor *np);
int networkprocessor_attach(networkprocessor *np);
int networkprocessor_detach(networkprocessor *np);
// Every captured frame: 0 queued or handled, 1 ring full (verdict given), -1 refused inline
// (verdict given), 2 the encapsulated frame does not parse (nothing queued, no verdict). cb may
// be null; otherwise it is called at most once, by whoever decides the frame.
int networkprocessor_process_packet(networkprocessor *np, int datalayer, const unsigned char *data, int len,
                                    packet_callback cb, void *cb_ctx);
// The same for a reader that loses nothing by waiting (a capture file): while the worker ring is
// full it waits for room (or for running to end) instead of dropping the frame.
int networkprocessor_process_packet_waiting(networkprocessor *np, const unsigned char *data, int len,
                                            const std::atomic<int> *running);

// The largest MTU of the host's interfaces other than loopback (0 when none can be read): the
// longest packet a capture can be handed, behind its 14-byte link header.
int networkprocessor_largest_mtu(void);

// Counter updates of one received frame and of one frame refused by a policy processor.
void networkprocessor_stats(int len);
void networkprocessor_ppdrop_stats(void);

// ---- Auto-configuration templates ----
networkprocessor *networkprocessor_config_cmauto_read(const char *prefix, configuration *config);
int networkprocessor_cmauto_explode(const networkprocessor *templ, const char *interface, int index,
                                    configuration *config);
int networkprocessor_auto_config_threads(const networkprocessor *templ);

// ---- Instances ----
// Creates and starts an instance from the configuration; null on failure (logged).
networkprocessor *networkprocessor_create(const char *name, configuration *config, QuorvexPolicy *policy);
// Stops and frees an instance or a template. Verdicts still owed through the in-progress wrapper
// are waited for up to NETWORKPROCESSOR_WRAPPER_WAIT_MS; after that the records stay allocated.
void networkprocessor_terminate(networkprocessor *np);

// ---- Parts of the packet path ----

// The dispatch hash of parsed headers (source address, source port and VLAN, little-endian).
uint32_t networkprocessor_hash(const struct network_headers *hdrs);
// Where the encapsulated frame begins when the headers hold a UDP header: 0 with *frame and *len
// moved past it, else 1 (unchanged).
int networkprocessor_sandvine_strip(const struct network_headers *hdrs, const unsigned char **frame, int *len);
// Tracks one frame on a thread record: at most one verdict through pkt->cb; 0, or 1 when the
// policy processor refused the frame.
int networkprocessor_track_packet(networkprocessor_thread_data *td, networkprocessor_packet *pkt);
// Sets the 64-bit counts and everything derived from them (tests).
void networkprocessor_stats_set(uint64_t packets, uint64_t bytes);

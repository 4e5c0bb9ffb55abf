// Module "zbounce": the zero-copy bridge. Each port joins an input device to an output device
// through zero-copy queues of one process-wide cluster, on a thread of its own; a tracking port
// holds the frames that need a policy decision until their policy processor accepts them.
// Owns the ports, their threads, trackers and approved lists, and the cluster.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <pthread.h>

#include "packet_callback.h"
#include "qxpf.h"

struct configuration;
struct QuorvexPolicy;
struct nptracker_thread_data;
struct pattern_protocol_info;
struct policyprocessor;

#define ZBOUNCE_BUFFERS_PER_PORT 131078
#define ZBOUNCE_MIN_BUFFERS_PER_PORT 65539
#define ZBOUNCE_CAPTURE_LEN 9000

struct zbounce_settings {
    int zbounce_core = -1;  // -1: the core of the first port
    int zbounce_tap = 0;
    int zbounce_failopen = 0;
    int zbounce_cluster = 99;
    int zbounce_buffers = 0;  // 0: ZBOUNCE_BUFFERS_PER_PORT per port
};

// Frames a policy processor accepted, waiting for their port thread: inserted at the head by the
// deciding threads, taken from the tail by the port thread.
struct zbounce_list {
    std::mutex lock;
    std::deque<qxpf::pfring_zc_pkt_buff *> entries;
};

struct zbounce_port {
    qxpf::pfring_zc_queue *inzq = nullptr;
    qxpf::pfring_zc_queue *outzq = nullptr;   // absent for the output "-"
    qxpf::pfring_zc_pkt_buff *tmpbuff = nullptr;  // absent while its frame is with the policy
    char *in_dev = nullptr;   // owned
    char *out_dev = nullptr;  // owned
    int bind_core = -1;
    nptracker_thread_data *tracker = nullptr;  // owned; absent without tracking
    ::policyprocessor *policyprocessor = nullptr;  // attached
    zbounce_list *list = nullptr;  // owned
    pthread_t thread{};
    int thread_started = 0;
    int tx_pending = 0;  // port thread only: sends not flushed yet
};

// The verdict context of one frame with the policy.
struct ppe {
    qxpf::pfring_zc_pkt_buff *tmpbuff;
    zbounce_list *list;
};

int32_t zbounce_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *zbounce_config_dump(configuration *config, QuorvexPolicy *policy);
void zbounce_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

void zbounce_pcallback(void *ctx, int action, const unsigned char *packet, int packet_len);
void zbounce_terminate(void);

// ---- Parts of the bridge, for its tests ----

// The settings, the cluster and the ports of the running bridge (loading thread).
extern zbounce_settings zbounce_config;
extern qxpf::pfring_zc_cluster *zbounce_zc;
extern std::atomic<int> zbounce_shutdown;

// The hand-over of a frame to its policy processor: policyprocessor_process unless a test puts
// its own policy in its place.
typedef int (*zbounce_handover_fn)(::policyprocessor *pp, const unsigned char *frame, int len,
                                   pattern_protocol_info *info, packet_callback cb, void *cb_ctx);
extern zbounce_handover_fn zbounce_handover;

// What the bridge counts: frames given to the policy and not decided yet, verdict callbacks
// running, packet handles taken from the cluster and not given back.
struct zbounce_counters {
    std::atomic<int64_t> ppe_outstanding{0};
    std::atomic<int64_t> callbacks_in_flight{0};
    std::atomic<int64_t> handles_out{0};
};
extern zbounce_counters zbounce_stats;

// The cluster of the bridge with `buffers` buffers of `buffer_len` bytes; 0, or -1 (logged).
int zbounce_cluster_create(int buffer_len, int buffers);
zbounce_port *zbounce_port_create(QuorvexPolicy *policy, const char *in_dev, const char *out_dev, int core,
                                  int np_enabled);
void zbounce_port_destroy(zbounce_port *port);
// One turn of a port thread with its classification record; 1 when a frame was received or
// drained, else 0 (the thread then idles).
int zbounce_port_turn(zbounce_port *port, pattern_protocol_info *info);
// Makes a created port one of the bridge's, which shutdown stops and frees; 0 or -1.
int zbounce_port_add(zbounce_port *port);
// Starts the port thread; 0 or -1.
int zbounce_port_start(zbounce_port *port);
int zbounce_max_packet_len(const char *device);

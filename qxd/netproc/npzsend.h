// Zero-copy transmit queues of "zc:" devices, one per device for the whole process, shared by the
// heartbeat answers of every worker and by the mirrors of inline network processors. Each queue
// owns its cluster, its transmit queue and the packet handles taken from the cluster.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "qxpf.h"

#define NPZSEND_HANDLES 256
#define NPZSEND_QUEUE_BUFFERS 32770
#define NPZSEND_FIRST_CLUSTER_ID 80
// A send the queue keeps refusing is given up after this many tries, 1 microsecond apart, so the
// capture thread that sends inline is never held for long.
#define NPZSEND_SEND_TRIES 100

struct npzsend {
    char *device = nullptr;  // owned, "zc:" included
    qxpf::pfring_zc_cluster *zc = nullptr;
    qxpf::pfring_zc_queue *zq = nullptr;
    qxpf::pfring_zc_pkt_buff *buffers[NPZSEND_HANDLES] = {};
    int num_queue_buffers = NPZSEND_QUEUE_BUFFERS;
    int cluster_id = 0;
    int max_pkt_len = 0;
    int bind_core = 0;
    int ref_count = 0;  // under the list lock
    std::mutex send_lock;
    npzsend *next = nullptr;
    npzsend *prev = nullptr;
};

// Frames sent and frames given up (refused NPZSEND_SEND_TRIES times or not sendable), all queues.
struct npzsend_counters {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> given_up{0};
};
extern npzsend_counters npzsend_stats;

// The device's largest frame: the card's maximum packet size, 1536 when it cannot be opened.
int max_packet_len(const char *device);
// Flushes and closes the queue, gives the handles back, destroys the cluster and frees the queue.
void npzsend_free(npzsend *queue);

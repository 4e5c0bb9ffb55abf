// Zero-copy transmit queues of "zc:" devices: the process-wide list of queues with their users,
// each queue's cluster and transmit-only device, and the sends that go through its first packet
// handle.
#include "npzsend.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "npheartbeat.h"
#include "qxlog.h"

npzsend_counters npzsend_stats;

namespace {

std::mutex evil_lock;
npzsend *evil_ptr = nullptr;               // under evil_lock
int evil_cluster_id = NPZSEND_FIRST_CLUSTER_ID;  // under evil_lock

std::atomic<int64_t> g_last_give_up_log{-1};

// At most one message a second about sends given up, whichever thread gives up.
bool give_up_log_due()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t last = g_last_give_up_log.load(std::memory_order_relaxed);
    return now.tv_sec != last &&
           g_last_give_up_log.compare_exchange_strong(last, now.tv_sec, std::memory_order_relaxed);
}

void give_up(const npzsend *q, int length, int tries)
{
    uint64_t n = npzsend_stats.given_up.fetch_add(1, std::memory_order_relaxed) + 1;
    if (give_up_log_due())
        qxlog_send(QXLOG_ERROR,
                   "npzsend: gave up sending a packet of %d bytes on %s after %d tries, %llu given up so far\n",
                   length, q->device, tries, static_cast<unsigned long long>(n));
}

npzsend *npzsend_new(const char *device, int cluster_id)
{
    auto *q = new (std::nothrow) npzsend;
    if (q == nullptr || (q->device = strdup(device)) == nullptr) {
        delete q;
        qxlog_send(QXLOG_ERROR, "Out of memory at %s:%d\n", __FILE__, __LINE__);
        return nullptr;
    }
    q->num_queue_buffers = NPZSEND_QUEUE_BUFFERS;
    q->cluster_id = cluster_id;
    q->max_pkt_len = max_packet_len(device);
    q->bind_core = 0;
    q->ref_count = 1;
    q->zc = qxpf::pfring_zc_create_cluster(static_cast<uint32_t>(q->cluster_id), static_cast<uint32_t>(q->max_pkt_len),
                                           0, static_cast<uint32_t>(q->num_queue_buffers + NPZSEND_HANDLES),
                                           qxpf::pfring_zc_numa_get_cpu_node(q->bind_core), nullptr);
    if (q->zc == nullptr) {
        qxlog_send(QXLOG_ERROR, "npheartbeat: pfring_zc_create_cluster error [%s] Please check your hugetlb configuration\n",
                   strerror(errno));
        npzsend_free(q);
        return nullptr;
    }
    for (auto &b : q->buffers) {
        b = qxpf::pfring_zc_get_packet_handle(q->zc);
        if (b == nullptr) {
            qxlog_send(QXLOG_ERROR, "npheartbeat: pfring_zc_get_packet_handle error\n");
            npzsend_free(q);
            return nullptr;
        }
    }
    q->zq = qxpf::pfring_zc_open_device(q->zc, device, qxpf::tx_only, 0);
    if (q->zq == nullptr) {
        qxlog_send(QXLOG_ERROR, "pfring_zc_open_device error [%s] Please check that %s is up and not already used\n",
                   strerror(errno), device);
        npzsend_free(q);
        return nullptr;
    }
    return q;
}

}  // namespace

int max_packet_len(const char *device)
{
    qxpf::pfring *ring = qxpf::pfring_open(device, 1536, qxpf::PF_RING_PROMISC | qxpf::PF_RING_ZC_NOT_REPROGRAM_RSS);
    if (ring == nullptr)
        return 1536;
    qxpf::pfring_card_settings settings{};
    int len = 1536;
    if (qxpf::pfring_get_card_settings(ring, &settings) == 0)
        len = static_cast<int>(settings.max_packet_size);
    qxpf::pfring_close(ring);
    return len;
}

npzsend *npzsend_init(const char *device)
{
    std::lock_guard<std::mutex> guard(evil_lock);
    for (npzsend *q = evil_ptr; q != nullptr; q = q->next) {
        if (strcmp(q->device, device) == 0) {
            q->ref_count++;
            return q;
        }
    }
    npzsend *q = npzsend_new(device, evil_cluster_id++);
    if (q == nullptr)
        return nullptr;
    q->next = evil_ptr;
    if (evil_ptr != nullptr)
        evil_ptr->prev = q;
    evil_ptr = q;
    return q;
}

void npzsend_terminate(npzsend *queue)
{
    if (queue == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(evil_lock);
        if (--queue->ref_count > 0)
            return;
        if (queue->prev != nullptr)
            queue->prev->next = queue->next;
        else
            evil_ptr = queue->next;
        if (queue->next != nullptr)
            queue->next->prev = queue->prev;
    }
    npzsend_free(queue);
}

void npzsend_free(npzsend *queue)
{
    if (queue == nullptr)
        return;
    if (queue->zq != nullptr) {
        qxpf::pfring_zc_sync_queue(queue->zq, qxpf::tx_only);
        qxpf::pfring_zc_close_device(queue->zq);
    }
    if (queue->zc != nullptr) {
        for (auto &b : queue->buffers)
            if (b != nullptr)
                qxpf::pfring_zc_release_packet_handle(queue->zc, b);
        qxpf::pfring_zc_destroy_cluster(queue->zc);
    }
    free(queue->device);
    delete queue;
}

int npzsend_send(npzsend *queue, const unsigned char *frame, int length)
{
    if (queue == nullptr)
        return -1;
    if (length > queue->max_pkt_len) {
        qxlog_send(QXLOG_ERROR, "npheartbeat_send: packet to large packet %d max size %d\n", length,
                   queue->max_pkt_len);
        return -1;
    }
    if (length < 0)
        return -1;
    // Every send goes through the first handle. The lock is taken even with one user: a second
    // user may join between a check of the count and the copy.
    std::lock_guard<std::mutex> guard(queue->send_lock);
    qxpf::pfring_zc_pkt_buff *b = queue->buffers[0];
    memcpy(qxpf::pfring_zc_pkt_buff_data(b, queue->zq), frame, static_cast<size_t>(length));
    b->len = static_cast<uint32_t>(length);
    for (int tries = 1;; tries++) {
        errno = 0;
        if (qxpf::pfring_zc_send_pkt(queue->zq, &queue->buffers[0], 1) >= 0) {
            npzsend_stats.sent.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        // A frame the device cannot take never will: trying again only holds the caller.
        if (errno == EMSGSIZE || tries == NPZSEND_SEND_TRIES) {
            give_up(queue, length, tries);
            return -1;
        }
        usleep(1);
    }
}

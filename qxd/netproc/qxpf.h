// Packet rings and zero-copy queues of the capture plug-ins, the mirror and the bridge: our own
// small layer with the calls those modules make, over AF_PACKET sockets by default. A backend
// owns every handle it gives out; a test may put a scripted backend in its place.
#pragma once

#include <stdint.h>
#include <sys/time.h>

namespace qxpf {

// ---- Rings ----

// Flags of pfring_open.
constexpr uint32_t PF_RING_ZC_SYMMETRIC_RSS = 1;        // accepted; the kernel's hash is symmetric enough
constexpr uint32_t PF_RING_PROMISC = 8;                 // promiscuous mode on the interface
constexpr uint32_t PF_RING_ZC_NOT_REPROGRAM_RSS = 1u << 13;  // accepted; nothing is reprogrammed

enum packet_direction { rx_and_tx_direction = 0, rx_only_direction = 1, tx_only_direction = 2 };
enum socket_mode { send_and_recv_mode = 0, send_only_mode = 1, recv_only_mode = 2 };

struct pfring_pkthdr {
    struct timeval ts;  // receive time
    uint32_t caplen;    // bytes in the buffer: min(len, the ring's caplen)
    uint32_t len;       // length on the wire
};

struct pfring_stat {
    uint64_t recv;  // frames delivered since the ring was enabled
    uint64_t drop;  // frames the kernel dropped since then
};

struct pfring_card_settings {
    uint32_t max_packet_size;  // MTU + 18
    uint32_t rx_ring_slots;
    uint32_t tx_ring_slots;
};

class backend;

// Every handle starts with its backend; the rest belongs to that backend.
struct pfring {
    backend *owner = nullptr;
};

// dev: "if", "if@n" (channel n) or "zc:if". Null with errno set on failure (ENODEV: no such
// interface).
pfring *pfring_open(const char *device_name, uint32_t caplen, uint32_t flags);
void pfring_close(pfring *ring);
int pfring_set_application_name(pfring *ring, const char *name);
int pfring_set_direction(pfring *ring, packet_direction direction);
int pfring_set_socket_mode(pfring *ring, socket_mode mode);
int pfring_set_poll_watermark(pfring *ring, uint16_t watermark);
// One wait slice of a blocking receive, in milliseconds.
int pfring_set_poll_duration(pfring *ring, uint32_t duration);
// Every received frame is also sent on device_name; < 0 when it does not exist.
int pfring_set_reflector_device(pfring *ring, const char *device_name);
int pfring_enable_ring(pfring *ring);
// 1: *buffer points at the ring's own bytes, valid until the next receive on this ring, and
// *hdr describes them; 0: nothing (at once without wait; with wait, only after a breakloop);
// -1: error. buffer_len 0 asks for the ring's buffer (the only mode there is).
int pfring_recv(pfring *ring, unsigned char **buffer, uint32_t buffer_len, pfring_pkthdr *hdr,
                uint8_t wait_for_incoming_packet);
// 0 with the totals since the ring was enabled, < 0 on failure.
int pfring_stats(pfring *ring, pfring_stat *stats);
// Wakes a receive blocked on this ring (from any thread); that receive returns 0.
int pfring_breakloop(pfring *ring);
// Receive channels of the ring's interface, at least 1.
int pfring_get_num_rx_channels(pfring *ring);
int pfring_get_card_settings(pfring *ring, pfring_card_settings *settings);

// ---- Zero-copy clusters and queues ----

enum pfring_zc_queue_mode { rx_only = 0, tx_only = 1 };

struct pfring_zc_cluster {
    backend *owner = nullptr;
};

struct pfring_zc_queue {
    backend *owner = nullptr;
};

// One buffer of a cluster. len is the frame length; the bytes are at pfring_zc_pkt_buff_data.
struct pfring_zc_pkt_buff {
    uint32_t len = 0;
};

// NUMA node of a CPU, 0 on a machine without NUMA.
int pfring_zc_numa_get_cpu_node(int cpu);
// num_buffers buffers of buffer_len bytes each. Null with errno EBUSY when a cluster of that id
// exists in this process, ENOMEM when the memory cannot be reserved. metadata_len and
// hugepages_mountpoint are accepted for the callers' sake and not used.
pfring_zc_cluster *pfring_zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                            uint32_t num_buffers, int32_t numa_node_id,
                                            const char *hugepages_mountpoint);
// Frees the pool and closes the queues still open on it.
void pfring_zc_destroy_cluster(pfring_zc_cluster *cluster);
// A free buffer of the cluster, null when none is left (any thread).
pfring_zc_pkt_buff *pfring_zc_get_packet_handle(pfring_zc_cluster *cluster);
void pfring_zc_release_packet_handle(pfring_zc_cluster *cluster, pfring_zc_pkt_buff *handle);
// dev: "zc:if" or "if". Null with errno set: ENODEV for an unknown interface, EBUSY when this
// process already receives on it.
pfring_zc_queue *pfring_zc_open_device(pfring_zc_cluster *cluster, const char *dev, pfring_zc_queue_mode mode,
                                       uint32_t flags);
void pfring_zc_close_device(pfring_zc_queue *queue);
unsigned char *pfring_zc_pkt_buff_data(pfring_zc_pkt_buff *handle, pfring_zc_queue *queue);
// > 0: a frame is in *handle; 0: none (with wait: after a breakloop); -1: error.
int pfring_zc_recv_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t wait_for_incoming_packet);
// >= 0: sent, and *handle is a free buffer again. -1 with errno: EMSGSIZE (longer than the
// interface takes; not sendable), EAGAIN or ENOBUFS (try again), others.
int pfring_zc_send_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t flush_packet);
// Sends are immediate: nothing is pending.
void pfring_zc_sync_queue(pfring_zc_queue *queue, pfring_zc_queue_mode mode);
// Wakes a receive blocked on this queue; that receive returns 0.
void pfring_zc_queue_breakloop(pfring_zc_queue *queue);

// ---- Backends ----

// What a backend implements: one member per call, with the call's contract.
class backend {
public:
    virtual ~backend() = default;

    virtual pfring *open(const char *device_name, uint32_t caplen, uint32_t flags) = 0;
    virtual void close(pfring *ring) = 0;
    virtual int set_application_name(pfring *ring, const char *name) = 0;
    virtual int set_direction(pfring *ring, packet_direction direction) = 0;
    virtual int set_socket_mode(pfring *ring, socket_mode mode) = 0;
    virtual int set_poll_watermark(pfring *ring, uint16_t watermark) = 0;
    virtual int set_poll_duration(pfring *ring, uint32_t duration) = 0;
    virtual int set_reflector_device(pfring *ring, const char *device_name) = 0;
    virtual int enable_ring(pfring *ring) = 0;
    virtual int recv(pfring *ring, unsigned char **buffer, uint32_t buffer_len, pfring_pkthdr *hdr,
                     uint8_t wait) = 0;
    virtual int stats(pfring *ring, pfring_stat *stats) = 0;
    virtual int breakloop(pfring *ring) = 0;
    virtual int get_num_rx_channels(pfring *ring) = 0;
    virtual int get_card_settings(pfring *ring, pfring_card_settings *settings) = 0;

    virtual int zc_numa_get_cpu_node(int cpu) = 0;
    virtual pfring_zc_cluster *zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                                 uint32_t num_buffers, int32_t numa_node_id) = 0;
    virtual void zc_destroy_cluster(pfring_zc_cluster *cluster) = 0;
    virtual pfring_zc_pkt_buff *zc_get_packet_handle(pfring_zc_cluster *cluster) = 0;
    virtual void zc_release_packet_handle(pfring_zc_cluster *cluster, pfring_zc_pkt_buff *handle) = 0;
    virtual pfring_zc_queue *zc_open_device(pfring_zc_cluster *cluster, const char *dev, pfring_zc_queue_mode mode,
                                            uint32_t flags) = 0;
    virtual void zc_close_device(pfring_zc_queue *queue) = 0;
    virtual unsigned char *zc_pkt_buff_data(pfring_zc_pkt_buff *handle, pfring_zc_queue *queue) = 0;
    virtual int zc_recv_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t wait) = 0;
    virtual int zc_send_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t flush) = 0;
    virtual void zc_sync_queue(pfring_zc_queue *queue, pfring_zc_queue_mode mode) = 0;
    virtual void zc_queue_breakloop(pfring_zc_queue *queue) = 0;
};

// The AF_PACKET backend, the default.
backend *afpacket_backend();
// Calls that make new handles (pfring_open, pfring_zc_create_cluster, pfring_zc_numa_get_cpu_node)
// go to this backend from now on; null restores the default. Calls on a handle always go to
// the backend that made it. Returns the previous one. Not for use while handles are being made.
backend *set_backend(backend *b);
backend *current_backend();

}  // namespace qxpf

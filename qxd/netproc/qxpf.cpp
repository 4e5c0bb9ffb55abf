// The calls of the packet-ring layer: new handles come from the current backend, calls on a
// handle go to the backend that made it. A missing handle is an error, never a crash.
#include "qxpf.h"

#include <errno.h>

#include <atomic>

namespace qxpf {

namespace {

std::atomic<backend *> chosen{nullptr};

template <typename H>
backend *owner_of(H *handle)
{
    if (handle == nullptr || handle->owner == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return handle->owner;
}

}  // namespace

backend *set_backend(backend *b)
{
    return chosen.exchange(b);
}

backend *current_backend()
{
    backend *b = chosen.load();
    return b != nullptr ? b : afpacket_backend();
}

pfring *pfring_open(const char *device_name, uint32_t caplen, uint32_t flags)
{
    if (device_name == nullptr) {
        errno = ENODEV;
        return nullptr;
    }
    return current_backend()->open(device_name, caplen, flags);
}

void pfring_close(pfring *ring)
{
    if (backend *b = owner_of(ring))
        b->close(ring);
}

#define QXPF_RING_CALL(call, ...)           \
    backend *b = owner_of(ring);            \
    return b != nullptr ? b->call(__VA_ARGS__) : -1

int pfring_set_application_name(pfring *ring, const char *name) { QXPF_RING_CALL(set_application_name, ring, name); }
int pfring_set_direction(pfring *ring, packet_direction direction) { QXPF_RING_CALL(set_direction, ring, direction); }
int pfring_set_socket_mode(pfring *ring, socket_mode mode) { QXPF_RING_CALL(set_socket_mode, ring, mode); }
int pfring_set_poll_watermark(pfring *ring, uint16_t watermark) { QXPF_RING_CALL(set_poll_watermark, ring, watermark); }
int pfring_set_poll_duration(pfring *ring, uint32_t duration) { QXPF_RING_CALL(set_poll_duration, ring, duration); }
int pfring_set_reflector_device(pfring *ring, const char *device_name)
{
    QXPF_RING_CALL(set_reflector_device, ring, device_name);
}
int pfring_enable_ring(pfring *ring) { QXPF_RING_CALL(enable_ring, ring); }
int pfring_recv(pfring *ring, unsigned char **buffer, uint32_t buffer_len, pfring_pkthdr *hdr,
                uint8_t wait_for_incoming_packet)
{
    if (buffer == nullptr || hdr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    QXPF_RING_CALL(recv, ring, buffer, buffer_len, hdr, wait_for_incoming_packet);
}
int pfring_stats(pfring *ring, pfring_stat *stats)
{
    if (stats == nullptr) {
        errno = EINVAL;
        return -1;
    }
    QXPF_RING_CALL(stats, ring, stats);
}
int pfring_breakloop(pfring *ring) { QXPF_RING_CALL(breakloop, ring); }
int pfring_get_num_rx_channels(pfring *ring) { QXPF_RING_CALL(get_num_rx_channels, ring); }
int pfring_get_card_settings(pfring *ring, pfring_card_settings *settings)
{
    if (settings == nullptr) {
        errno = EINVAL;
        return -1;
    }
    QXPF_RING_CALL(get_card_settings, ring, settings);
}

#undef QXPF_RING_CALL

int pfring_zc_numa_get_cpu_node(int cpu)
{
    return current_backend()->zc_numa_get_cpu_node(cpu);
}

pfring_zc_cluster *pfring_zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                            uint32_t num_buffers, int32_t numa_node_id, const char *)
{
    if (buffer_len == 0 || num_buffers == 0) {
        errno = EINVAL;
        return nullptr;
    }
    return current_backend()->zc_create_cluster(cluster_id, buffer_len, metadata_len, num_buffers, numa_node_id);
}

void pfring_zc_destroy_cluster(pfring_zc_cluster *cluster)
{
    if (backend *b = owner_of(cluster))
        b->zc_destroy_cluster(cluster);
}

pfring_zc_pkt_buff *pfring_zc_get_packet_handle(pfring_zc_cluster *cluster)
{
    backend *b = owner_of(cluster);
    return b != nullptr ? b->zc_get_packet_handle(cluster) : nullptr;
}

void pfring_zc_release_packet_handle(pfring_zc_cluster *cluster, pfring_zc_pkt_buff *handle)
{
    backend *b = owner_of(cluster);
    if (b != nullptr && handle != nullptr)
        b->zc_release_packet_handle(cluster, handle);
}

pfring_zc_queue *pfring_zc_open_device(pfring_zc_cluster *cluster, const char *dev, pfring_zc_queue_mode mode,
                                       uint32_t flags)
{
    backend *b = owner_of(cluster);
    if (b == nullptr)
        return nullptr;
    if (dev == nullptr) {
        errno = ENODEV;
        return nullptr;
    }
    return b->zc_open_device(cluster, dev, mode, flags);
}

void pfring_zc_close_device(pfring_zc_queue *queue)
{
    if (backend *b = owner_of(queue))
        b->zc_close_device(queue);
}

unsigned char *pfring_zc_pkt_buff_data(pfring_zc_pkt_buff *handle, pfring_zc_queue *queue)
{
    backend *b = owner_of(queue);
    return b != nullptr && handle != nullptr ? b->zc_pkt_buff_data(handle, queue) : nullptr;
}

int pfring_zc_recv_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t wait_for_incoming_packet)
{
    backend *b = owner_of(queue);
    if (b == nullptr || handle == nullptr || *handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return b->zc_recv_pkt(queue, handle, wait_for_incoming_packet);
}

int pfring_zc_send_pkt(pfring_zc_queue *queue, pfring_zc_pkt_buff **handle, uint8_t flush_packet)
{
    backend *b = owner_of(queue);
    if (b == nullptr || handle == nullptr || *handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return b->zc_send_pkt(queue, handle, flush_packet);
}

void pfring_zc_sync_queue(pfring_zc_queue *queue, pfring_zc_queue_mode mode)
{
    if (backend *b = owner_of(queue))
        b->zc_sync_queue(queue, mode);
}

void pfring_zc_queue_breakloop(pfring_zc_queue *queue)
{
    if (backend *b = owner_of(queue))
        b->zc_queue_breakloop(queue);
}

}  // namespace qxpf

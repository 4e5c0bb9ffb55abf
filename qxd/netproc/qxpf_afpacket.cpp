// The AF_PACKET backend of the packet-ring layer (first cut: nothing opens yet).
#include <errno.h>

#include "qxpf.h"

namespace qxpf {

namespace {

class afpacket final : public backend {
public:
    pfring *open(const char *, uint32_t, uint32_t) override { return fail<pfring *>(nullptr); }
    void close(pfring *) override {}
    int set_application_name(pfring *, const char *) override { return fail(-1); }
    int set_direction(pfring *, packet_direction) override { return fail(-1); }
    int set_socket_mode(pfring *, socket_mode) override { return fail(-1); }
    int set_poll_watermark(pfring *, uint16_t) override { return fail(-1); }
    int set_poll_duration(pfring *, uint32_t) override { return fail(-1); }
    int set_reflector_device(pfring *, const char *) override { return fail(-1); }
    int enable_ring(pfring *) override { return fail(-1); }
    int recv(pfring *, unsigned char **, uint32_t, pfring_pkthdr *, uint8_t) override { return fail(-1); }
    int stats(pfring *, pfring_stat *) override { return fail(-1); }
    int breakloop(pfring *) override { return fail(-1); }
    int get_num_rx_channels(pfring *) override { return 1; }
    int get_card_settings(pfring *, pfring_card_settings *) override { return fail(-1); }

    int zc_numa_get_cpu_node(int) override { return 0; }
    pfring_zc_cluster *zc_create_cluster(uint32_t, uint32_t, uint32_t, uint32_t, int32_t) override
    {
        return fail<pfring_zc_cluster *>(nullptr);
    }
    void zc_destroy_cluster(pfring_zc_cluster *) override {}
    pfring_zc_pkt_buff *zc_get_packet_handle(pfring_zc_cluster *) override { return nullptr; }
    void zc_release_packet_handle(pfring_zc_cluster *, pfring_zc_pkt_buff *) override {}
    pfring_zc_queue *zc_open_device(pfring_zc_cluster *, const char *, pfring_zc_queue_mode, uint32_t) override
    {
        return fail<pfring_zc_queue *>(nullptr);
    }
    void zc_close_device(pfring_zc_queue *) override {}
    unsigned char *zc_pkt_buff_data(pfring_zc_pkt_buff *, pfring_zc_queue *) override { return nullptr; }
    int zc_recv_pkt(pfring_zc_queue *, pfring_zc_pkt_buff **, uint8_t) override { return fail(-1); }
    int zc_send_pkt(pfring_zc_queue *, pfring_zc_pkt_buff **, uint8_t) override { return fail(-1); }
    void zc_sync_queue(pfring_zc_queue *, pfring_zc_queue_mode) override {}
    void zc_queue_breakloop(pfring_zc_queue *) override {}

private:
    template <typename T = int>
    static T fail(T value)
    {
        errno = ENOSYS;
        return value;
    }
};

}  // namespace

backend *afpacket_backend()
{
    static afpacket instance;
    return &instance;
}

}  // namespace qxpf

// The zero-copy bridge's port turn per frame: the daemon's share of forwarding, without a
// network. A backend of its own hands out one cluster of buffers, "receives" by filling the
// port's buffer from a mix in memory and takes every send at once; the port turns on the
// benchmark thread.
//   BM_PortForward: a port without tracker (np_enabled 0): receive, count, send.
//   BM_PortTracked: a tracking port (tracker on, no pattern set, so no decisions): every frame
//     also goes through its flow tracker.
// The mix is 4096 TCP flows of 8 frames (handshake, 4 data frames of 512 bytes, the FIN pair)
// interleaved 64 flows at a time. Run from a Release build, pinned, e.g.
//   taskset -c 11 build/bench/zbounce_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "patterns.h"
#include "protocol_info.h"
#include "qxpf.h"
#include "zbounce.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes tcp_frame(uint32_t client, uint16_t cport, bool from_client, uint8_t flags, size_t payload)
{
    Bytes f(54 + payload, 0);
    const unsigned char cmac[6] = {2, 0, 0, 0, 0, 0x0a}, smac[6] = {2, 0, 0, 0, 0, 0x14};
    memcpy(f.data(), from_client ? smac : cmac, 6);
    memcpy(f.data() + 6, from_client ? cmac : smac, 6);
    f[12] = 0x08;
    unsigned char *ip = f.data() + 14;
    ip[0] = 0x45;
    const uint16_t total = static_cast<uint16_t>(40 + payload);
    ip[2] = static_cast<unsigned char>(total >> 8);
    ip[3] = static_cast<unsigned char>(total);
    ip[8] = 64;
    ip[9] = 6;
    const uint32_t server = htonl(0xc0000214);  // 192.0.2.20
    const uint32_t c = htonl(client);
    memcpy(ip + 12, from_client ? &c : &server, 4);
    memcpy(ip + 16, from_client ? &server : &c, 4);
    unsigned char *tcp = ip + 20;
    const uint16_t sport = from_client ? cport : 80, dport = from_client ? 80 : cport;
    tcp[0] = static_cast<unsigned char>(sport >> 8);
    tcp[1] = static_cast<unsigned char>(sport);
    tcp[2] = static_cast<unsigned char>(dport >> 8);
    tcp[3] = static_cast<unsigned char>(dport);
    tcp[12] = 0x50;
    tcp[13] = flags;
    tcp[14] = 0x20;
    memset(tcp + 20, 'x', payload);
    return f;
}

std::vector<Bytes> make_mix()
{
    std::vector<Bytes> mix;
    constexpr int kFlows = 4096, kBatch = 64;
    for (int base = 0; base < kFlows; base += kBatch) {
        for (int step = 0; step < 8; step++) {
            for (int i = base; i < base + kBatch; i++) {
                const uint32_t client = 0x0a000000u + static_cast<uint32_t>(i);  // 10.0.x.y
                const uint16_t cport = static_cast<uint16_t>(40000 + i % 20000);
                static const struct {
                    bool from_client;
                    uint8_t flags;
                    size_t payload;
                } steps[8] = {{true, 0x02, 0},    {false, 0x12, 0},   {true, 0x10, 0},    {false, 0x18, 512},
                              {false, 0x18, 512}, {false, 0x18, 512}, {false, 0x18, 512}, {true, 0x11, 0}};
                mix.push_back(tcp_frame(client, cport, steps[step].from_client, steps[step].flags,
                                        steps[step].payload));
            }
        }
    }
    return mix;
}

// A backend with one cluster in memory: receives come from the mix, sends are taken at once.
class MemoryBackend : public qxpf::backend {
public:
    explicit MemoryBackend(const std::vector<Bytes> *mix) : mix_(mix) {}

    struct Buff {
        qxpf::pfring_zc_pkt_buff head;
        unsigned char data[2048];
    };

    qxpf::pfring *open(const char *, uint32_t, uint32_t) override { return nullptr; }
    void close(qxpf::pfring *) override {}
    int set_application_name(qxpf::pfring *, const char *) override { return 0; }
    int set_direction(qxpf::pfring *, qxpf::packet_direction) override { return 0; }
    int set_socket_mode(qxpf::pfring *, qxpf::socket_mode) override { return 0; }
    int set_poll_watermark(qxpf::pfring *, uint16_t) override { return 0; }
    int set_poll_duration(qxpf::pfring *, uint32_t) override { return 0; }
    int set_reflector_device(qxpf::pfring *, const char *) override { return 0; }
    int enable_ring(qxpf::pfring *) override { return 0; }
    int recv(qxpf::pfring *, unsigned char **, uint32_t, qxpf::pfring_pkthdr *, uint8_t) override { return -1; }
    int stats(qxpf::pfring *, qxpf::pfring_stat *) override { return -1; }
    int breakloop(qxpf::pfring *) override { return 0; }
    int get_num_rx_channels(qxpf::pfring *) override { return 1; }
    int get_card_settings(qxpf::pfring *, qxpf::pfring_card_settings *) override { return -1; }

    int zc_numa_get_cpu_node(int) override { return 0; }
    qxpf::pfring_zc_cluster *zc_create_cluster(uint32_t, uint32_t, uint32_t, uint32_t num_buffers, int32_t) override
    {
        cluster_.owner = this;
        pool_.reset(new Buff[num_buffers]);
        for (uint32_t i = 0; i < num_buffers; i++)
            free_.push_back(&pool_[i].head);
        return &cluster_;
    }
    void zc_destroy_cluster(qxpf::pfring_zc_cluster *) override {}
    qxpf::pfring_zc_pkt_buff *zc_get_packet_handle(qxpf::pfring_zc_cluster *) override
    {
        if (free_.empty())
            return nullptr;
        qxpf::pfring_zc_pkt_buff *b = free_.front();
        free_.pop_front();
        return b;
    }
    void zc_release_packet_handle(qxpf::pfring_zc_cluster *, qxpf::pfring_zc_pkt_buff *h) override
    {
        free_.push_back(h);
    }
    qxpf::pfring_zc_queue *zc_open_device(qxpf::pfring_zc_cluster *, const char *, qxpf::pfring_zc_queue_mode mode,
                                          uint32_t) override
    {
        queues_[mode].owner = this;
        return &queues_[mode];
    }
    void zc_close_device(qxpf::pfring_zc_queue *) override {}
    unsigned char *zc_pkt_buff_data(qxpf::pfring_zc_pkt_buff *h, qxpf::pfring_zc_queue *) override
    {
        return reinterpret_cast<Buff *>(h)->data;
    }
    int zc_recv_pkt(qxpf::pfring_zc_queue *, qxpf::pfring_zc_pkt_buff **h, uint8_t) override
    {
        const Bytes &f = (*mix_)[next_];
        next_ = next_ + 1 == mix_->size() ? 0 : next_ + 1;
        memcpy(reinterpret_cast<Buff *>(*h)->data, f.data(), f.size());
        (*h)->len = static_cast<uint32_t>(f.size());
        return 1;
    }
    int zc_send_pkt(qxpf::pfring_zc_queue *, qxpf::pfring_zc_pkt_buff **, uint8_t) override
    {
        sent_++;
        return 0;
    }
    void zc_sync_queue(qxpf::pfring_zc_queue *, qxpf::pfring_zc_queue_mode) override {}
    void zc_queue_breakloop(qxpf::pfring_zc_queue *) override {}

    uint64_t sent() const { return sent_; }

private:
    const std::vector<Bytes> *mix_;
    size_t next_ = 0;
    uint64_t sent_ = 0;
    qxpf::pfring_zc_cluster cluster_;
    qxpf::pfring_zc_queue queues_[2];
    std::unique_ptr<Buff[]> pool_;
    std::deque<qxpf::pfring_zc_pkt_buff *> free_;
};

void run_port(benchmark::State &state, bool tracked)
{
    static const std::vector<Bytes> mix = make_mix();
    MemoryBackend backend(&mix);
    qxpf::backend *previous = qxpf::set_backend(&backend);
    zbounce_config = zbounce_settings{};
    if (zbounce_cluster_create(2048, 64) != 0) {
        state.SkipWithError("cluster");
        qxpf::set_backend(previous);
        return;
    }
    zbounce_port *port = zbounce_port_create(nullptr, "b0", "b1", -1, 0);
    if (port == nullptr) {
        state.SkipWithError("port");
        qxpf::set_backend(previous);
        return;
    }
    zbounce_port_add(port);
    if (tracked)
        port->tracker = nptracker_init(ZBOUNCE_CAPTURE_LEN, 8192, 65536, TRACKER_HTTPS_MANGLING);
    std::unique_ptr<char[]> storage(new char[sizeof(pattern_protocol_info) + ZBOUNCE_CAPTURE_LEN]);
    auto *info = reinterpret_cast<pattern_protocol_info *>(storage.get());
    for (auto _ : state)
        zbounce_port_turn(port, info);
    state.SetItemsProcessed(static_cast<int64_t>(backend.sent()));
    zbounce_terminate();
    qxpf::set_backend(previous);
}

void BM_PortForward(benchmark::State &state) { run_port(state, false); }
void BM_PortTracked(benchmark::State &state) { run_port(state, true); }

BENCHMARK(BM_PortForward);
BENCHMARK(BM_PortTracked);

}  // namespace

BENCHMARK_MAIN();

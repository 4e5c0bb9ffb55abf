// A scripted in-memory backend of the packet-ring layer: interfaces are declared, receives and
// statistics reads follow a script per device, sends and syncs are recorded, and the pool of
// every cluster counts the handles that are out. It takes the place of the AF_PACKET backend
// while it lives; every member may be called from any thread.
//
//   qxtest::QxpfFake fake;
//   fake.add_interface("d0");
//   fake.push_frame("d0", frame);      // the next receive on d0 gives it
//   ... code under test ...
//   EXPECT_EQ(fake.ring("d0").waits, (std::vector<int>{0, 0, 1}));
//
// Scripts and records are kept per device name as opened, without a "zc:" prefix ("d0",
// "d0@2"). A receive takes the next step of its device: a frame (1, or > 0 for a queue), nothing
// (0) or an error (-1). With no step left it gives 0 at once without wait; with wait it blocks
// until a step is pushed or the ring or queue is broken out of (then 0). A breakloop that finds
// no blocked receive makes the next blocking receive return 0 at once, as the real backend does.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxpf.h"

namespace qxtest {

class QxpfFake : public qxpf::backend {
public:
    QxpfFake();
    ~QxpfFake() override;
    QxpfFake(const QxpfFake &) = delete;
    QxpfFake &operator=(const QxpfFake &) = delete;

    // ---- Script ----

    // An interface that opens: "name" and its channels "name@0" .. "name@<rx_channels-1>".
    // Sends longer than mtu + 14 (+ 4 with an 802.1Q tag) fail with EMSGSIZE.
    void add_interface(const std::string &name, int rx_channels = 1, uint32_t mtu = 1500);
    // The next open of this device fails with errno err (an unknown interface fails with ENODEV).
    void fail_open(const std::string &device, int err);
    // wire_len 0: the frame's own length. A ring delivers min(wire_len, caplen) bytes.
    void push_frame(const std::string &device, const std::vector<uint8_t> &bytes, uint32_t wire_len = 0);
    void push_none(const std::string &device);
    void push_error(const std::string &device);
    // Statistics reads of a device, in order: totals, or a failed read. With none left a read
    // gives the last totals again.
    void push_stats(const std::string &device, uint64_t recv, uint64_t drop);
    void push_stats_failure(const std::string &device);
    // The next cluster creation fails with errno err.
    void fail_next_cluster(int err);
    // The next sends on a device's queue fail with errno err, one push per failing send;
    // after them sends succeed again.
    void push_send_failure(const std::string &device, int err, int count = 1);

    // ---- Records ----

    struct Ring {
        std::string device;
        uint32_t caplen = 0;
        uint32_t flags = 0;
        std::string application_name;
        int direction = -1;
        int socket_mode = -1;
        int watermark = -1;
        int poll_duration = -1;
        std::string reflector;
        bool enabled = false;
        bool closed = false;
        std::vector<int> waits;  // the wait flag of each receive, in order
        int breakloops = 0;
        int stats_reads = 0;
    };
    struct Queue {
        std::string device;
        qxpf::pfring_zc_queue_mode mode = qxpf::rx_only;
        uint32_t cluster_id = 0;
        bool closed = false;
        std::vector<int> waits;
        int syncs = 0;
        int breakloops = 0;
        int send_attempts = 0;  // failed ones included
    };
    struct Send {
        std::string device;
        std::vector<uint8_t> bytes;
        int flush = 0;
    };
    struct Cluster {
        uint32_t id = 0;
        uint32_t buffer_len = 0;
        uint32_t num_buffers = 0;
        int32_t numa_node = 0;
        int handles_out = 0;  // taken and not yet released
        bool destroyed = false;
        int handles_out_at_destroy = 0;
    };

    // Copies, in the order the handles were made; ring() and queue() give the last one of a
    // device (an empty record when there is none).
    std::vector<Ring> rings() const;
    Ring ring(const std::string &device) const;
    std::vector<Queue> queues() const;
    Queue queue(const std::string &device, qxpf::pfring_zc_queue_mode mode) const;
    std::vector<Cluster> clusters() const;
    std::vector<Send> sends() const;
    std::vector<Send> sends(const std::string &device) const;
    int open_rings() const;
    int open_queues() const;
    // Receives blocked right now on a device (rings and queues).
    int blocked(const std::string &device) const;

    // ---- The backend ----

    qxpf::pfring *open(const char *device_name, uint32_t caplen, uint32_t flags) override;
    void close(qxpf::pfring *ring) override;
    int set_application_name(qxpf::pfring *ring, const char *name) override;
    int set_direction(qxpf::pfring *ring, qxpf::packet_direction direction) override;
    int set_socket_mode(qxpf::pfring *ring, qxpf::socket_mode mode) override;
    int set_poll_watermark(qxpf::pfring *ring, uint16_t watermark) override;
    int set_poll_duration(qxpf::pfring *ring, uint32_t duration) override;
    int set_reflector_device(qxpf::pfring *ring, const char *device_name) override;
    int enable_ring(qxpf::pfring *ring) override;
    int recv(qxpf::pfring *ring, unsigned char **buffer, uint32_t buffer_len, qxpf::pfring_pkthdr *hdr,
             uint8_t wait) override;
    int stats(qxpf::pfring *ring, qxpf::pfring_stat *stats) override;
    int breakloop(qxpf::pfring *ring) override;
    int get_num_rx_channels(qxpf::pfring *ring) override;
    int get_card_settings(qxpf::pfring *ring, qxpf::pfring_card_settings *settings) override;

    int zc_numa_get_cpu_node(int cpu) override;
    qxpf::pfring_zc_cluster *zc_create_cluster(uint32_t cluster_id, uint32_t buffer_len, uint32_t metadata_len,
                                               uint32_t num_buffers, int32_t numa_node_id) override;
    void zc_destroy_cluster(qxpf::pfring_zc_cluster *cluster) override;
    qxpf::pfring_zc_pkt_buff *zc_get_packet_handle(qxpf::pfring_zc_cluster *cluster) override;
    void zc_release_packet_handle(qxpf::pfring_zc_cluster *cluster, qxpf::pfring_zc_pkt_buff *handle) override;
    qxpf::pfring_zc_queue *zc_open_device(qxpf::pfring_zc_cluster *cluster, const char *dev,
                                          qxpf::pfring_zc_queue_mode mode, uint32_t flags) override;
    void zc_close_device(qxpf::pfring_zc_queue *queue) override;
    unsigned char *zc_pkt_buff_data(qxpf::pfring_zc_pkt_buff *handle, qxpf::pfring_zc_queue *queue) override;
    int zc_recv_pkt(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_pkt_buff **handle, uint8_t wait) override;
    int zc_send_pkt(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_pkt_buff **handle, uint8_t flush) override;
    void zc_sync_queue(qxpf::pfring_zc_queue *queue, qxpf::pfring_zc_queue_mode mode) override;
    void zc_queue_breakloop(qxpf::pfring_zc_queue *queue) override;

private:
    struct State;
    std::unique_ptr<State> state_;
    qxpf::backend *previous_ = nullptr;
};

}  // namespace qxtest

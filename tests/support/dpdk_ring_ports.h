// The DPDK bridge's two ports over rings, for the programs that link the bridge (its test and its
// load driver): port 0 a ring port with 14 receive rings and 1 transmit ring; port 1 with 1
// receive ring and 28 transmit rings; frames put into and taken from the rings as mbufs of the
// bridge's pool. Header-only: only programs built with DPDK's flags include it.
#pragma once

#include <stdio.h>
#include <string.h>

#include <vector>

#include <rte_bus_vdev.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>

#include "frames.h"

namespace qxtest::dpdk {

inline constexpr unsigned kWorkers = 14;
inline constexpr unsigned kRingSize = 2048;
// Port 0: 14 receive rings and 1 transmit ring; port 1: 1 receive ring and 28 transmit rings.
// Single producer and consumer: a transmit ring used by two threads at once loses frames.
struct RingPorts {
    rte_ring *rx0[kWorkers] = {};
    rte_ring *tx0[1] = {};
    rte_ring *rx1[1] = {};
    rte_ring *tx1[2 * kWorkers] = {};
};
inline RingPorts g_ports;

inline rte_ring *make_ring(const char *what, unsigned i)
{
    char name[RTE_RING_NAMESIZE];
    snprintf(name, sizeof(name), "qx%s%u", what, i);
    return rte_ring_create(name, kRingSize, rte_socket_id(), RING_F_SP_ENQ | RING_F_SC_DEQ);
}

// Port 1 needs 28 transmit queues, the ring driver has room for 16 a port (more overrun its
// tables): port 1 is a null device without receive, whose fast path is pointed at the rings
// once the bridge has started it, before any frame flows.
inline void *g_port1_rx[1];
inline void *g_port1_tx[2 * kWorkers];

// The return worker may read the null device's queue and then this function: such a call
// receives nothing.
inline uint16_t ring_rx(void *ring, rte_mbuf **bufs, uint16_t n)
{
    if (ring != g_port1_rx[0])
        return 0;
    return static_cast<uint16_t>(
        rte_ring_dequeue_burst(static_cast<rte_ring *>(ring), reinterpret_cast<void **>(bufs), n, nullptr));
}

inline uint16_t ring_tx(void *ring, rte_mbuf **bufs, uint16_t n)
{
    return static_cast<uint16_t>(
        rte_ring_enqueue_burst(static_cast<rte_ring *>(ring), reinterpret_cast<void **>(bufs), n, nullptr));
}

inline void route_port1_to_rings()
{
    struct rte_eth_fp_ops *ops = &rte_eth_fp_ops[1];
    g_port1_rx[0] = g_ports.rx1[0];
    for (unsigned q = 0; q < 2 * kWorkers; q++)
        g_port1_tx[q] = g_ports.tx1[q];
    // Nothing is sent on port 1 yet. The return worker polls it: the null receive looks at no
    // queue, and this receive takes only from the ring.
    ops->txq.data = g_port1_tx;
    ops->tx_pkt_burst = ring_tx;
    __atomic_store_n(&ops->rxq.data, static_cast<void **>(g_port1_rx), __ATOMIC_RELEASE);
    __atomic_store_n(&ops->rx_pkt_burst, static_cast<eth_rx_burst_t>(ring_rx), __ATOMIC_RELEASE);
}

inline int make_ring_ports()
{
    for (unsigned i = 0; i < kWorkers; i++)
        if ((g_ports.rx0[i] = make_ring("p0rx", i)) == nullptr)
            return -1;
    for (unsigned i = 0; i < 2 * kWorkers; i++)
        if ((g_ports.tx1[i] = make_ring("p1tx", i)) == nullptr)
            return -1;
    g_ports.tx0[0] = make_ring("p0tx", 0);
    g_ports.rx1[0] = make_ring("p1rx", 0);
    if (g_ports.tx0[0] == nullptr || g_ports.rx1[0] == nullptr)
        return -1;
    if (rte_eth_from_rings("qxring0", g_ports.rx0, kWorkers, g_ports.tx0, 1, rte_socket_id()) != 0)
        return -1;
    uint16_t port = 0;
    if (rte_vdev_init("net_null_qx1", "no-rx=1") != 0 || rte_eth_dev_get_port_by_name("net_null_qx1", &port) != 0)
        return -1;
    return port == 1 ? 0 : -1;
}

inline bool inject(rte_ring *ring, const frames::Bytes &frame)
{
    rte_mbuf *m = rte_pktmbuf_alloc(rte_mempool_lookup("MBUF_POOL"));
    if (m == nullptr)
        return false;
    char *at = rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size()));
    if (at != nullptr)
        memcpy(at, frame.data(), frame.size());
    if (at == nullptr || rte_ring_enqueue(ring, m) != 0) {
        rte_pktmbuf_free(m);
        return false;
    }
    return true;
}

// Moves what a transmit ring holds into out, freeing the mbufs.
inline void take(rte_ring *ring, std::vector<frames::Bytes> *out)
{
    void *objs[64];
    unsigned n;
    while ((n = rte_ring_dequeue_burst(ring, objs, 64, nullptr)) > 0) {
        for (unsigned i = 0; i < n; i++) {
            auto *m = static_cast<rte_mbuf *>(objs[i]);
            const auto *d = rte_pktmbuf_mtod(m, const uint8_t *);
            out->emplace_back(d, d + rte_pktmbuf_data_len(m));
            rte_pktmbuf_free(m);
        }
    }
}

}  // namespace qxtest::dpdk

// Load driver of the DPDK bridge: what one tracking worker forwards per second, tracker on and no
// decisions (no policy processor, no patterns). The bridge runs over ring ports; 2000 frames of
// 2000 TCP flows (established, 64 bytes on the wire) circulate from port 1's transmit ring 0 back
// into port 0's receive ring 0, so the driver neither allocates nor copies. Worker 0 (lcore 1)
// has CPU 1 to itself, the driver CPU 0; the other 14 workers spin on CPUs 2-3.
//   dpdk_bridge_load [seconds]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "config.h"
#include "dpdk.h"
#include "dpdk_ring_ports.h"
#include "frames.h"

namespace {

using namespace qxtest::dpdk;
namespace fr = qxtest::frames;

constexpr unsigned kFlows = 2000;  // within one receive ring

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    dpdk_test_hooks hooks;
    hooks.mbufs = 16383;
    hooks.eal_args = "--no-huge --no-pci --no-shconf -m 256 --lcores=0@0,1@1,(2-30)@(2-3) --no-telemetry";
    hooks.make_ports = make_ring_ports;
    dpdk_set_test_hooks(&hooks);
    configuration *store = config_configuration_create();
    config_configuration_add_line(store, "dpdk_enabled 1");
    dpdk_config_initialize(1, store, nullptr, nullptr);
    route_port1_to_rings();

    for (unsigned i = 0; i < kFlows; i++) {
        fr::Ip4 ip;
        ip.src = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ip.dst = "10.2.0.1";
        fr::Bytes frame = fr::ether(0x0800, fr::ipv4(6, fr::tcp(static_cast<uint16_t>(1024 + i), 443, fr::kAck,
                                                                 fr::Bytes(6, 'x'), 1000, 5000), ip));
        frame.resize(60);
        if (!inject(g_ports.rx0[0], frame)) {
            fprintf(stderr, "cannot place frame %u\n", i);
            return 1;
        }
    }

    void *objs[64];
    unsigned long long forwarded = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const unsigned n = rte_ring_dequeue_burst(g_ports.tx1[0], objs, 64, nullptr);
        unsigned put = 0;
        while (put < n)
            put += rte_ring_enqueue_burst(g_ports.rx0[0], objs + put, n - put, nullptr);
        forwarded += n;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dpdk_config_terminate(1, nullptr);
    config_configuration_free(store);
    printf("worker 0: %llu frames in %.2f s: %.3f Mpps\n", forwarded, took,
           static_cast<double>(forwarded) / took / 1e6);
    return 0;
}

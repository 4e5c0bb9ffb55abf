// The header parser over 1,024 in-memory frames of five kinds (IPv4/TCP, 802.1Q IPv4/UDP,
// IPv6/TCP, IPv6/Fragment/UDP, MPLS IPv6/UDP), cycled; alone and with the flow key built.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "../tests/support/frames.h"
#include "protocol_parse.h"
#include "tuple.h"

namespace {

using namespace qxtest::frames;

// Since n stays below 1024, the uint16_t neither wraps nor repeats a source port: the first three
// kinds use 1024 + n (n = 5 gives 1029), the last two plain n (n = 8 gives 8).
std::vector<Bytes> make_frames()
{
    const Bytes payload = bytes("GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n");
    std::vector<Bytes> frames;
    for (uint16_t n = 0; frames.size() < 1024; n++) {
        // Two label stack entries, labels 16 and 17, both with TTL 64; only the second has the
        // bottom-of-stack bit (the low bit of 0x11), so the IPv6 header must follow it directly.
        Bytes mpls = {0x00, 0x01, 0x00, 0x40, 0x00, 0x01, 0x11, 0x40};
        switch (n % 5) {
        case 0:
            frames.push_back(ether(0x0800, ipv4(6, tcp(static_cast<uint16_t>(1024 + n), 80, kAck, payload))));
            break;
        case 1:
            frames.push_back(vlan(10, 3, 0x0800, ipv4(17, udp(static_cast<uint16_t>(1024 + n), 53, payload))));
            break;
        case 2:
            frames.push_back(ether(0x86dd, ipv6(6, tcp(static_cast<uint16_t>(1024 + n), 443, kAck, payload))));
            break;
        case 3:
            frames.push_back(ether(0x86dd, ipv6(44, ipv6_fragment(17, 0, true, udp(static_cast<uint16_t>(n), 53, payload)))));
            break;
        default:
            frames.push_back(ether(0x8847, join(mpls, ipv6(17, udp(static_cast<uint16_t>(n), 53, payload)))));
            break;
        }
    }
    return frames;
}

// Built during static initialization, so no frame is constructed inside a timed loop.
const std::vector<Bytes> frames = make_frames();

void BM_ParseHeaders(benchmark::State &state)
{
    size_t i = 0, found = 0;
    for (auto _ : state) {
        // The mask replaces a modulo and works only while the frame count is 1024, a power of two:
        // i = 1024 gives frame 0 again.
        const Bytes &f = frames[i++ & 1023];
        network_headers h;
        // Cleared for every frame so nothing from the previous one carries over; the timing
        // includes this cost.
        memset(&h, 0, sizeof(h));
        found += protocol_parse_network_headers(f.data(), static_cast<uint32_t>(f.size()), &h, 0) == 0;
        benchmark::DoNotOptimize(h);
    }
    // One failed parse in the whole run is enough to make the sums differ and mark the result as
    // an error.
    if (found != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a frame did not parse");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHeaders);

void BM_ParseHeadersAndKey(benchmark::State &state)
{
    size_t i = 0, keyed = 0;
    for (auto _ : state) {
        const Bytes &f = frames[i++ & 1023];
        network_headers h;
        memset(&h, 0, sizeof(h));
        protocol_parse_network_headers(f.data(), static_cast<uint32_t>(f.size()), &h, 0);
        qx_conntrack_tuple key;
        // Only the key's result is counted here; the parser's own return value is checked in
        // BM_ParseHeaders.
        keyed += flow_create_tuple(&key, &h) == 0;
        benchmark::DoNotOptimize(key);
    }
    if (keyed != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a frame gave no key");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHeadersAndKey);

}  // namespace

BENCHMARK_MAIN();

// Crafted frames through the flow library's per-packet path: header parse, flow key and flow
// tracking into a small copy-mode table kept across inputs (so recycling and budgets are reached).
// The first byte chooses whether the frame starts with the IP header.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "flow.h"
#include "protocol_parse.h"
#include "tuple.h"

namespace {

struct Tracker {
    qx_hash_instance table{};
    qx_flow_instance flow{};
    Tracker()
    {
        if (tuple_hash_init(&table, 16, 0) != 0 || flow_init(&flow, 256, 16, 0, 0) != 0)
            abort();
    }
};

// Where the payload starts, as the tracker finds it; 0 when the frame has none.
size_t payload_offset(const network_headers &h, const unsigned char *frame, size_t len)
{
    size_t at;
    if (h.tcphdr != nullptr) {
        const auto *tcp = reinterpret_cast<const unsigned char *>(h.tcphdr);
        at = static_cast<size_t>(tcp - frame) + (tcp[12] >> 4) * 4u;
    } else if (h.udphdr != nullptr) {
        at = static_cast<size_t>(reinterpret_cast<const unsigned char *>(h.udphdr) - frame) + 8;
    } else {
        return 0;
    }
    return at <= len ? at : 0;
}

Tracker *tracker;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tracker = new Tracker;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int skip_ethernet = data[0] & 1;
    // A buffer of exactly the frame's length, so any read past it is seen.
    const size_t len = size - 1;
    auto *frame = static_cast<unsigned char *>(malloc(len ? len : 1));
    memcpy(frame, data + 1, len);
    network_headers h;
    memset(&h, 0, sizeof(h));
    protocol_parse_network_headers(frame, static_cast<uint32_t>(len), &h, skip_ethernet);
    qx_conntrack_tuple key;
    const size_t payload = payload_offset(h, frame, len);
    if (flow_create_tuple(&key, &h) == 0 && payload != 0) {
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(len - payload);
        const pcap_skb skb = {&header, frame + payload, 0, 0, 0};
        qx_hash_item *entry = nullptr;
        flow_track_packet(&tracker->flow, &tracker->table, &skb, &key, nullptr, &entry);
        if (entry != nullptr)
            hash_entry_put(entry);
    }
    free(frame);
    return 0;
}

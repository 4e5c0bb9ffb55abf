// A captured frame through the network processor's queueing: header parse, the encapsulation
// strip, the dispatch hash, the cut to the slot size and the copy into a worker ring (no worker
// runs, no tracker). The first byte picks 1 to 8 workers and the strip, the next two the slot
// size; the rest is the frame, in a buffer of its exact size, and every ring slot has its exact
// size too, so a read or write past either shows under ASan. The queued copy must be the frame
// (or the frame it carries) cut to the slot size, in exactly one ring.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "networkprocessor.h"
#include "protocol_parse.h"
#include "ringbuffer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

namespace {

// An instance with `threads` rings of two slots and no worker threads: what the producer side
// sees. Freed by networkprocessor_terminate like any instance.
networkprocessor *make_instance(int threads, int sandvine, int64_t slot_size)
{
    auto *np = new networkprocessor;
    rwl_init(&np->networkprocessor_threads_lock);
    np->networkprocessor_threads = threads;
    np->sandvine_udp_encap = sandvine;
    np->networkprocessor_ringbuffer_size = slot_size;
    np->networkprocessor_thread_data = new networkprocessor_thread_data *[static_cast<size_t>(threads)]();
    for (int t = 0; t < threads; t++) {
        void *mem = calloc(1, sizeof(networkprocessor_thread_data));
        auto *td = new (mem) networkprocessor_thread_data();
        td->np = np;
        td->threadno = t + 1;
        // No signal: reading an empty ring returns at once.
        td->ring = ringbuffer_create(2, sizeof(networkprocessor_packet) + static_cast<size_t>(slot_size), 0);
        np->networkprocessor_thread_data[t] = td;
    }
    return np;
}

void verdict(void *ctx, int, const unsigned char *, int)
{
    ++*static_cast<int *>(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int threads = 1 + (data[0] & 7);
    const int sandvine = (data[0] & 8) ? 1 : 0;
    const int64_t slot_size = (data[1] << 8 | data[2]) % 9200;
    std::vector<unsigned char> copy(data + 3, data + size);
    const size_t len = copy.size();
    // An exact-size heap buffer (the vector's may be larger than its size).
    unsigned char *frame = static_cast<unsigned char *>(malloc(len ? len : 1));
    if (len)
        memcpy(frame, copy.data(), len);

    // Where the queued bytes must come from.
    size_t offset = 0;
    if (sandvine) {
        network_headers hdrs{};
        protocol_parse_network_headers(frame, static_cast<uint32_t>(len), &hdrs, 0);
        if (hdrs.udphdr != nullptr)
            offset = static_cast<size_t>(reinterpret_cast<const unsigned char *>(hdrs.udphdr) - frame) + 8;
    }

    networkprocessor *np = make_instance(threads, sandvine, slot_size);
    int verdicts = 0;
    const int rc = networkprocessor_process_packet(np, NETWORKPROCESSOR_DATALAYER_ETHERNET, frame,
                                                   static_cast<int>(len), verdict, &verdicts);
    int queued = 0;
    for (int t = 0; t < threads; t++) {
        ringbuffer *ring = np->networkprocessor_thread_data[t]->ring;
        auto *slot = static_cast<networkprocessor_packet *>(ringbuffer_read_address(ring));
        if (slot == nullptr)
            continue;
        queued++;
        const size_t want = len - offset < static_cast<size_t>(slot_size) ? len - offset : static_cast<size_t>(slot_size);
        if (slot->fake_pcap_header.caplen != want || slot->fake_pcap_header.len != want ||
            slot->packet != slot->buffer || slot->cb != verdict || slot->cb_ctx != &verdicts)
            abort();
        if (want && memcmp(slot->buffer, frame + offset, want) != 0)
            abort();
        ringbuffer_read_advance(ring);
    }
    // Queued once, or (an encapsulated frame whose inner part does not parse) not at all; no
    // verdict either way, since the ring had room.
    if (verdicts != 0 || (rc == NETWORKPROCESSOR_QUEUED ? queued != 1 : (rc != NETWORKPROCESSOR_NO_INNER || queued)))
        abort();
    if (rc == NETWORKPROCESSOR_NO_INNER && (!sandvine || offset == 0))
        abort();
    networkprocessor_terminate(np);
    free(frame);
    return 0;
}

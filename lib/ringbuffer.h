// Single-producer, single-consumer ring of fixed-size records built in place: the producer fills
// the slot at the write position and publishes it, the consumer reads the slot at the read
// position and frees it. A full ring refuses the record and counts it; the producer never waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One slot: the published flag, then the payload. The flag is the slots' only synchronisation:
// set by the producer with a release store after filling the payload, cleared by the consumer
// with a release store after it is done; both sides load it with acquire.
struct ring_element {
    std::atomic<int> used;
    alignas(std::max_align_t) unsigned char buffer[];
};

struct ringbuffer {
    ring_element **address;                 // `buckets` slots, each allocated separately
    uint64_t buckets;                       // a power of two, at least 2
    std::atomic<uint64_t> write_bucket;     // written by the producer only
    std::atomic<uint64_t> read_bucket;      // written by the consumer only
    std::atomic<uint64_t> dropped;          // written by the producer only
    unsigned int signal;                    // non-zero: the consumer may sleep on `cond`
    std::condition_variable cond;
    std::mutex cond_lock;                   // guards the sleep and the wake-up, not the slots
    // A broadcast that found no sleeper is kept until the consumer's next sleep, so a stop request
    // made just before the consumer goes to sleep is not lost. Guarded by `cond_lock`.
    bool wake_pending;
    // Raised by the consumer under `cond_lock` before its last look at the slot and kept while it
    // sleeps: a producer that finds it down publishes without the lock and without a wake-up.
    std::atomic<bool> sleeping;
};

// A ring of `buckets` zeroed slots with room for `size` payload bytes each. NULL when an
// allocation fails or `buckets` is not a power of two of at least 2.
ringbuffer *ringbuffer_create(uint64_t buckets, size_t size, unsigned int signal);
// NULL is ignored.
void ringbuffer_free(ringbuffer *ring);

// Producer side: the payload to fill, then 0 when published or 1 when the ring was full (the
// record is dropped and counted; the next write_address gives the same slot again).
void *ringbuffer_write_address(ringbuffer *ring);
int ringbuffer_write_advance(ringbuffer *ring);
// Producer side: true while the next write_advance would refuse the record.
bool ringbuffer_full(ringbuffer *ring);
// Producer side: true when the consumer sleeps and has freed every record published so far, so
// that none is being handled. Until the producer's next write_advance the consumer then touches
// nothing but the empty slot it waits on: the producer may do the consumer's work itself, on the
// consumer's own state, which the acquire here and the release of the next publish hand back and
// forth as a record would.
bool ringbuffer_consumer_idle(ringbuffer *ring);

// Consumer side: the published payload at the read position or NULL (in signal mode after at most
// one sleep); read_advance frees that slot once the record has been handled.
void *ringbuffer_read_address(ringbuffer *ring);
void ringbuffer_read_advance(ringbuffer *ring);

// Wakes a consumer sleeping in ringbuffer_read_address (its call then returns NULL). Any thread.
void ringbuffer_broadcast(ringbuffer *ring);

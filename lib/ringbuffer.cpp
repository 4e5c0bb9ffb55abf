// Single-producer, single-consumer ring buffer. Slots are allocated once at creation; publishing
// and reading allocate nothing and, outside signal mode, take no lock.
#include "ringbuffer.h"

#include "qxlog.h"

#include <cstdlib>
#include <new>

static bool ringbuffer_buckets_valid(uint64_t buckets)
{
    // Indexes wrap by masking; a single slot would hand the consumer's slot back to the producer.
    return buckets >= 2 && (buckets & (buckets - 1)) == 0;
}

static void ringbuffer_free_slots(ring_element **address, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        if (address[i] != nullptr) {
            address[i]->~ring_element();
            free(address[i]);
        }
    }
    free(address);
}

ringbuffer *ringbuffer_create(uint64_t buckets, size_t size, unsigned int signal)
{
    if (!ringbuffer_buckets_valid(buckets) || buckets > SIZE_MAX / sizeof(ring_element *) ||
        size > SIZE_MAX - sizeof(ring_element))
        return nullptr;

    ringbuffer *ring = new (std::nothrow) ringbuffer();
    if (ring == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    ring->address = static_cast<ring_element **>(calloc(buckets, sizeof(ring_element *)));
    if (ring->address == nullptr) {
        qxlog_memory_error();
        delete ring;
        return nullptr;
    }
    for (uint64_t i = 0; i < buckets; i++) {
        // calloc gives the zeroed payload and alignment for any payload type.
        void *mem = calloc(1, sizeof(ring_element) + size);
        if (mem == nullptr) {
            qxlog_memory_error();
            ringbuffer_free_slots(ring->address, i);
            delete ring;
            return nullptr;
        }
        ring->address[i] = new (mem) ring_element();
        ring->address[i]->used.store(0, std::memory_order_relaxed);
    }
    ring->buckets = buckets;
    ring->write_bucket.store(0, std::memory_order_relaxed);
    ring->read_bucket.store(0, std::memory_order_relaxed);
    ring->dropped.store(0, std::memory_order_relaxed);
    ring->signal = signal;
    ring->wake_pending = false;
    ring->sleeping.store(false, std::memory_order_relaxed);
    return ring;
}

void ringbuffer_free(ringbuffer *ring)
{
    if (ring == nullptr)
        return;
    ringbuffer_free_slots(ring->address, ring->buckets);
    delete ring;
}

void *ringbuffer_write_address(ringbuffer *ring)
{
    return ring->address[ring->write_bucket.load(std::memory_order_relaxed)]->buffer;
}

bool ringbuffer_full(ringbuffer *ring)
{
    const uint64_t next = (ring->write_bucket.load(std::memory_order_relaxed) + 1) & (ring->buckets - 1);
    return ring->address[next]->used.load(std::memory_order_acquire) != 0;
}

bool ringbuffer_consumer_idle(ringbuffer *ring)
{
    if (!ring->sleeping.load(std::memory_order_seq_cst))
        return false;
    // The consumer frees in order: the last published slot freed means every one before it was.
    // Acquire pairs with that free's release, so the consumer's work on them is over.
    const uint64_t last = (ring->write_bucket.load(std::memory_order_relaxed) - 1) & (ring->buckets - 1);
    return ring->address[last]->used.load(std::memory_order_acquire) == 0;
}

int ringbuffer_write_advance(ringbuffer *ring)
{
    uint64_t current = ring->write_bucket.load(std::memory_order_relaxed);
    uint64_t next = (current + 1) & (ring->buckets - 1);

    // Acquire pairs with the consumer's release: its reads of that slot are over before we reuse it.
    if (ring->address[next]->used.load(std::memory_order_acquire) != 0) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    if (!ring->signal) {
        ring->address[current]->used.store(1, std::memory_order_release);
        ring->write_bucket.store(next, std::memory_order_relaxed);
        return 0;
    }
    // Publish, then look for a sleeper; the consumer raises `sleeping`, then looks at the slot.
    // Both pairs are sequentially consistent, so at least one side sees the other's store and the
    // wake-up cannot fall between the consumer's look and its sleep. A consumer that is awake
    // costs the producer no lock.
    ring->address[current]->used.store(1, std::memory_order_seq_cst);
    if (ring->sleeping.load(std::memory_order_seq_cst)) {
        // Taking the lock orders the notification after the wait began (the consumer raises the
        // flag under the lock and holds it until the wait releases it); notifying after releasing
        // it spares the woken consumer a wait for the lock.
        { std::lock_guard<std::mutex> guard(ring->cond_lock); }
        ring->cond.notify_one();
    }
    ring->write_bucket.store(next, std::memory_order_relaxed);
    return 0;
}

void *ringbuffer_read_address(ringbuffer *ring)
{
    ring_element *slot = ring->address[ring->read_bucket.load(std::memory_order_relaxed)];

    if (ring->signal && slot->used.load(std::memory_order_acquire) == 0) {
        std::unique_lock<std::mutex> lock(ring->cond_lock);
        ring->sleeping.store(true, std::memory_order_seq_cst);
        if (slot->used.load(std::memory_order_seq_cst) == 0) {
            // One sleep at most: the caller checks its stop flag between calls.
            if (!ring->wake_pending)
                ring->cond.wait(lock);
            ring->wake_pending = false;
        }
        ring->sleeping.store(false, std::memory_order_relaxed);
    }
    if (slot->used.load(std::memory_order_acquire) == 0)
        return nullptr;
    return slot->buffer;
}

void ringbuffer_read_advance(ringbuffer *ring)
{
    uint64_t current = ring->read_bucket.load(std::memory_order_relaxed);
    // Release: the consumer's use of the payload is complete before the producer may refill it.
    ring->address[current]->used.store(0, std::memory_order_release);
    ring->read_bucket.store((current + 1) & (ring->buckets - 1), std::memory_order_relaxed);
}

void ringbuffer_broadcast(ringbuffer *ring)
{
    std::lock_guard<std::mutex> guard(ring->cond_lock);
    ring->wake_pending = true;
    ring->cond.notify_all();
}

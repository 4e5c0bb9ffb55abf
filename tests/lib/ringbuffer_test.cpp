#include "ringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "process.h"

namespace {

struct RingDeleter {
    void operator()(ringbuffer *ring) const { ringbuffer_free(ring); }
};
using RingPtr = std::unique_ptr<ringbuffer, RingDeleter>;

RingPtr make_ring(uint64_t buckets, size_t size, unsigned int signal)
{
    return RingPtr(ringbuffer_create(buckets, size, signal));
}

// Producer side of one record; returns what write_advance returned.
int put(ringbuffer *ring, uint64_t value)
{
    memcpy(ringbuffer_write_address(ring), &value, sizeof(value));
    return ringbuffer_write_advance(ring);
}

// Consumer side of one record: the value, or false when nothing is published.
bool take(ringbuffer *ring, uint64_t *value)
{
    void *p = ringbuffer_read_address(ring);
    if (p == nullptr)
        return false;
    memcpy(value, p, sizeof(*value));
    ringbuffer_read_advance(ring);
    return true;
}

TEST(RingbufferCreate, BucketsMustBeAPowerOfTwo)
{
    struct Case {
        uint64_t buckets;
        bool ok;
    } cases[] = {
        {0, false}, {1, false}, {3, false}, {6, false}, {1000, false}, {UINT64_MAX, false},
        {2, true},  {4, true},  {1024, true},
    };
    for (const Case &c : cases) {
        RingPtr ring = make_ring(c.buckets, 16, 0);
        EXPECT_EQ(ring != nullptr, c.ok) << c.buckets;
    }
    ringbuffer_free(nullptr);
}

TEST(RingbufferCreate, StartsEmptyWithZeroedAlignedSlots)
{
    for (unsigned int signal : {0u, 1u}) {
        RingPtr ring = make_ring(8, 100, signal);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->buckets, 8u);
        EXPECT_EQ(ring->write_bucket.load(), 0u);
        EXPECT_EQ(ring->read_bucket.load(), 0u);
        EXPECT_EQ(ring->dropped.load(), 0u);
        EXPECT_EQ(ring->signal, signal);
        for (uint64_t i = 0; i < ring->buckets; i++) {
            ring_element *slot = ring->address[i];
            EXPECT_EQ(slot->used.load(), 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot->buffer) % alignof(std::max_align_t), 0u);
            for (size_t b = 0; b < 100; b++)
                ASSERT_EQ(slot->buffer[b], 0) << "slot " << i << " byte " << b;
        }
        EXPECT_EQ(ringbuffer_write_address(ring.get()), ring->address[0]->buffer);
    }
}

TEST(RingbufferCreate, ZeroSizePayload)
{
    RingPtr ring = make_ring(2, 0, 0);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ringbuffer_write_advance(ring.get()), 0);
    EXPECT_NE(ringbuffer_read_address(ring.get()), nullptr);
}

TEST(RingbufferFull, FourSlotRingAcceptsThreeAndCountsTheFourth)
{
    RingPtr ring = make_ring(4, sizeof(uint64_t), 0);
    ASSERT_NE(ring, nullptr);
    for (uint64_t v = 1; v <= 3; v++)
        EXPECT_EQ(put(ring.get(), v), 0) << v;

    void *slot = ringbuffer_write_address(ring.get());
    EXPECT_EQ(put(ring.get(), 4), 1);
    EXPECT_EQ(ring->dropped.load(), 1u);
    EXPECT_EQ(ring->write_bucket.load(), 3u);
    // The refused record's slot is handed out again and stays unpublished.
    EXPECT_EQ(ringbuffer_write_address(ring.get()), slot);
    EXPECT_EQ(ring->address[3]->used.load(), 0);
    EXPECT_EQ(put(ring.get(), 5), 1);
    EXPECT_EQ(ring->dropped.load(), 2u);

    uint64_t v = 0;
    ASSERT_TRUE(take(ring.get(), &v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(put(ring.get(), 6), 0);
    EXPECT_EQ(put(ring.get(), 7), 1);  // full again
    EXPECT_EQ(ring->dropped.load(), 3u);

    for (uint64_t expected : {2u, 3u, 6u}) {
        ASSERT_TRUE(take(ring.get(), &v));
        EXPECT_EQ(v, expected);
    }
    EXPECT_FALSE(take(ring.get(), &v));
}

TEST(RingbufferOrder, RecordsComeOutInPublishOrderAcrossLaps)
{
    struct Case {
        uint64_t buckets;
        int batch;  // records written before reading them back
    } cases[] = {{2, 1}, {4, 1}, {4, 3}, {8, 5}, {8, 7}, {64, 63}};
    for (const Case &c : cases) {
        RingPtr ring = make_ring(c.buckets, sizeof(uint64_t), 0);
        ASSERT_NE(ring, nullptr);
        uint64_t next_in = 0, next_out = 0;
        for (int lap = 0; lap < 20; lap++) {
            for (int i = 0; i < c.batch; i++)
                ASSERT_EQ(put(ring.get(), next_in++), 0) << c.buckets << "/" << c.batch;
            uint64_t v = 0;
            while (take(ring.get(), &v))
                ASSERT_EQ(v, next_out++);
            ASSERT_EQ(next_out, next_in);
        }
        EXPECT_EQ(ring->dropped.load(), 0u);
    }
}

TEST(RingbufferRead, EmptyRingWithoutSignalReturnsNullAtOnce)
{
    RingPtr ring = make_ring(4, 8, 0);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ringbuffer_read_address(ring.get()), nullptr);
    EXPECT_EQ(ringbuffer_read_address(ring.get()), nullptr);
    // Filling a slot without publishing it does not make it readable.
    uint64_t value = 42;
    memcpy(ringbuffer_write_address(ring.get()), &value, sizeof(value));
    EXPECT_EQ(ringbuffer_read_address(ring.get()), nullptr);
}

TEST(RingbufferRead, PublishedRecordIsReadInPlace)
{
    RingPtr ring = make_ring(4, 8, 1);
    ASSERT_NE(ring, nullptr);
    void *slot = ringbuffer_write_address(ring.get());
    ASSERT_EQ(put(ring.get(), 7), 0);
    // Signal mode does not sleep while a record is there.
    EXPECT_EQ(ringbuffer_read_address(ring.get()), slot);
    EXPECT_EQ(ringbuffer_read_address(ring.get()), slot);  // until read_advance
    ringbuffer_read_advance(ring.get());
    EXPECT_EQ(ring->address[0]->used.load(), 0);
}

TEST(RingbufferSignal, BroadcastBeforeSleepIsNotLost)
{
    // A stop request may come just before the consumer sleeps; its next read must not sleep.
    RingPtr ring = make_ring(4, 8, 1);
    ASSERT_NE(ring, nullptr);
    ringbuffer_broadcast(ring.get());
    ringbuffer_broadcast(ring.get());
    EXPECT_EQ(ringbuffer_read_address(ring.get()), nullptr);
    ASSERT_EQ(put(ring.get(), 3), 0);
    uint64_t v = 0;
    ASSERT_TRUE(take(ring.get(), &v));
    EXPECT_EQ(v, 3u);
}

TEST(RingbufferSignal, ThreadSleepingConsumerWakesForTheRecord)
{
    for (int round = 0; round < 200; round++) {
        RingPtr ring = make_ring(4, sizeof(uint64_t), 1);
        ASSERT_NE(ring, nullptr);
        uint64_t got = 0;
        std::thread consumer([&] {
            while (!take(ring.get(), &got)) {
            }
        });
        ASSERT_EQ(put(ring.get(), 1000 + round), 0);
        consumer.join();
        EXPECT_EQ(got, static_cast<uint64_t>(1000 + round));
    }
}

TEST(RingbufferSignal, ThreadBroadcastStopsTheConsumer)
{
    for (int round = 0; round < 200; round++) {
        RingPtr ring = make_ring(4, sizeof(uint64_t), 1);
        ASSERT_NE(ring, nullptr);
        std::atomic<bool> stop{false};
        std::thread consumer([&] {
            uint64_t v;
            while (!stop.load())
                take(ring.get(), &v);
        });
        stop.store(true);
        ringbuffer_broadcast(ring.get());
        consumer.join();  // hangs if the wake-up were lost
    }
}

// One side's progress through a two-thread ring (records published, or slots freed), for the
// other side to sleep on. A mutex and condition variable rather than yields or std::atomic::wait
// (which yields before it sleeps): on a machine whose cores are all busy a yield hands the core
// to another process for a whole time slice.
class Progress {
public:
    uint64_t load()
    {
        std::lock_guard<std::mutex> guard(m_);
        return count_;
    }
    void advance()
    {
        {
            std::lock_guard<std::mutex> guard(m_);
            count_++;
        }
        cv_.notify_one();
    }
    void wait_past(uint64_t seen)
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return count_ != seen; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
};

// The producer retries a refused record, so every value must arrive once and in order. Each side
// reads the other's progress before it looks at the ring, so a move made after the look ends its
// sleep.
TEST(RingbufferStress, TwoThreadsKeepOrder)
{
    const uint64_t records = 200000;
    struct Case {
        uint64_t buckets;
        unsigned int signal;
    } cases[] = {{2, 0}, {64, 0}, {2, 1}, {64, 1}};
    for (const Case &c : cases) {
        RingPtr ring = make_ring(c.buckets, sizeof(uint64_t) * 4, c.signal);
        ASSERT_NE(ring, nullptr);
        uint64_t refused = 0;
        Progress published;
        Progress freed;
        std::thread producer([&] {
            for (uint64_t v = 0; v < records; v++) {
                uint64_t *slot = static_cast<uint64_t *>(ringbuffer_write_address(ring.get()));
                for (int i = 0; i < 4; i++)
                    slot[i] = v * 4 + i;
                for (;;) {
                    uint64_t freed_before = freed.load();
                    if (ringbuffer_write_advance(ring.get()) == 0)
                        break;
                    refused++;
                    freed.wait_past(freed_before);
                }
                published.advance();
            }
        });
        uint64_t expected = 0;
        bool in_order = true;
        while (expected < records) {
            uint64_t published_before = published.load();
            const uint64_t *slot = static_cast<const uint64_t *>(ringbuffer_read_address(ring.get()));
            if (slot == nullptr) {
                published.wait_past(published_before);
                continue;
            }
            for (int i = 0; i < 4; i++)
                in_order = in_order && slot[i] == expected * 4 + i;
            ringbuffer_read_advance(ring.get());
            expected++;
            freed.advance();
        }
        producer.join();
        EXPECT_TRUE(in_order) << c.buckets << "/" << c.signal;
        EXPECT_EQ(ring->dropped.load(), refused);
        EXPECT_EQ(ring->read_bucket.load(), ring->write_bucket.load());
    }
}

// Without retries the producer drops what does not fit: what arrives is in order, and arrivals
// plus drops account for every record.
TEST(RingbufferStress, TwoThreadsCountDrops)
{
    const uint64_t records = 200000;
    RingPtr ring = make_ring(8, sizeof(uint64_t), 0);
    ASSERT_NE(ring, nullptr);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t v = 0; v < records; v++)
            put(ring.get(), v);
        done.store(true);
    });
    uint64_t received = 0;
    uint64_t last = 0;
    bool increasing = true;
    for (;;) {
        bool finished = done.load();
        uint64_t v;
        if (!take(ring.get(), &v)) {
            if (finished)
                break;
            continue;
        }
        increasing = increasing && (received == 0 || v > last);
        last = v;
        received++;
    }
    producer.join();
    EXPECT_TRUE(increasing);
    EXPECT_EQ(received + ring->dropped.load(), records);
}

// A consumer's sleep, waited for by its flag.
bool wait_asleep(ringbuffer *ring)
{
    return qxtest::wait_until([ring] { return ring->sleeping.load(); });
}

TEST(RingbufferIdle, ThreadConsumerIsIdleOnlyAsleepWithEveryRecordFreed)
{
    RingPtr ring = make_ring(4, sizeof(uint64_t), 1);
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ringbuffer_consumer_idle(ring.get())) << "a consumer that has not slept yet may be about to read";
    // The consumer holds each record until it is let go, then frees it and counts it.
    Progress released, taken;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load()) {
            if (ringbuffer_read_address(ring.get()) == nullptr)
                continue;
            released.wait_past(taken.load());
            ringbuffer_read_advance(ring.get());
            taken.advance();
        }
    });
    ASSERT_TRUE(wait_asleep(ring.get()));
    EXPECT_TRUE(ringbuffer_consumer_idle(ring.get()));
    for (uint64_t round = 1; round <= 20; round++) {
        ASSERT_EQ(put(ring.get(), round), 0);
        // Not yet woken, or holding the record: either way not idle.
        EXPECT_FALSE(ringbuffer_consumer_idle(ring.get())) << round;
        released.advance();
        while (taken.load() != round)
            taken.wait_past(round - 1);
        ASSERT_TRUE(wait_asleep(ring.get()));
        EXPECT_TRUE(ringbuffer_consumer_idle(ring.get())) << round;
    }
    stop.store(true);
    ringbuffer_broadcast(ring.get());
    consumer.join();
}

// The producer does the work of records itself whenever the consumer is idle, on the consumer's
// own unguarded state, and publishes the rest: every record is handled once and in order, and the
// thread sanitizer sees the state handed back and forth through the ring.
TEST(RingbufferStress, ThreadProducerDoesTheIdleConsumersWork)
{
    const uint64_t records = 20000;
    RingPtr ring = make_ring(8, sizeof(uint64_t), 1);
    ASSERT_NE(ring, nullptr);
    std::vector<uint64_t> handled;  // the consumer's state: no lock of its own
    handled.reserve(records);
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load()) {
            void *p = ringbuffer_read_address(ring.get());
            if (p == nullptr)
                continue;
            uint64_t v;
            memcpy(&v, p, sizeof(v));
            handled.push_back(v);
            ringbuffer_read_advance(ring.get());
        }
    });
    uint64_t here = 0, published = 0;
    for (uint64_t v = 0; v < records; v++) {
        // Runs of records that are only published, and runs that begin once the consumer sleeps
        // and are done here while it stays idle, so that both ways are taken.
        const bool may_do_here = (v / 500) % 2 == 1;
        if (may_do_here && v % 500 == 0) {
            ASSERT_TRUE(wait_asleep(ring.get()));
        }
        if (may_do_here && ringbuffer_consumer_idle(ring.get())) {
            handled.push_back(v);
            here++;
            continue;
        }
        while (put(ring.get(), v) != 0) {
        }
        published++;
    }
    while (!ringbuffer_consumer_idle(ring.get())) {
        ASSERT_TRUE(wait_asleep(ring.get()));
    }
    stop.store(true);
    ringbuffer_broadcast(ring.get());
    consumer.join();
    ASSERT_EQ(handled.size(), records);
    for (uint64_t v = 0; v < records; v++)
        ASSERT_EQ(handled[v], v);
    EXPECT_GT(here, 0u);
    EXPECT_GT(published, 0u);
}

}  // namespace

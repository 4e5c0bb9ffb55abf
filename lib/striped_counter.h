// Counters that many threads bump on every request: each thread adds into a row of its own (the
// row of its thread slot), so threads on different cores never write the same cache line; a
// reader sums the rows. A block keeps several counters side by side in each row, so a request
// that bumps a few of them touches one line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "thread_slot.h"

#define STRIPED_SLOTS THREAD_SLOTS

// The slot the calling thread adds into (its thread slot).
inline unsigned striped_slot(void) { return thread_slot(); }

// `width` counters per row, one row per stripe. Row 0 lives in the owner (striped_counters); the
// others are allocated when a thread of their stripe first counts, so a block costs only the rows
// of the stripes that counted in it. A wide block may keep fewer stripes than there are slots
// (threads of slots s and s + stripes then share a row) to bound its memory. When a row cannot be
// allocated its thread adds into row 0: the sums stay right, only that thread shares a line.
class striped_block {
public:
    striped_block(const striped_block &) = delete;
    striped_block &operator=(const striped_block &) = delete;

    void add(size_t i, uint64_t v) { row(striped_slot() & stripe_mask_)[i].fetch_add(v, std::memory_order_relaxed); }
    uint64_t sum(size_t i) const;
    // Makes the sum v. Not atomic against adds made meanwhile (resets, tests).
    void set(size_t i, uint64_t v);
    // Bytes of the rows allocated so far, row 0 included.
    size_t bytes() const;
    size_t width() const { return width_; }

protected:
    // stripes: a power of two, at most STRIPED_SLOTS.
    constexpr striped_block(std::atomic<uint64_t> *first, size_t width, unsigned stripes)
        : first_(first), width_(width), stripe_mask_(stripes - 1)
    {
    }
    ~striped_block();

private:
    std::atomic<uint64_t> *row(unsigned slot)
    {
        if (slot == 0)
            return first_;
        std::atomic<uint64_t> *r = more_[slot - 1].load(std::memory_order_acquire);
        return r != nullptr ? r : row_make(slot);
    }
    std::atomic<uint64_t> *row_make(unsigned slot);
    size_t row_bytes() const;

    std::atomic<uint64_t> *const first_;
    const size_t width_;
    const unsigned stripe_mask_;
    std::atomic<std::atomic<uint64_t> *> more_[STRIPED_SLOTS - 1] = {};
};

// A block of N counters whose row 0 is part of the object (line-aligned, padded to whole lines).
template <size_t N, unsigned STRIPES = STRIPED_SLOTS>
class striped_counters : public striped_block {
    static_assert(STRIPES > 0 && STRIPES <= STRIPED_SLOTS && (STRIPES & (STRIPES - 1)) == 0);

public:
    constexpr striped_counters() : striped_block(first_row_.v, N, STRIPES) {}

private:
    struct alignas(64) first_row {
        std::atomic<uint64_t> v[N] = {};
    };
    first_row first_row_;
};

// One counter of a block, read and written as a std::atomic<uint64_t> would be (load, fetch_add,
// store, conversion). A copy names the same counter; assigning a number sets the counter.
class striped_counter {
public:
    constexpr striped_counter(striped_block *block, size_t index) : block_(block), index_(index) {}
    striped_counter(const striped_counter &) = default;

    uint64_t load(std::memory_order = std::memory_order_relaxed) const { return block_->sum(index_); }
    operator uint64_t() const { return load(); }
    void fetch_add(uint64_t v, std::memory_order = std::memory_order_relaxed) const { block_->add(index_, v); }
    void store(uint64_t v, std::memory_order = std::memory_order_relaxed) const { block_->set(index_, v); }
    const striped_counter &operator+=(uint64_t v) const
    {
        fetch_add(v);
        return *this;
    }
    const striped_counter &operator=(uint64_t v) const
    {
        store(v);
        return *this;
    }
    const striped_counter &operator=(const striped_counter &) = delete;

private:
    striped_block *block_;
    size_t index_;
};

// Consecutive counters of a block, indexed as an array of std::atomic<uint64_t> would be.
class striped_array {
public:
    constexpr striped_array(striped_block *block, size_t first) : block_(block), first_(first) {}
    striped_array(const striped_array &) = default;
    striped_array &operator=(const striped_array &) = delete;
    striped_counter operator[](size_t i) const { return striped_counter(block_, first_ + i); }

private:
    striped_block *block_;
    size_t first_;
};

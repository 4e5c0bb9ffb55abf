// Striped counters: the rows of a block.
#include "striped_counter.h"

#include <new>

namespace {

// The unit a row is made of, so that no two slots' rows share a cache line.
struct alignas(64) striped_line {
    std::atomic<uint64_t> v[8];
};
static_assert(sizeof(striped_line) == 64);

size_t striped_lines(size_t width) { return (width + 7) / 8; }

}  // namespace

size_t striped_block::row_bytes() const { return striped_lines(width_) * sizeof(striped_line); }

std::atomic<uint64_t> *striped_block::row_make(unsigned slot)
{
    auto *lines = new (std::nothrow) striped_line[striped_lines(width_)]();
    if (lines == nullptr)
        return first_;
    std::atomic<uint64_t> *r = lines[0].v;
    std::atomic<uint64_t> *none = nullptr;
    // Two threads of one stripe may race to make its row: the loser adds into the winner's.
    if (!more_[slot - 1].compare_exchange_strong(none, r, std::memory_order_acq_rel, std::memory_order_acquire)) {
        delete[] lines;
        return none;
    }
    return r;
}

striped_block::~striped_block()
{
    for (auto &m : more_)
        delete[] reinterpret_cast<striped_line *>(m.load(std::memory_order_relaxed));
}

uint64_t striped_block::sum(size_t i) const
{
    uint64_t total = first_[i].load(std::memory_order_relaxed);
    for (const auto &m : more_) {
        if (const std::atomic<uint64_t> *r = m.load(std::memory_order_acquire))
            total += r[i].load(std::memory_order_relaxed);
    }
    return total;
}

void striped_block::set(size_t i, uint64_t v)
{
    first_[i].store(v, std::memory_order_relaxed);
    for (auto &m : more_) {
        if (std::atomic<uint64_t> *r = m.load(std::memory_order_acquire))
            r[i].store(0, std::memory_order_relaxed);
    }
}

size_t striped_block::bytes() const
{
    size_t total = row_bytes();
    for (const auto &m : more_) {
        if (m.load(std::memory_order_relaxed) != nullptr)
            total += row_bytes();
    }
    return total;
}

// Striped counters: sums stay exact while many threads add and a reader sums, a stored value
// replaces the sum, and a block only pays for the rows of the stripes that counted in it.
#include "striped_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// More threads than slots, so that some threads share a slot (and race to make its row).
constexpr int kThreads = STRIPED_SLOTS + 8;
constexpr uint64_t kAdds = 20000;

TEST(StripedCounter, SumsStayExactWhileThreadsAddAndAReaderSums)
{
    // Wider than a line, so that rows span several lines.
    striped_counters<20> block;
    striped_counter first(&block, 0);
    striped_array rest(&block, 1);
    std::atomic<bool> go{false};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (uint64_t i = 0; i < kAdds; i++) {
                first.fetch_add(1);
                rest[18] += static_cast<uint64_t>(t);
            }
            running.fetch_sub(1);
        });
    }
    // The reader's sums only ever grow and never pass the final totals.
    uint64_t seen = 0, reads = 0;
    bool monotonic = true, bounded = true;
    go.store(true);
    while (running.load() > 0) {
        uint64_t now = first.load();
        monotonic = monotonic && now >= seen;
        bounded = bounded && now <= kAdds * kThreads;
        seen = now;
        reads++;
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(monotonic);
    EXPECT_TRUE(bounded);
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(first.load(), kAdds * kThreads);
    EXPECT_EQ(static_cast<uint64_t>(rest[18]), kAdds * (kThreads - 1) * kThreads / 2);
    for (size_t i = 0; i < 18; i++)
        EXPECT_EQ(rest[i].load(), 0u) << i;
    EXPECT_LE(block.bytes(), STRIPED_SLOTS * 3 * 64u);
}

TEST(StripedCounter, StoreReplacesTheSumOfEveryRow)
{
    striped_counters<3> block;
    striped_counter c(&block, 1);
    // Rows of several slots hold parts of the sum before the store.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] { c += 5; });
    for (std::thread &t : threads)
        t.join();
    c += 2;
    EXPECT_EQ(static_cast<uint64_t>(c), 22u);
    struct Case {
        uint64_t stored;
        uint64_t added;
        uint64_t expected;
    };
    const Case cases[] = {{0, 0, 0}, {0, 3, 3}, {(1ull << 32) + 9, 1, (1ull << 32) + 10}, {7, 0, 7}};
    for (const Case &k : cases) {
        c = k.stored;
        std::thread([&] { c.fetch_add(k.added); }).join();
        EXPECT_EQ(c.load(), k.expected) << k.stored << "+" << k.added;
        EXPECT_EQ(striped_counter(&block, 0).load(), 0u);
        EXPECT_EQ(striped_counter(&block, 2).load(), 0u);
    }
}

// 768 counters: the width of the per-category statistics, with every stripe and with 8.
template <typename Block>
void pays_only_for_rows_that_counted(Block &block, size_t stripes)
{
    const size_t row = 768 * 8;
    EXPECT_EQ(block.bytes(), row);
    const size_t before = block.bytes();
    std::thread([&] { striped_counter(&block, 700).fetch_add(1); }).join();
    EXPECT_LE(block.bytes(), before + row);
    // Alive together, so that they hold every slot and more (a thread that has ended gives its
    // slot back to the next one).
    std::atomic<int> counted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * STRIPED_SLOTS; t++) {
        threads.emplace_back([&] {
            striped_counter(&block, 3).fetch_add(1);
            counted++;
            while (counted.load() < 2 * STRIPED_SLOTS)
                std::this_thread::yield();
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(block.bytes(), stripes * row);
    EXPECT_EQ(striped_counter(&block, 3).load(), 2u * STRIPED_SLOTS);
    EXPECT_EQ(striped_counter(&block, 700).load(), 1u);
}

// A thread that has ended leaves its row to the next one (thread slots are given back).
TEST(StripedCounter, ThreadsOneAfterAnotherReuseOneRow)
{
    // Well beyond the number of slots: every thread finds the one its predecessor gave back, so
    // the block keeps a single row besides its first.
    striped_counters<768, 8> block;
    for (int t = 0; t < 3 * STRIPED_SLOTS; t++)
        std::thread([&] { striped_counter(&block, 5).fetch_add(1); }).join();
    EXPECT_LE(block.bytes(), 2 * 768 * 8u);
    EXPECT_EQ(striped_counter(&block, 5).load(), 3u * STRIPED_SLOTS);
}

TEST(StripedCounter, ABlockPaysOnlyForTheRowsOfStripesThatCounted)
{
    striped_counters<768> every;
    pays_only_for_rows_that_counted(every, STRIPED_SLOTS);
    striped_counters<768, 8> eight;
    pays_only_for_rows_that_counted(eight, 8);
}

}  // namespace

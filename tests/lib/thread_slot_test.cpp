// Thread slots: threads alive together hold different slots, and a thread that has ended gives
// its slot to the next one, however many threads came and went before.
#include "thread_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// The slots of `n` threads alive together (each waits until all have taken theirs).
std::vector<unsigned> slots_of_threads_alive_together(int n)
{
    std::atomic<int> taken{0};
    std::vector<unsigned> slots(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++) {
        threads.emplace_back([&, t] {
            slots[static_cast<size_t>(t)] = thread_slot();
            taken++;
            while (taken.load() < n)
                std::this_thread::yield();
        });
    }
    for (std::thread &t : threads)
        t.join();
    return slots;
}

TEST(ThreadSlot, ThreadsAliveTogetherTakeDistinctSlotsAndEndedOnesGiveThemBack)
{
    // Many threads came and went first: a round robin would now hand out slots that collide.
    for (int t = 0; t < 3 * THREAD_SLOTS + 5; t++)
        std::thread([] { thread_slot(); }).join();
    const std::vector<unsigned> slots = slots_of_threads_alive_together(8);
    std::vector<unsigned> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << ::testing::PrintToString(slots);
    for (unsigned s : slots)
        EXPECT_LT(s, static_cast<unsigned>(THREAD_SLOTS));
    // One after another, each thread takes the slot its predecessor gave back.
    unsigned first = 0, second = 1;
    std::thread([&] { first = thread_slot(); }).join();
    std::thread([&] { second = thread_slot(); }).join();
    EXPECT_EQ(first, second);
}

}  // namespace

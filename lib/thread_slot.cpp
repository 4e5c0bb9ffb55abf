// The threads' slots: the lowest free one, given back at the thread's end.
#include "thread_slot.h"

#include <atomic>

namespace {

std::atomic<bool> thread_slot_held[THREAD_SLOTS];
std::atomic<unsigned> thread_slot_next{0};

struct thread_slot_owner {
    int slot = -1;
    ~thread_slot_owner()
    {
        if (slot >= 0)
            thread_slot_held[slot].store(false, std::memory_order_release);
    }
};

}  // namespace

unsigned thread_slot_take(void)
{
    thread_local thread_slot_owner owner;
    for (unsigned i = 0; i < THREAD_SLOTS; i++) {
        if (!thread_slot_held[i].load(std::memory_order_relaxed) &&
            !thread_slot_held[i].exchange(true, std::memory_order_acquire)) {
            owner.slot = static_cast<int>(i);
            return i;
        }
    }
    // More live threads than slots: they share, round robin.
    return thread_slot_next.fetch_add(1, std::memory_order_relaxed) % THREAD_SLOTS;
}

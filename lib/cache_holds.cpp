// Category cache: the holds of threads on what they read: on main_cache while an operation
// uses it, and the searches counted in flight that writers wait for before they free.
#include <thread>

#include "cache.h"
#include "cache_parts.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

namespace {

// ---- holds on main_cache ---------------------------------------------------------------------

// The number of holds under way, spread over padded stripes so that threads on the hot path do
// not share one line; a thread takes and ends its holds on its own stripe. A hold counts itself
// before it reads the pointer, and cache_kill clears the pointer before it reads the counts (both
// sequentially consistent): a hold that found the old cache is then seen until it ends.
constexpr unsigned cache_use_stripes = 64;
struct alignas(64) cache_use_stripe {
    std::atomic<unsigned long> holds{0};
};
cache_use_stripe cache_use_count[cache_use_stripes];
std::atomic<unsigned> cache_use_next{0};

unsigned cache_use_stripe_mine()
{
    thread_local unsigned mine = cache_use_next.fetch_add(1, relaxed) % cache_use_stripes;
    return mine;
}

}  // namespace

std::atomic_ref<cache *> cache_main_ref() { return std::atomic_ref<cache *>(main_cache); }

// Waits until no hold that may have found the cache main_cache held before it was cleared is left.
void cache_use_drain()
{
    for (cache_use_stripe &s : cache_use_count) {
        while (s.holds.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
}

// Takes a lock that is held for a few microseconds at most, while a sleep and its wake-up cost
// more than that (and may keep others waiting behind the sleeper's own locks): a contended lock
// is watched for a while before the caller queues for it.
int cache_lock_watching(pthread_mutex_t *m)
{
    for (int i = 0; i < 256; i++) {
        if (pthread_mutex_trylock(m) == 0)
            return 0;
#if defined(__x86_64__) || defined(__i386__)
        for (int p = 0; p < 4; p++)
            __builtin_ia32_pause();
#endif
    }
    return pthread_mutex_lock(m);
}

// ---- searches in flight ----------------------------------------------------------------------

// One searching thread's count: odd while it is in a search. Written only by its thread, read by
// writers that wait for searches to move on.
struct alignas(64) cache_search_slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<bool> taken{false};
};

namespace {

cache_search_slot cache_search_slots[CACHE_READER_SLOTS];
// Slots ever taken lie below this: a snapshot need not look further.
std::atomic<unsigned> cache_search_slots_high{0};

constexpr int cache_search_no_slot = -1;
constexpr int cache_search_unasked = -2;

// The calling thread's slot, given back when the thread ends (never inside a search).
struct cache_search_owner {
    int slot = cache_search_unasked;
    ~cache_search_owner()
    {
        if (slot >= 0)
            cache_search_slots[slot].taken.store(false, std::memory_order_release);
    }
};
thread_local cache_search_owner cache_search_mine;

int cache_search_slot_take()
{
    for (unsigned i = 0; i < CACHE_READER_SLOTS; i++) {
        bool free = false;
        if (cache_search_slots[i].taken.load(relaxed) ||
            !cache_search_slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            continue;
        unsigned high = cache_search_slots_high.load(relaxed);
        while (high < i + 1 && !cache_search_slots_high.compare_exchange_weak(high, i + 1, std::memory_order_seq_cst)) {
        }
        return static_cast<int>(i);
    }
    return cache_search_no_slot;
}

}  // namespace

cache_search_hold::cache_search_hold(rwlock_t *lock)
{
    int slot = cache_search_mine.slot;
    if (slot == cache_search_unasked)
        slot = cache_search_mine.slot = cache_search_slot_take();
    if (slot >= 0) {
        slot_ = &cache_search_slots[slot];
        seq_ = slot_->seq.load(relaxed) + 1;
        // Either a writer that frees later sees this count, or this search sees the index
        // without what that writer took out (both sequentially consistent).
        slot_->seq.exchange(seq_, std::memory_order_seq_cst);
        status_ = 0;
    } else {
        lock_ = lock;
        status_ = rwl_readlock(lock);
    }
}

void cache_search_hold::release()
{
    if (slot_ != nullptr) {
        slot_->seq.store(seq_ + 1, std::memory_order_release);
        slot_ = nullptr;
    } else if (lock_ != nullptr) {
        if (status_ == 0)
            rwl_readunlock(lock_);
        lock_ = nullptr;
    }
}


void cache_searches_snapshot(cache_search_snapshot *s)
{
    // After the caller's stores that took things out: a search that this look finds uncounted
    // sees the index as it is now.
    unsigned high = cache_search_slots_high.load(std::memory_order_seq_cst);
    s->n = 0;
    for (unsigned i = 0; i < high; i++) {
        uint64_t seq = cache_search_slots[i].seq.load(std::memory_order_seq_cst);
        if ((seq & 1) != 0) {
            s->busy[s->n].slot = i;
            s->busy[s->n].seq = static_cast<uint32_t>(seq);
            s->n++;
        }
    }
}

bool cache_searches_passed(const cache_search_snapshot *s)
{
    for (unsigned k = 0; k < s->n; k++) {
        uint64_t seq = cache_search_slots[s->busy[k].slot].seq.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(seq) == s->busy[k].seq)
            return false;
    }
    return true;
}

void cache_searches_wait()
{
    cache_search_snapshot s;
    cache_searches_snapshot(&s);
    while (!cache_searches_passed(&s))
        std::this_thread::yield();
}

size_t cache_search_slots_in_use()
{
    size_t n = 0;
    for (const cache_search_slot &slot : cache_search_slots)
        n += slot.taken.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

cache_use::cache_use() : stripe_(cache_use_stripe_mine())
{
    cache_use_count[stripe_].holds.fetch_add(1, std::memory_order_seq_cst);
    c_ = cache_main_ref().load(std::memory_order_seq_cst);
    if (c_ != nullptr && (c_->settings & CACHE_DISABLED) != 0)
        c_ = nullptr;
}

cache_use::~cache_use() { cache_use_count[stripe_].holds.fetch_sub(1, std::memory_order_release); }

// What the category cache's parts (cache.cpp, cache_index.cpp, cache_lists.cpp, cache_hits.cpp,
// cache_holds.cpp, cache_memory.cpp) share with each other; not for other modules (those use
// cache.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache.h"

// Huge pages back the large index tables and the chunks that entries are cut from.
constexpr size_t cache_index_huge_page = static_cast<size_t>(2) << 20;

inline void cache_stat_inc(const striped_counter &counter) { counter.fetch_add(1); }

// ---- thread holds (cache_holds.cpp) ----

std::atomic_ref<cache *> cache_main_ref();
// Waits until no hold that may have found the cache main_cache held before it was cleared is left.
void cache_use_drain();
// Takes a lock that is held for a few microseconds at most, while a sleep and its wake-up cost
// more than that (and may keep others waiting behind the sleeper's own locks): a contended lock
// is watched for a while before the caller queues for it.
int cache_lock_watching(pthread_mutex_t *m);

// A search's hold on what it reads: its slot counted in flight, or, for a thread without a slot,
// its shard's read hold.
class cache_search_hold {
public:
    explicit cache_search_hold(rwlock_t *lock);
    ~cache_search_hold() { release(); }
    cache_search_hold(const cache_search_hold &) = delete;
    cache_search_hold &operator=(const cache_search_hold &) = delete;
    int status() const { return status_; }
    void release();

private:
    struct cache_search_slot *slot_ = nullptr;
    uint64_t seq_ = 0;
    rwlock_t *lock_ = nullptr;
    int status_ = 0;
};

// ---- the index's shards (cache_index.cpp) ----

// Calls release(i) for every shard i of the set.
template <typename Release>
void cache_release_each(cache_shard_mask shards, Release release)
{
    for (size_t i = 0; i < CACHE_SHARDS; i++)
        if ((shards & (1u << i)) != 0)
            release(i);
}

// Takes take(i) for every shard i of the set in shard order (so two takers of overlapping sets
// cannot deadlock); on a failure releases what it took and returns that failure.
template <typename Take, typename Release>
int cache_take_each(cache_shard_mask shards, Take take, Release release)
{
    for (size_t i = 0; i < CACHE_SHARDS; i++) {
        if ((shards & (1u << i)) == 0)
            continue;
        int rc = take(i);
        if (rc != 0) {
            cache_release_each(shards & ((1u << i) - 1), release);
            return rc;
        }
    }
    return 0;
}

// ---- the recency lists (cache_lists.cpp) ----

inline cache_list &cache_list_of(cache *c, const cache_data *e)
{
    return c->tree->shards[cache_shard_set::shard_of(e->hash)].list;
}
// Links an unlinked entry into its list at the place of stamp `s` (its list's lock held);
// `from`, when given, is where the walk for that place may start.
void cache_list_place(cache_list &l, cache_data *e, uint64_t s, cache_data *from = nullptr);
// The move a hit makes, as of stamp `s` (the list's lock held); *placed, when given, is the last
// entry this run placed under this hold, and receives this one.
void cache_list_move(cache *c, cache_list &l, cache_data *e, uint64_t s, cache_data **placed = nullptr);
// Marks `e`, the deepest entry a batch has just placed, where later batches may start looking.
void cache_list_mark(cache_list &l, cache_data *e);
// Adds to the entry's count under its list's lock.
void cache_hits_add_locked(cache_data *e, int n);
void cache_prefetch_neighbours(const cache_data *e);
// Takes a list lock for a batch of moves or an insert.
int cache_list_lock(cache_list &l);

// ---- the hit buffers (cache_hits.cpp) ----

// Applies the calling thread's own buffer, so that what the thread does next comes after its
// hits.
void cache_hits_drain_mine(cache *c);
// Records a hit and its move to the head (inside the search), or with `refresh` the move of an
// in-place refresh; *full tells that the buffer is now full (the caller applies it once it has
// let its shard go). Non-zero when a list lock cannot be taken.
int cache_hit_note(cache *c, cache_data *e, size_t shard, bool refresh, bool *full);
// Takes entries that no search can reach any more (the shard write-held, no list lock): freed
// at once when no buffer holds hits, else left to wait for the buffers that hold hits now.
void cache_retired_wait(cache *c, cache_retired &r, cache_data *chain);

// ---- the entries' memory (cache_memory.cpp) ----

// Adds to the totals; with `bounded` only when the charge stays within the bound.
bool cache_totals_add(cache *c, long entries, long charge, bool bounded);
// Frees retired entries that nothing can reach any more.
void cache_retired_free(cache_data *chain);
// Passes on what the shard's writers took out once no search can reach it (the shard
// write-held, no list lock).
void cache_reclaim(cache *c, cache_shard &sh);
// Frees every entry (index and lists). Every shard write-held, no list lock.
void cache_free_all(cache *c);
// cache_free without the totals, for a caller that has already counted the entry out.
void cache_free_counted(cache *c, cache_data *e);

// Category cache: the threads' hit buffers, which gather the moves that searches make and
// apply them to the recency lists in batches.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "cache.h"
#include "cache_parts.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

namespace {

// ---- the threads' hit buffers ---------------------------------------------------------------

constexpr int cache_hit_batch = CACHE_HIT_BATCH;
// The buffer's map of places: four slots per place keeps probes short.
constexpr int cache_hit_where_bits = 12;
constexpr size_t cache_hit_where = size_t{1} << cache_hit_where_bits;
static_assert(cache_hit_where >= 4 * cache_hit_batch && cache_hit_batch < 0xffff);

// One thread's recorded moves to the list head, oldest first, each entry at most once (only its
// last move counts for the order; the place of an earlier one is left null). `lock` is taken by
// the owner for each hit and by drains; a buffer whose thread has ended stays registered until a
// drain has applied what it holds. An entry named here is not freed before the buffer's turn
// has moved on (cache_retired).
struct cache_hit_buffer {
    std::mutex lock;
    int count = 0;
    // Of the live slots of `where`; the buffer moves on to the next one as it empties.
    uint32_t generation = 1;
    bool orphaned = false;
    cache_hit_buffer *next = nullptr;
    uint64_t serial = 0;  // never reused, so a writer's record of it cannot name another buffer
    // Applies so far: raised (under `lock`) once an apply has done with every entry it named.
    std::atomic<uint64_t> turn{0};
    cache_data *hits[cache_hit_batch];
    // The shard of hits[i], from the search's hash: grouping the moves by shard reads nothing of
    // the entries, whose lines are fetched while other lists' moves are made.
    uint8_t shards[cache_hit_batch];
    // Hits on hits[i] not yet in the entry's count: the one that recorded it and its repeats.
    int counts[cache_hit_batch];
    // Where each entry the buffer names has its place in hits: open addressing on the entry's
    // address, a slot live only while it carries the current generation (generation << 16 |
    // place + 1), so that emptying the buffer needs no clearing. Finding a repeat costs a probe or
    // two instead of a walk over the buffer, and reads nothing of the entry, whose line the
    // other threads' hits keep writing.
    uint32_t where[cache_hit_where] = {};
};

// The slot of `where` that holds the entry's place or, when the buffer does not name it, the
// free one where its place goes; the place, or -1.
int cache_hit_find(const cache_hit_buffer *b, const cache_data *e, size_t *slot)
{
    const uint64_t line = reinterpret_cast<uintptr_t>(e) >> 6;
    size_t at = static_cast<size_t>((line * 0x9e3779b97f4a7c15ULL) >> (64 - cache_hit_where_bits));
    for (;; at = (at + 1) & (cache_hit_where - 1)) {
        const uint32_t w = b->where[at];
        if ((w >> 16) != b->generation) {
            *slot = at;
            return -1;
        }
        const int place = static_cast<int>(w & 0xffff) - 1;
        if (b->hits[place] == e) {
            *slot = at;
            return place;
        }
    }
}

// Empties the buffer (its hits applied): every slot of `where` goes stale with the generation.
void cache_hit_reset(cache_hit_buffer *b)
{
    b->count = 0;
    b->turn.store(b->turn.load(relaxed) + 1, std::memory_order_release);
    if (++b->generation > 0xffff) {
        memset(b->where, 0, sizeof b->where);
        b->generation = 1;
    }
}

// The registry of every thread's buffer; it outlives caches (cache_kill empties the buffers).
std::mutex cache_hit_registry_lock;
cache_hit_buffer *cache_hit_registry = nullptr;
uint64_t cache_hit_serials = 0;  // under the registry lock

struct cache_hit_owner {
    cache_hit_buffer *buffer = nullptr;
    ~cache_hit_owner();
};
thread_local cache_hit_owner cache_hit_mine;

cache_hit_owner::~cache_hit_owner()
{
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> reg(cache_hit_registry_lock);
    bool empty;
    {
        std::lock_guard<std::mutex> own(buffer->lock);
        empty = buffer->count == 0;
        buffer->orphaned = true;
    }
    if (!empty)
        return;
    for (cache_hit_buffer **p = &cache_hit_registry; *p != nullptr; p = &(*p)->next) {
        if (*p == buffer) {
            *p = buffer->next;
            break;
        }
    }
    delete buffer;
}

// The calling thread's buffer, registered on first use; null when memory runs out.
cache_hit_buffer *cache_hit_buffer_mine()
{
    if (cache_hit_mine.buffer == nullptr) {
        cache_hit_buffer *b = new (std::nothrow) cache_hit_buffer;
        if (b == nullptr)
            return nullptr;
        std::lock_guard<std::mutex> reg(cache_hit_registry_lock);
        b->serial = ++cache_hit_serials;
        b->next = cache_hit_registry;
        cache_hit_registry = b;
        cache_hit_mine.buffer = b;
    }
    return cache_hit_mine.buffer;
}

// Applies a buffer's hits (its lock held, no list lock): one run of stamps in the buffer's order,
// then shard by shard, each list under its lock (the stamps, not the order of the lists, place
// the moves). A hit on an entry taken out since has nothing left to move.
int cache_hit_apply(cache *c, cache_hit_buffer *b)
{
    int n = b->count;
    if (n == 0)
        return 0;
    uint64_t base = c->clock.fetch_add(static_cast<uint64_t>(n), relaxed);
    // The buffer's hits grouped by shard, each group in the buffer's order.
    // Places left by a repeat that moved on to a later one are passed over.
    int per_shard[CACHE_SHARDS + 1] = {};
    for (int i = 0; i < n; i++) {
        if (b->hits[i] != nullptr)
            per_shard[b->shards[i] + 1]++;
    }
    for (int s = 0; s < CACHE_SHARDS; s++)
        per_shard[s + 1] += per_shard[s];
    // Where each group's moves not yet made begin; a group ends where the next one began.
    int from[CACHE_SHARDS];
    memcpy(from, per_shard, sizeof from);
    uint16_t order[cache_hit_batch];
    int fill[CACHE_SHARDS];
    memcpy(fill, per_shard, sizeof fill);
    for (int i = 0; i < n; i++)
        if (b->hits[i] != nullptr)
            order[fill[b->shards[i]]++] = static_cast<uint16_t>(i);
    // The shards to visit, starting at one of this thread's own: threads that all began at the
    // first shard would queue behind each other from one list to the next.
    thread_local unsigned first_shard = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&first_shard) >> 6);
    first_shard++;
    uint8_t todo[CACHE_SHARDS];
    int left = 0;
    for (unsigned k = 0; k < CACHE_SHARDS; k++) {
        unsigned s = (first_shard + k) % CACHE_SHARDS;
        if (per_shard[s] != per_shard[s + 1])
            todo[left++] = static_cast<uint8_t>(s);
    }
    // A hit on a large cache usually finds the entry and both its neighbours out of the
    // processor's caches: the next list's entries are fetched while this one's moves are made,
    // and a list's neighbours (read only under its lock) before its first move.
    auto prefetch_group = [&](int s) {
        for (int k = from[s]; k < per_shard[s + 1]; k++)
            __builtin_prefetch(b->hits[order[k]], 1);
    };
    if (left > 0)
        prefetch_group(todo[0]);
    int rc = 0;
    // A list that is busy is passed over while others are free, and waited for at the end.
    for (int pass = 0; left > 0; pass++) {
        int kept = 0;
        for (int t = 0; t < left; t++) {
            int s = todo[t];
            if (t + 1 < left)
                prefetch_group(todo[t + 1]);
            cache_list &l = c->tree->shards[s].list;
            bool locked;
            if (pass < 2) {
                if (pthread_mutex_trylock(&l.lock) != 0) {
                    todo[kept++] = static_cast<uint8_t>(s);
                    continue;
                }
                locked = true;
            } else {
                locked = cache_list_lock(l) == 0;
                if (!locked)
                    rc = 1;
            }
            if (locked) {
                for (int k = from[s]; k < per_shard[s + 1]; k++)
                    cache_prefetch_neighbours(b->hits[order[k]]);
            }
            cache_data *placed = nullptr;
            cache_data *deepest = nullptr;  // the first this hold placed: the rest lie above it
            for (int k = from[s]; k < per_shard[s + 1]; k++) {
                // An insert waits for the list with its shard write-held, and the shard's
                // searches wait for it: the rest of the group goes after it, where the stamps
                // place it as well.
                if (locked && k > from[s] && l.wanted.load(relaxed) != 0) {
                    from[s] = k;
                    todo[kept++] = static_cast<uint8_t>(s);
                    break;
                }
                int i = order[k];
                cache_data *e = b->hits[i];
                if (b->counts[i] != 0) {
                    if (locked)
                        cache_hits_add_locked(e, b->counts[i]);
                    else
                        e->node.hits_aside.fetch_add(b->counts[i], relaxed);
                }
                // gone is set under this very lock; without it the move is lost, never the entry.
                if (locked && !e->node.gone) {
                    cache_list_move(c, l, e, base + static_cast<uint64_t>(i), &placed);
                    if (deepest == nullptr)
                        deepest = placed;
                }
            }
            if (locked) {
                if (deepest != nullptr)
                    cache_list_mark(l, deepest);
                pthread_mutex_unlock(&l.lock);
            }
        }
        left = kept;
    }
    cache_hit_reset(b);
    return rc;
}

}  // namespace

// Applies the calling thread's own buffer, so that what the thread does next comes after its
// hits.
void cache_hits_drain_mine(cache *c)
{
    cache_hit_buffer *b = cache_hit_mine.buffer;
    if (b == nullptr)
        return;
    std::lock_guard<std::mutex> own(b->lock);
    cache_hit_apply(c, b);
}

namespace {

// Raises the entry's hit mark to `epoch` (never lowers it: a hit that read an older epoch may
// store after one that read this one).
void cache_hit_mark(cache_data *e, uint64_t epoch)
{
    uint64_t mark = e->hit_epoch.load(relaxed);
    while (mark < epoch && !e->hit_epoch.compare_exchange_weak(mark, epoch, relaxed)) {
    }
}

}  // namespace

// Records a hit and its move to the head (inside the search), or with `refresh` the move of an
// in-place refresh, which drops the hits the buffer holds for the entry instead of adding one.
// `shard` is the entry's. *full tells that the buffer is now full: the caller applies it once it
// has let its shard go, so that neither the shard's writers nor, behind them, its readers wait
// for a batch of moves. A buffer still full (that apply could not take a list lock) is applied
// here first. Non-zero when a list lock cannot be taken (a hit is counted all the same).
int cache_hit_note(cache *c, cache_data *e, size_t shard, bool refresh, bool *full)
{
    *full = false;
    cache_hit_buffer *b = cache_hit_buffer_mine();
    if (b == nullptr) {
        cache_list &l = cache_list_of(c, e);
        if (cache_list_lock(l) != 0) {
            if (!refresh)
                e->node.hits_aside.fetch_add(1, relaxed);
            return 1;
        }
        if (!refresh)
            cache_hits_add_locked(e, 1);
        // Searches hold no shard lock: the entry may have been taken out since it was found.
        if (!e->node.gone)
            cache_list_move(c, l, e, c->clock.fetch_add(1, relaxed));
        pthread_mutex_unlock(&l.lock);
        return 0;
    }
    std::lock_guard<std::mutex> own(b->lock);
    size_t slot;
    // A repeat takes the place of the waiting one at the end (only the last move counts for the
    // order); the hits waiting there go with it.
    const int place = cache_hit_find(b, e, &slot);
    const int count = refresh ? 0 : 1 + (place >= 0 ? b->counts[place] : 0);
    if (place >= 0)
        b->hits[place] = nullptr;
    if (b->count == cache_hit_batch) {
        if (cache_hit_apply(c, b) != 0) {
            e->node.hits_aside.fetch_add(count, relaxed);
            return 1;
        }
        cache_hit_find(b, e, &slot);
    }
    // Read under the buffer's lock: a drain of every buffer that has passed this one raised the
    // epoch before it came, so the mark is no older than that drain's while the move waits.
    cache_hit_mark(e, c->hit_epoch.load(relaxed));
    b->where[slot] = b->generation << 16 | static_cast<uint32_t>(b->count + 1);
    b->hits[b->count] = e;
    b->shards[b->count] = static_cast<uint8_t>(shard);
    b->counts[b->count] = count;
    b->count++;
    *full = b->count == cache_hit_batch;
    return 0;
}

namespace {

// Applies every buffer (the registry held), each left held with `keep`, in a hit epoch of its
// own: a hit recorded in a buffer after this has passed it carries the new epoch, so an entry
// marked with an older one has no move waiting once this has ended.
void cache_hits_apply_all(cache *c, bool keep)
{
    const uint64_t epoch = c->hit_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next) {
        b->lock.lock();
        cache_hit_apply(c, b);
        if (!keep)
            b->lock.unlock();
    }
    c->epoch_done.store(epoch, std::memory_order_release);
}

// The turns of the buffers that hold hits now (the registry held); false when memory runs out.
bool cache_hit_turns(std::vector<cache_buffer_turn> *turns)
{
    turns->clear();
    try {
        for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next) {
            std::lock_guard<std::mutex> own(b->lock);
            if (b->count != 0)
                turns->push_back({b->serial, b->turn.load(relaxed)});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Applies those of `turns` that have not been applied since (the registry held): afterwards none
// names an entry it named then.
void cache_hit_turns_finish(cache *c, const std::vector<cache_buffer_turn> &turns)
{
    for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next) {
        for (const cache_buffer_turn &t : turns) {
            if (t.buffer != b->serial)
                continue;
            std::lock_guard<std::mutex> own(b->lock);
            if (b->turn.load(relaxed) == t.turn)
                cache_hit_apply(c, b);
            break;
        }
    }
}

}  // namespace

// Takes entries that no search can reach any more (the shard write-held, no list lock): freed at
// once when no buffer holds hits, else left to wait for the buffers that hold hits now. What
// waited before is freed first, its buffers that have not been applied since applied here: an
// idle thread's buffer holds back no more than one round of what its shard's writers take out.
void cache_retired_wait(cache *c, cache_retired &r, cache_data *chain)
{
    if (chain == nullptr)
        return;
    std::lock_guard<std::mutex> reg(cache_hit_registry_lock);
    if (r.waiting != nullptr) {
        cache_hit_turns_finish(c, r.waiting_for);
        cache_retired_free(r.waiting);
        r.waiting = nullptr;
    }
    if (!cache_hit_turns(&r.waiting_for)) {
        // No room to record the buffers: they are all applied now instead.
        cache_hits_apply_all(c, false);
        r.waiting_for.clear();
    }
    if (r.waiting_for.empty())
        cache_retired_free(chain);
    else
        r.waiting = chain;
}

namespace {

// Drops the registry's buffers whose threads have ended and that hold nothing (registry held).
void cache_hit_buffers_prune()
{
    for (cache_hit_buffer **p = &cache_hit_registry; *p != nullptr;) {
        cache_hit_buffer *b = *p;
        bool orphaned;
        {
            std::lock_guard<std::mutex> own(b->lock);
            orphaned = b->orphaned && b->count == 0;
        }
        if (orphaned) {
            *p = b->next;
            delete b;
        } else {
            p = &b->next;
        }
    }
}

}  // namespace

void cache_hits_drain(cache *c)
{
    std::lock_guard<std::mutex> reg(cache_hit_registry_lock);
    cache_hits_apply_all(c, false);
    cache_hit_buffers_prune();
}

int cache_entry_hits(const cache_data *e) { return e->node.hits.load(relaxed) + e->node.hits_aside.load(relaxed); }

size_t cache_hits_naming(const cache_data *e)
{
    std::lock_guard<std::mutex> reg(cache_hit_registry_lock);
    size_t n = 0;
    for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next) {
        std::lock_guard<std::mutex> own(b->lock);
        size_t slot;
        if (cache_hit_find(b, e, &slot) >= 0)
            n++;
    }
    return n;
}

int cache_order_freeze(cache *c)
{
    // Every buffer stays held until the thaw: a thread whose buffer was applied could otherwise
    // apply its next one while the lists are being taken, and the reader would see part of it.
    cache_hit_registry_lock.lock();
    cache_hits_apply_all(c, true);
    if (cache_lists_lock(c, CACHE_ALL_SHARDS) != 0) {
        for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next)
            b->lock.unlock();
        cache_hit_registry_lock.unlock();
        return 1;
    }
    return 0;
}

void cache_order_thaw(cache *c)
{
    cache_lists_unlock(c, CACHE_ALL_SHARDS);
    for (cache_hit_buffer *b = cache_hit_registry; b != nullptr; b = b->next)
        b->lock.unlock();
    cache_hit_buffers_prune();
    cache_hit_registry_lock.unlock();
}

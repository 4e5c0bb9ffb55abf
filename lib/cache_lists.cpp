// Category cache: the recency order, one list per shard in descending stamp order, and the
// walk that merges them.
#include "cache.h"
#include "cache_parts.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

// Links an unlinked entry into its list at the place of stamp `s`, behind every entry with a
// later stamp (its list's lock held). A fresh stamp is the latest of all, so an insert and almost
// every move go straight to the head; a run of stamps that waited for the lock while other
// threads' later runs went in walks past them, from the nearest mark above its place. `from`,
// when given, is an entry of the list with an earlier stamp whose predecessor has a later one:
// the walk starts there (a run's moves into one list all land behind the same later entries,
// so only its first one walks).
void cache_list_place(cache_list &l, cache_data *e, uint64_t s, cache_data *from)
{
    cache_data *before = nullptr;
    cache_data *at = l.head;
    if (from != nullptr && from->node.stamp < s &&
        (from->node.prev == nullptr || from->node.prev->node.stamp > s)) {
        before = from->node.prev;
        at = from;
    } else if (at != nullptr && at->node.stamp > s) {
        // Every entry above a mark has a later stamp than the mark's (an empty mark's is 0).
        int best = -1;
        for (int k = 0; k < CACHE_LIST_MARKS; k++) {
            if (l.mark_stamps[k] > s && (best < 0 || l.mark_stamps[k] < l.mark_stamps[best]))
                best = k;
        }
        if (best >= 0) {
            before = l.marks[best];
            at = before->node.next;
        }
    }
    while (at != nullptr && at->node.stamp > s) {
        before = at;
        at = at->node.next;
    }
    e->node.stamp = s;
    e->node.prev = before;
    e->node.next = at;
    if (before != nullptr)
        before->node.next = e;
    else
        l.head = e;
    if (at != nullptr)
        at->node.prev = e;
    else
        l.tail = e;
}

// The move a hit makes, as of stamp `s` (the list's lock held). A move older than the entry's
// last one changes nothing: applied in stamp order it would have been overtaken. *placed, when
// given, is the last entry a move of this run placed in the list under this hold (or null), and
// receives this one.
void cache_list_move(cache *c, cache_list &l, cache_data *e, uint64_t s, cache_data **placed)
{
    if (e->node.stamp >= s)
        return;
    if (l.head == e) {
        e->node.stamp = s;
        for (int k = 0; k < CACHE_LIST_MARKS; k++) {
            if (l.marks[k] == e)
                l.mark_stamps[k] = s;
        }
    } else {
        cache_list_remove(c, e);
        cache_list_place(l, e, s, placed != nullptr ? *placed : nullptr);
    }
    if (placed != nullptr)
        *placed = e;
}

// Marks `e`, the deepest entry a batch has just placed, instead of the mark with the earliest
// stamp (an empty one first) when that is earlier than e's: the latest batches' marks are the
// ones a batch still under way can need, since its run began before theirs.
void cache_list_mark(cache_list &l, cache_data *e)
{
    int low = 0;
    for (int k = 0; k < CACHE_LIST_MARKS; k++) {
        if (l.marks[k] == e)
            return;
        if (l.mark_stamps[k] < l.mark_stamps[low])
            low = k;
    }
    if (l.mark_stamps[low] < e->node.stamp) {
        l.marks[low] = e;
        l.mark_stamps[low] = e->node.stamp;
    }
}

// Adds to the entry's count under its list's lock, the only place it changes: no locked
// instruction, which would wait for the earlier moves' stores to its neighbours.
void cache_hits_add_locked(cache_data *e, int n) { e->node.hits.store(e->node.hits.load(relaxed) + n, relaxed); }

void cache_prefetch_neighbours(const cache_data *e)
{
    if (e->node.prev != nullptr)
        __builtin_prefetch(e->node.prev, 1);
    if (e->node.next != nullptr)
        __builtin_prefetch(e->node.next, 1);
}

// Takes a list lock for a batch of moves or an insert; for an insert, its shard's searches wait
// meanwhile.
int cache_list_lock(cache_list &l) { return cache_lock_watching(&l.lock); }

void cache_list_remove(cache *c, cache_data *e)
{
    cache_list &l = cache_list_of(c, e);
    for (int k = 0; k < CACHE_LIST_MARKS; k++) {
        if (l.marks[k] == e) {
            l.marks[k] = e->node.prev;
            l.mark_stamps[k] = e->node.prev != nullptr ? e->node.prev->node.stamp : 0;
        }
    }
    if (e->node.prev != nullptr)
        e->node.prev->node.next = e->node.next;
    else
        l.head = e->node.next;
    if (e->node.next != nullptr)
        e->node.next->node.prev = e->node.prev;
    else
        l.tail = e->node.prev;
    e->node.next = nullptr;
    e->node.prev = nullptr;
}

int cache_lists_lock(cache *c, cache_shard_mask shards)
{
    return cache_take_each(
        shards, [c](size_t i) { return cache_list_lock(c->tree->shards[i].list); },
        [c](size_t i) { pthread_mutex_unlock(&c->tree->shards[i].list.lock); });
}

void cache_lists_unlock(cache *c, cache_shard_mask shards)
{
    cache_release_each(shards, [c](size_t i) { pthread_mutex_unlock(&c->tree->shards[i].list.lock); });
}

cache_order_walk::cache_order_walk(const cache *c, bool from_tail) : from_tail_(from_tail)
{
    for (size_t i = 0; i < CACHE_SHARDS; i++) {
        at_[i] = from_tail ? c->tree->shards[i].list.tail : c->tree->shards[i].list.head;
        if (at_[i] != nullptr)
            __builtin_prefetch(from_tail ? at_[i]->node.prev : at_[i]->node.next);
    }
}

cache_data *cache_order_walk::next()
{
    // Stamps are unique, so the merge has one answer.
    int pick = -1;
    for (int i = 0; i < CACHE_SHARDS; i++) {
        if (at_[i] == nullptr)
            continue;
        if (pick < 0 || (from_tail_ ? at_[i]->node.stamp < at_[pick]->node.stamp
                                    : at_[i]->node.stamp > at_[pick]->node.stamp))
            pick = i;
    }
    if (pick < 0)
        return nullptr;
    cache_data *e = at_[pick];
    cache_data *n = from_tail_ ? e->node.prev : e->node.next;
    at_[pick] = n;
    // Each list's next entry is already on its way (fetched when its predecessor came up), so a
    // walk of a large cache waits for one entry at a time across sixteen lists, not for each.
    // The dump reads the text and the set too, in the two lines that follow.
    const char *ahead = n == nullptr ? nullptr : reinterpret_cast<const char *>(from_tail_ ? n->node.prev : n->node.next);
    if (ahead != nullptr) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
        __builtin_prefetch(ahead + 128);
    }
    return e;
}

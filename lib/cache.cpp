// Category cache: its operations (init, insert, search, remove, clear, kill), the eviction that
// keeps it within its bound, and its statistics. Its parts live beside it: the index
// (cache_index.cpp), the recency lists (cache_lists.cpp), the threads' hit buffers
// (cache_hits.cpp), the threads' holds (cache_holds.cpp), the entries' memory (cache_memory.cpp)
// and the file (cache_file.cpp).
#include "cache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cache_parts.h"
#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"

cache *main_cache = nullptr;
cache_stats_t cache_stats;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The shards of the entries that evicting `excess` bytes from the tail would take (every list
// held), passing over `leaving`, which goes anyway. Should the lists run out first, the entry
// being inserted goes too; its shard is the caller's. *waiting tells whether one of them may
// have a move waiting in a buffer: it was hit in the epoch of the last drain of every buffer or
// later (seldom, for an entry at the tail, unless its move does wait). A search under way
// meanwhile may still record one; its hit overlaps the insert, and its move, coming after it,
// finds the entry gone.
cache_shard_mask cache_victim_shards(const cache *c, size_t excess, const cache_data *leaving, bool *waiting)
{
    cache_shard_mask shards = 0;
    size_t freed = 0;
    *waiting = false;
    const uint64_t drained = c->epoch_done.load(std::memory_order_acquire);
    cache_order_walk walk(c, true);
    for (const cache_data *e = walk.next(); e != nullptr && freed < excess; e = walk.next()) {
        if (e == leaving)
            continue;
        shards |= static_cast<cache_shard_mask>(1u << cache_shard_set::shard_of(e->hash));
        if (e->hit_epoch.load(relaxed) >= drained)
            *waiting = true;
        freed += static_cast<size_t>(e->size);
    }
    return shards;
}

// Takes the entry out of its shard's index; false when the caller does not write-hold that shard
// (`held`) or the index does not hold this very entry.
bool cache_tree_remove(cache *c, cache_data *e, cache_shard_mask held)
{
    if ((held & (1u << cache_shard_set::shard_of(e->hash))) == 0)
        return false;
    return c->tree->index_of(e->hash).erase(e);
}

// Evicts the least recently used entries until at least `excess` bytes of charge are gone. The
// victims' shards are write-held (`held`) and every list is held.
int cache_maintain(cache *c, size_t excess, cache_shard_mask held)
{
    size_t freed = 0;
    while (freed < excess) {
        cache_data *tail = cache_order_walk(c, true).next();
        if (tail == nullptr)
            return 1;
        if (!cache_tree_remove(c, tail, held)) {
            qxlog_send(QXLOG_ERROR, "%s: failed to remove node from tree\n", "cache_maintain");
            return 1;
        }
        freed += static_cast<size_t>(tail->size);
        cache_totals_add(c, -1, -static_cast<long>(tail->size), false);
        cache_free_counted(c, tail);
    }
    return 0;
}

// Rates of three counters over five intervals; the agent reads these records for the life of
// the process.
struct cache_rate_counter_t {
    const char *name;
    const striped_counter *counter;
};
struct cache_rate_interval_t {
    int seconds;
    const char *word;
};
const cache_rate_interval_t cache_rate_intervals[] = {
    // 18400, not a day, is what the "1Day" objects have always been computed over.
    {60, "1Minute"}, {300, "5Minute"}, {900, "15Minute"}, {3600, "1Hour"}, {18400, "1Day"},
};
constexpr int cache_rate_interval_count = 5;
snmp_rate_stats cache_rates[3][cache_rate_interval_count];

void cache_register_snmp(void)
{
    cache_stats.cacheLookups.store(0, relaxed);
    cache_stats.cacheAdds.store(0, relaxed);
    cache_stats.cacheMemSize.store(0, relaxed);
    cache_stats.cacheHits.store(0, relaxed);
    cache_stats.cacheHitsExpired.store(0, relaxed);
    cache_stats.cacheHitsValid.store(0, relaxed);
    cache_stats.cacheInsert.store(0, relaxed);
    cache_stats.cacheUpdate.store(0, relaxed);
    cache_stats.cacheDelete.store(0, relaxed);

    // The objects are registered for the life of the process, so only the first cache does it.
    static std::atomic<bool> registered{false};
    if (registered.exchange(true))
        return;
    const int E = SNMP_LIB_ENTERPRISE;
    snmp_lib_add_counter32("cacheLookups", &cache_stats.cacheLookups, 1, 3, 6, 1, 4, 1, E, 1, 3, 1, 0);
    snmp_lib_add_counter32("cacheAdds", &cache_stats.cacheAdds, 1, 3, 6, 1, 4, 1, E, 1, 3, 2, 0);
    snmp_lib_add_int("cacheMemSize", &cache_stats.cacheMemSize, 1, 3, 6, 1, 4, 1, E, 1, 3, 3, 0);
    snmp_lib_add_counter32("cacheHits", &cache_stats.cacheHits, 1, 3, 6, 1, 4, 1, E, 1, 3, 4, 0);
    snmp_lib_add_counter32("cacheHitsExpired", &cache_stats.cacheHitsExpired, 1, 3, 6, 1, 4, 1, E, 1, 3, 5, 0);
    snmp_lib_add_counter32("cacheHitsValid", &cache_stats.cacheHitsValid, 1, 3, 6, 1, 4, 1, E, 1, 3, 6, 0);
    snmp_lib_add_counter32("cacheInsert", &cache_stats.cacheInsert, 1, 3, 6, 1, 4, 1, E, 1, 3, 7, 0);
    snmp_lib_add_counter32("cacheUpdate", &cache_stats.cacheUpdate, 1, 3, 6, 1, 4, 1, E, 1, 3, 8, 0);
    snmp_lib_add_counter32("cacheDelete", &cache_stats.cacheDelete, 1, 3, 6, 1, 4, 1, E, 1, 3, 9, 0);

    const cache_rate_counter_t counters[3] = {
        {"cacheLookups", &cache_stats.cacheLookups},
        {"cacheAdds", &cache_stats.cacheAdds},
        {"cacheHits", &cache_stats.cacheHits},
    };
    int arc = 1;
    for (int c = 0; c < 3; c++) {
        for (int i = 0; i < cache_rate_interval_count; i++) {
            snmp_rate_stats *rate = &cache_rates[c][i];
            snmp_add_rate_calc(cache_rate_intervals[i].seconds, counters[c].counter, rate);
            struct {
                const char *word;
                uint64_t *value;
            } const values[4] = {{"Current", &rate->cur}, {"Min", &rate->min}, {"Max", &rate->max},
                                 {"Average", &rate->avg}};
            for (const auto &v : values) {
                std::string name =
                    std::string(counters[c].name) + cache_rate_intervals[i].word + "Rate" + v.word;
                snmp_lib_add_counter32(name.c_str(), v.value, 1, 3, 6, 1, 4, 1, E, 1, 3, 10, arc++, 0);
            }
        }
    }
}

// One histogram row set; values are widened to 64 bits, the bucket width is 32-bit unsigned.
struct cache_histogram_t {
    int64_t min = 2147483647;
    int64_t max = 0;
    uint32_t range = 0;
    uint32_t factor = 1;
    int counts[20] = {};

    void see(int64_t v)
    {
        if (v < min)
            min = v;
        if (v > max)
            max = v;
    }
    void scale()
    {
        range = static_cast<uint32_t>(max - min);
        factor = range / 19 != 0 ? range / 19 : 1;
    }
    void count_signed(int64_t v)
    {
        int64_t b = (v - min) / static_cast<int64_t>(factor);
        counts[b < 0 ? 0 : (b >= 20 ? 19 : b)]++;
    }
    void count_unsigned(int64_t v)
    {
        uint32_t b = static_cast<uint32_t>(v - min) / factor;
        counts[b >= 20 ? 19 : b]++;
    }
    void print() const
    {
        uint32_t step = range / 19;
        qxlog_send(QXLOG_MESSAGE, "No\t%-12s %-12s\tCount\n", "Start", "End");
        for (uint32_t i = 0; i < 20; i++) {
            uint32_t start = static_cast<uint32_t>(min) + step * i;
            uint32_t end = i == 19 ? static_cast<uint32_t>(max) : static_cast<uint32_t>(min) + step * (i + 1);
            qxlog_send(QXLOG_MESSAGE, "%d\t%-12ld %-12ld\t%d\n", static_cast<int>(i), static_cast<long>(start),
                       static_cast<long>(end), counts[i]);
        }
    }
};

}  // namespace

bool cache_url_storable(const char *url)
{
    return strpbrk(url, " \r\n") == nullptr;
}

int cache_init(size_t cache_size, const char *filename, unsigned long settings)
{
    if ((settings & CACHE_DISABLED) != 0) {
        qxlog_send(QXLOG_MESSAGE, "%s: cache is disabled\n", "cache_init");
        return 0;
    }
    if (cache_main_ref().load(std::memory_order_seq_cst) != nullptr)
        return 1;
    size_t name_len = filename != nullptr ? strlen(filename) + 1 : 0;
    void *mem = nullptr;
    if (posix_memalign(&mem, alignof(cache), sizeof(cache) + name_len) != 0)
        mem = nullptr;
    if (mem != nullptr)
        memset(mem, 0, sizeof(cache) + name_len);
    cache *c = static_cast<cache *>(mem);
    cache_tree *tree = new (std::nothrow) cache_tree;
    if (c == nullptr || tree == nullptr || !tree->init()) {
        free(c);
        delete tree;
        qxlog_send(QXLOG_ERROR, "%s: failed to allocate memory\n", "cache_init");
        return 1;
    }
    if (filename != nullptr) {
        c->file = reinterpret_cast<char *>(c + 1);
        memcpy(c->file, filename, name_len);
    }
    c->tree = tree;
    if (!tree->init_locks()) {
        delete tree;
        free(c);
        qxlog_send(QXLOG_ERROR, "%s: failed to initialize read/write lock\n", "cache_init");
        return 1;
    }
    if (pthread_mutex_init(&c->totals_lock, nullptr) != 0) {
        delete tree;
        free(c);
        qxlog_send(QXLOG_ERROR, "%s: failed to initialize read/write lock\n", "cache_init");
        return 1;
    }
    strncpy(c->version, CACHE_CURRENT_VERSION, sizeof c->version - 1);
    c->settings = settings;
    c->length = 0;
    c->mem_size = 0;
    c->max_size = cache_size < CACHE_MIN_SIZE ? CACHE_MIN_SIZE : cache_size;
    c->clock.store(1, relaxed);
    c->hit_epoch.store(1, relaxed);
    c->epoch_done.store(1, relaxed);
    cache_register_snmp();
    cache_main_ref().store(c, std::memory_order_seq_cst);
    qxlog_send(QXLOG_MESSAGE, "%s: cache initialized (size = %zu)\n", "cache_init", c->max_size);
    return 0;
}

namespace {

// The charge the cache would have with `e` in place of `old` (every list held).
size_t cache_charge_with(const cache *c, const cache_data *e, const cache_data *old)
{
    return c->mem_size + static_cast<size_t>(e->size) - (old != nullptr ? static_cast<size_t>(old->size) : 0);
}

}  // namespace

namespace {

// Whether the entry holds what an insert of `url` would build: the same categories in a set of
// the same capacity (so the same charge) and the same cached flags. The text is the same.
bool cache_same_content(const cache_data *e, const URL *url)
{
    const cat_t *cat = url->cat;
    uint32_t slots = cat->size > 0 ? cat->size : 1;
    return e->cat->size == slots && e->cat->num == cat->num && e->flags == (url->flags & URL_CACHE_FLAGS) &&
           (cat->num == 0 || memcmp(e->cat->catnums, cat->catnums, cat->num * sizeof(uint32_t)) == 0);
}

// An insert that would only put an equal entry in the place of one already cached (an answer
// asked again, or by several workers at once) gives the cached entry the new entry's expiry,
// counters and place at the head instead, and counts the update and the delete the replacement
// would: what anyone can see of it is the replacement's, while the entry's lines stay where
// every search has them. Like a search's hit, it holds only its place among the searches in
// flight (no writer frees the entry meanwhile), and its move to the head waits in the thread's
// buffer behind the thread's own hits; the buffer's hits on the entry are dropped, as a
// replacement's are. A writer that takes the entry out meanwhile comes after the refresh, as
// its move finds. 1 when it was not such an insert (nothing done), else the insert's result in
// *rc.
int cache_refresh(cache *c, URL *url, uint64_t h, time_t ttl, int *rc)
{
    cache_shard &sh = c->tree->shards[cache_shard_set::shard_of(h)];
    cache_search_hold hold(&sh.lock);
    if (hold.status() != 0)
        return 1;
    cache_data *e = sh.index.lookup(url->url, h);
    if (e == nullptr || !cache_same_content(e, url))
        return 1;
    cache_stat_inc(cache_stats.cacheAdds);
    // Searches read the line of expiry and last access: written only when a value changes.
    if (cache_expiry(e) != ttl)
        std::atomic_ref<time_t>(e->ttl).store(ttl, relaxed);
    const time_t now = current_time.load(relaxed);
    if (e->lastaccess.load(relaxed) != now)
        e->lastaccess.store(now, relaxed);
    // As a replacement's would, its count starts again. `hits` changes only by a drain's store of
    // its value plus more, so taking both counts as read here off `hits_aside` leaves exactly the
    // hits counted after this read, with no list lock.
    const int counted = e->node.hits.load(relaxed) + e->node.hits_aside.load(relaxed);
    e->node.hits_aside.fetch_sub(counted, relaxed);
    bool full = false;
    if (cache_hit_note(c, e, cache_shard_set::shard_of(h), true, &full) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_insert");
        *rc = 1;
        return 0;
    }
    cache_stat_inc(cache_stats.cacheUpdate);
    cache_stat_inc(cache_stats.cacheDelete);
    hold.release();
    if (full)
        cache_hits_drain_mine(c);
    *rc = 0;
    return 0;
}

}  // namespace

int cache_insert(URL *url)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr || url == nullptr)
        return 1;
    if (url_is_cache_enabled(url) == 0)
        return 0;
    // A blank or line end would split the entry's line in the cache file.
    if (!cache_url_storable(url->url))
        return 1;
    time_t now = current_time.load(relaxed);
    const time_t ttl = now + static_cast<int32_t>(url->ttl);
    const uint64_t h = c->tree->hash(url->url);
    if (url->cat != nullptr) {
        int rc = 0;
        if (cache_refresh(c, url, h, ttl, &rc) == 0)
            return rc;
    }
    // This thread's hits come before its insert. They are applied before the shard is taken, so
    // that its searches do not wait for those moves. Other threads' hits may wait: applied later,
    // they are hits made after this insert, unless the eviction it brings would take an entry
    // they name, which they must keep.
    cache_hits_drain_mine(c);
    cache_data *e = cache_alloc(url->url, url->cat, ttl, url->flags);
    if (e == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: failed to initialize new node\n", "cache_insert");
        return 1;
    }
    e->hash = h;
    cache_index &index = c->tree->index_of(e->hash);
    cache_list &list = cache_list_of(c, e);
    const cache_shard_mask home = static_cast<cache_shard_mask>(1u << cache_shard_set::shard_of(e->hash));
    // The entry's own shard, and then those of the entries its eviction takes. The victims are
    // known only with every list held, and no list may be held while waiting for a shard: when
    // they lie in shards not held, everything is let go and taken again, in order, with those
    // shards too; the third round takes every shard, where the tail can no longer move away.
    cache_shard_mask held = home;
    for (int round = 0;; round++) {
        if (cache_shards_writelock(c, held) != 0) {
            qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_insert");
            cache_free_v2(e);
            return 1;
        }
        if (round == 0)
            cache_stat_inc(cache_stats.cacheAdds);
        index.reserve_one();
        cache_data *old = index.lookup(e->url, e->hash);
        list.wanted.fetch_add(1, relaxed);
        int listed = cache_list_lock(list);
        list.wanted.fetch_sub(1, relaxed);
        if (listed != 0) {
            cache_shards_writeunlock(c, held);
            qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_insert");
            cache_free_v2(e);
            return 1;
        }
        // Room without evicting: the charge is counted at once, so that no other insert takes
        // the same room, and only the entry's own list is needed.
        long charge = e->size - (old != nullptr ? old->size : 0);
        cache_shard_mask lists = home;
        if (!cache_totals_add(c, old != nullptr ? 0 : 1, charge, true)) {
            cache_lists_unlock(c, home);
            lists = CACHE_ALL_SHARDS;
            if (cache_lists_lock(c, lists) != 0) {
                cache_shards_writeunlock(c, held);
                qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_insert");
                cache_free_v2(e);
                return 1;
            }
            cache_shard_mask need = 0;
            bool waiting = false;
            if (cache_charge_with(c, e, old) > c->max_size) {
                need = cache_victim_shards(c, cache_charge_with(c, e, old) - c->max_size, old, &waiting);
                if (waiting && (need & ~held) == 0) {
                    // Every hit made before this insert is in the buffers: after the drain the
                    // victims are final unless the tail has moved on into other shards.
                    cache_lists_unlock(c, lists);
                    cache_hits_drain(c);
                    cache_lists_lock(c, lists);
                    need = 0;
                    if (cache_charge_with(c, e, old) > c->max_size)
                        need = cache_victim_shards(c, cache_charge_with(c, e, old) - c->max_size, old, &waiting);
                }
            }
            if ((need & ~held) != 0) {
                cache_lists_unlock(c, lists);
                cache_shards_writeunlock(c, held);
                held = round == 0 ? (held | need) : CACHE_ALL_SHARDS;
                continue;
            }
            cache_totals_add(c, old != nullptr ? 0 : 1, charge, false);
        }
        cache_data *replaced = nullptr;
        if (!index.put(e, &replaced)) {
            cache_totals_add(c, old != nullptr ? 0 : -1, -charge, false);
            cache_lists_unlock(c, lists);
            cache_shards_writeunlock(c, held);
            qxlog_send(QXLOG_ERROR, "%s: failed to insert node into tree\n", "cache_insert");
            cache_free_v2(e);
            return 1;
        }
        if (replaced != nullptr) {
            cache_stat_inc(cache_stats.cacheUpdate);
            cache_free_counted(c, replaced);
        } else {
            cache_stat_inc(cache_stats.cacheInsert);
        }
        // Taken with the list held: no stamp of this list can be later, so it goes to the head.
        cache_list_place(list, e, c->clock.fetch_add(1, relaxed));
        int rc = 0;
        if (lists == CACHE_ALL_SHARDS && c->mem_size > c->max_size &&
            cache_maintain(c, c->mem_size - c->max_size, held) != 0) {
            qxlog_send(QXLOG_ERROR, "%s: failed to maintain cache size\n", "cache_insert");
            rc = 1;
        }
        cache_lists_unlock(c, lists);
        cache_release_each(held, [c](size_t i) { cache_reclaim(c, c->tree->shards[i]); });
        cache_shards_writeunlock(c, held);
        return rc;
    }
}

namespace {

// A search's statistics, counted together as it ends: the four share one line, which is then
// taken once per search instead of once per counter.
void cache_search_count(bool found, bool expired, bool returned)
{
    cache_stat_inc(cache_stats.cacheLookups);
    if (!found)
        return;
    cache_stat_inc(cache_stats.cacheHits);
    if (expired)
        cache_stat_inc(cache_stats.cacheHitsExpired);
    if (returned)
        cache_stat_inc(cache_stats.cacheHitsValid);
}

}  // namespace

int cache_search(URL *url, char **listitem)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr || url == nullptr || url_is_cache_enabled(url) == 0 || url->cat == nullptr)
        return 1;
    uint64_t h = c->tree->hash(url->url);
    cache_search_hold hold(&c->tree->shards[cache_shard_set::shard_of(h)].lock);
    if (hold.status() != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_search");
        return 1;
    }
    cache_data *e = c->tree->index_of(h).lookup(url->url, h);
    if (e == nullptr) {
        cache_search_count(false, false, false);
        return 1;
    }
    time_t now = current_time.load(relaxed);
    // The clock moves once a second: most hits would write the same value to a shared line.
    if (e->lastaccess.load(relaxed) != now)
        e->lastaccess.store(now, relaxed);
    // A refresh of the entry may set its expiry meanwhile (cache_refresh).
    int32_t remaining = static_cast<int32_t>(cache_expiry(e) - now);
    url->ttl = remaining;
    bool expired = remaining <= 0;
    if (expired && (c->settings & CACHE_LOOKUP_EXPIRED) == 0) {
        e->node.hits_aside.fetch_add(1, relaxed);  // no move to record: counted here
        cache_search_count(true, true, false);
        return 1;
    }
    category_copy(url->cat, e->cat);
    url->flags = (url->flags & ~URL_CACHE_FLAGS) | e->flags;
    if (listitem != nullptr) {
        *listitem = strdup(e->url);
        if (*listitem == nullptr)
            qxlog_memory_error();
    }
    bool full = false;
    if (cache_hit_note(c, e, cache_shard_set::shard_of(h), false, &full) != 0) {
        cache_search_count(true, expired, false);
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_search");
        if (listitem != nullptr) {
            free(*listitem);
            *listitem = nullptr;
        }
        return 1;
    }
    cache_search_count(true, expired, true);
    hold.release();
    // The entries the buffer names stay allocated until it is applied; the cache stays while `use`.
    if (full)
        cache_hits_drain_mine(c);
    return 0;
}

int cache_remove(URL *url)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr || url == nullptr || url->cat == nullptr)
        return 1;
    if (url_is_cache_enabled(url) == 0)
        return 0;
    uint64_t h = c->tree->hash(url->url);
    cache_shard_mask home = static_cast<cache_shard_mask>(1u << cache_shard_set::shard_of(h));
    if (cache_shards_writelock(c, home) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_remove");
        return 1;
    }
    cache_data *e = c->tree->index_of(h).lookup(url->url, h);
    if (e != nullptr) {
        if (cache_lists_lock(c, home) != 0) {
            cache_shards_writeunlock(c, home);
            qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_remove");
            return 1;
        }
        cache_tree_remove(c, e, home);
        cache_free(c, e);
        cache_lists_unlock(c, home);
        cache_reclaim(c, c->tree->shards[cache_shard_set::shard_of(h)]);
    }
    cache_shards_writeunlock(c, home);
    return 0;
}

int cache_clear(void)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr)
        return 0;
    if (cache_shards_writelock(c, CACHE_ALL_SHARDS) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_clear");
        return 1;
    }
    cache_free_all(c);
    if (c->mem_size != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to remove all urls\n", "cache_clear");
        cache_shards_writeunlock(c, CACHE_ALL_SHARDS);
        return 1;
    }
    cache_shards_writeunlock(c, CACHE_ALL_SHARDS);
    if (cache_dump() != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to dump all urls\n", "cache_clear");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "%s: cache cleared\n", "cache_clear");
    return 0;
}

void cache_kill(void)
{
    // Late users (an upstream answer applied while the daemon stops) find no cache from here on;
    // those that found this one end before it is written out and freed.
    cache *c = cache_main_ref().exchange(nullptr, std::memory_order_seq_cst);
    if (c == nullptr)
        return;
    cache_use_drain();
    if ((c->settings & CACHE_DISABLED) == 0)
        cache_dump_of(c);
    cache_shards_writelock(c, CACHE_ALL_SHARDS);
    cache_free_all(c);
    if (c->mem_size != 0)
        qxlog_send(QXLOG_ERROR, "%s: failed to remove all urls\n", "cache_kill");
    cache_shards_writeunlock(c, CACHE_ALL_SHARDS);
    pthread_mutex_destroy(&c->totals_lock);
    delete c->tree;
    free(c);
    qxlog_send(QXLOG_MESSAGE, "%s: cache terminated\n", "cache_kill");
}

int cache_histogram(void)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr)
        return 1;
    if (cache_shards_readlock(c, CACHE_ALL_SHARDS) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_histogram");
        return 1;
    }
    if (cache_order_freeze(c) != 0) {
        cache_shards_readunlock(c, CACHE_ALL_SHARDS);
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_histogram");
        return 1;
    }
    // Every entry once; the order does not matter here.
    cache_histogram_t hits, access, expire;
    for (const cache_shard &sh : c->tree->shards) {
        for (const cache_data *e = sh.list.head; e != nullptr; e = e->node.next) {
            hits.see(cache_entry_hits(e));
            access.see(e->lastaccess.load(relaxed));
            expire.see(cache_expiry(e));
        }
    }
    hits.scale();
    access.scale();
    expire.scale();
    for (const cache_shard &sh : c->tree->shards) {
        for (const cache_data *e = sh.list.head; e != nullptr; e = e->node.next) {
            hits.count_unsigned(cache_entry_hits(e));
            access.count_signed(e->lastaccess.load(relaxed));
            expire.count_signed(cache_expiry(e));
        }
    }
    cache_order_thaw(c);
    cache_shards_readunlock(c, CACHE_ALL_SHARDS);

    qxlog_send(QXLOG_MESSAGE, "Hits Histogram: min=%d max=%d range=%u\n", static_cast<int>(hits.min),
               static_cast<int>(hits.max), hits.range);
    hits.print();
    qxlog_send(QXLOG_MESSAGE, "Access Histogram: min=%ld max=%ld range=%u\n", static_cast<long>(access.min),
               static_cast<long>(access.max), access.range);
    access.print();
    qxlog_send(QXLOG_MESSAGE, "Expire Histogram : min=%ld max=%ld range=%u\n", static_cast<long>(expire.min),
               static_cast<long>(expire.max), expire.range);
    expire.print();
    return 0;
}

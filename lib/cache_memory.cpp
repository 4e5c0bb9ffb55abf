// Category cache: the entries' memory (blocks cut from huge-page chunks), the memory charge,
// and the release of what writers take out once nothing can reach it.
#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>

#include "cache.h"
#include "cache_parts.h"
#include "qxlog.h"
#include "qxtime.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

namespace {

// ---- the entries' memory: blocks carved from huge-page chunks -------------------------------

// Every search and every move lands on a random entry; spread over the small pages of the
// heap, each of those is a translation miss on top of the cache miss (more than half again the
// time of the load itself on a large cache). Entries up to 2 KB are therefore cut from chunks of
// one huge page, each chunk holding blocks of one size (a multiple of a cache line). A chunk
// whose blocks are all free goes back unless it is the last of its size with room. Larger
// entries come from the heap.
constexpr size_t cache_block_unit = 64;
constexpr int cache_block_classes = 32;
constexpr uint8_t cache_block_heap = 0xff;

struct cache_chunk {
    cache_chunk *prev;  // in its class's chunks with room
    cache_chunk *next;
    void *free;         // freed blocks, linked through their first word
    size_t used;        // blocks handed out
    size_t bump;        // offset of the first block never handed out
    size_t block;       // block size
    bool listed;        // in the class's chunks with room
};
static_assert(sizeof(cache_chunk) <= cache_block_unit, "the chunk's head fills its first line");

// Held for a few pointer writes by every insert (and every replaced entry's release), from every
// request worker at once: a contended lock is watched for a while rather than slept on.
pthread_mutex_t cache_block_lock = PTHREAD_MUTEX_INITIALIZER;
struct cache_block_hold {
    cache_block_hold() { cache_lock_watching(&cache_block_lock); }
    ~cache_block_hold() { pthread_mutex_unlock(&cache_block_lock); }
};
cache_chunk *cache_block_room[cache_block_classes];

cache_chunk *cache_chunk_of(void *p)
{
    return reinterpret_cast<cache_chunk *>(reinterpret_cast<uintptr_t>(p) & ~(cache_index_huge_page - 1));
}

void cache_chunk_link(cache_chunk **room, cache_chunk *h)
{
    h->prev = nullptr;
    h->next = *room;
    if (*room != nullptr)
        (*room)->prev = h;
    *room = h;
    h->listed = true;
}

void cache_chunk_unlink(cache_chunk **room, cache_chunk *h)
{
    if (h->prev != nullptr)
        h->prev->next = h->next;
    else
        *room = h->next;
    if (h->next != nullptr)
        h->next->prev = h->prev;
    h->listed = false;
}

std::atomic<size_t> cache_block_chunks{0};

// One huge page's worth, aligned to it, mapped on its own (and so given back whole).
void *cache_chunk_map()
{
    const size_t chunk = cache_index_huge_page;
    void *raw = mmap(nullptr, 2 * chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (at + chunk - 1) & ~(chunk - 1);
    if (aligned > at)
        munmap(raw, aligned - at);
    if (aligned + chunk < at + 2 * chunk)
        munmap(reinterpret_cast<void *>(aligned + chunk), at + 2 * chunk - aligned - chunk);
    void *mem = reinterpret_cast<void *>(aligned);
    madvise(mem, chunk, MADV_HUGEPAGE);
    cache_block_chunks.fetch_add(1, relaxed);
    return mem;
}

#if defined(__SANITIZE_ADDRESS__)
// A freed block stays poisoned (but for its link) until it is handed out again, so a use after
// free is still caught inside a chunk.
void cache_block_poison(void *p, size_t n, bool on)
{
    if (n > sizeof(void *)) {
        if (on)
            ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + sizeof(void *), n - sizeof(void *));
        else
            ASAN_UNPOISON_MEMORY_REGION(p, n);
    }
}
#else
void cache_block_poison(void *, size_t, bool) {}
#endif

// A block of at least `bytes`, line-aligned; *cls receives what cache_block_free needs.
void *cache_block_alloc(size_t bytes, uint8_t *cls)
{
    size_t units = (bytes + cache_block_unit - 1) / cache_block_unit;
    if (units == 0 || units > static_cast<size_t>(cache_block_classes)) {
        void *mem = nullptr;
        if (posix_memalign(&mem, cache_block_unit, bytes) != 0)
            return nullptr;
        *cls = cache_block_heap;
        return mem;
    }
    size_t c = units - 1;
    size_t size = units * cache_block_unit;
    cache_block_hold hold;
    cache_chunk *h = cache_block_room[c];
    if (h == nullptr) {
        void *mem = cache_chunk_map();
        if (mem == nullptr)
            return nullptr;
        h = static_cast<cache_chunk *>(mem);
        h->free = nullptr;
        h->used = 0;
        h->bump = cache_block_unit;
        h->block = size;
        cache_chunk_link(&cache_block_room[c], h);
    }
    void *p;
    if (h->free != nullptr) {
        p = h->free;
        cache_block_poison(p, size, false);
        h->free = *static_cast<void **>(p);
    } else {
        p = reinterpret_cast<char *>(h) + h->bump;
        h->bump += size;
    }
    h->used++;
    if (h->free == nullptr && h->bump + size > cache_index_huge_page)
        cache_chunk_unlink(&cache_block_room[c], h);
    *cls = static_cast<uint8_t>(c);
    return p;
}

void cache_block_free(void *p, uint8_t cls)
{
    if (cls == cache_block_heap) {
        free(p);
        return;
    }
    cache_block_hold hold;
    cache_chunk *h = cache_chunk_of(p);
    *static_cast<void **>(p) = h->free;
    h->free = p;
    cache_block_poison(p, h->block, true);
    h->used--;
    if (!h->listed)
        cache_chunk_link(&cache_block_room[cls], h);
    // An empty chunk goes back unless it is the only one with room (no churn at its edge).
    if (h->used == 0 && (h->prev != nullptr || h->next != nullptr)) {
        cache_chunk_unlink(&cache_block_room[cls], h);
        cache_block_poison(h, cache_index_huge_page, false);
        munmap(h, cache_index_huge_page);
        cache_block_chunks.fetch_sub(1, relaxed);
    }
}

}  // namespace

// Adds to the totals; with `bounded` only when the charge stays within the bound (false when
// it would not). Taken inside any list lock, so an insert that finds room has it to itself.
bool cache_totals_add(cache *c, long entries, long charge, bool bounded)
{
    cache_lock_watching(&c->totals_lock);
    size_t mem = c->mem_size + static_cast<size_t>(charge);
    if (bounded && mem > c->max_size) {
        pthread_mutex_unlock(&c->totals_lock);
        return false;
    }
    c->length += static_cast<size_t>(entries);
    c->mem_size = mem;
    cache_stats.cacheMemSize.store(static_cast<int32_t>(mem), relaxed);
    pthread_mutex_unlock(&c->totals_lock);
    return true;
}

// Frees retired entries that nothing can reach any more.
void cache_retired_free(cache_data *chain)
{
    while (chain != nullptr) {
        cache_data *next = chain->node.next;
        cache_free_v2(chain);
        chain = next;
    }
}

// Passes on what the shard's writers took out once the searches in flight when it was sealed
// have ended (tables are freed then, entries wait for the hit buffers), and seals what came since
// (the shard write-held, no list lock). Looked at once a batch has gathered, or a table waits, so
// that the searches' slots are read seldom.
void cache_reclaim(cache *c, cache_shard &sh)
{
    cache_retired &r = sh.retired;
    const bool tables = sh.index.has_old_tables();
    if (r.open_count < r.next_try && !(tables && !r.sealed_any))
        return;
    for (int round = 0; round < 2; round++) {
        if (r.sealed_any) {
            if (!cache_searches_passed(&r.snapshot)) {
                r.next_try = r.open_count + CACHE_RETIRE_BATCH / 4;
                return;
            }
            cache_retired_wait(c, r, r.sealed);
            cache_index::free_tables(r.sealed_tables);
            r.sealed = nullptr;
            r.sealed_tables = nullptr;
            r.sealed_any = false;
        }
        if (r.open_count == 0 && !sh.index.has_old_tables())
            break;
        cache_searches_snapshot(&r.snapshot);
        r.sealed = r.open;
        r.sealed_tables = sh.index.take_old_tables();
        r.sealed_any = true;
        r.open = nullptr;
        r.open_count = 0;
        // No search in flight: nothing to wait for.
        if (r.snapshot.n != 0)
            break;
    }
    r.next_try = CACHE_RETIRE_BATCH;
}

// Frees every entry (index and lists). Every shard write-held, no list lock.
void cache_free_all(cache *c)
{
    for (cache_shard &sh : c->tree->shards)
        sh.index.clear();
    // From here no search can find an entry: once those under way have ended, nothing but the
    // buffers names one.
    cache_searches_wait();
    cache_hits_drain(c);
    cache_lists_lock(c, CACHE_ALL_SHARDS);
    for (cache_shard &sh : c->tree->shards) {
        while (sh.list.head != nullptr)
            cache_free(c, sh.list.head);
    }
    cache_lists_unlock(c, CACHE_ALL_SHARDS);
    // Applied buffers name nothing now, and no search can find anything to add.
    for (cache_shard &sh : c->tree->shards) {
        cache_retired &r = sh.retired;
        cache_retired_free(r.sealed);
        cache_retired_free(r.open);
        cache_retired_free(r.waiting);
        r.waiting = nullptr;
        r.waiting_for.clear();
        cache_index::free_tables(r.sealed_tables);
        cache_index::free_tables(sh.index.take_old_tables());
        r.sealed = nullptr;
        r.sealed_tables = nullptr;
        r.sealed_any = false;
        r.open = nullptr;
        r.open_count = 0;
        r.next_try = CACHE_RETIRE_BATCH;
    }
}

cache_data *cache_alloc(const char *url, const cat_t *cat, time_t ttl, int flags)
{
    if (cat == nullptr)
        return nullptr;
    // One block: the record, the text, then the entry's own set and its slots, so that a search
    // reads one run of memory. The set keeps the inserted set's capacity (the charge counts it).
    size_t len = strlen(url);
    uint32_t slots = cat->size > 0 ? cat->size : 1;
    size_t set_at = (sizeof(cache_data) + len + 1 + alignof(cat_t) - 1) & ~(alignof(cat_t) - 1);
    uint8_t block = 0;
    void *mem = cache_block_alloc(set_at + sizeof(cat_t) + slots * sizeof(uint32_t), &block);
    if (mem == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: failed to allocate memory\n", "cache_alloc");
        return nullptr;
    }
    cache_data *e = new (mem) cache_data;
    e->block = block;
    e->url = reinterpret_cast<char *>(e + 1);
    memcpy(e->url, url, len + 1);
    e->cat = new (static_cast<char *>(mem) + set_at) cat_t;
    e->cat->catnums = reinterpret_cast<uint32_t *>(e->cat + 1);
    e->cat->size = slots;
    e->cat->num = cat->num;
    if (cat->num > 0)
        memcpy(e->cat->catnums, cat->catnums, cat->num * sizeof(uint32_t));
    e->ttl = ttl;
    e->flags = flags & URL_CACHE_FLAGS;
    e->size = static_cast<int>(len) + CACHE_NODE_CHARGE + category_size(e->cat);
    e->hash = 0;
    e->node.next = nullptr;
    e->node.prev = nullptr;
    e->node.hits.store(0, relaxed);
    e->node.hits_aside.store(0, relaxed);
    e->lastaccess.store(current_time.load(relaxed), relaxed);
    e->hit_epoch.store(0, relaxed);
    e->node.stamp = 0;
    e->node.gone = false;
    return e;
}

size_t cache_block_bytes() { return cache_block_chunks.load(relaxed) * cache_index_huge_page; }

void cache_free_v2(cache_data *e)
{
    if (e == nullptr)
        return;
    uint8_t block = e->block;
    e->~cache_data();
    cache_block_free(e, block);
}

// cache_free without the totals, for a caller that has already counted the entry out: the
// entry joins its shard's retired ones (its shard write-held, its list lock held), as searches
// may still be reading it.
void cache_free_counted(cache *c, cache_data *e)
{
    cache_list_remove(c, e);
    cache_stat_inc(cache_stats.cacheDelete);
    cache_retired &r = c->tree->shards[cache_shard_set::shard_of(e->hash)].retired;
    e->node.gone = true;
    e->node.next = r.open;
    r.open = e;
    r.open_count++;
}

void cache_free(cache *c, cache_data *e)
{
    cache_totals_add(c, -1, -static_cast<long>(e->size), false);
    cache_free_counted(c, e);
}

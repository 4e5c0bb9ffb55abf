// Category cache: the process-wide map of URL categorisations with its hash index, recency list
// and the threads' hit buffers, memory bound and statistics. The file side (cache_dump,
// cache_load) lives in cache_file.cpp.
#include "cache.h"

#include <sys/mman.h>
#include <sys/random.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"

cache *main_cache = nullptr;
cache_stats_t cache_stats;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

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

std::atomic_ref<cache *> cache_main_ref() { return std::atomic_ref<cache *>(main_cache); }

// Waits until no hold that may have found the cache main_cache held before it was cleared is left.
void cache_use_drain()
{
    for (cache_use_stripe &s : cache_use_count) {
        while (s.holds.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
}

// ---- the index's hash: SipHash-1-3 with the index's random key ----------------------------

inline uint64_t cache_rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void cache_sipround(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1;
    v1 = cache_rotl(v1, 13);
    v1 ^= v0;
    v0 = cache_rotl(v0, 32);
    v2 += v3;
    v3 = cache_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = cache_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = cache_rotl(v1, 17);
    v1 ^= v2;
    v2 = cache_rotl(v2, 32);
}

uint64_t cache_siphash13(const uint64_t key[2], const char *data, size_t len)
{
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
    uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
    uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    size_t words = len / 8;
    for (size_t i = 0; i < words; i++, p += 8) {
        uint64_t m;
        memcpy(&m, p, 8);  // the words are read little-endian on the platforms the daemon runs on
        v3 ^= m;
        cache_sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < (len & 7); i++)
        last |= static_cast<uint64_t>(p[i]) << (8 * i);
    v3 ^= last;
    cache_sipround(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    cache_sipround(v0, v1, v2, v3);
    cache_sipround(v0, v1, v2, v3);
    cache_sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Rounds a search that finds its shard write-held watches for the hold to end before it sleeps.
constexpr int cache_shard_reader_spins = 8192;

// A shard's first table: small, as most caches hold far fewer entries than their bound allows.
constexpr size_t cache_index_first_slots = 256;
constexpr size_t cache_index_huge_page = static_cast<size_t>(2) << 20;

// A zeroed table. A large one is asked to be backed by huge pages: every search lands on a random
// slot, and with small pages that is a translation miss on top of the cache miss.
cache_index::table *cache_index_table(size_t slots)
{
    size_t bytes = sizeof(cache_index::table) + slots * sizeof(cache_index::slot);
    size_t align = bytes < cache_index_huge_page ? alignof(cache_index::table) : cache_index_huge_page;
    void *mem = nullptr;
    if (posix_memalign(&mem, align, bytes) != 0)
        return nullptr;
    if (align == cache_index_huge_page)
        madvise(mem, bytes, MADV_HUGEPAGE);
    memset(mem, 0, bytes);
    auto *t = new (mem) cache_index::table;
    t->mask = slots - 1;
    t->next_old = nullptr;
    return t;
}

// What searches read beside the index's writer goes through these: the slots and the table
// pointer. Sequentially consistent, as is a search's count of itself and a writer's look at the
// counts: a writer that takes an entry out and then finds a search not counted knows that the
// search, counted later, reads the index without it.
template <typename T>
T cache_shared_load(const T &at)
{
    return std::atomic_ref<T>(const_cast<T &>(at)).load(std::memory_order_seq_cst);
}
template <typename T>
void cache_shared_store(T &at, T value)
{
    std::atomic_ref<T>(at).store(value, std::memory_order_seq_cst);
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

// ---- the index ------------------------------------------------------------------------------

cache_index::~cache_index()
{
    free_tables(old_tables_);
    free(table_);
}

void cache_index::free_tables(table *t)
{
    while (t != nullptr) {
        table *next = t->next_old;
        free(t);
        t = next;
    }
}

bool cache_index::init(size_t slots, const uint64_t *key)
{
    if (key != nullptr) {
        key_[0] = key[0];
        key_[1] = key[1];
    } else if (getrandom(key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_)) {
        // No entropy source yet: a per-process value still keeps the chains apart for traffic
        // that was not built against this very process.
        key_[0] = reinterpret_cast<uintptr_t>(this) ^ static_cast<uint64_t>(time(nullptr));
        key_[1] = reinterpret_cast<uintptr_t>(&key_) * 0x9e3779b97f4a7c15ULL;
    }
    table *t = cache_index_table(slots);
    if (t == nullptr)
        return false;
    cache_shared_store(table_, t);
    count_ = 0;
    marks_ = 0;
    return true;
}

uint64_t cache_index::hash(const char *url, size_t len) const { return cache_siphash13(key_, url, len); }

size_t cache_index::probe(uint64_t h, const char *url, size_t *reuse) const
{
    const size_t mask = table_->mask;
    const slot *slots = table_->slots();
    *reuse = SIZE_MAX;
    size_t i = h & mask;
    for (;;) {
        const slot &s = slots[i];
        if (s.entry == nullptr)
            return i;
        if (s.entry == taken_out()) {
            if (*reuse == SIZE_MAX)
                *reuse = i;
        } else if (s.hash == h && strcmp(cache_data_url(s.entry), url) == 0) {
            return i;
        }
        i = (i + 1) & mask;
    }
}

cache_data *cache_index::lookup(const char *url) const { return lookup(url, hash(url, strlen(url))); }

cache_data *cache_index::lookup(const char *url, uint64_t h) const
{
    const table *t = cache_shared_load(table_);
    if (t == nullptr)
        return nullptr;
    const size_t mask = t->mask;
    const slot *slots = t->slots();
    size_t i = h & mask;
    // Bounded: a table always keeps a free slot, but the writer may fill one as another frees.
    for (size_t probes = 0; probes <= mask; probes++, i = (i + 1) & mask) {
        cache_data *e = cache_shared_load(slots[i].entry);
        if (e == nullptr)
            return nullptr;
        // The hash only passes over entries that cannot match; the text decides. A slot the
        // writer changes meanwhile can only make this search miss an entry taken out or put
        // in while it runs.
        if (e == taken_out() || cache_shared_load(slots[i].hash) != h)
            continue;
        // All of the entry a search reads, fetched at once instead of one miss after another:
        // the text and the category set behind it. Not the node's line, which the search does
        // not read and other threads' drains keep writing.
        const char *at = reinterpret_cast<const char *>(e);
        __builtin_prefetch(at + 64);
        __builtin_prefetch(at + 128);
        if (strcmp(cache_data_url(e), url) == 0)
            return e;
    }
    return nullptr;
}

cache_index::iterator cache_index::find(const char *url) const
{
    if (table_ == nullptr)
        return end();
    size_t reuse;
    size_t i = probe(hash(url, strlen(url)), url, &reuse);
    const slot *slots = table_->slots();
    if (slots[i].entry == nullptr)
        return end();
    return iterator(slots + i, slots + table_->mask + 1);
}

bool cache_index::rebuild()
{
    size_t slots = table_->mask + 1;
    if ((count_ + 1) * 2 > slots)
        slots *= 2;
    table *bigger = cache_index_table(slots);
    if (bigger == nullptr)
        return false;
    // Filled before anyone can see it, then published whole.
    const size_t mask = slots - 1;
    slot *to = bigger->slots();
    const slot *from = table_->slots();
    for (size_t i = 0; i <= table_->mask; i++) {
        if (!live(from[i].entry))
            continue;
        size_t j = from[i].hash & mask;
        while (to[j].entry != nullptr)
            j = (j + 1) & mask;
        to[j] = from[i];
    }
    table_->next_old = old_tables_;
    old_tables_ = table_;
    cache_shared_store(table_, bigger);
    marks_ = 0;
    return true;
}

bool cache_index::put(cache_data *e, cache_data **replaced)
{
    *replaced = nullptr;
    if (table_ == nullptr)
        return false;
    uint64_t h = e->hash;
    size_t reuse;
    size_t i = probe(h, e->url, &reuse);
    slot *slots = table_->slots();
    if (slots[i].entry != nullptr) {
        *replaced = slots[i].entry;
        cache_shared_store(slots[i].entry, e);
        return true;
    }
    // Past three quarters the probe chains lengthen quickly; a failed growth only lets the table
    // fill further, up to its last free slot, which must stay free to end every chain.
    if (full_after_one() && rebuild()) {
        i = probe(h, e->url, &reuse);
        slots = table_->slots();
    } else if (reuse == SIZE_MAX && count_ + marks_ + 1 > table_->mask) {
        return false;
    }
    if (reuse != SIZE_MAX) {
        i = reuse;
        marks_--;
    }
    // The hash first: a search that sees the entry sees its hash.
    cache_shared_store(slots[i].hash, h);
    cache_shared_store(slots[i].entry, e);
    count_++;
    return true;
}

bool cache_index::reserve_one()
{
    if (table_ == nullptr)
        return false;
    if (full_after_one())
        return rebuild();
    return true;
}

bool cache_index::erase(const cache_data *e)
{
    if (table_ == nullptr)
        return false;
    size_t reuse;
    size_t i = probe(e->hash, e->url, &reuse);
    slot *slots = table_->slots();
    if (slots[i].entry != e)
        return false;
    const size_t mask = table_->mask;
    count_--;
    if (slots[(i + 1) & mask].entry != nullptr) {
        // Chains go on through here: the mark keeps them whole for searches under way.
        cache_shared_store(slots[i].entry, taken_out());
        marks_++;
        return true;
    }
    // The end of a chain: no chain passes here, nor through the marks just before it.
    cache_shared_store(slots[i].entry, static_cast<cache_data *>(nullptr));
    for (size_t j = (i - 1) & mask; slots[j].entry == taken_out(); j = (j - 1) & mask) {
        cache_shared_store(slots[j].entry, static_cast<cache_data *>(nullptr));
        marks_--;
    }
    return true;
}

void cache_index::clear()
{
    if (table_ != nullptr) {
        slot *slots = table_->slots();
        for (size_t i = 0; i <= table_->mask; i++)
            cache_shared_store(slots[i].entry, static_cast<cache_data *>(nullptr));
    }
    count_ = 0;
    marks_ = 0;
}

// ---- the shards ----------------------------------------------------------------------------

cache_shard_set::~cache_shard_set()
{
    if (!ready_)
        return;
    for (cache_shard &sh : shards) {
        cache_index::free_tables(sh.retired.sealed_tables);
        rwl_destroy(&sh.lock);
        pthread_mutex_destroy(&sh.list.lock);
    }
}

bool cache_shard_set::init()
{
    uint64_t key[2];
    if (!shards[0].index.init(cache_index_first_slots, nullptr))
        return false;
    // Every shard hashes with the first one's key: one hash picks both the shard and the slot.
    shards[0].index.key(key);
    for (size_t i = 1; i < CACHE_SHARDS; i++)
        if (!shards[i].index.init(cache_index_first_slots, key))
            return false;
    return true;
}

bool cache_shard_set::init_locks()
{
    // Adaptive: a list lock is held for a few pointer writes, so spinning briefly beats sleeping.
    pthread_mutexattr_t list_attr;
    pthread_mutexattr_init(&list_attr);
    pthread_mutexattr_settype(&list_attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    size_t locked = 0;
    for (; locked < CACHE_SHARDS; locked++) {
        if (rwl_init(&shards[locked].lock) != 0)
            break;
        if (pthread_mutex_init(&shards[locked].list.lock, &list_attr) != 0) {
            rwl_destroy(&shards[locked].lock);
            break;
        }
        shards[locked].list.head = nullptr;
        shards[locked].list.tail = nullptr;
        for (int k = 0; k < CACHE_LIST_MARKS; k++) {
            shards[locked].list.marks[k] = nullptr;
            shards[locked].list.mark_stamps[k] = 0;
        }
        shards[locked].list.wanted.store(0, std::memory_order_relaxed);
    }
    pthread_mutexattr_destroy(&list_attr);
    if (locked < CACHE_SHARDS) {
        while (locked > 0) {
            locked--;
            rwl_destroy(&shards[locked].lock);
            pthread_mutex_destroy(&shards[locked].list.lock);
        }
        return false;
    }
    // Every lookup reads a shard: its readers must not share one count. Without the slots (no
    // memory) the lock still works, only slower. A shard's write holds are short and frequent
    // (every insert), and its readers are request workers: a reader that slept behind one would
    // cost itself and the writer's unlock far more than watching the hold end.
    for (cache_shard &sh : shards) {
        if (rwl_spread(&sh.lock) == 0)
            rwl_reader_spin(&sh.lock, cache_shard_reader_spins);
    }
    ready_ = true;
    return true;
}

cache_shard_set::iterator cache_shard_set::find(const char *url) const
{
    uint64_t h = hash(url);
    size_t at = shard_of(h);
    cache_index::iterator it = shards[at].index.find(url);
    if (it == shards[at].index.end())
        return end();
    return iterator(this, at, it);
}

size_t cache_shard_set::size() const
{
    size_t n = 0;
    for (const cache_shard &sh : shards)
        n += sh.index.size();
    return n;
}

size_t cache_shard_set::bytes() const
{
    size_t n = 0;
    for (const cache_shard &sh : shards)
        n += sh.index.bytes();
    return n;
}

namespace {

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

}  // namespace

int cache_shards_readlock(cache *c, cache_shard_mask shards)
{
    return cache_take_each(
        shards, [c](size_t i) { return rwl_readlock(&c->tree->shards[i].lock); },
        [c](size_t i) { rwl_readunlock(&c->tree->shards[i].lock); });
}

void cache_shards_readunlock(cache *c, cache_shard_mask shards)
{
    cache_release_each(shards, [c](size_t i) { rwl_readunlock(&c->tree->shards[i].lock); });
}

int cache_shards_writelock(cache *c, cache_shard_mask shards)
{
    return cache_take_each(
        shards, [c](size_t i) { return rwl_writelock(&c->tree->shards[i].lock); },
        [c](size_t i) { rwl_writeunlock(&c->tree->shards[i].lock); });
}

void cache_shards_writeunlock(cache *c, cache_shard_mask shards)
{
    cache_release_each(shards, [c](size_t i) { rwl_writeunlock(&c->tree->shards[i].lock); });
}

// ---- searches in flight ----------------------------------------------------------------------

namespace {

// One searching thread's count: odd while it is in a search. Written only by its thread, read by
// writers that wait for searches to move on.
struct alignas(64) cache_search_slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<bool> taken{false};
};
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

// A search's hold on what it reads: its slot counted in flight, or, for a thread without a slot,
// its shard's read hold.
class cache_search_hold {
public:
    explicit cache_search_hold(rwlock_t *lock)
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
    ~cache_search_hold() { release(); }
    cache_search_hold(const cache_search_hold &) = delete;
    cache_search_hold &operator=(const cache_search_hold &) = delete;
    int status() const { return status_; }
    void release()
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

private:
    cache_search_slot *slot_ = nullptr;
    uint64_t seq_ = 0;
    rwlock_t *lock_ = nullptr;
    int status_ = 0;
};

}  // namespace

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

// ---- the threads' hit buffers ---------------------------------------------------------------

namespace {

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

void cache_stat_inc(const striped_counter &counter) { counter.fetch_add(1); }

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

cache_list &cache_list_of(cache *c, const cache_data *e) { return c->tree->shards[cache_shard_set::shard_of(e->hash)].list; }

// Links an unlinked entry into its list at the place of stamp `s`, behind every entry with a
// later stamp (its list's lock held). A fresh stamp is the latest of all, so an insert and almost
// every move go straight to the head; a run of stamps that waited for the lock while other
// threads' later runs went in walks past them, from the nearest mark above its place. `from`,
// when given, is an entry of the list with an earlier stamp whose predecessor has a later one:
// the walk starts there (a run's moves into one list all land behind the same later entries,
// so only its first one walks).
void cache_list_place(cache_list &l, cache_data *e, uint64_t s, cache_data *from = nullptr)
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
void cache_list_move(cache *c, cache_list &l, cache_data *e, uint64_t s, cache_data **placed = nullptr)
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

// Raises the entry's hit mark to `epoch` (never lowers it: a hit that read an older epoch may
// store after one that read this one).
void cache_hit_mark(cache_data *e, uint64_t epoch)
{
    uint64_t mark = e->hit_epoch.load(relaxed);
    while (mark < epoch && !e->hit_epoch.compare_exchange_weak(mark, epoch, relaxed)) {
    }
}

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

// Takes the entry out of its shard's index; false when the caller does not write-hold that shard
// (`held`) or the index does not hold this very entry.
bool cache_tree_remove(cache *c, cache_data *e, cache_shard_mask held)
{
    if ((held & (1u << cache_shard_set::shard_of(e->hash))) == 0)
        return false;
    return c->tree->index_of(e->hash).erase(e);
}

void cache_free_counted(cache *c, cache_data *e);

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

// Frees retired entries that nothing can reach any more.
void cache_retired_free(cache_data *chain)
{
    while (chain != nullptr) {
        cache_data *next = chain->node.next;
        cache_free_v2(chain);
        chain = next;
    }
}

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

cache_use::cache_use() : stripe_(cache_use_stripe_mine())
{
    cache_use_count[stripe_].holds.fetch_add(1, std::memory_order_seq_cst);
    c_ = cache_main_ref().load(std::memory_order_seq_cst);
    if (c_ != nullptr && (c_->settings & CACHE_DISABLED) != 0)
        c_ = nullptr;
}

cache_use::~cache_use() { cache_use_count[stripe_].holds.fetch_sub(1, std::memory_order_release); }

bool cache_url_storable(const char *url)
{
    return strpbrk(url, " \r\n") == nullptr;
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

namespace {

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

}  // namespace

void cache_free(cache *c, cache_data *e)
{
    cache_totals_add(c, -1, -static_cast<long>(e->size), false);
    cache_free_counted(c, e);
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

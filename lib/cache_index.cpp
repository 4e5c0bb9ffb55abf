// Category cache: the hash index over the entries' texts and its shards, with their locks.
#include <sys/mman.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cache.h"
#include "cache_parts.h"

namespace {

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

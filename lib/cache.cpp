// Category cache: the process-wide map of URL categorisations with its recency list, memory
// bound and statistics. The file side (cache_dump, cache_load) lives in cache_file.cpp.
#include "cache.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"

cache *main_cache = nullptr;
cache_stats_t cache_stats;

bool cache_cmp_func::operator()(const cache_data *a, const cache_data *b) const
{
    return strcmp(cache_data_url(a), cache_data_url(b)) < 0;
}

bool cache_cmp_func::operator()(const cache_data *a, const char *b) const { return strcmp(cache_data_url(a), b) < 0; }

bool cache_cmp_func::operator()(const char *a, const cache_data *b) const { return strcmp(a, cache_data_url(b)) < 0; }

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void cache_stat_inc(std::atomic<unsigned long> &counter) { counter.fetch_add(1, relaxed); }

void cache_stat_memsize(const cache *c) { cache_stats.cacheMemSize.store(static_cast<int32_t>(c->mem_size), relaxed); }

void cache_list_push_head(cache *c, cache_data *e)
{
    e->node.prev = nullptr;
    e->node.next = c->list_head;
    if (c->list_head != nullptr)
        c->list_head->node.prev = e;
    c->list_head = e;
    if (c->list_tail == nullptr)
        c->list_tail = e;
}

// Takes the entry out of the tree; false when the tree does not hold this very entry.
bool cache_tree_remove(cache *c, cache_data *e)
{
    auto it = c->tree->find(e->url);
    if (it == c->tree->end() || *it != e)
        return false;
    c->tree->erase(it);
    return true;
}

// Evicts from the tail until at least `excess` bytes of charge are gone. Write lock held.
int cache_maintain(cache *c, size_t excess)
{
    size_t freed = 0;
    while (freed < excess) {
        cache_data *tail = c->list_tail;
        if (tail == nullptr)
            return 1;
        if (!cache_tree_remove(c, tail)) {
            qxlog_send(QXLOG_ERROR, "%s: failed to remove node from tree\n", "cache_maintain");
            return 1;
        }
        freed += static_cast<size_t>(tail->size);
        cache_free(c, tail);
    }
    return 0;
}

// Frees every entry (tree and list). Write lock held.
void cache_free_all(cache *c)
{
    c->tree->clear();
    while (c->list_head != nullptr)
        cache_free(c, c->list_head);
}

// Rates of three counters over five intervals; the agent reads these records for the life of
// the process.
struct cache_rate_counter_t {
    const char *name;
    std::atomic<unsigned long> *counter;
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

// The rate jobs read the counters as plain 64-bit words with atomic loads.
static_assert(sizeof(std::atomic<unsigned long>) == sizeof(uint64_t) &&
              alignof(std::atomic<unsigned long>) == alignof(uint64_t) &&
              std::atomic<unsigned long>::is_always_lock_free);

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
            snmp_add_rate_calc(cache_rate_intervals[i].seconds, reinterpret_cast<uint64_t *>(counters[c].counter),
                               rate);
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

cache *cache_get_active(void)
{
    cache *c = main_cache;
    if (c == nullptr || (c->settings & CACHE_DISABLED) != 0)
        return nullptr;
    return c;
}

bool cache_url_storable(const char *url)
{
    return strpbrk(url, " \r\n") == nullptr;
}

cache_data *cache_alloc(const char *url, const cat_t *cat, time_t ttl, int flags)
{
    if (cat == nullptr)
        return nullptr;
    size_t len = strlen(url);
    void *mem = malloc(sizeof(cache_data) + len + 1);
    if (mem == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: failed to allocate memory\n", "cache_alloc");
        return nullptr;
    }
    cache_data *e = new (mem) cache_data;
    e->url = reinterpret_cast<char *>(e + 1);
    memcpy(e->url, url, len + 1);
    e->cat = nullptr;
    category_dup(&e->cat, cat);
    if (e->cat == nullptr) {
        e->~cache_data();
        free(mem);
        return nullptr;
    }
    e->ttl = ttl;
    e->flags = flags & URL_CACHE_FLAGS;
    e->size = static_cast<int>(len) + CACHE_NODE_CHARGE + category_size(e->cat);
    e->node.next = nullptr;
    e->node.prev = nullptr;
    e->node.hits.store(0, relaxed);
    e->node.lastaccess.store(current_time.load(relaxed), relaxed);
    return e;
}

void cache_free_v2(cache_data *e)
{
    if (e == nullptr)
        return;
    category_free(e->cat);
    e->~cache_data();
    free(e);
}

void cache_list_remove(cache *c, cache_data *e)
{
    if (e->node.prev != nullptr)
        e->node.prev->node.next = e->node.next;
    else
        c->list_head = e->node.next;
    if (e->node.next != nullptr)
        e->node.next->node.prev = e->node.prev;
    else
        c->list_tail = e->node.prev;
    e->node.next = nullptr;
    e->node.prev = nullptr;
}

void cache_free(cache *c, cache_data *e)
{
    cache_list_remove(c, e);
    c->length--;
    c->mem_size -= static_cast<size_t>(e->size);
    cache_stat_memsize(c);
    cache_stat_inc(cache_stats.cacheDelete);
    cache_free_v2(e);
}

int cache_init(size_t cache_size, const char *filename, unsigned long settings)
{
    if ((settings & CACHE_DISABLED) != 0) {
        qxlog_send(QXLOG_MESSAGE, "%s: cache is disabled\n", "cache_init");
        return 0;
    }
    if (main_cache != nullptr)
        return 1;
    size_t name_len = filename != nullptr ? strlen(filename) + 1 : 0;
    cache *c = static_cast<cache *>(calloc(1, sizeof(cache) + name_len));
    cache_tree *tree = new (std::nothrow) cache_tree;
    if (c == nullptr || tree == nullptr) {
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
    c->list_head = nullptr;
    c->list_tail = nullptr;
    if (rwl_init(&c->lock) != 0) {
        delete tree;
        free(c);
        qxlog_send(QXLOG_ERROR, "%s: failed to initialize read/write lock\n", "cache_init");
        return 1;
    }
    // Adaptive: the list lock is held for a few pointer writes, so spinning briefly beats sleeping.
    pthread_mutexattr_t ll_attr;
    pthread_mutexattr_init(&ll_attr);
    pthread_mutexattr_settype(&ll_attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    int ll_rc = pthread_mutex_init(&c->ll_lock, &ll_attr);
    pthread_mutexattr_destroy(&ll_attr);
    if (ll_rc != 0) {
        rwl_destroy(&c->lock);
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
    cache_register_snmp();
    main_cache = c;
    qxlog_send(QXLOG_MESSAGE, "%s: cache initialized (size = %zu)\n", "cache_init", c->max_size);
    return 0;
}

int cache_insert(URL *url)
{
    cache *c = cache_get_active();
    if (c == nullptr || url == nullptr)
        return 1;
    if (url_is_cache_enabled(url) == 0)
        return 0;
    // A blank or line end would split the entry's line in the cache file.
    if (!cache_url_storable(url->url))
        return 1;
    time_t now = current_time.load(relaxed);
    cache_data *e = cache_alloc(url->url, url->cat, now + static_cast<int32_t>(url->ttl), url->flags);
    if (e == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: failed to initialize new node\n", "cache_insert");
        return 1;
    }
    if (rwl_writelock(&c->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_insert");
        cache_free_v2(e);
        return 1;
    }
    cache_stat_inc(cache_stats.cacheAdds);
    auto it = c->tree->find(e->url);
    if (it != c->tree->end()) {
        // Reuse the tree node in place: no allocation, so the swap cannot fail half-way.
        cache_data *old = *it;
        auto next = std::next(it);
        auto handle = c->tree->extract(it);
        handle.value() = e;
        c->tree->insert(next, std::move(handle));
        cache_stat_inc(cache_stats.cacheUpdate);
        cache_free(c, old);
    } else {
        bool inserted = false;
        try {
            inserted = c->tree->insert(e).second;
        } catch (...) {
            inserted = false;
        }
        if (!inserted) {
            qxlog_send(QXLOG_ERROR, "%s: failed to insert node into tree\n", "cache_insert");
            rwl_writeunlock(&c->lock);
            cache_free_v2(e);
            return 1;
        }
        cache_stat_inc(cache_stats.cacheInsert);
    }
    cache_list_push_head(c, e);
    c->length++;
    c->mem_size += static_cast<size_t>(e->size);
    cache_stat_memsize(c);
    if (c->mem_size > c->max_size && cache_maintain(c, c->mem_size - c->max_size) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to maintain cache size\n", "cache_insert");
        rwl_writeunlock(&c->lock);
        return 1;
    }
    rwl_writeunlock(&c->lock);
    return 0;
}

int cache_search(URL *url, char **listitem)
{
    cache *c = cache_get_active();
    if (c == nullptr || url == nullptr || url_is_cache_enabled(url) == 0 || url->cat == nullptr)
        return 1;
    if (rwl_readlock(&c->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_search");
        return 1;
    }
    cache_stat_inc(cache_stats.cacheLookups);
    auto it = c->tree->find(url->url);
    if (it == c->tree->end()) {
        rwl_readunlock(&c->lock);
        return 1;
    }
    cache_data *e = *it;
    time_t now = current_time.load(relaxed);
    e->node.hits.fetch_add(1, relaxed);
    e->node.lastaccess.store(now, relaxed);
    cache_stat_inc(cache_stats.cacheHits);
    int32_t remaining = static_cast<int32_t>(e->ttl - now);
    url->ttl = remaining;
    if (remaining <= 0) {
        cache_stat_inc(cache_stats.cacheHitsExpired);
        if ((c->settings & CACHE_LOOKUP_EXPIRED) == 0) {
            rwl_readunlock(&c->lock);
            return 1;
        }
    }
    category_copy(url->cat, e->cat);
    url->flags = (url->flags & ~URL_CACHE_FLAGS) | e->flags;
    if (listitem != nullptr) {
        *listitem = strdup(e->url);
        if (*listitem == nullptr)
            qxlog_memory_error();
    }
    if (pthread_mutex_lock(&c->ll_lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_search");
        rwl_readunlock(&c->lock);
        if (listitem != nullptr) {
            free(*listitem);
            *listitem = nullptr;
        }
        return 1;
    }
    cache_stat_inc(cache_stats.cacheHitsValid);
    if (c->list_head != e) {
        cache_list_remove(c, e);
        cache_list_push_head(c, e);
    }
    pthread_mutex_unlock(&c->ll_lock);
    rwl_readunlock(&c->lock);
    return 0;
}

int cache_remove(URL *url)
{
    cache *c = cache_get_active();
    if (c == nullptr || url == nullptr || url->cat == nullptr)
        return 1;
    if (url_is_cache_enabled(url) == 0)
        return 0;
    if (rwl_writelock(&c->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_remove");
        return 1;
    }
    auto it = c->tree->find(url->url);
    if (it != c->tree->end()) {
        cache_data *e = *it;
        c->tree->erase(it);
        cache_free(c, e);
    }
    rwl_writeunlock(&c->lock);
    return 0;
}

int cache_clear(void)
{
    cache *c = cache_get_active();
    if (c == nullptr)
        return 0;
    if (rwl_writelock(&c->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable write lock on cache\n", "cache_clear");
        return 1;
    }
    cache_free_all(c);
    if (c->mem_size != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to remove all urls\n", "cache_clear");
        rwl_writeunlock(&c->lock);
        return 1;
    }
    rwl_writeunlock(&c->lock);
    if (cache_dump() != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to dump all urls\n", "cache_clear");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "%s: cache cleared\n", "cache_clear");
    return 0;
}

void cache_kill(void)
{
    cache *c = cache_get_active();
    if (c == nullptr)
        return;
    cache_dump();
    rwl_writelock(&c->lock);
    cache_free_all(c);
    if (c->mem_size != 0)
        qxlog_send(QXLOG_ERROR, "%s: failed to remove all urls\n", "cache_kill");
    rwl_writeunlock(&c->lock);
    main_cache = nullptr;
    rwl_destroy(&c->lock);
    pthread_mutex_destroy(&c->ll_lock);
    delete c->tree;
    free(c);
    qxlog_send(QXLOG_MESSAGE, "%s: cache terminated\n", "cache_kill");
}

int cache_histogram(void)
{
    cache *c = cache_get_active();
    if (c == nullptr)
        return 1;
    if (rwl_readlock(&c->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_histogram");
        return 1;
    }
    if (pthread_mutex_lock(&c->ll_lock) != 0) {
        rwl_readunlock(&c->lock);
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_histogram");
        return 1;
    }
    cache_histogram_t hits, access, expire;
    for (cache_data *e = c->list_head; e != nullptr; e = e->node.next) {
        hits.see(e->node.hits.load(relaxed));
        access.see(e->node.lastaccess.load(relaxed));
        expire.see(e->ttl);
    }
    hits.scale();
    access.scale();
    expire.scale();
    for (cache_data *e = c->list_head; e != nullptr; e = e->node.next) {
        hits.count_unsigned(e->node.hits.load(relaxed));
        access.count_signed(e->node.lastaccess.load(relaxed));
        expire.count_signed(e->ttl);
    }
    pthread_mutex_unlock(&c->ll_lock);
    rwl_readunlock(&c->lock);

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

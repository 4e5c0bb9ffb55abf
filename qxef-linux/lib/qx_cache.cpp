// Object cache. Blocks are made outside the lock and linked in afterwards, so a growth blocks the
// other users only for list operations.
#include "qx_cache.h"

#include <stdlib.h>
#include <string.h>


std::atomic<uint32_t> qx_stat_caches_current{0};

namespace {

constexpr size_t kBackLink = 8;

qx_cache_item *item_of(void *data)
{
    qx_cache_item *item;
    memcpy(&item, static_cast<char *>(data) - kBackLink, sizeof(item));
    return item;
}

void delete_item(qx_cache_item *item)
{
    free(item->data);
    free(item);
}

// Frees every item of a list; gives how many there were.
uint32_t delete_list(list_head *list)
{
    uint32_t n = 0;
    while (!list_empty(list)) {
        list_head *first = list->next;
        list_del(first);
        delete_item(qx_list_entry(first, qx_cache_item, list));
        n++;
    }
    return n;
}

}  // namespace

qx_cache_item *qx_cache_create_item(qx_cache *cache, int)
{
    auto *item = static_cast<qx_cache_item *>(malloc(sizeof(qx_cache_item)));
    void *block = malloc(cache->item_size + kBackLink);
    if (item == nullptr || block == nullptr) {
        free(item);
        free(block);
        qxef_error("ERROR: can't create item in %s\n", cache->name);
        return nullptr;
    }
    memcpy(block, &item, sizeof(item));
    item->data = block;
    INIT_LIST_HEAD(&item->list);
    return item;
}

qx_cache *qx_cache_create(const char *name, size_t size, uint32_t count)
{
    auto *cache = static_cast<qx_cache *>(calloc(1, sizeof(qx_cache)));
    if (cache == nullptr) {
        qxef_error("ERROR: could not allocate cache");
        return nullptr;
    }
    INIT_LIST_HEAD(&cache->free_items);
    INIT_LIST_HEAD(&cache->inuse_items);
    cache->name = name;
    cache->item_size = size;
    qx_spin_init(&cache->lock);
    qx_stat_caches_current.fetch_add(1, std::memory_order_relaxed);
    qx_cache_grow(cache, count);
    return cache;
}

void qx_cache_grow(qx_cache *cache, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        qx_cache_item *item = qx_cache_create_item(cache, 0);
        if (item == nullptr) {
            qxef_error("ERROR: grow %s failed; %d remaining\n", cache->name, static_cast<int>(count - i - 1));
            return;
        }
        qx_spin_lock(&cache->lock);
        qx_list_add_tail(&item->list, &cache->free_items);
        cache->count_free++;
        qx_spin_unlock(&cache->lock);
    }
}

void *qx_cache_alloc(qx_cache *cache, int flags)
{
    qx_cache_item *item;
    qx_spin_lock(&cache->lock);
    if (cache->count_free > 0) {
        if (list_empty(&cache->free_items)) {
            qx_spin_unlock(&cache->lock);
            qxef_error("ERROR: %s is BROKEN: count_free > 0 but list is empty\n", cache->name);
            return nullptr;
        }
        item = qx_list_entry(cache->free_items.next, qx_cache_item, list);
        list_move_tail(&item->list, &cache->inuse_items);
        cache->count_free--;
    } else {
        qx_spin_unlock(&cache->lock);
        item = qx_cache_create_item(cache, flags);
        if (item == nullptr) {
            qxef_error("ERROR: can't allocate from %s\n", cache->name);
            return nullptr;
        }
        qx_spin_lock(&cache->lock);
        qx_list_add_tail(&item->list, &cache->inuse_items);
    }
    cache->count_inuse++;
    qx_spin_unlock(&cache->lock);
    return static_cast<char *>(item->data) + kBackLink;
}

void qx_cache_free(qx_cache *cache, void *data)
{
    if (data == nullptr)
        return;
    qx_cache_item *item = item_of(data);
    qx_spin_lock(&cache->lock);
    list_move_tail(&item->list, &cache->free_items);
    cache->count_free++;
    cache->count_inuse--;
    qx_spin_unlock(&cache->lock);
}

// The counts are lowered by what is freed, so what they held before tells whether blocks were
// still handed out (in use) or whether the free count had drifted from its list.
void qx_cache_purge(qx_cache *cache)
{
    qx_spin_lock(&cache->lock);
    const uint32_t inuse = cache->count_inuse;
    const uint32_t counted_free = cache->count_free;
    const uint32_t listed_free = delete_list(&cache->free_items);
    delete_list(&cache->inuse_items);
    cache->count_free = 0;
    cache->count_inuse = 0;
    qx_spin_unlock(&cache->lock);
    if (counted_free != listed_free)
        qxef_error("ERROR: %s free list not empty at exit; %d remaining\n", cache->name,
                   static_cast<int>(counted_free - listed_free));
    if (inuse != 0)
        qxef_error("ERROR: %s in-use list not empty at exit; %d remaining\n", cache->name, static_cast<int>(inuse));
}

void qx_cache_destroy(qx_cache *cache)
{
    if (cache == nullptr) {
        qxef_error("ERROR: trying to destroy NULL cache");
        return;
    }
    qx_cache_purge(cache);
    qx_spin_destroy(&cache->lock);
    free(cache);
    qx_stat_caches_current.fetch_sub(1, std::memory_order_relaxed);
}

size_t qx_cache_size(const qx_cache *cache) { return cache->item_size; }
const char *qx_cache_name(const qx_cache *cache) { return cache->name; }

int qx_cache_init(void) { return 0; }

int qx_cache_exit(void)
{
    if (qx_stat_caches_current.load(std::memory_order_relaxed) == 0)
        return 0;
    qxef_error("ERROR: not all caches have been destroyed");
    return 1;
}

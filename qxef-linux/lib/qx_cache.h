// Object cache: fixed-size blocks kept on a free and an in-use list, reused instead of freed, so
// that the flow table allocates nothing while packets flow. Each cache has its own lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "user_fake.h"

struct qx_cache_item {
    list_head list;
    void *data;  // the block: item_size + 8 bytes, the first 8 holding this item's address
};

struct qx_cache {
    list_head free_items;
    list_head inuse_items;
    const char *name;  // not copied: must outlive the cache
    size_t item_size;
    uint32_t count_free;
    uint32_t count_inuse;
    qx_spinlock_t lock;
};

// Live caches in the process.
extern std::atomic<uint32_t> qx_stat_caches_current;

qx_cache *qx_cache_create(const char *name, size_t size, uint32_t count);
void qx_cache_destroy(qx_cache *cache);
void *qx_cache_alloc(qx_cache *cache, int flags);
void qx_cache_free(qx_cache *cache, void *data);
void qx_cache_grow(qx_cache *cache, uint32_t count);
qx_cache_item *qx_cache_create_item(qx_cache *cache, int flags);
void qx_cache_purge(qx_cache *cache);
size_t qx_cache_size(const qx_cache *cache);
const char *qx_cache_name(const qx_cache *cache);
int qx_cache_init(void);
int qx_cache_exit(void);

// The flow table's hash: entries with a lock, an expiry time and a least-recently-used order,
// taken from and recycled within preallocated caches. Lock order: table, then entry; an entry
// returned by a lookup stays locked until hash_entry_put.
#pragma once

#include <stdint.h>
#include <time.h>

#include "qx_cache.h"
#include "user_fake.h"

// What a bucket walk reads comes first, so that it touches one cache line per entry.
struct qx_hash_item {
    list_head list;      // in its bucket
    uint32_t key_hash;   // the record key's hash: a bucket walk compares records only on a match
    char *private_data;  // the record
    time_t timeout;      // absolute expiry, seconds
    list_head uselist;   // in the table's use list
    qx_spinlock_t lock;
};

struct qx_hash_instance;

// Makes the record of a new entry for a key; nonzero on failure.
typedef int (*QX_HASH_ALLOCATED)(qx_hash_instance *instance, qx_hash_item *entry, const void *key);
// The key's 32-bit hash under the table's seed (the table takes the bucket from it).
typedef uint32_t (*QX_HASH_HASH)(const void *key, uint32_t initval);
typedef void (*QX_HASH_FREED)(qx_hash_instance *instance, char *record);
// Nonzero when the key matches the record.
typedef int (*QX_HASH_COMPARE)(const void *key, const char *record);
// Resets the entry's record for another key.
typedef void (*QX_HASH_REUSED)(qx_hash_item *entry, const void *key);

struct qx_hash_instance {
    qx_cache *qx_hash_item_cache;
    qx_cache *qx_info_cache;
    qx_spinlock_t hash_lock;  // buckets, use list, count
    list_head *hash_table;
    list_head hash_use_list;  // most recently used first
    uint32_t hash_entry_max;
    uint32_t hash_entry_count;
    uint32_t hash_exiting;
    uint32_t hash_buckets;
    uint32_t hash_initval;  // per-table seed of the key hash, from getrandom(2)
    QX_HASH_ALLOCATED hash_hash_allocated;
    QX_HASH_HASH hash_hash_func;
    QX_HASH_FREED hash_hash_freed;
    QX_HASH_REUSED hash_hash_reused;
    QX_HASH_COMPARE hash_hash_compare;
};

// 0, or -1 when a cache or the buckets cannot be made; the instance is then safe for hash_exit.
// The record cache holds blocks of record_size bytes, as many as entries.
int hash_init(qx_hash_instance *instance, uint32_t buckets, uint32_t max, QX_HASH_ALLOCATED allocated,
              QX_HASH_HASH hash, QX_HASH_FREED freed, QX_HASH_COMPARE compare, QX_HASH_REUSED reused,
              size_t record_size);
// The table's size from the request, with its warnings (buckets raised to at least 16).
void hash_init_geometry(uint32_t buckets, uint32_t max, uint32_t *table_buckets, uint32_t *entry_max);
void hash_exit(qx_hash_instance *instance);
void hash_clear(qx_hash_instance *instance);
qx_hash_item *hash_find(qx_hash_instance *instance, const void *key);
qx_hash_item *hash_add(qx_hash_instance *instance, const void *key);
// With the table lock held.
void hash_refresh(qx_hash_instance *instance, qx_hash_item *entry);
void hash_entry_timeout(qx_hash_item *entry, int seconds);
void hash_entry_get(qx_hash_item *entry);
void hash_entry_put(qx_hash_item *entry);
void hash_del_unlocked(qx_hash_instance *instance, qx_hash_item *entry);

// The seconds the table reads; tests put their own clock in and restore the previous one.
typedef time_t (*qx_hash_clock_fn)(void);
qx_hash_clock_fn hash_set_clock(qx_hash_clock_fn clock);
time_t hash_now(void);

// The flow table's hash. Entries are never freed while the table lives: a full table recycles
// the entry used longest ago, and expiry is noticed lazily at lookup.
#include "hash.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>

namespace {

constexpr uint32_t kMinBuckets = 16;
constexpr uint32_t kLargeTable = 0x100000;
constexpr uint32_t kEntriesPerBucket = 8;
constexpr int kRefreshSeconds = 3600;

time_t system_clock() { return time(nullptr); }

std::atomic<qx_hash_clock_fn> clock_fn{system_clock};

uint32_t random_seed()
{
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
        // Without the kernel's pool, the clock and an address still vary between tables and runs.
        seed = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
    }
    return seed;
}

list_head *bucket_of(qx_hash_instance *instance, uint32_t key_hash)
{
    return &instance->hash_table[key_hash % instance->hash_buckets];
}

void release_storage(qx_hash_instance *instance)
{
    if (instance->qx_info_cache != nullptr)
        qx_cache_destroy(instance->qx_info_cache);
    if (instance->qx_hash_item_cache != nullptr)
        qx_cache_destroy(instance->qx_hash_item_cache);
    free(instance->hash_table);
    instance->qx_info_cache = nullptr;
    instance->qx_hash_item_cache = nullptr;
    instance->hash_table = nullptr;
}

}  // namespace

qx_hash_clock_fn hash_set_clock(qx_hash_clock_fn clock)
{
    return clock_fn.exchange(clock != nullptr ? clock : system_clock);
}

time_t hash_now(void) { return clock_fn.load(std::memory_order_relaxed)(); }

void hash_init_geometry(uint32_t buckets, uint32_t max, uint32_t *table_buckets, uint32_t *entry_max)
{
    // The bucket is a remainder by the count: a count below the minimum is raised, never 0.
    if (buckets < kMinBuckets)
        buckets = kMinBuckets;
    if (buckets > kLargeTable)
        qxef_error("ERROR: WARNING: Hash initialize with large number of buckets at %d\n", static_cast<int>(buckets));
    const uint64_t per_buckets = static_cast<uint64_t>(buckets) * kEntriesPerBucket;
    uint64_t entries = max > 8191 ? max : per_buckets;
    if (entries > UINT32_MAX)
        entries = UINT32_MAX;
    if (entries > kLargeTable)
        qxef_error("ERROR: WARNING: Hash initialize with large number of max entries at %d\n", static_cast<int>(max));
    if (per_buckets < entries)
        qxef_error("ERROR: WARNING: Increase hash buckets, recommended to have hash_entry_max = (8*hash_buckets)");
    *table_buckets = buckets;
    *entry_max = static_cast<uint32_t>(entries);
}

int hash_init(qx_hash_instance *instance, uint32_t buckets, uint32_t max, QX_HASH_ALLOCATED allocated,
              QX_HASH_HASH hash, QX_HASH_FREED freed, QX_HASH_COMPARE compare, QX_HASH_REUSED reused,
              size_t record_size)
{
    instance->hash_hash_allocated = allocated;
    instance->hash_hash_func = hash;
    instance->hash_hash_freed = freed;
    instance->hash_hash_compare = compare;
    instance->hash_hash_reused = reused;
    instance->hash_initval = random_seed();
    instance->qx_hash_item_cache = nullptr;
    instance->qx_info_cache = nullptr;
    instance->hash_table = nullptr;
    instance->hash_entry_count = 0;
    instance->hash_exiting = 0;
    INIT_LIST_HEAD(&instance->hash_use_list);
    qx_spin_init(&instance->hash_lock);
    hash_init_geometry(buckets, max, &instance->hash_buckets, &instance->hash_entry_max);

    instance->qx_hash_item_cache =
        qx_cache_create("qx_hash_item_cache", sizeof(qx_hash_item), instance->hash_entry_max);
    instance->qx_info_cache = qx_cache_create("qx_info_cache", record_size, instance->hash_entry_max);
    instance->hash_table = static_cast<list_head *>(calloc(instance->hash_buckets, sizeof(list_head)));
    if (instance->qx_hash_item_cache == nullptr || instance->qx_info_cache == nullptr ||
        instance->hash_table == nullptr) {
        release_storage(instance);
        return -1;
    }
    for (uint32_t i = 0; i < instance->hash_buckets; i++)
        INIT_LIST_HEAD(&instance->hash_table[i]);
    return 0;
}

namespace {

// A flow's packets come in trains: the entry is most often at the front already, and leaving it
// there spares the writes to its neighbours.
void refresh_at(qx_hash_instance *instance, qx_hash_item *entry, time_t now)
{
    entry->timeout = now + kRefreshSeconds;
    if (instance->hash_use_list.next != &entry->uselist)
        list_move(&entry->uselist, &instance->hash_use_list);
}

}  // namespace

void hash_refresh(qx_hash_instance *instance, qx_hash_item *entry) { refresh_at(instance, entry, hash_now()); }

void hash_entry_timeout(qx_hash_item *entry, int seconds) { entry->timeout = hash_now() + seconds; }
void hash_entry_get(qx_hash_item *entry) { qx_spin_lock(&entry->lock); }
void hash_entry_put(qx_hash_item *entry) { qx_spin_unlock(&entry->lock); }

qx_hash_item *hash_find(qx_hash_instance *instance, const void *key)
{
    const uint32_t key_hash = instance->hash_hash_func(key, instance->hash_initval);
    list_head *bucket = bucket_of(instance, key_hash);
    qx_spin_lock(&instance->hash_lock);
    for (list_head *at = bucket->next; at != bucket; at = at->next) {
        qx_hash_item *entry = qx_list_entry(at, qx_hash_item, list);
        if (entry->key_hash != key_hash || !instance->hash_hash_compare(key, entry->private_data))
            continue;
        qx_spin_lock(&entry->lock);
        const time_t now = hash_now();
        if (entry->timeout < now)
            instance->hash_hash_reused(entry, key);
        refresh_at(instance, entry, now);
        qx_spin_unlock(&instance->hash_lock);
        return entry;
    }
    qx_spin_unlock(&instance->hash_lock);
    return nullptr;
}

qx_hash_item *hash_add(qx_hash_instance *instance, const void *key)
{
    const uint32_t key_hash = instance->hash_hash_func(key, instance->hash_initval);
    list_head *bucket = bucket_of(instance, key_hash);
    qx_spin_lock(&instance->hash_lock);
    if (static_cast<int32_t>(instance->hash_entry_count) < static_cast<int32_t>(instance->hash_entry_max)) {
        // The place is taken before the entry is made outside the lock.
        instance->hash_entry_count++;
        qx_spin_unlock(&instance->hash_lock);
        auto *entry = static_cast<qx_hash_item *>(qx_cache_alloc(instance->qx_hash_item_cache, 0));
        if (entry != nullptr) {
            qx_spin_init(&entry->lock);
            entry->private_data = nullptr;
            entry->key_hash = key_hash;
            if (instance->hash_hash_allocated(instance, entry, key) != 0) {
                qx_spin_destroy(&entry->lock);
                qx_cache_free(instance->qx_hash_item_cache, entry);
                entry = nullptr;
            }
        }
        if (entry == nullptr) {
            qx_spin_lock(&instance->hash_lock);
            instance->hash_entry_count--;
            qx_spin_unlock(&instance->hash_lock);
            return nullptr;
        }
        // Locked in the table's order (table, then entry) although no one else can see it yet.
        qx_spin_lock(&instance->hash_lock);
        qx_spin_lock(&entry->lock);
        qx_list_add(&entry->list, bucket);
        INIT_LIST_HEAD(&entry->uselist);
        hash_refresh(instance, entry);
        qx_spin_unlock(&instance->hash_lock);
        return entry;
    }
    if (list_empty(&instance->hash_use_list)) {
        qx_spin_unlock(&instance->hash_lock);
        qxef_error("ERROR: hash use list is empty");
        return nullptr;
    }
    qx_hash_item *entry = qx_list_entry(instance->hash_use_list.prev, qx_hash_item, uselist);
    qx_spin_lock(&entry->lock);
    // Cleared entries are self-linked, so this is harmless for them.
    list_del(&entry->list);
    instance->hash_hash_reused(entry, key);
    entry->key_hash = key_hash;
    qx_list_add(&entry->list, bucket);
    hash_refresh(instance, entry);
    qx_spin_unlock(&instance->hash_lock);
    return entry;
}

void hash_del_unlocked(qx_hash_instance *instance, qx_hash_item *entry)
{
    if (entry->private_data != nullptr)
        instance->hash_hash_freed(instance, entry->private_data);
    entry->private_data = nullptr;
    qx_spin_destroy(&entry->lock);
    qx_cache_free(instance->qx_hash_item_cache, entry);
    instance->hash_entry_count--;
}

void hash_clear(qx_hash_instance *instance)
{
    if (instance->hash_table == nullptr)
        return;
    qx_spin_lock(&instance->hash_lock);
    for (uint32_t i = 0; i < instance->hash_buckets; i++) {
        list_head *bucket = &instance->hash_table[i];
        while (!list_empty(bucket))
            list_del_init(bucket->next);
    }
    qx_spin_unlock(&instance->hash_lock);
}

// Through the use list, which holds every entry, cleared ones included.
void hash_exit(qx_hash_instance *instance)
{
    if (instance->hash_table != nullptr) {
        qx_spin_lock(&instance->hash_lock);
        while (!list_empty(&instance->hash_use_list)) {
            qx_hash_item *entry = qx_list_entry(instance->hash_use_list.next, qx_hash_item, uselist);
            list_del(&entry->uselist);
            list_del(&entry->list);
            hash_del_unlocked(instance, entry);
        }
        qx_spin_unlock(&instance->hash_lock);
    }
    release_storage(instance);
}

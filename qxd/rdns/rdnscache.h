// One bounded reverse-DNS cache: host names per address and addresses per name, names known not
// to resolve, an eviction order (none, LRU, FIFO), a text file form and copies between caches.
// Each cache has its own readers-writer lock, taken inside every operation; no thread of its own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qxnet.h"
#include "string_list.h"

typedef enum rdnscache_eviction_type {
    RDNSCACHE_EVICT_NONE = 0,
    RDNSCACHE_EVICT_LRU = 1,
    RDNSCACHE_EVICT_FIFO = 2,
} rdnscache_eviction_type;

// Entry flags.
#define HOST_IS_HASH 0x1
#define LOADED_UNCHECKED 0x2

// Options of rdnscache_set_opt.
#define RCACHE_MAX_HOST_PER_IP 1
#define RCACHE_IP_REMOVE_DELAY 2
#define RCACHE_EXPIRE_EMPTY_ONLOAD 3
#define RCACHE_DUMP_CHECKED_ONLY 4
#define RCACHE_DISCARDED_TTL 5

// An address can never hold more names than its 16-bit count allows.
#define RDNSCACHE_MAX_NAMES_PER_IP 65535

// Array of trivially copyable items holding the first N in place: most addresses carry one name
// and most names one or two addresses, so these cost no allocation and no extra cache miss.
// Grows by doubling; push_back reports a failed growth instead of throwing.
template <typename T, size_t N>
class rdnscache_small_array {
public:
    rdnscache_small_array() = default;
    rdnscache_small_array(const rdnscache_small_array &) = delete;
    rdnscache_small_array &operator=(const rdnscache_small_array &) = delete;
    ~rdnscache_small_array()
    {
        if (data_ != inline_)
            free(data_);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &back() { return data_[size_ - 1]; }
    void pop_back() { size_--; }
    void clear() { size_ = 0; }
    void shrink_to(size_t n) { size_ = n < size_ ? n : size_; }
    // Later items move up one place.
    void erase(T *at)
    {
        memmove(at, at + 1, static_cast<size_t>(end() - (at + 1)) * sizeof(T));
        size_--;
    }
    bool reserve(size_t n)
    {
        if (n <= capacity_)
            return true;
        T *bigger = static_cast<T *>(malloc(n * sizeof(T)));
        if (bigger == nullptr)
            return false;
        memcpy(static_cast<void *>(bigger), data_, size_ * sizeof(T));
        if (data_ != inline_)
            free(data_);
        data_ = bigger;
        capacity_ = n;
        return true;
    }
    bool push_back(const T &item)
    {
        if (size_ == capacity_ && !reserve(capacity_ * 2))
            return false;
        data_[size_++] = item;
        return true;
    }

private:
    T inline_[N];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

struct host_ip_entry {
    qx_ipaddr ip;
    time_t age;  // expiry given the last time this address was added for the name
};

struct rdnscache_host_entry_type {
    time_t exp_time = 0;
    rdnscache_small_array<host_ip_entry, 2> ips;
    std::atomic<int> flags{0};  // LOADED_UNCHECKED is cleared under the read lock
    std::string hostname;
};

struct rdnscache_no_ip_host_entry_type {
    time_t exp_time = 0;
    std::atomic<int> flags{0};
    std::string hostname;
};

struct rdnscache_entry_type {
    qx_ipaddr ip{};
    rdnscache_small_array<rdnscache_host_entry_type *, 1> hosts;
    rdnscache_entry_type *ev_newer = nullptr;
    rdnscache_entry_type *ev_older = nullptr;
};

// Index of entries by key: open addressing with linear probing over a power-of-two array of
// (hash, entry) slots, at most three quarters full. It holds no node of its own, so an add costs
// no allocation beyond the entry, and a lookup touches the slot array and the one entry it finds.
// Traits give key(entry), hash(key) and equal(entry, key). Not thread-safe: the cache lock guards it.
template <typename Entry, typename Key, typename Traits>
class rdnscache_table {
public:
    Entry *find(const Key &key) const
    {
        if (slots_.empty())
            return nullptr;
        const size_t h = Traits::hash(key);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const slot &s = slots_[i];
            if (s.entry == nullptr)
                return nullptr;
            if (s.hash == h && Traits::equal(s.entry, key))
                return s.entry;
        }
    }
    // The entry's key must not be present yet. False when the array cannot grow.
    bool insert(Entry *entry)
    {
        if ((count_ + 1) * 4 > slots_.size() * 3 && !grow())
            return false;
        place(slots_, slot{Traits::hash(Traits::key(entry)), entry});
        count_++;
        return true;
    }
    // Removes the entry stored under key (none: nothing happens); later slots of the probe run
    // move back, so lookups never need markers of removed slots.
    void erase(const Key &key)
    {
        if (slots_.empty())
            return;
        const size_t h = Traits::hash(key);
        const size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            if (slots_[i].entry == nullptr)
                return;
            if (slots_[i].hash == h && Traits::equal(slots_[i].entry, key))
                break;
        }
        slots_[i] = slot{};
        count_--;
        for (size_t j = (i + 1) & mask; slots_[j].entry != nullptr; j = (j + 1) & mask) {
            const size_t home = slots_[j].hash & mask;
            // A slot stays when its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays)
                continue;
            slots_[i] = slots_[j];
            slots_[j] = slot{};
            i = j;
        }
    }
    size_t size() const { return count_; }
    template <typename Fn>
    void for_each(Fn &&fn) const
    {
        for (const slot &s : slots_) {
            if (s.entry != nullptr)
                fn(s.entry);
        }
    }
    void clear()
    {
        std::vector<slot>().swap(slots_);
        count_ = 0;
    }

private:
    struct slot {
        size_t hash = 0;
        Entry *entry = nullptr;
    };
    static void place(std::vector<slot> &slots, const slot &s)
    {
        const size_t mask = slots.size() - 1;
        size_t i = s.hash & mask;
        while (slots[i].entry != nullptr)
            i = (i + 1) & mask;
        slots[i] = s;
    }
    bool grow()
    {
        std::vector<slot> bigger;
        try {
            bigger.resize(slots_.empty() ? 16 : slots_.size() * 2);
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (const slot &s : slots_) {
            if (s.entry != nullptr)
                place(bigger, s);
        }
        slots_.swap(bigger);
        return true;
    }
    std::vector<slot> slots_;
    size_t count_ = 0;
};

// Index key of an address: its family and its bytes, unused bytes zero.
struct rdnscache_ipkey {
    int family;
    uint8_t bytes[16];
    bool operator==(const rdnscache_ipkey &o) const;
};

struct rdnscache_ip_traits {
    static rdnscache_ipkey key(const rdnscache_entry_type *e);
    static size_t hash(const rdnscache_ipkey &k);
    static bool equal(const rdnscache_entry_type *e, const rdnscache_ipkey &k);
};

template <typename Entry>
struct rdnscache_name_traits {
    static std::string_view key(const Entry *e) { return e->hostname; }
    static size_t hash(std::string_view k) { return std::hash<std::string_view>()(k); }
    static bool equal(const Entry *e, std::string_view k) { return std::string_view(e->hostname) == k; }
};

// Owned by its caller (allocated with new); rdnscache_initialize sets it up, rdnscache_destroy
// empties it.
struct rdnscache_type {
    pthread_rwlock_t lock;
    rdnscache_table<rdnscache_entry_type, rdnscache_ipkey, rdnscache_ip_traits> ip_list;
    rdnscache_entry_type *ip_list_recent_entry = nullptr;
    std::atomic<size_t> ip_count{0};
    std::atomic<size_t> host_count{0};
    std::atomic<size_t> no_ip_host_count{0};
    // Hashed by name: the walks that promise name order (expired names, the no-address lines of a
    // dump) sort what they visit.
    rdnscache_table<rdnscache_host_entry_type, std::string_view, rdnscache_name_traits<rdnscache_host_entry_type>>
        host_list;
    rdnscache_table<rdnscache_no_ip_host_entry_type, std::string_view,
                    rdnscache_name_traits<rdnscache_no_ip_host_entry_type>>
        no_ip_host_list;
    size_t max_hosts_per_ip = 10;
    time_t ip_remove_delay = 86400;
    char expire_empty_onload = 0;
    char dump_checked_only = 0;
    time_t discarded_ttl = 86400;
    rdnscache_entry_type *newest = nullptr;
    rdnscache_entry_type *oldest = nullptr;
    size_t max_entries = 0;
    rdnscache_eviction_type eviction_policy = RDNSCACHE_EVICT_NONE;
    bool initialized = false;
};

typedef int (*rdnscache_expired_callback)(void *data, char *hostname, time_t expired);
typedef int (*rdnscache_dump_file_cb)(void *data, qx_ipaddr *ip, char *hostname, time_t exp_time, int flags);

int rdnscache_initialize(rdnscache_type *cache, rdnscache_eviction_type eviction_policy, size_t max_entries);
void rdnscache_set_opt(rdnscache_type *cache, int option, long long value);
void rdnscache_destroy(rdnscache_type *cache);
void rdnscache_get_sizes(rdnscache_type *cache, size_t *num_ips, size_t *num_hosts, size_t *num_no_ip_hosts);

// False when the cache holds no address, so that a lookup there has no answer: read without the
// lock, as the lookups themselves read it first.
inline bool rdnscache_has_addresses(const rdnscache_type *cache)
{
    return cache->ip_count.load(std::memory_order_acquire) != 0;
}

// Names are [hostname, ehostname) or up to the NUL when ehostname is null.
int rdnscache_add(rdnscache_type *cache, const char *hostname, const char *ehostname, int num, qx_ipaddr *ips,
                  time_t ttl, int flags);
int rdnscache_add_no_ip_host(rdnscache_type *cache, const char *hostname, const char *ehostname, time_t ttl,
                             int flags);
string_list_type *rdnscache_lookup(rdnscache_type *cache, qx_ipaddr *ip, time_t exp_time, int max_entries);
// The same with each name prefixed "H" (hashed name) or "S".
string_list_type *rdnscache_lookup_with_flags(rdnscache_type *cache, qx_ipaddr *ip, time_t exp_time,
                                              int max_entries);
int rdnscache_fwdlookup(rdnscache_type *cache, const char *hostname, const char *ehostname, qx_ipaddr *ips,
                        size_t *ips_len, time_t *exp_time);
size_t rdnscache_have_host(rdnscache_type *cache, const char *hostname, const char *ehostname, time_t *exp_time);

// "-" writes to standard output; any other file is written beside itself and renamed over it
// once complete, so a failed save never leaves a partial file.
int rdnscache_dump_file(rdnscache_type *cache, const char *filename);
int rdnscache_dump_file_custom(rdnscache_type *cache, rdnscache_dump_file_cb callback, void *data);
size_t rdnscache_dump_buff(rdnscache_type *cache, time_t exp_time, char *buff, size_t buff_len,
                           size_t *total_count);
int rdnscache_import_file(rdnscache_type *cache, time_t exp_time, size_t max_hostname, size_t *skipped_count,
                          const char *filename);
int rdnscache_transfer(rdnscache_type *from_cache, rdnscache_type *to_cache);
int rdnscache_expired_host_walk(rdnscache_type *cache, rdnscache_expired_callback func, void *data);

// One bounded reverse-DNS cache: host names per address and addresses per name, names known not
// to resolve, an eviction order (none, LRU, FIFO), a text file form and copies between caches.
// Each cache has its own readers-writer lock, taken inside every operation; no thread of its own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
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

struct host_ip_entry {
    qx_ipaddr ip;
    time_t age;  // expiry given the last time this address was added for the name
};

struct rdnscache_host_entry_type {
    time_t exp_time = 0;
    std::vector<host_ip_entry> ips;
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
    std::vector<rdnscache_host_entry_type *> hosts;
    rdnscache_entry_type *ev_newer = nullptr;
    rdnscache_entry_type *ev_older = nullptr;
};

// Index key of an address: its family and its bytes, unused bytes zero.
struct rdnscache_ipkey {
    int family;
    uint8_t bytes[16];
    bool operator==(const rdnscache_ipkey &o) const;
};

struct rdnscache_ipkey_hash {
    size_t operator()(const rdnscache_ipkey &k) const;
};

// Owned by its caller (allocated with new); rdnscache_initialize sets it up, rdnscache_destroy
// empties it.
struct rdnscache_type {
    pthread_rwlock_t lock;
    std::unordered_map<rdnscache_ipkey, rdnscache_entry_type *, rdnscache_ipkey_hash> ip_list;
    rdnscache_entry_type *ip_list_recent_entry = nullptr;
    std::atomic<size_t> ip_count{0};
    std::atomic<size_t> host_count{0};
    std::atomic<size_t> no_ip_host_count{0};
    // Keys view the names held by the entries themselves.
    std::map<std::string_view, rdnscache_host_entry_type *> host_list;
    std::map<std::string_view, rdnscache_no_ip_host_entry_type *> no_ip_host_list;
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

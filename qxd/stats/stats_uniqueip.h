// Unique client counting (module "stats_uniqueip"): a window of the client addresses seen in the
// request log, kept in a prefix tree and an expiry list ordered by last sighting, and its size
// published as the SNMP counter qxdUniqueIPCount. Only the logger thread changes the window.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

struct configuration;
struct QuorvexPolicy;

#define STATS_UNIQUEIP_DEFAULT_MAX_ADDRESSES 10000000UL
#define STATS_UNIQUEIP_DEFAULT_TTL 86400UL

// One address of the window.
typedef struct stats_uniqueip_rec {
    uint32_t ip;  // first four bytes of the client address as stored
    int64_t ttl;  // expiry: last sighting plus stats_uniqueip_ttl
    struct stats_uniqueip_rec *next;  // towards the tail (seen later)
    struct stats_uniqueip_rec *prev;  // towards the head (seen earlier)
} stats_uniqueip_rec;

// Records in the window; read by the SNMP agent.
extern std::atomic<unsigned long> stats_uniqueip_count;

// ---- Module operations ----
// At start-up reads the settings, registers qxdUniqueIPCount and (unless disabled) creates the
// tree: 0, or 1 when the tree cannot be created. Later loads change nothing.
int32_t stats_uniqueip_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                         void *db);
char *stats_uniqueip_config_dump(configuration *config, QuorvexPolicy *policy);
// At shutdown frees every record and the tree; the count becomes 0.
void stats_uniqueip_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Batch processing (logger thread) ----
// 1 when counting is on.
int stats_uniqueip_enabled(void);
// Counts one sighting of key at the current time: 0, or 1 when memory ran out (the window
// stays consistent).
int stats_uniqueip_add_key(uint32_t key);
// Removes the records that expired before the current time (nothing when the ttl is 0).
void stats_uniqueip_expire(void);

// Processes a batch of request-log entries chained by `next` (at most count of them): every
// entry's client address `ip` counts by the first four bytes of its address, then expired
// records leave. A failed record skips the rest of the batch, expiry included. Works on any
// entry record with a qx_ipaddr `ip` and a `next` link (the logger's logger_entry).
template <typename Entry>
void stats_uniqueip_process_records(Entry *first, int count) {
    if (!stats_uniqueip_enabled()) {
        return;
    }
    Entry *entry = first;
    for (int i = 0; i < count && entry != nullptr; i++, entry = entry->next) {
        uint32_t key;
        memcpy(&key, &entry->ip.addr, sizeof(key));
        if (stats_uniqueip_add_key(key) != 0) {
            return;
        }
    }
    stats_uniqueip_expire();
}

// ---- For tests ----
// The window's keys from head (seen longest ago) to tail.
int stats_uniqueip_keys(uint32_t *keys, int max);

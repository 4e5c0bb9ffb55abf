// Unique client counting: a window of client address keys in an IPv4 prefix tree (exact /32
// entries) and an expiry list ordered by last sighting, bounded in size and in age. Only the
// logger thread changes it; the SNMP agent reads the count.
#include "stats_uniqueip.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "config.h"
#include "patricia.h"
#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"

std::atomic<unsigned long> stats_uniqueip_count{0};

namespace {

struct stats_uniqueip_settings {
    int disable = 0;
    unsigned long max_addresses = STATS_UNIQUEIP_DEFAULT_MAX_ADDRESSES;
    unsigned long ttl = STATS_UNIQUEIP_DEFAULT_TTL;  // seconds; 0: never expire
};

stats_uniqueip_settings settings;
bool stats_uniqueip_registered = false;  // registrations live as long as the process
patricia_tree_t *iplist = nullptr;
stats_uniqueip_rec *ttl_list_head = nullptr;  // seen longest ago
stats_uniqueip_rec *ttl_list_tail = nullptr;  // seen last

void stats_uniqueip_unlink(stats_uniqueip_rec *rec) {
    if (rec->prev != nullptr) {
        rec->prev->next = rec->next;
    } else {
        ttl_list_head = rec->next;
    }
    if (rec->next != nullptr) {
        rec->next->prev = rec->prev;
    } else {
        ttl_list_tail = rec->prev;
    }
    rec->next = nullptr;
    rec->prev = nullptr;
}

void stats_uniqueip_append(stats_uniqueip_rec *rec) {
    rec->next = nullptr;
    rec->prev = ttl_list_tail;
    if (ttl_list_tail != nullptr) {
        ttl_list_tail->next = rec;
    } else {
        ttl_list_head = rec;
    }
    ttl_list_tail = rec;
}

// Removes the record from the list and the tree and frees it.
void stats_uniqueip_remove(stats_uniqueip_rec *rec) {
    stats_uniqueip_unlink(rec);
    patricia_delete(iplist, rec->ip, 32);
    delete rec;
    stats_uniqueip_count.fetch_sub(1, std::memory_order_relaxed);
}

void stats_uniqueip_free_rec(void *data) { delete static_cast<stats_uniqueip_rec *>(data); }

}  // namespace

// ---- Module operations ----

int32_t stats_uniqueip_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                         void *db) {
    (void)policy;
    (void)db;
    if (!onstartup) {
        return 0;
    }
    settings = stats_uniqueip_settings();
    int disable = 0;
    if (config_parse_boolean(config, "stats_uniqueip_disable", &disable) == 0) {
        settings.disable = disable != 0;
    }
    long long max_addresses = 0;
    if (config_parse_longlong(config, "stats_uniqueip_max_addresses", &max_addresses) == 0 && max_addresses >= 0) {
        settings.max_addresses = static_cast<unsigned long>(max_addresses);
    }
    int ttl = 0;
    if (config_parse_sec(config, "stats_uniqueip_ttl", &ttl) == 0 && ttl >= 0) {
        settings.ttl = static_cast<unsigned long>(ttl);
    }
    if (!stats_uniqueip_registered) {
        stats_uniqueip_registered = true;
        snmp_lib_add_counter32("qxdUniqueIPCount", &stats_uniqueip_count, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1,
                               1, 2, 63, 0);
    }
    if (!settings.disable && iplist == nullptr) {
        iplist = patricia_init(32, nullptr);
        if (iplist == nullptr) {
            qxlog_memory_error();
            return 1;
        }
    }
    return 0;
}

char *stats_uniqueip_config_dump(configuration *config, QuorvexPolicy *policy) {
    (void)config;
    (void)policy;
    char *text = nullptr;
    if (asprintf(&text, "stats_uniqueip_disable %d\nstats_uniqueip_max_addresses %lu\nstats_uniqueip_ttl %lu\n",
                 settings.disable, settings.max_addresses, settings.ttl) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void stats_uniqueip_config_terminate(int32_t onshutdown, QuorvexPolicy *policy) {
    (void)policy;
    if (!onshutdown) {
        return;
    }
    if (iplist != nullptr) {
        patricia_terminate(iplist, stats_uniqueip_free_rec);
        iplist = nullptr;
    }
    ttl_list_head = nullptr;
    ttl_list_tail = nullptr;
    stats_uniqueip_count = 0;
}

// ---- Batch processing ----

int stats_uniqueip_enabled(void) { return !settings.disable && iplist != nullptr; }

int stats_uniqueip_add_key(uint32_t key) {
    if (iplist == nullptr) {
        return 1;
    }
    int64_t ttl = static_cast<int64_t>(current_time.load()) + static_cast<int64_t>(settings.ttl);
    // The client seen last, seen again (a client's requests mostly come in runs), is the list's
    // tail already: only its sighting moves, and the tree need not be searched for it.
    if (ttl_list_tail != nullptr && ttl_list_tail->ip == key) {
        ttl_list_tail->ttl = ttl;
        return 0;
    }
    stats_uniqueip_rec *rec = static_cast<stats_uniqueip_rec *>(patricia_find_exact_data(iplist, key, 32));
    if (rec != nullptr) {
        rec->ttl = ttl;
        if (rec != ttl_list_tail) {
            stats_uniqueip_unlink(rec);
            stats_uniqueip_append(rec);
        }
        return 0;
    }
    rec = new (std::nothrow) stats_uniqueip_rec{key, ttl, nullptr, nullptr};
    if (rec == nullptr) {
        qxlog_memory_error();
        return 1;
    }
    if (patricia_add(iplist, key, 32, rec) != 0) {
        delete rec;
        qxlog_memory_error();
        return 1;
    }
    stats_uniqueip_append(rec);
    if (stats_uniqueip_count.fetch_add(1, std::memory_order_relaxed) + 1 > settings.max_addresses) {
        stats_uniqueip_remove(ttl_list_head);
    }
    return 0;
}

void stats_uniqueip_expire(void) {
    if (settings.ttl == 0) {
        return;
    }
    int64_t now = static_cast<int64_t>(current_time.load());
    while (ttl_list_head != nullptr && ttl_list_head->ttl < now) {
        stats_uniqueip_remove(ttl_list_head);
    }
}

int stats_uniqueip_keys(uint32_t *keys, int max) {
    int n = 0;
    for (stats_uniqueip_rec *rec = ttl_list_head; rec != nullptr && n < max; rec = rec->next) {
        keys[n++] = rec->ip;
    }
    return n;
}

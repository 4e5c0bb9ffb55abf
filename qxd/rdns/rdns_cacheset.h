// The reverse-DNS cache set: three caches with their own roles (elastic: list names, dynamic:
// names seen in requests, long: master list and prepared files), their settings, their three
// files and their published sizes. No lock of its own: the service's lock guards the set.
#pragma once

#include <stddef.h>
#include <time.h>

#include <atomic>

#include "rdnscache.h"

struct configuration;

typedef enum rdns_cacheset_select_enum {
    RDNS_CACHESET_ELASTIC = 1,
    RDNS_CACHESET_DYNAMIC = 2,
    RDNS_CACHESET_LONG = 4,
    RDNS_CACHESET_ALL = 65535,
} rdns_cacheset_select_enum;

typedef struct rdns_cacheset_config_type {
    size_t rdns_max_elastic_entries = 0;
    size_t rdns_max_dynamic_entries = 20000;
    size_t rdns_max_long_entries = 1000000;
    size_t rdns_max_hosts_per_ip = 10;
    size_t rdns_max_serialize_hostname = 500;
    time_t rdns_ip_remove_delay = 86400;
    time_t rdns_elastic_exp_time = 600000;
    time_t rdns_long_exp_time = 2600000;
    time_t rdns_dynamic_exp_time = 600000;
    time_t rdns_lists_minttl = 300;
    time_t rdns_lists_maxttl = 21600;
    time_t rdns_discarded_ttl = 86400;
    int rdns_expire_empty_onload = 0;
} rdns_cacheset_config_type;

typedef struct rdns_cacheset_type {
    rdnscache_type *elastic_cache = nullptr;
    rdnscache_type *dynamic_cache = nullptr;
    rdnscache_type *long_cache = nullptr;
    rdns_cacheset_config_type config;
} rdns_cacheset_type;

// Read by the SNMP agent while resolver and request threads update them.
typedef struct rdns_cacheset_stats_type {
    std::atomic<unsigned long> rdnsDynamicHosts{0};
    std::atomic<unsigned long> rdnsDynamicIPs{0};
    std::atomic<unsigned long> rdnsDynamicNoIPHosts{0};
    std::atomic<unsigned long> rdnsElasticHosts{0};
    std::atomic<unsigned long> rdnsElasticIPs{0};
    std::atomic<unsigned long> rdnsElasticNoIPHosts{0};
    std::atomic<unsigned long> rdnsLongHosts{0};
    std::atomic<unsigned long> rdnsLongIPs{0};
    std::atomic<unsigned long> rdnsLongNoIPHosts{0};
    std::atomic<unsigned long> rdnsMaxDynamicIPs{0};
    std::atomic<unsigned long> rdnsMaxElasticIPs{0};
    std::atomic<unsigned long> rdnsMaxLongIPs{0};
} rdns_cacheset_stats_type;

int rdns_cacheset_init(rdns_cacheset_type *caches, rdns_cacheset_type *transfer, configuration *config);
void rdns_cacheset_destroy(rdns_cacheset_type *caches);
int rdns_cacheset_read_config(configuration *config, rdns_cacheset_config_type *out);
char *rdns_cacheset_dump_config(rdns_cacheset_type *caches);
// Forgets which out-of-bounds settings were reported, so the next one is reported again (tests).
void rdns_cacheset_bounds_reset(void);

int rdns_cacheset_add(rdns_cacheset_type *caches, int select, int num, qx_ipaddr *ip, const char *hostname,
                      const char *ehostname, time_t exp_time);
int rdns_cacheset_add_exp(rdns_cacheset_type *caches, int select, int num, qx_ipaddr *ip, const char *hostname,
                          const char *ehostname, time_t exp_time);
time_t rdns_cacheset_adjust_exp_time(const rdns_cacheset_config_type *config, time_t exp_time);
string_list_type *rdns_cacheset_lookup(rdns_cacheset_type *caches, int select, qx_ipaddr *ip, int max_entries);
size_t rdns_cacheset_have_host(rdns_cacheset_type *caches, int select, const char *hostname, const char *ehostname);
size_t rdns_cacheset_fwd_lookup(rdns_cacheset_type *caches, int select, const char *hostname,
                                const char *ehostname, qx_ipaddr *ips, size_t max_ips, time_t *exp_time);
size_t rdns_cacheset_copy_ips(rdns_cacheset_type *dst, rdns_cacheset_type *src, int select, const char *hostname,
                              const char *ehostname);
void rdns_cacheset_update_stats(rdns_cacheset_stats_type *stats, rdns_cacheset_type *caches, int select);
size_t rdns_cacheset_get_max_size(rdns_cacheset_type *caches, int select);

int rdns_cacheset_serialize(rdns_cacheset_type *caches, const char *file_prefix);
int rdns_cacheset_deserialize(rdns_cacheset_type *caches, const char *file_prefix);
int rdns_cacheset_load_files(rdns_cacheset_type *caches);
struct dirent;
int rdns_cacheset_filter(const struct dirent *entry);

int rdns_cacheset_dump(rdns_cacheset_type *caches, int select, char *buff, size_t buff_len, size_t *total_count);
int rdns_cacheset_expired_host_walk(rdns_cacheset_type *caches, int select, rdnscache_expired_callback func,
                                    void *data);

int rdns_cacheset_register_snmp(rdns_cacheset_stats_type *stats);
void rdns_cacheset_unregister_snmp(rdns_cacheset_stats_type *stats);

// The importer the list manager uses for prepared files (a long cache as its target).
int rdns_cacheset_import_for_listmanager(void *cache, time_t base, int max_host_length, int *skipped,
                                         const char *filename);

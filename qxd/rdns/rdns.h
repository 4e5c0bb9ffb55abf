// The reverse-DNS service, configuration module "rdns": host names known for an address, for
// deciding requests for bare addresses. It owns the active cache set, the service lock, the
// published counters and the resolver threads (rdns_dns.h). No request waits for the DNS.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "rdns_cacheset.h"
#include "rdns_dns.h"
#include "string_list.h"
#include "urllist.h"

struct configuration;
struct QuorvexPolicy;

// Read at the first initialisation only.
struct rdns_config_type {
    char *rdns_cache_file_prefix = nullptr;  // null: the default below
    size_t rdns_dnslookup_max_queue = 1000000;
    size_t rdns_dnslookup_max_rate = 50;
    int rdns_dnslookup_ipv6 = 1;
    size_t rdns_async_dns_stack_size = 2097152;
    int rdns_dnscapt_sendrequest = 0;
    int rdns_dnscapt_minttl = 10;
    int rdns_renew_expired_hosts = 1;
    int rdns_expired_interval = 10;
    int rdns_expired_rate = 40;
    int rdns_dnslookup_repeat = 5;
    int rdns_temporary_unresolved_ttl = 3600;
    int rdns_permanently_unresolved_ttl = 86400;
};

#define RDNS_DEFAULT_CACHE_FILE_PREFIX "../var/lib/qxd/rdns_cache"

struct rdns_type {
    rdns_config_type config;
    rdns_cacheset_type *caches = nullptr;
    rdns_cacheset_stats_type stats;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    dns_type dns;
};

extern rdns_type rdns_instance;
extern std::atomic<int> rdns_initialized;

int32_t rdns_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
char *rdns_config_dump(configuration *config, QuorvexPolicy *policy);
void rdns_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);

// For the policy engine.
string_list_type *rdns_get_ip_hostnames(qx_ipaddr *ip, int max_entries);
int rdns_add_binding(const char *hostname, const char *ehostname, qx_ipaddr *ip);
int rdns_cache_prepopulate(const char *hostname, const char *ehostname);
void rdns_prepopulate_from_capture(URLLIST_EXPLODED_URL *urlinfo);

// For the list add callbacks: queues a list entry's host for the elastic (long_part 0) or the
// long part. 1 when the service is not ready (nothing queued), else 0.
int rdns_list_queue(const char *host, int host_length, int long_part);

// For remote administration.
int rdns_radmin_dump(const char *cacheset, const char *cachepart, char *buff, size_t buff_len, size_t *total_count);
// 0 when the caches were saved, -1 otherwise.
int rdns_serialize(void);

const char *rdns_cache_file_prefix(const rdns_config_type *config);
int rdns_read_config(configuration *config, rdns_config_type *out);
void rdns_destroy_config(rdns_config_type *config);

// The reverse-DNS service (see rdns.h): settings, the module's life cycle (first start, rebuild
// of the cache set on a master-list reload, save at shutdown) and the calls of the policy
// engine, the list modules, the capture path and remote administration.
#include "rdns.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "config.h"
#include "masterlist.h"
#include "qxlog.h"

rdns_type rdns_instance;
std::atomic<int> rdns_initialized{0};

namespace {

// Captured answers held per response.
constexpr int rdns_capture_max_addresses = 64;

void rdns_bound_low(const char *key, long long low, long long *v)
{
    if (*v < low) {
        *v = low;
        qxlog_send(QXLOG_WARNING, "rdns: config.  '%s' value too small! reset to limit %lld\n", key, low);
    }
}

void rdns_bound_high(const char *key, long long high, long long *v)
{
    if (*v > high) {
        *v = high;
        qxlog_send(QXLOG_WARNING, "rdns: config.  '%s' value too big! reset to limit %lld\n", key, high);
    }
}

void rdns_bound(const char *key, long long low, long long high, long long *v)
{
    rdns_bound_low(key, low, v);
    rdns_bound_high(key, high, v);
}

// Writes msg into the buffer when it fits with its NUL, else an empty string.
void rdns_radmin_message(const char *msg, char *buff, size_t buff_len)
{
    if (buff == nullptr || buff_len == 0)
        return;
    size_t len = strlen(msg);
    if (len < buff_len)
        memcpy(buff, msg, len + 1);
    else
        buff[0] = '\0';
}

int rdns_serialize_locked(void)
{
    qxlog_send(QXLOG_MESSAGE, "Saving RDNS Cache to disk\n");
    if (rdns_instance.caches == nullptr ||
        rdns_cacheset_serialize(rdns_instance.caches, rdns_cache_file_prefix(&rdns_instance.config)) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't serialize.  rdns cache may be lost\n");
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "Saved RDNS Cache to disk\n");
    return 0;
}

void rdns_publish_bounds(rdns_type *rdns, rdns_cacheset_type *caches)
{
    rdns->stats.rdnsMaxDynamicIPs.store(rdns_cacheset_get_max_size(caches, RDNS_CACHESET_DYNAMIC));
    rdns->stats.rdnsMaxElasticIPs.store(rdns_cacheset_get_max_size(caches, RDNS_CACHESET_ELASTIC));
    rdns->stats.rdnsMaxLongIPs.store(rdns_cacheset_get_max_size(caches, RDNS_CACHESET_LONG));
}

// Step 1 of the first initialisation; the write lock stays held on success.
int rdns_first_start(configuration *config)
{
    rdns_type *rdns = &rdns_instance;
    rdns_config_type cfg;
    if (rdns_read_config(config, &cfg) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: Error in config\n");
        return -1;
    }
    rdns->config = cfg;
    rdns_cacheset_register_snmp(&rdns->stats);
    if (pthread_rwlock_init(&rdns->lock, nullptr) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't init mutex\n");
        rdns_destroy_config(&rdns->config);
        return -1;
    }
    if (pthread_rwlock_wrlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't lock in re-init\n");
        pthread_rwlock_destroy(&rdns->lock);
        rdns_destroy_config(&rdns->config);
        return -1;
    }
    if (rdns_dns_initialize(rdns, &rdns->dns, &rdns->config) != 0) {
        pthread_rwlock_unlock(&rdns->lock);
        pthread_rwlock_destroy(&rdns->lock);
        rdns_destroy_config(&rdns->config);
        return -1;
    }
    rdns_register_snmp(rdns);
    rdns_initialized.store(1);
    return 0;
}

}  // namespace

const char *rdns_cache_file_prefix(const rdns_config_type *config)
{
    return config->rdns_cache_file_prefix != nullptr ? config->rdns_cache_file_prefix
                                                     : RDNS_DEFAULT_CACHE_FILE_PREFIX;
}

int rdns_read_config(configuration *config, rdns_config_type *out)
{
    rdns_config_type c;
    char *prefix = nullptr;
    if (config_parse_string(config, "rdns_cache_file_prefix", &prefix) == 0 && prefix != nullptr)
        c.rdns_cache_file_prefix = prefix;
    long long v;
    if (config_parse_size(config, "rdns_dnslookup_max_queue", &v) == 0) {
        rdns_bound_high("rdns_dnslookup_max_queue", 10000000, &v);
        c.rdns_dnslookup_max_queue = static_cast<size_t>(std::max(v, 0LL));
    }
    bool have_max_rate = config_parse_size(config, "rdns_dnslookup_max_rate", &v) == 0;
    if (have_max_rate) {
        if (v <= 0)
            rdns_bound_low("rdns_dnslookup_max_rate", 1, &v);
        c.rdns_dnslookup_max_rate = static_cast<size_t>(v);
    }
    config_parse_boolean(config, "rdns_dnslookup_ipv6", &c.rdns_dnslookup_ipv6);
    size_t stack = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
    config_parse_thread_stacksize(config, "rdns_async_dns_stack_size", &stack);
    v = static_cast<long long>(stack);
    rdns_bound("rdns_async_dns_stack_size", 100000, 10000000, &v);
    c.rdns_async_dns_stack_size = static_cast<size_t>(v);
    config_parse_boolean(config, "rdns_dnscapt_sendrequest", &c.rdns_dnscapt_sendrequest);
    struct int_row {
        const char *key;
        int *field;
        bool seconds;
        long long low, high;
    };
    const int_row rows[] = {
        {"rdns_dnscapt_minttl", &c.rdns_dnscapt_minttl, false, 5, 5000},
        {"rdns_expired_interval", &c.rdns_expired_interval, true, 1, 3600},
        {"rdns_expired_rate", &c.rdns_expired_rate, true, 10, 1000},
        {"rdns_dnslookup_repeat", &c.rdns_dnslookup_repeat, false, 0, 100},
        {"rdns_temporary_unresolved_ttl", &c.rdns_temporary_unresolved_ttl, true, 300, 3000000},
        {"rdns_permanently_unresolved_ttl", &c.rdns_permanently_unresolved_ttl, true, 300, 3000000},
    };
    bool have_expired_rate = false;
    for (const int_row &r : rows) {
        int n;
        int rc = r.seconds ? config_parse_sec(config, r.key, &n) : config_parse_int(config, r.key, &n);
        if (rc != 0)
            continue;
        long long x = n;
        rdns_bound(r.key, r.low, r.high, &x);
        *r.field = static_cast<int>(x);
        if (r.field == &c.rdns_expired_rate)
            have_expired_rate = true;
    }
    config_parse_boolean(config, "rdns_renew_expired_hosts", &c.rdns_renew_expired_hosts);
    if (c.rdns_renew_expired_hosts) {
        if (have_max_rate && !have_expired_rate)
            c.rdns_expired_rate = std::max(1, static_cast<int>(0.75 * static_cast<double>(c.rdns_dnslookup_max_rate)));
        else if (have_expired_rate && !have_max_rate)
            c.rdns_dnslookup_max_rate = static_cast<size_t>(1.3 * c.rdns_expired_rate);
    }
    *out = c;
    return 0;
}

void rdns_destroy_config(rdns_config_type *config)
{
    free(config->rdns_cache_file_prefix);
    config->rdns_cache_file_prefix = nullptr;
}

int32_t rdns_config_initialize(int32_t, configuration *config, QuorvexPolicy *, void *)
{
    rdns_type *rdns = &rdns_instance;
    const bool first = rdns_initialized.load() == 0;
    if (first && rdns_first_start(config) != 0)
        return -1;
    if (!first && !masterlist_reload_get())
        return 0;

    auto fail = [&]() {
        if (first)
            pthread_rwlock_unlock(&rdns->lock);
        return -1;
    };
    auto *caches = new (std::nothrow) rdns_cacheset_type;
    if (caches == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns: can't malloc new cache\n");
        return fail();
    }
    rdns_reset_dnsqueue(&rdns->dns);
    // A later build reads the active set while request threads may still use it: both only read.
    if (rdns_cacheset_init(caches, rdns->caches, config) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't init new cache\n");
        delete caches;
        return fail();
    }
    if (first) {
        if (rdns_cacheset_deserialize(caches, rdns_cache_file_prefix(&rdns->config)) != 0)
            qxlog_send(QXLOG_ERROR, "rdns: error deserializing\n");
        rdns_publish_bounds(rdns, caches);
    }
    rdns_cacheset_load_files(caches);
    if (!first && pthread_rwlock_wrlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't lock in re-init\n");
        rdns_cacheset_destroy(caches);
        delete caches;
        return -1;
    }
    rdns_cacheset_type *old = rdns->caches;
    rdns->caches = caches;
    pthread_rwlock_unlock(&rdns->lock);
    if (old != nullptr) {
        rdns_cacheset_destroy(old);
        delete old;
    }
    rdns_cacheset_update_stats(&rdns->stats, caches, RDNS_CACHESET_ALL);
    return 0;
}

char *rdns_config_dump(configuration *, QuorvexPolicy *)
{
    rdns_type *rdns = &rdns_instance;
    const rdns_config_type &c = rdns->config;
    char *head = nullptr;
    if (asprintf(&head,
                 "rdns_cache_file_prefix %s\nrdns_dnslookup_max_queue %zu\nrdns_dnslookup_max_rate %zu\n"
                 "rdns_dnslookup_ipv6 %d\nrdns_async_dns_stack_size %zu\nrdns_dnscapt_sendrequest %d\n"
                 "rdns_dnscapt_minttl %d\nrdns_renew_expired_hosts %d\nrdns_expired_interval %d\n"
                 "rdns_expired_rate %d\nrdns_dnslookup_repeat %d\nrdns_temporary_unresolved_ttl %d\n"
                 "rdns_permanently_unresolved_ttl %d\n",
                 rdns_cache_file_prefix(&c), c.rdns_dnslookup_max_queue, c.rdns_dnslookup_max_rate,
                 c.rdns_dnslookup_ipv6, c.rdns_async_dns_stack_size, c.rdns_dnscapt_sendrequest, c.rdns_dnscapt_minttl,
                 c.rdns_renew_expired_hosts, c.rdns_expired_interval, c.rdns_expired_rate, c.rdns_dnslookup_repeat,
                 c.rdns_temporary_unresolved_ttl, c.rdns_permanently_unresolved_ttl) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    char *tail = nullptr;
    if (rdns_initialized.load() && pthread_rwlock_rdlock(&rdns->lock) == 0) {
        if (rdns->caches != nullptr)
            tail = rdns_cacheset_dump_config(rdns->caches);
        pthread_rwlock_unlock(&rdns->lock);
    }
    if (tail == nullptr) {
        rdns_cacheset_type defaults;
        tail = rdns_cacheset_dump_config(&defaults);
    }
    std::string text = std::string(head) + (tail != nullptr ? tail : "");
    free(head);
    free(tail);
    return strdup(text.c_str());
}

void rdns_config_terminate(int32_t onShutdown, QuorvexPolicy *)
{
    rdns_type *rdns = &rdns_instance;
    if (!onShutdown || !rdns_initialized.load())
        return;
    rdns_destroy_lookup_threads(&rdns->dns);
    rdns_dns_terminate(&rdns->dns);
    if (pthread_rwlock_wrlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: terminate cant get lock\n");
        return;
    }
    rdns_serialize_locked();
    if (rdns->caches != nullptr) {
        rdns_cacheset_destroy(rdns->caches);
        delete rdns->caches;
        rdns->caches = nullptr;
    }
    rdns_destroy_config(&rdns->config);
    rdns_initialized.store(0);
    pthread_rwlock_unlock(&rdns->lock);
    pthread_rwlock_destroy(&rdns->lock);
}

string_list_type *rdns_get_ip_hostnames(qx_ipaddr *ip, int max_entries)
{
    rdns_type *rdns = &rdns_instance;
    if (!rdns_initialized.load()) {
        qxlog_send(QXLOG_ERROR, "rdns:rdns_get_ip_hostnames uninitialized\n");
        return nullptr;
    }
    if (pthread_rwlock_rdlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: rdns_get_ip_hostnames can't lock\n");
        return nullptr;
    }
    string_list_type *names =
        rdns->caches != nullptr ? rdns_cacheset_lookup(rdns->caches, RDNS_CACHESET_ALL, ip, max_entries) : nullptr;
    pthread_rwlock_unlock(&rdns->lock);
    return names;
}

int rdns_add_binding(const char *hostname, const char *ehostname, qx_ipaddr *ip)
{
    rdns_type *rdns = &rdns_instance;
    if (!rdns_initialized.load()) {
        qxlog_send(QXLOG_ERROR, "rdns: rdns_add_binding called too soon!\n");
        return -1;
    }
    if (pthread_rwlock_rdlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: rdns_add_binding can't lock\n");
        return -1;
    }
    int rc = -1;
    if (rdns->caches != nullptr) {
        rc = rdns_cacheset_add_exp(rdns->caches, RDNS_CACHESET_DYNAMIC, 1, ip, hostname, ehostname,
                                   time(nullptr) + rdns->caches->config.rdns_dynamic_exp_time);
        rdns_cacheset_update_stats(&rdns->stats, rdns->caches, RDNS_CACHESET_DYNAMIC);
    }
    pthread_rwlock_unlock(&rdns->lock);
    return rc;
}

int rdns_cache_prepopulate(const char *hostname, const char *ehostname)
{
    if (!rdns_initialized.load()) {
        qxlog_send(QXLOG_ERROR, "rdns: rdns prepopulate called too soon!\n");
        return -1;
    }
    return rdns_start_lookup(&rdns_instance, hostname, ehostname, RDNS_CACHESET_DYNAMIC, RDNS_REQUEST_HOSTS_VQ, 1);
}

int rdns_list_queue(const char *host, int host_length, int long_part)
{
    if (!rdns_initialized.load())
        return 1;
    rdns_start_lookup(&rdns_instance, host, host + host_length, long_part ? RDNS_CACHESET_LONG : RDNS_CACHESET_ELASTIC,
                      RDNS_LIST_LOAD_VQ, 1);
    return 0;
}

void rdns_prepopulate_from_capture(URLLIST_EXPLODED_URL *urlinfo)
{
    rdns_type *rdns = &rdns_instance;
    if (urlinfo == nullptr)
        return;
    if (!rdns_initialized.load()) {
        qxlog_send(QXLOG_ERROR, "rdns: rdns prepopulate_from_capture called too soon!\n");
        return;
    }
    if (urlinfo->url == nullptr || urlinfo->host == nullptr || urlinfo->host_length <= 0)
        return;
    std::string url(urlinfo->url, urlinfo->length > 0 ? static_cast<size_t>(urlinfo->length) : strlen(urlinfo->url));
    size_t q = url.find('?');
    if (q == std::string::npos)
        return;
    const char *p = url.c_str() + q + 1;
    qx_ipaddr ips[rdns_capture_max_addresses];
    int n = 0;
    unsigned long ttl = 0;
    bool have_ttl = false;
    while (*p != '\0' && n < rdns_capture_max_addresses && strncmp(p, "a=", 2) == 0) {
        p += 2;
        const char *start = p, *end, *colon;
        if (*p == '[') {
            start = p + 1;
            end = strchr(start, ']');
            if (end == nullptr || end[1] != ':')
                break;
            colon = end + 1;
        } else {
            end = strchr(p, ':');
            if (end == nullptr)
                break;
            colon = end;
        }
        size_t len = static_cast<size_t>(end - start);
        if (len >= 59)
            break;
        char text[64];
        memcpy(text, start, len);
        text[len] = '\0';
        if (qxnet_aton(text, &ips[n]) != 0)
            break;
        n++;
        p = colon + 1;
        const char *amp = strchr(p, '&');
        if (amp == nullptr) {
            ttl = strtoul(p, nullptr, 10);
            have_ttl = true;
            break;
        }
        p = amp + 1;
    }
    if (n == 0)
        return;
    if (!have_ttl)
        ttl = 0;
    if (ttl < static_cast<unsigned long>(rdns->config.rdns_dnscapt_minttl))
        ttl = static_cast<unsigned long>(rdns->config.rdns_dnscapt_minttl);
    if (pthread_rwlock_tryrdlock(&rdns->lock) != 0)
        return;
    if (rdns->caches != nullptr) {
        rdns_cacheset_add_exp(rdns->caches, RDNS_CACHESET_DYNAMIC, n, ips, urlinfo->host,
                              urlinfo->host + urlinfo->host_length, time(nullptr) + static_cast<time_t>(ttl));
        rdns_cacheset_update_stats(&rdns->stats, rdns->caches, RDNS_CACHESET_DYNAMIC);
    }
    pthread_rwlock_unlock(&rdns->lock);
}

int rdns_radmin_dump(const char *cacheset, const char *cachepart, char *buff, size_t buff_len, size_t *total_count)
{
    rdns_type *rdns = &rdns_instance;
    if (total_count != nullptr)
        *total_count = 0;
    if (cacheset == nullptr || strcmp(cacheset, "new") != 0) {
        rdns_radmin_message(cacheset != nullptr && strcmp(cacheset, "old") == 0
                                ? "'old' cacheset currently inactive\n"
                                : "invalid cacheset.  require: \"old\" or \"new\"\n",
                            buff, buff_len);
        return -1;
    }
    struct part_row {
        const char *name;
        int select;
    };
    const part_row parts[] = {
        {"elastic", RDNS_CACHESET_ELASTIC}, {"long", RDNS_CACHESET_LONG}, {"dynamic", RDNS_CACHESET_DYNAMIC}};
    int select = 0;
    for (const part_row &r : parts) {
        if (cachepart != nullptr && strcmp(cachepart, r.name) == 0)
            select = r.select;
    }
    if (select == 0) {
        rdns_radmin_message("invalid cachepart.  require:\"elastic\" or \"dynamic\"\n", buff, buff_len);
        return -1;
    }
    if (buff != nullptr && buff_len > 0)
        buff[0] = '\0';
    if (!rdns_initialized.load() || pthread_rwlock_rdlock(&rdns->lock) != 0)
        return -1;
    size_t count = 0;
    if (rdns->caches != nullptr)
        rdns_cacheset_dump(rdns->caches, select, buff, buff_len, &count);
    pthread_rwlock_unlock(&rdns->lock);
    if (total_count != nullptr)
        *total_count = count;
    return 0;
}

int rdns_serialize(void)
{
    rdns_type *rdns = &rdns_instance;
    if (!rdns_initialized.load() || pthread_rwlock_rdlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_MESSAGE, "Saving RDNS Cache to disk\n");
        qxlog_send(QXLOG_ERROR, "rdns: can't serialize.  rdns cache may be lost\n");
        return -1;
    }
    int rc = rdns_serialize_locked();
    pthread_rwlock_unlock(&rdns->lock);
    return rc;
}

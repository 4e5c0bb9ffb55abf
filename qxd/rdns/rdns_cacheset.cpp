// The reverse-DNS cache set (see rdns_cacheset.h): settings, building with a take-over of the
// previous set, the three cache files, lookups in the fixed order elastic, long, dynamic.
#include "rdns_cacheset.h"

#include <dirent.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "config.h"
#include "listmanager.h"
#include "qxlog.h"
#include "snmp_lib.h"

namespace {

// Sizes the stack array in rdns_cacheset_copy_ips: a host with up to 8 addresses is copied without
// touching the heap, one with 9 goes through a vector.
constexpr size_t rdns_typical_max_ips_per_host = 8;

// Ties a select bit to a cache through a pointer to member, so one table serves whichever set is
// passed in: caches->*part.cache picks the cache. The name also goes into the file name of the
// saved cache, so changing it would leave the existing file unread.
struct rdns_cacheset_part {
    int select;
    const char *name;
    rdnscache_type *rdns_cacheset_type::*cache;
};

// The order every operation visits the parts in.
constexpr rdns_cacheset_part rdns_cacheset_parts[] = {
    {RDNS_CACHESET_ELASTIC, "elastic", &rdns_cacheset_type::elastic_cache},
    {RDNS_CACHESET_LONG, "long", &rdns_cacheset_type::long_cache},
    {RDNS_CACHESET_DYNAMIC, "dynamic", &rdns_cacheset_type::dynamic_cache},
};

// Bounds of one setting; each is reported once for the life of the process.
struct rdns_cacheset_bound {
    const char *key;
    long long low, high;
    const char *text;
    std::atomic<bool> *reported;
};

// One flag per bounded setting, found by the index passed to rdns_cacheset_fix. Indexes 0 to 8 are
// taken; a new setting needs one of its own below 12, since two settings sharing an index would
// silence each other's warning.
std::atomic<bool> rdns_cacheset_reported[12];

// Pulls *v to the nearer bound; both bounds are themselves allowed. With 5:50000, a value of 3
// becomes 5, 60000 becomes 50000 and 5 stays. The text argument is only for the log and has to be
// kept in step with low and high by hand.
void rdns_cacheset_fix(const char *key, long long low, long long high, const char *text, int index, long long *v)
{
    if (*v >= low && *v <= high)
        return;
    *v = *v < low ? low : high;
    // exchange returns the previous flag, so just one of several threads gets to log. The value is
    // corrected on every call, reported or not.
    if (!rdns_cacheset_reported[index].exchange(true))
        qxlog_send(QXLOG_WARNING,
                   "rdns_cacheset: config. '%s' value is outside bounds (%s).  Fixing the value automatically.\n",
                   key, text);
}

// Leaves *field at the default it already holds when there is no configuration, the key can't be
// parsed or the value is negative. The sign has to be tested before the cast, because -1 as a
// size_t would be the largest possible size.
void rdns_cacheset_read_size(configuration *config, const char *key, size_t *field)
{
    long long v;
    if (config != nullptr && config_parse_size(config, key, &v) == 0 && v >= 0)
        *field = static_cast<size_t>(v);
}

// As with the sizes, a key that can't be parsed leaves the default in place, and that default is
// not checked against the bounds. A parsed value is never refused, only moved into range.
void rdns_cacheset_read_secs(configuration *config, const char *key, time_t *field, long long low, long long high,
                             const char *text, int index)
{
    int v;
    if (config == nullptr || config_parse_sec(config, key, &v) != 0)
        return;
    // rdns_cacheset_fix works on long long so that sizes and seconds can share it; the int is
    // widened here and narrowed to time_t once it is in range.
    long long n = v;
    rdns_cacheset_fix(key, low, high, text, index, &n);
    *field = static_cast<time_t>(n);
}

// Hands the set's settings to one cache. checked_only is the one option that differs by part:
// rdns_cacheset_init passes 1 for elastic and long and 0 for dynamic. A setting that changes in
// the config struct afterwards doesn't reach the cache until this runs again.
void rdns_cacheset_set_options(rdnscache_type *cache, const rdns_cacheset_config_type &cfg, int checked_only)
{
    rdnscache_set_opt(cache, RCACHE_MAX_HOST_PER_IP, static_cast<long long>(cfg.rdns_max_hosts_per_ip));
    rdnscache_set_opt(cache, RCACHE_IP_REMOVE_DELAY, cfg.rdns_ip_remove_delay);
    rdnscache_set_opt(cache, RCACHE_DISCARDED_TTL, cfg.rdns_discarded_ttl);
    rdnscache_set_opt(cache, RCACHE_EXPIRE_EMPTY_ONLOAD, cfg.rdns_expire_empty_onload);
    rdnscache_set_opt(cache, RCACHE_DUMP_CHECKED_ONLY, checked_only);
}

// Returns an initialised cache owned by the caller, or null when either the allocation or the
// initialisation fails. Release it with rdns_cacheset_free, which pairs the destroy call with the
// delete.
rdnscache_type *rdns_cacheset_make(rdnscache_eviction_type policy, size_t bound)
{
    auto *cache = new (std::nothrow) rdnscache_type;
    if (cache == nullptr)
        return nullptr;
    if (rdnscache_initialize(cache, policy, bound) != 0) {
        // Only the object is deleted here; rdnscache_destroy is not called on a cache whose
        // initialisation failed.
        delete cache;
        return nullptr;
    }
    return cache;
}

// Takes the pointer by reference and clears it, so a second call does nothing. That lets
// rdns_cacheset_destroy run on a set whose initialisation failed halfway.
void rdns_cacheset_free(rdnscache_type *&cache)
{
    if (cache == nullptr)
        return;
    rdnscache_destroy(cache);
    delete cache;
    cache = nullptr;
}

// Prefix "../var/lib/qxd/rdns_cache" and part "long" give "../var/lib/qxd/rdns_cache.long.dat".
// Saving and loading both build the name here, so they can't drift apart.
std::string rdns_cacheset_get_filename(const char *prefix, const char *name)
{
    return std::string(prefix) + "." + name + ".dat";
}

}  // namespace

int rdns_cacheset_read_config(configuration *config, rdns_cacheset_config_type *out)
{
    // Filled as a local that starts from the struct's defaults and is copied out whole at the end,
    // so nothing *out held before survives, and a null config yields plain defaults.
    rdns_cacheset_config_type c;
    rdns_cacheset_read_size(config, "rdns_max_elastic_entries", &c.rdns_max_elastic_entries);
    rdns_cacheset_read_size(config, "rdns_max_dynamic_entries", &c.rdns_max_dynamic_entries);
    rdns_cacheset_read_size(config, "rdns_max_long_entries", &c.rdns_max_long_entries);
    long long v;
    // Remembered because it decides further down whether policy_rdns_max_loops is consulted at
    // all.
    bool have_hosts = config != nullptr && config_parse_size(config, "rdns_max_hosts_per_ip", &v) == 0;
    if (have_hosts) {
        rdns_cacheset_fix("rdns_max_hosts_per_ip", 5, 50000, "5:50000", 0, &v);
        c.rdns_max_hosts_per_ip = static_cast<size_t>(v);
    }
    if (config != nullptr && config_parse_size(config, "rdns_max_serialize_hostname", &v) == 0) {
        rdns_cacheset_fix("rdns_max_serialize_hostname", 100, 10000, "100:10000", 1, &v);
        c.rdns_max_serialize_hostname = static_cast<size_t>(v);
    }
    rdns_cacheset_read_secs(config, "rdns_ip_remove_delay", &c.rdns_ip_remove_delay, 0, 10000000, "0:10000000", 2);
    rdns_cacheset_read_secs(config, "rdns_elastic_exp_time", &c.rdns_elastic_exp_time, 50, 10000000, "50:10000000",
                            3);
    rdns_cacheset_read_secs(config, "rdns_long_exp_time", &c.rdns_long_exp_time, 50, 10000000, "50:10000000", 4);
    rdns_cacheset_read_secs(config, "rdns_dynamic_exp_time", &c.rdns_dynamic_exp_time, 50, 10000000, "50:10000000",
                            5);
    // Zero is within bounds for both list limits because rdns_cacheset_adjust_exp_time reads it as
    // "no limit"; the expiry times above start at 50 instead.
    rdns_cacheset_read_secs(config, "rdns_lists_minttl", &c.rdns_lists_minttl, 0, 10000000, "0:10000000", 6);
    rdns_cacheset_read_secs(config, "rdns_lists_maxttl", &c.rdns_lists_maxttl, 0, 10000000, "0:10000000", 7);
    rdns_cacheset_read_secs(config, "rdns_discarded_ttl", &c.rdns_discarded_ttl, 0, 10000000, "0:10000000", 8);
    // The cache option is the opposite of the setting: renewing on (1) stores 0, renewing off (0)
    // stores 1. Without the key the default 0 stays, which equals renewing on.
    int renew;
    if (config != nullptr && config_parse_boolean(config, "rdns_renew_expired_hosts", &renew) == 0)
        c.rdns_expire_empty_onload = !renew;
    // Stands in for rdns_max_hosts_per_ip only when that key gave no value; if both are present,
    // rdns_max_hosts_per_ip wins.
    if (!have_hosts && config != nullptr && config_parse_size(config, "policy_rdns_max_loops", &v) == 0 && v >= 0)
        c.rdns_max_hosts_per_ip = static_cast<size_t>(v);
    *out = c;
    return 0;
}

void rdns_cacheset_bounds_reset(void)
{
    for (std::atomic<bool> &reported : rdns_cacheset_reported)
        reported.store(false);
}

// Returns text allocated by asprintf, one "key value" line per setting, which the caller must
// free; null when memory runs out. The values are the ones in force after bounds were applied, not
// those written in the configuration.
char *rdns_cacheset_dump_config(rdns_cacheset_type *caches)
{
    const rdns_cacheset_config_type &c = caches->config;
    char *out = nullptr;
    if (asprintf(&out,
                 "rdns_max_elastic_entries %zu\nrdns_max_long_entries %zu\nrdns_max_dynamic_entries %zu\n"
                 "rdns_max_hosts_per_ip %zu\nrdns_max_serialize_hostname %zu\nrdns_ip_remove_delay %lu\n"
                 "rdns_elastic_exp_time %lu\nrdns_long_exp_time %lu\nrdns_dynamic_exp_time %lu\n"
                 "rdns_lists_minttl %lu\nrdns_lists_maxttl %lu\nrdns_discarded_ttl %lu\n",
                 c.rdns_max_elastic_entries, c.rdns_max_long_entries, c.rdns_max_dynamic_entries,
                 c.rdns_max_hosts_per_ip, c.rdns_max_serialize_hostname,
                 static_cast<unsigned long>(c.rdns_ip_remove_delay), static_cast<unsigned long>(c.rdns_elastic_exp_time),
                 static_cast<unsigned long>(c.rdns_long_exp_time), static_cast<unsigned long>(c.rdns_dynamic_exp_time),
                 static_cast<unsigned long>(c.rdns_lists_minttl), static_cast<unsigned long>(c.rdns_lists_maxttl),
                 static_cast<unsigned long>(c.rdns_discarded_ttl)) < 0) {
        // After a failed asprintf the content of out is undefined, so null is returned explicitly
        // rather than out.
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

// Builds the set in the order elastic, dynamic, long; each cache gets its options before it takes
// over from its counterpart in transfer. transfer may be null, and so may any cache in it. The
// pointers in caches are overwritten without being freed, so pass a new set or one that has been
// through rdns_cacheset_destroy. On -1 no cache is left allocated in it.
int rdns_cacheset_init(rdns_cacheset_type *caches, rdns_cacheset_type *transfer, configuration *config)
{
    rdns_cacheset_read_config(config, &caches->config);
    const rdns_cacheset_config_type &cfg = caches->config;

    caches->elastic_cache = rdns_cacheset_make(RDNSCACHE_EVICT_NONE, cfg.rdns_max_elastic_entries);
    if (caches->elastic_cache == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns: can't initialize elastic cache\n");
        return -1;
    }
    rdns_cacheset_set_options(caches->elastic_cache, cfg, 1);
    if (transfer != nullptr && transfer->elastic_cache != nullptr)
        rdnscache_transfer(transfer->elastic_cache, caches->elastic_cache);

    // The dynamic part evicts by LRU: when it is full, names still being asked for outlast those
    // nobody uses.
    caches->dynamic_cache = rdns_cacheset_make(RDNSCACHE_EVICT_LRU, cfg.rdns_max_dynamic_entries);
    if (caches->dynamic_cache == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns: can't initialize dynamic cache\n");
        rdns_cacheset_free(caches->elastic_cache);
        return -1;
    }
    rdns_cacheset_set_options(caches->dynamic_cache, cfg, 0);
    if (transfer != nullptr && transfer->dynamic_cache != nullptr)
        rdnscache_transfer(transfer->dynamic_cache, caches->dynamic_cache);

    // The long part evicts in order of arrival, so a lookup doesn't prolong an entry's stay.
    caches->long_cache = rdns_cacheset_make(RDNSCACHE_EVICT_FIFO, cfg.rdns_max_long_entries);
    if (caches->long_cache == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns: can't initialize long_cache\n");
        rdns_cacheset_free(caches->elastic_cache);
        rdns_cacheset_free(caches->dynamic_cache);
        return -1;
    }
    rdns_cacheset_set_options(caches->long_cache, cfg, 1);
    if (transfer != nullptr && transfer->long_cache != nullptr)
        rdnscache_transfer(transfer->long_cache, caches->long_cache);
    return 0;
}

// Frees the three caches but not the struct itself, which stays with the caller. The pointers end
// up null, so the set can be given to rdns_cacheset_init again.
void rdns_cacheset_destroy(rdns_cacheset_type *caches)
{
    if (caches == nullptr)
        return;
    rdns_cacheset_free(caches->elastic_cache);
    rdns_cacheset_free(caches->long_cache);
    rdns_cacheset_free(caches->dynamic_cache);
}

// Keeps an absolute expiry time between now + minttl and now + maxttl; a limit of 0 is off. With
// the defaults 300 and 21600, an entry due in 60 seconds gets 300, one due in 86400 gets 21600 and
// one due in 3600 is unchanged. A time already past is raised to the minimum too.
time_t rdns_cacheset_adjust_exp_time(const rdns_cacheset_config_type *config, time_t exp_time)
{
    const time_t now = time(nullptr);
    if (config->rdns_lists_minttl != 0 && exp_time < now + config->rdns_lists_minttl)
        return now + config->rdns_lists_minttl;
    if (config->rdns_lists_maxttl != 0 && exp_time > now + config->rdns_lists_maxttl)
        return now + config->rdns_lists_maxttl;
    return exp_time;
}

// Stores num addresses from the array ip with exp_time exactly as given, without defaults or list
// limits. It stops at the first part that fails, so parts visited earlier keep the entry and later
// ones are not tried. A selected part without a cache counts as a failure.
int rdns_cacheset_add_exp(rdns_cacheset_type *caches, int select, int num, qx_ipaddr *ip, const char *hostname,
                          const char *ehostname, time_t exp_time)
{
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        if (!(select & part.select))
            continue;
        rdnscache_type *cache = caches->*part.cache;
        if (cache == nullptr || rdnscache_add(cache, hostname, ehostname, num, ip, exp_time, 0) != 0)
            return -1;
    }
    return 0;
}

// Chooses the expiry for each part, then stores through rdns_cacheset_add_exp. An exp_time of 0
// means the part's own lifetime, by default 600000 seconds for elastic and dynamic and 2600000 for
// long. Otherwise the list limits apply to elastic and long but not to dynamic: now + 60 becomes
// now + 300 in the first two and stays now + 60 in the last.
int rdns_cacheset_add(rdns_cacheset_type *caches, int select, int num, qx_ipaddr *ip, const char *hostname,
                      const char *ehostname, time_t exp_time)
{
    const rdns_cacheset_config_type &cfg = caches->config;
    const time_t now = time(nullptr);
    int rc = 0;
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        if (!(select & part.select))
            continue;
        time_t exp;
        if (part.select == RDNS_CACHESET_DYNAMIC)
            exp = exp_time != 0 ? exp_time : now + cfg.rdns_dynamic_exp_time;
        else if (exp_time != 0)
            exp = rdns_cacheset_adjust_exp_time(&cfg, exp_time);
        else
            exp = now + (part.select == RDNS_CACHESET_ELASTIC ? cfg.rdns_elastic_exp_time : cfg.rdns_long_exp_time);
        // Passes a single part's bit, so a failure in one part doesn't keep the entry out of the
        // others; the result is still -1 if any of them failed.
        if (rdns_cacheset_add_exp(caches, part.select, num, ip, hostname, ehostname, exp) != 0)
            rc = -1;
    }
    return rc;
}

// The first part that returns a list ends the search, and names are not merged: an address known
// to both elastic and long gets the elastic names only. Null means no selected part had an answer.
string_list_type *rdns_cacheset_lookup(rdns_cacheset_type *caches, int select, qx_ipaddr *ip, int max_entries)
{
    // Every address decision asks here, mostly of caches that hold nothing: those are passed
    // without a call, and the clock is read only for one that holds addresses.
    time_t now = 0;
    bool now_read = false;
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (!(select & part.select) || cache == nullptr || !rdnscache_has_addresses(cache))
            continue;
        // Read once at most, so that the parts tried in one lookup are judged against the same
        // time.
        if (!now_read) {
            now = time(nullptr);
            now_read = true;
        }
        string_list_type *names = rdnscache_lookup_with_flags(cache, ip, now, max_entries);
        if (names != nullptr)
            return names;
    }
    return nullptr;
}

// Adds up what the selected parts hold for the host, leaving out a part whose entry has expired;
// an expiry equal to now still counts. An address held by two parts counts twice, so 2 in elastic
// and 3 in long give 5 even if they overlap. rdns_cacheset_copy_ips sizes its buffer by this sum.
size_t rdns_cacheset_have_host(rdns_cacheset_type *caches, int select, const char *hostname, const char *ehostname)
{
    const time_t now = time(nullptr);
    size_t count = 0;
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (!(select & part.select) || cache == nullptr)
            continue;
        time_t exp = 0;
        size_t n = rdnscache_have_host(cache, hostname, ehostname, &exp);
        if (n > 0 && exp >= now)
            count += n;
    }
    return count;
}

// Gathers the host's addresses from the selected parts into one array, one part after another and
// without removing duplicates. Returns how many were written, at most max_ips.
size_t rdns_cacheset_fwd_lookup(rdns_cacheset_type *caches, int select, const char *hostname,
                                const char *ehostname, qx_ipaddr *ips, size_t max_ips, time_t *exp_time)
{
    // The largest 32-bit time, so any earlier expiry replaces it. It is also what *exp_time
    // receives when nothing was found, so check the returned count before using the time.
    time_t earliest = 2147483647;
    size_t used = 0;
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (!(select & part.select) || cache == nullptr)
            continue;
        // Goes in as the free slots and comes back as the number filled. With max_ips 8 and 3
        // addresses from elastic, long may write 5 more starting at ips + 3.
        size_t room = max_ips - used;
        time_t exp = 0;
        if (rdnscache_fwdlookup(cache, hostname, ehostname, ips + used, &room, &exp) != 0)
            continue;
        // The earliest expiry stands for the combined result, so no address is kept beyond the
        // time its own part gave it. A part that added no address has no say.
        if (room > 0 && exp < earliest)
            earliest = exp;
        used += room;
    }
    if (exp_time != nullptr)
        *exp_time = earliest;
    return used;
}

// Copies a host's addresses from one set to another. The source is searched in all its parts;
// select only names the parts of dst that receive them. Returns 0 when the source has nothing
// current for the host or memory runs out.
size_t rdns_cacheset_copy_ips(rdns_cacheset_type *dst, rdns_cacheset_type *src, int select, const char *hostname,
                              const char *ehostname)
{
    size_t count = rdns_cacheset_have_host(src, RDNS_CACHESET_ALL, hostname, ehostname);
    if (count == 0)
        return 0;
    qx_ipaddr local[rdns_typical_max_ips_per_host];
    std::vector<qx_ipaddr> heap;
    qx_ipaddr *ips = local;
    if (count > rdns_typical_max_ips_per_host) {
        try {
            // The vector lives until the function returns, so ips stays valid for both calls
            // below. A failed allocation is logged and ends this copy instead of throwing into the
            // caller.
            heap.resize(count);
        } catch (const std::bad_alloc &) {
            // ehostname points just past the last character of the name; when it is null, hostname
            // is a NUL-terminated string.
            std::string name = ehostname != nullptr ? std::string(hostname, ehostname) : std::string(hostname);
            qxlog_send(QXLOG_ERROR, "rdns: no memory to copy %zu ips '%s'\n", count, name.c_str());
            return 0;
        }
        ips = heap.data();
    }
    time_t exp = 0;
    size_t n = rdns_cacheset_fwd_lookup(src, RDNS_CACHESET_ALL, hostname, ehostname, ips, count, &exp);
    // Uses the _exp variant so the copy keeps the expiry found in the source; rdns_cacheset_add
    // would apply the list limits again.
    rdns_cacheset_add_exp(dst, select, static_cast<int>(n), ips, hostname, ehostname, exp);
    return n;
}

// Publishes the current sizes of the selected parts. Counters of parts that are not selected or
// have no cache keep their last values, and the three rdnsMax counters are not touched here.
void rdns_cacheset_update_stats(rdns_cacheset_stats_type *stats, rdns_cacheset_type *caches, int select)
{
    struct fields {
        int select;
        std::atomic<unsigned long> *ips, *hosts, *noip;
    };
    const fields rows[] = {
        {RDNS_CACHESET_ELASTIC, &stats->rdnsElasticIPs, &stats->rdnsElasticHosts, &stats->rdnsElasticNoIPHosts},
        {RDNS_CACHESET_LONG, &stats->rdnsLongIPs, &stats->rdnsLongHosts, &stats->rdnsLongNoIPHosts},
        {RDNS_CACHESET_DYNAMIC, &stats->rdnsDynamicIPs, &stats->rdnsDynamicHosts, &stats->rdnsDynamicNoIPHosts},
    };
    // The same index reads rows and rdns_cacheset_parts, so both tables must stay in the order
    // elastic, long, dynamic; otherwise one cache's sizes would appear under another's counters.
    for (size_t i = 0; i < 3; i++) {
        rdnscache_type *cache = caches->*rdns_cacheset_parts[i].cache;
        if (!(select & rows[i].select) || cache == nullptr)
            continue;
        size_t ips, hosts, noip;
        rdnscache_get_sizes(cache, &ips, &hosts, &noip);
        // Each store is atomic but the three together are not, so a reader may briefly see a new
        // address count beside an old host count.
        rows[i].ips->store(ips);
        rows[i].hosts->store(hosts);
        rows[i].noip->store(noip);
    }
}

// Gives the configured bound, not the current size. It expects exactly one part's bit: a
// combination such as RDNS_CACHESET_ALL matches no case and gives 0.
size_t rdns_cacheset_get_max_size(rdns_cacheset_type *caches, int select)
{
    switch (select) {
        case RDNS_CACHESET_ELASTIC:
            return caches->config.rdns_max_elastic_entries;
        case RDNS_CACHESET_DYNAMIC:
            return caches->config.rdns_max_dynamic_entries;
        case RDNS_CACHESET_LONG:
            return caches->config.rdns_max_long_entries;
        default:
            return 0;
    }
}

// A part that fails to save doesn't stop the rest, so one unwritable file costs only its own
// cache. The result is -1 if any part failed; a part without a cache is passed over.
int rdns_cacheset_serialize(rdns_cacheset_type *caches, const char *file_prefix)
{
    int rc = 0;
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (cache == nullptr)
            continue;
        std::string file = rdns_cacheset_get_filename(file_prefix, part.name);
        if (rdnscache_dump_file(cache, file.c_str()) != 0) {
            qxlog_send(QXLOG_ERROR, "rdns: error serializing %s\n", part.name);
            rc = -1;
        }
    }
    return rc;
}

int rdns_cacheset_deserialize(rdns_cacheset_type *caches, const char *file_prefix)
{
    int rc = 0;
    // Taken once, so entries from all three files are measured against the same moment.
    const time_t now = time(nullptr);
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (cache == nullptr)
            continue;
        std::string file = rdns_cacheset_get_filename(file_prefix, part.name);
        // A root that has never saved its caches is not in trouble: only a file that is there and
        // cannot be read is an error.
        struct stat st;
        // Only ENOENT counts as "never saved". Any other stat failure, such as a denied directory,
        // goes on to the import.
        if (stat(file.c_str(), &st) != 0 && errno == ENOENT) {
            qxlog_send(QXLOG_MESSAGE, "rdns: no saved %s cache yet\n", part.name);
            continue;
        }
        size_t skipped = 0;
        if (rdnscache_import_file(cache, now, caches->config.rdns_max_serialize_hostname, &skipped, file.c_str()) !=
            0) {
            qxlog_send(QXLOG_ERROR, "rdns: error deserializing %s\n", part.name);
            rc = -1;
        } else if (skipped > 0) {
            qxlog_send(QXLOG_MESSAGE, "rdns: deserialize %s, skipped %zu entries\n", part.name, skipped);
        }
    }
    return rc;
}

// Directory filter for prepared files: nonzero keeps the entry. "rdns.dat" and "ads.rdns.dat"
// match, "ads.rdns.dat.bak" doesn't, and neither do the set's own saved files such as
// "rdns_cache.long.dat".
int rdns_cacheset_filter(const struct dirent *entry)
{
    static regex_t re;
    // A function-local static is initialised once even with several threads calling, so the
    // expression is compiled a single time and its result remembered. If that failed, every file
    // is turned down.
    static int compiled = [] { return regcomp(&re, "^.*rdns\\.dat$", REG_EXTENDED | REG_NOSUB); }();
    if (compiled != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: Failed to compile regular expression");
        return 0;
    }
    return regexec(&re, entry->d_name, 0, nullptr, 0) == 0;
}

// Adapts rdnscache_import_file to the list manager's callback signature. cache must really point
// to an rdnscache_type, since the cast can't check it. A negative max_host_length is passed on as
// 0 rather than wrapping to a huge size.
int rdns_cacheset_import_for_listmanager(void *cache, time_t base, int max_host_length, int *skipped,
                                         const char *filename)
{
    size_t n = 0;
    int rc = rdnscache_import_file(static_cast<rdnscache_type *>(cache), base,
                                   max_host_length > 0 ? static_cast<size_t>(max_host_length) : 0, &n, filename);
    // The caller may pass null if it doesn't want the count. Counts beyond int are capped, so
    // 3000000000 is reported as 2147483647 instead of turning negative. The count is set even when
    // the import failed.
    if (skipped != nullptr)
        *skipped = n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(n);
    return rc;
}

// Loads the prepared list files into the long cache, so rdns_cacheset_init must have succeeded
// first; without that cache it returns -1.
int rdns_cacheset_load_files(rdns_cacheset_type *caches)
{
    if (caches->long_cache == nullptr)
        return -1;
    // Has to come before the load call below, which relies on this importer to read the files.
    listmanager_set_rdns_importer(rdns_cacheset_import_for_listmanager);
    size_t longest = caches->config.rdns_max_serialize_hostname;
    int max_host = longest > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                  : static_cast<int>(longest);
    if (listmanager_load_rdns_files(caches->long_cache, "rdns", rdns_cacheset_filter, nullptr, 0, max_host) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: error loading prepared URL List cache dumps\n");
        return -1;
    }
    return 0;
}

int rdns_cacheset_dump(rdns_cacheset_type *caches, int select, char *buff, size_t buff_len, size_t *total_count)
{
    *total_count = 0;
    const time_t now = time(nullptr);
    for (const rdns_cacheset_part &part : rdns_cacheset_parts) {
        rdnscache_type *cache = caches->*part.cache;
        if (!(select & part.select) || cache == nullptr)
            continue;
        size_t count = 0;
        size_t n = rdnscache_dump_buff(cache, now, buff, buff_len, &count);
        // The next part writes right behind this one: if elastic fills 1000 of 4096 bytes, long
        // gets the remaining 3096. This relies on n never exceeding buff_len, as the unsigned
        // subtraction would otherwise wrap.
        buff += n;
        buff_len -= n;
        *total_count += count;
    }
    return 0;
}

// Walks a single part, the first selected in the order elastic, long, dynamic; RDNS_CACHESET_ALL
// therefore walks elastic alone, and covering every part takes one call for each. Returns 0 when
// no known bit is set, -1 when the chosen cache is missing, else the walk's own result.
int rdns_cacheset_expired_host_walk(rdns_cacheset_type *caches, int select, rdnscache_expired_callback func,
                                    void *data)
{
    rdnscache_type *cache = nullptr;
    if (select & RDNS_CACHESET_ELASTIC)
        cache = caches->elastic_cache;
    else if (select & RDNS_CACHESET_LONG)
        cache = caches->long_cache;
    else if (select & RDNS_CACHESET_DYNAMIC)
        cache = caches->dynamic_cache;
    else
        return 0;
    if (cache == nullptr)
        return -1;
    return rdnscache_expired_host_walk(cache, func, data);
}

// Registers the address of each counter, not its value, so stats must stay alive for as long as
// the agent can read it.
int rdns_cacheset_register_snmp(rdns_cacheset_stats_type *stats)
{
    struct row {
        const char *name;
        std::atomic<unsigned long> *var;
        int arc;
    };
    // The numbers are part of what monitoring systems query, so an existing row must keep its own.
    // They are not consecutive: the counts of hosts without addresses start at 19.
    const row rows[] = {
        {"rdnsDynamicHosts", &stats->rdnsDynamicHosts, 1},
        {"rdnsDynamicIPs", &stats->rdnsDynamicIPs, 2},
        {"rdnsElasticHosts", &stats->rdnsElasticHosts, 3},
        {"rdnsElasticIPs", &stats->rdnsElasticIPs, 4},
        {"rdnsLongHosts", &stats->rdnsLongHosts, 5},
        {"rdnsLongIPs", &stats->rdnsLongIPs, 6},
        {"rdnsMaxDynamicIPs", &stats->rdnsMaxDynamicIPs, 7},
        {"rdnsMaxElasticIPs", &stats->rdnsMaxElasticIPs, 8},
        {"rdnsMaxLongIPs", &stats->rdnsMaxLongIPs, 9},
        {"rdnsDynamicNoIPHosts", &stats->rdnsDynamicNoIPHosts, 19},
        {"rdnsElasticNoIPHosts", &stats->rdnsElasticNoIPHosts, 20},
        {"rdnsLongNoIPHosts", &stats->rdnsLongNoIPHosts, 21},
    };
    // The row's number is the last arc before the closing 0 that marks a scalar, so rdnsLongIPs
    // ends in 4.6.0.
    for (const row &r : rows)
        snmp_lib_add_counter32(r.name, r.var, 1, 3, 6, 1, 4, 1, 47113, 1, 1, 1, 4, r.arc, 0);
    return 0;
}

void rdns_cacheset_unregister_snmp(rdns_cacheset_stats_type *) {}

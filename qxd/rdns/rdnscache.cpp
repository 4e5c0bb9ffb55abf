// One bounded reverse-DNS cache (see rdnscache.h). Address entries live in a hash index and on
// a doubly linked eviction list between two placeholders; host entries are shared by the
// address entries that list them and owned by the host map.
#include "rdnscache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "qxlog.h"

namespace {

// The limit is checked against the stored addresses plus the new ones, before duplicates are
// known: 65530 stored and 6 offered is refused, even if some of the 6 are already listed.
constexpr size_t rdnscache_max_ips_per_host = 65535;

rdnscache_ipkey rdnscache_key(const qx_ipaddr *ip)
{
    // The key starts zeroed because comparison and hash read all 16 bytes. An IPv4 address fills
    // only the first 4, and stray bytes in the rest would make equal addresses differ.
    rdnscache_ipkey k{};
    k.family = ip->family;
    if (ip->family == AF_INET6)
        memcpy(k.bytes, ip->addr.ip6, 16);
    else
        memcpy(k.bytes, &ip->addr.ip, 4);
    return k;
}

// The end pointer is exclusive, and without one the name runs to its terminator. The view points
// into the caller's memory, so it stays usable after a cache entry of the same name has been
// freed; rdnscache_add depends on that.
std::string_view rdnscache_name(const char *hostname, const char *ehostname)
{
    if (hostname == nullptr)
        return {};
    if (ehostname == nullptr)
        return std::string_view(hostname);
    return std::string_view(hostname, static_cast<size_t>(ehostname - hostname));
}

size_t rdnscache_names_limit(const rdnscache_type *cache)
{
    // Zero does not mean none but the largest permitted number, and larger settings are cut to it.
    if (cache->max_hosts_per_ip == 0 || cache->max_hosts_per_ip > RDNSCACHE_MAX_NAMES_PER_IP)
        return RDNSCACHE_MAX_NAMES_PER_IP;
    return cache->max_hosts_per_ip;
}

bool rdnscache_ip_equal(const qx_ipaddr *a, const qx_ipaddr *b)
{
    return qxnet_compare(a, b) == 0;
}

// Between the two placeholders a listed entry has a neighbour on both sides, so no end cases are
// needed. The cleared links mark the entry as off the list, which rdnscache_ev_make_newest tests.
// Calling this for an unlisted entry would follow null pointers.
void rdnscache_ev_unlink(rdnscache_entry_type *e)
{
    e->ev_older->ev_newer = e->ev_newer;
    e->ev_newer->ev_older = e->ev_older;
    e->ev_newer = e->ev_older = nullptr;
}

// Moves or inserts the entry directly before the newest placeholder. From oldest, A, B, newest a
// call for A gives oldest, B, A, newest. The write lock is needed, since four links change.
void rdnscache_ev_make_newest(rdnscache_type *cache, rdnscache_entry_type *e)
{
    if (e->ev_newer != nullptr)
        rdnscache_ev_unlink(e);
    // Read after the unlink: if the entry was already the newest, the placeholder pointed to it
    // until then and it would be linked to itself.
    rdnscache_entry_type *before = cache->newest->ev_older;
    e->ev_older = before;
    e->ev_newer = cache->newest;
    before->ev_newer = e;
    cache->newest->ev_older = e;
}

// The map is searched by the name stored in the entry, so the erase has to come before the delete.
// Address entries are not touched: the caller must make sure that none still lists this host.
void rdnscache_free_host(rdnscache_type *cache, rdnscache_host_entry_type *host)
{
    cache->host_list.erase(std::string_view(host->hostname));
    cache->host_count--;
    delete host;
}

// Takes the address out of the name; a name left without addresses leaves the host map.
void rdnscache_hostname_remove_ip(rdnscache_type *cache, rdnscache_host_entry_type *host, const qx_ipaddr *ip)
{
    auto &ips = host->ips;
    for (auto it = ips.begin(); it != ips.end(); ++it) {
        if (rdnscache_ip_equal(&it->ip, ip)) {
            // The erase invalidates the iterator, and an address is listed once per name, so the
            // loop ends here.
            ips.erase(it);
            break;
        }
    }
    if (ips.empty())
        rdnscache_free_host(cache, host);
}

// Requires an entry that is on the eviction list. Removing an address can also free names, namely
// those for which it was the last one, so callers must not trust a host pointer they held before.
void rdnscache_remove_ipentry(rdnscache_type *cache, rdnscache_entry_type *e)
{
    rdnscache_ev_unlink(e);
    // Only the address arrays of the hosts change in this loop, not the list being walked. A host
    // may be freed on the way, so the pointers in the list are not followed again before it is
    // cleared.
    for (rdnscache_host_entry_type *host : e->hosts)
        rdnscache_hostname_remove_ip(cache, host, &e->ip);
    e->hosts.clear();
    // The shortcut used by lookups would otherwise point to freed memory.
    if (cache->ip_list_recent_entry == e)
        cache->ip_list_recent_entry = nullptr;
    cache->ip_list.erase(rdnscache_key(&e->ip));
    cache->ip_count--;
    delete e;
}

void rdnscache_evict_evict_one(rdnscache_type *cache)
{
    // With an empty list the neighbour of the oldest placeholder is the newest placeholder, which
    // must not be removed.
    rdnscache_entry_type *victim = cache->oldest->ev_newer;
    if (victim != cache->newest)
        rdnscache_remove_ipentry(cache, victim);
}

// Takes the name out of the address entry (the last name moves into its place); an address
// entry left without names is removed.
void rdnscache_prune_ip_host(rdnscache_type *cache, rdnscache_host_entry_type *host, const qx_ipaddr *ip)
{
    // The address may have no entry, in which case there is nothing to take the name out of.
    rdnscache_entry_type *e = cache->ip_list.find(rdnscache_key(ip));
    if (e == nullptr)
        return;
    auto &hosts = e->hosts;
    for (size_t i = 0; i < hosts.size(); i++) {
        if (hosts[i] == host) {
            hosts[i] = hosts.back();
            hosts.pop_back();
            break;
        }
    }
    // The name list is empty at this point, so the removal does not come back to any host.
    if (hosts.empty())
        rdnscache_remove_ipentry(cache, e);
}

// Drops the addresses of the name older than the grace period, keeping the others in order.
// True when the name was freed because none was left.
bool rdnscache_prune_host(rdnscache_type *cache, rdnscache_host_entry_type *host, time_t now)
{
    // Survivors are moved forward over the dropped ones. For an old, a fresh and an old address,
    // the second moves to slot 0, kept ends at 1 and the array shrinks to one element.
    auto &ips = host->ips;
    size_t kept = 0;
    for (size_t i = 0; i < ips.size(); i++) {
        // The age holds the expiry time given when the address was last added, not a duration.
        // With an age of 1000 and a delay of 86400 the address is kept up to 87400 and dropped
        // after that.
        if (ips[i].age + cache->ip_remove_delay < now) {
            // Only touches the address entry: the name is already out of its list when the
            // entry goes, so the name's own array is not changed behind this loop.
            rdnscache_prune_ip_host(cache, host, &ips[i].ip);
        } else {
            if (kept != i)
                ips[kept] = ips[i];
            kept++;
        }
    }
    if (kept == ips.size())
        return false;
    ips.shrink_to(kept);
    // Every address entry has given up the name by now, so the host can be freed. A caller must
    // stop using its pointer when this returns true.
    if (ips.empty()) {
        rdnscache_free_host(cache, host);
        return true;
    }
    return false;
}

// Entries of a name map in name order (byte order), for the walks that promise it.
template <typename Entry, typename Table>
std::vector<Entry *> rdnscache_sorted(const Table &table, bool (*keep)(const Entry *, time_t), time_t now)
{
    // Collects pointers, not copies, so the result is valid only while the caller keeps the cache
    // lock.
    std::vector<Entry *> out;
    table.for_each([&](Entry *entry) {
        if (keep == nullptr || keep(entry, now))
            out.push_back(entry);
    });
    std::sort(out.begin(), out.end(), [](const Entry *a, const Entry *b) { return a->hostname < b->hostname; });
    return out;
}

struct rdnscache_read_guard {
    rdnscache_type *cache;
    bool ok;
    // A failed lock is recorded instead of thrown. Users have to test ok before touching the
    // cache, and the destructor unlocks only what was really locked.
    explicit rdnscache_read_guard(rdnscache_type *c) : cache(c), ok(pthread_rwlock_rdlock(&c->lock) == 0) {}
    ~rdnscache_read_guard()
    {
        if (ok)
            pthread_rwlock_unlock(&cache->lock);
    }
};

struct rdnscache_write_guard {
    rdnscache_type *cache;
    bool ok;
    explicit rdnscache_write_guard(rdnscache_type *c) : cache(c), ok(pthread_rwlock_wrlock(&c->lock) == 0) {}
    ~rdnscache_write_guard()
    {
        if (ok)
            pthread_rwlock_unlock(&cache->lock);
    }
    void release()
    {
        if (ok)
            pthread_rwlock_unlock(&cache->lock);
        ok = false;
    }
};

// The caller holds the write lock. For a name already listed only the expiry changes; its flags
// stay as they were.
int rdnscache_add_no_ip_host_locked(rdnscache_type *cache, std::string_view name, time_t ttl, int flags)
{
    rdnscache_no_ip_host_entry_type *entry = cache->no_ip_host_list.find(name);
    if (entry == nullptr) {
        entry = new (std::nothrow) rdnscache_no_ip_host_entry_type;
        if (entry == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        entry->hostname.assign(name);
        entry->flags.store(flags);
        if (!cache->no_ip_host_list.insert(entry)) {
            delete entry;
            errno = ENOMEM;
            return -1;
        }
        cache->no_ip_host_count++;
    }
    entry->exp_time = ttl;
    // A failed resolution does not wipe out known addresses at once: only those past their grace
    // period go. Until then the name can be in both maps.
    rdnscache_host_entry_type *host = cache->host_list.find(name);
    if (host != nullptr)
        rdnscache_prune_host(cache, host, time(nullptr));
    return 0;
}

// A null result covers an unknown address as well as a failed lock or allocation, and callers
// cannot tell them apart. The caller's exp_time is the moment against which names are judged, not
// a value that gets stored.
string_list_type *rdnscache_lookup_internal(rdnscache_type *cache, qx_ipaddr *ip, time_t exp_time,
                                            int max_entries, bool with_flags)
{
    if (cache == nullptr || ip == nullptr)
        return nullptr;
    // An empty cache has no answer, and asking it costs a lock on every address decision. The count
    // is read without the lock: a lookup that sees it zero comes before an add still in progress.
    if (cache->ip_count.load(std::memory_order_acquire) == 0)
        return nullptr;
    const bool lru = cache->eviction_policy == RDNSCACHE_EVICT_LRU;
    // Under LRU even a lookup changes the list order and the recent entry, so it needs the write
    // lock. Other policies only read here and can run side by side.
    int rc = lru ? pthread_rwlock_wrlock(&cache->lock) : pthread_rwlock_rdlock(&cache->lock);
    if (rc != 0)
        return nullptr;
    // Repeated questions for one address skip the hash lookup. The pointer cannot be stale,
    // because rdnscache_remove_ipentry clears it together with the entry.
    rdnscache_entry_type *e = cache->ip_list_recent_entry;
    if (e == nullptr || !rdnscache_ip_equal(&e->ip, ip))
        e = cache->ip_list.find(rdnscache_key(ip));
    string_list_type *out = nullptr;
    if (e != nullptr) {
        if (lru) {
            rdnscache_ev_make_newest(cache, e);
            cache->ip_list_recent_entry = e;
        }
        size_t n = e->hosts.size();
        // The cap applies to the names examined, before expired ones are left out: with a cap of 3
        // and one expired name among the first three, two are returned. Zero or a negative value
        // means no cap.
        if (max_entries > 0 && static_cast<size_t>(max_entries) < n)
            n = static_cast<size_t>(max_entries);
        // A first pass sizes the list and the second fills it. Both use the same test and the same
        // lock, so the numbers agree. The 2 extra bytes per name leave room for the flag letter
        // and the terminator.
        size_t count = 0, bytes = 0;
        for (size_t i = 0; i < n; i++) {
            const rdnscache_host_entry_type *h = e->hosts[i];
            if (h->exp_time + cache->ip_remove_delay >= exp_time) {
                count++;
                bytes += h->hostname.size() + 2;
            }
        }
        out = string_list_initialize_size(bytes, count);
        if (out != nullptr) {
            for (size_t i = 0; i < n; i++) {
                const rdnscache_host_entry_type *h = e->hosts[i];
                if (h->exp_time + cache->ip_remove_delay < exp_time)
                    continue;
                int added;
                if (with_flags)
                    added = string_list_add_v(out, (h->flags.load() & HOST_IS_HASH) ? "H" : "S",
                                              h->hostname.c_str(), static_cast<char *>(nullptr));
                else
                    added = string_list_add(out, h->hostname.c_str(), nullptr);
                // A partly filled list is not handed out; the caller gets null instead.
                if (added != 0) {
                    string_list_destroy(out);
                    out = nullptr;
                    break;
                }
            }
        }
    }
    pthread_rwlock_unlock(&cache->lock);
    return out;
}

// Walks address entries oldest first and their names, under the read lock already held.
template <typename Fn>
bool rdnscache_walk_entries(rdnscache_type *cache, Fn &&fn)
{
    // The function must not change the list or free entries, since the walk reads the next link
    // after calling it. Returning false stops everything, which the callers use for errors.
    for (rdnscache_entry_type *e = cache->oldest->ev_newer; e != cache->newest; e = e->ev_newer) {
        for (rdnscache_host_entry_type *h : e->hosts) {
            if (!fn(e, h))
                return false;
        }
    }
    return true;
}

bool rdnscache_write_lines(rdnscache_type *cache, FILE *f)
{
    char addr[QXNET_IPV6_TEXT_SIZE];
    // Writes one line per pair of address and name, so a name with three addresses takes three
    // lines. Oldest entries come first, and loading the file in that order rebuilds the same
    // eviction order.
    bool ok = rdnscache_walk_entries(cache, [&](rdnscache_entry_type *e, rdnscache_host_entry_type *h) {
        int fl = h->flags.load();
        // A loaded name keeps this flag until rdnscache_have_host is asked for it, so names nobody
        // asked about disappear from the next dump.
        if (cache->dump_checked_only && (fl & LOADED_UNCHECKED))
            return true;
        if (qxnet_ntop(&e->ip, addr, sizeof addr) == nullptr)
            return false;
        return fprintf(f, "%s %s %lu%s\n", addr, h->hostname.c_str(), static_cast<unsigned long>(h->exp_time),
                       (fl & HOST_IS_HASH) ? " H" : "") >= 0;
    });
    if (!ok)
        return false;
    for (const rdnscache_no_ip_host_entry_type *entry :
         rdnscache_sorted<rdnscache_no_ip_host_entry_type>(cache->no_ip_host_list, nullptr, 0)) {
        // The all-zero address stands for a name without addresses; rdnscache_import_file
        // recognises it and puts the name back into the right map.
        if (fprintf(f, "0.0.0.0 %s %lu\n", entry->hostname.c_str(), static_cast<unsigned long>(entry->exp_time)) < 0)
            return false;
    }
    return true;
}

}  // namespace

bool rdnscache_ipkey::operator==(const rdnscache_ipkey &o) const
{
    // Comparing all 16 bytes works for both families because rdnscache_key zeroes the unused ones.
    // The family keeps an IPv4 address apart from an IPv6 address that starts with the same bytes.
    return family == o.family && memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

rdnscache_ipkey rdnscache_ip_traits::key(const rdnscache_entry_type *e)
{
    return rdnscache_key(&e->ip);
}

bool rdnscache_ip_traits::equal(const rdnscache_entry_type *e, const rdnscache_ipkey &k)
{
    return rdnscache_key(&e->ip) == k;
}

size_t rdnscache_ip_traits::hash(const rdnscache_ipkey &k)
{
    // The bytes are copied because they need not be aligned for a 64-bit read. For IPv4 the second
    // half is zero and the first half alone carries the address.
    uint64_t a, b;
    memcpy(&a, k.bytes, 8);
    memcpy(&b, k.bytes + 8, 8);
    // The index uses the low bits, so every input bit has to reach them.
    uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(k.family);
    // Multiplication carries differences only upwards, so each shift by 33 brings the high bits
    // down again before the next step.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

int rdnscache_initialize(rdnscache_type *cache, rdnscache_eviction_type eviction_policy, size_t max_entries)
{
    if (cache == nullptr)
        return 1;
    cache->ip_count = 0;
    cache->host_count = 0;
    cache->no_ip_host_count = 0;
    cache->max_entries = max_entries;
    cache->eviction_policy = eviction_policy;
    // These are defaults that rdnscache_set_opt can change later: 10 names per address, and one
    // day both for the grace period and for names that found no room.
    cache->max_hosts_per_ip = 10;
    cache->ip_remove_delay = 86400;
    cache->expire_empty_onload = 0;
    cache->dump_checked_only = 0;
    cache->discarded_ttl = 86400;
    cache->ip_list_recent_entry = nullptr;
    cache->newest = new (std::nothrow) rdnscache_entry_type;
    cache->oldest = new (std::nothrow) rdnscache_entry_type;
    if (cache->newest == nullptr || cache->oldest == nullptr) {
        // One of the two may have been allocated; deleting a null pointer does nothing, so both
        // cases are handled alike.
        delete cache->newest;
        delete cache->oldest;
        cache->newest = cache->oldest = nullptr;
        errno = ENOMEM;
        return 1;
    }
    // An empty list is the two placeholders linked to each other, which the walks and the eviction
    // recognise as their end.
    cache->oldest->ev_newer = cache->newest;
    cache->newest->ev_older = cache->oldest;
    if (pthread_rwlock_init(&cache->lock, nullptr) != 0) {
        delete cache->newest;
        delete cache->oldest;
        cache->newest = cache->oldest = nullptr;
        return 1;
    }
    // Set only when everything exists, so rdnscache_destroy ignores a cache whose setup failed.
    cache->initialized = true;
    return 0;
}

// Fields are written without taking the cache lock, and existing entries are not revisited: a
// lower name limit affects later additions only. Unknown options are ignored.
void rdnscache_set_opt(rdnscache_type *cache, int option, long long value)
{
    if (cache == nullptr)
        return;
    switch (option) {
        case RCACHE_MAX_HOST_PER_IP:
            cache->max_hosts_per_ip = static_cast<size_t>(value);
            break;
        case RCACHE_IP_REMOVE_DELAY:
            cache->ip_remove_delay = static_cast<time_t>(value);
            break;
        case RCACHE_EXPIRE_EMPTY_ONLOAD:
            cache->expire_empty_onload = static_cast<char>(value != 0);
            break;
        case RCACHE_DUMP_CHECKED_ONLY:
            cache->dump_checked_only = static_cast<char>(value != 0);
            break;
        case RCACHE_DISCARDED_TTL:
            cache->discarded_ttl = static_cast<time_t>(value);
            break;
        default:
            break;
    }
}

void rdnscache_destroy(rdnscache_type *cache)
{
    if (cache == nullptr || !cache->initialized)
        return;
    // Each map frees its own entries. Hosts are shared between address entries, so they are
    // deleted through the host map alone, once each. No other thread may use the cache any more,
    // since the lock goes too.
    cache->ip_list.for_each([](rdnscache_entry_type *e) { delete e; });
    cache->ip_list.clear();
    cache->host_list.for_each([](rdnscache_host_entry_type *h) { delete h; });
    cache->host_list.clear();
    cache->no_ip_host_list.for_each([](rdnscache_no_ip_host_entry_type *h) { delete h; });
    cache->no_ip_host_list.clear();
    delete cache->newest;
    delete cache->oldest;
    cache->newest = cache->oldest = nullptr;
    cache->ip_list_recent_entry = nullptr;
    cache->ip_count = cache->host_count = cache->no_ip_host_count = 0;
    pthread_rwlock_destroy(&cache->lock);
    cache->initialized = false;
}

// Reads the counters without the lock, so the three numbers need not belong to the same moment.
// Null pointers skip a value.
void rdnscache_get_sizes(rdnscache_type *cache, size_t *num_ips, size_t *num_hosts, size_t *num_no_ip_hosts)
{
    if (num_ips != nullptr)
        *num_ips = cache->ip_count.load(std::memory_order_relaxed);
    if (num_hosts != nullptr)
        *num_hosts = cache->host_count.load(std::memory_order_relaxed);
    if (num_no_ip_hosts != nullptr)
        *num_no_ip_hosts = cache->no_ip_host_count.load(std::memory_order_relaxed);
}

int rdnscache_add_no_ip_host(rdnscache_type *cache, const char *hostname, const char *ehostname, time_t ttl,
                             int flags)
{
    std::string_view name = rdnscache_name(hostname, ehostname);
    rdnscache_write_guard guard(cache);
    if (!guard.ok)
        return -1;
    return rdnscache_add_no_ip_host_locked(cache, name, ttl, flags);
}

// Adds or refreshes a name with its addresses, keeping both directions in step. The ttl is an
// absolute expiry time. On -1 errno tells the cases apart: EFBIG when every address was full of
// names, ENOMEM when memory or space ran out, and in that case addresses handled before the stop
// remain stored.
int rdnscache_add(rdnscache_type *cache, const char *hostname, const char *ehostname, int num, qx_ipaddr *ips,
                  time_t ttl, int flags)
{
    if (num <= 0)
        return rdnscache_add_no_ip_host(cache, hostname, ehostname, ttl, flags);
    std::string_view name = rdnscache_name(hostname, ehostname);
    rdnscache_write_guard guard(cache);
    if (!guard.ok)
        return -1;

    // 1. The host entry.
    rdnscache_host_entry_type *host = cache->host_list.find(name);
    if (host != nullptr) {
        if (host->ips.size() + static_cast<size_t>(num) > rdnscache_max_ips_per_host) {
            errno = ENOMEM;
            return -1;
        }
    } else {
        host = new (std::nothrow) rdnscache_host_entry_type;
        if (host == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        host->hostname.assign(name);
        host->flags.store(flags);
        // Room for all the addresses is reserved before the host becomes visible in the map, so
        // this failure needs nothing more than a delete.
        if (!host->ips.reserve(static_cast<size_t>(num))) {
            delete host;
            errno = ENOMEM;
            return -1;
        }
        if (!cache->host_list.insert(host)) {
            delete host;
            errno = ENOMEM;
            return -1;
        }
        cache->host_count++;
    }

    // 2. Each address.
    const size_t limit = rdnscache_names_limit(cache);
    bool stopped = false;
    for (int i = 0; i < num; i++) {
        const qx_ipaddr *ip = &ips[i];
        rdnscache_ipkey key = rdnscache_key(ip);
        rdnscache_entry_type *e = cache->ip_list.find(key);
        bool fresh = false;
        if (e == nullptr) {
            // Without eviction a full cache refuses new addresses, while those already present can
            // still gain names. The other policies insert first and trim at the end.
            if (cache->eviction_policy == RDNSCACHE_EVICT_NONE && cache->max_entries != 0 &&
                cache->ip_count >= cache->max_entries) {
                errno = ENOMEM;
                stopped = true;
                break;
            }
            e = new (std::nothrow) rdnscache_entry_type;
            if (e == nullptr) {
                errno = ENOMEM;
                stopped = true;
                break;
            }
            e->ip = *ip;
            if (!cache->ip_list.insert(e)) {
                // The entry is not on any list yet, so a plain delete is enough.
                delete e;
                errno = ENOMEM;
                stopped = true;
                break;
            }
            cache->ip_count++;
            fresh = true;
        }
        // The name lists the address exactly when the address lists the name; a name has few
        // addresses, an address may have thousands of names.
        host_ip_entry *listed = nullptr;
        // Searching the shorter list answers for both directions, because the two sides are always
        // changed together.
        for (host_ip_entry &hip : host->ips) {
            if (rdnscache_ip_equal(&hip.ip, ip)) {
                listed = &hip;
                break;
            }
        }
        if (listed != nullptr) {
            // A pair already known only gets its new expiry; the name limit does not matter, since
            // nothing is added.
            listed->age = ttl;
        } else {
            // A full address is skipped and the loop goes on, so a name can end up with only some
            // of its addresses.
            if (e->hosts.size() >= limit) {
                // A new entry cannot be full, so nothing to undo here.
                continue;
            }
            bool grown = e->hosts.push_back(host);
            // Both directions are stored or neither. When the second one fails the first is
            // undone, otherwise the address would point to a host that does not know about it.
            if (grown && !host->ips.push_back(host_ip_entry{*ip, ttl})) {
                e->hosts.pop_back();
                grown = false;
            }
            if (!grown) {
                // Undone by hand, because rdnscache_remove_ipentry would unlink an entry that has
                // no links yet.
                if (fresh) {
                    // Not on the eviction list yet.
                    cache->ip_list.erase(key);
                    cache->ip_count--;
                    delete e;
                }
                errno = ENOMEM;
                stopped = true;
                break;
            }
        }
        // Under LRU every addition counts as use. Otherwise an entry takes its place once, when it
        // is created, and leaves in the order of arrival.
        if (cache->eviction_policy == RDNSCACHE_EVICT_LRU || fresh)
            rdnscache_ev_make_newest(cache, e);
    }

    // 3. Stopped early.
    if (stopped) {
        // A host left without addresses must not stay in the map; one that received some before
        // the stop is kept.
        if (host->ips.empty())
            rdnscache_free_host(cache, host);
        return -1;
    }
    // 4. Every address was full of names.
    if (host->ips.empty()) {
        rdnscache_free_host(cache, host);
        // The name is remembered as having no addresses until the current time plus discarded_ttl,
        // so rdnscache_have_host still finds it. errno is set after this call because the call can
        // set it too.
        rdnscache_add_no_ip_host_locked(cache, name, time(nullptr) + cache->discarded_ttl, flags);
        errno = EFBIG;
        return -1;
    }
    // 5. Bound, expiry, pruning.
    if (cache->eviction_policy != RDNSCACHE_EVICT_NONE && cache->max_entries != 0) {
        // With a limit of 1000, a full cache and three new addresses, the count reaches 1003 and
        // the three oldest entries go. The loop runs only now because evicting earlier could free
        // the host while its addresses were still being added.
        while (cache->ip_count > cache->max_entries)
            rdnscache_evict_evict_one(cache);
    }
    // Eviction may have taken the name's last address with it.
    if (cache->host_list.find(name) != host)
        return 0;
    host->exp_time = ttl;
    // Addresses of this name that were not refreshed and are past their grace period go here. The
    // host itself can be freed by this, so it is not used afterwards.
    rdnscache_prune_host(cache, host, time(nullptr));
    // Having addresses ends the state of having none, so the name leaves the other map. The erase
    // comes before the delete, while the entry still exists.
    if (rdnscache_no_ip_host_entry_type *entry = cache->no_ip_host_list.find(name); entry != nullptr) {
        cache->no_ip_host_list.erase(name);
        cache->no_ip_host_count--;
        delete entry;
    }
    return 0;
}

string_list_type *rdnscache_lookup(rdnscache_type *cache, qx_ipaddr *ip, time_t exp_time, int max_entries)
{
    return rdnscache_lookup_internal(cache, ip, exp_time, max_entries, false);
}

string_list_type *rdnscache_lookup_with_flags(rdnscache_type *cache, qx_ipaddr *ip, time_t exp_time,
                                              int max_entries)
{
    return rdnscache_lookup_internal(cache, ip, exp_time, max_entries, true);
}

// On entry ips_len is the capacity of ips, on return the number of addresses written. An unknown
// name is a success with length 0. Expiry is reported but not enforced, so the caller has to judge
// the age.
int rdnscache_fwdlookup(rdnscache_type *cache, const char *hostname, const char *ehostname, qx_ipaddr *ips,
                        size_t *ips_len, time_t *exp_time)
{
    std::string_view name = rdnscache_name(hostname, ehostname);
    rdnscache_read_guard guard(cache);
    if (!guard.ok)
        return -1;
    const rdnscache_host_entry_type *host = cache->host_list.find(name);
    if (host == nullptr) {
        *ips_len = 0;
        return 0;
    }
    if (exp_time != nullptr)
        *exp_time = host->exp_time;
    // With room for 4 and 6 addresses stored nothing is copied. The result is -1 with ENOMEM and
    // ips_len stays at 4, but exp_time is already filled in.
    if (host->ips.size() > *ips_len) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < host->ips.size(); i++)
        ips[i] = host->ips[i].ip;
    *ips_len = host->ips.size();
    return 0;
}

// Returns the number of addresses, or 1 for a name known to have none, so any nonzero value means
// that the name is known. Expired names count as well. Asking has a side effect: the name is
// marked as checked and will be kept by dumps limited to such names.
size_t rdnscache_have_host(rdnscache_type *cache, const char *hostname, const char *ehostname, time_t *exp_time)
{
    std::string_view name = rdnscache_name(hostname, ehostname);
    rdnscache_read_guard guard(cache);
    if (!guard.ok)
        return 0;
    if (rdnscache_host_entry_type *h = cache->host_list.find(name); h != nullptr) {
        if (exp_time != nullptr)
            *exp_time = h->exp_time;
        // Only the read lock is held and others may do the same, which is why the flags are
        // atomic.
        h->flags.fetch_and(~LOADED_UNCHECKED);
        return h->ips.size();
    }
    if (rdnscache_no_ip_host_entry_type *n = cache->no_ip_host_list.find(name); n != nullptr) {
        if (exp_time != nullptr)
            *exp_time = n->exp_time;
        n->flags.fetch_and(~LOADED_UNCHECKED);
        return 1;
    }
    return 0;
}

int rdnscache_dump_file(rdnscache_type *cache, const char *filename)
{
    if (cache == nullptr || filename == nullptr)
        return -1;
    if (strcmp(filename, "-") == 0) {
        rdnscache_read_guard guard(cache);
        if (!guard.ok)
            return -1;
        bool ok = rdnscache_write_lines(cache, stdout);
        return ok && fflush(stdout) == 0 ? 0 : -1;
    }
    // The text goes to a temporary file next to the target, and the rename replaces the target in
    // one step. Readers see the old file or the complete new one, and a failed dump leaves the old
    // one in place.
    std::string tmp = std::string(filename) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    // mkstemp creates the file readable by its owner only; the dump is meant to be readable by
    // others too.
    fchmod(fd, 0644);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    bool ok;
    {
        // The lock covers only the writing of the lines, so closing and renaming do not hold up
        // writers.
        rdnscache_read_guard guard(cache);
        ok = guard.ok && rdnscache_write_lines(cache, f);
    }
    // Buffered data may be written only now, so a full disk can show up here first. The result has
    // to be known before the rename.
    if (fclose(f) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), filename) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The callback runs under the read lock and must not add to the same cache, which would wait for
// that lock forever. A nonzero return stops the walk and turns the result into -1.
int rdnscache_dump_file_custom(rdnscache_type *cache, rdnscache_dump_file_cb callback, void *data)
{
    rdnscache_read_guard guard(cache);
    if (!guard.ok)
        return -1;
    bool ok = rdnscache_walk_entries(cache, [&](rdnscache_entry_type *e, rdnscache_host_entry_type *h) {
        return callback(data, &e->ip, h->hostname.data(), h->exp_time, h->flags.load()) == 0;
    });
    return ok ? 0 : -1;
}

// Returns the bytes written without the terminator, while total_count covers all matching pairs,
// including those that found no room. A zero buffer length therefore only counts.
size_t rdnscache_dump_buff(rdnscache_type *cache, time_t exp_time, char *buff, size_t buff_len,
                           size_t *total_count)
{
    if (total_count != nullptr)
        *total_count = 0;
    rdnscache_read_guard guard(cache);
    if (!guard.ok)
        return 0;
    size_t written = 0;
    bool full = buff_len == 0;
    size_t count = 0;
    char addr[QXNET_IPV6_TEXT_SIZE];
    rdnscache_walk_entries(cache, [&](rdnscache_entry_type *e, rdnscache_host_entry_type *h) {
        if (h->exp_time + cache->ip_remove_delay < exp_time)
            return true;
        count++;
        if (full)
            return true;
        if (qxnet_ntop(&e->ip, addr, sizeof addr) == nullptr)
            addr[0] = '\0';
        size_t room = buff_len - written;
        int n = snprintf(buff + written, room, "%s %s %lu\n", addr, h->hostname.c_str(),
                         static_cast<unsigned long>(h->exp_time));
        // A cut line is removed by putting the terminator back at its start. With 80 of 100 bytes
        // used the room is 20: a line of 19 fits with its terminator, one of 20 does not, and the
        // text ends at 80. Later pairs are only counted.
        if (n < 0 || static_cast<size_t>(n) >= room) {
            buff[written] = '\0';
            full = true;
        } else {
            written += static_cast<size_t>(n);
        }
        return true;
    });
    if (total_count != nullptr)
        *total_count = count;
    return written;
}

int rdnscache_import_file(rdnscache_type *cache, time_t exp_time, size_t max_hostname, size_t *skipped_count,
                          const char *filename)
{
    FILE *f = fopen(filename, "r");
    if (f == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns_import_file: failed to open file '%s': %s\n", filename, strerror(errno));
        return -1;
    }
    // This bounds the whole line, not only the name: with max_hostname 255 the buffer has 318
    // bytes, so a line can have 316 characters before its line feed.
    const size_t buflen = max_hostname + 63;
    std::vector<char> buf;
    try {
        buf.resize(buflen);
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "rdns_import_file: memory allocation error\n");
        fclose(f);
        return -1;
    }
    if (skipped_count != nullptr)
        *skipped_count = 0;
    size_t skipped = 0;
    int result = 0;
    std::vector<char *> fields;
    while (fgets(buf.data(), static_cast<int>(buflen), f) != nullptr) {
        char *line = buf.data();
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            // Too long, or the last line without its line feed: skip the rest of it.
            int c;
            // A full buffer means that the line goes on in the file. The rest is read away,
            // otherwise its tail would be parsed as a line of its own.
            if (len + 1 == buflen)
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            skipped++;
            continue;
        }
        line[--len] = '\0';
        if (len == 0 || line[0] == '#')
            continue;
        fields.clear();
        fields.push_back(line);
        // Splits the line in place by turning each space into a terminator, so the fields point
        // into the buffer and last until the next read. Two spaces in a row produce an empty field
        // and shift the columns after it.
        for (char *p = line; *p != '\0'; p++) {
            if (*p == ' ') {
                *p = '\0';
                fields.push_back(p + 1);
            }
        }
        if (fields.size() < 3) {
            qxlog_send(QXLOG_ERROR, "rdns_import_file: too few columns\n");
            skipped++;
            continue;
        }
        qx_ipaddr ip;
        if (qxnet_aton(fields[0], &ip) != 0) {
            qxlog_send(QXLOG_ERROR, "rdns_import_file: invalid IP format '%s'\n", fields[0]);
            skipped++;
            continue;
        }
        // Text that does not start with a number gives 0 and is rejected by the same test as a
        // zero or negative time.
        long long ttl = strtoll(fields[2], nullptr, 10);
        if (ttl <= 0) {
            qxlog_send(QXLOG_ERROR, "rdns_import_file: invalid ttl '%s'\n", fields[2]);
            skipped++;
            continue;
        }
        int flags = 0;
        if (fields.size() > 3 && fields[3][0] == 'H')
            flags |= HOST_IS_HASH;
        // Names from the file count as unchecked until rdnscache_have_host is asked for them.
        if (cache->dump_checked_only)
            flags |= LOADED_UNCHECKED;
        // The all-zero IPv4 address marks a name without addresses. Such a line is either stored
        // in the other map or dropped, depending on the option, and does not count as skipped.
        if (ip.family == AF_INET && ip.addr.ip == 0) {
            if (!cache->expire_empty_onload)
                rdnscache_add_no_ip_host(cache, fields[1], nullptr, static_cast<time_t>(ttl), flags);
            continue;
        }
        // Lines past the grace period are left out without being counted as skipped.
        if (static_cast<time_t>(ttl) + cache->ip_remove_delay < exp_time)
            continue;
        if (rdnscache_add(cache, fields[1], nullptr, 1, &ip, static_cast<time_t>(ttl), flags) != 0) {
            // Only full addresses are tolerated. Any other failure ends the import with -1, and
            // the entries loaded up to then stay in the cache.
            if (errno == EFBIG) {
                skipped++;
                continue;
            }
            result = -1;
            break;
        }
    }
    fclose(f);
    if (skipped_count != nullptr)
        *skipped_count = skipped;
    return result;
}

int rdnscache_transfer(rdnscache_type *from_cache, rdnscache_type *to_cache)
{
    // The same cache on both sides would block on itself, since the read lock is held while
    // rdnscache_add asks for the write lock.
    if (from_cache == nullptr || to_cache == nullptr || from_cache == to_cache)
        return -1;
    rdnscache_read_guard guard(from_cache);
    if (!guard.ok)
        return -1;
    const time_t now = time(nullptr);
    const int extra = to_cache->dump_checked_only ? LOADED_UNCHECKED : 0;
    // Each pair is added with a single address, oldest first, so the target gets the same order of
    // eviction. The target's own limits apply, and its grace period decides which names are too
    // old.
    bool ok = rdnscache_walk_entries(from_cache, [&](rdnscache_entry_type *e, rdnscache_host_entry_type *h) {
        int fl = h->flags.load();
        if (from_cache->dump_checked_only && (fl & LOADED_UNCHECKED))
            return true;
        if (h->exp_time + to_cache->ip_remove_delay < now)
            return true;
        qx_ipaddr ip = e->ip;
        // errno is looked at only after a failure. A full address is accepted and the walk
        // continues; other errors stop it, leaving what was already copied in the target.
        return rdnscache_add(to_cache, h->hostname.c_str(), nullptr, 1, &ip, h->exp_time, fl | extra) == 0 ||
               errno == EFBIG;
    });
    if (!ok)
        return -1;
    if (!to_cache->expire_empty_onload) {
        from_cache->no_ip_host_list.for_each([&](rdnscache_no_ip_host_entry_type *entry) {
            int fl = entry->flags.load();
            // for_each offers no way to stop, so after a failure the remaining entries are passed
            // over by this test.
            if (!ok || (from_cache->dump_checked_only && (fl & LOADED_UNCHECKED)))
                return;
            if (rdnscache_add_no_ip_host(to_cache, entry->hostname.c_str(), nullptr, entry->exp_time, fl | extra) != 0)
                ok = false;
        });
        if (!ok)
            return -1;
    }
    return 0;
}

namespace {

template <typename Entry>
bool rdnscache_is_expired(const Entry *h, time_t now)
{
    // A name expiring in the current second is not expired yet. Names flagged HOST_IS_HASH are
    // never reported, however old they are.
    return h->exp_time < now && !(h->flags.load() & HOST_IS_HASH);
}

}  // namespace

// Reports names with addresses first, then those without, each group in name order. A name present
// in both maps can be reported twice. The callback runs under the read lock, its result is
// ignored, and it must copy the name if it wants to keep it.
int rdnscache_expired_host_walk(rdnscache_type *cache, rdnscache_expired_callback func, void *data)
{
    rdnscache_read_guard guard(cache);
    if (!guard.ok)
        return -1;
    const time_t now = time(nullptr);
    for (rdnscache_host_entry_type *h :
         rdnscache_sorted(cache->host_list, rdnscache_is_expired<rdnscache_host_entry_type>, now))
        func(data, h->hostname.data(), h->exp_time);
    for (rdnscache_no_ip_host_entry_type *h :
         rdnscache_sorted(cache->no_ip_host_list, rdnscache_is_expired<rdnscache_no_ip_host_entry_type>, now))
        func(data, h->hostname.data(), h->exp_time);
    return 0;
}

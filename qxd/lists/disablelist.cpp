// Module "disablelist": the process-wide disable tables, their changes and cleaning, the group
// disables of every load, and the per-request checks that read both.
#include "disablelist.h"

#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <unordered_map>

#include "config.h"
#include "configmanager.h"
#include "group.h"
#include "libwebdb.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "rdns_prepopulate.h"
#include "stats_qxd.h"
#include "webdb.h"

namespace {

// Both bucket functions mask their result with 0xff, so buckets run from 0 to 255. This size and
// those masks have to change together, or an index could fall outside the arrays, or buckets would
// stay unused.
#define DISABLE_TABLE_SIZE 256
// One slot for each disablelist_table value used here, since those values index the arrays
// directly. The locks, counts, index and cleaning order are sized by or looped over this number,
// so a new table also needs a place in disable_clean_order.
#define DISABLE_TABLE_COUNT 4
// Interval of the cron task that removes expired entries. ALL and category disables do not depend
// on it: the checks compare their expiry with the current time, so an entry still waiting for the
// cleaning no longer takes effect that way.
#define DISABLE_CLEAN_INTERVAL (10 * 60)

// Writers are preferred so that administrators' changes and the cleaning get through while
// every worker keeps reading.
pthread_rwlock_t disableList_rwl = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// The four tables, indexed by disablelist_table, and the number of entries of each. A check
// that finds its table empty skips the lock: all it could miss is an entry being added at that
// moment, as if the check had run just before.
DISABLE_FILTERING *disable_tables[DISABLE_TABLE_COUNT][DISABLE_TABLE_SIZE];
// Each count is changed under the write lock but read without any lock by the checks, hence the
// atomics. Every link or unlink of an entry has to be matched here, since a count of 0 makes the
// checks ignore the table.
std::atomic<int> disable_entries[DISABLE_TABLE_COUNT];

// Client addresses mostly share their first octet, the bucket key, so one bucket's chain can hold
// every entry of a site. Single IPv4 addresses are also indexed by address: a bucket that holds
// nothing else (no subnet, no IPv6 entry, none the index could not take) is answered from the
// index, which gives the chain's only match. Both are changed under the write lock only.
std::unordered_map<uint32_t, DISABLE_FILTERING *> disable_host_index[DISABLE_TABLE_COUNT];
// Number of address entries per bucket that are not in the index. A value above 0 sends lookups of
// that bucket to the chain. The counts must match exactly: one too low hides a chain entry, one
// too high costs just the walk.
int disable_unindexed[DISABLE_TABLE_COUNT][DISABLE_TABLE_SIZE];

// Read locks taken and given back through the helpers below. The difference is the number of holds
// still out, so a difference that stays after the requests have ended points to a hold that was
// never released.
std::atomic<uint64_t> disable_reads_taken{0};
std::atomic<uint64_t> disable_reads_released{0};

cat_t *cat_override = nullptr;
CronTaskPtr disablelist_clean_task = nullptr;
// Set from the configuration before any list of a load is created; disable_new_urllist passes it
// on to every list it makes. Lists that already exist are not revisited here when the setting
// changes.
rdns_prepopulate_type disablelist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;

// Cleaning and listing order of the tables.
const disablelist_table disable_clean_order[DISABLE_TABLE_COUNT] = {DISABLE_ADDRESS_TABLE, DISABLE_USER_TABLE,
                                                                     DISABLE_CAT_ADDRESS_TABLE,
                                                                     DISABLE_CAT_USER_TABLE};

// Tells which key an entry of the table carries: name for these two, ip and snet for the others.
// The index covers the address tables alone.
bool disable_is_user_table(disablelist_table table)
{
    return table == DISABLE_USER_TABLE || table == DISABLE_CAT_USER_TABLE;
}

int disable_readlock(void)
{
    // The lock is of the writer-preferring, nonrecursive kind. A thread that already holds it for
    // reading must not come here again: with a writer waiting in between, the second request would
    // wait for the writer and the writer for the first hold.
    int rc = pthread_rwlock_rdlock(&disableList_rwl);
    if (rc == 0)
        disable_reads_taken.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

void disable_readunlock(void)
{
    // Counted while the lock is still held, as the taking is counted after it was obtained. The
    // counters protect nothing, so relaxed order is enough.
    disable_reads_released.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_unlock(&disableList_rwl);
}

int disable_writelock(void)
{
    // Not to be called by a thread that has a disablelist_hold alive, since the writer would wait
    // for its own read lock.
    return pthread_rwlock_wrlock(&disableList_rwl);
}

void disable_writeunlock(void)
{
    pthread_rwlock_unlock(&disableList_rwl);
}

bool disable_user_matches(const DISABLE_FILTERING *entry, const char *name)
{
    // Bounded, because a name that fills the whole field has no terminator. The comparison is case
    // sensitive, and names that differ only after DISABLE_NAME_SIZE bytes count as the same user.
    return strncmp(entry->name, name, DISABLE_NAME_SIZE) == 0;
}

bool disable_address_matches(const DISABLE_FILTERING *entry, const qx_ipaddr *address)
{
    // Client addresses mostly share their first octet, so IPv4 chains can be long: compare
    // those words here instead of calling out for every entry.
    if (address->family == AF_INET && entry->ip.family == AF_INET && entry->snet.family == AF_INET)
        return (address->addr.ip & entry->snet.addr.ip) == entry->ip.addr.ip;
    return qxnet_fallin_range(address, &entry->ip, &entry->snet) == 0;
}

// Lookups with the lock already held by the caller.
DISABLE_FILTERING *disable_find_user_held(const char *name, disablelist_table table)
{
    // The result is valid just as long as the caller keeps the lock, because a writer may free the
    // entry afterwards.
    for (DISABLE_FILTERING *e = disable_tables[table][disablelist_user_bucket(name)]; e != nullptr; e = e->next)
        if (disable_user_matches(e, name))
            return e;
    return nullptr;
}

bool disable_is_host_entry(const DISABLE_FILTERING *entry)
{
    // The mask of all ones reads the same in either byte order, so no conversion is needed.
    return entry->ip.family == AF_INET && entry->snet.family == AF_INET && entry->snet.addr.ip == 0xffffffffU;
}

// Files a new address entry in the index, or counts its bucket as one to walk.
void disable_index_add(DISABLE_FILTERING *entry, disablelist_table table)
{
    // The caller has found no match for this address under the same write lock, so emplace meets
    // no existing key. If the map cannot allocate, the entry is counted as unindexed instead and
    // remains reachable through its chain; the add itself does not fail.
    if (disable_is_host_entry(entry)) {
        try {
            disable_host_index[table].emplace(entry->ip.addr.ip, entry);
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    disable_unindexed[table][disablelist_address_bucket(&entry->ip)]++;
}

void disable_index_remove(DISABLE_FILTERING *entry, disablelist_table table)
{
    // User entries were never indexed nor counted, and their ip field holds just a default, so
    // they must not touch the bucket counts.
    if (disable_is_user_table(table))
        return;
    // Mirrors disable_index_add: an entry leaves by the way it came in. The pointer comparison
    // makes sure that the map slot belongs to this very entry; a host entry that could not be
    // indexed falls through to the count. Call it before the entry is freed, since its address is
    // read here.
    auto found = disable_is_host_entry(entry) ? disable_host_index[table].find(entry->ip.addr.ip)
                                              : disable_host_index[table].end();
    if (found != disable_host_index[table].end() && found->second == entry)
        disable_host_index[table].erase(found);
    else
        disable_unindexed[table][disablelist_address_bucket(&entry->ip)]--;
}

void disable_index_clear(int table)
{
    // Map and counts are reset together, and under the write lock that also emptied the chains;
    // otherwise the map would keep pointers to freed entries.
    disable_host_index[table].clear();
    for (int &count : disable_unindexed[table])
        count = 0;
}

DISABLE_FILTERING *disable_find_address_held(const qx_ipaddr *address, disablelist_table table)
{
    // With no unindexed entry in the bucket, a miss in the map is a final answer and the chain is
    // not walked. Example: 300 single addresses 10.x.x.x in one bucket cost one map lookup, but a
    // single unindexed entry added there brings back the walk for that bucket.
    if (address->family == AF_INET && disable_unindexed[table][disablelist_address_bucket(address)] == 0) {
        auto found = disable_host_index[table].find(address->addr.ip);
        return found != disable_host_index[table].end() ? found->second : nullptr;
    }
    // The first match wins. New entries are put at the head, so of several that cover the address
    // the one added last is found.
    for (DISABLE_FILTERING *e = disable_tables[table][disablelist_address_bucket(address)]; e != nullptr; e = e->next)
        if (disable_address_matches(e, address))
            return e;
    return nullptr;
}

void disable_free_entry(DISABLE_FILTERING *entry)
{
    // URL entries own a list and category entries a category set; the other pointer stays null
    // from calloc. The entry must already be unlinked and out of the index.
    if (entry->list != nullptr)
        urllist_terminate(entry->list);
    category_free(entry->cats);
    free(entry);
}

URLLIST *disable_new_urllist(void)
{
    // Used for the per-user and per-address entries as well as for the group records. Returns null
    // when the list could not be created, and both callers test for it.
    URLLIST *list = urllist_initialize(URLLIST_FLAG_LOCKED);
    if (list != nullptr)
        RDNS_ADD_CALLBACK(list, disablelist_rdns_prepopulate);
    return list;
}

// The add of both key kinds: name for user entries, else address and mask.
int disable_add(const char *name, const qx_ipaddr *address, const qx_ipaddr *mask, const char *url, const char *cats,
                int64_t expiry)
{
    // One of the two texts has to be given, and it picks the table: url the URL tables, cats the
    // category tables. If both were given, url would win. Returns 0, or -1 on a missing text, a
    // failed lock or a failed allocation.
    if (url == nullptr && cats == nullptr)
        return -1;
    const bool user = name != nullptr;
    disablelist_table table = user ? (url != nullptr ? DISABLE_USER_TABLE : DISABLE_CAT_USER_TABLE)
                                   : (url != nullptr ? DISABLE_ADDRESS_TABLE : DISABLE_CAT_ADDRESS_TABLE);
    // Held from the lookup to the last change. Releasing it in between would let two threads miss
    // the same key and link two entries for it.
    if (disable_writelock() != 0)
        return -1;
    DISABLE_FILTERING *entry = user ? disable_find_user_held(name, table) : disable_find_address_held(address, table);
    if (entry == nullptr) {
        entry = static_cast<DISABLE_FILTERING *>(calloc(1, sizeof(DISABLE_FILTERING)));
        if (entry == nullptr) {
            qxlog_memory_error();
            disable_writeunlock();
            return -1;
        }
        // Set at once to the expiry of this call, so that the comparison at the end has nothing to
        // raise for a new entry. disable_all_ttl stays 0 from calloc, which means no ALL disable.
        entry->max_ttl = expiry;
        if (user) {
            // The record is zeroed: a shorter name keeps its terminator, a full one has none.
            memcpy(entry->name, name, strnlen(name, DISABLE_NAME_SIZE));
            // The address fields of a user entry are given a default value; the lookups and the
            // removal of user entries go by name alone.
            qxnet_defaultip(&entry->ip);
            qxnet_defaultip(&entry->snet);
        } else {
            entry->ip = *address;
            entry->snet = *mask;
        }
        if (url != nullptr) {
            entry->list = disable_new_urllist();
            if (entry->list == nullptr) {
                qxlog_send(QXLOG_ERROR, "Disable List Load Failed: Could not allocate memory\n");
                // The entry is not linked yet and owns nothing else, so a plain free is enough
                // here.
                free(entry);
                disable_writeunlock();
                return -1;
            }
        } else {
            entry->cats = category_new();
        }
        int bucket = user ? disablelist_user_bucket(name) : disablelist_address_bucket(address);
        // Linked at the head while the write lock is held. Index and count follow before the lock
        // is released, so readers under the lock find all three in agreement.
        entry->next = disable_tables[table][bucket];
        disable_tables[table][bucket] = entry;
        if (!user)
            disable_index_add(entry, table);
        disable_entries[table].fetch_add(1, std::memory_order_release);
    }
    if (url != nullptr) {
        // New and existing entries are treated alike from here. ALL is no list item but a time on
        // the entry, and a later ALL replaces it, so it can also be shortened. Other URLs carry
        // their own expiry in the list.
        if (strcmp(url, "ALL") == 0)
            entry->disable_all_ttl = expiry;
        else
            urllist_add(entry->list, url, "U", "C", "23", static_cast<time_t>(expiry));
    } else if (entry->cats != nullptr) {
        // Categories have no expiry of their own: disable_checkcats goes by max_ttl for the
        // entry's whole set.
        category_atob(entry->cats, cats);
    }
    // max_ttl is the latest expiry seen and never goes down, so the cleaning does not drop an
    // entry while a part of it still runs. Example: one URL until 1000 and then another until 500
    // leave max_ttl at 1000, and the second URL ends by its own expiry in the list.
    if (expiry > entry->max_ttl)
        entry->max_ttl = expiry;
    disable_writeunlock();
    return 0;
}

// Removes the first entry that matches the key, with everything it holds, and not a single URL or
// category. Returns 0 also when nothing matched; 1 means that the lock failed. A null name selects
// the search by address.
int disable_remove(const char *name, const qx_ipaddr *address, disablelist_table table)
{
    if (disable_writelock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to write lock disable list - Remove Address.\n");
        return 1;
    }
    int bucket = name != nullptr ? disablelist_user_bucket(name) : disablelist_address_bucket(address);
    // The walk keeps the address of the pointer that leads to the current entry, so the head and
    // the middle of a chain are unlinked by the same assignment. The loop must end after the free,
    // as its step would read the freed entry's next.
    for (DISABLE_FILTERING **link = &disable_tables[table][bucket]; *link != nullptr; link = &(*link)->next) {
        DISABLE_FILTERING *e = *link;
        if (name != nullptr ? disable_user_matches(e, name) : disable_address_matches(e, address)) {
            *link = e->next;
            disable_entries[table].fetch_sub(1, std::memory_order_release);
            disable_index_remove(e, table);
            disable_free_entry(e);
            break;
        }
    }
    disable_writeunlock();
    return 0;
}

// 1 when the user text names an address (read up to a "/" after its first character).
int disablelist_ipaddr_check(const char *text, qx_ipaddr *address)
{
    const char *slash = text[0] != '\0' ? strchr(text + 1, '/') : nullptr;
    if (slash == nullptr)
        return qxnet_aton(text, address) == 0 ? 1 : 0;
    size_t length = static_cast<size_t>(slash - text);
    char buffer[QXNET_IPV6_TEXT_SIZE + 16];
    // A part too long for the buffer is reported as no address, which makes the caller treat the
    // text as a user name. The bound also leaves room for the terminator.
    if (length >= sizeof buffer)
        return 0;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return qxnet_aton(buffer, address) == 0 ? 1 : 0;
}

// Both modify operations; url_kind chooses the URL or the category tables and texts.
int disable_modify(const char *what, int32_t expiry, const char *user, bool url_kind)
{
    // Empty texts are refused before any table is touched. Apart from that, expiry decides: 0
    // removes the key's entry in the chosen table, any other value adds to it. On removal the text
    // in what is not looked at further, but it still must not be empty.
    if (what == nullptr || what[0] == '\0' || user == nullptr || user[0] == '\0')
        return 1;
    int rc;
    qx_ipaddr address;
    if (disablelist_ipaddr_check(user, &address)) {
        qx_ipaddr mask;
        // The entry made here covers this one address, whatever followed a "/" in the text.
        qxnet_singleip_subnet(&address, &mask);
        if (expiry != 0)
            rc = disable_add(nullptr, &address, &mask, url_kind ? what : nullptr, url_kind ? nullptr : what, expiry);
        else
            rc = disable_remove(nullptr, &address, url_kind ? DISABLE_ADDRESS_TABLE : DISABLE_CAT_ADDRESS_TABLE);
    } else {
        if (expiry != 0)
            rc = disable_add(user, nullptr, nullptr, url_kind ? what : nullptr, url_kind ? nullptr : what, expiry);
        else
            rc = disable_remove(user, nullptr, url_kind ? DISABLE_USER_TABLE : DISABLE_CAT_USER_TABLE);
    }
    if (expiry != 0) {
        // The difference is taken in 64 bits and is for the log alone; the tables store the
        // absolute time. An expiry of 1700000600 at time 1700000000 is logged as 600 seconds.
        int seconds = static_cast<int>(static_cast<int64_t>(expiry) - static_cast<int64_t>(current_time.load()));
        if (url_kind)
            qxlog_send(QXLOG_MESSAGE, "Disable: Disabled Url for ip/user(%s) url (%s) for %d seconds.\n", user, what,
                       seconds);
        else
            qxlog_send(QXLOG_MESSAGE, "Disable: Disabled Category for ip/user(%s) category (%s) for %d seconds.\n",
                       user, what, seconds);
    } else {
        qxlog_send(QXLOG_MESSAGE, url_kind ? "Disable: Reactivated Filtering for (%s)\n"
                                           : "Disable: Reactivated Category Filtering for (%s)\n",
                   user);
    }
    return rc;
}

bool disable_any_expired(disablelist_table table, int64_t t)
{
    // Stops at the first expired entry, so the read lock is held for a full scan just when there
    // is nothing to clean in the table.
    for (DISABLE_FILTERING *head : disable_tables[table])
        for (DISABLE_FILTERING *e = head; e != nullptr; e = e->next)
            if (e->max_ttl < t)
                return true;
    return false;
}

void disable_clean_list(disablelist_table table, int64_t t)
{
    // head is a reference to the bucket slot itself; a copy would leave the table pointing at a
    // freed first entry. After a removal link stays where it is, as it now leads to the next
    // entry, and it moves on just past entries that are kept.
    for (DISABLE_FILTERING *&head : disable_tables[table]) {
        DISABLE_FILTERING **link = &head;
        while (*link != nullptr) {
            DISABLE_FILTERING *e = *link;
            // An entry whose max_ttl equals t stays for this round: with max_ttl 1000 it goes at t
            // 1001. disable_any_expired must use the same comparison, or the two passes of the
            // cleaning would disagree.
            if (e->max_ttl < t) {
                *link = e->next;
                disable_entries[table].fetch_sub(1, std::memory_order_release);
                disable_index_remove(e, table);
                disable_free_entry(e);
            } else {
                link = &e->next;
            }
        }
    }
}

void disablelist_clean_task_func(void *)
{
    // The task queues a command and touches no table itself, so the cron callback does not wait
    // for the list lock here.
    configmanager_queue_command("disableclean", nullptr, nullptr, nullptr, nullptr);
}

void disablelist_hook_set(configmanager_hooks *hooks)
{
    hooks->disablelist_clean = disablelist_clean;
}

void disablelist_hook_clear(configmanager_hooks *hooks)
{
    hooks->disablelist_clean = nullptr;
}

int disablelist_init(void)
{
    if (disable_writelock() == 0) {
        // Leaves the tables, counts and index empty, so a repeated start does not build on old
        // entries. All three are reset under one write lock.
        for (int t = 0; t < DISABLE_TABLE_COUNT; t++) {
            for (DISABLE_FILTERING *&head : disable_tables[t]) {
                while (head != nullptr) {
                    DISABLE_FILTERING *e = head;
                    head = e->next;
                    disable_free_entry(e);
                }
            }
            disable_entries[t].store(0);
            disable_index_clear(t);
        }
        disable_writeunlock();
    }
    qxlog_send(QXLOG_DEBUG, "Disable: Init\n");
    // The task is added once; a repeated call keeps the existing one. Failure returns 1 before the
    // hook is set, and disablelist_config_initialize passes that on as a failed start.
    if (disablelist_clean_task == nullptr) {
        disablelist_clean_task = add_cron_task(DISABLE_CLEAN_INTERVAL, disablelist_clean_task_func, nullptr);
        if (disablelist_clean_task == nullptr) {
            qxlog_send(QXLOG_ERROR, "Failed to add disable clean task for disable list\n");
            return 1;
        }
    }
    configmanager_edit_hooks(disablelist_hook_set);
    if (cat_override == nullptr) {
        cat_override = category_new();
        if (cat_override != nullptr)
            category_add_number(cat_override, CAT_OVERRIDE);
    }
    return 0;
}

void disablelist_terminate(void)
{
    if (disable_writelock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to write lock disable list - Terminate.\n");
        return;
    }
    // Frees the entries under the write lock, so it waits for every hold still out. The thread
    // that calls this must have none of its own.
    for (int t = 0; t < DISABLE_TABLE_COUNT; t++) {
        for (DISABLE_FILTERING *&head : disable_tables[t]) {
            while (head != nullptr) {
                DISABLE_FILTERING *e = head;
                head = e->next;
                disable_free_entry(e);
            }
        }
        disable_entries[t].store(0);
        disable_index_clear(t);
    }
    disable_writeunlock();
    // The hook and the cron task are withdrawn after the tables are empty. A cleaning that comes
    // in between finds four empty tables and returns without taking the write lock.
    configmanager_edit_hooks(disablelist_hook_clear);
    del_cron_task(disablelist_clean_task);
    disablelist_clean_task = nullptr;
    category_free(cat_override);
    cat_override = nullptr;
    qxlog_send(QXLOG_DEBUG, "Disable: Terminated\n");
}

// ---- Group disables ----

struct disablelist_load_callback_data {
    // Counts for one load: every row raises total_count, and rows that were applied raise
    // loaded_count, so the difference is the number of rejected rows.
    int loaded_count;
    int total_count;
    QuorvexPolicy *policy;
};

void disablelist_group_init(POLICY_GP *group, void *)
{
    // Must run for every group before the rows are loaded, because the callback takes a null
    // pointer as the sign that the group has no record yet.
    group->disablePolicy = nullptr;
}

void disablelist_group_free(POLICY_GP *group, void *)
{
    // Groups without a row have no record, which is the normal case. The pointer is cleared after
    // the free, so a second traversal does nothing.
    POLICY_DISABLE *record = static_cast<POLICY_DISABLE *>(group->disablePolicy);
    if (record == nullptr)
        return;
    if (record->disable_url_list != nullptr)
        urllist_terminate(record->disable_url_list);
    free(record);
    group->disablePolicy = nullptr;
}

int disablelist_load_callback(void *data, int count, char **fields, const int *)
{
    disablelist_load_callback_data *load = static_cast<disablelist_load_callback_data *>(data);
    load->total_count++;
    const char *groupid = count > 0 ? fields[0] : nullptr;
    const char *url = count > 1 ? fields[1] : nullptr;
    const char *expiry_text = count > 2 ? fields[2] : nullptr;
    // A row with a missing column is logged and answered with 0, as is one with an unknown group;
    // both count in total_count only. A failed allocation is the case that returns -1.
    if (groupid == nullptr || url == nullptr || expiry_text == nullptr) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for disable list groupid='%s'\n",
                   groupid != nullptr ? groupid : "(null)");
        return 0;
    }
    int id = static_cast<int>(strtol(groupid, nullptr, 10));
    POLICY_GP *group = group_lookup_groupid(id, load->policy);
    if (group == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not find group groupid='%s' for disable list'\n", groupid);
        return 0;
    }
    POLICY_DISABLE *record = static_cast<POLICY_DISABLE *>(group->disablePolicy);
    // The record is created by the group's first row and shared by its later ones. It is attached
    // once its list exists, so an attached record always has a list.
    if (record == nullptr) {
        record = static_cast<POLICY_DISABLE *>(calloc(1, sizeof(POLICY_DISABLE)));
        if (record != nullptr)
            record->disable_url_list = disable_new_urllist();
        if (record == nullptr || record->disable_url_list == nullptr) {
            free(record);
            qxlog_send(QXLOG_ERROR, "Could not allocate memory to load disable list for group id '%s'\n", groupid);
            return -1;
        }
        group->disablePolicy = record;
    }
    int64_t expiry = strtoll(expiry_text, nullptr, 10);
    if (strcmp(url, "ALL") == 0) {
        // Here an expiry of 0 means permanent, unlike disable_modify, where 0 removes. That is why
        // a separate flag is needed: a time of 0 alone could not be told from no ALL row. With
        // several ALL rows for a group the last one wins.
        record->disable_all = 1;
        record->disable_all_ttl = expiry;
        if (expiry != 0)
            qxlog_send(QXLOG_DEBUG, "Disabled ALL Filtering For Group:%d Until %lld\n", id,
                       static_cast<long long>(expiry));
        else
            qxlog_send(QXLOG_DEBUG, "Disabled ALL Filtering For Group:%d Permanently\n", id);
    } else {
        // A URL the list did not take is left out of loaded_count and so shows up among the
        // invalid ones.
        if (urllist_add(record->disable_url_list, url, "U", "C", "23", static_cast<time_t>(expiry)) != 0)
            return 0;
        qxlog_send(QXLOG_DEBUG, "Added (%s) To Group(%d) Disable List\n", url, id);
    }
    load->loaded_count++;
    return 0;
}

int disablelist_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading Disable List\n");
    disablelist_load_callback_data load{0, 0, policy};
    libwebdb_object *obj = webdb_open_api_counted("disablelist", disablelist_load_callback, &load);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading Disable List failed, could not init webdb\n");
        return 1;
    }
    int rc = webdb_download(obj);
    if (rc != 0) {
        // The error text is asked for and logged while the object still exists; it must not be
        // moved below the free.
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading Disable List failed: %s\n", error != nullptr ? error : "");
    }
    libwebdb_free(obj);
    if (rc != 0)
        return 1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d Disable List URLs\n", load.loaded_count, load.total_count);
    // Written after a successful download only. With 10 rows of which 7 were applied, the values
    // are 7 and 3.
    g_stats_qxd.temp_load_vars.qxdDisableURLCountValid = load.loaded_count;
    g_stats_qxd.temp_load_vars.qxdDisableURLCountInValid = load.total_count - load.loaded_count;
    return 0;
}

// ---- Checks ----

bool disable_has_user(const policy_request *request)
{
    // A name of "-" stands for no user, as do null and an empty name; such requests are checked by
    // address alone.
    const char *name = request->request_username;
    return name != nullptr && name[0] != '\0' && strcmp(name, "-") != 0;
}

bool disable_url_listed(URLLIST *list, policy_request *request, char **matched)
{
    if (list == nullptr || request->exploded_url == nullptr)
        return false;
    // The lookups return 0 for a match. A matched pointer is passed for the diagnostic calls only,
    // and the text it receives belongs to the caller, who frees it.
    if (matched != nullptr)
        return urllist_lookup_diag(list, request->exploded_url, nullptr, matched) == 0;
    return urllist_lookup_data(list, request->exploded_url, nullptr) == 0;
}

char *disable_address_text(const qx_ipaddr *address)
{
    // The caller frees the result, so the fallback is a copy and not a literal. It can still be
    // null when that copy fails, which the callers cover with a literal of their own.
    char *text = qxnet_ntoa(address);
    return text != nullptr ? text : strdup("-");
}

// Steps 1.1 and 1.2 of the URL check on one held entry; the detail (when asked) on a decision.
bool disable_entry_allows(const DISABLE_FILTERING *entry, policy_request *request, const char *kind,
                          const char *key, char **detail)
{
    const int64_t now = current_time.load();
    // disable_all_ttl is 0 unless an ALL was added, and then the test fails. The end is exclusive:
    // with a time of 1000 the disable holds at 999 and no longer at 1000. The detail shows
    // max_ttl, as in "name;alice;1700000600;ALL", which may be later than the end of the ALL
    // itself.
    if (now < entry->disable_all_ttl && now < entry->max_ttl) {
        if (detail != nullptr && asprintf(detail, "%s;%s;%lld;ALL", kind, key,
                                          static_cast<long long>(entry->max_ttl)) < 0)
            *detail = nullptr;
        return true;
    }
    char *matched = nullptr;
    if (disable_url_listed(entry->list, request, detail != nullptr ? &matched : nullptr)) {
        // When asprintf fails the content of its pointer is not defined, so the detail is set to
        // null. The decision stands without it.
        if (detail != nullptr && asprintf(detail, "%s;%s;%lld;%s", kind, key, static_cast<long long>(entry->max_ttl),
                                          matched != nullptr ? matched : "") < 0)
            *detail = nullptr;
        free(matched);
        return true;
    }
    free(matched);
    return false;
}

int disable_checkurl(policy_request *request, char **detail)
{
    if (disable_has_user(request)) {
        // The hold lives in this block and gives its read lock back at the closing brace, before
        // the address lookup below takes the lock again. Widening its scope would nest two read
        // locks in one thread, which can deadlock with a waiting writer. A user entry that does
        // not allow the URL does not end the check; the address still gets its turn.
        disablelist_hold entry = disablelist_find_user(request->request_username, DISABLE_USER_TABLE);
        if (entry && disable_entry_allows(entry.get(), request, "name", request->request_username, detail))
            return POLICY_REQUEST_ALLOW;
    }
    disablelist_hold entry = disablelist_find_address(&request->request_ipaddr, DISABLE_ADDRESS_TABLE);
    if (!entry)
        return POLICY_REQUEST_CONTINUE;
    // The text is that of the request's address, not of the entry that matched, and it is built
    // for diagnostic calls only.
    char *text = detail != nullptr ? disable_address_text(&request->request_ipaddr) : nullptr;
    bool allows = disable_entry_allows(entry.get(), request, "ip", text != nullptr ? text : "-", detail);
    free(text);
    return allows ? POLICY_REQUEST_ALLOW : POLICY_REQUEST_CONTINUE;
}

int disable_policy_checkurl(policy_request *request, char **detail)
{
    if (request->group == nullptr || request->group->disablePolicy == nullptr)
        return POLICY_REQUEST_CONTINUE;
    const POLICY_DISABLE *record = static_cast<const POLICY_DISABLE *>(request->group->disablePolicy);
    const char *groupname = request->group->groupname != nullptr ? request->group->groupname : "";
    const int64_t now = current_time.load();
    // A time of 0 never ends; otherwise the disable holds while the time lies after now. A record
    // whose ALL has run out still has its URL list checked below.
    if (record->disable_all && (record->disable_all_ttl == 0 || record->disable_all_ttl > now)) {
        if (detail != nullptr &&
            asprintf(detail, "group;%s;%lld;ALL", groupname, static_cast<long long>(record->disable_all_ttl)) < 0)
            *detail = nullptr;
        return POLICY_REQUEST_ALLOW;
    }
    char *matched = nullptr;
    if (disable_url_listed(record->disable_url_list, request, detail != nullptr ? &matched : nullptr)) {
        // The expiry field stays empty for a listed URL, as in "group;staff;;example.com", so the
        // matched text keeps the fourth place it has in the other details.
        if (detail != nullptr && asprintf(detail, "group;%s;;%s", groupname, matched != nullptr ? matched : "") < 0)
            *detail = nullptr;
        free(matched);
        return POLICY_REQUEST_ALLOW;
    }
    free(matched);
    return POLICY_REQUEST_CONTINUE;
}

// Applies category set E of one entry to the request's policy categories; true when changed.
bool disable_apply_cats(policy_request *request, const cat_t *e)
{
    cat_t *p = request->policy_cats;
    if (e == nullptr || p == nullptr)
        return false;
    // Whether P and E share a category decides in both modes, but in opposite ways: mode 2 needs
    // an overlap to act, the others act only without one. With P {10} and E {30}, mode 2 changes
    // nothing, while the others turn P into {10, 30}.
    bool overlap = false;
    for (uint32_t i = 0; i < p->num && !overlap; i++)
        overlap = category_has_number(e, p->catnums[i]) == CATEGORY_PRESENT;
    const int default_deny = request->grouppolicy != nullptr ? request->grouppolicy->defaultDeny : 0;
    if (default_deny == 2) {
        if (!overlap)
            return false;
        // The filtered set is built apart and then moved into P, so request->policy_cats stays the
        // same object for others that hold it. If it cannot be built, P is left as it was.
        cat_t *kept = category_build_filtered(p, e, false);
        if (kept == nullptr)
            return false;
        category_move_into(p, kept);
        return true;
    }
    if (overlap)
        return false;
    // Only E: the category rule then allows P and E. Adding the override category too would
    // match the 103 that identification puts into the logged categories and allow everything.
    category_combine(p, e);
    return true;
}

int disable_checkcats(policy_request *request, char **detail)
{
    int result = 0;
    const int64_t now = current_time.load();
    // The hold is passed by value, so its read lock is released when the call is over, on each
    // return path. The entry's categories are therefore read under the lock, and the address
    // lookup that follows the user's does not nest a second one.
    auto apply = [&](disablelist_hold entry, const char *kind, const char *key) {
        if (!entry || now >= entry->max_ttl || !disable_apply_cats(request, entry->cats))
            return;
        // The result is 1 as soon as one of the two entries changed the categories, whether or not
        // a detail can be built.
        result = 1;
        if (detail == nullptr)
            return;
        char cats[1024];
        category_btoa(entry->cats, cats, sizeof cats);
        char *text = nullptr;
        if (asprintf(&text, "%s;%s;%lld;%s", kind, key, static_cast<long long>(entry->max_ttl), cats) < 0)
            text = nullptr;
        if (text != nullptr) {
            // The address comes second, so its text replaces that of the user when both made a
            // change. The free relies on *detail being null or allocated, which
            // disablelist_checkcats_diag ensures. If the new text cannot be built, the earlier one
            // is kept.
            free(*detail);
            *detail = text;
        }
    };
    // The user's entry works on the categories first and the address then sees the result. Outside
    // mode 2, with P {10}, a user set {30} gives {10, 30}; an address set {30, 40} now overlaps
    // and adds nothing.
    if (disable_has_user(request))
        apply(disablelist_find_user(request->request_username, DISABLE_CAT_USER_TABLE), "name",
              request->request_username);
    disablelist_hold address = disablelist_find_address(&request->request_ipaddr, DISABLE_CAT_ADDRESS_TABLE);
    if (address) {
        char *text = detail != nullptr ? disable_address_text(&request->request_ipaddr) : nullptr;
        apply(std::move(address), "ip", text != nullptr ? text : "-");
        free(text);
    }
    return result;
}

}  // namespace

// ---- The hold ----

disablelist_hold &disablelist_hold::operator=(disablelist_hold &&other) noexcept
{
    // A hold assigned to itself must keep its lock. Otherwise the own lock goes first and the
    // other's is taken over; clearing other.entry_ keeps the same read lock from being released
    // twice.
    if (this != &other) {
        release();
        entry_ = other.entry_;
        other.entry_ = nullptr;
    }
    return *this;
}

void disablelist_hold::release()
{
    // A non-null entry means that this hold owns one read lock, so a second call does nothing. The
    // entry must not be used afterwards, since a writer may free it. The release has to happen in
    // the thread that did the lookup, as the lock belongs to that thread.
    if (entry_ != nullptr) {
        entry_ = nullptr;
        disable_readunlock();
    }
}

int disablelist_user_bucket(const char *name)
{
    // The cast keeps bytes of 0x80 and above from becoming negative. "alice" goes to bucket 97,
    // "Alice" to 65 and an empty name to 0.
    return static_cast<unsigned char>(name[0]) & 0xff;
}

int disablelist_address_bucket(const qx_ipaddr *address)
{
    // Add, lookup, removal and index counts all go through this one function, so they agree on the
    // bucket of an address.
    return qxnet_hash_input(address) & 0xff;
}

void disablelist_lock_counts(uint64_t *taken, uint64_t *released)
{
    *taken = disable_reads_taken.load();
    *released = disable_reads_released.load();
}

// An empty table is skipped without the lock; a found entry keeps the read lock in its hold.
template <typename Find>
static disablelist_hold disable_find_held(disablelist_table table, const char *what, Find find)
{
    // Pairs with the release order of the count changes. A value above 0 is no promise: the entry
    // may be gone before the lock is obtained, and the search under the lock decides.
    if (disable_entries[table].load(std::memory_order_acquire) == 0)
        return disablelist_hold();
    if (disable_readlock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to read lock disable list - %s.\n", what);
        // A failed lock looks to the caller like no entry, so the request goes on without a
        // disable.
        return disablelist_hold();
    }
    DISABLE_FILTERING *entry = find();
    // Without an entry the hold would be empty and would never unlock, so the lock has to go back
    // here.
    if (entry == nullptr)
        disable_readunlock();
    return disablelist_hold(entry);
}

disablelist_hold disablelist_find_user(const char *name, disablelist_table table)
{
    return disable_find_held(table, "Find User", [&] { return disable_find_user_held(name, table); });
}

disablelist_hold disablelist_find_address(const qx_ipaddr *address, disablelist_table table)
{
    return disable_find_held(table, "Find Address", [&] { return disable_find_address_held(address, table); });
}

int disablelist_modify(const char *url, int32_t expiry, const char *user)
{
    return disable_modify(url, expiry, user, true);
}

int disablelist_cat_modify(const char *cats, int32_t expiry, const char *user)
{
    return disable_modify(cats, expiry, user, false);
}

int disablelist_remove_address_all(const qx_ipaddr *address)
{
    // The URL table comes first, then the category table, each under its own write lock, so a
    // check may run between the two. A missing entry counts as success, so only a failed lock
    // stops the second removal.
    int rc = disable_remove(nullptr, address, DISABLE_ADDRESS_TABLE);
    if (rc != 0)
        return rc;
    return disable_remove(nullptr, address, DISABLE_CAT_ADDRESS_TABLE);
}

int disablelist_remove_user_all(const char *name)
{
    int rc = disable_remove(name, nullptr, DISABLE_USER_TABLE);
    if (rc != 0)
        return rc;
    return disable_remove(name, nullptr, DISABLE_CAT_USER_TABLE);
}

int disablelist_clean(int32_t cleantime)
{
    const int64_t t = cleantime;
    if (disable_readlock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to write lock disable list - Clean.\n");
        return 1;
    }
    qxlog_send(QXLOG_DEBUG, "Disable: Cleaning\n");
    int first = -1;
    // The first pass looks for work under the read lock, so a round with nothing to clean does not
    // block the checks. It remembers the first table in cleaning order with an expired entry; the
    // ones before it had none at t and are skipped later.
    for (int i = 0; i < DISABLE_TABLE_COUNT && first < 0; i++)
        if (disable_any_expired(disable_clean_order[i], t))
            first = i;
    // The read lock has to go before the write lock is requested, since it cannot be upgraded. The
    // tables may change in between, which does no harm, because disable_clean_list tests each
    // entry again.
    disable_readunlock();
    if (first < 0)
        return 0;
    if (disable_writelock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to write lock disable list - Clean.\n");
        return 1;
    }
    for (int i = first; i < DISABLE_TABLE_COUNT; i++)
        disable_clean_list(disable_clean_order[i], t);
    disable_writeunlock();
    return 0;
}

int disablelist_dump(void)
{
    if (disable_readlock() != 0) {
        qxlog_send(QXLOG_ERROR, "Disable: Failed to write lock disable list - Terminate.\n");
        return 1;
    }
    // Listed bucket by bucket across the four tables, not table by table. The read lock is held
    // during the logging, so changes wait until the listing is done.
    for (int bucket = 0; bucket < DISABLE_TABLE_SIZE; bucket++) {
        for (disablelist_table table : disable_clean_order) {
            for (const DISABLE_FILTERING *e = disable_tables[table][bucket]; e != nullptr; e = e->next) {
                if (disable_is_user_table(table)) {
                    // The precision limits the output to the field, because a name of full length
                    // has no terminator.
                    qxlog_send(QXLOG_DEBUG, table == DISABLE_USER_TABLE ? "Disable URL: User (%.*s)\n"
                                                                        : "Disable Category: User (%.*s)\n",
                               DISABLE_NAME_SIZE, e->name);
                } else {
                    char *text = qxnet_ntoa(&e->ip);
                    if (text == nullptr)
                        continue;
                    qxlog_send(QXLOG_DEBUG, "Disable URL: Adress (%s)\n", text);
                    free(text);
                }
            }
        }
    }
    disable_readunlock();
    return 0;
}

// Whether both tables a check reads are empty: the check then finds nothing, as each of its
// finds would without the lock (see disable_find_held).
static bool disable_tables_empty(disablelist_table one, disablelist_table two)
{
    // The OR is 0 only if both counts are 0: 0 and 3 give 3, so the check goes on.
    return (disable_entries[one].load(std::memory_order_acquire) |
            disable_entries[two].load(std::memory_order_acquire)) == 0;
}

int disablelist_checkurl(policy_request *request)
{
    if (disable_tables_empty(DISABLE_USER_TABLE, DISABLE_ADDRESS_TABLE))
        return POLICY_REQUEST_CONTINUE;
    return disable_checkurl(request, nullptr);
}

int disablelist_checkurl_diag(policy_request *request, char **detail)
{
    *detail = nullptr;
    // The diagnostic form leaves out the shortcut for empty tables; the answer is the same, since
    // each find tests its own table. On return *detail is null or an allocated text.
    return disable_checkurl(request, detail);
}

int disablelist_policy_checkurl(policy_request *request)
{
    return disable_policy_checkurl(request, nullptr);
}

int disablelist_policy_checkurl_diag(policy_request *request, char **detail)
{
    *detail = nullptr;
    return disable_policy_checkurl(request, detail);
}

int disablelist_checkcats(policy_request *request)
{
    if (disable_tables_empty(DISABLE_CAT_USER_TABLE, DISABLE_CAT_ADDRESS_TABLE))
        return 0;
    return disable_checkcats(request, nullptr);
}

int disablelist_checkcats_diag(policy_request *request, char **detail)
{
    *detail = nullptr;
    return disable_checkcats(request, detail);
}

// ---- The module ----

int32_t disablelist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    // Read before anything is loaded, because the lists created below take over this setting.
    if (rdns_prepopulate_type_get(config, "disablelist_rdns_prepopulate", &disablelist_rdns_prepopulate))
        return 1;
    // The process-wide tables are emptied at startup only, so users' and addresses' disables
    // survive a reload, while the group records are built anew for each policy. Without a policy
    // the work ends after this step.
    if (onstartup && disablelist_init() != 0)
        return 1;
    if (policy == nullptr)
        return 0;
    group_traverse(policy, disablelist_group_init, nullptr);
    return disablelist_load(policy);
}

char *disablelist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("disablelist_rdns_prepopulate", disablelist_rdns_prepopulate, nullptr);
}

void disablelist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    // The group records go with their policy, at each call that passes one; the process-wide
    // tables are freed at shutdown only.
    if (policy != nullptr)
        group_traverse(policy, disablelist_group_free, nullptr);
    if (onshutdown)
        disablelist_terminate();
}

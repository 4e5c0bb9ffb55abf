// Module "disablelist": filtering switched off for a while. Process-wide disables of one user
// name or one client address (URLs, everything through "ALL", or categories) live in four hash
// tables that configuration reloads leave alone; remote administration adds and removes them, a
// cron task has expired ones cleaned. Per-group disables are downloaded on every load
// ("disablelist") into their group of the new policy object. The per-request checks are declared
// in policy_neighbours.h.
#pragma once

#include <stdint.h>
#include <time.h>

#include "category.h"
#include "qxnet.h"
#include "urllist.h"

struct configuration;
struct QuorvexPolicy;

// One process-wide disable of a user name or an address.
#define DISABLE_NAME_SIZE 128
typedef struct DISABLE_FILTERING {
    URLLIST *list;            // URL tables: the disabled URLs; none on category entries
    cat_t *cats;              // category tables: the disabled categories; none on URL entries
    qx_ipaddr ip;             // address entries: the client address; user entries: the default address
    qx_ipaddr snet;           // address entries: mask applied before comparing with ip
    int64_t max_ttl;          // the entry with all it holds lasts until then; never lowered
    int64_t disable_all_ttl;  // URL entries: end of "ALL"; 0 while "ALL" was never given
    char name[DISABLE_NAME_SIZE];  // user entries: the name cut to 128 bytes (no terminator when full)
    struct DISABLE_FILTERING *next;
} DISABLE_FILTERING;

// One group's disables, owned by its policy object (the group's disablePolicy).
typedef struct POLICY_DISABLE {
    URLLIST *disable_url_list;
    int disable_all;          // 1 once an "ALL" row was loaded
    int64_t disable_all_ttl;  // end of that "ALL"; 0 for no end
} POLICY_DISABLE;

typedef enum disablelist_table {
    DISABLE_USER_TABLE = 0,      // URL disables by user name
    DISABLE_ADDRESS_TABLE,       // URL disables by client address
    DISABLE_CAT_USER_TABLE,      // category disables by user name
    DISABLE_CAT_ADDRESS_TABLE,   // category disables by client address
} disablelist_table;

// A found entry with the tables' read lock held for it; the lock is released exactly once, when
// the hold ends (or by release()). An empty hold holds no lock.
class disablelist_hold {
public:
    disablelist_hold() = default;
    explicit disablelist_hold(DISABLE_FILTERING *entry) : entry_(entry) {}
    disablelist_hold(disablelist_hold &&other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
    disablelist_hold &operator=(disablelist_hold &&other) noexcept;
    disablelist_hold(const disablelist_hold &) = delete;
    disablelist_hold &operator=(const disablelist_hold &) = delete;
    ~disablelist_hold() { release(); }

    DISABLE_FILTERING *get() const { return entry_; }
    DISABLE_FILTERING *operator->() const { return entry_; }
    explicit operator bool() const { return entry_ != nullptr; }
    void release();

private:
    DISABLE_FILTERING *entry_ = nullptr;
};

// Lookups that keep the read lock while an entry is found.
disablelist_hold disablelist_find_user(const char *name, disablelist_table table);
disablelist_hold disablelist_find_address(const qx_ipaddr *address, disablelist_table table);

// Makes, extends or (expiry 0) removes a URL disable of `user` (a name, or an address whose
// "/suffix" is ignored). 0 done; 1 an argument is empty or a removal could not lock; -1 the add
// failed. The category form takes numbers separated by commas.
int disablelist_modify(const char *url, int32_t expiry, const char *user);
int disablelist_cat_modify(const char *cats, int32_t expiry, const char *user);
// Removes the address's (user's) URL entry, then its category entry. 0, or 1 on a lock failure.
int disablelist_remove_address_all(const qx_ipaddr *address);
int disablelist_remove_user_all(const char *name);
// Removes every entry whose max_ttl is below cleantime. 0, or 1 on a lock failure.
int disablelist_clean(int32_t cleantime);
// Every entry to the debug log. 0, or 1 on a lock failure.
int disablelist_dump(void);

// Bucket of a key in any table.
int disablelist_user_bucket(const char *name);
int disablelist_address_bucket(const qx_ipaddr *address);
// Read holds of the tables' lock taken and released so far (for tests).
void disablelist_lock_counts(uint64_t *taken, uint64_t *released);

int32_t disablelist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *disablelist_config_dump(configuration *config, QuorvexPolicy *policy);
void disablelist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

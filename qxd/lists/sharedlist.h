// Shared file lists: single URL lists read from list files only when the process starts or the
// command "loadmasterlist" asks for it, and otherwise handed on from one policy generation to
// the next by reference count. One record per list module keeps the current list; the master,
// preemptive, GeoIP, protocol and block-list modules all load and release through here.
#pragma once

#include <stdint.h>
#include <time.h>

#include "listmanager.h"
#include "stats_qxd.h"
#include "urllist.h"

struct QuorvexPolicy;

// Process-wide state of one module. Touched only by the thread that runs configuration loads.
typedef struct sharedlist {
    URLLIST *current;    // the list new generations take over, or null
    int references;      // generations holding `current`
    int loaded_count;    // entries of `current`; 0 once it is forgotten
    time_t loadtime;     // when `current` was read
    time_t filetime;     // newest modification time of its files
} sharedlist;

// What differs between the modules. Null texts are not logged.
typedef struct sharedlist_module {
    const char *listname;           // list file name in the list directory
    const char *table_name;         // name in the list-file table
    listmanager_filter_fn filter;
    int silent;                     // a missing file is no error
    int hint;                       // line hint of the list files
    int drop_empty;                 // a list without loaded entries is not kept
    const char *text_loading;
    const char *text_init_failed;   // error
    const char *text_modified;      // "%s": newest file time
    const char *text_counts;        // "%d of %d": loaded, total
    const char *text_loaded_at;     // "%s": read time
    int32_t StatsLoadVars::*statistic;  // loaded-count statistic of the load in progress
} sharedlist_module;

// Fills *field for a new generation: with `reread` clear the current list is taken over (a null
// current list takes no reference); otherwise the files are read into a new list (entry
// character set `charset` when given, add callback `addcallback`), which becomes the current
// list. 0, or 1 when the list cannot be made or read (*field is then null).
int sharedlist_load(sharedlist *state, const sharedlist_module *module, void **field, int reread,
                    const char *charset, urllist_addcallback_fn addcallback);
// A generation lets go of its list: the current list loses one reference and is freed and
// forgotten with the last; an older list is freed at once. *field is cleared.
void sharedlist_release(sharedlist *state, void **field);
// At shutdown: frees the current list and forgets it.
void sharedlist_shutdown(sharedlist *state);
// Non-zero when the list is there and has loaded entries.
int sharedlist_not_empty(const void *list);

// Category lookup of one single list: 0 when the request URL matches a category entry (its
// categories added, the key's ttl set to `ttl`), else 1. With `entry` the matching entry's
// text is handed back (the caller frees it).
int sharedlist_lookup_category(URLLIST *list, URLLIST_EXPLODED_URL *url, struct policy_request *request, int64_t ttl,
                               char **entry);

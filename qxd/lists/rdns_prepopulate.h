// The list side of the reverse-DNS service: the per-list setting that says which host names of
// a list are resolved as the list loads, and the add callbacks a list calls for each URL entry.
// The callbacks queue the host for resolution; before the service runs they report that they
// were called too early (once per family).
#pragma once

#include "urllist.h"

struct configuration;

typedef enum rdns_prepopulate_type {
    RDNS_PREPOPULATE_NONE = 0,
    RDNS_PREPOPULATE_NONHTTP = 1,
    RDNS_PREPOPULATE_ALL = 2,
} rdns_prepopulate_type;

// Reads the setting `name`: missing gives RDNS_PREPOPULATE_NONHTTP and 0; "none", "nonhttp",
// "all" their value and 0; anything else is logged, leaves *var alone and gives 1.
int rdns_prepopulate_type_get(configuration *config, const char *name, rdns_prepopulate_type *var);
// A new text: catstr (freed here; may be null), then "<name> <value>\n". Null when memory runs out.
char *rdns_prepopulate_type_dump(const char *name, rdns_prepopulate_type value, char *catstr);

// Add callbacks: into the elastic cache (dblist) or the long cache (longlist), of every entry's
// host or only of hosts whose entry's scheme is not exactly "http".
int rdns_dblist_add_all(void *arg, URLLIST_EXPLODED_URL *url);
int rdns_dblist_add_nonhttp(void *arg, URLLIST_EXPLODED_URL *url);
int rdns_longlist_add_all(void *arg, URLLIST_EXPLODED_URL *url);
int rdns_longlist_add_nonhttp(void *arg, URLLIST_EXPLODED_URL *url);

inline urllist_addcallback_fn rdns_prepopulate_get_function(rdns_prepopulate_type value)
{
    if (value == RDNS_PREPOPULATE_NONE)
        return nullptr;
    return value == RDNS_PREPOPULATE_NONHTTP ? rdns_dblist_add_nonhttp : rdns_dblist_add_all;
}

inline urllist_addcallback_fn rdns_prepopulate_get_function_long(rdns_prepopulate_type value)
{
    if (value == RDNS_PREPOPULATE_NONE)
        return nullptr;
    return value == RDNS_PREPOPULATE_NONHTTP ? rdns_longlist_add_nonhttp : rdns_longlist_add_all;
}

inline void *rdns_prepopulate_get_function_data(void)
{
    return nullptr;
}

#define RDNS_ADD_CALLBACK(list, value) \
    urllist_set_addcallback((list), rdns_prepopulate_get_function(value), rdns_prepopulate_get_function_data())
#define RDNS_LONG_ADD_CALLBACK(list, value) \
    urllist_set_addcallback((list), rdns_prepopulate_get_function_long(value), rdns_prepopulate_get_function_data())

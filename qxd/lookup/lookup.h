// URL categorisation walk: the module "lookup" with its start-up settings, the category sets
// built from them and the walk's SNMP counters; the walk itself over the policy lists, the
// category cache and the read plug-in, with its host-name and parent-path fallbacks and its
// tracing twin. Runs on the caller's thread under the policy read lock the caller holds.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "category.h"
#include "policy.h"
#include "qxpolicy.h"
#include "striped_counter.h"
#include "traceurl.h"
#include "url.h"
#include "urllist.h"

// The fixed image trigger and the fixed service error set (time-out, unavailable).
#define LOOKUP_IMAGE_TRIGGER_CATEGORY 253
#define LOOKUP_BVN_ERROR_CATEGORIES "246,252"

// Results of the fallbacks.
#define LOOKUP_FALLBACK_TAKEN 0
#define LOOKUP_FALLBACK_NONE 1
#define LOOKUP_FALLBACK_MEMORY 2

// Settings, read once at start-up; the defaults are those of a configuration without the key.
typedef struct lookup_settings {
    int32_t lookup_hostname_trigger_enabled = 1;
    std::string lookup_hostname_trigger_categories = "253";
    std::string lookup_hostname_merge_categories = "23,32";
    int32_t lookup_hostname_merge_categories_ttl = 3600;
    int32_t lookup_hostname_bvn_image_enabled = 1;
    std::string lookup_hostname_bvn_image_merge_categories = "23,32";
    int32_t lookup_hostname_bvn_image_ttl = 3600;
    int32_t lookup_segmentedurl_trigger_enabled = 0;
    std::string lookup_segmentedurl_trigger_categories = "253";
    std::string lookup_segmentedurl_merge_categories = "23,32";
    int32_t lookup_segmentedurl_merge_categories_ttl = 3600;
    int32_t lookup_newurl_hostname_enabled = 1;
    int32_t lookup_newurl_hostname_ttl = 0;
    int32_t lookup_fast_bvn_update_enabled = 0;
    std::string lookup_fast_bvn_update_categories = "23,32";
    int32_t lookup_fast_bvn_update_categories_ttl = 3600;
    std::string lookup_preemptivelist_override_categories = "45,248,245,250";
    int32_t lookup_urlque_priority_preemptivelist_modifier = -5;

    // Built from the settings at start-up; null until then, after shutdown, or when memory ran out.
    cat_t *hostname_triger_cat = nullptr;
    cat_t *hostname_merge_cat = nullptr;
    cat_t *hostname_bvn_triger_cat = nullptr;
    cat_t *hostname_bvn_merge_cat = nullptr;
    cat_t *segmentedurl_triger_cat = nullptr;
    cat_t *segmentedurl_merge_cat = nullptr;
    cat_t *bvn_error_cat = nullptr;
    cat_t *fast_bvn_update_cat = nullptr;
    cat_t *preemptivelist_override_cat = nullptr;
} lookup_settings;

// The walk's counters, bumped by every worker and read by the SNMP agent thread.
enum { LOOKUP_STAT_COUNTERS = 9 };
typedef struct lookup_stats_t {
    // Every walk bumps one or two of them on every request thread: striped, read as sums.
    striped_counters<LOOKUP_STAT_COUNTERS> striped;
    striped_counter qxdCategoryLookup{&striped, 0};
    striped_counter qxdCategoryLookupCategoryURLList{&striped, 1};
    striped_counter qxdCategoryLookupMasterlist{&striped, 2};
    striped_counter qxdCategoryLookupBVNCache{&striped, 3};
    striped_counter qxdCategoryLookupBVNNewURL{&striped, 4};
    striped_counter qxdCategoryLookupBVNCategory{&striped, 5};
    striped_counter qxdCategoryLookupPreemptiveListOnly{&striped, 6};
    striped_counter qxdCategoryLookupPreemptiveListBVNCache{&striped, 7};
    striped_counter qxdCategoryLookupPreemptiveListBVNCategory{&striped, 8};
} lookup_stats_t;
extern lookup_stats_t lookup_stats;

// The settings in force (written only by the start-up load and the shutdown terminate).
const lookup_settings *lookup_current_settings(void);

// ---- Module operations ----
// With onStartup set: reads the settings, builds the sets and registers the counters. Reloads do
// nothing. Always 0.
int32_t lookup_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *policy, void *db);
// Heap text (free()) of the eighteen settings; the lists as their stored text.
char *lookup_config_dump(configuration *config, QuorvexPolicy *policy);
// With onShutdown set: frees the texts and sets.
void lookup_config_terminate(int32_t onShutdown, QuorvexPolicy *policy);
// Zeroes the nine counters and registers them as Counter32 scalars.
void lookup_register_snmp(void);

// ---- The walk ----
// Categorises the request's URL; returns the ttl of the request's key at the end (the key may
// then be a fallback's shorter key). The request must have a lookup key; without one the walk
// runs no source and returns 0.
int32_t lookup_url(policy_request *request, QuorvexPolicy *policy);
// The same walk on the diagnostic list lookups, counting nothing and leaving the URL-queue
// priority alone, appending its items to `list` (also the request's trace list).
void lookup_url_trace(policy_request *request, QuorvexPolicy *policy, traceurl_list *list);

// Host-name fallback: categorises the site URL (scheme, host, port) of the request and keeps
// the categories lying in merge_cats (all of them when null). LOOKUP_FALLBACK_TAKEN with the
// host-name key as the request's key, else the key of entry is kept.
int lookup_hostname_url_categorization(policy_request *request, const cat_t *merge_cats, int32_t new_ttl,
                                       int nowait, int recache);
// Parent-path fallback: tries every proper parent path, shortest first, and merges the first
// categories lying in merge_cats into log_cats.
int lookup_segmented_url_categorization(policy_request *request, const cat_t *merge_cats, int32_t new_ttl);
// The text of the path token at `index`, or null when it is not a path token.
const char *lookup_parent_url_path_item(const URLLIST_EXPLODED_URL *url, int index);

// ---- Calls the walk makes into neighbouring modules ----
// The walk reaches the policy lists and the policy engine through this table so that a test
// can record them. The default table calls the real functions.
typedef struct lookup_calls {
    int (*bvnextlist_lookup)(policy_request *, QuorvexPolicy *);
    int (*bvnextlist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*bvntldlist_lookup)(policy_request *, QuorvexPolicy *);
    int (*bvntldlist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*suggestlist_lookup)(policy_request *, QuorvexPolicy *);
    int (*suggestlist_lookup_diag)(policy_request *, QuorvexPolicy *);
    int (*geoiplist_lookup)(policy_request *, QuorvexPolicy *);
    int (*geoiplist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*geoiplist_not_empty)(QuorvexPolicy *);
    int (*protocolbvnlist_lookup)(policy_request *, QuorvexPolicy *);
    int (*protocolbvnlist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*protocolbvnlist_not_empty)(QuorvexPolicy *);
    int (*protocollist_lookup)(policy_request *, QuorvexPolicy *);
    int (*protocollist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*categoryurllist_lookup)(policy_request *, QuorvexPolicy *);
    int (*categoryurllist_lookup_diag)(policy_request *, QuorvexPolicy *);
    int (*preemptivelist_lookup)(policy_request *, QuorvexPolicy *);
    int (*preemptivelist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*preeemptivelist_not_empty)(QuorvexPolicy *);
    int (*masterlist_lookup)(policy_request *, QuorvexPolicy *);
    int (*masterlist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*masterlist_not_empty)(QuorvexPolicy *);
    int (*searchkeywords_lookup)(policy_request *, QuorvexPolicy *);
    int (*searchkeywords_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*policy_url_bvn_format)(URL *);
} lookup_calls;

// The table of the real functions.
const lookup_calls *lookup_default_calls(void);
// Installs `calls` (null: the default table); only while no walk runs.
void lookup_set_calls(const lookup_calls *calls);

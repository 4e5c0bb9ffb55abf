// URL categorisation walk: module "lookup" (start-up settings, the category sets built from them
// and the walk's SNMP counters), the walk over the policy lists, the category cache and the read
// plug-in, its host-name and parent-path fallbacks, and its tracing twin. No thread, file or
// socket of its own; the walk runs on its caller's thread.
#include "lookup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

#include "cache.h"
#include "config.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "read.h"
#include "snmp_lib.h"

// Shared by the walks of all threads and updated without a lock. lookup_register_snmp sets the
// counters to zero and passes their addresses to the SNMP library.
lookup_stats_t lookup_stats;

namespace {

// Written by the start-up initialize and the shutdown terminate only, while no walk runs.
lookup_settings lookup_config;

// The kind selects the parser in lookup_config_initialize and also which member pointer of the row
// is used: LOOKUP_CATEGORIES uses `text`, the other kinds use `number`.
enum lookup_setting_kind { LOOKUP_BOOLEAN, LOOKUP_CATEGORIES, LOOKUP_SECONDS, LOOKUP_INTEGER };

// One of the two member pointers is null in each row. The readers go by `kind` without checking
// the pointer, so a row whose kind and pointer disagree would dereference a null member pointer.
struct lookup_setting_row {
    const char *key;
    lookup_setting_kind kind;
    int32_t lookup_settings::*number;
    std::string lookup_settings::*text;
};

// Read and dump order.
const lookup_setting_row lookup_setting_rows[] = {
    {"lookup_hostname_trigger_enabled", LOOKUP_BOOLEAN, &lookup_settings::lookup_hostname_trigger_enabled, nullptr},
    {"lookup_hostname_trigger_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_hostname_trigger_categories},
    {"lookup_hostname_merge_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_hostname_merge_categories},
    {"lookup_hostname_merge_categories_ttl", LOOKUP_SECONDS, &lookup_settings::lookup_hostname_merge_categories_ttl, nullptr},
    {"lookup_hostname_bvn_image_enabled", LOOKUP_BOOLEAN, &lookup_settings::lookup_hostname_bvn_image_enabled, nullptr},
    {"lookup_hostname_bvn_image_merge_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_hostname_bvn_image_merge_categories},
    {"lookup_hostname_bvn_image_ttl", LOOKUP_SECONDS, &lookup_settings::lookup_hostname_bvn_image_ttl, nullptr},
    {"lookup_segmentedurl_trigger_enabled", LOOKUP_BOOLEAN, &lookup_settings::lookup_segmentedurl_trigger_enabled, nullptr},
    {"lookup_segmentedurl_trigger_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_segmentedurl_trigger_categories},
    {"lookup_segmentedurl_merge_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_segmentedurl_merge_categories},
    {"lookup_segmentedurl_merge_categories_ttl", LOOKUP_SECONDS, &lookup_settings::lookup_segmentedurl_merge_categories_ttl, nullptr},
    {"lookup_newurl_hostname_enabled", LOOKUP_BOOLEAN, &lookup_settings::lookup_newurl_hostname_enabled, nullptr},
    {"lookup_newurl_hostname_ttl", LOOKUP_SECONDS, &lookup_settings::lookup_newurl_hostname_ttl, nullptr},
    {"lookup_fast_bvn_update_enabled", LOOKUP_BOOLEAN, &lookup_settings::lookup_fast_bvn_update_enabled, nullptr},
    {"lookup_fast_bvn_update_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_fast_bvn_update_categories},
    {"lookup_fast_bvn_update_categories_ttl", LOOKUP_SECONDS, &lookup_settings::lookup_fast_bvn_update_categories_ttl, nullptr},
    {"lookup_preemptivelist_override_categories", LOOKUP_CATEGORIES, nullptr, &lookup_settings::lookup_preemptivelist_override_categories},
    {"lookup_urlque_priority_preemptivelist_modifier", LOOKUP_INTEGER, &lookup_settings::lookup_urlque_priority_preemptivelist_modifier, nullptr},
};

// Ties a category set to the text it is parsed from, either a configurable setting or a constant
// list.
struct lookup_set_row {
    cat_t *lookup_settings::*set;
    std::string lookup_settings::*text;  // null: built from `fixed`
    const char *fixed;
};

// lookup_build_sets and lookup_free_sets both run over this table, so a set added here is built at
// start-up and released at shutdown without further code.
const lookup_set_row lookup_set_rows[] = {
    {&lookup_settings::hostname_triger_cat, &lookup_settings::lookup_hostname_trigger_categories, nullptr},
    {&lookup_settings::hostname_merge_cat, &lookup_settings::lookup_hostname_merge_categories, nullptr},
    {&lookup_settings::hostname_bvn_triger_cat, nullptr, "253"},
    {&lookup_settings::hostname_bvn_merge_cat, &lookup_settings::lookup_hostname_bvn_image_merge_categories, nullptr},
    {&lookup_settings::segmentedurl_triger_cat, &lookup_settings::lookup_segmentedurl_trigger_categories, nullptr},
    {&lookup_settings::segmentedurl_merge_cat, &lookup_settings::lookup_segmentedurl_merge_categories, nullptr},
    {&lookup_settings::bvn_error_cat, nullptr, LOOKUP_BVN_ERROR_CATEGORIES},
    {&lookup_settings::fast_bvn_update_cat, &lookup_settings::lookup_fast_bvn_update_categories, nullptr},
    {&lookup_settings::preemptivelist_override_cat, &lookup_settings::lookup_preemptivelist_override_categories, nullptr},
};

// `arc` is the last but one number of the counter's SNMP object identifier; 15, for example, gives
// an identifier that ends in 1.1.1.1.15.0.
struct lookup_counter_row {
    const char *name;
    striped_counter lookup_stats_t::*counter;
    int arc;
};

// Monitoring clients find a counter by its arc, so changing one moves the counter for them. The
// numbers are not contiguous: 17 is followed by 22.
const lookup_counter_row lookup_counter_rows[] = {
    {"qxdCategoryLookup", &lookup_stats_t::qxdCategoryLookup, 12},
    {"qxdCategoryLookupCategoryURLList", &lookup_stats_t::qxdCategoryLookupCategoryURLList, 13},
    {"qxdCategoryLookupMasterlist", &lookup_stats_t::qxdCategoryLookupMasterlist, 14},
    {"qxdCategoryLookupBVNCache", &lookup_stats_t::qxdCategoryLookupBVNCache, 15},
    {"qxdCategoryLookupBVNNewURL", &lookup_stats_t::qxdCategoryLookupBVNNewURL, 16},
    {"qxdCategoryLookupBVNCategory", &lookup_stats_t::qxdCategoryLookupBVNCategory, 17},
    {"qxdCategoryLookupPreemptiveListOnly", &lookup_stats_t::qxdCategoryLookupPreemptiveListOnly, 22},
    {"qxdCategoryLookupPreemptiveListBVNCache", &lookup_stats_t::qxdCategoryLookupPreemptiveListBVNCache, 23},
    {"qxdCategoryLookupPreemptiveListBVNCategory", &lookup_stats_t::qxdCategoryLookupPreemptiveListBVNCategory, 24},
};

// Filled by position, so the order has to follow the declaration of lookup_calls. Several entries
// have the same function type, and swapping two of those would compile without a warning.
const lookup_calls lookup_real_calls = {
    bvnextlist_lookup,       bvnextlist_lookup_diag,      bvntldlist_lookup,         bvntldlist_lookup_diag,
    suggestlist_lookup,      suggestlist_lookup_diag,     geoiplist_lookup,          geoiplist_lookup_diag,
    geoiplist_not_empty,     protocolbvnlist_lookup,      protocolbvnlist_lookup_diag, protocolbvnlist_not_empty,
    protocollist_lookup,     protocollist_lookup_diag,    categoryurllist_lookup,    categoryurllist_lookup_diag,
    preemptivelist_lookup,   preemptivelist_lookup_diag,  preeemptivelist_not_empty, masterlist_lookup,
    masterlist_lookup_diag,  masterlist_not_empty,        searchkeywords_lookup,     searchkeywords_lookup_diag,
    policy_url_bvn_format,
};

// A walk copies this pointer when it is created, while lookup_fallback_key reads it at each use.
const lookup_calls *lookup_active_calls = &lookup_real_calls;

char *lookup_dump_text(void);

// Setting each pointer to null lets start-up and shutdown both call this without freeing a set
// twice.
void lookup_free_sets(void)
{
    for (const lookup_set_row &row : lookup_set_rows) {
        category_free(lookup_config.*row.set);
        lookup_config.*row.set = nullptr;
    }
}

// Expects the old sets to be gone, since it overwrites the pointers without freeing them. If one
// allocation fails, that set stays null and the remaining ones are still built.
void lookup_build_sets(void)
{
    for (const lookup_set_row &row : lookup_set_rows) {
        cat_t *set = category_new();
        if (set == nullptr) {
            qxlog_memory_error();
            continue;
        }
        category_atob(set, row.text != nullptr ? (lookup_config.*row.text).c_str() : row.fixed);
        lookup_config.*row.set = set;
    }
}

// ---- helpers of the walk ----

// True when both sets exist and have a number in common (a missing set never matches here).
bool lookup_shares(const cat_t *one, const cat_t *two)
{
    return one != nullptr && two != nullptr && one->num > 0 && category_match(one, two) == CATEGORY_MATCH;
}

bool lookup_holds(const cat_t *set, uint32_t number)
{
    return category_has_number(set, number) == CATEGORY_PRESENT;
}

// Empties the set even when its array cannot be shrunk back.
void lookup_empty_set(cat_t *set)
{
    category_clear(set);
    if (set != nullptr)
        set->num = 0;
}

// A null text is passed through without a log line, as it is normal for a walk that has no cached
// URL. A null result therefore does not by itself mean that memory ran out.
char *lookup_strdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

// Clamps instead of casting, because a large time would otherwise wrap: 3000000000 becomes
// 2147483647 and not a negative number, which the walk would take for an expired entry.
int32_t lookup_ttl(const URL *key)
{
    if (key == nullptr)
        return 0;
    if (key->ttl > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (key->ttl < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(key->ttl);
}

// Traced: the request has a trace list, and the fallbacks record instead of counting.
bool lookup_traced(const policy_request *request)
{
    return request->traceurl_list != nullptr;
}

void lookup_count(striped_counter lookup_stats_t::*counter)
{
    (lookup_stats.*counter).fetch_add(1, std::memory_order_relaxed);
}

// One walk.
struct lookup_walk {
    // Borrowed, like the policy and the trace list: the walk never frees the request. The
    // fallbacks do replace the request's bvn_url while the walk runs.
    policy_request *request;
    QuorvexPolicy *policy;
    traceurl_list *trace;  // the tracing variant's list (may be null even then)
    bool tracing;          // the tracing variant: no counting, diagnostic lookups
    const lookup_calls *calls;

    // An owned copy, because the read plug-in works on the key's own set. It is also kept for an
    // expired entry, so non-null means "the cache knew this URL" and not "the cache decided".
    cat_t *cached_cat = nullptr;   // categories the cache gave
    char *cached_item = nullptr;   // the cached entry's URL (tracing only)
    // True when the cache supplied the categories in use, which on the preemptive path includes
    // expired ones taken back after a new-URL answer.
    bool from_cache = false;
    bool service_asked = false;
    // Meaningful only together with service_asked.
    bool service_newurl = false;

    // Frees both copies, so a walk must not be copied; the steps take it by reference.
    ~lookup_walk()
    {
        category_free(cached_cat);
        free(cached_item);
    }

    // A tracing walk leaves the statistics alone, so tracing a URL does not show up as traffic.
    void count(striped_counter lookup_stats_t::*counter) const
    {
        if (!tracing)
            lookup_count(counter);
    }

    // Takes over `text` in every case: it goes to the trace list or is freed here. Callers must
    // not use or free it afterwards.
    void record(int32_t source, char *text, int32_t result, const cat_t *cat) const
    {
        if (tracing && trace != nullptr)
            traceurl_append(trace, source, text, nullptr, result, cat);
        else
            free(text);
    }

    // Reads the request each time because the host-name fallback may free the old key and install
    // another. A URL pointer saved before such a call can dangle.
    URL *key() const { return request->bvn_url; }
};

// A list step with an entry out-parameter: records a hit with the entry and the request's
// categories, a miss without (only when `miss_when` says the list has entries).
int lookup_list_step(lookup_walk &walk, int source, int (*plain)(policy_request *, QuorvexPolicy *),
                     int (*diag)(policy_request *, QuorvexPolicy *, char **), int (*not_empty)(QuorvexPolicy *))
{
    // The untraced form needs no entry text and records nothing, so its result is passed straight
    // on. In both forms 0 means that the list matched.
    if (!walk.tracing)
        return plain(walk.request, walk.policy);
    char *entry = nullptr;
    int result = diag(walk.request, walk.policy, &entry);
    if (result == 0) {
        walk.record(source, entry, TRACEURL_HIT, walk.request->log_cats);
    } else {
        free(entry);
        // An empty list leaves no miss in the trace. Steps that pass no `not_empty` function
        // record each miss.
        if (not_empty == nullptr || not_empty(walk.policy) != 0)
            walk.record(source, nullptr, TRACEURL_MISS, nullptr);
    }
    return result;
}

// Which list lookups of an untraced walk with the real table may be taken as done: those of a
// list the policy does not have or that never had an entry, or of a URL the list cannot answer,
// find nothing and change nothing (each list module's lookup says so), so the walk uses that
// result without the call.
// A tracing walk, or one with a test's table, makes every call.
struct lookup_spared {
    // While this is false each query below answers false, which means "make the call". The queries
    // rely on it for non-null policy and url pointers.
    bool on = false;
    const QuorvexPolicy *policy = nullptr;
    const URLLIST_EXPLODED_URL *url = nullptr;

    explicit lookup_spared(const lookup_walk &walk)
    {
        // Compares the address of the table and not its contents, so even an unchanged copy of the
        // real table makes the walk perform all calls.
        on = !walk.tracing && walk.calls == &lookup_real_calls && walk.policy != nullptr &&
             walk.request->exploded_url != nullptr;
        policy = walk.policy;
        url = walk.request->exploded_url;
    }

    static bool none(const void *list) { return list == nullptr; }
    // A list of category entries that never had one: its lookup finds nothing and changes
    // nothing (a list loaded from an empty file).
    static bool unfilled(const void *list)
    {
        return list == nullptr || !urllist_ever_filled(static_cast<const URLLIST *>(list));
    }
    static bool no_slots(void *const *slots)
    {
        // ORs all slot pointers together, so the result is zero only if each slot is null. The
        // array must have QXPOLICY_URLLIST_KINDS elements.
        uintptr_t any = 0;
        for (int i = 0; i < QXPOLICY_URLLIST_KINDS; i++)
            any |= reinterpret_cast<uintptr_t>(slots[i]);
        return any == 0;
    }
    static bool no_text(const char *text) { return text == nullptr || text[0] == '\0'; }

    // Each: the lookup would give 1.
    bool extension() const { return on && no_text(url->fileExtension); }
    bool tld() const
    {
        // A private address is never spared, even without a list, so its lookup always runs. Any
        // other IP address is spared, as is a name when the list or the top-level domain is
        // missing.
        return on && !url->isPrivateIP && (url->isIP || none(policy->bvntldlist) || no_text(url->topLevelDomain));
    }
    bool suggest() const { return on && no_slots(policy->SuggestList); }
    bool geoip() const { return on && none(policy->GeoIPList); }
    bool protocol_bvn() const { return on && unfilled(policy->ProtocolBVNList); }
    bool protocol() const { return on && unfilled(policy->ProtocolList); }
    bool category_url() const { return on && no_slots(policy->categoryurllist); }
    bool preemptive() const { return on && unfilled(policy->PreemptiveList); }
    bool master() const { return on && unfilled(policy->MasterList); }
};

// Common end of the paths that follow the list stage: runs the keyword lookup, whose result is not
// used here, then returns the time to live of the key the request holds by then.
int32_t lookup_finish(lookup_walk &walk)
{
    // The keyword lookup asks for the policy's table before anything else.
    const bool spared = !walk.tracing && walk.calls == &lookup_real_calls && walk.policy != nullptr &&
                        walk.policy->searchkeywords == nullptr;
    if (!spared)
        lookup_list_step(walk, TRACE_SEARCHKEYWORDSLIST, walk.calls->searchkeywords_lookup,
                         walk.calls->searchkeywords_lookup_diag, nullptr);
    return lookup_ttl(walk.key());
}

// Steps C1 to C4: the category cache, then the read plug-in when the cache has no valid entry.
void lookup_cache_and_service(lookup_walk &walk)
{
    URL *key = walk.key();
    url_set_master(key, 0);

    char *item = nullptr;
    // The entry's URL is asked for only when tracing; an untraced walk passes null and has no text
    // to free.
    if (cache_search(key, walk.tracing ? &item : nullptr) == 0) {
        category_dup(&walk.cached_cat, key->cat);
        if (walk.cached_cat == nullptr && key->cat != nullptr)
            qxlog_memory_error();
    }
    // Covers a cache miss and also a failed copy of the categories. Both go on as "not cached", so
    // the item text is dropped to keep the two fields consistent.
    if (walk.cached_cat == nullptr) {
        free(item);
        item = nullptr;
    }
    walk.cached_item = item;

    // A negative ttl marks an expired entry and 0 still counts as valid. An expired entry falls
    // through to the service, but its categories stay in cached_cat for the case that the service
    // has no answer yet.
    if (walk.cached_cat != nullptr && key->ttl >= 0) {
        walk.count(&lookup_stats_t::qxdCategoryLookupBVNCache);
        walk.from_cache = true;
        return;
    }

    if (walk.cached_cat != nullptr)
        walk.record(TRACE_BVNCACHEEXPIRED, lookup_strdup(walk.cached_item), TRACEURL_MISS, walk.cached_cat);
    else
        walk.record(TRACE_BVNCACHE, nullptr, TRACEURL_MISS, nullptr);

    read_lookup_url(walk.request);
    walk.service_asked = true;
    key = walk.key();
    // CATEGORY_NEWURL in the answer is the sign that the service has no categories for this URL
    // yet. The callers then fall back on expired categories or on the host name.
    walk.service_newurl = key != nullptr && lookup_holds(key->cat, CATEGORY_NEWURL);
    if (walk.service_newurl)
        walk.record(TRACE_BVNSEARCHNEWURL, nullptr, TRACEURL_MISS, key->cat);
}

// Step 6: a preemptive-list match.
int32_t lookup_preemptive_path(lookup_walk &walk, bool eligible)
{
    const lookup_settings &cfg = lookup_config;
    // The cache and the service are asked only for eligible URLs. For others the list's own
    // categories, already in log_cats, are the whole answer.
    if (!eligible) {
        walk.count(&lookup_stats_t::qxdCategoryLookupPreemptiveListOnly);
        walk.key()->ttl = URL_TTL_PREEMPTIVE_LIST;
        return lookup_finish(walk);
    }

    lookup_cache_and_service(walk);
    URL *key = walk.key();
    // Without usable categories from the service, expired ones are better than none. With an
    // expired entry holding {20}, the key gets {20} back and the result counts as coming from the
    // cache; with no entry the set is emptied, which also removes the new-URL marker.
    if (walk.service_asked && walk.service_newurl) {
        key->ttl = URL_TTL_PREEMPTIVE_LIST;
        if (walk.cached_cat != nullptr) {
            // Counted once, below, with the lookup's outcome.
            category_copy(key->cat, walk.cached_cat);
            walk.from_cache = true;
        } else {
            lookup_empty_set(key->cat);
        }
    } else if (walk.service_asked) {
        walk.count(&lookup_stats_t::qxdCategoryLookupBVNCategory);
    }

    // The override below can leave the key's set empty, so a trace keeps a copy of what was there
    // before. Otherwise a miss record could not show which categories were overridden.
    cat_t *before_override = nullptr;
    if (walk.tracing)
        category_dup(&before_override, key->cat);
    category_reset(key->cat, cfg.preemptivelist_override_cat);

    int source = walk.from_cache ? TRACE_BVNCACHE : TRACE_BVNSEARCH;
    // Ownership passes to record() in whichever branch follows.
    char *text = walk.from_cache ? lookup_strdup(walk.cached_item) : nullptr;
    // Nothing is left to add to the list's categories, so the lookup counts as decided by the
    // preemptive list alone.
    if (category_empty(key->cat) == CATEGORY_IS_EMPTY) {
        walk.count(&lookup_stats_t::qxdCategoryLookupPreemptiveListOnly);
        walk.record(source, text, TRACEURL_MISS, before_override != nullptr ? before_override : key->cat);
    } else {
        category_combine(walk.request->log_cats, key->cat);
        walk.count(walk.from_cache ? &lookup_stats_t::qxdCategoryLookupPreemptiveListBVNCache
                                   : &lookup_stats_t::qxdCategoryLookupPreemptiveListBVNCategory);
        walk.record(source, text, TRACEURL_HIT, walk.request->log_cats);
    }
    category_free(before_override);
    return lookup_finish(walk);
}

// Step 7: an eligible URL that no list decided.
int32_t lookup_eligible_path(lookup_walk &walk)
{
    const lookup_settings &cfg = lookup_config;
    cat_t *log_cats = walk.request->log_cats;

    lookup_cache_and_service(walk);
    // The trace entry shows log_cats with the cached categories included, so they are merged
    // before recording. The untraced walk merges them further down, at the step both variants
    // share.
    if (walk.from_cache && walk.tracing) {
        category_combine(log_cats, walk.key()->cat);
        walk.record(TRACE_BVNCACHE, lookup_strdup(walk.cached_item), TRACEURL_HIT, log_cats);
    }

    // These two flags suppress the service-hit record below when the categories really came from
    // the expired entry or from the host name.
    bool copied_back = false;
    bool hostname_took = false;
    if (walk.service_asked && walk.service_newurl) {
        if (walk.cached_cat != nullptr) {
            category_copy(walk.key()->cat, walk.cached_cat);
            copied_back = true;
            walk.record(TRACE_BVNCACHE, lookup_strdup(walk.cached_item), TRACEURL_HIT, log_cats);
        }
        if (cfg.lookup_newurl_hostname_enabled) {
            // Both variants take the short time-out from the key's categories, so that tracing a
            // URL decides as the untraced walk does.
            int nowait = lookup_shares(walk.key()->cat, cfg.bvn_error_cat) ? 1 : 0;
            // The null merge set accepts any category of the host. The new-URL counter is raised
            // only when the fallback was not taken, because a taken fallback counts its own
            // source.
            if (lookup_hostname_url_categorization(walk.request, nullptr, cfg.lookup_newurl_hostname_ttl, nowait, 0) !=
                LOOKUP_FALLBACK_TAKEN)
                walk.count(&lookup_stats_t::qxdCategoryLookupBVNNewURL);
            else
                hostname_took = true;
        } else {
            walk.count(&lookup_stats_t::qxdCategoryLookupBVNNewURL);
        }
    } else if (walk.service_asked) {
        walk.count(&lookup_stats_t::qxdCategoryLookupBVNCategory);
    }

    // Fetched only now, since a taken host-name fallback has freed the earlier key and left the
    // host's key in the request.
    URL *key = walk.key();
    // Shortens long lifetimes only. With a limit of 300, a ttl of 86400 is cut to 300, stored in
    // the cache and passed to read_add_url; a ttl of 300 or 200 is left alone, so an entry already
    // within the limit is not stored again on each hit.
    if (cfg.lookup_fast_bvn_update_enabled && lookup_shares(key->cat, cfg.fast_bvn_update_cat) &&
        key->ttl > cfg.lookup_fast_bvn_update_categories_ttl) {
        key->ttl = cfg.lookup_fast_bvn_update_categories_ttl;
        cache_insert(key);
        read_add_url(key);
    }

    category_combine(log_cats, key->cat);
    if (walk.service_asked && !copied_back && !hostname_took)
        walk.record(TRACE_BVNSEARCH, nullptr, TRACEURL_HIT, log_cats);

    // The done flag stops repeated host lookups for one URL. The call below passes recache 1,
    // which sets the flag and stores the entry whether or not the host's categories were accepted.
    if (cfg.lookup_hostname_bvn_image_enabled && lookup_shares(key->cat, cfg.hostname_bvn_triger_cat) &&
        !url_is_root_site_lookup_done(key)) {
        if (lookup_hostname_url_categorization(walk.request, cfg.hostname_bvn_merge_cat, cfg.lookup_hostname_bvn_image_ttl,
                                               0, 1) == LOOKUP_FALLBACK_TAKEN)
            category_combine(log_cats, walk.key()->cat);
    }
    return lookup_finish(walk);
}

// Runs the list stage, whose lookups classify the URL and fill log_cats, then takes the first
// deciding list, and finally picks one of the cache, preemptive or fallback paths. Traced and
// untraced walks share this code so that they reach the same decisions.
int32_t lookup_run(lookup_walk &walk)
{
    const lookup_settings &cfg = lookup_config;
    const lookup_calls *calls = walk.calls;
    policy_request *request = walk.request;

    // Counted before the key is checked, so a request without a key is still part of the total.
    walk.count(&lookup_stats_t::qxdCategoryLookup);
    // The lists set the key's ttl marker; without a key there is nothing to categorise.
    if (request->bvn_url == nullptr)
        return 0;

    if (lookup_holds(request->log_cats, CATEGORY_HOSTISIP))
        walk.record(TRACE_PARSE, nullptr, TRACEURL_HIT, request->log_cats);

    // List stage.
    const lookup_spared spared(walk);
    // A match in this list means "not a web page", hence the test for non-zero. A spared lookup
    // stands for a miss and so yields true, as does the public-URL test that follows.
    bool isWebPageURL = spared.extension() || lookup_list_step(walk, TRACE_BVNEXTLIST, calls->bvnextlist_lookup,
                                                               calls->bvnextlist_lookup_diag, nullptr) != 0;
    bool isPublicURL = spared.tld() || lookup_list_step(walk, TRACE_BVNTLDLIST, calls->bvntldlist_lookup,
                                                        calls->bvntldlist_lookup_diag, nullptr) != 0;
    // Called directly and not through lookup_list_step, because the diagnostic form has no entry
    // out-parameter.
    if (walk.tracing)
        calls->suggestlist_lookup_diag(request, walk.policy);
    else if (!spared.suggest())
        calls->suggestlist_lookup(request, walk.policy);
    if (!spared.geoip())
        lookup_list_step(walk, TRACE_GEOIPLIST, calls->geoiplist_lookup, calls->geoiplist_lookup_diag,
                         calls->geoiplist_not_empty);
    // Here a match is what makes the flag true. If the list was never filled, the flag is false
    // for every URL, and none of them becomes eligible for the cache and the service.
    bool isWebPageProtocol =
        !spared.protocol_bvn() && lookup_list_step(walk, TRACE_PROTOCOLBVNLIST, calls->protocolbvnlist_lookup,
                                                   calls->protocolbvnlist_lookup_diag,
                                                   calls->protocolbvnlist_not_empty) == 0;
    if (!isWebPageProtocol) {
        int matched;
        // A spared lookup equals a miss, so the unknown-protocol category is added just as it is
        // after a real call that finds nothing.
        if (spared.protocol()) {
            category_add_number(request->log_cats, CAT_UNKNOWN_PROTOCOL);
        } else if (walk.tracing) {
            char *entry = nullptr;
            matched = calls->protocollist_lookup_diag(request, walk.policy, &entry);
            if (matched == 0) {
                walk.record(TRACE_PROTOCOLLIST, entry, TRACEURL_HIT, request->log_cats);
            } else {
                free(entry);
                category_add_number(request->log_cats, CAT_UNKNOWN_PROTOCOL);
                // Recorded as a hit although the list had no entry, because the unknown-protocol
                // category now applies to the request.
                walk.record(TRACE_PROTOCOLLIST, nullptr, TRACEURL_HIT, request->log_cats);
            }
        } else {
            matched = calls->protocollist_lookup(request, walk.policy);
            if (matched != 0)
                category_add_number(request->log_cats, CAT_UNKNOWN_PROTOCOL);
        }
    }

    // Decision stage.
    bool categorized = false;
    bool hasPreemptive = false;
    // The order gives the precedence: category URL list, preemptive list, master list. Each is
    // asked only if those before it did not match, so a preemptive match keeps the master list
    // from being consulted.
    int listed = walk.tracing           ? calls->categoryurllist_lookup_diag(request, walk.policy)
                 : spared.category_url() ? 1
                                         : calls->categoryurllist_lookup(request, walk.policy);
    if (listed == 0) {
        walk.count(&lookup_stats_t::qxdCategoryLookupCategoryURLList);
        categorized = true;
    } else if (!spared.preemptive() &&
               lookup_list_step(walk, TRACE_PREEMPTIVELIST, calls->preemptivelist_lookup,
                                calls->preemptivelist_lookup_diag, calls->preeemptivelist_not_empty) == 0) {
        hasPreemptive = true;
        // Left out when tracing, so that a trace does not change the request's place in the URL
        // queue.
        if (!walk.tracing)
            request->urlque_priority += cfg.lookup_urlque_priority_preemptivelist_modifier;
    } else if (!spared.master() && lookup_list_step(walk, TRACE_MASTERLIST, calls->masterlist_lookup,
                                                    calls->masterlist_lookup_diag, calls->masterlist_not_empty) == 0) {
        walk.count(&lookup_stats_t::qxdCategoryLookupMasterlist);
        categorized = true;
    }
    if (categorized)
        return lookup_finish(walk);

    bool isNotHashed = !url_is_hashed(request->bvn_url);
    // All four conditions must hold before the cache or the service sees the full URL. If the
    // extension list holds "gif", a picture on a public web site fails only the first one and goes
    // on to the host-name fallback below.
    bool eligible = isWebPageURL && isPublicURL && isWebPageProtocol && isNotHashed;

    if (hasPreemptive)
        return lookup_preemptive_path(walk, eligible);
    if (eligible)
        return lookup_eligible_path(walk);

    // For URLs that fail only the extension test. The shorter-URL lookups run only when the lists
    // have already put a trigger category into log_cats.
    if (!isWebPageURL && isPublicURL && isWebPageProtocol && isNotHashed && cfg.lookup_hostname_trigger_enabled) {
        bool took = false;
        if (lookup_shares(request->log_cats, cfg.hostname_triger_cat) &&
            lookup_hostname_url_categorization(request, cfg.hostname_merge_cat, cfg.lookup_hostname_merge_categories_ttl,
                                               0, 0) == LOOKUP_FALLBACK_TAKEN) {
            category_combine(request->log_cats, request->bvn_url->cat);
            took = true;
        }
        // Tried only if the host name gave nothing, in which case the request still holds its
        // original key. Since it is nested here, this fallback also needs
        // lookup_hostname_trigger_enabled.
        if (!took && cfg.lookup_segmentedurl_trigger_enabled &&
            lookup_shares(request->log_cats, cfg.segmentedurl_triger_cat))
            lookup_segmented_url_categorization(request, cfg.segmentedurl_merge_cat,
                                                cfg.lookup_segmentedurl_merge_categories_ttl);
    }
    return lookup_finish(walk);
}

// Records a fallback's item when the request is traced; otherwise frees the text.
void lookup_fallback_record(policy_request *request, int32_t source, char *text, int32_t result, const cat_t *cat)
{
    if (lookup_traced(request))
        traceurl_append(request->traceurl_list, source, text, nullptr, result, cat);
    else
        free(text);
}

// A lookup key for a shorter URL of the request, prepared as every fallback key is.
URL *lookup_fallback_key(const char *text)
{
    // The caller owns the result and either puts it into the request or releases it with url_free.
    URL *key = url_init(text, nullptr, 0, 1, nullptr);
    if (key == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    // A shorter URL made here is never handed to the remote URL queue.
    url_disable_urlque_action(key);
    lookup_active_calls->policy_url_bvn_format(key);
    return key;
}

}  // namespace

// ---- module operations ----

const lookup_settings *lookup_current_settings(void)
{
    return &lookup_config;
}

int32_t lookup_config_initialize(int32_t onStartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onStartup)
        return 0;

    // Must come before the assignment below, which resets the set pointers and would leak whatever
    // they still point to.
    lookup_free_sets();
    lookup_config = lookup_settings{};
    for (const lookup_setting_row &row : lookup_setting_rows) {
        // Values are parsed into locals and stored only on success, so an absent or malformed key
        // keeps its default.
        int value = 0;
        char *text = nullptr;
        switch (row.kind) {
        case LOOKUP_BOOLEAN:
            if (config_parse_boolean(config, row.key, &value) == 0)
                lookup_config.*row.number = value;
            break;
        case LOOKUP_SECONDS:
            if (config_parse_sec(config, row.key, &value) == 0)
                lookup_config.*row.number = value;
            break;
        case LOOKUP_INTEGER:
            if (config_parse_int(config, row.key, &value) == 0)
                lookup_config.*row.number = value;
            break;
        case LOOKUP_CATEGORIES:
            if (config_parse_string(config, row.key, &text) == 0 && text != nullptr) {
                // Catching the exception here keeps the default for this one setting, lets the
                // text be freed, and continues with the remaining rows.
                try {
                    lookup_config.*row.text = text;
                } catch (const std::bad_alloc &) {
                    qxlog_memory_error();
                }
            }
            free(text);
            break;
        }
    }
    // Has to follow the loop, because the sets are parsed from the strings it has just read.
    lookup_build_sets();
    lookup_register_snmp();
    return 0;
}

char *lookup_config_dump(configuration *, QuorvexPolicy *)
{
    // Building the std::string may throw; the exception is turned into a null result so that it
    // does not reach the module's caller.
    try {
        return lookup_dump_text();
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
}

namespace {

char *lookup_dump_text(void)
{
    std::string dump;
    for (const lookup_setting_row &row : lookup_setting_rows) {
        // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes are
        // enough for a 32-bit number.
        char number[16];
        dump += row.key;
        dump += ' ';
        if (row.kind == LOOKUP_CATEGORIES) {
            dump += lookup_config.*row.text;
        } else {
            snprintf(number, sizeof number, "%d", lookup_config.*row.number);
            dump += number;
        }
        dump += '\n';
    }
    // The text is handed out as malloc memory, which the caller releases with free().
    char *text = strdup(dump.c_str());
    if (text == nullptr)
        qxlog_memory_error();
    return text;
}

}  // namespace

void lookup_config_terminate(int32_t onShutdown, QuorvexPolicy *)
{
    if (!onShutdown)
        return;
    // Needs all walks to have ended, since they read these sets without a lock. The numeric
    // settings keep their values until the next start-up resets them.
    lookup_free_sets();
    for (const lookup_setting_row &row : lookup_setting_rows) {
        if (row.text != nullptr)
            (lookup_config.*row.text).clear();
    }
}

void lookup_register_snmp(void)
{
    for (const lookup_counter_row &row : lookup_counter_rows) {
        const striped_counter *counter = &(lookup_stats.*row.counter);
        counter->store(0);
        snmp_lib_add_counter32(row.name, counter, 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 1, 1, row.arc, 0);
    }
}

// ---- the walk ----

int32_t lookup_url(policy_request *request, QuorvexPolicy *policy)
{
    if (request == nullptr)
        return 0;
    // Initialised by position: request, policy, trace, tracing, calls. The other members start
    // from their defaults.
    lookup_walk walk{request, policy, nullptr, false, lookup_active_calls};
    return lookup_run(walk);
}

// Runs the same walk with diagnostic lookups and drops the returned time to live. The fallbacks
// look at request->traceurl_list and not at `list`, so their items are recorded only if the
// request carries a list too.
void lookup_url_trace(policy_request *request, QuorvexPolicy *policy, traceurl_list *list)
{
    if (request == nullptr)
        return;
    lookup_walk walk{request, policy, list, true, lookup_active_calls};
    lookup_run(walk);
}

// Looks up the site part of the URL in place of the whole. On LOOKUP_FALLBACK_TAKEN the request
// owns the host's key and the old one has been freed; on any other result the request has its
// original key back.
int lookup_hostname_url_categorization(policy_request *request, const cat_t *merge_cats, int32_t new_ttl, int nowait,
                                       int recache)
{
    if (request == nullptr || request->bvn_url == nullptr)
        return LOOKUP_FALLBACK_NONE;
    URL *entry = request->bvn_url;
    const URLLIST_EXPLODED_URL *exploded = request->exploded_url;
    // A root URL is already its own site URL, so there is nothing shorter to try. The length check
    // makes sure that the prefix copied next lies inside the string.
    if (exploded == nullptr || exploded->isRootURL || exploded->url == nullptr || exploded->host_url_length <= 0 ||
        static_cast<size_t>(exploded->host_url_length) > strlen(exploded->url))
        return LOOKUP_FALLBACK_NONE;

    // Keeps the site part only: "example.com/a/b" with a host_url_length of 11 gives
    // "example.com".
    char *parent_base_url = strndup(exploded->url, static_cast<size_t>(exploded->host_url_length));
    if (parent_base_url == nullptr) {
        qxlog_memory_error();
        return LOOKUP_FALLBACK_MEMORY;
    }
    URL *host_key = lookup_fallback_key(parent_base_url);
    if (host_key == nullptr) {
        free(parent_base_url);
        return LOOKUP_FALLBACK_MEMORY;
    }
    // read_lookup_url works on the request's key, so the host key is swapped in for the call.
    // `entry` keeps the original for the ways out that must restore it.
    request->bvn_url = host_key;

    bool found = false;
    bool cache = false;
    if (cache_search(host_key, nullptr) == 0 && host_key->ttl >= 0) {
        found = true;
        cache = true;
    } else {
        lookup_fallback_record(request, TRACE_HOSTNAMELOOKUP_CACHE, nullptr, TRACEURL_MISS, nullptr);
        // A key that already holds categories gets the service's short re-categorisation wait.
        if (nowait)
            category_add_number(host_key->cat, CATEGORY_NEWURL);
        read_lookup_url(request);
        if (!lookup_holds(host_key->cat, CATEGORY_NEWURL))
            found = true;
        else
            lookup_fallback_record(request, TRACE_HOSTNAMELOOKUP, nullptr, TRACEURL_MISS, host_key->cat);
    }

    // The service does not know the host either, so the original key goes back into the request
    // and nothing is stored in the cache.
    if (!found) {
        url_free(host_key);
        request->bvn_url = entry;
        free(parent_base_url);
        return LOOKUP_FALLBACK_NONE;
    }

    bool newcats = false;
    // Without a merge set any answer is accepted; otherwise the host must share a category with
    // it.
    bool taken = merge_cats == nullptr || category_intersect(host_key->cat, merge_cats) == CATEGORY_INTERSECTED;
    int32_t source = cache ? TRACE_HOSTNAMELOOKUP_CACHE : TRACE_HOSTNAMELOOKUP;
    if (taken) {
        // The text is either handed to the trace list or freed, so it is released exactly once on
        // this path as well.
        if (lookup_traced(request)) {
            traceurl_append(request->traceurl_list, source, parent_base_url, nullptr, TRACEURL_HIT, host_key->cat);
        } else {
            lookup_count(cache ? &lookup_stats_t::qxdCategoryLookupBVNCache : &lookup_stats_t::qxdCategoryLookupBVNCategory);
            free(parent_base_url);
        }
        // Gives the full URL the host's categories and lifetime, so that its next lookup can be
        // answered from the cache.
        if (recache) {
            category_combine(entry->cat, host_key->cat);
            entry->ttl = new_ttl;
            url_set_master(entry, 0);
        }
        host_key->ttl = new_ttl;
        url_set_master(host_key, 0);
        newcats = true;
    } else {
        lookup_empty_set(host_key->cat);
        lookup_fallback_record(request, source, parent_base_url, TRACEURL_MISS, host_key->cat);
    }

    // Also done when the host's categories were rejected. Storing the flag with the entry keeps
    // later hits on this URL from repeating a host lookup that brings nothing.
    if (recache) {
        url_set_root_site_lookup_done(entry, 1);
        cache_insert(entry);
    }

    if (newcats) {
        // Only now may the original be freed, since the cache insert above still needed it.
        url_free(entry);
        return LOOKUP_FALLBACK_TAKEN;
    }
    url_free(host_key);
    request->bvn_url = entry;
    return LOOKUP_FALLBACK_NONE;
}

// Tries ever longer parent paths of the URL, starting with the site and its first path token, and
// stops at the first that shares a category with the merge set. Unlike the host-name fallback it
// does not restore the original key: after a miss the request holds the last parent tried, with an
// empty set.
int lookup_segmented_url_categorization(policy_request *request, const cat_t *merge_cats, int32_t new_ttl)
{
    if (request == nullptr || request->exploded_url == nullptr)
        return LOOKUP_FALLBACK_NONE;
    const URLLIST_EXPLODED_URL *exploded = request->exploded_url;
    int first = 0;
    int count = 0;
    if (urllist_parent_url_path_offset_number(exploded, &first, &count) != 0)
        return LOOKUP_FALLBACK_NONE;
    if (exploded->url == nullptr || exploded->host_url_length <= 0 ||
        static_cast<size_t>(exploded->host_url_length) > strlen(exploded->url))
        return LOOKUP_FALLBACK_NONE;

    // Room for the site URL and every path token with its "/".
    size_t room = static_cast<size_t>(exploded->host_url_length) + 1;
    // The last of the `count` tokens is left out, so only parents are tried: with first 3 and
    // count 3, tokens 3 and 4 are used. This loop must stop under the same conditions as the
    // filling loop below, or the buffer would be too small.
    for (int i = 0; i < count - 1 && first + i < exploded->tokens_num; i++) {
        const char *item = lookup_parent_url_path_item(exploded, first + i);
        if (item == nullptr)
            break;
        // For a site part of 11 characters and the tokens "a" and "bc", the sum is 12 + 2 + 3 =
        // 17, exactly "example.com/a/bc" and its terminator.
        room += strlen(item) + 1;
    }
    char *parent_base_url = static_cast<char *>(malloc(room));
    if (parent_base_url == nullptr) {
        qxlog_memory_error();
        return LOOKUP_FALLBACK_MEMORY;
    }
    size_t used = static_cast<size_t>(exploded->host_url_length);
    memcpy(parent_base_url, exploded->url, used);
    parent_base_url[used] = '\0';

    for (int i = 0; i < count - 1 && first + i < exploded->tokens_num; i++) {
        const char *item = lookup_parent_url_path_item(exploded, first + i);
        if (item == nullptr)
            break;
        size_t length = strlen(item);
        // The slash overwrites the previous terminator and the copy brings a new one, so the
        // buffer is a complete, longer URL after each pass.
        parent_base_url[used++] = '/';
        memcpy(parent_base_url + used, item, length + 1);
        used += length;

        URL *key = lookup_fallback_key(parent_base_url);
        if (key == nullptr) {
            free(parent_base_url);
            return LOOKUP_FALLBACK_MEMORY;
        }
        // The old key is freed only once the new one exists, so running out of memory leaves the
        // request with a usable key.
        url_free(request->bvn_url);
        request->bvn_url = key;

        bool valid_cache = cache_search(key, nullptr) == 0 && key->ttl >= 0;
        int32_t source = valid_cache ? TRACE_HOSTNAMELOOKUP_CACHE : TRACE_HOSTNAMELOOKUP;
        if (!valid_cache) {
            lookup_fallback_record(request, TRACE_HOSTNAMELOOKUP_CACHE, nullptr, TRACEURL_MISS, nullptr);
            read_lookup_url(request);
        }
        if (category_intersect(key->cat, merge_cats) == CATEGORY_INTERSECTED) {
            category_combine(request->log_cats, key->cat);
            if (valid_cache)
                lookup_count(&lookup_stats_t::qxdCategoryLookupBVNCache);
            else if (lookup_holds(key->cat, CATEGORY_NEWURL))
                lookup_count(&lookup_stats_t::qxdCategoryLookupBVNNewURL);
            else
                lookup_count(&lookup_stats_t::qxdCategoryLookupBVNCategory);
            key->ttl = new_ttl;
            url_set_master(key, 0);
            // The buffer goes to the record helper, which stores or frees it, so this return must
            // not free it again.
            lookup_fallback_record(request, source, parent_base_url, TRACEURL_HIT, request->log_cats);
            return LOOKUP_FALLBACK_TAKEN;
        }
        lookup_empty_set(key->cat);
        // A copy is recorded because the next pass still extends the buffer.
        lookup_fallback_record(request, source, lookup_strdup(parent_base_url), TRACEURL_MISS, key->cat);
    }
    free(parent_base_url);
    return LOOKUP_FALLBACK_NONE;
}

// Returns null for a token that is not a path part, which ends the callers' loops. There is no
// upper bound check here: `index` must be below tokens_num, as both loops above ensure.
const char *lookup_parent_url_path_item(const URLLIST_EXPLODED_URL *url, int index)
{
    if (url == nullptr || index < 0 || url->tokens == nullptr)
        return nullptr;
    const URLLIST_TOKEN &token = url->tokens[index];
    return token.type == UP_PATH ? token.item : nullptr;
}

const lookup_calls *lookup_default_calls(void)
{
    return &lookup_real_calls;
}

// A null argument restores the real table. The pointer is changed without a lock, so no walk
// should be running: it would keep its old table for the lists while its fallback keys already
// used the new one.
void lookup_set_calls(const lookup_calls *calls)
{
    lookup_active_calls = calls != nullptr ? calls : &lookup_real_calls;
}

// What every policy list module shares: the part-typed list set (seven URL lists, one per part of
// a request), the generic check that runs a request through a set and executes the matching
// entry's action, the category lookup of the category-only sets, and the list-file filter.
// Owns nothing; sets belong to the policy object of the module that filled them.
#pragma once

#include <stdint.h>
#include <time.h>

#include "policy.h"
#include "qxpolicy.h"
#include "stats_qxd.h"
#include "urllist.h"

// Lists of one set, indexed by URLLIST_FOR_TYPE .. URLLIST_FOR_DATA.
#define URLLIST_LISTS_NUM 7

// Action results the generic check acts on besides allow, deny and rewrite.
#define POLICY_REQUEST_NEWCAT 3
#define POLICY_REQUEST_NEWHDR 5
#define POLICY_REQUEST_NEWLIST 6

// The set's slot of a row's part letter (first character, case-sensitive): T U P A R S D; a
// null text, a lower-case letter or any other letter selects the URL part.
int listlookup_part_index(const char *part);

// One row of a list-entry download: owner id (list or time policy), item, type, action,
// arguments, part letter and expiry; fields past the row's count are null.
struct listlookup_entry_row {
    const char *id, *item, *type, *action, *args, *part, *expiry;
    int part_index() const { return listlookup_part_index(part); }
    // The expiry as a time, or -1 for none.
    time_t ttl() const;
};
listlookup_entry_row listlookup_read_entry_row(int count, char **fields);

// The list-file setting `key` of the file-backed lists: *filename (the previous one freed) takes
// the configured name, or a copy of fallback when none is set. When no copy can be made, logs
// "Failed to create <what> filename" to log (a qxlog target) and returns 1; 0 otherwise.
struct configuration;
int listlookup_filename_setting(configuration *config, const char *key, const char *fallback, const char *what,
                                int log, char **filename);
// The dump line "<key> <value>\n" (malloc'ed), or nullptr after reporting that memory ran out.
char *listlookup_filename_dump(const char *key, const char *value);

// The set kept in a policy object's seven pointer slots, as lists (a copy of the pointers).
void listlookup_set_get(void *const *slots, URLLIST **lists);
// Seven new lists with URLLIST_FLAG_NO_DEF_ACTION and "UTF-8"; 0, or -1 with none left over.
int listlookup_set_new(URLLIST **lists);
// Frees every list of the set and clears the slots.
void listlookup_set_free(URLLIST **lists);
void listlookup_slots_free(void **slots);
// Frees the lists without loaded entries; adds the counters of the others to `block` (when
// given) and their loaded and total counts to the sums. Stores the set into the slots.
void listlookup_set_finish(URLLIST **lists, void **slots, StatsListTypes *block, int *loaded, int *total);

// The generic check of one set (see the module text): -1 when nothing decided, 1 allow, 2 deny,
// 4 after a URL rewrite (its response is always formulated), or with `respond` set the result
// of the formulated response. result_cat names the set in the request's categories,
// trace_point in its trace items; depth counts nested auxiliary lists.
int listlookup_checkurl_set(URLLIST **lists, policy_request *request, QuorvexPolicy *policy, int result_cat,
                            int trace_point, int depth, int respond);

// Whether a set (or a policy object's slots) holds no list at all, as most sets of a policy:
// such a set decides nothing and touches nothing of the request.
inline bool listlookup_set_empty(const void *const *slots)
{
    uintptr_t any = 0;
    for (int part = 0; part < URLLIST_LISTS_NUM; part++)
        any |= reinterpret_cast<uintptr_t>(slots[part]);
    return any == 0;
}

// The check of an empty set is made here, in the caller, without the call.
inline int listlookup_checkurl(URLLIST **lists, policy_request *request, QuorvexPolicy *policy, int result_cat,
                               int trace_point, int depth, int respond)
{
    if (lists == nullptr || request == nullptr || listlookup_set_empty(reinterpret_cast<const void *const *>(lists)))
        return POLICY_REQUEST_CONTINUE;
    return listlookup_checkurl_set(lists, request, policy, result_cat, trace_point, depth, respond);
}

// The lookup of a set of category entries: every part is visited, category hits add their
// categories to log_cats and set the key's ttl to `ttl`. 0 when the URL counts as categorised
// (a URL-part hit, or the URL list's own default), else 1. With trace_point above 0 and a trace
// list on the request one item per part with a list is appended.
int listlookup_category_set(URLLIST **lists, policy_request *request, int64_t ttl, int trace_point);

// listlookup_category_set over the set kept in a policy object's slots (null policy: 1).
int listlookup_category_slots_set(void *const *slots, policy_request *request, int64_t ttl, int trace_point);
inline int listlookup_category_slots(void *const *slots, policy_request *request, int64_t ttl, int trace_point)
{
    if (slots == nullptr || listlookup_set_empty(slots))
        return 1;
    return listlookup_category_slots_set(slots, request, ttl, trace_point);
}

// Sets the ttl marker of the request's lookup key (when it has one).
void listlookup_set_ttl(policy_request *request, int64_t ttl);

// A list file filter: non-zero for "<listname>_<digits>_<anything>.dat". The expression is
// compiled on every call; when it does not compile `error_text` is logged and the file refused.
int listlookup_filter_match(const char *filename, const char *listname, const char *error_text);

// The auxiliary-list service the generic check hands list references to.
int auxlists_checkurl(policy_request *request, QuorvexPolicy *policy, URLLIST_ITEM_DATA *entry, int result_cat,
                      int depth, int respond);
int auxlists_get_listid(URLLIST_ITEM_DATA *entry);

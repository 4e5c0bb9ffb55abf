// Module "locallist": loading of the local and shared sets, and their checks.
#include "locallist.h"

#include <stdlib.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "auxlists.h"
#include "category.h"
#include "grouppolicy.h"
#include "libwebdb.h"
#include "listlookup.h"
#include "policy.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "stats_qxd.h"
#include "traceurl.h"
#include "webdb.h"

namespace {

// Read on every load; governs local and shared lists.
rdns_prepopulate_type locallist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;

// One shared set; the policy's `local_lists` owns the kept ones.
struct locallist_set {
    URLLIST *lists[URLLIST_LISTS_NUM] = {};
};
typedef std::vector<locallist_set *> locallist_sets;

// One group policy's assignment: list ids in row order. std::vector orders lexicographically;
// only equality matters for sharing, so that order serves.
typedef std::vector<int64_t> Signature;

struct locallist_load_state {
    QuorvexPolicy *policy;
    std::map<std::string, Signature> signatures;   // group policy id text -> assignment
    std::map<Signature, locallist_set *> sets;     // assignment -> its set
    std::map<int64_t, std::vector<locallist_set *>> index;  // list id -> sets holding it
    bool failed = false;
};

void locallist_free_set(locallist_set *set)
{
    listlookup_set_free(set->lists);
    delete set;
}

URLLIST *locallist_new_list(QuorvexPolicy *policy, int part)
{
    URLLIST *list = urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
    if (list == nullptr)
        return nullptr;
    urllist_set_add_action_callback(list, auxlists_add_list, policy);
    if (part == URLLIST_FOR_URL)
        RDNS_ADD_CALLBACK(list, locallist_rdns_prepopulate);
    return list;
}

const char *text_or_null(const char *text)
{
    return text != nullptr ? text : "(null)";
}

int locallist_load_lists_callback(void *data, int count, char **fields, const int *)
{
    locallist_load_state *state = static_cast<locallist_load_state *>(data);
    if (count < 2 || fields[0] == nullptr || fields[1] == nullptr)
        return 0;
    if (grouppolicy_lookup_global_tpid(state->policy, static_cast<int>(strtol(fields[0], nullptr, 10))) == nullptr) {
        qxlog_send(QXLOG_ERROR, "Local List Could not find time policy tpid='%s' for listid='%s'\n", fields[0],
                   fields[1]);
        return 0;
    }
    try {
        state->signatures[fields[0]].push_back(strtoll(fields[1], nullptr, 10));
    } catch (...) {
        return 1;
    }
    return 0;
}

int locallist_load_entries_callback(void *data, int count, char **fields, const int *)
{
    locallist_load_state *state = static_cast<locallist_load_state *>(data);
    const listlookup_entry_row row = listlookup_read_entry_row(count, fields);
    const char *listid = row.id;
    const char *item = row.item;
    const char *type = row.type;
    const char *action = row.action;
    const char *args = row.args;
    if (listid == nullptr || item == nullptr || type == nullptr || action == nullptr) {
        qxlog_send(QXLOG_ERROR, "Local List Could not load local list entry '%s %s %s %s'\n", text_or_null(item),
                   text_or_null(type), text_or_null(action), text_or_null(args));
        return 0;
    }
    auto it = state->index.find(strtoll(listid, nullptr, 10));
    if (it == state->index.end()) {
        qxlog_send(QXLOG_ERROR, "Local List loading error, prepared urllist not found for listid='%s'\n", listid);
        return 0;
    }
    int part = row.part_index();
    time_t ttl = row.ttl();
    for (locallist_set *set : it->second) {
        int rc = urllist_add(set->lists[part], item, type, action, args, ttl);
        if (rc < 0) {
            qxlog_send(QXLOG_ERROR, "Local List failed to add list entry '%s %s %s %s'\n", item, type, action,
                       text_or_null(args));
            return rc == URLLIST_ERROR_MEMORY ? 1 : 0;
        }
    }
    return 0;
}

int locallist_load_local_lists_callback(void *data, int count, char **fields, const int *)
{
    QuorvexPolicy *policy = static_cast<QuorvexPolicy *>(data);
    const listlookup_entry_row row = listlookup_read_entry_row(count, fields);
    const char *tpid = row.id;
    const char *item = row.item;
    const char *type = row.type;
    const char *action = row.action;
    const char *args = row.args;
    if (tpid == nullptr || item == nullptr || type == nullptr || action == nullptr) {
        qxlog_send(QXLOG_ERROR, "Local List Could not load local list entry '%s %s %s %s'\n", text_or_null(item),
                   text_or_null(type), text_or_null(action), text_or_null(args));
        return 0;
    }
    int id = static_cast<int>(strtol(tpid, nullptr, 10));
    POLICY_TP *grouppolicy = grouppolicy_lookup_global_tpid(policy, id);
    if (grouppolicy == nullptr) {
        qxlog_send(QXLOG_ERROR, "Local List Could not find time policy tpid='%d' for local url='%s'\n", id, item);
        return 0;
    }
    int part = row.part_index();
    if (grouppolicy->localURLList[part] == nullptr) {
        grouppolicy->localURLList[part] = locallist_new_list(policy, part);
        if (grouppolicy->localURLList[part] == nullptr) {
            qxlog_send(QXLOG_ERROR, "Local List Load Failed: Could not allocate memory for policy %s\n", tpid);
            return 1;
        }
    }
    time_t ttl = row.ttl();
    int rc = urllist_add(grouppolicy->localURLList[part], item, type, action, args, ttl);
    if (rc < 0) {
        qxlog_send(QXLOG_ERROR, "Local List failed to add list entry '%s %s %s %s'\n", item, type, action,
                   text_or_null(args));
        if (rc == URLLIST_ERROR_MEMORY)
            return 1;
    }
    return 0;
}

// One download; 0, or -1 after logging with the two messages given.
int locallist_download(const char *api, libwebdb_load_counted_callback callback, void *data, const char *init_error,
                       const char *failed_format)
{
    libwebdb_object *obj = webdb_open_api_counted(api, callback, data);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s", init_error);
        return -1;
    }
    int rc = 0;
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, failed_format, error ? error : "");
        rc = -1;
    }
    libwebdb_free(obj);
    return rc;
}

void locallist_grouppolicy_init(POLICY_TP *grouppolicy)
{
    for (int i = 0; i < URLLIST_LISTS_NUM; i++) {
        grouppolicy->localURLList[i] = nullptr;
        grouppolicy->sharedURLList[i] = nullptr;
    }
}

void locallist_grouppolicy_free(POLICY_TP *grouppolicy)
{
    listlookup_set_free(grouppolicy->localURLList);
    for (int i = 0; i < URLLIST_LISTS_NUM; i++)
        grouppolicy->sharedURLList[i] = nullptr;
}

struct locallist_counts {
    int url_loaded = 0, url_total = 0, ext_loaded = 0, ext_total = 0, kw_loaded = 0, kw_total = 0;
};
locallist_counts locallist_stats_counts;

void locallist_update_stats(POLICY_TP *grouppolicy)
{
    StatsLoadVars &vars = g_stats_qxd.temp_load_vars;
    for (URLLIST *list : grouppolicy->localURLList) {
        if (list == nullptr)
            continue;
        int url_loaded = list->loaded_url_count + list->loaded_regexp_count;
        int url_total = list->total_url_count + list->total_regexp_count;
        locallist_stats_counts.url_loaded += url_loaded;
        locallist_stats_counts.url_total += url_total;
        locallist_stats_counts.ext_loaded += list->loaded_ext_count;
        locallist_stats_counts.ext_total += list->total_ext_count;
        locallist_stats_counts.kw_loaded += list->loaded_keyword_count;
        locallist_stats_counts.kw_total += list->total_keyword_count;
        vars.localLists++;
        stats_add_urllist_stats(&vars.local, list);
    }
    for (URLLIST *list : grouppolicy->sharedURLList) {
        if (list == nullptr)
            continue;
        vars.sharedListPolicies++;
        stats_add_urllist_stats(&vars.shared, list);
    }
}

// Steps up to keeping the shared sets; on failure every set made is freed.
int locallist_load_shared(locallist_load_state &state)
{
    QuorvexPolicy *policy = state.policy;
    if (locallist_download("policylists", locallist_load_lists_callback, &state,
                           "Loading Shared List failed, could not init webdb\n",
                           "Loading Policy Shared List failed: %s\n") != 0)
        return -1;
    for (auto &[tpid, signature] : state.signatures) {
        if (state.sets.count(signature) != 0)
            continue;
        locallist_set *set = new (std::nothrow) locallist_set();
        if (set == nullptr) {
            qxlog_send(QXLOG_ERROR, "Loading Shared List failed, error at building per policy lists\n");
            return -1;
        }
        state.sets[signature] = set;
        for (int part = 0; part < URLLIST_LISTS_NUM; part++) {
            set->lists[part] = locallist_new_list(policy, part);
            if (set->lists[part] == nullptr) {
                qxlog_send(QXLOG_ERROR, "Loading Shared List failed, error at building per policy lists\n");
                return -1;
            }
        }
        g_stats_qxd.temp_load_vars.uniqueShared++;
        for (int64_t id : signature) {
            std::vector<locallist_set *> &holders = state.index[id];
            if (holders.empty() || holders.back() != set)
                holders.push_back(set);
        }
    }
    g_stats_qxd.temp_load_vars.sharedLists = state.index.size();
    if (locallist_download("policylistentries", locallist_load_entries_callback, &state,
                           "Loading Shared List failed, could not init webdb\n",
                           "Loading Shared List Entries failed: %s\n") != 0)
        return -1;
    for (auto &[tpid, signature] : state.signatures) {
        POLICY_TP *grouppolicy = grouppolicy_lookup_global_tpid(policy, static_cast<int>(strtol(tpid.c_str(), nullptr, 10)));
        if (grouppolicy == nullptr) {
            qxlog_send(QXLOG_ERROR, "Failed to find tpid %s to associate shared lists\n", tpid.c_str());
            continue;
        }
        locallist_set *set = state.sets[signature];
        for (int part = 0; part < URLLIST_LISTS_NUM; part++)
            grouppolicy->sharedURLList[part] =
                set->lists[part] != nullptr && set->lists[part]->loaded_count > 0 ? set->lists[part] : nullptr;
    }
    locallist_sets *kept = new (std::nothrow) locallist_sets();
    if (kept == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading Local List failed, memory allocation error\n");
        return -1;
    }
    for (auto &[signature, set] : state.sets) {
        bool any = false;
        for (URLLIST *&list : set->lists) {
            if (list != nullptr && list->loaded_count <= 0) {
                urllist_terminate(list);
                list = nullptr;
            }
            any = any || list != nullptr;
        }
        if (any)
            kept->push_back(set);
        else
            delete set;
        set = nullptr;
    }
    policy->local_lists = kept;
    return 0;
}

int locallist_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Local and Shared List Loading\n");
    {
        locallist_load_state state{policy, {}, {}, {}, false};
        int rc = locallist_load_shared(state);
        if (rc != 0) {
            for (auto &[signature, set] : state.sets)
                if (set != nullptr)
                    locallist_free_set(set);
            // The group policies' shared pointers may name freed lists: clear them.
            grouppolicy_traverse(policy, [](POLICY_TP *gp) {
                for (URLLIST *&list : gp->sharedURLList)
                    list = nullptr;
            });
            return 1;
        }
    }
    if (locallist_download("policylocallists", locallist_load_local_lists_callback, policy,
                           "Loading Local List failed, could not init webdb\n", "Loading Local List failed: %s\n") != 0)
        return 1;
    locallist_stats_counts = {};
    grouppolicy_traverse(policy, locallist_update_stats);
    StatsLoadVars &vars = g_stats_qxd.temp_load_vars;
    const locallist_counts &c = locallist_stats_counts;
    vars.qxdLocalUrlCountValid = c.url_loaded;
    vars.qxdLocalUrlCountInValid = c.url_total - c.url_loaded;
    vars.qxdLocalExtensionCountValid = c.ext_loaded;
    vars.qxdLocalExtensionCountInValid = c.ext_total - c.ext_loaded;
    vars.qxdLocalKeywordCountValid = c.kw_loaded;
    vars.qxdLocalKeywordCountInValid = c.kw_total - c.kw_loaded;
    qxlog_send(QXLOG_MESSAGE, "Local List Loaded %d of %d URLs, %d of %d Extensions, and %d of %d Keywords\n",
               c.url_loaded, c.url_total, c.ext_loaded, c.ext_total, c.kw_loaded, c.kw_total);
    return 0;
}

}  // namespace

int32_t locallist_config_initialize(int32_t, configuration *config, QuorvexPolicy *policy, void *)
{
    if (rdns_prepopulate_type_get(config, "locallist_rdns_prepopulate", &locallist_rdns_prepopulate))
        return 1;
    if (policy == nullptr)
        return 0;
    grouppolicy_traverse(policy, locallist_grouppolicy_init);
    return locallist_load(policy);
}

char *locallist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("locallist_rdns_prepopulate", locallist_rdns_prepopulate, nullptr);
}

void locallist_config_terminate(int32_t, QuorvexPolicy *policy)
{
    if (policy == nullptr)
        return;
    locallist_sets *sets = static_cast<locallist_sets *>(policy->local_lists);
    if (sets != nullptr) {
        for (locallist_set *set : *sets)
            locallist_free_set(set);
        delete sets;
        policy->local_lists = nullptr;
    }
    grouppolicy_traverse(policy, locallist_grouppolicy_free);
}

int locallist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (request->grouppolicy == nullptr)
        return POLICY_REQUEST_CONTINUE;
    return listlookup_checkurl(request->grouppolicy->localURLList, request, policy, CAT_LOCAL_LIST, TRACE_LOCALLIST,
                               0, 0);
}

int locallist_shared_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (request->grouppolicy == nullptr)
        return POLICY_REQUEST_CONTINUE;
    return listlookup_checkurl(request->grouppolicy->sharedURLList, request, policy, CAT_GLOBAL_LIST, TRACE_SHAREDLIST,
                               0, 0);
}

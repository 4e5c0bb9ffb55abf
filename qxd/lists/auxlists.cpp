// Module "auxlists": the tree of auxiliary lists, its download, and the check of a referred list.
#include "auxlists.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <new>

#include "category.h"
#include "config.h"
#include "libwebdb.h"
#include "listlookup.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "traceurl.h"
#include "urllist_action.h"
#include "webdb.h"

namespace {

typedef std::map<int, auxlists_node *> auxlists_tree;

// Read at start-up; the checks in the worker threads read them.
std::atomic<int> auxlists_rdns_prepopulate{RDNS_PREPOPULATE_NONE};
std::atomic<int> auxlists_max_depth{10};
std::atomic<int> auxlists_failure{CONFIG_FAIL_ALLOW};

auxlists_tree *auxlists_tree_of(const QuorvexPolicy *policy)
{
    return policy != nullptr ? static_cast<auxlists_tree *>(policy->aux_lists) : nullptr;
}

void auxlists_destroy_node(auxlists_node *node)
{
    listlookup_set_free(node->lists);
    delete node;
}

// Rows of both downloads: list id, item, type, action, arguments, part letter, expiry.
int auxlists_load_entries_callback(void *data, int count, char **fields, const int *)
{
    QuorvexPolicy *policy = static_cast<QuorvexPolicy *>(data);
    const listlookup_entry_row row = listlookup_read_entry_row(count, fields);
    const char *listid = row.id;
    const char *item = row.item;
    const char *type = row.type;
    const char *action = row.action;
    const char *args = row.args;
    int part = URLLIST_FOR_URL;
    if (item != nullptr) {
        if (listid == nullptr || type == nullptr || action == nullptr) {
            qxlog_send(QXLOG_ERROR, "Auxiliary Lists: Could not load list entry '%s %s %s %s'\n", item,
                       type ? type : "(null)", action ? action : "(null)", args ? args : "(null)");
            return 0;
        }
        part = row.part_index();
    } else if (listid == nullptr) {
        qxlog_send(QXLOG_ERROR, "Auxiliary Lists: Could not load empty list ID\n");
        return 0;
    }
    auxlists_node *node = auxlists_find(policy, static_cast<int>(strtol(listid, nullptr, 10)));
    if (node == nullptr || node->state == AUXLISTS_STATE_FINAL)
        return 0;
    if (node->lists[part] == nullptr && (item != nullptr || node->state == AUXLISTS_STATE_REFERRED)) {
        URLLIST *list = urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
        if (list == nullptr)
            return 1;
        urllist_set_add_action_callback(list, auxlists_add_list, policy);
        if (part == URLLIST_FOR_URL)
            RDNS_ADD_CALLBACK(list, static_cast<rdns_prepopulate_type>(auxlists_rdns_prepopulate.load()));
        node->lists[part] = list;
        node->state = AUXLISTS_STATE_FILLING;
    }
    if (item == nullptr || node->lists[part] == nullptr)
        return 0;
    time_t ttl = row.ttl();
    int rc = urllist_add(node->lists[part], item, type, action, args, ttl);
    if (rc < 0) {
        qxlog_send(QXLOG_ERROR, "Auxiliary Lists failed to add list entry '%s %s %s %s'\n", item, type, action,
                   args ? args : "(null)");
        if (rc == URLLIST_ERROR_MEMORY)
            return 1;
    }
    return 0;
}

void auxlists_finalize(auxlists_tree *tree)
{
    for (auto &[id, node] : *tree)
        if (node->state == AUXLISTS_STATE_FILLING)
            node->state = AUXLISTS_STATE_FINAL;
}

// One download pass of `api`; 0, or -1 after logging.
int auxlists_download(QuorvexPolicy *policy, const char *api)
{
    libwebdb_object *obj = webdb_open_api_counted(api, auxlists_load_entries_callback, policy);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading Auxiliary Lists failed, could not init webdb\n");
        return -1;
    }
    int rc = 0;
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading Auxiliary Lists failed: %s\n", error ? error : "");
        rc = -1;
    }
    libwebdb_free(obj);
    return rc;
}

int auxlists_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Auxiliary URL Lists Loading\n");
    auxlists_tree *tree = auxlists_tree_of(policy);
    if (tree != nullptr) {
        // Each pass can only add lists one level deeper; lists beyond the depth bound are never
        // usable, so further passes could not change a decision.
        int passes = auxlists_max_depth.load() + 1;
        for (int pass = 0; pass < passes; pass++) {
            size_t before = tree->size();
            if (auxlists_download(policy, "auxlist_entries") != 0)
                return 1;
            auxlists_finalize(tree);
            if (tree->size() == before)
                break;
        }
        if (auxlists_download(policy, "auxlists") != 0)
            return 1;
        auxlists_finalize(tree);
    }
    int final_lists = 0;
    int all_lists = 0;
    int loaded = 0;
    int total = 0;
    if (tree != nullptr) {
        for (auto &[id, node] : *tree) {
            all_lists++;
            if (node->state == AUXLISTS_STATE_FINAL)
                final_lists++;
            for (URLLIST *list : node->lists) {
                if (list != nullptr) {
                    loaded += list->loaded_count;
                    total += list->total_count;
                }
            }
        }
    }
    qxlog_send(QXLOG_MESSAGE, "Auxiliary URL Lists Loaded: %d lists of %d, %d of %d entries\n", final_lists, all_lists,
               loaded, total);
    return 0;
}

}  // namespace

auxlists_node *auxlists_find(const QuorvexPolicy *policy, int listid)
{
    auxlists_tree *tree = auxlists_tree_of(policy);
    if (tree == nullptr)
        return nullptr;
    auto it = tree->find(listid);
    return it != tree->end() ? it->second : nullptr;
}

int auxlists_count(const QuorvexPolicy *policy)
{
    auxlists_tree *tree = auxlists_tree_of(policy);
    return tree != nullptr ? static_cast<int>(tree->size()) : 0;
}

int auxlists_add_list(void *data, URLLIST_ITEM_DATA *entry)
{
    QuorvexPolicy *policy = static_cast<QuorvexPolicy *>(data);
    if (policy == nullptr || entry == nullptr ||
        urllist_action_process_action(entry, nullptr, nullptr, nullptr, nullptr) != URLLIST_ACTION_RESULT_LIST)
        return 0;
    auxlists_tree *tree = auxlists_tree_of(policy);
    if (tree == nullptr) {
        tree = new (std::nothrow) auxlists_tree();
        if (tree == nullptr)
            return -1;
        policy->aux_lists = tree;
    }
    int listid = static_cast<int>(reinterpret_cast<intptr_t>(urllist_action_get_raw_data(entry)));
    auxlists_node *node = nullptr;
    auto it = tree->find(listid);
    if (it != tree->end()) {
        node = it->second;
    } else {
        node = new (std::nothrow) auxlists_node{AUXLISTS_STATE_REFERRED, listid, {}};
        if (node == nullptr)
            return -1;
        try {
            tree->emplace(listid, node);
        } catch (...) {
            delete node;
            return -1;
        }
    }
    urllist_action_set_raw_data(entry, node);
    return 0;
}

int auxlists_get_listid(URLLIST_ITEM_DATA *entry)
{
    const auxlists_node *node = static_cast<const auxlists_node *>(urllist_action_get_raw_data(entry));
    return node != nullptr ? node->listid : 0;
}

int auxlists_checkurl(policy_request *request, QuorvexPolicy *policy, URLLIST_ITEM_DATA *entry, int result_cat,
                      int depth, int respond)
{
    auxlists_node *node = static_cast<auxlists_node *>(urllist_action_get_raw_data(entry));
    if (node != nullptr && node->state == AUXLISTS_STATE_FINAL && depth + 1 <= auxlists_max_depth.load())
        return listlookup_checkurl(node->lists, request, policy, result_cat, TRACE_AUXLIST, depth + 1, respond);
    category_add_number(request->log_cats, CAT_AUXLIST_FAIL);
    bool allow = auxlists_failure.load() == CONFIG_FAIL_ALLOW;
    int result = allow ? 0 : POLICY_REQUEST_DENY;
    if (request->traceurl_list != nullptr)
        traceurl_append(request->traceurl_list, TRACE_AUXLIST, nullptr, nullptr, result, request->log_cats);
    if (allow)
        return POLICY_REQUEST_CONTINUE;
    category_add_number(request->denied_cats, CAT_AUXLIST_FAIL);
    // Without the respond flag the caller formulates the result itself; formulating here too
    // would log and count the pass twice.
    if (!respond)
        return POLICY_REQUEST_DENY;
    return policy_current_calls()->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, nullptr);
}

int32_t auxlists_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        rdns_prepopulate_type rdns = static_cast<rdns_prepopulate_type>(auxlists_rdns_prepopulate.load());
        // An invalid value is logged and leaves the setting as it was; the lists still load.
        rdns_prepopulate_type_get(config, "auxlists_rdns_prepopulate", &rdns);
        auxlists_rdns_prepopulate.store(rdns);
        int depth = 10;
        if (config_parse_int(config, "auxlists_max_depth", &depth) == 0)
            auxlists_max_depth.store(depth);
        int failure = CONFIG_FAIL_ALLOW;
        config_parse_failure(config, "auxlists", &failure);
        auxlists_failure.store(failure);
    }
    if (policy == nullptr)
        return 0;
    return auxlists_load(policy);
}

char *auxlists_config_dump(configuration *, QuorvexPolicy *)
{
    char *text = nullptr;
    if (asprintf(&text, "auxlists_max_depth %d\nauxlists_failure %s\n", auxlists_max_depth.load(),
                 auxlists_failure.load() == CONFIG_FAIL_ALLOW ? "allow" : "denypage") < 0)
        return nullptr;
    return text;
}

void auxlists_config_terminate(int32_t, QuorvexPolicy *policy)
{
    auxlists_tree *tree = auxlists_tree_of(policy);
    if (tree == nullptr)
        return;
    for (auto &[id, node] : *tree)
        auxlists_destroy_node(node);
    delete tree;
    policy->aux_lists = nullptr;
}

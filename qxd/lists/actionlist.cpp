// Module "actionlist": action definitions, the per-generation action table with its URL list
// (from actionlist_filename and, with the portal redirect on, the portal URLs), the public
// suffixes of the portal's cookie domains, and the check.
#include "actionlist.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <shared_mutex>
#include <string>

#include "actionlist_actions.h"
#include "category.h"
#include "config.h"
#include "file_buffer.h"
#include "group.h"
#include "listmanager.h"
#include "policy.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "traceurl.h"
#include "urllist.h"

namespace {

// Read at start-up only.
struct actionlist_settings {
    std::string actionlist_filename = ACTIONLIST_DEFAULT_FILENAME;
    bool configured = false;  // a configured file must exist
};

actionlist_settings actionlist_config;

// Guards the definitions. Tables belong to their generation and are read-only once loaded, so
// checks need no lock of this module.
std::shared_mutex actionlist_lock;
actionlist_action_def_type *actionlist_action_defs = nullptr;
std::atomic<bool> actionlist_bad_index_logged{false};

actionlist_action_def_type *actionlist_find_def_locked(const char *name)
{
    for (actionlist_action_def_type *d = actionlist_action_defs; d; d = d->next)
        if (strcmp(d->action_name, name) == 0)
            return d;
    return nullptr;
}

actionlist_action_def_type **actionlist_find_def_tail()
{
    actionlist_action_def_type **tail = &actionlist_action_defs;
    while (*tail)
        tail = &(*tail)->next;
    return tail;
}

actionlist_table *actionlist_table_of(QuorvexPolicy *policy)
{
    return static_cast<actionlist_table *>(policy->g_actionlist);
}

void actionlist_traverse_group(POLICY_GP *group, void *arg)
{
    if (group->auth_redirect_url && group->auth_redirect_url[0] != '\0')
        actionlist_add_item(static_cast<QuorvexPolicy *>(arg), group->auth_redirect_url, "auth_portal", nullptr);
}

int actionlist_public_suffixes_filter(const struct dirent *)
{
    return 0;
}

int actionlist_public_suffixes_load_cb(void *data, char *line)
{
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#')
        return 0;
    intptr_t labels = 1;
    for (const char *p = line; *p; p++)
        labels += *p == '.';
    if (urllist_add_data(static_cast<URLLIST *>(data), line, "U", reinterpret_cast<void *>(labels), 0) != 0)
        qxlog_send(QXLOG_ERROR, "actionlist: error adding entry '%s' to the public suffixes list\n", line);
    return 0;
}

int actionlist_public_suffixes_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Public Suffixes List Loading\n");
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    if (!list) {
        qxlog_send(QXLOG_ERROR, "Public Suffixes List Failed: URL List Failed on Init\n");
        return -1;
    }
    time_t newest = 0;
    if (listmanager_load_custom_files(list, "reportdomains", actionlist_public_suffixes_filter, &newest, 0,
                                      actionlist_public_suffixes_load_cb) != 0) {
        urllist_terminate(list);
        return -1;
    }
    policy->publicsuffixlist = list;
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "Public Suffixes List last modified at %s\n", calendar_time(buf, newest));
    qxlog_send(QXLOG_MESSAGE, "Public Suffixes List Loaded %d of %d URLs\n", list->loaded_count, list->total_count);
    time_t now = current_time.load();
    qxlog_send(QXLOG_MESSAGE, "Public Suffixes List loaded at %s\n", calendar_time(buf, now));
    stats_listfiles_add("publicsuffixlist", now);
    return 0;
}

// Splits at single blanks; empty fields count.
std::vector<std::string> actionlist_split(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return fields;
        start = blank + 1;
    }
}

}  // namespace

int32_t actionlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        if (actionlist_actions_load_defaults() != 0) {
            qxlog_send(QXLOG_ERROR, "actionlist: Can't load default actions\n");
            return 1;
        }
        actionlist_config = actionlist_settings{};
        char *name = nullptr;
        if (config_parse_string(config, "actionlist_filename", &name) == 0 && name) {
            actionlist_config.actionlist_filename = name;
            actionlist_config.configured = true;
        }
        free(name);
    }
    if (!policy)
        return 0;
    actionlist_terminate(policy);
    // The engine's start-up value, so that portal entries and the engine's redirects agree.
    if (policy_config.policy_auth_redirect_enabled) {
        if (actionlist_add_item(policy, "?quorvex=", "set_cookie", nullptr) != 0 ||
            actionlist_add_item(policy, "&quorvex=", "set_cookie", nullptr) != 0)
            return 1;
        for (const char *url : {policy->auth_portal_url, policy->auth_dispatcher_url})
            if (url && actionlist_add_item(policy, url, "auth_portal", nullptr) != 0)
                return 1;
        group_traverse(policy, actionlist_traverse_group, policy);
        actionlist_public_suffixes_load(policy);
    }
    return actionlist_load(policy, config) != 0 ? 1 : 0;
}

char *actionlist_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    int rc = actionlist_config.configured
                 ? asprintf(&out, "actionlist_filename %s\n", actionlist_config.actionlist_filename.c_str())
                 : asprintf(&out, "%s", "");
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void actionlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy)
        actionlist_terminate(policy);
    if (onshutdown) {
        std::unique_lock<std::shared_mutex> hold(actionlist_lock);
        while (actionlist_action_defs) {
            actionlist_action_def_type *d = actionlist_action_defs;
            actionlist_action_defs = d->next;
            free(d->action_name);
            free(d);
        }
    }
}

int actionlist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    actionlist_table *table = policy ? actionlist_table_of(policy) : nullptr;
    if (!table || table->actions.empty() || !table->urllist || !request->exploded_url)
        return POLICY_REQUEST_CONTINUE;
    URLLIST_ITEM_DATA *data = nullptr;
    char *matched = nullptr;
    int rc = request->traceurl_list ? urllist_lookup_diag(table->urllist, request->exploded_url, &data, &matched)
                                    : urllist_lookup_data(table->urllist, request->exploded_url, &data);
    if (rc != 0 || !data) {
        free(matched);
        if (request->traceurl_list)
            traceurl_append(request->traceurl_list, TRACE_ACTIONLIST, nullptr, nullptr, POLICY_REQUEST_CONTINUE,
                            request->log_cats);
        return POLICY_REQUEST_CONTINUE;
    }
    size_t index = reinterpret_cast<uintptr_t>(urllist_action_get_raw_data(data));
    if (index >= table->actions.size()) {
        if (!actionlist_bad_index_logged.exchange(true))
            qxlog_send(QXLOG_ERROR, "actionlist: urllist returned category with no action entry\n");
        free(matched);
        return POLICY_REQUEST_CONTINUE;
    }
    category_set_number(request->log_cats, CAT_FILTER_BYPASS_LIST);
    const actionlist_action_type &action = table->actions[index];
    int ret = action.func(request, policy, action.func_param);
    if (request->traceurl_list)
        traceurl_append(request->traceurl_list, TRACE_ACTIONLIST, matched, nullptr, ret, request->log_cats);
    else
        free(matched);
    return ret;
}

int actionlist_add_action(actionlist_func func, const char *name)
{
    if (!func || !name)
        return -1;
    std::unique_lock<std::shared_mutex> hold(actionlist_lock);
    if (actionlist_action_def_type *known = actionlist_find_def_locked(name))
        return known->func == func ? 0 : -1;
    auto *def = static_cast<actionlist_action_def_type *>(calloc(1, sizeof(actionlist_action_def_type)));
    char *copy = strdup(name);
    if (!def || !copy) {
        free(def);
        free(copy);
        qxlog_memory_error();
        return -1;
    }
    def->func = func;
    def->action_name = copy;
    *actionlist_find_def_tail() = def;
    return 0;
}

actionlist_action_def_type *actionlist_find_def(const char *name)
{
    std::shared_lock<std::shared_mutex> hold(actionlist_lock);
    return name ? actionlist_find_def_locked(name) : nullptr;
}

int actionlist_add_item(QuorvexPolicy *policy, const char *url, const char *name, const char *param)
{
    if (!policy || !url || !name)
        return -1;
    actionlist_action_def_type *def = actionlist_find_def(name);
    if (!def) {
        qxlog_send(QXLOG_ERROR, "actionlist: cannot find action def '%s'\n", name);
        return -1;
    }
    actionlist_table *table = actionlist_table_of(policy);
    if (!table) {
        table = new (std::nothrow) actionlist_table{};
        if (!table) {
            qxlog_send(QXLOG_ERROR, "actionlist: memory allocation error\n");
            return -1;
        }
        policy->g_actionlist = table;
    }
    if (!table->urllist && !(table->urllist = urllist_initialize(URLLIST_FLAG_NONE))) {
        qxlog_send(QXLOG_MESSAGE, "actionlist can't init urllist\n");
        return -1;
    }
    actionlist_action_type entry{def->func, nullptr};
    if (param && param[0] != '\0' && !(entry.func_param = strdup(param))) {
        qxlog_send(QXLOG_ERROR, "actionlist: memory allocation error\n");
        return -1;
    }
    try {
        table->actions.push_back(entry);
    } catch (const std::bad_alloc &) {
        free(entry.func_param);
        qxlog_send(QXLOG_ERROR, "actionlist: memory allocation error\n");
        return -1;
    }
    bool repeated;
    try {
        repeated = !table->texts.insert(url).second;
    } catch (const std::bad_alloc &) {
        repeated = false;
    }
    void *index = reinterpret_cast<void *>(static_cast<uintptr_t>(table->actions.size() - 1));
    if (!repeated && urllist_add_internal(table->urllist, url, nullptr, UA_NONE, index, 0) != 0) {
        free(table->actions.back().func_param);
        table->actions.pop_back();
        table->texts.erase(url);
        qxlog_send(QXLOG_ERROR, "actionlist: cannot add url %s to urllist\n", url);
        return -1;
    }
    return 0;
}

char *actionlist_macro_sub(const char *text, configuration *config)
{
    std::string out;
    const char *p = text;
    while (const char *open = strchr(p, '<')) {
        const char *close = strchr(open + 1, '>');
        if (!close)
            break;
        out.append(p, static_cast<size_t>(open - p));
        std::string name(open + 1, static_cast<size_t>(close - open - 1));
        char *value = nullptr;
        if (name != "deny_page_host" || config_parse_denypagehost(config, &value) != 0 || !value) {
            free(value);
            qxlog_send(QXLOG_ERROR, "actionlist: couldnt expand macro '%s'\n", name.c_str());
            return nullptr;
        }
        out += value;
        free(value);
        p = close + 1;
    }
    out += p;
    return strdup(out.c_str());
}

int actionlist_load(QuorvexPolicy *policy, configuration *config)
{
    const char *filename = actionlist_config.actionlist_filename.c_str();
    struct stat st;
    if (file_stat(filename, &st) != 0) {
        if (!actionlist_config.configured)
            return 0;
        qxlog_send(QXLOG_ERROR, "actionlist: specified actionlist file (%s) not found!\n", filename);
        return 1;
    }
    FILE *file = fopen(filename, "r");
    if (!file) {
        qxlog_send(QXLOG_ERROR, "actionlist: cannot open file for reading (%s)\n", filename);
        return 1;
    }
    int added = 0;
    int failed = 0;
    char *line = nullptr;
    size_t capacity = 0;
    while (!failed && getline(&line, &capacity, file) >= 0) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        std::vector<std::string> fields = actionlist_split(line);
        char *url = actionlist_macro_sub(fields[0].c_str(), config);
        if (!url) {
            failed = 1;
        } else if (fields.size() < 2 || fields[1].empty()) {
            qxlog_send(QXLOG_ERROR, "actionlist: invalid or missing action name\n");
            failed = 1;
        } else if (actionlist_add_item(policy, url, fields[1].c_str(), fields.size() > 2 ? fields[2].c_str() : nullptr) !=
                   0) {
            qxlog_send(QXLOG_ERROR, "actionlist: cannot add entry #%d to urllist\n", added);
            failed = 1;
        } else {
            added++;
        }
        free(url);
    }
    free(line);
    fclose(file);
    if (failed)
        return 1;
    qxlog_send(QXLOG_MESSAGE, "Actionlist Loaded %d Rules\n", added);
    return 0;
}

void actionlist_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    if (actionlist_table *table = actionlist_table_of(policy)) {
        for (actionlist_action_type &a : table->actions)
            free(a.func_param);
        urllist_terminate(table->urllist);
        delete table;
        policy->g_actionlist = nullptr;
    }
    urllist_terminate(static_cast<URLLIST *>(policy->publicsuffixlist));
    policy->publicsuffixlist = nullptr;
}

// Module "safesearchlist": loading the rule files on every load, and the check.
#include "safesearchlist.h"

#include <stdlib.h>
#include <string.h>

#include "category.h"
#include "config.h"
#include "listlookup.h"
#include "listmanager.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urllist.h"

namespace {

// Read at start-up only; shown by the dump (the rules are always read from the list directory).
struct safesearchlist_settings {
    char *safesearchlist_filename = nullptr;  // default SAFESEARCHLIST_DEFAULT_FILENAME
};

safesearchlist_settings safesearchlist_config;
time_t safesearchlist_mod_time = 0;
time_t safesearchlist_load_time = 0;

int safesearchlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "safesearchlist", "Safesearch URL List: Failed to compile regular expression");
}

void safesearchlist_terminate(QuorvexPolicy *policy)
{
    urllist_terminate(static_cast<URLLIST *>(policy->g_safesearchlist));
    policy->g_safesearchlist = nullptr;
}

int safesearchlist_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Safesearch List Loading\n");
    safesearchlist_terminate(policy);
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    if (!list) {
        qxlog_send(QXLOG_MESSAGE, "Safesearch List Load Failed On Init\n");
        return 1;
    }
    policy->g_safesearchlist = list;
    time_t newest = 0;
    if (listmanager_load_files(list, "safesearchlist", safesearchlist_filter, &newest, 1, 0) != 0) {
        safesearchlist_terminate(policy);
        qxlog_send(QXLOG_ERROR, "Safesearch list failed to load\n");
        return 1;
    }
    safesearchlist_mod_time = newest;
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "Safesearch List file last modified at %s\n", calendar_time(buf, newest));
    qxlog_send(QXLOG_MESSAGE, "Safesearch List Loaded %d of %d Rules\n", list->loaded_count, list->total_count);
    g_stats_qxd.temp_load_vars.qxdSafeSearchCountValid = list->loaded_count;
    g_stats_qxd.temp_load_vars.qxdSafeSearchCountInValid = list->total_count - list->loaded_count;
    safesearchlist_load_time = current_time.load();
    qxlog_send(QXLOG_MESSAGE, "Safesearch List loaded at %s\n", calendar_time(buf, safesearchlist_load_time));
    stats_listfiles_add("safesearchlist", safesearchlist_load_time);
    return 0;
}

// Steps shared by the check and its twin: the new URL (heap) of a rewrite, or none.
char *safesearchlist_rewrite(policy_request *request, QuorvexPolicy *policy, char **detail)
{
    URLLIST *list = policy ? static_cast<URLLIST *>(policy->g_safesearchlist) : nullptr;
    if (!list || !request->policy_cats || !request->exploded_url || !request->request_url ||
        category_has_number(request->policy_cats, SAFESEARCHLIST_CATEGORY) != CATEGORY_PRESENT)
        return nullptr;
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = detail ? urllist_lookup_diag(list, request->exploded_url, &data, detail)
                    : urllist_lookup_data(list, request->exploded_url, &data);
    if (rc != 0 || !data)
        return nullptr;
    char *newurl = nullptr;
    if (urllist_action_process_action(data, nullptr, request->request_url, &newurl, nullptr) !=
            URLLIST_ACTION_RESULT_NEWTEXT ||
        !newurl)
        return nullptr;
    // A rewrite that gives the same URL would redirect the browser to itself for ever.
    if (strcmp(newurl, request->request_url) == 0) {
        free(newurl);
        return nullptr;
    }
    category_add_number(request->log_cats, SAFESEARCHLIST_CATEGORY);
    return newurl;
}

}  // namespace

int32_t safesearchlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        if (listlookup_filename_setting(config, "safesearchlist_filename", SAFESEARCHLIST_DEFAULT_FILENAME,
                                        "safesearchlist", QXLOG_MESSAGE,
                                        &safesearchlist_config.safesearchlist_filename) != 0)
            return 1;
    }
    if (!policy)
        return 0;
    return safesearchlist_load(policy);
}

char *safesearchlist_config_dump(configuration *, QuorvexPolicy *)
{
    const char *name = safesearchlist_config.safesearchlist_filename;
    return listlookup_filename_dump("safesearchlist_filename", name ? name : "");
}

void safesearchlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy)
        safesearchlist_terminate(policy);
    if (onshutdown) {
        free(safesearchlist_config.safesearchlist_filename);
        safesearchlist_config.safesearchlist_filename = nullptr;
    }
}

int safesearchlist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    // Most policies have no list: nothing to rewrite with.
    if (policy == nullptr || policy->g_safesearchlist == nullptr)
        return POLICY_REQUEST_CONTINUE;
    char *newurl = safesearchlist_rewrite(request, policy, nullptr);
    if (!newurl)
        return POLICY_REQUEST_CONTINUE;
    int ret = policy_current_calls()->policy_response_formulate(request, policy, POLICY_REQUEST_DENY, newurl);
    free(newurl);
    return ret;
}

int safesearchlist_checkurl_diag(policy_request *request, QuorvexPolicy *policy, char **detail)
{
    char *text = nullptr;
    char *newurl = safesearchlist_rewrite(request, policy, &text);
    if (!newurl) {
        free(text);
        return POLICY_REQUEST_CONTINUE;
    }
    if (detail)
        *detail = text;
    else
        free(text);
    free(request->rewritten_url);
    request->rewritten_url = newurl;
    return POLICY_REQUEST_DENY;
}

// Module "suggestlist": loading through the list manager, and the category lookup.
#include "suggestlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "file_buffer.h"
#include "listlookup.h"
#include "listmanager.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "rdns_prepopulate.h"
#include "stats_qxd.h"
#include "traceurl.h"

namespace {

// Read on every load.
struct suggestlist_settings {
    rdns_prepopulate_type suggestlist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;
};

suggestlist_settings suggestlist_config;

// List files into the URL list, without a line hint.
constexpr int suggestlist_filehint = URLLIST_FOR_URL << 8;

int suggestlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "suggestlist", "Suggest List: Failed to compile regular expression");
}

int suggestlist_load(QuorvexPolicy *policy)
{
    URLLIST *lists[URLLIST_LISTS_NUM] = {};
    if (listmanager_load(policy, lists, URLLIST_LISTS_NUM, "Suggest", "suggestlist", "suggestlist", suggestlist_filter,
                         rdns_prepopulate_get_function(suggestlist_config.suggestlist_rdns_prepopulate),
                         rdns_prepopulate_get_function_data(), suggestlist_filehint, "C", nullptr) < 0)
        return 1;
    int loaded = 0;
    int total = 0;
    listlookup_set_finish(lists, policy->SuggestList, &g_stats_qxd.temp_load_vars.suggest, &loaded, &total);
    g_stats_qxd.temp_load_vars.qxdSuggestURLCountValid = loaded;
    char *path = nullptr;
    if (asprintf(&path, "%s/%s.dat", listmanager_directory(), "suggestlist") < 0) {
        qxlog_send(QXLOG_MESSAGE, "Suggest URL List failed to allocate memory.");
        return 1;
    }
    struct stat st;
    int rc = file_stat(path, &st);
    free(path);
    if (rc != 0) {
        qxlog_send(QXLOG_MESSAGE, "Suggest URL List Failed to retrieve modified stats.");
        return 1;
    }
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "Suggest URL List last modified at %s\n", calendar_time(buf, st.st_mtime));
    time_t now = current_time.load();
    qxlog_send(QXLOG_MESSAGE, "Suggest URL List loaded at %s\n", calendar_time(buf, now));
    stats_listfiles_add("suggestlist", now);
    return 0;
}

}  // namespace

int32_t suggestlist_config_initialize(int32_t, configuration *config, QuorvexPolicy *policy, void *)
{
    if (rdns_prepopulate_type_get(config, "suggestlist_rdns_prepopulate",
                                  &suggestlist_config.suggestlist_rdns_prepopulate))
        return 1;
    if (policy == nullptr)
        return 0;
    return suggestlist_load(policy);
}

char *suggestlist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("suggestlist_rdns_prepopulate", suggestlist_config.suggestlist_rdns_prepopulate,
                                      nullptr);
}

void suggestlist_config_terminate(int32_t, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        listlookup_slots_free(policy->SuggestList);
}

int suggestlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return listlookup_category_slots(policy != nullptr ? policy->SuggestList : nullptr, request, URL_TTL_CATEGORY_LIST,
                                     0);
}

int suggestlist_lookup_diag(policy_request *request, QuorvexPolicy *policy)
{
    return listlookup_category_slots(policy != nullptr ? policy->SuggestList : nullptr, request, URL_TTL_CATEGORY_LIST,
                                     TRACE_SUGGESTLIST);
}

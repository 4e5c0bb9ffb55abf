// Module "systemlist": loading through the list manager, and the check.
#include "systemlist.h"

#include "category.h"
#include "listlookup.h"
#include "listmanager.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "stats_qxd.h"
#include "traceurl.h"

namespace {

// Read on every load.
rdns_prepopulate_type systemlist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;

// List files into the URL list, without a line hint.
constexpr int systemlist_filehint = URLLIST_FOR_URL << 8;

int systemlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "systemlist", "System List: Failed to compile regular expression");
}

int systemlist_load(QuorvexPolicy *policy)
{
    URLLIST *lists[URLLIST_LISTS_NUM] = {};
    if (listmanager_load(policy, lists, URLLIST_LISTS_NUM, "System", "system", "systemlist", systemlist_filter,
                         rdns_prepopulate_get_function(systemlist_rdns_prepopulate),
                         rdns_prepopulate_get_function_data(), systemlist_filehint, nullptr, nullptr) < 0)
        return 1;
    int loaded = 0;
    int total = 0;
    listlookup_set_finish(lists, policy->SystemList, &g_stats_qxd.temp_load_vars.system, &loaded, &total);
    g_stats_qxd.temp_load_vars.qxdSystemListURLCountValid = loaded;
    g_stats_qxd.temp_load_vars.qxdSystemListURLCountInValid = total - loaded;
    return 0;
}

}  // namespace

int32_t systemlist_config_initialize(int32_t, configuration *config, QuorvexPolicy *policy, void *)
{
    if (rdns_prepopulate_type_get(config, "systemlist_rdns_prepopulate", &systemlist_rdns_prepopulate))
        return 1;
    if (policy == nullptr)
        return 0;
    return systemlist_load(policy);
}

char *systemlist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("systemlist_rdns_prepopulate", systemlist_rdns_prepopulate, nullptr);
}

void systemlist_config_terminate(int32_t, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        listlookup_slots_free(policy->SystemList);
}

int systemlist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (policy == nullptr)
        return POLICY_REQUEST_CONTINUE;
    if (listlookup_set_empty(policy->SystemList))
        return POLICY_REQUEST_CONTINUE;
    URLLIST *lists[URLLIST_LISTS_NUM];
    listlookup_set_get(policy->SystemList, lists);
    return listlookup_checkurl(lists, request, policy, CAT_SYSTEM_LIST, TRACE_SYSTEMLIST, 0, 1);
}

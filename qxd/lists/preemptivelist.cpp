// Module "preemptivelist": a hit adds its categories and lets the lookup go on to the category
// service; the master list is then not consulted.
#include "preemptivelist.h"

#include "listlookup.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

struct preemptivelist_settings {
    rdns_prepopulate_type preemptivelist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;
};

preemptivelist_settings preemptivelist_config;
sharedlist preemptivelist_shared;

int preemptivelist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "preemptivelist",
                                   "Preemptivelist: Failed to compile regular expression");
}

const sharedlist_module preemptivelist_module = {
    "preemptivelist",
    "preemptivelist",
    preemptivelist_filter,
    0,
    URLLIST_FILE_HINT_ONLY_CATEGORY,
    0,
    "Preemptive List Loading\n",
    "Preemptive list Failed: URL List Failed on Init\n",
    "Preemptive List file last modified at %s\n",
    "Preemptive List Loaded %d of %d URLs\n",
    "Preemptive List loaded at %s\n",
    &StatsLoadVars::qxdPreemptiveCountValid,
};

}  // namespace

int32_t preemptivelist_config_initialize(int32_t, configuration *config, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    if (rdns_prepopulate_type_get(config, "preemptivelist_rdns_prepopulate",
                                  &preemptivelist_config.preemptivelist_rdns_prepopulate))
        return 1;
    return sharedlist_load(&preemptivelist_shared, &preemptivelist_module, &policy->PreemptiveList,
                           masterlist_reload_get(), nullptr,
                           rdns_prepopulate_get_function(preemptivelist_config.preemptivelist_rdns_prepopulate));
}

char *preemptivelist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("preemptivelist_rdns_prepopulate",
                                      preemptivelist_config.preemptivelist_rdns_prepopulate, nullptr);
}

void preemptivelist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&preemptivelist_shared, &policy->PreemptiveList);
    if (onshutdown)
        sharedlist_shutdown(&preemptivelist_shared);
}

int preemptivelist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return preemptivelist_lookup_diag(request, policy, nullptr);
}

int preemptivelist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr)
        return 1;
    return sharedlist_lookup_category(static_cast<URLLIST *>(policy->PreemptiveList), request->exploded_url, request,
                                      URL_TTL_PREEMPTIVE_LIST, entry);
}

int preeemptivelist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->PreemptiveList);
}

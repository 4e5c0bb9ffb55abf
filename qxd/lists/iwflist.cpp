// Module "iwflist": loading through the shared file lists, and its request operation.
#include "iwflist.h"


#include "listlookup.h"
#include "policy_neighbours.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

sharedlist iwflist_shared;

int iwflist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "iwflist", "IWF List: Failed to compile regular expression");
}

const sharedlist_module iwflist_module = {
    "iwflist",
    "iwflist",
    iwflist_filter,
    1,
    URLLIST_FILE_HINT_ALL_DENY,
    1,
    nullptr,
    "IWF List Failed: URL List Failed on Init\n",
    nullptr,
    "IWF List Loaded %d of %d URLs\n",
    nullptr,
    &StatsLoadVars::qxdIWFURLCountValid,
};

}  // namespace

int32_t iwflist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    // The published list has no character set: a host in UTF-8 is converted as request hosts
    // are, or it could never match; ASCII entries stay as written.
    if (sharedlist_load(&iwflist_shared, &iwflist_module, &policy->IWFList, masterlist_reload_get(), "UTF-8",
                        nullptr) != 0)
        return 1;
    return 0;
}

char *iwflist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void iwflist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&iwflist_shared, &policy->IWFList);
    if (onshutdown)
        sharedlist_shutdown(&iwflist_shared);
}

int iwflist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (request == nullptr || policy == nullptr || policy->IWFList == nullptr || request->exploded_url == nullptr)
        return POLICY_REQUEST_CONTINUE;
    // Whatever the entry's action, a listed URL is denied.
    return urllist_lookup_data(static_cast<URLLIST *>(policy->IWFList), request->exploded_url, nullptr) == 0
               ? POLICY_REQUEST_DENY
               : POLICY_REQUEST_CONTINUE;
}

int iwflist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->IWFList);
}

// Module "clfdlist": loading through the shared file lists, and its request operation.
#include "clfdlist.h"


#include "listlookup.h"
#include "policy_neighbours.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

sharedlist clfdlist_shared;

int clfdlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "cleanfeedlist", "Cleanfeed List: Failed to compile regular expression");
}

const sharedlist_module clfdlist_module = {
    "cleanfeedlist",
    "cleanfeedlist",
    clfdlist_filter,
    1,
    URLLIST_FILE_HINT_ALL_DENY,
    1,
    nullptr,
    "Cleanfeed List Failed: URL List Failed on Init\n",
    nullptr,
    "Cleanfeed List Loaded %d of %d URLs\n",
    nullptr,
    &StatsLoadVars::qxdCleanfeedURLCountValid,
};

}  // namespace

int32_t clfdlist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    // The published list has no character set: a host in UTF-8 is converted as request hosts
    // are, or it could never match; ASCII entries stay as written.
    if (sharedlist_load(&clfdlist_shared, &clfdlist_module, &policy->CleanfeedList, masterlist_reload_get(), "UTF-8",
                        nullptr) != 0)
        return 1;
    return 0;
}

char *clfdlist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void clfdlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&clfdlist_shared, &policy->CleanfeedList);
    if (onshutdown)
        sharedlist_shutdown(&clfdlist_shared);
}

int clfdlist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (request == nullptr || policy == nullptr || policy->CleanfeedList == nullptr || request->exploded_url == nullptr)
        return POLICY_REQUEST_CONTINUE;
    // Whatever the entry's action, a listed URL is denied.
    return urllist_lookup_data(static_cast<URLLIST *>(policy->CleanfeedList), request->exploded_url, nullptr) == 0
               ? POLICY_REQUEST_DENY
               : POLICY_REQUEST_CONTINUE;
}

int clfdlist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->CleanfeedList);
}

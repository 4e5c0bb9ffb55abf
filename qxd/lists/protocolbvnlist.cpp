// Module "protocolbvnlist": loading through the shared file lists, and its request operation.
#include "protocolbvnlist.h"

#include <stdlib.h>
#include "listlookup.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

sharedlist protocolbvnlist_shared;

int protocolbvnlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "protocolbvnlist", "Protocol BVN List: Failed to compile regular expression");
}

const sharedlist_module protocolbvnlist_module = {
    "protocolbvnlist",
    "protocolbvnlist",
    protocolbvnlist_filter,
    0,
    URLLIST_FILE_HINT_ONLY_CATEGORY,
    0,
    "Protocol BVN List Loading\n",
    "Protocol BVN List Failed: URL List Failed on Init\n",
    "Protocol BVN List file last modified at %s\n",
    "Protocol BVN List Loaded %d of %d URLs\n",
    "Protocol BVN List loaded at %s\n",
    &StatsLoadVars::qxdProtocolBVNURLCountValid,
};

}  // namespace

int32_t protocolbvnlist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    if (sharedlist_load(&protocolbvnlist_shared, &protocolbvnlist_module, &policy->ProtocolBVNList, masterlist_reload_get(), nullptr,
                        nullptr) != 0)
        return 1;
    return 0;
}

char *protocolbvnlist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void protocolbvnlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&protocolbvnlist_shared, &policy->ProtocolBVNList);
    if (onshutdown)
        sharedlist_shutdown(&protocolbvnlist_shared);
}

int protocolbvnlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return protocolbvnlist_lookup_diag(request, policy, nullptr);
}

int protocolbvnlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr)
        return 1;
    return sharedlist_lookup_category(static_cast<URLLIST *>(policy->ProtocolBVNList), request->exploded_url, request, 0, entry);
}

int protocolbvnlist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->ProtocolBVNList);
}

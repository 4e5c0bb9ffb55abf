// Module "protocollist": loading through the shared file lists, and its request operation.
#include "protocollist.h"

#include <stdlib.h>
#include "listlookup.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

sharedlist protocollist_shared;

int protocollist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "protocollist", "Protocol List: Failed to compile regular expression");
}

const sharedlist_module protocollist_module = {
    "protocollist",
    "protocollist",
    protocollist_filter,
    0,
    URLLIST_FILE_HINT_ONLY_CATEGORY,
    0,
    "Protocol List Loading\n",
    "Protocol List Failed: URL List Failed on Init\n",
    "Protocol List last modified at %s\n",
    "Protocol List Loaded %d of %d URLs\n",
    "Protocol List loaded at %s\n",
    &StatsLoadVars::qxdProtocolURLCountValid,
};

}  // namespace

int32_t protocollist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    if (sharedlist_load(&protocollist_shared, &protocollist_module, &policy->ProtocolList, masterlist_reload_get(), nullptr,
                        nullptr) != 0)
        return 1;
    return 0;
}

char *protocollist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void protocollist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&protocollist_shared, &policy->ProtocolList);
    if (onshutdown)
        sharedlist_shutdown(&protocollist_shared);
}

int protocollist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return protocollist_lookup_diag(request, policy, nullptr);
}

int protocollist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr)
        return 1;
    return sharedlist_lookup_category(static_cast<URLLIST *>(policy->ProtocolList), request->exploded_url, request, 0, entry);
}

// Module "geoiplist": loading through the shared file lists, and its request operation.
#include "geoiplist.h"

#include <stdlib.h>
#include "listlookup.h"
#include "lookup_lists.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"

namespace {

sharedlist geoiplist_shared;

int geoiplist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "geoiplist", "GeoIP List: Failed to compile regular expression");
}

const sharedlist_module geoiplist_module = {
    "geoiplist",
    "geoiplist",
    geoiplist_filter,
    1,
    URLLIST_FILE_HINT_ONLY_CATEGORY,
    0,
    "GeoIP List Loading\n",
    "GeoIP List Failed: URL List Failed on Init\n",
    "GeoIP List last modified at %s\n",
    "GeoIP List Loaded %d of %d URLs\n",
    "GeoIP List Loaded at %s\n",
    &StatsLoadVars::qxdGeoIPURLCountValid,
};

}  // namespace

int32_t geoiplist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    if (sharedlist_load(&geoiplist_shared, &geoiplist_module, &policy->GeoIPList, masterlist_reload_get(), nullptr,
                        nullptr) != 0)
        return 1;
    return 0;
}

char *geoiplist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void geoiplist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&geoiplist_shared, &policy->GeoIPList);
    if (onshutdown)
        sharedlist_shutdown(&geoiplist_shared);
}

int geoiplist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return geoiplist_lookup_diag(request, policy, nullptr);
}

int geoiplist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr || policy->GeoIPList == nullptr)
        return 1;
    if (request->protocol_url != nullptr && request->protocol_url[0] != '\0' && request->exploded_proto_url == nullptr)
        request->exploded_proto_url = urllist_explode_charset(request->protocol_url, nullptr, 0, 0, nullptr);
    // Host names are not resolved: a request URL counts only when its host is an address.
    URLLIST_EXPLODED_URL *target = nullptr;
    if (request->exploded_proto_url != nullptr && !request->exploded_proto_url->isPrivateIP)
        target = request->exploded_proto_url;
    else if (request->exploded_url != nullptr && request->exploded_url->isIP && !request->exploded_url->isPrivateIP)
        target = request->exploded_url;
    if (target == nullptr)
        return 1;
    return sharedlist_lookup_category(static_cast<URLLIST *>(policy->GeoIPList), target, request, 0, entry);
}

int geoiplist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->GeoIPList);
}

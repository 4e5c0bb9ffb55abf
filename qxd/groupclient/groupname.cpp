// Group-client module "groupname": the group, and optionally the group policy, that the
// front-end named in the request. Keeps no table.
#include "groupname.h"

#include "group.h"
#include "groupclient_client.h"
#include "grouppolicy.h"
#include "timesegment.h"

// Picks the group that the request names, and within it the policy that the request names, if
// there is one. The lookup works on the request and the policy alone, so the module has no
// settings or table data to free and its other operations are nearly empty.
groupclient_module *groupname_module_init(void)
{
    return groupclient_module_init("groupname", groupname_config_initialize, nullptr, groupname_config_dump,
                                   groupname_config_terminate, nullptr, groupname_lookup);
}

int groupname_config_initialize(groupclient_module *module, int, configuration *, QuorvexPolicy *, void *)
{
    return groupclient_module_server_load(module) != 0 ? 1 : 0;
}

char *groupname_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void groupname_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

// Replies without a client record, passing the request's own user name. An unknown or missing
// group gives GROUPCLIENT_CONTINUE.
int groupname_lookup(groupclient_module *, policy_request *request, QuorvexPolicy *policy)
{
    POLICY_GP *group =
        request->request_groupName != nullptr ? group_lookup_groupname(request->request_groupName, policy) : nullptr;
    if (group == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    POLICY_TP *grouppolicy = request->request_policyName != nullptr
                                 ? grouppolicy_lookup_group_policyname(group, request->request_policyName)
                                 : nullptr;
    // A policy name that is missing or not found in the group falls back to the group's active
    // policy, which must first be brought up to date.
    if (grouppolicy == nullptr) {
        timesegment_inline_update_group(group);
        grouppolicy = group->active_grouppolicy.load(std::memory_order_acquire);
    }
    if (grouppolicy == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    return GROUPCLIENT_RETURN_SET_NOCLIENT(request, group, grouppolicy, request->request_username, GROUPCLIENT_ALLOW);
}

// Group-client module "dbclientnamegrouprestrict": client names limited to the group's addresses.
#include "dbclientnamegrouprestrict.h"

#include "dbclientname.h"
#include "groupclient_client.h"
#include "iplist.h"

groupclient_module *dbclientnamegrouprestrict_module_init(void)
{
    return dbclientname_wrapper_init(DBCLIENTNAMEGROUPRESTRICT_MODULE_NAME, dbclientnamegrouprestrict_lookup);
}

int dbclientnamegrouprestrict_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    auto *inner = static_cast<groupclient_module *>(groupclient_module_privatedata_get(module));
    if (!inner)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    int rc = dbclientname_lookup(inner, request, policy);
    if (rc != GROUPCLIENT_ALLOW)
        return rc;
    POLICY_GP *group = request->group;
    if (!group || !group->groupRestrictions)
        return GROUPCLIENT_ALLOW;
    if (iplist_find(group->groupRestrictions, &request->request_ipaddr) == 0)
        return GROUPCLIENT_ALLOW;
    // The user name and categories the found action wrote stay: the request is logged as the
    // client's, refused as not identified.
    return GROUPCLIENT_RETURN(request, GROUPCLIENT_DENY);
}

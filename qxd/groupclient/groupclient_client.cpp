// The group-client client record: creation from a table row's texts, validity at lookup time,
// re-linking to a later policy generation, and the found actions written into a request.
#include "groupclient_client.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "group.h"
#include "iplist.h"
#include "qxlog.h"
#include "qxtime.h"
#include "timesegment.h"

groupclient *groupclient_module_groupclient_init(POLICY_GP *group, const qx_ipaddr *ip, const qx_ipaddr *mask,
                                                 const char *username, const char *cats, const char *password,
                                                 time_t ttl, const char *defaultdeny, long clientid,
                                                 int enable_ext_stats)
{
    if (username != nullptr && groupclient_module_groupclient_validate_username(username) != 0)
        return nullptr;
    if (username != nullptr && strlen(username) > GROUPCLIENT_MAX_USER_LENGTH) {
        qxlog_send(QXLOG_ERROR, "groupclient_module: Failed to create client: name '%s' exceed %d characters\n",
                   username, GROUPCLIENT_MAX_USER_LENGTH);
        return nullptr;
    }
    groupclient *client = new (std::nothrow) groupclient();
    if (client == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    qxnet_defaultip(&client->ip);
    qxnet_defaultip(&client->subnet);
    if (ip != nullptr && !qxnet_isdefaultip(ip)) {
        client->ip = *ip;
        if (mask != nullptr)
            client->subnet = *mask;
        else
            qxnet_singleip_subnet(ip, &client->subnet);
    }
    client->catList = category_new();
    client->ttl = ttl;
    client->group.store(group, std::memory_order_relaxed);
    client->clientid = clientid;
    client->enable_ext_stats = enable_ext_stats;
    client->username = strdup(username != nullptr && username[0] != '\0' ? username : GROUPCLIENT_NO_USER);
    if (client->catList == nullptr || client->username == nullptr) {
        qxlog_memory_error();
        groupclient_module_groupclient_free(client);
        return nullptr;
    }
    if (cats != nullptr && cats[0] != '\0')
        category_atob(client->catList, cats);
    client->defaultDeny = defaultdeny != nullptr ? static_cast<char>(strtol(defaultdeny, nullptr, 10)) : 2;
    if (password != nullptr && password[0] != '\0') {
        client->qxclient_password = strdup(password);
        if (client->qxclient_password == nullptr) {
            qxlog_memory_error();
            groupclient_module_groupclient_free(client);
            return nullptr;
        }
    }
    client->groupname = strdup(group != nullptr && group->groupname != nullptr ? group->groupname : "");
    if (client->groupname == nullptr) {
        qxlog_memory_error();
        groupclient_module_groupclient_free(client);
        return nullptr;
    }
    memset(&client->loadid, 0, sizeof client->loadid);
    return client;
}

void groupclient_module_groupclient_free(groupclient *client)
{
    if (client == nullptr)
        return;
    free(client->username);
    category_free(client->catList);
    free(client->qxclient_password);
    free(client->groupname);
    delete client;
}

int groupclient_module_groupclient_check_ttl(groupclient *client)
{
    if (client == nullptr)
        return 0;
    if (client->ttl != 0 && current_time.load() >= client->ttl)
        return 0;
    POLICY_GP *group = client->group.load(std::memory_order_acquire);
    if (group == nullptr)
        return 0;
    timesegment_inline_update_group(group);
    return group->active_grouppolicy.load(std::memory_order_acquire) != nullptr ? 1 : 0;
}

int groupclient_module_groupclient_iplist_match_func(patricia_node_t *node)
{
    return node != nullptr && groupclient_module_groupclient_check_ttl(static_cast<groupclient *>(node->data)) ? 1
                                                                                                                 : 0;
}

int groupclient_module_groupclient_relink(groupclient *client, QuorvexPolicy *policy)
{
    std::lock_guard<std::mutex> hold(client->link_lock);
    if (qxpolicy_loadid_cmp(&client->loadid, &policy->loadid) != 0) {
        client->group.store(group_lookup_groupname(client->groupname, policy), std::memory_order_release);
        client->loadid = policy->loadid;
    }
    return client->group.load(std::memory_order_acquire) == nullptr ? 1 : 0;
}

int groupclient_module_groupclient_validate_relink(groupclient *client)
{
    return client == nullptr || client->group.load(std::memory_order_acquire) == nullptr ? 1 : 0;
}

int groupclient_return_set(policy_request *request, groupclient *client, POLICY_TP *grouppolicy)
{
    if (client->username != nullptr && request->log_username != nullptr && strcmp(request->log_username, "-") == 0) {
        request->log_username = client->username;
        request->clientid = client->clientid;
        request->client_enable_ext_stats = client->enable_ext_stats;
    }
    request->grouppolicy = grouppolicy;
    request->group = client->group.load(std::memory_order_acquire);
    if (grouppolicy->cat != nullptr)
        category_combine(request->policy_cats, grouppolicy->cat);
    if ((grouppolicy->defaultDeny & client->defaultDeny) != 0)
        category_combine(request->policy_cats, client->catList);
    else
        category_reset(request->policy_cats, client->catList);
    return GROUPCLIENT_ALLOW;
}

int groupclient_return_set_noclient(policy_request *request, POLICY_GP *group, POLICY_TP *grouppolicy,
                                    const char *username, int code)
{
    if (username != nullptr && request->log_username != nullptr && strcmp(request->log_username, "-") == 0)
        request->log_username = username;
    request->grouppolicy = grouppolicy;
    request->group = group;
    if (grouppolicy != nullptr && grouppolicy->cat != nullptr)
        category_combine(request->policy_cats, grouppolicy->cat);
    return code;
}

int groupclient_return(policy_request *request, int code)
{
    request->group = nullptr;
    request->grouppolicy = nullptr;
    return code;
}

const char *groupclient_iplist_add_reason(int rc, const char *exists)
{
    switch (rc) {
    case IPLIST_ERR_EXIST:
        return exists;
    case IPLIST_ERR_TREE:
        return "Tree internal error";
    default:
        return "Unknown iplist error";
    }
}

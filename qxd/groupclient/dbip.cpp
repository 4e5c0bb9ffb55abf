// Group-client module "dbip": clients by single address.
#include "dbip.h"

#include <stdlib.h>

#include "group.h"
#include "groupclient_client.h"
#include "groupclient_tables.h"
#include "iplist.h"
#include "qxlog.h"

namespace {

void dbip_client_free(void *client)
{
    groupclient_module_groupclient_free(static_cast<groupclient *>(client));
}

void dbip_table_free(void *table)
{
    iplist_terminate(static_cast<iphead *>(table));
}

int dbip_full_length(const qx_ipaddr *ip)
{
    return ip->family == AF_INET ? 32 : 128;
}

const groupclient_table_load_spec dbip_load_spec = {"dbip", DBIP_API, dbip_load_callback};

}  // namespace

groupclient_module *dbip_module_init(void)
{
    return groupclient_module_init(DBIP_MODULE_NAME, dbip_config_initialize, dbip_config_update, dbip_config_dump,
                                   dbip_config_terminate, dbip_table_free, dbip_lookup);
}

int dbip_config_initialize(groupclient_module *module, int, configuration *, QuorvexPolicy *policy, void *)
{
    if (groupclient_module_server_load(module) != 0)
        return 1;
    return dbip_load(module, policy, 0) != 0 ? 1 : 0;
}

int dbip_config_update(groupclient_module *module, QuorvexPolicy *policy, void *)
{
    return dbip_load(module, policy, 1) != 0 ? 1 : 0;
}

char *dbip_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void dbip_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

int dbip_load(groupclient_module *module, QuorvexPolicy *policy, int incremental)
{
    dbip_load_callback_data data{};
    return groupclient_module_table_load(&dbip_load_spec, module, policy, incremental, &data);
}

int dbip_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<dbip_load_callback_data *>(data);
    load->total_count++;
    const char *clientid = groupclient_table_field(count, fields, 0);
    const char *groupid = groupclient_table_field(count, fields, 1);
    const char *address = groupclient_table_field(count, fields, 2);
    const char *username = groupclient_table_field(count, fields, 3);
    const char *categories = groupclient_table_field(count, fields, 4);
    const char *defaultdeny = groupclient_table_field(count, fields, 5);
    if (!clientid || !groupid || !address || !username || !categories || !defaultdeny) {
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add clientid %s required information missing\n",
                   clientid ? clientid : "");
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load->policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, could not find group.\n", username, address,
                   groupid);
        return 0;
    }
    if (groupclient_table_username_check(username) != 0) {
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, username is invalid.\n", username, address,
                   groupid);
        return 0;
    }
    qx_ipaddr ip;
    if (qxnet_aton(address, &ip) != 0) {
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, invalid IP address.\n", username, address,
                   groupid);
        return 0;
    }
    groupclient_table_optional optional;
    groupclient_table_optional_read(count, fields, 6, 7, 8, &optional);
    groupclient_load_note_row_time(load, optional.load_time);
    void **slot = groupclient_module_find_server_data_byusername(load->module, username);
    auto *table = static_cast<iphead *>(*slot);
    if (!table) {
        table = iplist_init(dbip_client_free, nullptr);
        if (!table) {
            qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, could not create lookup structure.\n",
                       username, address, groupid);
            return 1;
        }
        *slot = table;
    } else if (load->incremental) {
        qx_ipaddr key = ip;
        if (iplist_delete_cidr(table, &key, dbip_full_length(&ip)) == 0)
            load->replaced_count++;
    }
    qx_ipaddr mask;
    qxnet_singleip_subnet(&ip, &mask);
    groupclient *client = groupclient_module_groupclient_init(group, &ip, &mask, username, categories, nullptr,
                                                              optional.expiry, defaultdeny,
                                                              strtol(clientid, nullptr, 10), optional.ext_stats);
    if (!client) {
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, could not create client.\n", username,
                   address, groupid);
        return 1;
    }
    qx_ipaddr key = ip;
    int rc = iplist_add_cidr(table, &key, dbip_full_length(&ip), client);
    if (rc != IPLIST_SUCCESS) {
        groupclient_module_groupclient_free(client);
        qxlog_send(QXLOG_ERROR, "DBIP: Failed to add (%s:%s) to group %s, could not add client to lookup structure: %s\n",
                   username, address, groupid, groupclient_iplist_add_reason(rc, "IP address already exists"));
        return 0;
    }
    groupclient_load_count_stored(load, client, 0);
    return 0;
}

int dbip_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *)
{
    void **slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    auto *table = slot ? static_cast<iphead *>(*slot) : nullptr;
    if (!table)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    auto *client = static_cast<groupclient *>(iplist_find_data(table, &request->request_ipaddr));
    if (!client || groupclient_module_groupclient_check_ttl(client) != 1)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    // check_ttl brought the group's time segments up to date.
    POLICY_GP *group = client->group.load();
    POLICY_TP *policy = group ? group->active_grouppolicy.load() : nullptr;
    if (!policy)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    return GROUPCLIENT_RETURN_SET(request, client, policy, GROUPCLIENT_ALLOW);
}

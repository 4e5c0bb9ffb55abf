// Group-client module "dbclientname": clients by client name, and the wrapper both variants use.
#include "dbclientname.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string_view>

#include "group.h"
#include "groupclient_tables.h"
#include "qxlog.h"

namespace {

const groupclient_table_load_spec dbclientname_load_spec = {"dbclientname", DBCLIENTNAME_API,
                                                            dbclientname_load_callback};

groupclient_module *dbclientname_private(groupclient_module *wrapper)
{
    return static_cast<groupclient_module *>(groupclient_module_privatedata_get(wrapper));
}

void dbclientname_private_free(void *instance)
{
    groupclient_module_free(static_cast<groupclient_module *>(instance));
}

int dbclientname_wrapper_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                           QuorvexPolicy *policy, void *db)
{
    groupclient_module *inner = dbclientname_private(module);
    if (!inner || inner->config_initialize(inner, onstartup, config, policy, db) != 0)
        return 1;
    return 0;
}

int dbclientname_wrapper_config_update(groupclient_module *module, QuorvexPolicy *policy, void *db)
{
    groupclient_module *inner = dbclientname_private(module);
    if (!inner)
        return 1;
    if (!inner->config_update)
        return 0;
    return inner->config_update(inner, policy, db) != 0 ? 1 : 0;
}

char *dbclientname_wrapper_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void dbclientname_wrapper_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

}  // namespace

groupclient_module *dbclientname_module_init(void)
{
    return groupclient_module_init(DBCLIENTNAME_MODULE_NAME, dbclientname_config_initialize,
                                   dbclientname_config_update, dbclientname_config_dump,
                                   dbclientname_config_terminate, dbclientname_adt_destroy, dbclientname_lookup);
}

groupclient_module *dbclientname_wrapper_init(const char *name, groupclient_lookup_func lookup)
{
    groupclient_module *inner = dbclientname_module_init();
    if (!inner)
        return nullptr;
    groupclient_module *wrapper = groupclient_module_init(
        name, dbclientname_wrapper_config_initialize, dbclientname_wrapper_config_update,
        dbclientname_wrapper_config_dump, dbclientname_wrapper_config_terminate, nullptr, lookup);
    if (!wrapper) {
        groupclient_module_free(inner);
        return nullptr;
    }
    if (groupclient_module_privatedata_set(wrapper, inner, dbclientname_private_free) != 0) {
        groupclient_module_free(wrapper);
        groupclient_module_free(inner);
        return nullptr;
    }
    return wrapper;
}

int dbclientname_config_initialize(groupclient_module *module, int, configuration *, QuorvexPolicy *policy, void *)
{
    if (groupclient_module_server_load(module) != 0)
        return 1;
    return dbclientname_load(module, policy, 0) != 0 ? 1 : 0;
}

int dbclientname_config_update(groupclient_module *module, QuorvexPolicy *policy, void *)
{
    return dbclientname_load(module, policy, 1) != 0 ? 1 : 0;
}

char *dbclientname_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void dbclientname_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

int dbclientname_load(groupclient_module *module, QuorvexPolicy *policy, int incremental)
{
    dbclientname_load_callback_data data{};
    return groupclient_module_table_load(&dbclientname_load_spec, module, policy, incremental, &data);
}

// ---- The name table ----

dbclientname_adt *dbclientname_adt_create(void)
{
    return new (std::nothrow) dbclientname_adt();
}

void dbclientname_adt_destroy(void *table)
{
    auto *map = static_cast<dbclientname_adt *>(table);
    if (!map)
        return;
    for (auto &[name, client] : map->clients)
        groupclient_module_groupclient_free(client);
    delete map;
}

int dbclientname_adt_insert(dbclientname_adt *map, groupclient *client)
{
    if (!map || !client || !client->username)
        return 1;
    try {
        auto [it, inserted] = map->clients.try_emplace(client->username, client);
        if (!inserted && it->second != client) {
            groupclient_module_groupclient_free(it->second);
            it->second = client;
        }
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

int dbclientname_adt_delete(dbclientname_adt *map, const char *name)
{
    if (!map || !name)
        return 1;
    auto it = map->clients.find(std::string_view(name));
    if (it == map->clients.end())
        return 1;
    groupclient_module_groupclient_free(it->second);
    map->clients.erase(it);
    return 0;
}

groupclient *dbclientname_adt_lookup(dbclientname_adt *map, const char *name)
{
    if (!map || !name)
        return nullptr;
    auto it = map->clients.find(std::string_view(name));
    return it == map->clients.end() ? nullptr : it->second;
}

// ---- Rows ----

int dbclientname_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<dbclientname_load_callback_data *>(data);
    load->total_count++;
    const char *clientid = groupclient_table_field(count, fields, 0);
    const char *groupid = groupclient_table_field(count, fields, 1);
    const char *name = groupclient_table_field(count, fields, 2);
    const char *password = groupclient_table_field(count, fields, 3);
    const char *categories = groupclient_table_field(count, fields, 4);
    const char *defaultdeny = groupclient_table_field(count, fields, 5);
    if (!clientid || !groupid || !name || !categories || !defaultdeny) {
        qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add clientid %s required information missing\n",
                   clientid ? clientid : "");
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load->policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add (%s) to group %s, could not find group.\n", name, groupid);
        return 0;
    }
    if (strcmp(name, GROUPCLIENT_NO_USER) == 0 || groupclient_table_username_check(name) != 0) {
        qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add (%s) to group %s, username is invalid.\n", name, groupid);
        return 0;
    }
    groupclient_table_optional optional;
    groupclient_table_optional_read(count, fields, 6, 7, 8, &optional);
    groupclient_load_note_row_time(load, optional.load_time);
    void **slot = groupclient_module_find_server_data_byusername(load->module, name);
    auto *table = static_cast<dbclientname_adt *>(*slot);
    if (!table) {
        table = dbclientname_adt_create();
        if (!table) {
            qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add (%s) to group %s, could not create lookup structure.\n",
                       name, groupid);
            return 1;
        }
        *slot = table;
    } else if (load->incremental && dbclientname_adt_delete(table, name) == 0) {
        load->replaced_count++;
    }
    qx_ipaddr none;
    qxnet_defaultip(&none);
    groupclient *client = groupclient_module_groupclient_init(group, &none, &none, name, categories,
                                                              password && *password ? password : nullptr,
                                                              optional.expiry, defaultdeny,
                                                              strtol(clientid, nullptr, 10), optional.ext_stats);
    if (!client) {
        qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add (%s) to group %s, could not create client.\n", name, groupid);
        return 1;
    }
    if (dbclientname_adt_insert(table, client) != 0) {
        groupclient_module_groupclient_free(client);
        qxlog_send(QXLOG_ERROR, "DBCLIENTNAME: Failed to add (%s) to group %s, could not add client to lookup structure\n",
                   name, groupid);
        return 1;
    }
    groupclient_load_count_stored(load, client, 0);
    return 0;
}

int dbclientname_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *)
{
    void **slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    auto *table = slot ? static_cast<dbclientname_adt *>(*slot) : nullptr;
    const char *name = request->request_username;
    // "-" is what a request without a user name carries; no row can store it.
    if (!table || !name || strcmp(name, GROUPCLIENT_NO_USER) == 0)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    groupclient *client = dbclientname_adt_lookup(table, name);
    if (!client || groupclient_module_groupclient_check_ttl(client) != 1)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    POLICY_GP *group = client->group.load();
    POLICY_TP *policy = group ? group->active_grouppolicy.load() : nullptr;
    if (!policy)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    return GROUPCLIENT_RETURN_SET(request, client, policy, GROUPCLIENT_ALLOW);
}

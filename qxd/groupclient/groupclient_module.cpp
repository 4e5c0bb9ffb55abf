// Group-client module framework: module records, the chain of one policy generation and its
// lookup, request servers (tenants) with their data tables, and the configuration module
// "groupclient". Owns the persistent module list, kept from the start-up load to shutdown.
#include "groupclient_module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "config.h"
#include "groupclient_load.h"
#include "groupclient_username.h"
#include "groupexternal.h"
#include "qxlam.h"
#include "qxlog.h"
#include "webdb.h"

#define GROUPCLIENT_SERVERS_API "groupclientmoduleservers"

namespace {

// Modules reused by every generation that names them. Touched only by the configuration
// manager thread (loads and shutdown).
groupclient_module_list *persistent_list = nullptr;

// Tokens of `groupclient_lookup_order`. A prefix length > 0 compares only that many characters.
struct groupclient_token {
    const char *token;
    groupclient_module *(*create)(void);
    size_t prefix = 0;
};

const groupclient_token groupclient_tokens[] = {
    {"dbip", dbip_module_init},
    {"dbsubnet", dbsubnet_module_init},
    {"dbclientname", dbclientname_module_init},
    {"dbclientnamegrouprestrict", dbclientnamegrouprestrict_module_init},
    {"dbclientnamerdns", dbclientnamerdns_module_init},
    {"usernamemangle", usernamemangle_module_init},
    {"groupname", groupname_module_init},
    {"qxlam", qxlam_module_init},
    {"groupexternal", groupexternal_module_init, 9},
};

const groupclient_token *groupclient_token_find(const char *token)
{
    for (const groupclient_token &t : groupclient_tokens)
        if (t.prefix > 0 ? strncmp(t.token, token, t.prefix) == 0 : strcmp(t.token, token) == 0)
            return &t;
    return nullptr;
}

groupclient_module_list *groupclient_chain(QuorvexPolicy *policy)
{
    return policy != nullptr ? static_cast<groupclient_module_list *>(policy->groupclient_modules) : nullptr;
}

void groupclient_server_list_remove(groupclient_module *module, groupclient_server *server)
{
    std::vector<groupclient_server *> &list = module->servers.list;
    list.erase(std::remove(list.begin(), list.end(), server), list.end());
}

}  // namespace

// ---- Module record ----

groupclient_module *groupclient_module_init(const char *name, groupclient_config_initialize_func config_initialize,
                                            groupclient_config_update_func config_update,
                                            groupclient_config_dump_func config_dump,
                                            groupclient_config_terminate_func config_terminate,
                                            groupclient_data_free_func server_data_free_func,
                                            groupclient_lookup_func lookup)
{
    if (name == nullptr)
        return nullptr;
    groupclient_module *module = new (std::nothrow) groupclient_module();
    if (module == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    module->name = strdup(name);
    module->servers.iphead = iplist_init(nullptr, nullptr);
    if (module->name == nullptr || module->servers.iphead == nullptr) {
        qxlog_memory_error();
        free(module->name);
        iplist_terminate(module->servers.iphead);
        delete module;
        return nullptr;
    }
    module->config_initialize = config_initialize;
    module->config_update = config_update;
    module->config_dump = config_dump;
    module->config_terminate = config_terminate;
    module->server_data_free_func = server_data_free_func;
    module->lookup = lookup;
    return module;
}

void groupclient_module_free(groupclient_module *module)
{
    if (module == nullptr || module->persistent)
        return;
    if (module->privatedata != nullptr && module->privatedata_free_func != nullptr)
        module->privatedata_free_func(module->privatedata);
    free(module->name);
    module->servers.orgTree.clear();
    iplist_terminate(module->servers.iphead);
    for (groupclient_server *server : module->servers.list)
        groupclient_module_server_free(server);
    if (module->servers.data != nullptr && module->server_data_free_func != nullptr)
        module->server_data_free_func(module->servers.data);
    delete module;
}

int groupclient_module_privatedata_set(groupclient_module *module, void *data,
                                       groupclient_privatedata_free_func free_func)
{
    if (module->privatedata != nullptr)
        return 1;
    module->privatedata = data;
    module->privatedata_free_func = free_func;
    return 0;
}

void *groupclient_module_privatedata_get(groupclient_module *module)
{
    return module != nullptr ? module->privatedata : nullptr;
}

// ---- Chains ----

groupclient_module_list *groupclient_module_list_init(void)
{
    groupclient_module_list *list = new (std::nothrow) groupclient_module_list();
    if (list == nullptr)
        qxlog_memory_error();
    return list;
}

int groupclient_module_list_insert(groupclient_module_list *list, groupclient_module *module)
{
    if (list == nullptr || module == nullptr)
        return 1;
    if (list->nametree.find(module->name) != list->nametree.end()) {
        qxlog_send(QXLOG_ERROR, "Failed to add groupclient module %s, module already exists.\n", module->name);
        return 1;
    }
    try {
        list->nametree.emplace(module->name, module);
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "Failed to add groupclient module %s, could not add to name tree\n", module->name);
        return 1;
    }
    try {
        list->list.push_back(module);
    } catch (const std::bad_alloc &) {
        list->nametree.erase(module->name);
        qxlog_send(QXLOG_ERROR, "Failed to add groupclient module %s, could not add to call list\n", module->name);
        return 1;
    }
    return 0;
}

groupclient_module *groupclient_module_list_find(groupclient_module_list *list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    auto it = list->nametree.find(std::string_view(name));
    return it != list->nametree.end() ? it->second : nullptr;
}

int groupclient_module_list_count(groupclient_module_list *list)
{
    return list != nullptr ? static_cast<int>(list->list.size()) : 0;
}

void groupclient_module_list_free(groupclient_module_list *list)
{
    if (list == nullptr)
        return;
    for (groupclient_module *module : list->list)
        groupclient_module_free(module);
    delete list;
}

int groupclient_module_persistent_list_insert(groupclient_module *module)
{
    if (persistent_list == nullptr || groupclient_module_list_insert(persistent_list, module) != 0)
        return 1;
    module->persistent = 1;
    return 0;
}

groupclient_module *groupclient_module_persistent_list_find(const char *name)
{
    return groupclient_module_list_find(persistent_list, name);
}

// ---- Request servers ----

const char *groupclient_module_parse_orgname(const char *username)
{
    if (username == nullptr)
        return nullptr;
    const char *at = strrchr(username, '@');
    return at != nullptr ? at + 1 : nullptr;
}

groupclient_server *groupclient_module_server_init(const char *orgname, groupclient_data_free_func data_free_func)
{
    if (orgname == nullptr)
        return nullptr;
    groupclient_server *server = static_cast<groupclient_server *>(calloc(1, sizeof(groupclient_server)));
    if (server == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    server->orgname = strdup(orgname);
    if (server->orgname == nullptr) {
        qxlog_memory_error();
        free(server);
        return nullptr;
    }
    server->data_free_func = data_free_func;
    return server;
}

void groupclient_module_server_free(groupclient_server *server)
{
    if (server == nullptr)
        return;
    if (server->data != nullptr && server->data_free_func != nullptr)
        server->data_free_func(server->data);
    free(server->orgname);
    free(server);
}

int groupclient_module_server_addip(groupclient_module *module, const char *address, groupclient_server *server)
{
    if (module == nullptr || address == nullptr || server == nullptr)
        return 1;
    return iplist_add_string(module->servers.iphead, address, server) == IPLIST_SUCCESS ? 0 : 1;
}

int groupclient_module_server_insert(groupclient_module *module, const char *address, groupclient_server *server)
{
    groupclient_servers &servers = module->servers;
    if (servers.orgTree.find(std::string_view(server->orgname)) != servers.orgTree.end()) {
        qxlog_send(QXLOG_ERROR, "groupclient_module_server_insert: Found existing orgname %s in server tree for module %s\n",
                   server->orgname, module->name);
        return 1;
    }
    try {
        servers.list.push_back(server);
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "groupclient_module_server_insert: Could not append to link list of servers for module %s\n",
                   module->name);
        return 1;
    }
    try {
        servers.orgTree.emplace(server->orgname, server);
    } catch (const std::bad_alloc &) {
        groupclient_server_list_remove(module, server);
        qxlog_send(QXLOG_ERROR, "groupclient_module_server_insert: Found existing orgname %s in server tree for module %s\n",
                   server->orgname, module->name);
        return 1;
    }
    if (groupclient_module_server_addip(module, address, server) != 0) {
        groupclient_server_list_remove(module, server);
        servers.orgTree.erase(server->orgname);
        qxlog_send(QXLOG_ERROR,
                   "groupclient_module_server_insert: Could not insert ipaddress %s into server tree for module %s\n",
                   address, module->name);
        return 1;
    }
    return 0;
}

namespace {

int groupclient_module_server_load_callback(void *arg, int count, char **fields, const int *)
{
    groupclient_module_server_load_callback_data *data =
        static_cast<groupclient_module_server_load_callback_data *>(arg);
    groupclient_module *module = data->module;
    data->total_count++;
    const char *aid = count > 0 && fields[0] != nullptr ? fields[0] : "";
    const char *address = count > 1 ? fields[1] : nullptr;
    const char *siteid = count > 2 ? fields[2] : nullptr;
    if (count < 3 || fields[0] == nullptr || address == nullptr || siteid == nullptr) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for request server aid='%s'\n", aid);
        return 0;
    }
    const char *orgname = groupclient_module_parse_orgname(siteid);
    if (orgname == nullptr) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for request server aid='%s', no @orgname found in siteid\n",
                   aid);
        return 0;
    }
    groupclient_server *server = groupclient_module_find_server_byorgname(module, orgname);
    if (server != nullptr) {
        if (groupclient_module_server_addip(module, address, server) != 0) {
            qxlog_send(QXLOG_ERROR, "Could not insert ipaddress %s into server tree for module %s\n", address,
                       module->name);
            return 1;
        }
    } else {
        server = groupclient_module_server_init(orgname, module->server_data_free_func);
        if (server == nullptr || groupclient_module_server_insert(module, address, server) != 0) {
            qxlog_send(QXLOG_ERROR,
                       "Could not add request server aid='%s' siteid='%s' ipaddress='%s' for module %s\n", aid,
                       siteid, address, module->name);
            groupclient_module_server_free(server);
            return 1;
        }
    }
    data->loaded_count++;
    return 0;
}

}  // namespace

int groupclient_module_server_load(groupclient_module *module)
{
    qxlog_send(QXLOG_MESSAGE, "Loading Group Client Request Servers for module %s\n", module->name);
    groupclient_module_server_load_callback_data data{0, 0, module};
    libwebdb_object *obj = webdb_open_api_counted(GROUPCLIENT_SERVERS_API, groupclient_module_server_load_callback, &data);
    std::string what = std::string("group client request servers for module ") + module->name;
    if (webdb_load_api(obj, what.c_str()) != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d group client request servers for module %s\n", data.loaded_count,
               data.total_count, module->name);
    return 0;
}

groupclient_server *groupclient_module_find_server_byorgname(groupclient_module *module, const char *orgname)
{
    if (module == nullptr || orgname == nullptr)
        return nullptr;
    auto it = module->servers.orgTree.find(std::string_view(orgname));
    return it != module->servers.orgTree.end() ? it->second : nullptr;
}

groupclient_server *groupclient_module_find_server_byip(groupclient_module *module, const qx_ipaddr *ip)
{
    if (module == nullptr || ip == nullptr || module->servers.list.empty())
        return nullptr;
    return static_cast<groupclient_server *>(iplist_find_data(module->servers.iphead, ip));
}

const char *groupclient_module_find_server_orgname_byip(groupclient_module *module, const qx_ipaddr *ip)
{
    groupclient_server *server = groupclient_module_find_server_byip(module, ip);
    return server != nullptr ? server->orgname : nullptr;
}

void **groupclient_module_find_server_data_byip(groupclient_module *module, const qx_ipaddr *ip)
{
    groupclient_server *server = groupclient_module_find_server_byip(module, ip);
    return server != nullptr ? &server->data : &module->servers.data;
}

void **groupclient_module_find_server_data_byusername(groupclient_module *module, const char *username)
{
    groupclient_server *server =
        groupclient_module_find_server_byorgname(module, groupclient_module_parse_orgname(username));
    return server != nullptr ? &server->data : &module->servers.data;
}

void **groupclient_module_default_server_data(groupclient_module *module)
{
    return &module->servers.data;
}

// ---- Lookup ----

int groupclient_module_lookup(policy_request *request, groupclient_module_list *chain, QuorvexPolicy *policy)
{
    if (chain == nullptr)
        return GROUPCLIENT_CONTINUE;
    for (groupclient_module *module : chain->list) {
        if (module->lookup == nullptr)
            continue;
        int answer = module->lookup(module, request, policy);
        if (answer != GROUPCLIENT_CONTINUE)
            return answer;
    }
    return GROUPCLIENT_CONTINUE;
}

// ---- Configuration module "groupclient" ----

int32_t groupclient_module_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                             void *db)
{
    if (onstartup) {
        if (groupclient_module_update_start(config) != 0)
            return 1;
        if (persistent_list == nullptr) {
            persistent_list = groupclient_module_list_init();
            if (persistent_list == nullptr) {
                qxlog_send(QXLOG_ERROR, "Could not initialize persistent groupclient module list\n");
                return 1;
            }
        }
        // The rule must be usable before the first row is checked; an unusable rule refuses all.
        if (groupclient_module_groupclient_validate_username("-") != 0)
            return 1;
    }
    groupclient_module_list *chain = groupclient_module_list_init();
    if (chain == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not initialize groupclient module list\n");
        return 1;
    }
    policy->groupclient_modules = chain;
    policy->groupclient_load_timestamp = groupclient_module_loadtime_init();
    if (policy->groupclient_load_timestamp == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not initialize groupclient load timestamp list\n");
        return 1;
    }

    int count = 0;
    char **tokens = config_parse_tokens_index(config, "groupclient_lookup_order", &count, 0);
    for (int i = 1; tokens != nullptr && i < count; i++) {
        const groupclient_token *token = groupclient_token_find(tokens[i]);
        if (token == nullptr) {
            qxlog_send(QXLOG_ERROR, "Unknown groupclient_lookup_order value of '%s' specified. Ignored!\n", tokens[i]);
            continue;
        }
        groupclient_module *module = token->create();
        if (module == nullptr)
            continue;
        if (groupclient_module_list_insert(chain, module) != 0) {
            groupclient_module_free(module);
            return 1;
        }
        if (module->config_initialize != nullptr &&
            module->config_initialize(module, onstartup, config, policy, db) != 0) {
            qxlog_send(QXLOG_ERROR, "Failed to init groupclient module %s\n", module->name);
            return 1;
        }
    }
    if (chain->list.empty())
        qxlog_send(QXLOG_MESSAGE, "Notice: Exclusive Global Filtering Enabled\n");
    return 0;
}

char *groupclient_module_config_dump(configuration *config, QuorvexPolicy *policy)
{
    std::string texts;
    std::string order = "groupclient_lookup_order ";
    bool named = false;
    groupclient_module_list *chain = groupclient_chain(policy);
    if (chain != nullptr) {
        for (groupclient_module *module : chain->list) {
            if (module->config_dump == nullptr)
                continue;
            char *text = module->config_dump(module, config, policy);
            if (text != nullptr) {
                texts += text;
                free(text);
            }
            order += module->name;
            order += ' ';
            named = true;
        }
    }
    if (named)
        order.back() = '\n';
    else
        order = "# groupclient_lookup_order did not have any valid modules loaded.  No configuration\n";
    char *out = nullptr;
    if (asprintf(&out, "groupclient_dynamic_clients %d\n%s%s", groupclient_module_update_disabled(), order.c_str(),
                 texts.c_str()) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void groupclient_module_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (onshutdown)
        groupclient_module_update_stop();
    else
        groupclient_module_update_force();
    if (policy != nullptr) {
        groupclient_module_list *chain = groupclient_chain(policy);
        if (chain != nullptr) {
            for (groupclient_module *module : chain->list)
                if (module->config_terminate != nullptr)
                    module->config_terminate(module, onshutdown, policy);
            groupclient_module_list_free(chain);
            policy->groupclient_modules = nullptr;
        }
        groupclient_module_loadtime_free(policy->groupclient_load_timestamp);
        policy->groupclient_load_timestamp = nullptr;
    }
    if (onshutdown && persistent_list != nullptr) {
        for (groupclient_module *module : persistent_list->list)
            module->persistent = 0;
        groupclient_module_list_free(persistent_list);
        persistent_list = nullptr;
    }
}

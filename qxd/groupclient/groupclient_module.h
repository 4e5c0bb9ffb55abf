// Group-client module framework: the record every client-identification module fills in, the
// chain of modules one policy generation runs for each request (built from
// `groupclient_lookup_order`), the request servers (tenants) of a module with their data tables,
// and the configuration module "groupclient". Owns the process-wide persistent module list.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "iplist.h"
#include "policy.h"
#include "qxnet.h"
#include "qxpolicy.h"

struct configuration;

// Answers of a module lookup and of the chain.
#ifndef GROUPCLIENT_CONTINUE
#define GROUPCLIENT_CONTINUE 0  // not decided; the next module is asked
#define GROUPCLIENT_DENY 1      // decided: refused, the request counts as not identified
#define GROUPCLIENT_ALLOW 2     // decided: group, group policy and policy categories are set
#endif

typedef struct groupclient_module groupclient_module;
typedef struct groupclient_module_list groupclient_module_list;

// Operations of a module. The database handle is passed through unchanged (always null for
// config_update).
typedef int (*groupclient_config_initialize_func)(groupclient_module *module, int onstartup, configuration *config,
                                                  QuorvexPolicy *policy, void *db);
typedef int (*groupclient_config_update_func)(groupclient_module *module, QuorvexPolicy *policy, void *db);
// A heap text the caller frees, or null.
typedef char *(*groupclient_config_dump_func)(groupclient_module *module, configuration *config,
                                              QuorvexPolicy *policy);
typedef void (*groupclient_config_terminate_func)(groupclient_module *module, int onshutdown,
                                                  QuorvexPolicy *policy);
// Frees one data table of the module (the default table or a request server's).
typedef void (*groupclient_data_free_func)(void *data);
// GROUPCLIENT_CONTINUE, GROUPCLIENT_DENY or GROUPCLIENT_ALLOW.
typedef int (*groupclient_lookup_func)(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);
typedef void (*groupclient_privatedata_free_func)(void *data);

// One request server (tenant): an organisation whose requests arrive on some of the policy
// server's interface addresses, with a data table of its own.
typedef struct groupclient_server {
    char *orgname;                              // owned
    void *data;                                 // the module's table type; freed with data_free_func
    groupclient_data_free_func data_free_func;  // the module's server_data_free_func
} groupclient_server;

typedef struct groupclient_servers {
    std::vector<groupclient_server *> list;                         // load order; owns the servers
    std::map<std::string, groupclient_server *, std::less<>> orgTree;  // by organisation (not owning)
    ::iphead *iphead;  // interface address or prefix -> server (not owning)
    void *data;      // the default table: rows and requests no server claims
} groupclient_servers;

// One module instance.
struct groupclient_module {
    char *name;  // unique within one chain
    groupclient_config_initialize_func config_initialize;
    groupclient_config_update_func config_update;        // may be null
    groupclient_config_dump_func config_dump;            // may be null
    groupclient_config_terminate_func config_terminate;  // may be null
    groupclient_data_free_func server_data_free_func;    // may be null
    groupclient_lookup_func lookup;                      // may be null
    groupclient_servers servers;
    void *privatedata;  // set at most once
    groupclient_privatedata_free_func privatedata_free_func;
    time_t loadtime;  // unused; load times live in the generation's load-time map
    int persistent;   // 1 while on the persistent list: outlives the chains that name it
};

// The chain of one policy generation (QuorvexPolicy::groupclient_modules).
struct groupclient_module_list {
    std::map<std::string, groupclient_module *, std::less<>> nametree;  // not owning
    std::vector<groupclient_module *> list;  // lookup order; owns every module not persistent
};

// Row counts of the request-server download.
typedef struct groupclient_module_server_load_callback_data {
    int total_count;
    int loaded_count;
    groupclient_module *module;
} groupclient_module_server_load_callback_data;

// ---- Module record ----
// A new module (name copied, empty servers) or null.
groupclient_module *groupclient_module_init(const char *name, groupclient_config_initialize_func config_initialize,
                                            groupclient_config_update_func config_update,
                                            groupclient_config_dump_func config_dump,
                                            groupclient_config_terminate_func config_terminate,
                                            groupclient_data_free_func server_data_free_func,
                                            groupclient_lookup_func lookup);
// Nothing for null or a persistent module.
void groupclient_module_free(groupclient_module *module);
// 1 when private data is already set (nothing changes), else 0.
int groupclient_module_privatedata_set(groupclient_module *module, void *data,
                                       groupclient_privatedata_free_func free_func);
void *groupclient_module_privatedata_get(groupclient_module *module);

// ---- Chains ----
groupclient_module_list *groupclient_module_list_init(void);
// 0, or 1 (logged) for no list, a duplicate name or a failed insertion.
int groupclient_module_list_insert(groupclient_module_list *list, groupclient_module *module);
groupclient_module *groupclient_module_list_find(groupclient_module_list *list, const char *name);
int groupclient_module_list_count(groupclient_module_list *list);
// Frees every module that is not persistent.
void groupclient_module_list_free(groupclient_module_list *list);
// 0, or 1 when there is no persistent list or the insertion fails.
int groupclient_module_persistent_list_insert(groupclient_module *module);
groupclient_module *groupclient_module_persistent_list_find(const char *name);

// ---- Request servers ----
// Pointer into name just after its last "@", or null.
const char *groupclient_module_parse_orgname(const char *username);
groupclient_server *groupclient_module_server_init(const char *orgname, groupclient_data_free_func data_free_func);
void groupclient_module_server_free(groupclient_server *server);
// 0, or 1 with the steps already made undone (logged).
int groupclient_module_server_insert(groupclient_module *module, const char *address, groupclient_server *server);
// 0, or 1 when the address text is not taken.
int groupclient_module_server_addip(groupclient_module *module, const char *address, groupclient_server *server);
// Downloads "groupclientmoduleservers" into the module: 0, or -1 (logged).
int groupclient_module_server_load(groupclient_module *module);
groupclient_server *groupclient_module_find_server_byorgname(groupclient_module *module, const char *orgname);
groupclient_server *groupclient_module_find_server_byip(groupclient_module *module, const qx_ipaddr *ip);
const char *groupclient_module_find_server_orgname_byip(groupclient_module *module, const qx_ipaddr *ip);
// Where the table for an address or a user name lives: the matching server's, else the default
// table's. The caller may store a new table there.
void **groupclient_module_find_server_data_byip(groupclient_module *module, const qx_ipaddr *ip);
void **groupclient_module_find_server_data_byusername(groupclient_module *module, const char *username);
void **groupclient_module_default_server_data(groupclient_module *module);

// ---- Lookup (request threads, under the policy read lock) ----
// Runs the chain: the first non-zero module answer, else GROUPCLIENT_CONTINUE.
int groupclient_module_lookup(policy_request *request, groupclient_module_list *chain, QuorvexPolicy *policy);

// ---- Module constructors of the tokens of `groupclient_lookup_order` ----
// Each returns a new module or null (the token is then skipped).
groupclient_module *dbip_module_init(void);
groupclient_module *dbsubnet_module_init(void);
groupclient_module *dbclientname_module_init(void);
groupclient_module *dbclientnamegrouprestrict_module_init(void);
groupclient_module *dbclientnamerdns_module_init(void);  // named "dbclientname"
groupclient_module *usernamemangle_module_init(void);
groupclient_module *groupname_module_init(void);

// ---- Configuration module "groupclient" ----
int32_t groupclient_module_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy,
                                             void *db);
char *groupclient_module_config_dump(configuration *config, QuorvexPolicy *policy);
void groupclient_module_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

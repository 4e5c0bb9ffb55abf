// Group-client module "dbclientname": clients by client name (the request's user name), one name
// table per request server (and a default table), loaded in full with every configuration load
// and updated in place afterwards. The restricted and reverse-name variants wrap an instance.
#pragma once

#include <map>
#include <string>

#include "groupclient_client.h"
#include "groupclient_load.h"
#include "groupclient_module.h"

#define DBCLIENTNAME_MODULE_NAME "dbclientname"
#define DBCLIENTNAME_API "groupclient_dbclientname"

typedef groupclient_load_callback_data dbclientname_load_callback_data;

// Name table: client name -> client, compared bytewise (case matters). Owns its clients.
typedef struct dbclientname_adt {
    std::map<std::string, groupclient *, std::less<>> clients;
} dbclientname_adt;

dbclientname_adt *dbclientname_adt_create(void);
// Frees the table and its clients; takes void * to serve as the module's table free function.
void dbclientname_adt_destroy(void *table);
// Keyed by the client's user name: 0 when the table holds the client afterwards (a client of the
// same name replaced and freed), 1 on failure (the client stays the caller's).
int dbclientname_adt_insert(dbclientname_adt *table, groupclient *client);
// 0 when an entry was removed (its client freed), else 1.
int dbclientname_adt_delete(dbclientname_adt *table, const char *name);
groupclient *dbclientname_adt_lookup(dbclientname_adt *table, const char *name);

// ---- Module operations ----
int dbclientname_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                   QuorvexPolicy *policy, void *db);
int dbclientname_config_update(groupclient_module *module, QuorvexPolicy *policy, void *db);
char *dbclientname_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void dbclientname_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);

// ---- Table ----
int dbclientname_load(groupclient_module *module, QuorvexPolicy *policy, int incremental);
int dbclientname_load_callback(void *data, int count, char **fields, const int *lengths);
// GROUPCLIENT_ALLOW with the valid client of the request's user name, else GROUPCLIENT_CONTINUE.
int dbclientname_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// ---- For the wrapping variants ----
// The private "dbclientname" instance of a wrapper, made by init; the wrapper frees it with
// groupclient_module_free. init returns the wrapper (its own name and lookup) or null.
groupclient_module *dbclientname_wrapper_init(const char *name, groupclient_lookup_func lookup);

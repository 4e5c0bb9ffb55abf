// Group-client module "dbip": clients by single address, one host table per request server (and
// a default table), loaded in full with every configuration load and updated in place afterwards.
#pragma once

#include "groupclient_load.h"
#include "groupclient_module.h"

#define DBIP_MODULE_NAME "dbip"
#define DBIP_API "groupclient_dbip"

typedef groupclient_load_callback_data dbip_load_callback_data;

// ---- Module operations ----
// Loads the request servers, then the full table; 1 when either fails.
int dbip_config_initialize(groupclient_module *module, int onstartup, configuration *config, QuorvexPolicy *policy,
                           void *db);
// Incremental load: 0, or 1 when it failed.
int dbip_config_update(groupclient_module *module, QuorvexPolicy *policy, void *db);
char *dbip_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void dbip_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);

// ---- Table ----
// One load of "groupclient_dbip" (incremental 0: everything): 0 or -1.
int dbip_load(groupclient_module *module, QuorvexPolicy *policy, int incremental);
// One row: 0 to go on, 1 aborts the download.
int dbip_load_callback(void *data, int count, char **fields, const int *lengths);
// GROUPCLIENT_ALLOW with the client of the request's address, else GROUPCLIENT_CONTINUE.
int dbip_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

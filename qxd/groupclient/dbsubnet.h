// Group-client module "dbsubnet": clients by subnet (address and netmask) or address range, one
// prefix table per request server, loaded from the administration server.
#pragma once

#include <vector>

#include "groupclient_load.h"
#include "groupclient_module.h"
#include "iplist.h"
#include "qxnet.h"

#define DBSUBNET_MODULE_NAME "dbsubnet"
#define DBSUBNET_API "groupclient_dbsubnet"

typedef groupclient_load_callback_data dbsubnet_load_callback_data;

// ---- Module operations ----
// Loads the request servers, then the full table; 1 when either fails.
int dbsubnet_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                               QuorvexPolicy *policy, void *db);
// Incremental load: 0, or 1 when it failed.
int dbsubnet_config_update(groupclient_module *module, QuorvexPolicy *policy, void *db);
char *dbsubnet_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void dbsubnet_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);

// ---- Table ----
// One load of "groupclient_dbsubnet" (incremental 0: everything): 0 or -1.
int dbsubnet_load(groupclient_module *module, QuorvexPolicy *policy, int incremental);
// One row: 0 to go on, 1 aborts the download.
int dbsubnet_load_callback(void *data, int count, char **fields, const int *lengths);
// GROUPCLIENT_ALLOW with the client of the longest prefix holding a valid client, else
// GROUPCLIENT_CONTINUE.
int dbsubnet_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// What a row's address fields describe, or why they describe nothing.
enum dbsubnet_prefix_result {
    DBSUBNET_PREFIX_OK = 0,
    DBSUBNET_PREFIX_BAD_ADDRESS,     // field 3 is not an address
    DBSUBNET_PREFIX_BAD_RANGE_END,   // field 9 is not an address
    DBSUBNET_PREFIX_CONVERSION,      // the range is reversed, mixed or needs too many prefixes
    DBSUBNET_PREFIX_BAD_MASK,        // field 4 is not an address
    DBSUBNET_PREFIX_BAD_NETMASK,     // field 4 is no contiguous mask of the address's family
};

// The prefixes of one row: the address of field 3 with the netmask of field 4, or, when
// range_end is given and not empty, the fewest aligned prefixes covering address..range_end.
// *address receives field 3 as given (unmasked), *mask the netmask of a single prefix (the
// prefix's own mask for each prefix of a range is in its subnet field).
int dbsubnet_row_prefixes(const char *address_text, const char *netmask_text, const char *range_end_text,
                          qx_ipaddr *address, qx_ipaddr *mask, std::vector<ip_cidr> *prefixes);

// Group-client module "dbclientnamerdns": the client-name table looked up by the host name the
// system resolver gives for the request's address. The name counts only when it resolves back to
// that address, so whoever controls a reverse zone cannot name another client of the table.
#pragma once

#include <stddef.h>

#include "groupclient_module.h"
#include "qxnet.h"

// Name the instance bears in a chain (it shares the client-name table's name).
#define DBCLIENTNAMERDNS_MODULE_NAME "dbclientname"
// Buffer size of a resolved host name.
#define DBCLIENTNAMERDNS_HOST_SIZE 1025

// The resolver the module asks. name_of: 0 and the host name in host when the address has one
// (never a numeric form). forward_has: 1 when the name's addresses of the address's family
// include the address, else 0.
typedef struct dbclientnamerdns_resolver {
    int (*name_of)(const qx_ipaddr *ip, char *host, size_t size);
    int (*forward_has)(const char *host, const qx_ipaddr *ip);
} dbclientnamerdns_resolver;

// Installs a resolver (null: the system resolver); only while no request runs.
void dbclientnamerdns_set_resolver(const dbclientnamerdns_resolver *resolver);
// 0 and the forward-confirmed host name of ip in host, else 1.
int dbclientnamerdns_confirmed_name(const qx_ipaddr *ip, char *host, size_t size);

// The client of the request address's confirmed host name (GROUPCLIENT_ALLOW), else
// GROUPCLIENT_CONTINUE with group and group policy cleared. The request's user name is unchanged
// afterwards.
int dbclientnamerdns_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

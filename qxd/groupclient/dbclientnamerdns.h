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
// Longest wait of a request for the name of its address; the resolution goes on behind it.
#define DBCLIENTNAMERDNS_CONFIRM_MSEC 1000
// How long a confirmed name is kept for its address, and how many addresses are kept at most.
#define DBCLIENTNAMERDNS_KEEP_SECONDS 60
#define DBCLIENTNAMERDNS_KEEP_MAX 1024
// Resolutions running at once (one per address); a request beyond them passes on unresolved.
#define DBCLIENTNAMERDNS_PENDING_MAX 64

// The resolver the module asks. name_of: 0 and the host name in host when the address has one
// (never a numeric form). forward_has: 1 when the name's addresses of the address's family
// include the address, else 0.
typedef struct dbclientnamerdns_resolver {
    int (*name_of)(const qx_ipaddr *ip, char *host, size_t size);
    int (*forward_has)(const char *host, const qx_ipaddr *ip);
} dbclientnamerdns_resolver;

// Installs a resolver (null: the system resolver) and forgets the kept names; only while no
// request runs. The resolver's functions must stay callable while a resolution may still run.
void dbclientnamerdns_set_resolver(const dbclientnamerdns_resolver *resolver);
// 0 and the forward-confirmed host name of ip in host, else 1: no name, not confirmed, or not
// within DBCLIENTNAMERDNS_CONFIRM_MSEC. A confirmed name is kept for its address for
// DBCLIENTNAMERDNS_KEEP_SECONDS (by current_time). Thread-safe.
int dbclientnamerdns_confirmed_name(const qx_ipaddr *ip, char *host, size_t size);

// The client of the request address's confirmed host name (GROUPCLIENT_ALLOW), else
// GROUPCLIENT_CONTINUE with group and group policy cleared. The request's user name is unchanged
// afterwards.
int dbclientnamerdns_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

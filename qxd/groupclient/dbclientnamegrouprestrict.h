// Group-client module "dbclientnamegrouprestrict": the client-name table, accepted only when the
// request's address lies inside the address restrictions of the client's group. Wraps a private
// "dbclientname" instance that holds the table.
#pragma once

#include "groupclient_module.h"

#define DBCLIENTNAMEGROUPRESTRICT_MODULE_NAME "dbclientnamegrouprestrict"

// GROUPCLIENT_ALLOW inside the restrictions (or without any), GROUPCLIENT_DENY outside them
// (the chain stops), GROUPCLIENT_CONTINUE when the name names no valid client.
int dbclientnamegrouprestrict_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// Group-client module "groupname": the group (and optionally the group policy) the front-end
// named in the request.
#pragma once

#include "groupclient_module.h"

int groupname_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                QuorvexPolicy *policy, void *db);
char *groupname_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void groupname_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);
int groupname_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

// Group-client module "usernamemangle": the group from one field of the request's user name,
// optionally the user name replaced by the other field. Settings are read on the start-up load.
#pragma once

#include "groupclient_module.h"

// Settings (process-wide, start-up only).
typedef struct usernamemangle_settings {
    char usernamemangle_delimiter;        // ':'
    int usernamemangle_username_field;    // 1; 0 or less keeps the user name
    int usernamemangle_groupname_field;   // 2
    char *usernamemangle_groupname_prefix;  // none
} usernamemangle_settings;

int usernamemangle_config_initialize(groupclient_module *module, int onstartup, configuration *config,
                                     QuorvexPolicy *policy, void *db);
char *usernamemangle_config_dump(groupclient_module *module, configuration *config, QuorvexPolicy *policy);
void usernamemangle_config_terminate(groupclient_module *module, int onshutdown, QuorvexPolicy *policy);
int usernamemangle_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy);

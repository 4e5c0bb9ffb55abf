// Module "systemlist": the global part-typed System list set, filled through the list manager
// ("listmanager_system" and the systemlist files) on every load. It decides requests before
// categorisation (result category 107), and the client filter runs it as well.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct policy_request;

int32_t systemlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *systemlist_config_dump(configuration *config, QuorvexPolicy *policy);
void systemlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// -1 when the list has no decision, else the formulated response's result.
int systemlist_checkurl(policy_request *request, QuorvexPolicy *policy);

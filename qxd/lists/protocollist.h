// Module "protocollist": URL patterns of protocols (schemes) with their categories; a shared file list
// (read at start and after "loadmasterlist").
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t protocollist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *protocollist_config_dump(configuration *config, QuorvexPolicy *policy);
void protocollist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

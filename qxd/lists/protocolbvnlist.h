// Module "protocolbvnlist": the web page protocols, whose URLs the category service understands; a shared
// file list (read at start and after "loadmasterlist").
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t protocolbvnlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *protocolbvnlist_config_dump(configuration *config, QuorvexPolicy *policy);
void protocolbvnlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "suggestlist": a global part-typed set of category entries filled through the list
// manager ("listmanager_suggestlist" and the suggestlist files) on every load. Its lookup only
// adds categories and the ttl marker; it decides nothing.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t suggestlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *suggestlist_config_dump(configuration *config, QuorvexPolicy *policy);
void suggestlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

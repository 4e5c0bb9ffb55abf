// Module "geoiplist": the categories of address ranges (countries, regions), matched against the
// address a request goes to; a shared file list (read at start and after "loadmasterlist").
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t geoiplist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *geoiplist_config_dump(configuration *config, QuorvexPolicy *policy);
void geoiplist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

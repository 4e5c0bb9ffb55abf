// Module "preemptivelist": the preemptive category list of the list files, shared between
// policy generations like the master list and re-read together with it.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t preemptivelist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *preemptivelist_config_dump(configuration *config, QuorvexPolicy *policy);
void preemptivelist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "masterlist": the large category list of the list files, shared between policy
// generations and re-read only at start and after "loadmasterlist". Owns the process-wide
// re-read flag that every shared file list module follows.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t masterlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *masterlist_config_dump(configuration *config, QuorvexPolicy *policy);
void masterlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The re-read flag `masterlist_reload`: 1 when the next load reads the shared list files again.
// Read and set only by the thread that runs configuration loads and commands.
int masterlist_reload_get(void);
// "loadmasterlist": the next load re-reads every shared file list.
void masterlist_reload_set(void);

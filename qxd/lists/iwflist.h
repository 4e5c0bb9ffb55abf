// Module "iwflist": the IWF block list; its URLs are denied before any other list is looked at.
// A shared file list (read at start and after "loadmasterlist"); a missing file is no list.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t iwflist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *iwflist_config_dump(configuration *config, QuorvexPolicy *policy);
void iwflist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "clfdlist": the Cleanfeed block list; its URLs are denied before any other list is looked
// at. A shared file list (read at start and after "loadmasterlist"); a missing file is no list.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t clfdlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *clfdlist_config_dump(configuration *config, QuorvexPolicy *policy);
void clfdlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "bvnextlist": categories by the file extension of a URL's path (images, style sheets
// and other files that are not web pages), read from one file on every load.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

#define BVNEXTLIST_DEFAULT_FILENAME "../var/lib/lists/bvnextlist.dat"

int32_t bvnextlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *bvnextlist_config_dump(configuration *config, QuorvexPolicy *policy);
void bvnextlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "bvntldlist": the top-level domains of the public internet, read from one file on
// every load. A URL whose host is private or whose top-level domain is not listed is intranet.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

#define BVNTLDLIST_DEFAULT_FILENAME "../var/lib/lists/tld.dat"

int32_t bvntldlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *bvntldlist_config_dump(configuration *config, QuorvexPolicy *policy);
void bvntldlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Module "categoryurllist": the administrator's global list of URLs with their categories, a
// part-typed set filled on every load from the APIs "categoryurllist" and "overridelist" and
// the categoryurllist files. Its lookup only adds categories; it never allows or denies.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t categoryurllist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *categoryurllist_config_dump(configuration *config, QuorvexPolicy *policy);
void categoryurllist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Download row callback of both APIs (data: the seven lists). Rows: item, entry type, action
// (only "C..." rows are taken), categories, expiry (NULL: never), part letter. 0 to go on, 1
// when a list ran out of memory.
int categoryurllist_load_callback(void *data, int count, char **fields, const int *lengths);

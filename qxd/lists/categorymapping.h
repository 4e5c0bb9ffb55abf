// Module "categorymapping": the category version mapping and the installation's custom category
// mapping, rebuilt by every load and swapped in for every request from then on. The request's
// translation (categorymapping_map_urlcat) is declared in policy_neighbours.h.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "category.h"

struct configuration;
struct QuorvexPolicy;

int32_t categorymapping_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *categorymapping_config_dump(configuration *config, QuorvexPolicy *policy);
void categorymapping_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Rebuilds both mappings; a custom version of 0 or less is downloaded ("categorymapping").
// 0, -1, or the lock's error number.
int categorymapping_load(int customversion);
int categorymapping_custom_load(int customversion);
// Translates cats in place through the custom mapping: 0 and no change while custom mapping is
// off; -1 when none is loaded; else the library's result.
int categorymapping_custom_mapcats(cat_t *cats);
// Translates cats in place into an older category version; -1 without a mapping object.
int categorymapping_mapcats(cat_t *cats, int version);
// Writes the custom mapping's rules to out; the library's result, 1 without a custom mapping.
int categorymapping_custom_dump_mapping(FILE *out);

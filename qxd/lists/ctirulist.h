// Module "ctirulist": the CTIRU block list and, while it is loaded, its own deny page for the
// categories of the CTIRU and Cleanfeed lists. A shared file list (read at start and after
// "loadmasterlist"); a missing file is no list.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t ctirulist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *ctirulist_config_dump(configuration *config, QuorvexPolicy *policy);
void ctirulist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The CTIRU deny page of a generation that has the list: content -123 and two global rules.
// 0, or -1 (logged).
int ctirulist_denypage_add(QuorvexPolicy *policy);

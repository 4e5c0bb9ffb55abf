// Module "embeddedlist": regular-expression rules that pull the URL wrapped inside a request URL
// (a redirector's or link wrapper's target) out of it, so that the target is decided as well.
// Owns the rules of every policy object, read from one file; the feature can be switched off.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct policy_request;

#define EMBEDDEDLIST_DISABLED_DEFAULT 0
#define EMBEDDEDLIST_DEFAULT_FILENAME "../var/lib/lists/embeddedurllist.dat"

int32_t embeddedlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *embeddedlist_config_dump(configuration *config, QuorvexPolicy *policy);
void embeddedlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The inner URL (heap, the caller frees) or none.
char *embeddedlist_lookup(policy_request *request, QuorvexPolicy *policy);
// The same, with the matched entry's text in *detail.
char *embeddedlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **detail);

// Module "safesearchlist": rewrite rules that send searches to their restricted form. Owns the
// rules of every policy object (from the safesearchlist files of the list directory); a request
// whose group policy holds the safe-search category and whose URL a rule rewrites is redirected.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct policy_request;

#define SAFESEARCHLIST_CATEGORY 245
#define SAFESEARCHLIST_DEFAULT_FILENAME "../var/lib/lists/safesearchlist.dat"

int32_t safesearchlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *safesearchlist_config_dump(configuration *config, QuorvexPolicy *policy);
void safesearchlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// -1 without a rewrite; otherwise the formulated deny with the new URL.
int safesearchlist_checkurl(policy_request *request, QuorvexPolicy *policy);
// -1 without a rewrite; 2 with the new URL left in the request's rewritten_url and the matched
// entry's text in *detail. Formulates nothing.
int safesearchlist_checkurl_diag(policy_request *request, QuorvexPolicy *policy, char **detail);

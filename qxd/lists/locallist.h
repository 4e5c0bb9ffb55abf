// Module "locallist": every group policy's local list set ("policylocallists") and its shared
// list set, made of the shared lists assigned to it ("policylists", "policylistentries"). Group
// policies with equal assignments (same list ids in the same order) share one set, built once
// per load and owned by the policy object.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct policy_request;

int32_t locallist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *locallist_config_dump(configuration *config, QuorvexPolicy *policy);
void locallist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The request's group policy's local set (category 104) and shared set (105): -1 when nothing
// decides, else the generic check's result (no response formulated, except rewrites).
int locallist_checkurl(policy_request *request, QuorvexPolicy *policy);
int locallist_shared_checkurl(policy_request *request, QuorvexPolicy *policy);

// The decision response of every decided pass: logs the request by its logging mode (a request
// that cannot be logged is denied), counts it in the engine's and the group's statistics and
// has the deny page code write its answer; the portal redirect's counterpart; the replay check
// of the portal's timestamps.
#pragma once

#include <stdint.h>
#include <time.h>

#include "category.h"
#include "policy.h"

struct QuorvexPolicy;

// The answer: 1 allowed, 2 denied (the decision unchanged without a policy).
int policy_response_formulate(policy_request *request, QuorvexPolicy *policy, int ret, const char *denypage_url);
// The portal redirect's result, or the ordinary deny page's when the log write failed.
int policy_auth_redirect(policy_request *request, QuorvexPolicy *policy, int response, int errcode);
// 0 when the timestamp is within the replay TTL of now (or the check is off), 1 otherwise.
int policy_auth_redirect_replay_ttl_check(time_t timestamp);
void policy_increment_stats_allowed(POLICY_STAT *stats, const cat_t *cats);
void policy_increment_stats_denied(POLICY_STAT *stats, const cat_t *cats);
void policy_total_stats(const policy_request *request);

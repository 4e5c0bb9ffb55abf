// The decision response: request logging by the request's logging mode, the engine's and the
// group's request counters, and the hand-over to the deny page answers. Request threads run it
// without a lock; every counter moves with one atomic add into the thread's own stripe.
#include "policy_response.h"

#include <stdlib.h>
#include <string.h>

#include "denypage.h"
#include "group_stats.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxtime.h"

namespace {

void policy_response_empty_buffer(policy_request *request)
{
    if (request->response_buffer && request->response_buffer_size > 0 && request->response_buffer[0]) {
        qxlog_send(QXLOG_DEBUG, "policy_response: a response url already exists\n");
        request->response_buffer[0] = 0;
    }
}

// The engine's block and the group's, when the group keeps one.
void policy_response_count(policy_request *request, bool denied, const cat_t *cats)
{
    if (denied) {
        policy_increment_stats_denied(&policy_stats, cats);
        group_increment_stats_denied(request->group, cats);
    } else {
        policy_increment_stats_allowed(&policy_stats, cats);
        group_increment_stats_allowed(request->group, cats);
    }
}

// A failed log write denies the request with the logger-error category, unless it was let
// through by the filter-bypass list.
bool policy_response_log(policy_request *request, QuorvexPolicy *policy, int mode)
{
    if (!policy_can_log(request, mode) || policy_current_calls()->logger_request_log(request, policy, mode) == 0)
        return true;
    return false;
}

void policy_increment_stats(POLICY_STAT *stats, const cat_t *cats, const striped_counter &result,
                            const striped_array &per_cat)
{
    stats->requestsAccess.fetch_add(1, std::memory_order_relaxed);
    result.fetch_add(1, std::memory_order_relaxed);
    if (!policy_config.policy_stats_cats_enabled || !cats)
        return;
    for (uint32_t i = 0; i < cats->num; i++) {
        uint32_t c = cats->catnums[i];
        if (c >= POLICY_STATS_BIGGEST_CAT)
            break;  // ascending: the rest are out of range too
        stats->catsAccess[c].fetch_add(1, std::memory_order_relaxed);
        per_cat[c].fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

int policy_response_formulate(policy_request *request, QuorvexPolicy *policy, int ret, const char *denypage_url)
{
    if (!request)
        return ret;
    policy_response_empty_buffer(request);
    if (ret == 2 && category_empty(request->denied_cats))
        category_copy(request->denied_cats, request->log_cats);
    int result = ret;
    if (!policy_response_log(request, policy, ret) &&
        !category_has_number(request->log_cats, CAT_FILTER_BYPASS_LIST)) {
        category_set_number(request->denied_cats, CAT_QXLOGGER_ERROR);
        result = 2;
    }
    if (result == 2)
        policy_response_count(request, true, request->denied_cats);
    else
        policy_response_count(request, false, request->log_cats);
    policy_total_stats(request);
    if (result == 4)
        result = 2;
    return denypage_response_formulate(request, policy, result, denypage_url);
}

int policy_auth_redirect(policy_request *request, QuorvexPolicy *policy, int response, int errcode)
{
    if (!request)
        return 2;
    policy_response_empty_buffer(request);
    if (!policy_response_log(request, policy, 2)) {
        category_set_number(request->denied_cats, CAT_QXLOGGER_ERROR);
        return denypage_response_formulate(request, policy, 2, nullptr);
    }
    policy_response_count(request, true, request->denied_cats);
    return denypage_auth_redirect(request, policy, response, errcode);
}

int policy_can_log(const policy_request *request, int mode)
{
    if (!request)
        return 0;
    switch (request->logmode) {
    case GROUP_LOG_ALL:
        return 1;
    case GROUP_LOG_DENY:
        return mode == 2 ? 1 : 0;
    case GROUP_LOG_ALLOW:
        return mode == 1 ? 1 : 0;
    default:
        return 0;
    }
}

int policy_auth_redirect_replay_ttl_check(time_t timestamp)
{
    if (policy_config.policy_auth_redirect_replay_ttl <= 0)
        return 0;
    int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(current_time.load()) - static_cast<uint32_t>(timestamp));
    int64_t magnitude = distance < 0 ? -static_cast<int64_t>(distance) : distance;
    if (magnitude > policy_config.policy_auth_redirect_replay_ttl) {
        qxlog_send(QXLOG_MESSAGE, "Possibly replay attack for Authentication Redirect or the Authentication Portal "
                                  "time not equal the Policy Server time.\n");
        return 1;
    }
    return 0;
}

void policy_increment_stats_allowed(POLICY_STAT *stats, const cat_t *cats)
{
    if (stats)
        policy_increment_stats(stats, cats, stats->requestsAllowed, stats->catsAllowed);
}

void policy_increment_stats_denied(POLICY_STAT *stats, const cat_t *cats)
{
    if (stats)
        policy_increment_stats(stats, cats, stats->requestsDenied, stats->catsDenied);
}

void policy_total_stats(const policy_request *request)
{
    if (!request || !request->request_url || request->request_url[0] == '-')
        return;
    policy_stats.totalHttpReq.fetch_add(1, std::memory_order_relaxed);
    policy_stats.totalUrlLen.fetch_add(strlen(request->request_url), std::memory_order_relaxed);
}

// Group and group-policy identification of a request: the group-client chain or the default
// group, the group's lock, the master account, the logging mode and deny-page language taken
// over from the group, the policy categories and the disable list's category override. Runs on
// the request's thread under the policy read lock.
#include <string.h>

#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxtime.h"
#include "traceurl.h"

namespace {

void policy_lookup_unidentify(policy_request *request)
{
    request->group = nullptr;
    request->grouppolicy = nullptr;
}

bool policy_lookup_set(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// The disable list's category override for the request's user or address.
void policy_lookup_override(const policy_calls *calls, policy_request *request)
{
    int changed;
    char *detail = nullptr;
    if (request->traceurl_list != nullptr)
        changed = calls->disablelist_checkcats_diag(request, &detail);
    else
        changed = calls->disablelist_checkcats(request);
    if (changed != 0) {
        category_set_number(request->denied_cats, CAT_OVERRIDE);
        category_add_number(request->log_cats, CAT_OVERRIDE);
    }
    // Only the traced check makes a detail.
    if (request->traceurl_list != nullptr)
        traceurl_append(request->traceurl_list, TRACE_DISABLECATS, detail, nullptr,
                        changed != 0 ? TRACEURL_HIT : TRACEURL_MISS, request->log_cats);
}

}  // namespace

int policy_lookup(policy_request *request, QuorvexPolicy *policy)
{
    const policy_calls *calls = policy_current_calls();
    request->validated = 0;

    int answer = calls->groupclient_module_lookup(
        request, static_cast<groupclient_module_list *>(policy->groupclient_modules), policy);
    const bool chain_gathered = answer != GROUPCLIENT_CONTINUE;
    if (!chain_gathered) {
        POLICY_GP *group = policy->defaultGroup;
        if (group != nullptr) {
            calls->timesegment_inline_update_group(group);
            request->grouppolicy = group->active_grouppolicy.load(std::memory_order_acquire);
        }
        request->group = group;
        if (request->log_username != nullptr && strcmp(request->log_username, "-") == 0)
            request->log_username = request->request_username;
        answer = GROUPCLIENT_ALLOW;
    }
    if (answer != GROUPCLIENT_ALLOW)
        return 1;

    POLICY_GP *group = request->group;
    POLICY_TP *grouppolicy = request->grouppolicy;
    if (group == nullptr || grouppolicy == nullptr)
        return 1;
    if (group->locked && (group->locked_until == 0 || group->locked_until > current_time.load()))
        return 1;

    if (request->request_masterAccount != nullptr) {
        USER_LOGIN *account = calls->userlogin_find(policy, request->request_masterAccount, USERLOGIN_CLASS_ANY);
        if (account == nullptr) {
            policy_lookup_unidentify(request);
            return 1;
        }
        if (calls->usergroup_lookup(group, account) == 0) {
            qxlog_send(QXLOG_DEBUG, "policy_lookup: masterAccount and group do not match\n");
            policy_lookup_unidentify(request);
            return 1;
        }
    }

    if (grouppolicy->logmode > 0)
        request->logmode = grouppolicy->logmode;
    else if (group->logmode > 0)
        request->logmode = group->logmode;

    if (policy_lookup_set(grouppolicy->dplanguage))
        request->policy_dplanguage = grouppolicy->dplanguage;
    else if (policy_lookup_set(group->dplanguage))
        request->policy_dplanguage = group->dplanguage;

    if (!chain_gathered && category_empty(grouppolicy->cat) != CATEGORY_IS_EMPTY)
        category_combine(request->policy_cats, grouppolicy->cat);

    policy_lookup_override(calls, request);

    request->validated = 1;
    return 0;
}

// Module "ctirulist": loading through the shared file lists, and its request operation.
#include "ctirulist.h"


#include "listlookup.h"
#include "policy_neighbours.h"
#include "masterlist.h"
#include "qxpolicy.h"
#include "sharedlist.h"
#include "urllist_file.h"
#include "denypage.h"
#include "qxlog.h"

namespace {

sharedlist ctirulist_shared;

int ctirulist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "ctirulist", "CTIRU List: Failed to compile regular expression");
}

const sharedlist_module ctirulist_module = {
    "ctirulist",
    "ctirulist",
    ctirulist_filter,
    1,
    URLLIST_FILE_HINT_ALL_DENY,
    1,
    nullptr,
    "CTIRU List Failed: URL List Failed on Init\n",
    nullptr,
    "CTIRU List Loaded %d of %d URLs\n",
    nullptr,
    &StatsLoadVars::qxdCTIRUURLCountValid,
};

}  // namespace

int32_t ctirulist_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    // The published list has no character set: a host in UTF-8 is converted as request hosts
    // are, or it could never match; ASCII entries stay as written.
    if (sharedlist_load(&ctirulist_shared, &ctirulist_module, &policy->CTIRUList, masterlist_reload_get(), "UTF-8",
                        nullptr) != 0)
        return 1;
    return ctirulist_denypage_add(policy) == 0 ? 0 : 1;
}

char *ctirulist_config_dump(configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void ctirulist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        sharedlist_release(&ctirulist_shared, &policy->CTIRUList);
    if (onshutdown)
        sharedlist_shutdown(&ctirulist_shared);
}

int ctirulist_checkurl(policy_request *request, QuorvexPolicy *policy)
{
    if (request == nullptr || policy == nullptr || policy->CTIRUList == nullptr || request->exploded_url == nullptr)
        return POLICY_REQUEST_CONTINUE;
    // Whatever the entry's action, a listed URL is denied.
    return urllist_lookup_data(static_cast<URLLIST *>(policy->CTIRUList), request->exploded_url, nullptr) == 0
               ? POLICY_REQUEST_DENY
               : POLICY_REQUEST_CONTINUE;
}

int ctirulist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->CTIRUList);
}

int ctirulist_denypage_add(QuorvexPolicy *policy)
{
    if (policy == nullptr || policy->CTIRUList == nullptr)
        return 0;
    constexpr int dpid = -123;
    denypage_content *content =
        denypage_content_new(policy, dpid, "CTIRUListDenyPage", "500 Internal Server Error", nullptr, 1, 0, 1);
    if (content == nullptr)
        return -1;
    if (denypage_content_find(policy, dpid) != nullptr) {
        denypage_content_free(content);
    } else if (denypage_content_add(policy, content) != 0) {
        qxlog_send(QXLOG_ERROR, "Deny Page Content: Could not insert dpid %d into lookup tree\n", dpid);
        denypage_content_free(content);
        return -1;
    }
    for (const char *cats : {"111", "110"}) {
        denypage_rule *rule = denypage_rule_new(policy, 0, "CTIRUList", 0, "-123", "global", cats);
        if (rule == nullptr)
            return -1;
        if (denypage_rule_add(policy, rule) != 0) {
            qxlog_send(QXLOG_ERROR, "CTIRU List Failed to add deny page rule\n");
            denypage_rule_free(rule);
            return -1;
        }
    }
    if (denypage_rules_validate(policy) != 0) {
        qxlog_send(QXLOG_ERROR, "CTIRU List Failed to validate deny  page rules\n");
        return -1;
    }
    return 0;
}

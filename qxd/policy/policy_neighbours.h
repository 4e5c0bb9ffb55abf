// Calls the policy engine makes into neighbouring modules, and the table the decision reaches
// them through so that a test can script and record them.
#pragma once

#include <stdint.h>

#include "policy.h"
#include "qxpolicy.h"
#include "string_list.h"
#include "traceurl.h"
#include "urllist.h"

typedef struct USER_LOGIN USER_LOGIN;            // an account of the policy object
typedef struct groupclient_module_list groupclient_module_list;  // the group-client chain of a load

// Answers of the group-client chain.
#define GROUPCLIENT_CONTINUE 0
#define GROUPCLIENT_DENY 1
#define GROUPCLIENT_ALLOW 2

// Account class mask that accepts every class.
#define USERLOGIN_CLASS_ANY 0xffff

// Non-zero when the request's event type is processed normally (URL exploded, key made).
int eventtype_need_process(policy_request *request);
// -1 when the event type is processed normally, else the event table's decision.
int eventtype_checkurl(policy_request *request, QuorvexPolicy *policy);

// New heap user name from the value of an authentication cookie (length bytes), or null.
char *policy_decode_cookie_username(const char *cookie, int length);


// Deciding list checks: -1 no decision, else a decision code.
int actionlist_checkurl(policy_request *request, QuorvexPolicy *policy);
int filterbypasslist_checkurl(policy_request *request, QuorvexPolicy *policy, int log);
int iwflist_checkurl(policy_request *request, QuorvexPolicy *policy);
int clfdlist_checkurl(policy_request *request, QuorvexPolicy *policy);
int ctirulist_checkurl(policy_request *request, QuorvexPolicy *policy);
int iwflist_not_empty(QuorvexPolicy *policy);
int clfdlist_not_empty(QuorvexPolicy *policy);
int ctirulist_not_empty(QuorvexPolicy *policy);
int systemlist_checkurl(policy_request *request, QuorvexPolicy *policy);
int safesearchlist_checkurl(policy_request *request, QuorvexPolicy *policy);
int safesearchlist_checkurl_diag(policy_request *request, QuorvexPolicy *policy, char **detail);
int locallist_checkurl(policy_request *request, QuorvexPolicy *policy);
int locallist_shared_checkurl(policy_request *request, QuorvexPolicy *policy);
int disablelist_checkurl(policy_request *request);
int disablelist_checkurl_diag(policy_request *request, char **detail);
int disablelist_policy_checkurl(policy_request *request);
int disablelist_policy_checkurl_diag(policy_request *request, char **detail);
// 1 when a category override changed policy_cats, else 0.
int disablelist_checkcats(policy_request *request);
int disablelist_checkcats_diag(policy_request *request, char **detail);

// The URL embedded in the request URL as a new heap text, or null.
char *embeddedlist_lookup(policy_request *request, QuorvexPolicy *policy);
char *embeddedlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **detail);

// Translates log_cats through the custom category mapping.
int categorymapping_map_urlcat(policy_request *request);

// Host names known for an address ("H" or "S" before each name), at most max_entries; null for
// none. The caller destroys the list.
string_list_type *rdns_get_ip_hostnames(qx_ipaddr *ip, int max_entries);
int rdns_add_binding(const char *hostname, const char *ehostname, qx_ipaddr *ip);
int rdns_cache_prepopulate(const char *hostname, const char *ehostname);
void rdns_prepopulate_from_capture(URLLIST_EXPLODED_URL *urlinfo);

// Identification.
int groupclient_module_lookup(policy_request *request, groupclient_module_list *chain, QuorvexPolicy *policy);
void timesegment_inline_update_group(POLICY_GP *group);
USER_LOGIN *userlogin_find(QuorvexPolicy *policy, const char *name, int class_mask);
int usergroup_lookup(POLICY_GP *group, USER_LOGIN *account);

// Decision response: logs, counts and writes the answer; 1 or 2.
int policy_response_formulate(policy_request *request, QuorvexPolicy *policy, int ret, const char *denypage_url);
// Portal redirect; the builder's result, or 2.
int policy_auth_redirect(policy_request *request, QuorvexPolicy *policy, int response, int errcode);


// ---- The calls table ----
typedef struct policy_calls {
    int (*eventtype_need_process)(policy_request *);
    int (*eventtype_checkurl)(policy_request *, QuorvexPolicy *);
    char *(*policy_decode_cookie_username)(const char *, int);
    int (*actionlist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*filterbypasslist_checkurl)(policy_request *, QuorvexPolicy *, int);
    int (*webdb_database_check)(void);
    int (*iwflist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*clfdlist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*ctirulist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*iwflist_not_empty)(QuorvexPolicy *);
    int (*clfdlist_not_empty)(QuorvexPolicy *);
    int (*ctirulist_not_empty)(QuorvexPolicy *);
    int (*systemlist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*safesearchlist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*safesearchlist_checkurl_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*locallist_checkurl)(policy_request *, QuorvexPolicy *);
    int (*locallist_shared_checkurl)(policy_request *, QuorvexPolicy *);
    int (*disablelist_checkurl)(policy_request *);
    int (*disablelist_checkurl_diag)(policy_request *, char **);
    int (*disablelist_policy_checkurl)(policy_request *);
    int (*disablelist_policy_checkurl_diag)(policy_request *, char **);
    int (*disablelist_checkcats)(policy_request *);
    int (*disablelist_checkcats_diag)(policy_request *, char **);
    char *(*embeddedlist_lookup)(policy_request *, QuorvexPolicy *);
    char *(*embeddedlist_lookup_diag)(policy_request *, QuorvexPolicy *, char **);
    int (*categorymapping_map_urlcat)(policy_request *);
    string_list_type *(*rdns_get_ip_hostnames)(qx_ipaddr *, int);
    int (*rdns_add_binding)(const char *, const char *, qx_ipaddr *);
    int (*rdns_cache_prepopulate)(const char *, const char *);
    void (*rdns_prepopulate_from_capture)(URLLIST_EXPLODED_URL *);
    int (*groupclient_module_lookup)(policy_request *, groupclient_module_list *, QuorvexPolicy *);
    void (*timesegment_inline_update_group)(POLICY_GP *);
    USER_LOGIN *(*userlogin_find)(QuorvexPolicy *, const char *, int);
    int (*usergroup_lookup)(POLICY_GP *, USER_LOGIN *);
    int32_t (*lookup_url)(policy_request *, QuorvexPolicy *);
    void (*lookup_url_trace)(policy_request *, QuorvexPolicy *, traceurl_list *);
    int (*policy_response_formulate)(policy_request *, QuorvexPolicy *, int, const char *);
    int (*policy_auth_redirect)(policy_request *, QuorvexPolicy *, int, int);
    int (*logger_request_log)(policy_request *, QuorvexPolicy *, int);
} policy_calls;

// The table of the real functions.
const policy_calls *policy_default_calls(void);
// The table in force.
const policy_calls *policy_current_calls(void);
// Installs `calls` (null: the default table); only while no decision runs.
void policy_set_calls(const policy_calls *calls);

// The client record every group-client table stores: creation from the text fields of a table
// row, the validity test of lookups, re-linking to a later policy generation, and the found
// actions that write a client's group, policy and categories into a request.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "category.h"
#include "groupclient_module.h"
#include "groupclient_username.h"
#include "patricia.h"
#include "policy.h"
#include "qxnet.h"
#include "qxpolicy.h"

#define GROUPCLIENT_MAX_USER_LENGTH 255
#define GROUPCLIENT_NO_USER "-"

typedef struct groupclient {
    time_t ttl;        // absolute expiry in current_time seconds; 0 never
    long clientid;     // the administration server's identifier; 0 none
    qx_ipaddr ip;      // address or network; the default address when the client has none
    qx_ipaddr subnet;  // mask of the prefix (all ones for one address)
    char *username;    // owned; GROUPCLIENT_NO_USER when none
    char defaultDeny;  // how catList combines with the group policy; 2 unless the row says
    cat_t *catList;    // owned
    // The client's group in the generation of `loadid`; none when that generation lacks it.
    // Re-linking rewrites both while request threads read them: writers hold link_lock and
    // publish `group` before `loadid`, so a reader that sees the new load identity sees its group.
    std::atomic<POLICY_GP *> group;
    char *qxclient_password;  // owned, may be null; never logged
    qxpolicy_loadid loadid;   // guarded by link_lock
    char *groupname;          // owned: finds the group again in a later generation
    int enable_ext_stats;
    std::mutex link_lock;
} groupclient;

// A new client or null: a user name breaking the rule (no message), longer than 255 characters
// (logged), or a failed allocation. ip and mask may be null or the default address for none;
// texts may be null.
groupclient *groupclient_module_groupclient_init(POLICY_GP *group, const qx_ipaddr *ip, const qx_ipaddr *mask,
                                                 const char *username, const char *cats, const char *password,
                                                 time_t ttl, const char *defaultdeny, long clientid,
                                                 int enable_ext_stats);
void groupclient_module_groupclient_free(groupclient *client);
// 1 when the client exists, has not expired and its group has an active policy now; else 0.
int groupclient_module_groupclient_check_ttl(groupclient *client);
// Match test of prefix lists whose data are clients: a best-match lookup skips invalid ones.
int groupclient_module_groupclient_iplist_match_func(patricia_node_t *node);
// The log text of an address-list add failure (an IPLIST_ERR_* code); `exists` names what a
// table already held.
const char *groupclient_iplist_add_reason(int rc, const char *exists);
// 0 when the client has a group in that generation after re-linking, 1 when it has none.
int groupclient_module_groupclient_relink(groupclient *client, QuorvexPolicy *policy);
// 1 for null or a client without a group, else 0.
int groupclient_module_groupclient_validate_relink(groupclient *client);

// ---- Found actions (every lookup path ends with one) ----
// The client's group, the policy and categories into the request; GROUPCLIENT_ALLOW.
int groupclient_return_set(policy_request *request, groupclient *client, POLICY_TP *grouppolicy);
// A group without a client record; code returned.
int groupclient_return_set_noclient(policy_request *request, POLICY_GP *group, POLICY_TP *grouppolicy,
                                    const char *username, int code);
// Clears group and group policy; code returned.
int groupclient_return(policy_request *request, int code);

#define GROUPCLIENT_RETURN_SET(request, client, grouppolicy, code) \
    ((void)(code), groupclient_return_set((request), (client), (grouppolicy)))
#define GROUPCLIENT_RETURN_SET_NOCLIENT(request, group, grouppolicy, username, code) \
    groupclient_return_set_noclient((request), (group), (grouppolicy), (username), (code))
#define GROUPCLIENT_RETURN(request, code) groupclient_return((request), (code))

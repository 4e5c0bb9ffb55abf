// Policy engine: the per-request record and the request calls that the URL categorisation walk
// uses. The engine itself is not built yet; policy_request holds only what the walk reads and
// writes, and the engine adds its own fields when it is built (the walk's fields keep their
// names and types).
#pragma once

#include <stdint.h>

#include "category.h"
#include "http_method.h"
#include "qxnet.h"
#include "url.h"
#include "urllist.h"

struct traceurl_list;

// Group record of the policy object (the fields the request log reads).
typedef struct POLICY_GP {
    int id;                // group identifier
    char *groupname;       // the group's name
    int enable_ext_stats;  // extended statistics flag as downloaded
    char *logfiletag;      // tag of the group in request-log file names, or none
} POLICY_GP;

// Group policy record of the policy object (the fields the request log reads).
typedef struct POLICY_TP {
    char *name;  // policy name, shown in logs and deny page URLs
} POLICY_TP;

// One request's policy state, embedded as `info` in every connection record. Owned by the
// thread that processes the request; nothing in it is locked.
typedef struct policy_request {
    cat_t *log_cats;                       // the request's categories (owned; empty at start)
    URL *bvn_url;                          // lookup key (owned), or null without a URL
    URLLIST_EXPLODED_URL *exploded_url;    // request URL cut into its parts (owned), or null
    int32_t urlque_priority;               // 1 at start; passed on to the remote URL queue
    struct traceurl_list *traceurl_list;   // trace list (owned by whoever traces), or null
    cat_t *denied_cats;                    // categories that caused a deny (owned), or null
    char *log_username;                    // user name written to the request log (borrowed)
    int64_t clientid;                      // client record that identified the request; -1 until then
    int64_t client_enable_ext_stats;       // the client record's extended-statistics flag
    POLICY_GP *group;                      // identified group (borrowed from the policy object), or null
    POLICY_TP *grouppolicy;                // group policy in force (borrowed), or null
    char *request_url;                     // URL being decided (owned)
    char *protocol_url;                    // scheme, address and port of the destination (owned), or null
    qx_ipaddr request_ipaddr;              // client
    qx_ipaddr connection_ipaddr;           // peer of the front-end connection
    qx_ipaddr destIP;                      // destination server; family 0 when unknown
    char *user_agent;                      // owned, or null
    char *referrer;                        // owned, or null
    char *data;                            // event data (owned), or null
    _method_t http_method;
    int type;                              // policy event type 0..8
} policy_request;

// Normalises the key's text in place for category lookup, as the request's own key is when it
// is made. The walk ignores the result.
int policy_url_bvn_format(URL *url);

// Makes `list` the request's trace list: every later check of the request appends to it.
void policy_request_init_traceurl(policy_request *request, struct traceurl_list *list);

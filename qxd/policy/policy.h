// Policy engine: the per-request record and the request calls that the URL categorisation walk
// uses. The engine itself is not built yet; policy_request holds only what the walk reads and
// writes, and the engine adds its own fields when it is built (the walk's fields keep their
// names and types).
#pragma once

#include <stdint.h>

#include "category.h"
#include "url.h"
#include "urllist.h"

struct traceurl_list;

// One request's policy state, embedded as `info` in every connection record. Owned by the
// thread that processes the request; nothing in it is locked.
typedef struct policy_request {
    cat_t *log_cats;                       // the request's categories (owned; empty at start)
    URL *bvn_url;                          // lookup key (owned), or null without a URL
    URLLIST_EXPLODED_URL *exploded_url;    // request URL cut into its parts (owned), or null
    int32_t urlque_priority;               // 1 at start; passed on to the remote URL queue
    struct traceurl_list *traceurl_list;   // trace list (owned by whoever traces), or null
} policy_request;

// Normalises the key's text in place for category lookup, as the request's own key is when it
// is made. The walk ignores the result.
int policy_url_bvn_format(URL *url);

// Makes `list` the request's trace list: every later check of the request appends to it.
void policy_request_init_traceurl(policy_request *request, struct traceurl_list *list);

// Calls the request record makes into engine modules that are not in the daemon yet; their
// stand-ins live in modules_pending.cpp until each module is built.
#pragma once

#include "policy.h"

// Non-zero when the request's event type is processed normally (URL exploded, key made).
int eventtype_need_process(policy_request *request);

// New heap user name from the value of an authentication cookie (length bytes), or null.
char *policy_decode_cookie_username(const char *cookie, int length);

// The deny page content of a dpid in the policy object, or none.
struct denypage_content *denypage_content_find(QuorvexPolicy *policy, int dpid);

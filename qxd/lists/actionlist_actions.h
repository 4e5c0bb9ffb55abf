// The four actions of the action list: the portal hand-over ("auth_portal"), the cookie answer
// after it ("set_cookie"), the first-setup wizard ("mini_config") and "apply_settings", with
// the authorisation-code exchange the last two share. Owns the process code of that exchange
// and the answers "apply_settings" has already taken.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct QuorvexPolicy;
struct policy_request;

// The markers of the authorisation-code exchange, shared with the administration pages. An
// issued code is "%05d%05d" (process code, low 16 bits of the clock) and the issue marker; an
// answer is the answer prefix, the process code, the stamp of the code answered and the answer
// marker.
#define ACTIONLIST_AUTHCODE_ISSUE_MARKER "Qv7"
#define ACTIONLIST_AUTHCODE_ANSWER_PREFIX "Xa"
#define ACTIONLIST_AUTHCODE_ANSWER_MARKER "k4"
// An answer is taken only for this many seconds after the stamp it carries.
#define ACTIONLIST_AUTHCODE_WINDOW 3600
// Longest answer read from a URL; longer ones are refused.
#define ACTIONLIST_AUTHCODE_MAX 24

// Registers the four actions; 0 or -1.
int actionlist_actions_load_defaults(void);

int actionlist_actions_apply_settings(policy_request *request, QuorvexPolicy *policy, const char *param);
int actionlist_actions_mini_config(policy_request *request, QuorvexPolicy *policy, const char *param);
int actionlist_actions_set_cookie(policy_request *request, QuorvexPolicy *policy, const char *param);
int actionlist_actions_auth_portal(policy_request *request, QuorvexPolicy *policy, const char *param);

// Issues a code into buffer; 0, or -1 when it does not fit.
int actionlist_actions_get_authcode(char *buffer, size_t size);
// 0 when the answer is accepted now (reusable), else non-zero.
int actionlist_actions_check_authcode(const char *answer);
// The check at a given 16-bit clock; with single_use an answer accepted before (within the
// window) is refused and an accepted one is remembered.
int actionlist_actions_check_authcode_at(const char *answer, uint16_t clock, int single_use);

// Sets the request's authPortalUsername from the "quorvex=" value of a cookie text.
void actionlist_action_get_portal_username(policy_request *request, const char *cookie);
// The cookie text with its user name rewritten by the group's rules (heap), or none.
char *actionlist_mangle_username_cookie(policy_request *request, const char *cookie);

// ---- Calls of the first-setup wizard (remote administration) ----
// Each gives a new heap redirect URL, or none. The credentials step checks the account against
// the policy the caller holds under the read lock.
char *miniconfig_check_waiting(const char *url, const char *authcode);
char *miniconfig_process_configuration(const char *url, const char *authcode);
char *miniconfig_process_credentials(const char *url, const char *authcode, int classes, QuorvexPolicy *policy);

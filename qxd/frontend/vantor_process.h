// Client-filter request processing: the decision of one agent request on the "thinclient"
// listener (vantor_process_func) and of the sign-on variant (kap_process_func), and the steps
// they are made of. Every step works on the request and response records of one call.
#pragma once

#include <stddef.h>

#include "vantor.h"

struct policy_request;
struct USER_LOGIN;

// Size of the policy engine's response buffer for a client-filter request.
#define VANTOR_RESPONSE_BUFFER_SIZE 16231

// ---- Helpers shared by both variants ----
// Copies text (null is "") into a fixed field, cut to at most max characters and to the field.
void vantor_set_field(char *field, size_t field_size, const char *text, size_t max = (size_t)-1);
template <size_t N>
void vantor_set_field(char (&field)[N], const char *text, size_t max = (size_t)-1)
{
    vantor_set_field(field, N, text, max);
}
// Makes text the response's answer: 2, or 1 when out of memory (logged).
int vantor_answer_copy(vantorResponse *response, const char *text);

// ---- Main processing ----
// The decision of an event URL, or -1 when the URL is no event or the event has no direct
// answer; sets request->appevent.
int vantor_eventCheck(vantorRequest *request, vantorResponse *response, policy_request *preq, int localnetwork_mode);
// 0 profile signed in and valid, 1 the sign-in path is needed, 3 the URL is on the system list.
int vantor_validateProfile(vantorRequest *request, vantorResponse *response, policy_request *preq);
// Decision code, -1 for the policy engine; *log is cleared when the answer is not to be logged.
int vantor_validateRequest(vantorRequest *request, vantorResponse *response, int *log);
int vantor_firsttime_login(vantorRequest *request, vantorResponse *response, int *log);
// The sign-in redirect (2), with extra text appended as "&extra" when given.
int vantor_secretRequest(vantorRequest *request, vantorResponse *response, const char *extra);
// The answer to a request under the brand's web administration URL.
int vantor_secretResponse(vantorRequest *request, vantorResponse *response);
// The sign-in page: 2, or -1 when out of memory.
int vantor_secretLogin(vantorRequest *request, vantorResponse *response, int localnetwork_mode);
// The response token's profile name after an event. Reads account only (under the caller's lock).
void vantor_setClientName(vantorRequest *request, vantorResponse *response, const USER_LOGIN *account);
// 0 when the brand has a global uninstall password (now the response token's uninst), else 1.
int vantor_setGlobalUninstallPassword(vantorRequest *request, vantorResponse *response);
// 0 user-password action added or already there, 1 refused.
int vantor_parseUserPassword(vantorRequest *request, vantorResponse *response);
// Version (the first path element) and language (the second, mapped by vantor_parseLang) of
// an event URL: 0, or 1 without "http://" or a "/" after the host. lang may be null.
int vantor_parseVersion(const char *url, char *version, size_t version_size, char *lang, size_t lang_size);
// Maps a two-letter language code to its locale name ("en_US" for empty or unknown).
void vantor_parseLang(const char *code, char *output, size_t size);
// Debug log of both tokens (session ids and uninstall digests masked).
void vantor_debug(vantorRequest *request, vantorResponse *response);

// ---- Sign-on variant ----
int kap_eventCheck(vantorRequest *request, vantorResponse *response, policy_request *preq);
// Reads domain, group, user and policy server from the URL path into the response token.
// kap_variant is 1 for the sign-on variant (also sets masterAccount and clientName). 0, or 1
// when the URL has no path (nothing changed).
int kap_parseDomainUserGroup(int kap_variant, vantorRequest *request, vantorResponse *response);
// Cuts dugClientName at its first "@" and appends "@" and name (within its field).
void kap_append_name(vantorResponse *response, const char *name);
// The sign-on variant's sign-in page: 2, or 1 when the brand has no web administration URL.
int kap_secretLogin(vantorRequest *request, vantorResponse *response);

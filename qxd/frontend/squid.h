// Squid redirector front-end (module "squid"): the process operations of the squid25udp,
// squid25, squid26 and squid30 listeners. Each request line of a proxy is parsed in one of three
// dialects, decided by the policy engine and answered with one line: the URL the proxy is to use
// instead, or nothing. A deny is never answered with nothing or with more than squid takes.
// Owns no thread or socket; the settings are read at start-up only.
#pragma once

#include <stdint.h>

#include "squid_codec.h"  // the dialects

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct policy_request;

// Results of squid_parse.
#define SQUID_PARSE_REPLIED 0
#define SQUID_PARSE_ERROR 1
#define SQUID_PARSE_INCOMPLETE 2

// Longest answer squid takes from a redirector (its URL limit less one). It refuses a longer one
// and fetches the original URL, so a deny never goes out longer: the deny page URL is shortened
// to fit, and failing that the parse-error URL is answered.
#define SQUID_ANSWER_MAX 8191

// Answer to a line that cannot be parsed, unless squid_parse_error_url sets one: an address that
// never resolves, so a proxy shows its own error instead of fetching anything.
#define SQUID_DEFAULT_PARSE_ERROR_URL "http://qxd-squid-parse-error.invalid/"

// ---- Module operations ----
// At start-up reads squid_use_connectionaddress, squid_fast_response and squid_parse_error_url
// and sets the response options of every request; later loads change nothing. Always 0.
int32_t squid_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *squid_config_dump(configuration *config, QuorvexPolicy *policy);
void squid_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Listener operations ----
int squid_squid25_process(Connection *conn);
int squid_squid26_process(Connection *conn);
int squid_squid30_process(Connection *conn);

// Answers the first complete line of a stream's receive buffer, or a datagram as one request,
// in the given dialect and reports what it took (Connection's rxbuftaken and rxbufmore).
// SQUID_PARSE_REPLIED, SQUID_PARSE_ERROR (the parse-error reply is written), or
// SQUID_PARSE_INCOMPLETE (nothing written, nothing taken). A stream buffer filled without a line
// end is answered with the parse error and its reading side shut; bytes read after that are
// taken without an answer.
int squid_parse(Connection *conn, int dialect);
// Writes the parse-error reply into the transmit buffer. Always SQUID_PARSE_ERROR.
int squid_parse_error(Connection *conn);

// The response option bits every request gets.
int squid_response_options(void);

// Replaces the decision call (null: policy_request_process), for tests that look at the request
// a line makes. Only while no listener runs.
void squid_set_decide(int (*decide)(policy_request *request));

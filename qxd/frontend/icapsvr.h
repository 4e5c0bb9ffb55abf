// ICAP front-end (module "icapsvr"): the process operation of the icap listener. Web proxies
// send OPTIONS for the service's capabilities and REQMOD for every request, which the policy
// engine decides; RESPMOD is refused. Owns no thread or socket; the settings are read at start-up.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct policy_request;
struct icap_server_request;

// Flag bits of icapsvr_process_request.
#define ICAP_NOAUTH 1  // the path named icap_no_auth_redirect: no authentication redirect

#define ICAPSVR_SERVICE_HEADER "Service: Quorvex Policy Server"
// Room for the policy engine's answer to one request.
#define ICAPSVR_RESPONSE_BUFFER_SIZE 14336

// ---- Module operations ----
int32_t icapsvr_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *icapsvr_config_dump(configuration *config, QuorvexPolicy *policy);
void icapsvr_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// ---- Listener operation ----
// Answers the first message of the receive buffer and reports it taken (Connection's
// rxbuftaken, rxbufmore), so messages sent back to back are answered in order. 2: incomplete
// (nothing written or taken), 1: a reply did not fit (a server error was written instead),
// 0 otherwise. An error reply takes everything received; one that leaves the framing unknown, or
// a receive buffer filled by one unfinished message, also shuts the reading side.
int icapsvr_process(Connection *conn);

// Writes the OPTIONS reply into the transmit buffer. 0, or -1 when it did not fit.
int icapsvr_send_options(Connection *conn);
// Writes the reply for the request's error code (0 counts as a server error). 0 or -1.
int icapsvr_send_error(icap_server_request *request, Connection *conn);
// Decides a REQMOD request and writes its reply. 0, or -1 when the reply did not fit (then a
// server error reply is written).
int icapsvr_process_request(icap_server_request *request, Connection *conn, int flags);

// Replaces the decision call (null: policy_request_process), for tests that choose a decision
// and look at the request. Only while no listener runs.
void icapsvr_set_decide(int (*decide)(policy_request *request));

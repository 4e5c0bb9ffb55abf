// Module "soap": the SOAP 1.1 service of the "soap" listener (namespace "urn:qxd"). soap_process
// frames one HTTP request in the connection's receive buffer and runs a gSOAP engine on the
// connection's own buffers; the engine lives for that one request on the worker's stack. The
// module owns the cookie domain of the "SECRET" cookie, from start-up to shutdown.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct soap;

// The cookie that carries the client-filter token in both directions.
#define SOAPSVC_SECRET_COOKIE "SECRET"
// Room for the joined category numbers of a reply, the terminating NUL included.
#define SOAPSVC_CATEGORIES_SIZE 1024

// ---- Module operations ----
// Start-up only: the cookie domain from soap_cookie_domain ("$HOST" replaced by deny_page_host,
// else by HOSTNAME), else deny_page_host itself. 0, or 1 when neither gives a domain.
int32_t soap_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *soap_config_dump(configuration *config, QuorvexPolicy *policy);
void soap_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// The cookie domain, or null before start-up.
const char *soap_cookie_domain_get(void);

// The client-filter processing behind doQXClientRequest (null: vantor_process_func); for tests.
struct vantorRequest;
struct vantorResponse;
typedef int (*soap_client_process_t)(const char *protocol, vantorRequest *request, vantorResponse *response);
void soap_set_client_process(soap_client_process_t func);

// ---- Listener ----
// 2 request incomplete, 1 refused, 0 served (the reply is in the transmit buffer). A refused
// request is answered with its HTTP status; after that answer, and after a reply that says
// "Connection: close", the connection's reading is shut so that the connection closes.
int soap_process(Connection *conn);

// ---- Engine I/O on the connection (the engine's user data) ----
// Appends to the transmit buffer. A reply that would run past the buffer's end marks the buffer
// overflowed (txbuflen -1) and fails this and every later send.
int soap_fsend(struct soap *engine, const char *bytes, size_t count);
// Bytes taken from the front of the receive buffer (at most count); the rest moves to the front.
size_t soap_frecv(struct soap *engine, char *buffer, size_t count);
// The connection manager owns the socket: nothing to close.
int soap_fclose(struct soap *engine);

// ---- Helpers shared with the tests ----
// The value of the first header line of that name (lower case; the line's name in any letter
// case) in a header block (the first header_len bytes of headers, request or status line first),
// blanks around it left out; false when there is none.
bool soap_header_value(const char *headers, size_t header_len, const char *name, const char **value,
                       size_t *value_len);
// How a request's header block frames its body: 0 with *length set (0..limit) from its
// Content-Length, or the HTTP status it is refused with: 411 without a Content-Length or with a
// Transfer-Encoding, 400 when the value is no plain decimal number, 413 when it exceeds limit.
int soap_request_framing(const char *headers, size_t header_len, size_t limit, long *length);
// The category numbers of a set joined by "," within `size` bytes (numbers that do not fit are
// left out, no trailing comma); empty for none. Returns buffer.
struct cat_t;
char *soap_join_categories(const cat_t *cats, char *buffer, size_t size);
// "Deny", "Allow" or "Unknown Allow" for a group policy's default.
const char *soap_default_status(int default_deny);

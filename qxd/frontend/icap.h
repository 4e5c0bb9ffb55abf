// ICAP/1.0 message codec of the ICAP front-end: reads one request out of received bytes (request
// line, the header lines the front-end uses, the "Encapsulated" offsets, the chunked body) and
// writes one response into a buffer. Keeps no state; the reader never changes or reads past the
// bytes it is given, so a message that arrives in pieces can be read again from its start.
#pragma once

#include <stddef.h>

#include "qxnet.h"

// Method codes.
#define ICAP_METHOD_NONE 0
#define ICAP_METHOD_REQMOD 1
#define ICAP_METHOD_RESPMOD 2
#define ICAP_METHOD_OPTIONS 3

// Reader results.
#define ICAP_REQUEST_OK 0
#define ICAP_REQUEST_INCOMPLETE (-1)
#define ICAP_REQUEST_INVALID (-2)

// Indexes of icap_response_strings.
#define ICAP_RESPONSE_NONE 0
#define ICAP_RESPONSE_100 1
#define ICAP_RESPONSE_200 2
#define ICAP_RESPONSE_204 3
#define ICAP_RESPONSE_206 4

// Indexes of icap_error_strings.
#define ICAP_ERROR_NONE 0
#define ICAP_ERROR_400 1
#define ICAP_ERROR_401 2
#define ICAP_ERROR_403 3
#define ICAP_ERROR_404 4
#define ICAP_ERROR_405 5
#define ICAP_ERROR_407 6
#define ICAP_ERROR_408 7
#define ICAP_ERROR_500 8
#define ICAP_ERROR_501 9
#define ICAP_ERROR_502 10
#define ICAP_ERROR_503 11
#define ICAP_ERROR_505 12

#define ICAP_MAX_HEADER_LINES 32

// The longest message a connection can hold: its receive buffer less the terminating NUL. A
// message whose framing says it ends later can never be read.
#define ICAP_MAX_MESSAGE 16383

extern const char *const icap_response_strings[ICAP_RESPONSE_206 + 1];
extern const char *const icap_error_strings[ICAP_ERROR_505 + 1];

// One parsed request; init, then the reader fills it, icap_server_request_free releases it.
// The encapsulated HTTP request is held as its head (NUL-terminated at http_request_len) and,
// behind that NUL in the same allocation, its de-chunked body (which may hold NUL bytes).
typedef struct icap_server_request {
    int method;
    int ssl;
    int url_only;
    int error;               // ICAP_ERROR_* to answer an invalid message with; 0: none set
    int framing_lost;        // 1: where the message ends is unknown, nothing after it can be read
    int allow_204_response;
    int preview;             // -1 when absent
    int req_hdr, res_hdr, req_body, res_body, null_body;  // -1 when absent
    qx_ipaddr client_ip;
    qx_ipaddr server_ip;
    char *icap_url;          // owned
    char *icap_host;         // inside icap_url
    char *icap_path;         // inside icap_url; null when the URL has no "/" after the host
    char *http_request;      // owned; null when the message carries none
    int http_request_len;
    char *http_request_body; // inside http_request; null without a body
    int http_request_body_len;
    char *http_response;     // owned, laid out like http_request
    int http_response_len;
    char *http_response_body;
    int http_response_body_len;
    char *client_username;   // owned
    char *icap_user_agent;   // owned
    char *event_type;        // owned
    char *event_data;        // owned
    char *category_str;      // owned
} icap_server_request;

// One response being built; it owns none of the texts it points to.
typedef struct icap_server_response {
    const char *response_string;
    const char *headers[ICAP_MAX_HEADER_LINES];
    // An encapsulated HTTP message is its text and length (-1: up to its NUL). Without an
    // explicit body, the text after its first empty line is the body.
    const char *http_request;
    int http_request_len;
    const char *http_request_body;
    int http_request_body_len;
    int http_request_body_set;  // 1: http_request is the head and the body is the one given
    const char *http_response;
    int http_response_len;
    const char *options_body;
} icap_server_response;

// ---- Reader ----

icap_server_request *icap_server_request_init(icap_server_request *request);
// Reads one message from buffer + *offset, of which *size bytes were received. ICAP_REQUEST_OK
// (then *offset is the index after the message and *size the bytes left behind it),
// ICAP_REQUEST_INCOMPLETE or ICAP_REQUEST_INVALID (both leave *offset and *size alone).
int icap_server_parse_request(const char *buffer, int *offset, int *size, icap_server_request *request);
// Where the message at bytes ends, without copying anything: ICAP_REQUEST_OK with *end set,
// ICAP_REQUEST_INCOMPLETE or ICAP_REQUEST_INVALID.
int icap_server_frame_request(const char *bytes, size_t length, size_t *end);
// A request line or header line without its CR LF, as NUL-terminated text.
int icap_server_parse_request_line(const char *line, icap_server_request *request);
int icap_server_parse_icap_header_line(const char *line, icap_server_request *request);
int icap_server_parse_encapsulated(const char *value, icap_server_request *request);
void icap_server_request_free(icap_server_request *request);

// ---- Writer ----

const char *icap_get_response_string(int code);
const char *icap_get_error_string(int code);
void icap_server_response_init(icap_server_response *response, const char *status);
// 0, or -1 when all ICAP_MAX_HEADER_LINES slots are taken.
int icap_server_response_add_header_line(icap_server_response *response, const char *line);
int icap_server_response_add_http_request(icap_server_response *response, const char *text);
// The request as a head and a body of known lengths (the body may hold NUL bytes).
int icap_server_response_add_http_request_parts(icap_server_response *response, const char *head, int head_len,
                                                const char *body, int body_len);
int icap_server_response_add_http_response(icap_server_response *response, const char *text);
int icap_server_response_add_options_body(icap_server_response *response, const char *text);
// Bytes written (NUL-terminated within size), or -1 when the response does not fit.
int icap_server_response_write(const icap_server_response *response, char *buffer, int size);

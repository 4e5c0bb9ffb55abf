// ICAP/1.0 message codec: the reader takes (bytes, length) and copies what it keeps, the writer
// formats into a bounded buffer. Lines end with CR LF; header names are case-sensitive prefixes.
#include "icap.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "qxtime.h"

const char *const icap_response_strings[ICAP_RESPONSE_206 + 1] = {
    "", "100 Continue", "200 OK", "204 Not Modified", "206 Partial Content",
};

const char *const icap_error_strings[ICAP_ERROR_505 + 1] = {
    "",
    "400 Bad request",
    "401 Unauthorized",
    "403 Forbidden",
    "404 Service not found",
    "405 Not allowed",
    "407 Authentication Required",
    "408 Request timeout",
    "500 Server error",
    "501 Not implemented",
    "502 Bad Gateway",
    "503 Service overloaded",
    "505 Unsupported version",
};

namespace {

// An "Encapsulated" offset that is not a plain decimal number the receive buffer could reach.
const int icap_offset_bad = -2;
// Offsets above this cannot be in any message; larger numbers are refused before they overflow.
const long icap_offset_max = 1000000000L;

const char *icap_find_crlf(const char *p, size_t from, size_t n)
{
    if (n < 2 || from > n - 2)
        return nullptr;
    const char *at = p + from;
    const char *end = p + n - 1;  // a CR here has no LF after it yet
    while (at < end) {
        const char *cr = static_cast<const char *>(memchr(at, '\r', (size_t)(end - at)));
        if (!cr)
            return nullptr;
        if (cr[1] == '\n')
            return cr;
        at = cr + 1;
    }
    return nullptr;
}

char *icap_copy(const char *text, size_t len)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy) {
        memcpy(copy, text, len);
        copy[len] = 0;
    }
    return copy;
}

// Texts that reach the logs and the deny page addresses: a control byte (other than tab) would
// let a peer forge log lines or break the address, so such a value counts as absent.
bool icap_value_clean(const char *value, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)value[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// Like atoi over a value that need not end in NUL: optional sign, then digits.
long icap_value_number(const char *value, size_t len)
{
    size_t i = 0;
    bool negative = false;
    if (i < len && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';
    long number = 0;
    for (; i < len && value[i] >= '0' && value[i] <= '9'; i++) {
        if (number < icap_offset_max)
            number = number * 10 + (value[i] - '0');
    }
    return negative ? -number : number;
}

typedef char *icap_server_request::*icap_text_field;

void icap_set_text(icap_server_request *request, icap_text_field field, const char *value, size_t len, bool clean)
{
    if (clean && !icap_value_clean(value, len))
        return;
    char *copy = icap_copy(value, len);
    if (!copy) {
        request->error = ICAP_ERROR_500;
        return;
    }
    free(request->*field);
    request->*field = copy;
}

void icap_set_address(qx_ipaddr *ip, const char *value, size_t len)
{
    char text[64];
    if (len >= sizeof(text) || memchr(value, 0, len))
        len = 0;  // cannot be an address: stored as a failed parse is
    memcpy(text, value, len);
    text[len] = 0;
    qxnet_aton(text, ip);
}

enum icap_header_kind {
    ICAP_HEADER_ENCAPSULATED,
    ICAP_HEADER_ALLOW,
    ICAP_HEADER_PREVIEW,
    ICAP_HEADER_CLIENT_IP,
    ICAP_HEADER_SERVER_IP,
    ICAP_HEADER_TEXT,        // copied as it is
    ICAP_HEADER_CLEAN_TEXT,  // copied unless it holds a control byte
    ICAP_HEADER_SSL,
    ICAP_HEADER_URL_ONLY,
};

struct icap_header {
    const char *name;
    size_t name_len;
    icap_header_kind kind;
    icap_text_field field;
};

#define ICAP_HEADER(name, kind, field) {name, sizeof(name) - 1, kind, field}
const icap_header icap_headers[] = {
    ICAP_HEADER("Encapsulated:", ICAP_HEADER_ENCAPSULATED, nullptr),
    ICAP_HEADER("Allow:", ICAP_HEADER_ALLOW, nullptr),
    ICAP_HEADER("Preview:", ICAP_HEADER_PREVIEW, nullptr),
    ICAP_HEADER("X-Client-IP:", ICAP_HEADER_CLIENT_IP, nullptr),
    ICAP_HEADER("X-Server-IP:", ICAP_HEADER_SERVER_IP, nullptr),
    ICAP_HEADER("X-Client-Username:", ICAP_HEADER_CLEAN_TEXT, &icap_server_request::client_username),
    ICAP_HEADER("User-Agent:", ICAP_HEADER_CLEAN_TEXT, &icap_server_request::icap_user_agent),
    ICAP_HEADER("X-Authenticated-User:", ICAP_HEADER_CLEAN_TEXT, &icap_server_request::client_username),
    ICAP_HEADER("X-SSL:", ICAP_HEADER_SSL, nullptr),
    ICAP_HEADER("X-URL-Only:", ICAP_HEADER_URL_ONLY, nullptr),
    ICAP_HEADER("X-Event-Type:", ICAP_HEADER_CLEAN_TEXT, &icap_server_request::event_type),
    ICAP_HEADER("X-Event-Data:", ICAP_HEADER_CLEAN_TEXT, &icap_server_request::event_data),
    ICAP_HEADER("X-Category:", ICAP_HEADER_TEXT, &icap_server_request::category_str),
};
#undef ICAP_HEADER

struct icap_offset_name {
    const char *name;
    int icap_server_request::*field;
};

const icap_offset_name icap_offsets[] = {
    {"req-hdr=", &icap_server_request::req_hdr},   {"res-hdr=", &icap_server_request::res_hdr},
    {"req-body=", &icap_server_request::req_body}, {"res-body=", &icap_server_request::res_body},
    {"null-body=", &icap_server_request::null_body},
};

// An offset is a non-empty run of decimal digits ending the entry.
int icap_offset_value(const char *p, size_t len)
{
    size_t i = 0;
    long number = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        number = number * 10 + (p[i] - '0');
        if (number > icap_offset_max)
            return icap_offset_bad;
    }
    if (i == 0 || (i < len && p[i] != ',' && p[i] != ' ' && p[i] != '\t'))
        return icap_offset_bad;
    return (int)number;
}

// Each entry name takes the offset after its first occurrence in the value. Every name ends in
// "=", so only the "=" signs are looked at, in one pass, rather than every position per name.
void icap_parse_encapsulated(const char *value, size_t len, icap_server_request *request)
{
    const size_t names = sizeof(icap_offsets) / sizeof(icap_offsets[0]);
    bool seen[names] = {};
    for (const char *eq = static_cast<const char *>(memchr(value, '=', len)); eq;
         eq = static_cast<const char *>(memchr(eq + 1, '=', len - (size_t)(eq + 1 - value)))) {
        size_t after = (size_t)(eq + 1 - value);
        for (size_t k = 0; k < names; k++) {
            const icap_offset_name &entry = icap_offsets[k];
            size_t name_len = strlen(entry.name);
            if (seen[k] || after < name_len || memcmp(value + after - name_len, entry.name, name_len) != 0)
                continue;
            seen[k] = true;
            request->*entry.field = icap_offset_value(value + after, len - after);
        }
    }
}

void icap_parse_header_line(const char *line, size_t len, icap_server_request *request)
{
    for (const icap_header &h : icap_headers) {
        if (len < h.name_len || memcmp(line, h.name, h.name_len) != 0)
            continue;
        const char *value = line + h.name_len;
        size_t value_len = len - h.name_len;
        while (value_len > 0 && (*value == ' ' || *value == '\t')) {
            value++;
            value_len--;
        }
        switch (h.kind) {
        case ICAP_HEADER_ENCAPSULATED:
            icap_parse_encapsulated(value, value_len, request);
            break;
        case ICAP_HEADER_ALLOW:
            if (value_len >= 3 && memcmp(value, "204", 3) == 0)
                request->allow_204_response = 1;
            break;
        case ICAP_HEADER_PREVIEW:
            request->preview = (int)icap_value_number(value, value_len);
            break;
        case ICAP_HEADER_CLIENT_IP:
            icap_set_address(&request->client_ip, value, value_len);
            break;
        case ICAP_HEADER_SERVER_IP:
            icap_set_address(&request->server_ip, value, value_len);
            break;
        case ICAP_HEADER_TEXT:
        case ICAP_HEADER_CLEAN_TEXT:
            icap_set_text(request, h.field, value, value_len, h.kind == ICAP_HEADER_CLEAN_TEXT);
            break;
        case ICAP_HEADER_SSL:
            request->ssl = icap_value_number(value, value_len) != 0;
            break;
        case ICAP_HEADER_URL_ONLY:
            request->url_only = icap_value_number(value, value_len) != 0;
            break;
        }
        return;
    }
}

struct icap_method_name {
    const char *prefix;
    int method;
};

const icap_method_name icap_methods[] = {
    {"REQMOD ", ICAP_METHOD_REQMOD},
    {"RESPMOD ", ICAP_METHOD_RESPMOD},
    {"OPTIONS ", ICAP_METHOD_OPTIONS},
};

int icap_invalid(icap_server_request *request, int error)
{
    request->error = error;
    return ICAP_REQUEST_INVALID;
}

int icap_parse_request_line(const char *line, size_t len, icap_server_request *request)
{
    request->method = ICAP_METHOD_NONE;
    for (const icap_method_name &m : icap_methods) {
        size_t n = strlen(m.prefix);
        if (len >= n && memcmp(line, m.prefix, n) == 0) {
            request->method = m.method;
            break;
        }
    }
    if (request->method == ICAP_METHOD_NONE)
        return icap_invalid(request, ICAP_ERROR_501);
    const char *url = static_cast<const char *>(memchr(line, ' ', len)) + 1;
    const char *url_end = static_cast<const char *>(memchr(url, ' ', (size_t)(line + len - url)));
    if (!url_end)
        return icap_invalid(request, ICAP_ERROR_400);
    free(request->icap_url);
    request->icap_url = icap_copy(url, (size_t)(url_end - url));
    request->icap_host = nullptr;
    request->icap_path = nullptr;
    if (!request->icap_url)
        return icap_invalid(request, ICAP_ERROR_500);
    const char scheme[] = "icap://";
    if (strncmp(request->icap_url, scheme, sizeof(scheme) - 1) != 0)
        return icap_invalid(request, ICAP_ERROR_400);
    request->icap_host = request->icap_url + sizeof(scheme) - 1;
    char *slash = strchr(request->icap_host, '/');
    if (slash) {
        *slash = 0;
        request->icap_path = slash + 1;
    }
    const char version[] = "ICAP/1.0";
    size_t rest = (size_t)(line + len - url_end - 1);
    if (rest != sizeof(version) - 1 || memcmp(url_end + 1, version, rest) != 0)
        return icap_invalid(request, ICAP_ERROR_505);
    return 0;
}

// Walks a chunked body from pos. Copies the chunks' data to out when given (out_len: its length).
// ICAP_REQUEST_OK with *end after the empty line that closes the last chunk and its trailers,
// ICAP_REQUEST_INCOMPLETE, or ICAP_REQUEST_INVALID for a chunk that breaks the encoding.
int icap_walk_chunks(const char *p, size_t n, size_t pos, size_t *end, char *out, size_t *out_len)
{
    size_t total = 0;
    for (;;) {
        size_t s = pos;
        size_t size = 0;
        for (; s < n; s++) {
            char c = p[s];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                break;
            size = size * 16 + (size_t)digit;
            if (size > ICAP_MAX_MESSAGE)
                return ICAP_REQUEST_INVALID;
        }
        if (s >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (s == pos)
            return ICAP_REQUEST_INVALID;
        while (s < n && (p[s] == ' ' || p[s] == '\t'))
            s++;
        if (s < n && p[s] == ';') {
            // Extensions (such as "ieof") carry nothing the decision needs.
            const char *crlf = icap_find_crlf(p, s, n);
            if (!crlf)
                return ICAP_REQUEST_INCOMPLETE;
            s = (size_t)(crlf - p);
        }
        if (s >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (p[s] != '\r')
            return ICAP_REQUEST_INVALID;
        if (s + 1 >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (p[s + 1] != '\n')
            return ICAP_REQUEST_INVALID;
        pos = s + 2;
        if (size == 0)
            break;
        if (pos + size + 2 > ICAP_MAX_MESSAGE)
            return ICAP_REQUEST_INVALID;
        if (pos + size >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (p[pos + size] != '\r')
            return ICAP_REQUEST_INVALID;
        if (pos + size + 1 >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (p[pos + size + 1] != '\n')
            return ICAP_REQUEST_INVALID;
        if (out)
            memcpy(out + total, p + pos, size);
        total += size;
        pos += size + 2;
    }
    // Trailer lines up to the empty line.
    for (;;) {
        if (pos >= n)
            return ICAP_REQUEST_INCOMPLETE;
        if (p[pos] == '\r') {
            if (pos + 1 >= n)
                return ICAP_REQUEST_INCOMPLETE;
            if (p[pos + 1] != '\n')
                return ICAP_REQUEST_INVALID;
            *end = pos + 2;
            break;
        }
        const char *crlf = icap_find_crlf(p, pos, n);
        if (!crlf)
            return ICAP_REQUEST_INCOMPLETE;
        pos = (size_t)(crlf - p) + 2;
    }
    if (out_len)
        *out_len = total;
    return ICAP_REQUEST_OK;
}

// Where the encapsulated parts of a REQMOD or RESPMOD message lie (absolute positions).
struct icap_layout {
    size_t head_start = 0;    // HTTP head of the message's own part (request or response)
    size_t head_end = 0;
    int chunked = 0;          // 1: a chunked body starts at head_end
    size_t other_start = 0;   // RESPMOD: the HTTP request in front of the response
    size_t other_end = 0;
    size_t end = 0;           // first byte after the message
};

int icap_framing_error(icap_server_request *request)
{
    request->framing_lost = 1;
    return icap_invalid(request, ICAP_ERROR_400);
}

// Checks the offsets against each other and the receive buffer and frames the message.
int icap_layout_parts(const char *p, size_t n, size_t enc, icap_server_request *request, icap_layout *layout)
{
    int hdr, body, other = -1;
    if (request->method == ICAP_METHOD_REQMOD) {
        hdr = request->req_hdr;
        body = request->req_body >= 0 || request->req_body == icap_offset_bad ? request->req_body : request->null_body;
        layout->chunked = request->req_body >= 0;
    } else {
        hdr = request->res_hdr;
        body = request->res_body >= 0 || request->res_body == icap_offset_bad ? request->res_body : request->null_body;
        layout->chunked = request->res_body >= 0;
        other = request->req_hdr;
    }
    if (hdr == icap_offset_bad || body == icap_offset_bad || other == icap_offset_bad)
        return icap_framing_error(request);
    if (hdr < 0 || body < 0)
        return ICAP_REQUEST_INVALID;  // the front-end answers a missing entry as a server error
    if (body < hdr || other > body)
        return icap_framing_error(request);
    if (enc + (size_t)body > ICAP_MAX_MESSAGE)
        return icap_framing_error(request);
    if (enc + (size_t)body > n)
        return ICAP_REQUEST_INCOMPLETE;
    layout->head_start = enc + (size_t)hdr;
    layout->head_end = enc + (size_t)body;
    if (other >= 0) {
        layout->other_start = enc + (size_t)(other < hdr ? other : hdr);
        layout->other_end = enc + (size_t)(other < hdr ? hdr : other);
    }
    if (!layout->chunked) {
        layout->end = layout->head_end;
        return ICAP_REQUEST_OK;
    }
    int rc = icap_walk_chunks(p, n, layout->head_end, &layout->end, nullptr, nullptr);
    if (rc == ICAP_REQUEST_INVALID)
        return icap_framing_error(request);
    return rc;
}

// A head and its de-chunked body in one allocation: head, NUL, body, NUL.
int icap_copy_message(const char *p, size_t n, const icap_layout &layout, char **text, int *text_len, char **body,
                      int *body_len)
{
    size_t head_len = layout.head_end - layout.head_start;
    // The body never decodes to more bytes than it takes on the wire.
    size_t body_room = layout.chunked ? layout.end - layout.head_end : 0;
    char *copy = static_cast<char *>(malloc(head_len + body_room + 2));
    if (!copy)
        return -1;
    memcpy(copy, p + layout.head_start, head_len);
    copy[head_len] = 0;
    *text = copy;
    *text_len = (int)head_len;
    if (layout.chunked) {
        size_t end = 0;
        size_t decoded = 0;
        char *out = copy + head_len + 1;
        icap_walk_chunks(p, n, layout.head_end, &end, out, &decoded);
        out[decoded] = 0;
        *body = out;
        *body_len = (int)decoded;
    }
    return 0;
}

// Frames (and, with copy set, fills) one message; request receives what the ICAP head says.
int icap_read(const char *p, size_t n, icap_server_request *request, bool copy, size_t *end)
{
    const char *crlf = icap_find_crlf(p, 0, n);
    if (!crlf)
        return ICAP_REQUEST_INCOMPLETE;
    int rc = icap_parse_request_line(p, (size_t)(crlf - p), request);
    if (rc != 0)
        return rc;
    size_t pos = (size_t)(crlf - p) + 2;
    while (pos < n && p[pos] != '\r') {
        crlf = icap_find_crlf(p, pos, n);
        if (!crlf)
            return ICAP_REQUEST_INCOMPLETE;
        icap_parse_header_line(p + pos, (size_t)(crlf - p) - pos, request);
        pos = (size_t)(crlf - p) + 2;
    }
    if (pos + 1 >= n)
        return ICAP_REQUEST_INCOMPLETE;
    if (p[pos + 1] != '\n')
        return icap_framing_error(request);
    if (request->error)
        return ICAP_REQUEST_INVALID;  // a copy of a header value failed
    size_t enc = pos + 2;
    if (request->method == ICAP_METHOD_OPTIONS) {
        *end = enc;
        return ICAP_REQUEST_OK;
    }
    icap_layout layout;
    rc = icap_layout_parts(p, n, enc, request, &layout);
    if (rc != ICAP_REQUEST_OK)
        return rc;
    *end = layout.end;
    if (!copy)
        return ICAP_REQUEST_OK;
    int failed;
    if (request->method == ICAP_METHOD_REQMOD) {
        failed = icap_copy_message(p, n, layout, &request->http_request, &request->http_request_len,
                                   &request->http_request_body, &request->http_request_body_len);
    } else {
        failed = icap_copy_message(p, n, layout, &request->http_response, &request->http_response_len,
                                   &request->http_response_body, &request->http_response_body_len);
        if (!failed && layout.other_end > layout.other_start) {
            icap_layout other;
            other.head_start = layout.other_start;
            other.head_end = layout.other_end;
            failed = icap_copy_message(p, n, other, &request->http_request, &request->http_request_len,
                                       &request->http_request_body, &request->http_request_body_len);
        }
    }
    if (failed)
        return icap_invalid(request, ICAP_ERROR_500);
    return ICAP_REQUEST_OK;
}

}  // namespace

// ---- Reader ----

icap_server_request *icap_server_request_init(icap_server_request *request)
{
    *request = icap_server_request{};
    request->preview = -1;
    request->req_hdr = request->res_hdr = request->req_body = request->res_body = request->null_body = -1;
    return request;
}

int icap_server_parse_request(const char *buffer, int *offset, int *size, icap_server_request *request)
{
    if (!buffer || !offset || !size || !request || *offset < 0 || *size < 0)
        return ICAP_REQUEST_INVALID;
    size_t end = 0;
    int rc = icap_read(buffer + *offset, (size_t)*size, request, true, &end);
    if (rc != ICAP_REQUEST_OK)
        return rc;
    *offset += (int)end;
    *size -= (int)end;
    return ICAP_REQUEST_OK;
}

int icap_server_frame_request(const char *bytes, size_t length, size_t *end)
{
    // Asked after every message of a connection, mostly with nothing behind it.
    if (length < 2)
        return ICAP_REQUEST_INCOMPLETE;
    icap_server_request request;
    icap_server_request_init(&request);
    size_t at = 0;
    int rc = icap_read(bytes, length, &request, false, &at);
    icap_server_request_free(&request);
    if (rc == ICAP_REQUEST_OK && end)
        *end = at;
    return rc;
}

int icap_server_parse_request_line(const char *line, icap_server_request *request)
{
    return icap_parse_request_line(line, strlen(line), request) == 0 ? 0 : ICAP_REQUEST_INVALID;
}

int icap_server_parse_icap_header_line(const char *line, icap_server_request *request)
{
    icap_parse_header_line(line, strlen(line), request);
    return 0;
}

int icap_server_parse_encapsulated(const char *value, icap_server_request *request)
{
    icap_parse_encapsulated(value, strlen(value), request);
    return 0;
}

void icap_server_request_free(icap_server_request *request)
{
    if (!request)
        return;
    for (char **text : {&request->icap_url, &request->http_request, &request->http_response,
                        &request->client_username, &request->icap_user_agent, &request->event_type,
                        &request->event_data, &request->category_str}) {
        free(*text);
        *text = nullptr;
    }
    request->icap_host = request->icap_path = nullptr;
    request->http_request_body = request->http_response_body = nullptr;
}

// ---- Writer ----

const char *icap_get_response_string(int code)
{
    if (code < 1 || code > ICAP_RESPONSE_206)
        return icap_error_strings[ICAP_ERROR_500];
    return icap_response_strings[code];
}

const char *icap_get_error_string(int code)
{
    if (code < 1 || code > ICAP_ERROR_505)
        return icap_error_strings[ICAP_ERROR_500];
    return icap_error_strings[code];
}

void icap_server_response_init(icap_server_response *response, const char *status)
{
    *response = icap_server_response{};
    response->response_string = status;
    response->http_request_len = -1;
    response->http_response_len = -1;
}

int icap_server_response_add_header_line(icap_server_response *response, const char *line)
{
    for (const char *&slot : response->headers) {
        if (!slot) {
            slot = line;
            return 0;
        }
    }
    return -1;
}

int icap_server_response_add_http_request(icap_server_response *response, const char *text)
{
    response->http_request = text;
    response->http_request_len = -1;
    response->http_request_body_set = 0;
    return 0;
}

int icap_server_response_add_http_request_parts(icap_server_response *response, const char *head, int head_len,
                                                const char *body, int body_len)
{
    response->http_request = head;
    response->http_request_len = head_len;
    response->http_request_body = body;
    response->http_request_body_len = body ? body_len : 0;
    response->http_request_body_set = 1;
    return 0;
}

int icap_server_response_add_http_response(icap_server_response *response, const char *text)
{
    response->http_response = text;
    response->http_response_len = -1;
    return 0;
}

int icap_server_response_add_options_body(icap_server_response *response, const char *text)
{
    if (text)
        response->options_body = text;
    return 0;
}

namespace {

// An encapsulated HTTP message cut into its head and its body (none when empty).
struct icap_http_parts {
    const char *head = nullptr;
    size_t head_len = 0;
    const char *body = nullptr;
    size_t body_len = 0;
};

icap_http_parts icap_split_http(const char *text, int len, const char *body, int body_len, int body_set)
{
    icap_http_parts parts;
    parts.head = text;
    parts.head_len = len < 0 ? strlen(text) : (size_t)len;
    if (body_set) {
        if (body && body_len > 0) {
            parts.body = body;
            parts.body_len = (size_t)body_len;
        }
        return parts;
    }
    for (size_t i = 0; i + 4 <= parts.head_len; i++) {
        if (memcmp(text + i, "\r\n\r\n", 4) == 0) {
            if (i + 4 < parts.head_len) {
                parts.body = text + i + 4;
                parts.body_len = parts.head_len - i - 4;
                parts.head_len = i + 4;
            }
            break;
        }
    }
    return parts;
}

// Appends to a bounded buffer, keeping room for the NUL; a piece that does not fit fails the
// whole response.
struct icap_out {
    char *buf;
    size_t size;
    size_t used = 0;
    bool failed = false;

    void bytes(const char *p, size_t n)
    {
        if (failed || used + n + 1 > size) {
            failed = true;
            return;
        }
        memcpy(buf + used, p, n);
        used += n;
    }
    void text(const char *p) { bytes(p, strlen(p)); }
    // A number in lower-case digits of the base (10 or 16), then the text.
    void number(unsigned long long value, unsigned base, const char *then)
    {
        char digits[24];
        size_t n = 0;
        do {
            digits[sizeof(digits) - ++n] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value);
        bytes(digits + sizeof(digits) - n, n);
        text(then);
    }
    void http(const icap_http_parts &parts)
    {
        bytes(parts.head, parts.head_len);
        if (parts.body) {
            number(parts.body_len, 16, "\r\n");
            bytes(parts.body, parts.body_len);
            text("\r\n0\r\n\r\n");
        }
    }
};

}  // namespace

int icap_server_response_write(const icap_server_response *response, char *buffer, int size)
{
    if (!response || !buffer || size <= 0)
        return -1;
    icap_out out{buffer, (size_t)size};
    out.text("ICAP/1.0 ");
    out.text(response->response_string ? response->response_string : icap_error_strings[ICAP_ERROR_500]);
    out.text("\r\nDate: ");
    {
        std::lock_guard<std::mutex> hold(current_time_str_lock);
        out.text(current_time_rfc822);
    }
    out.text("\r\n");
    for (const char *line : response->headers) {
        if (!line)
            break;
        out.text(line);
        out.text("\r\n");
    }
    icap_http_parts request, http_response;
    if (response->http_request)
        request = icap_split_http(response->http_request, response->http_request_len, response->http_request_body,
                                  response->http_request_body_len, response->http_request_body_set);
    if (response->http_response)
        http_response = icap_split_http(response->http_response, response->http_response_len, nullptr, 0, 0);
    unsigned long long offset = 0;
    out.text("Encapsulated: ");
    if (response->http_request) {
        out.text("req-hdr=0, ");
        offset = request.head_len;
    }
    if (response->http_response) {
        out.text("res-hdr=");
        out.number(offset, 10, ", ");
        offset += http_response.head_len;
    }
    if (request.body)
        out.text("req-body=");
    else if (http_response.body)
        out.text("res-body=");
    else if (response->options_body)
        out.text("opt-body=");
    else
        out.text("null-body=");
    out.number(offset, 10, "\r\n");
    out.text("\r\n");
    if (response->http_request)
        out.http(request);
    if (response->http_response)
        out.http(http_response);
    if (response->options_body)
        out.text(response->options_body);
    if (out.failed)
        return -1;
    buffer[out.used] = 0;
    return (int)out.used;
}

// ICAP front-end: reads each ICAP message of a proxy's connection, answers OPTIONS from the
// settings, has the policy engine decide each REQMOD on a request record of its own and answers
// with 204, the request as it came or rebuilt, or the deny answer. Messages sent back to back
// are answered one per call, in order.
#include "icapsvr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "category.h"
#include "config.h"
#include "connection.h"
#include "http_method.h"
#include "icap.h"
#include "policy.h"
#include "qxlog.h"

namespace {

// Settings, written by the start-up load before the workers start and only read afterwards.
struct icapsvr_settings {
    int icap_max_connections = 1;        // default: request_categorization_threads when set
    std::string icap_service_name;       // empty: any path is served
    std::string icap_no_auth_redirect;   // empty: no path segment turns the redirect off
};

icapsvr_settings icapsvr_config;
int icap_parse_path = 0;

const int icapsvr_response_options =
    DENYPAGE_RESPONSE_CONTENT | DENYPAGE_RESPONSE_HTTPS_CONNECT | DENYPAGE_RESPONSE_HTTP_REQUEST;
const int icapsvr_url_only_options = DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_HTTPS_URL;

int (*icapsvr_decide)(policy_request *) = policy_request_process;

// Longest deny page URL handed to the proxy: the browser fetches it through the same proxy,
// whose URL limit (squid's: 8192 bytes with its NUL) would answer a longer one with an error
// page instead of the deny page.
const int icapsvr_deny_url_max = 8191;

// Marks (in the connection's handler-owned tag) a stream whose reading side was shut: bytes that
// still arrive get no answer, as the proxy was told the stream cannot be read on.
char icapsvr_read_shut;

// Each worker keeps its answer buffer for the next request.
thread_local std::unique_ptr<char[]> icapsvr_response_buffer;

int icapsvr_reply_size(Connection *conn)
{
    return (int)(conn->protocol.txbufsize - 1);
}

// Writes a reply that carries only the service header and no encapsulated part.
int icapsvr_send_status(Connection *conn, const char *status)
{
    icap_server_response response;
    icap_server_response_init(&response, status);
    icap_server_response_add_header_line(&response, ICAPSVR_SERVICE_HEADER);
    int n = icap_server_response_write(&response, conn->txbuf, icapsvr_reply_size(conn));
    conn->txbuflen = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

void icapsvr_shut_reading(Connection *conn)
{
    shutdown(conn->sockid, SHUT_RD);
    conn->tag = &icapsvr_read_shut;
}

// The service name must be the first path segment; the no-redirect name may be any segment.
// 0, or the error code to answer with; *flags receives ICAP_NOAUTH.
int icapsvr_check_path(const char *path, int *flags)
{
    const std::string &service = icapsvr_config.icap_service_name;
    const std::string &noauth = icapsvr_config.icap_no_auth_redirect;
    bool first = true;
    for (const char *segment = path;;) {
        const char *slash = strchr(segment, '/');
        size_t len = slash ? (size_t)(slash - segment) : strlen(segment);
        if (first && !service.empty() && (len != service.size() || memcmp(segment, service.data(), len) != 0))
            return ICAP_ERROR_404;
        if (!noauth.empty() && len == noauth.size() && memcmp(segment, noauth.data(), len) == 0)
            *flags |= ICAP_NOAUTH;
        first = false;
        if (!slash)
            return 0;
        segment = slash + 1;
    }
}

char *icapsvr_take_response_buffer(void)
{
    if (!icapsvr_response_buffer)
        icapsvr_response_buffer.reset(new (std::nothrow) char[ICAPSVR_RESPONSE_BUFFER_SIZE]);
    return icapsvr_response_buffer.get();
}

}  // namespace

// ---- Module operations ----

int32_t icapsvr_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    icapsvr_config = icapsvr_settings();
    int value = 0;
    if (config_parse_int(config, "icap_max_connections", &value) == 0)
        icapsvr_config.icap_max_connections = value;
    else if (config_parse_int(config, "request_categorization_threads", &value) == 0)
        icapsvr_config.icap_max_connections = value;
    struct text_setting {
        const char *key;
        std::string icapsvr_settings::*field;
    };
    const text_setting texts[] = {
        {"icap_service_name", &icapsvr_settings::icap_service_name},
        {"icap_no_auth_redirect", &icapsvr_settings::icap_no_auth_redirect},
    };
    for (const text_setting &t : texts) {
        char *text = nullptr;
        if (config_parse_string(config, t.key, &text) == 0 && text)
            icapsvr_config.*t.field = text;
        free(text);
    }
    icap_parse_path = !icapsvr_config.icap_service_name.empty() || !icapsvr_config.icap_no_auth_redirect.empty();
    return 0;
}

char *icapsvr_config_dump(configuration *, QuorvexPolicy *)
{
    const std::string &name = icapsvr_config.icap_service_name;
    char *out = nullptr;
    if (asprintf(&out, "icap_max_connections %d\n%s%s%s", icapsvr_config.icap_max_connections,
                 name.empty() ? "" : "icap_service_name ", name.c_str(), name.empty() ? "" : "\n") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void icapsvr_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (onshutdown) {
        icapsvr_config = icapsvr_settings();
        icap_parse_path = 0;
    }
}

// ---- Listener operation ----

int icapsvr_process(Connection *conn)
{
    if (conn->tag == &icapsvr_read_shut) {
        conn->rxbuftaken = conn->rxbuflen;
        return 2;
    }
    icap_server_request request;
    icap_server_request_init(&request);
    int offset = 0;
    int size = (int)conn->rxbuflen;
    int rc = icap_server_parse_request(conn->rxbuf, &offset, &size, &request);
    int result = 0;
    if (rc == ICAP_REQUEST_INCOMPLETE) {
        if (conn->rxbuflen < conn->protocol.rxbufsize - 1) {
            icap_server_request_free(&request);
            conn->rxbuftaken = 0;
            return 2;
        }
        // The buffer is full and the message still unfinished: it can never be read.
        request.error = ICAP_ERROR_400;
        request.framing_lost = 1;
        rc = ICAP_REQUEST_INVALID;
    }
    if (rc == ICAP_REQUEST_INVALID) {
        conn->rxbuftaken = conn->rxbuflen;
        result = icapsvr_send_error(&request, conn) == 0 ? 0 : 1;
        if (request.framing_lost)
            icapsvr_shut_reading(conn);
        icap_server_request_free(&request);
        return result;
    }
    conn->rxbuftaken = offset;
    conn->rxbufmore = icap_server_frame_request(conn->rxbuf + offset, (size_t)size, nullptr) != ICAP_REQUEST_INCOMPLETE;

    int flags = 0;
    int path_error = 0;
    if (icap_parse_path && request.icap_path)
        path_error = icapsvr_check_path(request.icap_path, &flags);
    if (path_error) {
        request.error = path_error;
        result = icapsvr_send_error(&request, conn) == 0 ? 0 : 1;
    } else if (request.method == ICAP_METHOD_OPTIONS) {
        result = icapsvr_send_options(conn) == 0 ? 0 : 1;
    } else if (request.method == ICAP_METHOD_REQMOD) {
        result = icapsvr_process_request(&request, conn, flags) == 0 ? 0 : 1;
    } else {
        request.error = ICAP_ERROR_501;
        result = icapsvr_send_error(&request, conn) == 0 ? 0 : 1;
    }
    icap_server_request_free(&request);
    return result;
}

int icapsvr_send_options(Connection *conn)
{
    char max_connections[48];
    snprintf(max_connections, sizeof(max_connections), "Max-Connections: %d", icapsvr_config.icap_max_connections);
    icap_server_response response;
    icap_server_response_init(&response, icap_get_response_string(ICAP_RESPONSE_200));
    for (const char *line : {ICAPSVR_SERVICE_HEADER, "Methods: REQMOD", "Allow: 204", "Preview: 0",
                             "Transfer-Preview: *", (const char *)max_connections})
        icap_server_response_add_header_line(&response, line);
    int n = icap_server_response_write(&response, conn->txbuf, icapsvr_reply_size(conn));
    conn->txbuflen = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

int icapsvr_send_error(icap_server_request *request, Connection *conn)
{
    int error = request->error ? request->error : ICAP_ERROR_500;
    return icapsvr_send_status(conn, icap_get_error_string(error));
}

int icapsvr_process_request(icap_server_request *request, Connection *conn, int flags)
{
    char *buffer = icapsvr_take_response_buffer();
    if (!buffer || !request->http_request) {
        if (!buffer)
            qxlog_memory_error();
        icapsvr_send_status(conn, icap_get_error_string(ICAP_ERROR_500));
        return 0;
    }
    buffer[0] = 0;
    const int buffer_size = ICAPSVR_RESPONSE_BUFFER_SIZE - 1;
    const char *username = request->client_username;
    int data_size = request->http_request_len + request->http_request_body_len;
    policy_request preq;
    if (request->url_only) {
        int type = request->event_type ? policyevent_aton(request->event_type) : 0;
        policy_request_init_event(&preq, conn->protocol.name, type < 0 ? 0 : type, request->event_data,
                                  request->http_request, nullptr, request->icap_user_agent, HTTP_OTHER, data_size,
                                  request->ssl, &request->client_ip, &conn->ipaddr, username,
                                  icapsvr_url_only_options, buffer, buffer_size);
        policy_request_init_connection_tcp_info(&preq, &request->server_ip, nullptr, nullptr, nullptr);
        preq.policy_loop_disabled = 1;
    } else {
        policy_request_init_event(&preq, conn->protocol.name, 0, nullptr, nullptr, nullptr, nullptr, HTTP_NONE,
                                  data_size, request->ssl, &request->client_ip, &conn->ipaddr, username,
                                  icapsvr_response_options, buffer, buffer_size);
        policy_request_extract_http_from_raw(&preq, request->http_request, &request->server_ip);
    }
    preq.denypage_url_max = icapsvr_deny_url_max;
    // The proxy's categories: numbers separated by commas; anything else ends the list.
    if (request->category_str && request->category_str[0])
        category_atob(preq.log_cats, request->category_str);
    if (flags & ICAP_NOAUTH)
        policy_request_authredirect_enabled(&preq, 0);
    int decision = icapsvr_decide(&preq);
    buffer[buffer_size] = 0;

    icap_server_response response;
    icap_server_response_init(&response, icap_get_response_string(ICAP_RESPONSE_200));
    icap_server_response_add_header_line(&response, ICAPSVR_SERVICE_HEADER);
    if (decision == POLICY_REQUEST_ALLOW) {
        if (preq.modified_headers) {
            icap_server_response_add_http_request_parts(&response, buffer, -1, request->http_request_body,
                                                        request->http_request_body_len);
        } else if (request->allow_204_response || request->preview >= 0) {
            response.response_string = icap_get_response_string(ICAP_RESPONSE_204);
        } else {
            icap_server_response_add_http_request_parts(&response, request->http_request, request->http_request_len,
                                                        request->http_request_body, request->http_request_body_len);
        }
    } else if (preq.http_method == HTTP_CONNECT) {
        icap_server_response_add_http_request(&response, buffer);
    } else {
        icap_server_response_add_http_response(&response, buffer);
    }
    int n = icap_server_response_write(&response, conn->txbuf, icapsvr_reply_size(conn));
    policy_request_free(&preq);
    if (n < 0) {
        // The proxy waits for an answer to every message: tell it this one failed.
        icapsvr_send_status(conn, icap_get_error_string(ICAP_ERROR_500));
        return -1;
    }
    conn->txbuflen = n;
    return 0;
}

void icapsvr_set_decide(int (*decide)(policy_request *request))
{
    icapsvr_decide = decide ? decide : policy_request_process;
}

// Squid redirector front-end: parses the proxies' request lines (three dialects over TCP, one
// over UDP), fills the connection's policy request, asks for the decision and writes the one-line
// answer. A stream may carry lines back to back: each call answers the first complete line and
// reports it taken, so the connection manager calls again for the next one.
#include "squid.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <string>

#include "config.h"
#include "connection.h"
#include "http_method.h"
#include "policy.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxstring.h"

namespace {

// Settings, written by the start-up load before the workers start and only read afterwards.
struct squid_settings {
    int squid_use_connectionaddress = 0;  // the client is the connection's peer, not the line's
    int squid_fast_response = 0;          // 1: an allowed request is answered with an empty line
    std::string squid_parse_error_url = SQUID_DEFAULT_PARSE_ERROR_URL;
};

squid_settings squid_config;

const int squid_default_response_options = DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_HTTPS_URL;
int squid_policy_response_options = squid_default_response_options;

int (*squid_decide)(policy_request *) = policy_request_process;

// Extras of a squid30 line; a key that repeats keeps its last value. Values point into the line.
struct squid_extras {
    const char *user_agent = nullptr;
    const char *referrer = nullptr;
    const char *dst = nullptr;
    const char *type = nullptr;
    const char *data = nullptr;
};

struct squid_extra_key {
    const char *prefix;
    const char *squid_extras::*field;
};

const squid_extra_key squid_extra_keys[] = {
    {"user-agent=", &squid_extras::user_agent}, {"referrer=", &squid_extras::referrer},
    {"dst=", &squid_extras::dst},               {"type=", &squid_extras::type},
    {"data=", &squid_extras::data},
};

// Lines of squid30 may carry key=value fields from this position (counted from 0, the channel ID
// included) on; earlier fields with "=" are URLs with a query.
const int squid_extras_first_position = 4;

const char squid_https_prefix[] = "https://";

// Marks (in the connection's handler-owned tag) a stream whose reading side was shut. Linux
// still hands bytes that arrive after the shutdown to the next read, and they must get no
// answer: the proxy was told the line was bad and the connection is going.
char squid_read_shut;

void squid_read_extras(char **fields, squid_extras *extras)
{
    for (char **f = fields; *f; f++) {
        for (const squid_extra_key &key : squid_extra_keys) {
            size_t n = strlen(key.prefix);
            if (strncasecmp(*f, key.prefix, n) == 0) {
                extras->*key.field = *f + n;
                break;
            }
        }
    }
}

// A channel ID is a whole field that strtol reads as a decimal number; an empty field counts.
bool squid_is_channel_id(const char *field)
{
    char *end = nullptr;
    strtol(field, &end, 10);
    return *end == 0;
}

// The response text ends at its first CR or LF: anything after it would be read by the proxy as
// the answer to its next request.
void squid_cut_at_line_end(char *text)
{
    text[strcspn(text, "\r\n")] = 0;
}

// Answers one line (without its line end) in the given dialect.
int squid_answer_line(Connection *conn, int dialect, char *line)
{
    char **fields = string_explode(line, ' ');
    if (!fields) {
        qxlog_memory_error();
        return squid_parse_error(conn);
    }
    int count = 0;
    char **extras_start = nullptr;
    for (char **f = fields; *f; f++, count++) {
        if (dialect == SQUID_DIALECT_30 && count >= squid_extras_first_position && strchr(*f, '=')) {
            extras_start = f;
            break;
        }
    }
    char **field = fields;
    size_t prefix_len = 0;
    if (dialect != SQUID_DIALECT_25 && count > 0 && squid_is_channel_id(fields[0])) {
        prefix_len = strlen(fields[0]) + 1;
        // The reply needs room for the line end after the prefix.
        if ((ssize_t)prefix_len + 2 > conn->protocol.txbufsize) {
            free(fields);
            return squid_parse_error(conn);
        }
        memcpy(conn->txbuf, fields[0], prefix_len - 1);
        conn->txbuf[prefix_len - 1] = ' ';
        field++;
        count--;
    }
    bool count_ok = dialect == SQUID_DIALECT_25 ? count == 4 : dialect == SQUID_DIALECT_26 ? count == 5 : count >= 4;
    char *slash = count_ok ? strchr(field[1], '/') : nullptr;
    if (!slash) {
        free(fields);
        return squid_parse_error(conn);
    }
    *slash = 0;
    const char *url = field[0];
    const char *address = field[1];
    const char *user = field[2];
    _method_t method = http_method_atoe(field[3]);

    squid_extras extras;
    if (extras_start)
        squid_read_extras(extras_start, &extras);

    int https = 0;
    char *https_url = nullptr;
    if (method == HTTP_CONNECT) {
        https = 1;
        if (!strstr(url, "://")) {
            if (asprintf(&https_url, "%s%s", squid_https_prefix, url) < 0) {
                qxlog_memory_error();
                free(fields);
                return squid_parse_error(conn);
            }
            url = https_url;
        }
    }
    conn->txbuf[prefix_len] = 0;

    qx_ipaddr request_ip{};
    if (squid_config.squid_use_connectionaddress)
        request_ip = conn->ipaddr;
    else
        qxnet_addr(address, &request_ip);
    int type = extras.type ? policyevent_aton(extras.type) : 0;

    char *response = conn->txbuf + prefix_len;
    int response_size = (int)(conn->protocol.txbufsize - (ssize_t)prefix_len - 2);
    policy_request *request = &conn->info;
    policy_request_init_event(request, conn->protocol.name, type, extras.data, url, extras.referrer,
                              extras.user_agent, method, -1, https, &request_ip, &conn->ipaddr, user,
                              squid_policy_response_options, response, response_size);
    if (extras.dst)
        policy_request_init_connection_tcp_info(request, nullptr, extras.dst, nullptr, nullptr);
    free(fields);
    squid_decide(request);

    response[response_size] = 0;  // whatever the engine wrote, the text ends inside its buffer
    squid_cut_at_line_end(response);
    size_t length = strlen(response);
    const size_t https_len = sizeof(squid_https_prefix) - 1;
    if (https && strncmp(response, squid_https_prefix, https_len) == 0) {
        length -= https_len;
        memmove(response, response + https_len, length + 1);
    }
    response[length] = '\n';
    response[length + 1] = 0;
    conn->txbuflen = (ssize_t)(prefix_len + length + 1);
    policy_request_free(request);
    free(https_url);
    return SQUID_PARSE_REPLIED;
}

}  // namespace

// ---- Module operations ----

int32_t squid_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    squid_config = squid_settings();
    config_parse_boolean(config, "squid_use_connectionaddress", &squid_config.squid_use_connectionaddress);
    config_parse_boolean(config, "squid_fast_response", &squid_config.squid_fast_response);
    char *url = nullptr;
    if (config_parse_string(config, "squid_parse_error_url", &url) == 0 && url) {
        squid_config.squid_parse_error_url = url;
        free(url);
    }
    squid_policy_response_options = squid_default_response_options;
    if (!squid_config.squid_fast_response)
        squid_policy_response_options |= DENYPAGE_RESPONSE_HTTP_URL_ALLOW;
    return 0;
}

char *squid_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "squid_use_connectionaddress %d\nsquid_fast_response %d\n",
                 squid_config.squid_use_connectionaddress, squid_config.squid_fast_response) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void squid_config_terminate(int32_t, QuorvexPolicy *)
{
}

// ---- Listener operations ----

int squid_squid25_process(Connection *conn)
{
    return squid_parse(conn, SQUID_DIALECT_25);
}

int squid_squid26_process(Connection *conn)
{
    return squid_parse(conn, SQUID_DIALECT_26);
}

int squid_squid30_process(Connection *conn)
{
    return squid_parse(conn, SQUID_DIALECT_30);
}

int squid_parse(Connection *conn, int dialect)
{
    int datagram = conn->protocol.sock_type == SOCK_DGRAM;
    char *buf = conn->rxbuf;
    ssize_t len = conn->rxbuflen;
    if (conn->tag == &squid_read_shut) {
        conn->rxbuftaken = len;
        return SQUID_PARSE_INCOMPLETE;
    }
    // A stream line ends at its first LF; a datagram is one request and must end with one.
    char *lf = static_cast<char *>(len > 0 ? memchr(buf, '\n', (size_t)len) : nullptr);
    ssize_t line_end = datagram ? (len > 0 && buf[len - 1] == '\n' ? len : 0) : lf ? lf - buf + 1 : 0;
    if (line_end == 0) {
        if (len < conn->protocol.rxbufsize - 1)
            return SQUID_PARSE_INCOMPLETE;
        // The buffer is full and holds no line: nothing more can make one.
        conn->rxbuftaken = len;
        if (!datagram) {
            shutdown(conn->sockid, SHUT_RD);
            conn->tag = &squid_read_shut;
        }
        return squid_parse_error(conn);
    }
    conn->rxbuftaken = line_end;
    conn->rxbufmore = !datagram && memchr(buf + line_end, '\n', (size_t)(len - line_end)) != nullptr;

    ssize_t end = line_end;
    while (end > 0 && (buf[end - 1] == 0 || buf[end - 1] == '\r' || buf[end - 1] == '\n'))
        end--;
    buf[end] = 0;
    // Several lines in one datagram are not one request.
    if (datagram && memchr(buf, '\n', (size_t)end))
        return squid_parse_error(conn);
    return squid_answer_line(conn, dialect, buf);
}

int squid_parse_error(Connection *conn)
{
    const std::string &url = squid_config.squid_parse_error_url;
    ssize_t room = conn->protocol.txbufsize - 1;
    ssize_t length = (ssize_t)url.size() < room ? (ssize_t)url.size() : room;
    if (length < 0)
        length = 0;
    memcpy(conn->txbuf, url.data(), (size_t)length);
    conn->txbuf[length] = '\n';
    conn->txbuflen = length + 1;
    return SQUID_PARSE_ERROR;
}

int squid_response_options(void)
{
    return squid_policy_response_options;
}

void squid_set_decide(int (*decide)(policy_request *request))
{
    squid_decide = decide ? decide : policy_request_process;
}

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <string>

#include "config.h"
#include "connection.h"
#include "http_method.h"
#include "policy.h"
#include "qxlog.h"
#include "qxnet.h"
#include "squid_codec.h"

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

const char squid_https_prefix[] = "https://";

// Marks (in the connection's handler-owned tag) a stream whose reading side was shut. Linux
// still hands bytes that arrive after the shutdown to the next read, and they must get no
// answer: the proxy was told the line was bad and the connection is going.
char squid_read_shut;

// The response text ends at its first CR or LF: anything after it would be read by the proxy as
// the answer to its next request. Its length.
size_t squid_cut_at_line_end(char *text)
{
    // Three vector scans cost less than one strcspn over a deny page URL.
    size_t length = strlen(text);
    const char *lf = static_cast<const char *>(memchr(text, '\n', length));
    if (lf)
        length = (size_t)(lf - text);
    const char *cr = static_cast<const char *>(memchr(text, '\r', length));
    if (cr)
        length = (size_t)(cr - text);
    text[length] = 0;
    return length;
}

// The length of an allow answer: the text, or 0 (no change) when it holds a byte the line
// cannot carry (CR, LF and the other control bytes). The text ends at or before `limit`, inside
// its buffer: it is read sixteen bytes at a time while they lie inside.
size_t squid_allow_answer_length(char *text, size_t limit)
{
    size_t length = 0;
#if defined(__SSE2__)
    const __m128i last_control = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; length + 16 <= limit + 1; length += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length));
        // A byte up to 0x1f (NUL among them) is its own minimum with 0x1f.
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
        const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, del)));
        if (mask != 0) {
            length += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
    }
#endif
    for (; text[length] != '\0'; length++) {
        const unsigned char c = static_cast<unsigned char>(text[length]);
        if (c < 0x20 || c == 0x7f)
            break;
    }
    if (text[length] != '\0') {
        text[0] = 0;
        return 0;
    }
    return length;
}

// The line's client address as the address parser reads it. The usual text, four decimal groups
// as inet_pton takes them (no leading zero, none above 255), is read here without the parser's
// detour through its IPv6 and white-space forms; anything else goes to it.
void squid_client_address(const char *text, qx_ipaddr *ip)
{
    const char *p = text;
    uint8_t bytes[4];
    for (int group = 0; group < 4; group++) {
        if (group > 0 && *p++ != '.')
            return (void)qxnet_addr(text, ip);
        if (*p < '0' || *p > '9')
            return (void)qxnet_addr(text, ip);
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (unsigned)(*p++ - '0');
            digits++;
        }
        if (digits > 3 || value > 255 || (digits > 1 && p[-digits] == '0'))
            return (void)qxnet_addr(text, ip);
        bytes[group] = (uint8_t)value;
    }
    if (*p != 0)
        return (void)qxnet_addr(text, ip);
    ip->family = AF_INET;
    memcpy(&ip->addr.ip, bytes, 4);
}

// Writes the parse-error URL after the reply prefix: squid fetches it, and it never resolves.
// Bounded by the transmit buffer, with room for the line feed.
void squid_answer_parse_error_url(Connection *conn, size_t prefix_len)
{
    const std::string &url = squid_config.squid_parse_error_url;
    ssize_t room = conn->protocol.txbufsize - (ssize_t)prefix_len - 1;
    size_t length = room > 0 ? std::min(url.size(), (size_t)room) : 0;
    memcpy(conn->txbuf + prefix_len, url.data(), length);
    conn->txbuf[prefix_len + length] = '\n';
    conn->txbuflen = (ssize_t)(prefix_len + length + 1);
}

// Answers one line (without its line end) in the given dialect.
int squid_answer_line(Connection *conn, int dialect, char *line)
{
    squid_line parsed;
    int rc = squid_decode(line, dialect, &parsed);
    if (rc != SQUID_DECODE_OK) {
        if (rc == SQUID_DECODE_NOMEM)
            qxlog_memory_error();
        return squid_parse_error(conn);
    }
    size_t prefix_len = 0;
    if (parsed.channel_id) {
        prefix_len = strlen(parsed.channel_id) + 1;
        // The reply needs room for the line end after the prefix.
        if ((ssize_t)prefix_len + 2 > conn->protocol.txbufsize) {
            squid_line_free(&parsed);
            return squid_parse_error(conn);
        }
        memcpy(conn->txbuf, parsed.channel_id, prefix_len - 1);
        conn->txbuf[prefix_len - 1] = ' ';
    }
    const char *url = parsed.url;
    _method_t method = http_method_atoe(parsed.method);

    int https = 0;
    char *https_url = nullptr;
    if (method == HTTP_CONNECT) {
        https = 1;
        if (!strstr(url, "://")) {
            if (asprintf(&https_url, "%s%s", squid_https_prefix, url) < 0) {
                qxlog_memory_error();
                squid_line_free(&parsed);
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
        squid_client_address(parsed.address, &request_ip);
    int type = parsed.type ? policyevent_aton(parsed.type) : 0;

    char *response = conn->txbuf + prefix_len;
    int response_size = (int)(conn->protocol.txbufsize - (ssize_t)prefix_len - 2);
    policy_request *request = &conn->info;
    policy_request_init_event(request, conn->protocol.name, type, parsed.data, url, parsed.referrer,
                              parsed.user_agent, method, -1, https, &request_ip, &conn->ipaddr, parsed.user,
                              squid_policy_response_options, response, response_size);
    request->denypage_url_max = SQUID_ANSWER_MAX;
    if (parsed.dst)
        policy_request_init_connection_tcp_info(request, nullptr, parsed.dst, nullptr, nullptr);
    squid_line_free(&parsed);
    int decision = squid_decide(request);

    response[response_size] = 0;  // whatever the engine wrote, the text ends inside its buffer
    // An allow answer is the URL whole or no change: an echo cut at a control byte would be a
    // rewrite to another URL.
    size_t length = decision == POLICY_REQUEST_ALLOW ? squid_allow_answer_length(response, (size_t)response_size)
                                                     : squid_cut_at_line_end(response);
    const size_t https_len = sizeof(squid_https_prefix) - 1;
    if (https && strncmp(response, squid_https_prefix, https_len) == 0) {
        length -= https_len;
        memmove(response, response + https_len, length + 1);
    }
    policy_request_free(request);
    free(https_url);
    if (decision != POLICY_REQUEST_ALLOW && (length == 0 || length > SQUID_ANSWER_MAX)) {
        // Squid takes an empty answer as "no change" and refuses an over-long one, and both
        // times fetches the original URL: a deny that cannot be written as a URL squid takes
        // is answered with the parse-error URL instead.
        squid_answer_parse_error_url(conn, prefix_len);
        return SQUID_PARSE_REPLIED;
    }
    if (length > SQUID_ANSWER_MAX)
        length = 0;  // an allowed request goes on unchanged either way
    response[length] = '\n';
    response[length + 1] = 0;
    conn->txbuflen = (ssize_t)(prefix_len + length + 1);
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
    size_t line_end = squid_frame(buf, len > 0 ? (size_t)len : 0, datagram);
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
    conn->rxbuftaken = (ssize_t)line_end;
    // A lockstep peer has sent nothing past the line: no scan for the next one.
    conn->rxbufmore =
        !datagram && (size_t)len > line_end && memchr(buf + line_end, '\n', (size_t)len - line_end) != nullptr;
    char *line = squid_cut_line(buf, line_end, datagram);
    if (!line)
        return squid_parse_error(conn);
    return squid_answer_line(conn, dialect, line);
}

int squid_parse_error(Connection *conn)
{
    squid_answer_parse_error_url(conn, 0);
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

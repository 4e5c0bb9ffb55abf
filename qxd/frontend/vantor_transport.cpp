// Client-filter transport of the "thinclient" and "kap" listeners: one request per received
// batch, as a text line or as an HTTP GET/POST whose path is the Base64 form of the line,
// handed to the listener's processing function and answered with one line. All state lives in
// the connection and on the worker's stack.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "connection.h"
#include "qxlog.h"
#include "urlstr.h"
#include "vantor.h"

namespace {

const char thinclient_http_format[] = "HTTP/1.1 200 Found\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n%s";
const char thinclient_extended_version[] = "001";

// Writes the reply line (in the HTTP envelope when http is set) into the transmit buffer: its
// length, or -1 when it does not fit the buffer less one byte (nothing usable written).
ssize_t thinclient_write_reply(Connection *conn, int http, const char *answer, const char *token, const char *uninst,
                               int systemFlag)
{
    ssize_t room = conn->protocol.txbufsize - 1;
    char *line = nullptr;
    int line_len = asprintf(&line, "%s %s %s %d\r\n", answer, token, uninst, systemFlag);
    if (line_len < 0) {
        qxlog_memory_error();
        return -1;
    }
    int n;
    if (http)
        n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize, thinclient_http_format, line_len, line);
    else
        n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize, "%s", line);
    free(line);
    conn->txbuf[conn->protocol.txbufsize - 1] = 0;
    if (n < 0 || n > room) {
        conn->txbuf[0] = 0;
        conn->txbuflen = 0;
        return -1;
    }
    conn->txbuflen = n;
    return n;
}

void thinclient_empty_rx(Connection *conn)
{
    conn->rxbuflen = 0;
    conn->rxbuf[0] = 0;
}

// Splits at every single blank; empty pieces are kept (two blanks make an empty field).
std::vector<char *> thinclient_split(char *line)
{
    std::vector<char *> fields;
    char *p = line;
    fields.push_back(p);
    while ((p = strchr(p, ' ')) != nullptr) {
        *p++ = 0;
        fields.push_back(p);
    }
    return fields;
}

// Destination of a non-web connection: given by the extended form, or read from a
// protocol-check URL.
struct thinclient_check {
    const char *protocol = nullptr;  // text of the protocol labels
    size_t protocol_len = 0;
    std::string address;
    std::string port;
    bool have_address = false;
    bool have_port = false;
};

std::string thinclient_scheme(const char *protocol, size_t protocol_len)
{
    const char *dot = static_cast<const char *>(memchr(protocol, '.', protocol_len));
    return std::string(protocol, dot ? (size_t)(dot - protocol) : protocol_len);
}

// Rebuilds a protocol-check URL from scheme, address, port and the rest behind the suffix: 0 with
// *out set (heap), 1 when the URL is malformed, -1 when memory failed.
int thinclient_rebuild_check_url(const char *url, const char *suffix_at, size_t suffix_len, thinclient_check *check,
                                 char **out)
{
    const char *rest = suffix_at + suffix_len;
    if (!check->protocol) {
        // The protocol is the two labels in front of the suffix (up to a "/" or the host start).
        const char *p = suffix_at - 1;
        int dots = 0;
        bool stopped = false;
        while (p > url) {
            if (*p == '/' || (*p == '.' && ++dots == 2)) {
                stopped = true;
                break;
            }
            p--;
        }
        const char *protocol = stopped ? p + 1 : url + 1;
        if (suffix_at == url || protocol > suffix_at)
            return 1;
        check->protocol = protocol;
        check->protocol_len = (size_t)(suffix_at - protocol);
        if (!check->have_address) {
            const size_t scheme_len = 7;  // "http://"
            if ((size_t)(protocol - url) < scheme_len + 1)
                return 1;
            check->address.assign(url + scheme_len, (size_t)(protocol - 1 - (url + scheme_len)));
            check->have_address = true;
        }
        if (!check->have_port) {
            if (*rest == ':') {
                const char *digits = rest + 1;
                size_t n = 0;
                while (digits[n] >= '0' && digits[n] <= '9')
                    n++;
                check->port.assign(digits, n);
                // The port ends the URL: what follows its digits is dropped.
                rest = digits + n + strlen(digits + n);
            }
            check->have_port = true;
        }
    }
    std::string scheme = thinclient_scheme(check->protocol, check->protocol_len);
    int rc = check->port.empty()
                 ? asprintf(out, "%s://%s%s", scheme.c_str(), check->address.c_str(), rest)
                 : asprintf(out, "%s://%s:%s%s", scheme.c_str(), check->address.c_str(), check->port.c_str(), rest);
    if (rc < 0) {
        *out = nullptr;
        return -1;
    }
    return 0;
}

// The request line of an HTTP-wrapped request, decoded into the receive buffer: 0, 1 error,
// 2 incomplete.
int thinclient_http_line(Connection *conn)
{
    char *end = static_cast<char *>(memmem(conn->rxbuf, (size_t)conn->rxbuflen, "\r\n\r\n", 4));
    if (!end)
        return 2;
    *end = 0;
    conn->rxbuf[strcspn(conn->rxbuf, "\r\n")] = 0;
    char *path = strchr(conn->rxbuf, ' ');
    if (!path)
        return 1;
    path++;
    char *path_end = strchr(path, ' ');
    if (path_end)
        *path_end = 0;
    if (path[0] != '/')
        return 1;
    std::vector<unsigned char> decoded((size_t)conn->protocol.txbufsize + 1);
    int n = base64_decode_bin(path + 1, decoded.data(), (size_t)conn->protocol.txbufsize);
    if (n <= 0 || n >= conn->protocol.txbufsize || n >= conn->rxbuflen)
        return 1;
    memcpy(conn->rxbuf, decoded.data(), (size_t)n);
    conn->rxbuf[n] = 0;
    return 0;
}

}  // namespace

int thinclient_parse_error(Connection *conn, int http)
{
    thinclient_empty_rx(conn);
    thinclient_write_reply(conn, http, "ERROR", "-", "-", 0);
    return 1;
}

int thinclient_process_wrapper(Connection *conn, thinclient_process_func_t func)
{
    if (!conn || !func)
        return 2;
    if (!memchr(conn->rxbuf, '\n', (size_t)conn->rxbuflen))
        return 2;
    int http = 0;
    if ((conn->rxbuflen >= 3 && strncmp(conn->rxbuf, "GET", 3) == 0) ||
        (conn->rxbuflen >= 4 && strncmp(conn->rxbuf, "POST", 4) == 0)) {
        http = 1;
        int rc = thinclient_http_line(conn);
        if (rc == 2)
            return 2;
        if (rc != 0)
            return thinclient_parse_error(conn, http);
    }
    char *line = conn->rxbuf;
    line[strcspn(line, "\r\n")] = 0;

    std::vector<char *> fields = thinclient_split(line);
    size_t next = 0;
    const char *version = nullptr;
    if (!strstr(fields[0], "://"))
        version = fields[next++];
    if (next >= fields.size())
        return thinclient_parse_error(conn, http);
    const char *url = fields[next++];
    thinclient_check check;
    if (version && strncmp(version, thinclient_extended_version, sizeof(thinclient_extended_version) - 1) == 0) {
        if (next + 3 > fields.size())
            return thinclient_parse_error(conn, http);
        check.protocol = fields[next];
        check.protocol_len = strlen(fields[next]);
        check.address = fields[next + 1];
        check.port = fields[next + 2];
        check.have_address = check.have_port = true;
        next += 3;
    }
    if (next + 1 != fields.size())
        return thinclient_parse_error(conn, http);
    const char *token = fields[next];

    char *rebuilt = nullptr;
    const std::string &suffix = vantor_config.vantor_protocol_check_suffix;
    const char *suffix_at = url[0] != '-' && !suffix.empty() ? strstr(url, suffix.c_str()) : nullptr;
    if (suffix_at) {
        int rc = thinclient_rebuild_check_url(url, suffix_at, suffix.size(), &check, &rebuilt);
        if (rc != 0) {
            if (rc < 0)
                qxlog_memory_error();
            return thinclient_parse_error(conn, http);
        }
    } else if (strcmp(url, "-") == 0 && check.protocol) {
        std::string scheme = thinclient_scheme(check.protocol, check.protocol_len);
        int rc = check.port.empty() ? asprintf(&rebuilt, "%s://%s", scheme.c_str(), check.address.c_str())
                                    : asprintf(&rebuilt, "%s://%s:%s", scheme.c_str(), check.address.c_str(),
                                               check.port.c_str());
        if (rc < 0) {
            qxlog_memory_error();
            return thinclient_parse_error(conn, http);
        }
    }

    vantorRequest request;
    vantorResponse response;
    size_t token_len = strnlen(token, sizeof(request.cookie.encodedSecret) - 1);
    memcpy(request.cookie.encodedSecret, token, token_len);
    request.cookie.encodedSecret[token_len] = 0;
    request.requestURL = rebuilt ? rebuilt : url;
    request.destIP = check.have_address ? check.address.c_str() : nullptr;
    request.destPort = check.have_port ? check.port.c_str() : nullptr;
    std::string protocol_text = check.protocol ? std::string(check.protocol, check.protocol_len) : std::string();
    request.destProtocol = check.protocol ? protocol_text.c_str() : nullptr;
    request.ipaddr = conn->ipaddr;
    // An IPv6 peer too long for the connection's text gets its text from the binary address.
    if (conn->ip[0])
        snprintf(request.IPAddress, sizeof(request.IPAddress), "%s", conn->ip);
    else if (!qxnet_ntop(&conn->ipaddr, request.IPAddress, sizeof(request.IPAddress)))
        request.IPAddress[0] = 0;
    request.brand_settings = nullptr;
    response.responseURL = nullptr;

    int result = func(conn->protocol.name, &request, &response);
    free(rebuilt);
    rebuilt = nullptr;
    const char *answer = result == 2 && response.responseURL ? response.responseURL : "ALLOW";
    const char *reply_token = strcmp(response.cookie.encodedSecret, request.cookie.encodedSecret) == 0 || !response.cookie.encodedSecret[0]
                                  ? "-"
                                  : response.cookie.encodedSecret;
    const char *uninst = response.cookie.uninst[0] ? response.cookie.uninst : "-";

    thinclient_empty_rx(conn);
    conn->txbuflen = 0;
    ssize_t written = thinclient_write_reply(conn, http, answer, reply_token, uninst, response.systemFlag);
    free(response.responseURL);
    response.responseURL = nullptr;
    if (written < 0)
        return thinclient_parse_error(conn, http);
    return 0;
}

int vantor_process(Connection *conn)
{
    return thinclient_process_wrapper(conn, vantor_process_func);
}

void vantor_decodeCookie(vantorRequest *request, vantorResponse *response)
{
    if (!request)
        return;
    vantor_decodeSecret(&request->cookie, request->cookie.encodedSecret);
    if (response)
        response->cookie = request->cookie;
}

void vantor_encodeCookie(vantorResponse *response)
{
    if (!response)
        return;
    if (!response->cookie.clientName[0] && !response->cookie.profilestart[0])
        response->systemFlag = 1;
    vantor_encodeSecret(response->cookie.encodedSecret, sizeof(response->cookie.encodedSecret), &response->cookie);
}

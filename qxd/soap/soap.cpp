// Module "soap": the SOAP 1.1 service of the "soap" listener. soap_process frames one HTTP
// request in the connection's receive buffer and serves it with a gSOAP engine whose I/O hooks
// read and write the connection's own buffers; the four operations answer from the policy
// engine and the client-filter processing. Owns the cookie domain (start-up to shutdown).
#include "soap.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <string>

#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "connection.h"
#include "lookup.h"
#include "policy.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxstring.h"
#include "soapH.h"
#include "vantor.h"
#include "vantor_getconfig.h"

// The engine's namespace table; defined in this one file.
#include "qxd.nsmap"

namespace {

// Written at start-up, freed at shutdown; the workers only read it in between.
char *soap_domain = nullptr;

// What the engine writes for an operation that returned SOAP_EOF.
const char soap_fault_eof[] = "End of file or no input";

soap_client_process_t soap_client_process = vantor_process_func;

const char soap_too_large_body[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
    "<faultstring>Reply too large</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

Connection *soap_connection(struct soap *engine)
{
    return engine ? static_cast<Connection *>(engine->user) : nullptr;
}

void soap_empty_rx(Connection *conn)
{
    conn->rxbuflen = 0;
    conn->rxbuf[0] = 0;
}

// Replaces whatever overflowed the transmit buffer by the fixed "Reply too large" fault.
void soap_write_too_large(Connection *conn)
{
    conn->txbuflen = 0;
    int n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize,
                     "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=utf-8\r\n"
                     "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                     sizeof(soap_too_large_body) - 1, soap_too_large_body);
    if (n > 0 && n < conn->protocol.txbufsize)
        conn->txbuflen = n;
}

// A copy of an HTTP message for the debug log with the values of its Cookie and Set-Cookie
// headers masked: they carry client-filter tokens.
std::string soap_mask_cookies(const char *text, size_t len)
{
    std::string out(text, len);
    size_t header_end = out.find("\r\n\r\n");
    if (header_end == std::string::npos)
        header_end = out.size();
    static const char *const names[] = {"Cookie:", "Set-Cookie:"};
    size_t line = 0;
    while (line < header_end) {
        size_t eol = out.find("\r\n", line);
        if (eol == std::string::npos || eol > header_end)
            eol = header_end;
        for (const char *name : names) {
            size_t n = strlen(name);
            if (eol - line >= n && strncasecmp(out.c_str() + line, name, n) == 0) {
                out.replace(line + n, eol - line - n, " ****");
                header_end -= (eol - line - n) - 5;
                eol = line + n + 5;
                break;
            }
        }
        line = eol + 2;
    }
    return out;
}

void soap_debug_exchange(const std::string &request, Connection *conn)
{
    std::string reply = soap_mask_cookies(conn->txbuf, conn->txbuflen > 0 ? (size_t)conn->txbuflen : 0);
    qxlog_send(QXLOG_DEBUG, "conn->rxbuf:\n'%s'\n, conn->txbuf:\n'%s'\n", request.c_str(), reply.c_str());
}

char *soap_text(struct soap *engine, const char *text)
{
    return soap_strdup(engine, text ? text : "-");
}

// Marks (in the connection's handler-owned tag) a connection whose last reply said it closes:
// Linux still queues bytes that arrive after SHUT_RD, so the mark keeps them from being served.
char soap_closing;

void soap_shut_reading(Connection *conn)
{
    shutdown(conn->sockid, SHUT_RD);
    conn->tag = &soap_closing;
}

struct soap_status_row {
    int status;
    const char *reason;
};
const soap_status_row soap_status_rows[] = {
    {400, "Bad Request"},
    {411, "Length Required"},
    {413, "Content Too Large"},
};

// A request the service cannot frame is answered with its status, without a body, and the
// connection closes: the bytes that follow it cannot be told apart from a next request.
void soap_write_refusal(Connection *conn, int status)
{
    const char *reason = "Bad Request";
    for (const soap_status_row &row : soap_status_rows)
        if (row.status == status)
            reason = row.reason;
    conn->txbuflen = 0;
    int n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize,
                     "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
    if (n > 0 && n < conn->protocol.txbufsize)
        conn->txbuflen = n;
}

// True when the header block of the reply in the transmit buffer says "Connection: close".
bool soap_reply_closes(const Connection *conn)
{
    if (conn->txbuflen <= 0)
        return false;
    const char *end = static_cast<const char *>(memmem(conn->txbuf, (size_t)conn->txbuflen, "\r\n\r\n", 4));
    if (!end)
        return false;
    const char *value = nullptr;
    size_t value_len = 0;
    if (!soap_header_value(conn->txbuf, (size_t)(end - conn->txbuf), "connection", &value, &value_len))
        return false;
    return value_len == 5 && strncasecmp(value, "close", 5) == 0;
}

}  // namespace

// ---- Module operations ----

int32_t soap_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    free(soap_domain);
    soap_domain = nullptr;
    char *host = nullptr;  // deny_page_host, else HOSTNAME
    if (config_parse_denypagehost(config, &host) != 0)
        host = nullptr;
    char *domain = nullptr;
    if (config_parse_string(config, "soap_cookie_domain", &domain) == 0 && domain) {
        soap_domain = string_replace_string_global(domain, "$HOST", host ? host : "");
        free(domain);
        free(host);
        if (!soap_domain) {
            qxlog_memory_error();
            return 1;
        }
        return 0;
    }
    soap_domain = host;
    if (!soap_domain) {
        qxlog_send(QXLOG_ERROR, "soap: no cookie domain, neither soap_cookie_domain nor deny_page_host is set\n");
        return 1;
    }
    return 0;
}

char *soap_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out = "# the soap_cookie_domain uses the deny_page_host as $HOST\nsoap_cookie_domain ";
    out += soap_domain ? soap_domain : "";
    out += "\n";
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

void soap_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    free(soap_domain);
    soap_domain = nullptr;
}

const char *soap_cookie_domain_get(void)
{
    return soap_domain;
}

void soap_set_client_process(soap_client_process_t func)
{
    soap_client_process = func ? func : vantor_process_func;
}

// ---- Listener ----

int soap_process(Connection *conn)
{
    if (!conn)
        return 2;
    if (conn->tag == &soap_closing) {
        // The reply before said the connection closes: what came after it is not served.
        soap_empty_rx(conn);
        shutdown(conn->sockid, SHUT_RDWR);
        return 1;
    }
    const char *end = static_cast<const char *>(memmem(conn->rxbuf, (size_t)conn->rxbuflen, "\r\n\r\n", 4));
    if (!end)
        return 2;
    size_t header_len = (size_t)(end - conn->rxbuf);
    // The whole request must fit the receive buffer behind its headers.
    size_t room = (size_t)conn->protocol.rxbufsize - 1 - (header_len + 4);
    long length = 0;
    int status = soap_request_framing(conn->rxbuf, header_len, room, &length);
    if (status != 0) {
        soap_write_refusal(conn, status);
        soap_shut_reading(conn);
        soap_empty_rx(conn);
        return 1;
    }
    if ((size_t)conn->rxbuflen - (header_len + 4) < (size_t)length)
        return 2;

    // The engine consumes the receive buffer; a failed exchange is logged as it arrived.
    std::string request;
    if (qxlog_debug_enabled())
        request = soap_mask_cookies(conn->rxbuf, (size_t)conn->rxbuflen);

    struct soap engine;
    soap_init(&engine);
    engine.cookie_domain = soap_domain;
    engine.cookie_path = "/";
    engine.fsend = soap_fsend;
    engine.frecv = soap_frecv;
    engine.fclose = soap_fclose;
    engine.fpoll = nullptr;
    // The engine writes its HTTP status line (not a CGI one) only on a real socket.
    engine.socket = conn->sockid;
    engine.user = conn;
    if (conn->ipaddr.family == AF_INET)
        engine.ip = ntohl(conn->ipaddr.addr.ip);
    engine.port = conn->protocol.port;
    conn->txbuflen = 0;
    soap_serve(&engine);
    soap_destroy(&engine);
    soap_end(&engine);
    soap_free_cookies(&engine);
    // The socket stays the connection manager's.
    engine.socket = SOAP_INVALID_SOCKET;
    soap_done(&engine);

    bool failed = false;
    if (conn->txbuflen < 0) {
        soap_write_too_large(conn);
        failed = true;
    } else if (memmem(conn->txbuf, (size_t)conn->txbuflen, soap_fault_eof, sizeof(soap_fault_eof) - 1)) {
        failed = true;
    }
    if (failed && qxlog_debug_enabled())
        soap_debug_exchange(request, conn);
    if (soap_reply_closes(conn))
        soap_shut_reading(conn);
    // One request per batch: anything pipelined behind it is dropped.
    soap_empty_rx(conn);
    return 0;
}

// ---- Engine I/O ----

int soap_fsend(struct soap *engine, const char *bytes, size_t count)
{
    Connection *conn = soap_connection(engine);
    if (!conn || conn->txbuflen < 0)
        return SOAP_EOF;
    if (count > (size_t)(conn->protocol.txbufsize - conn->txbuflen)) {
        conn->txbuflen = -1;
        return SOAP_EOF;
    }
    memcpy(conn->txbuf + conn->txbuflen, bytes, count);
    conn->txbuflen += (ssize_t)count;
    return SOAP_OK;
}

size_t soap_frecv(struct soap *engine, char *buffer, size_t count)
{
    Connection *conn = soap_connection(engine);
    if (!conn || conn->rxbuflen <= 0)
        return 0;
    size_t n = count < (size_t)conn->rxbuflen ? count : (size_t)conn->rxbuflen;
    memcpy(buffer, conn->rxbuf, n);
    memmove(conn->rxbuf, conn->rxbuf + n, (size_t)conn->rxbuflen - n);
    conn->rxbuflen -= (ssize_t)n;
    conn->rxbuf[conn->rxbuflen] = 0;
    return n;
}

int soap_fclose(struct soap *)
{
    return SOAP_OK;
}

// ---- Operations ----

int qx__doLookupGroup(struct soap *engine, char *client, struct qx__doLookupGroupResponse *response)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy)
        return SOAP_EOF;
    qx_ipaddr address{};
    // A client that is no address is a user name; the request address is then the default one
    // the parser leaves.
    bool is_address = qxnet_aton(client ? client : "", &address) == 0;
    qx_ipaddr context = policy_request_context_ipaddr_lookup();
    policy_request preq;
    policy_request_init_event(&preq, "soap", 0, nullptr, nullptr, nullptr, nullptr, HTTP_NONE, -1, 0, &address,
                              &context, is_address ? nullptr : client, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    policy_lookup(&preq, policy);
    if (!preq.validated) {
        configmanager_policy_readunlock(policy);
        policy_request_free(&preq);
        return SOAP_EOF;
    }
    auto *result = static_cast<qx__doLookupGroupResponse_ *>(soap_malloc(engine, sizeof(qx__doLookupGroupResponse_)));
    if (result) {
        char categories[SOAPSVC_CATEGORIES_SIZE];
        result->ipAddress = soap_text(engine, is_address ? client : nullptr);
        result->clientName = soap_text(engine, preq.log_username);
        result->groupName = soap_text(engine, preq.group ? preq.group->groupname : nullptr);
        result->policyName = soap_text(engine, preq.grouppolicy ? preq.grouppolicy->name : nullptr);
        result->policyDenyPage = soap_text(engine, nullptr);
        result->policyDefaultStatus =
            soap_text(engine, soap_default_status(preq.grouppolicy ? preq.grouppolicy->defaultDeny : 0));
        result->policyCategories =
            soap_text(engine, soap_join_categories(preq.policy_cats, categories, sizeof(categories)));
        result->policyGlobalAllowList = soap_text(engine, "No");
        result->policyGlobalDenyList = soap_text(engine, "No");
    }
    configmanager_policy_readunlock(policy);
    policy_request_free(&preq);
    if (!result)
        return SOAP_EOF;
    response->result = result;
    return SOAP_OK;
}

int qx__doLookupURL(struct soap *engine, char *requestURL, struct qx__doLookupURLResponse *response)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy)
        return SOAP_EOF;
    qx_ipaddr context = policy_request_context_ipaddr_lookup();
    policy_request preq;
    policy_request_init_event(&preq, "soap", 0, nullptr, requestURL ? requestURL : "", nullptr, nullptr, HTTP_NONE,
                              -1, 0, nullptr, &context, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    lookup_url(&preq, policy);
    auto *result = static_cast<qx__doLookupURLResponse_ *>(soap_malloc(engine, sizeof(qx__doLookupURLResponse_)));
    if (result) {
        char categories[SOAPSVC_CATEGORIES_SIZE];
        result->categories = soap_strdup(engine, soap_join_categories(preq.log_cats, categories, sizeof(categories)));
        result->ttl = preq.bvn_url ? (int)preq.bvn_url->ttl : 0;
    }
    policy_request_free(&preq);
    configmanager_policy_readunlock(policy);
    if (!result)
        return SOAP_EOF;
    response->result = result;
    return SOAP_OK;
}

int qx__doQXClientGetConfig(struct soap *engine, char **buffer)
{
    char *text = vantor_getconfig("", "");
    if (!text)
        return SOAP_EOF;
    *buffer = soap_strdup(engine, text);
    free(text);
    return *buffer ? SOAP_OK : SOAP_EOF;
}

int qx__doQXClientRequest(struct soap *engine, char *requestURL, char **responseURL)
{
    Connection *conn = soap_connection(engine);
    vantorRequest request;
    vantorResponse response;
    const char *secret = soap_cookie_value(engine, SOAPSVC_SECRET_COOKIE, nullptr, nullptr);
    snprintf(request.cookie.encodedSecret, sizeof(request.cookie.encodedSecret), "%s", secret ? secret : "-");
    const char *url = requestURL ? requestURL : "";
    request.requestURL = url;
    if (conn) {
        request.ipaddr = conn->ipaddr;
        if (conn->ip[0])
            snprintf(request.IPAddress, sizeof(request.IPAddress), "%s", conn->ip);
        else if (!qxnet_ntop(&conn->ipaddr, request.IPAddress, sizeof(request.IPAddress)))
            request.IPAddress[0] = 0;
    }
    std::string port = std::to_string(engine->port);
    request.destIP = request.IPAddress;
    request.destPort = port.c_str();
    request.destProtocol = "soap";

    int result = soap_client_process("soap", &request, &response);
    *responseURL = soap_strdup(engine, result == 2 && response.responseURL ? response.responseURL : url);
    free(response.responseURL);
    response.responseURL = nullptr;

    soap_set_cookie(engine, SOAPSVC_SECRET_COOKIE, response.cookie.encodedSecret, nullptr, nullptr);
    soap_set_cookie_session(engine, SOAPSVC_SECRET_COOKIE, nullptr, nullptr);
    for (struct soap_cookie *cookie = engine->cookies; cookie; cookie = cookie->next)
        cookie->version = 1;
    return SOAP_OK;
}

// ---- Helpers ----

bool soap_header_value(const char *headers, size_t header_len, const char *name, const char **value,
                       size_t *value_len)
{
    const size_t name_len = strlen(name);
    const char *end = headers + header_len;
    const char *eol = static_cast<const char *>(memmem(headers, header_len, "\r\n", 2));
    // The first line (request or status line) is no header.
    const char *line = eol ? eol + 2 : end;
    while (line < end) {
        eol = static_cast<const char *>(memmem(line, (size_t)(end - line), "\r\n", 2));
        if (!eol)
            eol = end;
        if ((size_t)(eol - line) > name_len && strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
            const char *p = line + name_len + 1;
            const char *q = eol;
            while (p < q && (*p == ' ' || *p == '\t'))
                p++;
            while (q > p && (q[-1] == ' ' || q[-1] == '\t'))
                q--;
            *value = p;
            *value_len = (size_t)(q - p);
            return true;
        }
        line = eol + 2;
    }
    return false;
}

int soap_request_framing(const char *headers, size_t header_len, size_t limit, long *length)
{
    const char *value = nullptr;
    size_t value_len = 0;
    // A body framed by a transfer coding (which also overrides any Content-Length beside it) has
    // no length to read it by: the service takes only bodies of a stated length.
    if (soap_header_value(headers, header_len, "transfer-encoding", &value, &value_len) ||
        !soap_header_value(headers, header_len, "content-length", &value, &value_len))
        return 411;
    if (value_len == 0)
        return 400;
    unsigned long number = 0;
    bool too_large = false;
    for (size_t i = 0; i < value_len; i++) {
        if (value[i] < '0' || value[i] > '9')
            return 400;
        if (!too_large) {
            number = number * 10 + (unsigned long)(value[i] - '0');
            too_large = number > limit;
        }
    }
    if (too_large)
        return 413;
    *length = (long)number;
    return 0;
}

char *soap_join_categories(const cat_t *cats, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    buffer[0] = 0;
    size_t used = 0;
    for (uint32_t i = 0; cats && i < cats->num; i++) {
        char item[16];
        int n = snprintf(item, sizeof(item), "%s%u", used ? "," : "", cats->catnums[i]);
        if (n < 0 || used + (size_t)n >= size)
            break;  // ascending: no later number fits either
        memcpy(buffer + used, item, (size_t)n + 1);
        used += (size_t)n;
    }
    return buffer;
}

const char *soap_default_status(int default_deny)
{
    switch (default_deny) {
    case 2:
        return "Deny";
    case 1:
        return "Allow";
    default:
        return "Unknown Allow";
    }
}

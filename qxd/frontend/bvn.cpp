// Category name server: frames each request of a bvn connection, decides it with the policy engine
// under the policy read lock held from dispatch to answer, and writes the version's answer or the
// text command's reply line. Keeps no state between calls but the closed-connection mark.
#include "bvn.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "bvn_codec.h"
#include "cachehelper.h"
#include "configmanager.h"
#include "connection.h"
#include "logger.h"
#include "policy.h"
#include "qxlog.h"
#include "read.h"
#include "url.h"

namespace {

// Marks (in the connection's handler-owned tag) a connection that was closed: bytes Linux still
// hands over after the shutdown get no answer.
char bvn_closed;

int bvn_disconnect(Connection *conn)
{
    conn->txbuflen = 0;
    conn->rxbuftaken = conn->rxbuflen;
    conn->rxbufmore = 0;
    shutdown(conn->sockid, SHUT_RDWR);
    conn->tag = &bvn_closed;
    return 0;
}

// The identifier as a user name: the peer's claim, with control bytes shown as "?" so that it
// cannot break a log line.
void bvn_user_name(Connection *conn, const char *id, size_t id_len)
{
    size_t n = id_len < sizeof conn->username - 1 ? id_len : sizeof conn->username - 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)id[i];
        conn->username[i] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
    }
    conn->username[n] = 0;
}

// Fills and decides the connection's request for a URL; the caller frees it.
void bvn_decide(Connection *conn, QuorvexPolicy *policy, const char *url, const char *user, _method_t method,
                const char *referrer, const qx_ipaddr *dest, int no_urlque)
{
    policy_request *request = &conn->info;
    policy_request_init_event(request, conn->protocol.name, 0, nullptr, url, referrer, nullptr, method, -1, 0,
                              &conn->ipaddr, &conn->ipaddr, user, 0, nullptr, -1);
    if (dest != nullptr && dest->family != 0)
        policy_request_init_connection_tcp_info(request, dest, nullptr, nullptr, nullptr);
    if (no_urlque && request->bvn_url)
        url_disable_urlque_action(request->bvn_url);
    policy_request_process_policy(request, policy);
}

int64_t bvn_request_ttl(const policy_request *request)
{
    return request->bvn_url ? request->bvn_url->ttl : 0;
}

int bvn_request_master(const policy_request *request)
{
    return request->bvn_url ? url_is_master(request->bvn_url) : 0;
}

// The debug line of a request still incomplete, by what is missing.
void bvn_log_incomplete(const char *bytes, size_t length, int kind)
{
    if (!qxlog_debug_enabled())
        return;
    if (kind == BVN_KIND_TEXT) {
        qxlog_send(QXLOG_DEBUG, "BVN BVN protocol did not have complete request\n");
        return;
    }
    if (kind == BVN_VERSION_101 || kind == BVN_VERSION_102) {
        if (length < 20)
            qxlog_send(QXLOG_DEBUG, "BVN%d - Not enough data yet.  Have not recieved protocol information\n", kind);
        else
            qxlog_send(QXLOG_DEBUG,
                       "BVN%d - Not enough data yet.  Have not received complete URL with '\\0' terminator\n", kind);
        return;
    }
    if (length < 2 || bytes[length - 1] != '\n' || bytes[length - 2] != '\n')
        qxlog_send(QXLOG_DEBUG, "BVN%d - Not enough data yet.  Have not recieved terminating newline\n", kind);
    else if (memchr(bytes + 3, '\n', length - 3) == nullptr)
        qxlog_send(QXLOG_DEBUG, "BVN%d - Not enough data yet.  Have not recieved installation id\n", kind);
    else
        qxlog_send(QXLOG_DEBUG, "BVN%d - Not enough data yet.  Have not recieved bvn request id\n", kind);
}

int bvn10x_process(Connection *conn, QuorvexPolicy *policy, const bvn_request &request)
{
    unsigned char *out = reinterpret_cast<unsigned char *>(conn->txbuf);
    ssize_t size = request.version == BVN_VERSION_101 ? BVN_ANSWER101_SIZE : BVN_ANSWER102_SIZE;
    if (size > conn->protocol.txbufsize)
        return bvn_disconnect(conn);
    conn->txbuflen = size;
    if (bvn_loopbackCheck(request.id, request.id_len) || bvn_urlCheck(request.url)) {
        bvn_refusal10x(request.version, out);
        return 0;
    }
    bvn_user_name(conn, request.id, request.id_len);
    bvn_decide(conn, policy, request.url, conn->username, HTTP_NONE, nullptr, nullptr, 0);
    policy_request *info = &conn->info;
    if (request.version == BVN_VERSION_101)
        bvn_answer101(info->log_cats, bvn_request_ttl(info), bvn_request_master(info), out);
    else
        bvn_answer102(info->log_cats, bvn_request_ttl(info), bvn_request_master(info), out);
    policy_request_free(info);
    return 0;
}

int bvn1034_process(Connection *conn, QuorvexPolicy *policy, const bvn_request &request)
{
    size_t size = (size_t)conn->protocol.txbufsize;
    // An identifier longer than the protocol's limit is refused: its echo could leave no room
    // for the answer, while the refusal (identifier and 11 bytes) always fits.
    if (request.id_len > BVN_ID_MAX || bvn_loopbackCheck(request.id, request.id_len) ||
        bvn_urlCheck(request.url)) {
        conn->txbuflen = (ssize_t)bvn_answer1034(&request, READBVN_RC_ERROR, 0, nullptr, conn->txbuf, size);
        return conn->txbuflen > 0 ? 0 : bvn_disconnect(conn);
    }
    bvn_user_name(conn, request.id, request.id_len);
    _method_t method = request.version == BVN_VERSION_104 ? (_method_t)request.method : HTTP_NONE;
    const char *referrer = request.version == BVN_VERSION_104 ? request.referrer : nullptr;
    bvn_decide(conn, policy, request.url, conn->username, method, referrer, &request.dest, 0);
    policy_request *info = &conn->info;
    int32_t ttl = 0;
    int code = bvn_answer1034_code(info->log_cats, bvn_request_master(info), bvn_request_ttl(info), &ttl);
    conn->txbuflen = (ssize_t)bvn_answer1034(&request, code, ttl, info->log_cats, conn->txbuf, size);
    policy_request_free(info);
    return conn->txbuflen > 0 ? 0 : bvn_disconnect(conn);
}

int bvnBVN_reply(Connection *conn, const char *text)
{
    size_t n = strlen(text);
    memcpy(conn->txbuf, text, n);
    conn->txbuflen = (ssize_t)n;
    return 0;
}

int bvnBVN_geturlcat(Connection *conn, QuorvexPolicy *policy, const char *url)
{
    bvn_decide(conn, policy, url, "BVNgeturlcat", HTTP_NONE, nullptr, nullptr, 1);
    policy_request *info = &conn->info;
    const char *queries = info->bvn_url ? info->bvn_url->matched_queries : nullptr;
    conn->txbuflen = (ssize_t)bvn_text_geturlcat(info->log_cats, bvn_request_ttl(info), queries, conn->txbuf,
                                                 (size_t)conn->protocol.txbufsize);
    policy_request_free(info);
    return 0;
}

int bvnBVN_addurl(Connection *conn, QuorvexPolicy *policy, char **words)
{
    cat_t *cats = category_new();
    if (cats == nullptr) {
        qxlog_send(QXLOG_REMOTEADMIN, "bvnBVN_decode: BVNaddurl could not allocate categories to add to mdb\n");
        return bvnBVN_reply(conn, "INVALID\n");
    }
    bvn_read_numbers(words[2], strlen(words[2]), cats);
    int32_t ttl = words[3] ? (int32_t)strtol(words[3], nullptr, 10) : 0;
    char *queries = words[4];
    URL *url = url_init(words[1], cats, ttl, 0, queries);
    if (url == nullptr) {
        category_free(cats);
        qxlog_send(QXLOG_REMOTEADMIN, "bvnBVN_decode: BVNaddurl could not allocate url to add to mdb\n");
        return bvnBVN_reply(conn, "INVALID\n");
    }
    if (read_add_url(url) != 0) {
        char text[MAX_CAT_CHAR_BUF];
        text[0] = 0;
        category_btoa(cats, text, sizeof text);
        qxlog_send(QXLOG_REMOTEADMIN, "bvnBVN_decode: Error adding url='%s' cat='%s' ttl='%d'\n", words[1], text,
                   ttl);
        bvnBVN_reply(conn, "ERR: Could not add url\n");
    } else {
        bvnBVN_reply(conn, "OK\n");
    }
    in_addr_t ip = conn->ipaddr.family == AF_INET ? conn->ipaddr.addr.ip : INADDR_NONE;
    char user[] = "BVNaddurl";
    char group[] = "-";
    logger_access_log(ip, user, group, url->url, 1, cats, queries);
    url_free(url);
    category_free(cats);
    // Looked up once more so that this server's own walk sees the new entry at once.
    bvn_decide(conn, policy, words[1], "BVNcheckurl", HTTP_NONE, nullptr, nullptr, 1);
    policy_request_free(&conn->info);
    return 0;
}

int bvnBVN_process(Connection *conn, QuorvexPolicy *policy, char *line, size_t framed)
{
    // Admitted by the peer's address itself, as every other admission is: an IPv6 peer is
    // matched against its own entries.
    if (iplist_find(policy->remoteadmin_allow, &conn->ipaddr) != 0)
        return bvn_disconnect(conn);
    char *words[5];
    int count = 0;
    if (bvn_split_text(line, framed, words, &count) != 0)
        return bvnBVN_reply(conn, "INVALID\n");
    const char *command = words[0];
    if (strcmp(command, "BVNgeturlcat") == 0) {
        if (count != 1) {
            qxlog_send(QXLOG_REMOTEADMIN, "bvnBVN_decode: BVNgeturlcat had wrong parameter count of %d should be 1\n",
                       count);
            return bvnBVN_reply(conn, "INVALID\n");
        }
        return bvnBVN_geturlcat(conn, policy, words[1]);
    }
    if (strcmp(command, "BVNaddurl") == 0) {
        if (count < 3) {
            qxlog_send(QXLOG_REMOTEADMIN,
                       "bvnBVN_decode: BVNaddurl wrong parameter count of %d should be more than 3\n", count);
            return bvnBVN_reply(conn, "INVALID\n");
        }
        return bvnBVN_addurl(conn, policy, words);
    }
    if (strcmp(command, "BVNreload") == 0) {
        const char *what = words[1];
        bool masterlist = what == nullptr || *what == 0 || strcmp(what, "masterlist") == 0;
        configmanager_queue_command(masterlist ? "loadmasterlist" : "reloadall", nullptr, nullptr, nullptr, nullptr);
        qxlog_send(QXLOG_REMOTEADMIN, "BVN got valid command to reload via BVNreload command\n");
        return bvnBVN_reply(conn, "OK\n");
    }
    if (strcmp(command, "BVNsavecache") == 0) {
        if (count != 0) {
            qxlog_send(QXLOG_REMOTEADMIN, "bvnBVN_decode: BVNsavecache had wrong parameter count of %d should be 0\n",
                       count);
            return bvnBVN_reply(conn, "INVALID\n");
        }
        cachehelper_signal_dump();
        return bvnBVN_reply(conn, "OK\n");
    }
    return bvnBVN_reply(conn, "INVALID\n");
}

int bvn_dispatch(Connection *conn, QuorvexPolicy *policy)
{
    char *bytes = conn->rxbuf;
    size_t length = conn->rxbuflen > 0 ? (size_t)conn->rxbuflen : 0;
    if (length < 3) {
        qxlog_send(QXLOG_DEBUG, "BVN - Did not get enough data for version information\n");
        return 2;
    }
    ssize_t framed = bvn_frame_request(bytes, length);
    if (framed == BVN_FRAME_INVALID)
        return bvn_disconnect(conn);
    int kind = bvn_request_kind(bytes, length);
    if (framed == BVN_FRAME_INCOMPLETE) {
        bvn_log_incomplete(bytes, length, kind);
        return 2;
    }
    conn->rxbuftaken = framed;
    conn->rxbufmore = bvn_frame_request(bytes + framed, length - (size_t)framed) > 0;
    if (kind == BVN_KIND_TEXT)
        return bvnBVN_process(conn, policy, bytes, (size_t)framed);
    bvn_request request;
    if (bvn_parse_request(bytes, (size_t)framed, &request) != 0)
        return bvn_disconnect(conn);
    if (kind == BVN_VERSION_101 || kind == BVN_VERSION_102)
        return bvn10x_process(conn, policy, request);
    return bvn1034_process(conn, policy, request);
}

}  // namespace

int bvn_loopbackCheck(const char *id, size_t id_len)
{
    size_t own = strnlen(installation_id, sizeof installation_id);
    if (id_len != own || memcmp(id, installation_id, own) != 0)
        return 0;
    qxlog_send(QXLOG_ERROR, "bvn_loopbackCheck: dropped loopback request from installation '%s'\n", installation_id);
    return 1;
}

int bvn_urlCheck(const char *url)
{
    return strchr(url, ' ') != nullptr ? 1 : 0;
}

int bvn_process(Connection *conn)
{
    if (conn->tag == &bvn_closed) {
        conn->rxbuftaken = conn->rxbuflen;
        return 0;
    }
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        return bvn_disconnect(conn);
    int rc = bvn_dispatch(conn, policy);
    configmanager_policy_readunlock(policy);
    return rc;
}

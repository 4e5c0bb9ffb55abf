// Websense URL-filter front-end: decides URL requests of three request versions and answers
// heartbeats and log messages, on TCP streams and single datagrams. Owns the heartbeat count.
#include "websense.h"

#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <string>

#include "policy.h"
#include "qxlog.h"
#include "qxnet.h"
#include "qxtime.h"

namespace {

std::mutex heartbeat_lock;
int heartbeat_count = 0;
time_t heartbeat_notice_time = 0;

// Marks (in the connection's handler-owned tag) a stream that was shut after a bad message:
// bytes still queued get no answer.
char websense_shut;

void websense_heartbeat_log(Connection *conn, const char *kind)
{
    if (!qxlog_debug_enabled())
        return;
    char peer[QXNET_IPV6_TEXT_SIZE] = "";
    qxnet_ntop(&conn->ipaddr, peer, sizeof(peer));
    qxlog_send(QXLOG_DEBUG, "websense %s packet from: %s\n", kind, peer);
}

std::string websense_copy(const ws_text &text)
{
    return text.start ? std::string(text.start, (size_t)text.length) : std::string();
}

// A stream is shut in both directions and its bytes dropped; a datagram is only dropped.
void websense_reject(Connection *conn)
{
    conn->rxbuftaken = conn->rxbuflen;
    conn->txbuflen = 0;
    if (conn->protocol.sock_type != SOCK_DGRAM) {
        shutdown(conn->sockid, SHUT_RDWR);
        conn->tag = &websense_shut;
    }
}

void websense_url_request(Connection *conn, const uint8_t *msg, websense_request *req)
{
    uint8_t type = req->head.state;
    std::string url = websense_copy(req->url);
    std::string user = websense_copy(req->user);
    const char *username = req->user.start ? user.c_str() : nullptr;
    if (qxlog_debug_enabled()) {
        char req_ip[QXNET_IPV6_TEXT_SIZE] = "";
        char dest_ip[QXNET_IPV6_TEXT_SIZE] = "";
        qxnet_ntop(&req->head.requester_ip, req_ip, sizeof(req_ip));
        qxnet_ntop(&req->head.dest_ip, dest_ip, sizeof(dest_ip));
        qxlog_send(QXLOG_DEBUG, "websense_process: id:%d url:%s user:%s req_ip:%s dest_ip:%s\n", req->head.id,
                   req->url.start ? url.c_str() : "(null)", username ? username : "(null)", req_ip, dest_ip);
    }
    uint8_t *tx = reinterpret_cast<uint8_t *>(conn->txbuf);
    size_t offset = websense_response_offset(type);
    // Room for the reply's tail after the deny text.
    int response_size = (int)(conn->protocol.txbufsize - (ssize_t)offset - WS_RESPONSE_TAIL);
    char *response = conn->txbuf + offset;
    response[0] = 0;
    // Only v4A frames carry the request's method; a CONNECT is decided as squid decides one.
    const std::string method = websense_copy(req->method);
    const _method_t http_method = req->method.start ? http_method_atoe(method.c_str()) : HTTP_NONE;
    if (http_method == HTTP_CONNECT && url.find("://") == std::string::npos)
        url = "https://" + url;
    policy_request *preq = &conn->info;
    policy_request_init_event(preq, conn->protocol.name, 0, nullptr, url.c_str(), nullptr, nullptr, http_method, -1,
                              http_method == HTTP_CONNECT ? 1 : 0,
                              &req->head.requester_ip, &conn->ipaddr, username, DENYPAGE_RESPONSE_CONTENT, response,
                              response_size);
    policy_request_init_connection_tcp_info(preq, &req->head.dest_ip, nullptr, nullptr, nullptr);
    int decision = policy_request_process(preq);
    policy_request_free(preq);
    uint32_t now = (uint32_t)current_time.load();
    size_t cap = (size_t)conn->protocol.txbufsize;
    int n;
    if (decision == POLICY_REQUEST_ALLOW) {
        n = websense_reply_allow(msg, type, tx, cap, now);
    } else {
        size_t t = strnlen(response, (size_t)response_size);
        n = websense_reply_deny(msg, type, tx, cap, t, now);
    }
    conn->txbuflen = n < 0 ? 0 : n;
}

}  // namespace

void websense_statistics(void)
{
    std::unique_lock<std::mutex> lock(heartbeat_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    time_t now = current_time.load();
    heartbeat_count++;
    if (heartbeat_notice_time == 0) {
        // The first heartbeat only starts the period.
        heartbeat_notice_time = now;
        heartbeat_count = 0;
    } else if (now - heartbeat_notice_time > 60) {
        qxlog_send(QXLOG_MESSAGE, "Websense Heartbeat Notice: %d received in last %d seconds.\n", heartbeat_count,
                   (int)(now - heartbeat_notice_time));
        heartbeat_notice_time = now;
        heartbeat_count = 0;
    }
}

void websense_statistics_reset(void)
{
    std::lock_guard<std::mutex> lock(heartbeat_lock);
    heartbeat_count = 0;
    heartbeat_notice_time = 0;
}

int websense_process(Connection *conn)
{
    if (conn->tag == &websense_shut) {
        conn->rxbuftaken = conn->rxbuflen;
        return 2;
    }
    int datagram = conn->protocol.sock_type == SOCK_DGRAM;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(conn->rxbuf);
    size_t length = (size_t)conn->rxbuflen;
    websense_request req;
    size_t taken = 0;
    int rc = websense_decode(bytes, length, &req, &taken);
    if (rc == WS_DECODE_INCOMPLETE) {
        // A datagram is the whole message; a stream that filled its buffer cannot complete.
        if (!datagram && conn->rxbuflen < conn->protocol.rxbufsize - 1) {
            conn->rxbuftaken = 0;
            return 2;
        }
        rc = WS_DECODE_MALFORMED;
    }
    switch (rc) {
    case WS_DECODE_OK:
        break;
    case WS_DECODE_UNSUPPORTED:
        request_log_peer_error(
            conn, "Problem parsing protocol for URL Filter request %d not understood, closing connection.\n",
            req.head.state);
        websense_reject(conn);
        return 2;
    case WS_DECODE_FIELD_LENGTH:
        request_log_peer_error(conn, "Problem parsing request, field length exceeds the packet size.\n");
        websense_reject(conn);
        return 2;
    default:
        request_log_peer_error(conn,
                               "Problem parsing request, malformed message of type %d and length %u, closing connection.\n",
                               length >= 6 ? bytes[5] : 0, (unsigned)(length >= 2 ? req.head.size : length));
        websense_reject(conn);
        return 2;
    }
    if (datagram) {
        // One datagram, one message: what follows its length is ignored.
        conn->rxbuftaken = conn->rxbuflen;
    } else {
        conn->rxbuftaken = (ssize_t)taken;
        websense_request next;
        size_t next_taken;
        conn->rxbufmore = websense_decode(bytes + taken, length - taken, &next, &next_taken) != WS_DECODE_INCOMPLETE;
    }
    uint8_t type = req.head.state;
    uint8_t *tx = reinterpret_cast<uint8_t *>(conn->txbuf);
    size_t cap = (size_t)conn->protocol.txbufsize;
    int n = -1;
    switch (type) {
    case WS_TYPE_SILENT:
    case WS_TYPE_SILENT2:
        conn->txbuflen = 0;
        return 2;
    case WS_TYPE_HEARTBEAT:
    case WS_TYPE_HEARTBEAT43:
        websense_statistics();
        websense_heartbeat_log(conn, "heartbeat");
        n = websense_reply_other(bytes, type, tx, cap);
        break;
    case WS_TYPE_LOG:
        websense_heartbeat_log(conn, "logging");
        n = websense_reply_other(bytes, type, tx, cap);
        break;
    default:
        websense_url_request(conn, bytes, &req);
        return 2;
    }
    conn->txbuflen = n < 0 ? 0 : n;
    return 2;
}

// XRoads line front-end: decides one request line per call on TCP streams; keeps no state of its
// own.
#include "xroads.h"

#include <string.h>
#include <sys/socket.h>

#include <string>

#include "category.h"
#include "policy.h"
#include "qxnet.h"

namespace {

// Marks (in the connection's handler-owned tag) a stream whose reading side was shut.
char xroads_read_shut;

void xroads_reply(Connection *conn, const char *text)
{
    size_t n = strlen(text);
    memcpy(conn->txbuf, text, n + 1);
    conn->txbuflen = (ssize_t)n;
}

int xroads_parse_error(Connection *conn)
{
    xroads_reply(conn, "3\n");
    return 1;
}

std::string xroads_copy(const xroads_field &field)
{
    return std::string(field.start, field.length);
}

int xroads_decide(Connection *conn, const xroads_request *req)
{
    std::string url = xroads_copy(req->url);
    std::string client = xroads_copy(req->client);
    std::string user = xroads_copy(req->user);
    std::string master = xroads_copy(req->master);
    qx_ipaddr requester;
    qxnet_aton(client.c_str(), &requester);
    conn->txbuf[0] = 0;
    conn->txbuf[1] = 0;
    policy_request *preq = &conn->info;
    policy_request_init_event(preq, conn->protocol.name, 0, nullptr, url.c_str(), nullptr, nullptr, HTTP_NONE, -1, 0,
                              &requester, &conn->ipaddr, user.c_str(), DENYPAGE_RESPONSE_HTTP_URL, conn->txbuf + 1,
                              (int)conn->protocol.txbufsize - 1);
    policy_request_init_masterAccount(preq, master.c_str());
    int decision = policy_request_process(preq);
    size_t cap = (size_t)conn->protocol.txbufsize;
    if (decision == POLICY_REQUEST_ALLOW) {
        const cat_t *cats = preq->log_cats;
        int n = xroads_allow_text(cats ? cats->catnums : nullptr, cats ? cats->num : 0, conn->txbuf, cap);
        conn->txbuflen = n < 0 ? 0 : n;
    } else if (req->flags & XROADS_FLAG_DENY_URL) {
        int n = xroads_deny_url_text(conn->txbuf, cap);
        conn->txbuflen = n < 0 ? 0 : n;
    } else if (req->flags & XROADS_FLAG_DENY) {
        xroads_reply(conn, "1\n");
    } else {
        xroads_reply(conn, "3\n");
    }
    policy_request_free(preq);
    return 0;
}

}  // namespace

int xroads_process(Connection *conn)
{
    if (conn->tag == &xroads_read_shut) {
        conn->rxbuftaken = conn->rxbuflen;
        return 2;
    }
    xroads_request req;
    size_t taken = 0;
    int rc = xroads_decode(conn->rxbuf, (size_t)conn->rxbuflen, &req, &taken);
    if (rc == XROADS_DECODE_INCOMPLETE) {
        if (conn->rxbuflen < conn->protocol.rxbufsize - 1) {
            conn->rxbuftaken = 0;
            return 2;
        }
        // A line that fills the buffer can never end: answer it and read no more.
        conn->rxbuftaken = conn->rxbuflen;
        shutdown(conn->sockid, SHUT_RD);
        conn->tag = &xroads_read_shut;
        return xroads_parse_error(conn);
    }
    conn->rxbuftaken = (ssize_t)taken;
    conn->rxbufmore = memchr(conn->rxbuf + taken, '\n', (size_t)conn->rxbuflen - taken) != nullptr;
    if (rc != XROADS_DECODE_OK)
        return xroads_parse_error(conn);
    return xroads_decide(conn, &req);
}

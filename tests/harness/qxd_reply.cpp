// Handlers linked into a test build of the qxd program (qxd_reply), so black-box tests can drive
// the connection manager's reply path in the real daemon. The remoteadmin listener answers a line
// "big N" with N bytes (its transmit buffer grown to them, at most to its largest size) and any
// other line with "echo:" and the line. QXD_REPLY_TXBUFSIZE in the environment sets that largest
// size: under the sanitizers every 51 MiB buffer costs a tenth of a second to allocate, which
// would hide the timing tests look at.
// The squid25udp listener answers every datagram with the queue's state and the manager's counts;
// a datagram starting with "slow" is held for a while first, so that a flood fills the queue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "connection.h"
#include "request.h"

namespace {

// The most datagrams seen waiting in the queue by any handler call.
std::atomic<int> reply_queue_peak{0};

int reply_stream_process(Connection *conn)
{
    if (conn->rxbuflen == 0 || conn->rxbuf[conn->rxbuflen - 1] != '\n')
        return 2;
    if (strncmp(conn->rxbuf, "big ", 4) == 0) {
        long long want = atoll(conn->rxbuf + 4);
        ssize_t held = want > 0 ? request_txbuf_grow(conn, (ssize_t)want) : 0;
        ssize_t size = want < 0 ? 0 : want > held ? held : (ssize_t)want;
        memset(conn->txbuf, 'b', (size_t)size);
        conn->txbuflen = size;
        return 0;
    }
    int n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize, "echo:%s", conn->rxbuf);
    conn->txbuflen = n;
    return 0;
}

int reply_datagram_process(Connection *conn)
{
    int queued = request_que_datagrams();
    int peak = reply_queue_peak.load();
    while (queued > peak && !reply_queue_peak.compare_exchange_weak(peak, queued)) {
    }
    if (strncmp(conn->rxbuf, "slow", 4) == 0)
        usleep(20000);
    int n = snprintf(conn->txbuf, (size_t)conn->protocol.txbufsize, "queued=%d peak=%d dropped=%lu stalls=%lu\n",
                     queued, reply_queue_peak.load(), request_datagram_drops(), request_send_stalls());
    conn->txbuflen = n;
    return 0;
}

struct ReplyHandlers {
    ReplyHandlers()
    {
        const protocoldef *admin = request_protocol_find("remoteadmin");
        const char *size = getenv("QXD_REPLY_TXBUFSIZE");
        if (size && atol(size) > 0)
            const_cast<protocoldef *>(admin)->txbufmax = atol(size);
        request_protocol_set_handlers("remoteadmin", admin->open_func, reply_stream_process, admin->close_func);
        request_protocol_set_handlers("squid25udp", nullptr, reply_datagram_process, nullptr);
    }
} reply_handlers;

}  // namespace

// IFP gateway front-end: decides URL requests and answers heartbeats on TCP streams; keeps no
// state of its own.
#include "ifp.h"

#include <string.h>
#include <sys/socket.h>

#include <string>

#include "policy.h"
#include "qxlog.h"

namespace {

// Marks (in the connection's handler-owned tag) a stream that was shut after a bad message.
char ifp_shut;

// Ends the stream for good: drops everything received, sends no reply and shuts both directions.
// The tag makes later calls of ifp_process discard whatever still arrives instead of decoding it
// from an unknown position.
void ifp_reject(Connection *conn)
{
    conn->rxbuftaken = conn->rxbuflen;
    conn->txbuflen = 0;
    request_conn_shutdown(conn, SHUT_RDWR);
    conn->tag = &ifp_shut;
}

int ifp_process_request(Connection *conn, const ifp_packet *packet)
{
    // The packet's texts are views without a NUL, so they are copied to get C strings. The copies
    // must live until the decision is made, because the policy request is given their c_str
    // pointers.
    std::string url = packet->url ? std::string(packet->url, packet->url_length) : std::string();
    std::string user = packet->username ? std::string(packet->username, packet->username_length) : std::string();
    qx_ipaddr requester {};
    requester.family = AF_INET;
    requester.addr.ip = packet->requester_ip;
    // The policy engine gets the transmit buffer behind the 10 header bytes as its answer buffer.
    // ifp_reply_deny expects the text exactly there and only puts the header in front, so the
    // offset must be the same in both.
    char *response = conn->txbuf + IFP_URL_OFFSET;
    int response_size = (int)(conn->protocol.txbufsize - IFP_URL_OFFSET);
    // If no text is written, a denial still finds an empty string here and becomes an 11-byte
    // reply, not one built from leftover bytes.
    response[0] = 0;
    policy_request *preq = &conn->info;
    policy_request_init_event(preq, conn->protocol.name, 0, nullptr, url.c_str(), nullptr, nullptr, HTTP_NONE, -1, 0,
                              &requester, &conn->ipaddr, packet->username ? user.c_str() : nullptr,
                              DENYPAGE_RESPONSE_HTTP_URL, response, response_size);
    int decision = policy_request_process(preq);
    policy_request_free(preq);
    uint8_t *tx = reinterpret_cast<uint8_t *>(conn->txbuf);
    size_t cap = (size_t)conn->protocol.txbufsize;
    int n = decision == POLICY_REQUEST_ALLOW ? ifp_reply_allow(packet->id, tx, cap) : ifp_reply_deny(packet->id, tx, cap);
    conn->txbuflen = n < 0 ? 0 : n;
    return 0;
}

}  // namespace

int ifp_process(Connection *conn)
{
    if (conn->tag == &ifp_shut) {
        conn->rxbuftaken = conn->rxbuflen;
        return 2;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(conn->rxbuf);
    size_t length = (size_t)conn->rxbuflen;
    ifp_packet packet;
    size_t taken = 0;
    int rc = ifp_decode(bytes, length, &packet, &taken);
    if (rc == IFP_DECODE_INCOMPLETE) {
        // While there is room, take nothing, so the next call decodes the message again from its
        // start. Once the buffer holds rxbufsize - 1 bytes it can't grow, and waiting would never
        // end.
        if (conn->rxbuflen < conn->protocol.rxbufsize - 1) {
            conn->rxbuftaken = 0;
            return 2;
        }
        rc = IFP_DECODE_MALFORMED;
    }
    if (rc == IFP_DECODE_UNSUPPORTED) {
        request_log_peer_error(conn, "Unknown flag in packet received on IFP port; flag is: %hx\n", packet.type);
        ifp_reject(conn);
        return 2;
    }
    if (rc != IFP_DECODE_OK) {
        unsigned announced = (unsigned)length;
        // The length fields can be read only when the whole header has arrived; otherwise the
        // received count is logged. With fields of 16384 and 0 the log shows 16402.
        if (length >= IFP_HEADER_SIZE)
            announced = IFP_HEADER_SIZE + ((bytes[14] << 8) | bytes[15]) + ((bytes[16] << 8) | bytes[17]);
        request_log_peer_error(conn, "Malformed packet received on IFP port; length %u, closing connection.\n",
                               announced);
        ifp_reject(conn);
        return 2;
    }
    conn->rxbuftaken = (ssize_t)taken;
    ifp_packet next;
    size_t next_taken;
    // A bad message behind this one also counts as more, so the next call rejects it without
    // waiting for new bytes. An empty or partial rest does not.
    conn->rxbufmore = ifp_decode(bytes + taken, length - taken, &next, &next_taken) != IFP_DECODE_INCOMPLETE;
    if (packet.type == IFP_TYPE_HEARTBEAT) {
        int n = ifp_reply_heartbeat(packet.id, reinterpret_cast<uint8_t *>(conn->txbuf), (size_t)conn->protocol.txbufsize);
        conn->txbuflen = n < 0 ? 0 : n;
        return 2;
    }
    ifp_process_request(conn, &packet);
    return 2;
}

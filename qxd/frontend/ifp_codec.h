// IFP gateway message codec: reads one request or heartbeat out of received bytes and lays out
// the replies. Pure functions of the bytes: no socket, no policy. The reader never reads at or
// past the length it is given and never writes into the bytes; text fields are views.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Longest message a connection's receive buffer holds.
#define IFP_MAX_MESSAGE 16383
#define IFP_HEADER_SIZE 18
// Where the redirect text stands in a reply.
#define IFP_URL_OFFSET 10

// Types, read as little-endian 16-bit numbers (wire bytes 02 00, 02 03; replies 01 02, 03 02).
#define IFP_TYPE_REQUEST 0x0002
#define IFP_TYPE_HEARTBEAT 0x0302
#define IFP_TYPE_ALLOW 0x0002
#define IFP_TYPE_DENY 0x0201
#define IFP_TYPE_HEARTBEAT_REPLY 0x0203

// Reader results.
#define IFP_DECODE_OK 0
#define IFP_DECODE_INCOMPLETE (-1)
#define IFP_DECODE_MALFORMED (-2)
#define IFP_DECODE_UNSUPPORTED (-3)

struct ifp_packet {
    uint16_t type;
    uint32_t id;            // wire bytes as they stand
    uint32_t requester_ip;  // network order
    uint32_t dest_ip;       // network order
    uint16_t url_length;    // of the text, up to its first NUL
    uint16_t username_length;
    const char *url;       // null when empty; not NUL-terminated
    const char *username;  // null when no user
};

struct ifp_response {
    uint16_t type;
    uint32_t id;
    uint16_t redir_length;  // its NUL included
    const char *redir;
};

// Reads the message at the front of bytes. OK: *packet filled, *taken its length. INCOMPLETE:
// more bytes needed. MALFORMED (fields past the buffer's size, control byte in a text) and
// UNSUPPORTED (packet->type filled) are final for the stream.
int ifp_decode(const uint8_t *bytes, size_t length, ifp_packet *packet, size_t *taken);

// Writes the 10-byte reply header.
void ifp_fill_response(uint8_t *tx, const ifp_response *response);

// Whole replies into out (cap bytes); each returns its length, or -1 when it does not fit.
int ifp_reply_allow(uint32_t id, uint8_t *out, size_t cap);
// The deny page URL (NUL-terminated) already stands at out + IFP_URL_OFFSET.
int ifp_reply_deny(uint32_t id, uint8_t *out, size_t cap);
int ifp_reply_heartbeat(uint32_t id, uint8_t *out, size_t cap);

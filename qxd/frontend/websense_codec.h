// Websense URL-filter message codec: splits received bytes into messages and reads their fields,
// and lays out the replies. Pure functions of the bytes: no socket, no policy. The reader never
// reads at or past the length it is given and never writes into the bytes; text fields are views.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qxnet.h"

// Largest message a connection's receive buffer holds.
#define WS_MAX_MESSAGE 16383
// Where the deny text stands in a reply.
#define WS_RESPONSE_OFFSET 20
#define WS_V4A_RESPONSE_OFFSET 28
// Bytes a deny reply needs after its text (v4A tail and time).
#define WS_RESPONSE_TAIL 48

// Message types.
#define WS_TYPE_HEARTBEAT 128
#define WS_TYPE_V1 129
#define WS_TYPE_SILENT 132
#define WS_TYPE_HEARTBEAT43 135
#define WS_TYPE_V4_137 137
#define WS_TYPE_V4_138 138
#define WS_TYPE_V4_139 139
#define WS_TYPE_SILENT2 142
#define WS_TYPE_V4A 172
#define WS_TYPE_LOG 174

// Request versions (ws_head.version).
#define WS_VERSION_NONE 0
#define WS_VERSION_1 1
#define WS_VERSION_4 4
#define WS_VERSION_4A 0x4a

// Reader results.
#define WS_DECODE_OK 0
#define WS_DECODE_INCOMPLETE (-1)
#define WS_DECODE_FIELD_LENGTH (-2)  // a field runs past the message
#define WS_DECODE_MALFORMED (-3)     // bad length field, or a control byte in a text field
#define WS_DECODE_UNSUPPORTED (-4)   // unknown message type

struct ws_head {
    uint16_t size;     // total length, header included
    uint16_t version;  // WS_VERSION_*; NONE for messages that are no URL request
    uint8_t state;     // message type
    int id;            // v4A request id; 0 otherwise
    qx_ipaddr requester_ip;
    qx_ipaddr dest_ip;
};

// A text inside the received bytes: start is null when absent. Not NUL-terminated.
struct ws_text {
    int16_t length;
    const char *start;
};
typedef ws_text ws_url;
typedef ws_text ws_user;
typedef ws_text ws_method;
typedef ws_text ws_http_ver;

struct websense_request {
    ws_head head;
    ws_url url;
    ws_user user;
    ws_method method;
    ws_http_ver http_ver;
};

// Reads the message at the front of bytes. OK: *req is filled and *taken is the message's length.
// INCOMPLETE: more bytes are needed. Other results are final for the stream; req->head.state and
// req->head.size are then filled as far as the bytes gave them.
int websense_decode(const uint8_t *bytes, size_t length, websense_request *req, size_t *taken);

// Replies. msg is the request (the decoder accepted it), out a buffer of cap bytes. Each returns
// the reply's length, or -1 when the type has no such reply or it does not fit.
// Allow reply of a URL request; now is written in v4A replies.
int websense_reply_allow(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap, uint32_t now);
// Deny reply of a URL request whose deny text (t bytes) already stands at
// out + websense_response_offset(type).
int websense_reply_deny(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap, size_t t, uint32_t now);
// Heartbeat (128, 135) and log (174) replies.
int websense_reply_other(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap);
// Offset of the deny text in the reply to this type.
size_t websense_response_offset(uint8_t type);

// Websense URL-filter message codec (see websense_codec.h).
#include "websense_codec.h"

#include <string.h>
#include <sys/socket.h>

namespace {

uint16_t websense_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

void websense_put16(uint8_t *p, size_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void websense_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void websense_ipv4(const uint8_t *p, qx_ipaddr *ip)
{
    memset(ip, 0, sizeof(*ip));
    ip->family = AF_INET;
    memcpy(&ip->addr.ip, p, 4);
}

void websense_ipv6(const uint8_t *p, qx_ipaddr *ip)
{
    memset(ip, 0, sizeof(*ip));
    ip->family = AF_INET6;
    memcpy(ip->addr.ip6, p, 16);
}

// A text field of n bytes at p: it ends at its first NUL; a control byte before that makes the
// message malformed (it would reach log lines and deny URLs). Empty gives no text.
int websense_text(const uint8_t *p, size_t n, ws_text *text)
{
    size_t len = 0;
    while (len < n && p[len] != 0) {
        if (p[len] < 0x20 || p[len] == 0x7f)
            return WS_DECODE_MALFORMED;
        len++;
    }
    text->length = (int16_t)len;
    text->start = len ? reinterpret_cast<const char *>(p) : nullptr;
    return WS_DECODE_OK;
}

// A length-prefixed field at *pos: its 2-byte length and its bytes must lie inside size.
int websense_field(const uint8_t *msg, size_t size, size_t *pos, const uint8_t **start, size_t *n)
{
    if (*pos + 2 > size)
        return WS_DECODE_FIELD_LENGTH;
    *n = websense_be16(msg + *pos);
    *pos += 2;
    if (*pos + *n > size)
        return WS_DECODE_FIELD_LENGTH;
    *start = msg + *pos;
    *pos += *n;
    return WS_DECODE_OK;
}

int websense_decode_v1(const uint8_t *msg, size_t size, websense_request *req)
{
    if (size < 28)
        return WS_DECODE_FIELD_LENGTH;
    websense_ipv4(msg + 16, &req->head.requester_ip);
    websense_ipv4(msg + 20, &req->head.dest_ip);
    size_t pos = 26;
    const uint8_t *url;
    size_t n;
    int rc = websense_field(msg, size, &pos, &url, &n);
    if (rc != WS_DECODE_OK)
        return rc;
    req->head.version = WS_VERSION_1;
    return websense_text(url, n, &req->url);
}

int websense_decode_v4(const uint8_t *msg, size_t size, websense_request *req)
{
    if (size < 26)
        return WS_DECODE_FIELD_LENGTH;
    websense_ipv4(msg + 16, &req->head.requester_ip);
    websense_ipv4(msg + 20, &req->head.dest_ip);
    size_t pos = 24;
    const uint8_t *url, *user;
    size_t n, m;
    int rc = websense_field(msg, size, &pos, &url, &n);
    if (rc == WS_DECODE_OK)
        rc = websense_field(msg, size, &pos, &user, &m);
    if (rc != WS_DECODE_OK)
        return rc;
    req->head.version = WS_VERSION_4;
    rc = websense_text(url, n, &req->url);
    if (rc == WS_DECODE_OK)
        rc = websense_text(user, m, &req->user);
    return rc;
}

int websense_decode_v4a(const uint8_t *msg, size_t size, websense_request *req)
{
    if (size < 54)
        return WS_DECODE_FIELD_LENGTH;
    req->head.id = (int)(((uint32_t)msg[8] << 24) | ((uint32_t)msg[9] << 16) | ((uint32_t)msg[10] << 8) | msg[11]);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const uint8_t *client = msg + 20;
    const uint8_t *dest = msg + 36;
    if (client[12] == 0 && client[13] == 0 && client[14] == 0 && client[15] == 0) {
        websense_ipv4(client, &req->head.requester_ip);
        websense_ipv4(dest, &req->head.dest_ip);
    } else if (memcmp(client, mapped, 12) == 0 && memcmp(dest, mapped, 12) == 0) {
        websense_ipv4(client + 12, &req->head.requester_ip);
        websense_ipv4(dest + 12, &req->head.dest_ip);
    } else {
        websense_ipv6(client, &req->head.requester_ip);
        websense_ipv6(dest, &req->head.dest_ip);
    }
    size_t pos = 52;
    const uint8_t *method, *version, *url;
    size_t a, b, c;
    int rc = websense_field(msg, size, &pos, &method, &a);
    if (rc == WS_DECODE_OK)
        rc = websense_field(msg, size, &pos, &version, &b);
    if (rc == WS_DECODE_OK)
        rc = websense_field(msg, size, &pos, &url, &c);
    // At least one byte follows the URL.
    if (rc == WS_DECODE_OK && pos >= size)
        rc = WS_DECODE_FIELD_LENGTH;
    if (rc != WS_DECODE_OK)
        return rc;
    req->head.version = WS_VERSION_4A;
    req->method.length = (int16_t)a;
    req->method.start = a ? reinterpret_cast<const char *>(method) : nullptr;
    req->http_ver.length = (int16_t)b;
    req->http_ver.start = b ? reinterpret_cast<const char *>(version) : nullptr;
    return websense_text(url, c, &req->url);
}

}  // namespace

int websense_decode(const uint8_t *bytes, size_t length, websense_request *req, size_t *taken)
{
    memset(req, 0, sizeof(*req));
    *taken = 0;
    if (length < 6)
        return WS_DECODE_INCOMPLETE;
    size_t size = websense_be16(bytes);
    uint8_t type = bytes[5];
    req->head.size = (uint16_t)size;
    req->head.state = type;
    switch (type) {
    case WS_TYPE_HEARTBEAT:
    case WS_TYPE_V1:
    case WS_TYPE_SILENT:
    case WS_TYPE_HEARTBEAT43:
    case WS_TYPE_V4_137:
    case WS_TYPE_V4_138:
    case WS_TYPE_V4_139:
    case WS_TYPE_SILENT2:
    case WS_TYPE_V4A:
    case WS_TYPE_LOG:
        break;
    default:
        return WS_DECODE_UNSUPPORTED;
    }
    // Replies echo bytes 2-11, so every message that gets one must hold them; a length that
    // cannot fit the receive buffer would only wait for it to fill.
    size_t least = (type == WS_TYPE_SILENT || type == WS_TYPE_SILENT2) ? 6 : 12;
    if (size < least || size > WS_MAX_MESSAGE)
        return WS_DECODE_MALFORMED;
    if (length < size)
        return WS_DECODE_INCOMPLETE;
    int rc = WS_DECODE_OK;
    switch (type) {
    case WS_TYPE_V1:
        rc = websense_decode_v1(bytes, size, req);
        break;
    case WS_TYPE_V4_137:
    case WS_TYPE_V4_138:
    case WS_TYPE_V4_139:
        rc = websense_decode_v4(bytes, size, req);
        break;
    case WS_TYPE_V4A:
        rc = websense_decode_v4a(bytes, size, req);
        break;
    default:
        break;
    }
    if (rc == WS_DECODE_OK)
        *taken = size;
    return rc;
}

size_t websense_response_offset(uint8_t type)
{
    return type == WS_TYPE_V4A ? WS_V4A_RESPONSE_OFFSET : WS_RESPONSE_OFFSET;
}

namespace {

struct websense_layout {
    uint8_t type;
    uint8_t allow[8];  // bytes 12-19 of an allow reply
    uint8_t deny[6];   // bytes 12-17 of a deny reply
    size_t trailer;    // zero bytes after the text (137)
};

const websense_layout websense_layouts[] = {
    {WS_TYPE_V1, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 0}, 0},
    {WS_TYPE_V4_138, {0, 0, 4, 0x0a, 0, 0, 0, 0}, {0, 1, 4, 9, 0, 0}, 0},
    {WS_TYPE_V4_139, {0, 0, 4, 0x0a, 0, 0x99, 0, 0}, {0, 1, 4, 9, 0, 0x99}, 0},
    {WS_TYPE_V4_137, {0, 0, 4, 2, 0, 0x99, 0, 0}, {0, 1, 4, 5, 0, 0x99}, 2},
};

const websense_layout *websense_find_layout(uint8_t type)
{
    for (const websense_layout &layout : websense_layouts)
        if (layout.type == type)
            return &layout;
    return nullptr;
}

const uint8_t websense_v4a_allow[21] = {0, 0, 4, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0x99, 0, 0, 0};
const uint8_t websense_v4a_deny_head[6] = {0, 0, 4, 9, 0, 0};
const uint8_t websense_v4a_deny_tail[13] = {0, 0, 0, 0, 0, 8, 0, 0, 0, 0x99, 0, 0, 0};

}  // namespace

int websense_reply_allow(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap, uint32_t now)
{
    if (type == WS_TYPE_V4A) {
        if (cap < 45)
            return -1;
        memcpy(out + 2, msg + 2, 18);
        memcpy(out + 20, websense_v4a_allow, sizeof(websense_v4a_allow));
        websense_put32(out + 41, now);
        websense_put16(out, 45);
        return 45;
    }
    const websense_layout *layout = websense_find_layout(type);
    if (layout == nullptr || cap < 20 + layout->trailer)
        return -1;
    size_t total = 20 + layout->trailer;
    memcpy(out + 2, msg + 2, 10);
    memcpy(out + 12, layout->allow, 8);
    memset(out + 20, 0, layout->trailer);
    websense_put16(out, total);
    return (int)total;
}

int websense_reply_deny(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap, size_t t, uint32_t now)
{
    if (type == WS_TYPE_V4A) {
        size_t total = 45 + t;
        if (total > cap || total > 0xffff)
            return -1;
        memcpy(out + 2, msg + 2, 18);
        out[13] = out[17] = out[19] = 1;
        memcpy(out + 20, websense_v4a_deny_head, sizeof(websense_v4a_deny_head));
        websense_put16(out + 26, t);
        memcpy(out + 28 + t, websense_v4a_deny_tail, sizeof(websense_v4a_deny_tail));
        websense_put32(out + 41 + t, now);
        websense_put16(out, total);
        return (int)total;
    }
    const websense_layout *layout = websense_find_layout(type);
    if (layout == nullptr)
        return -1;
    size_t total = 20 + t + layout->trailer;
    if (total > cap || total > 0xffff)
        return -1;
    memcpy(out + 2, msg + 2, 10);
    memcpy(out + 12, layout->deny, 6);
    websense_put16(out + 18, t);
    memset(out + 20 + t, 0, layout->trailer);
    websense_put16(out, total);
    return (int)total;
}

int websense_reply_other(const uint8_t *msg, uint8_t type, uint8_t *out, size_t cap)
{
    static const uint8_t heartbeat_tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const uint8_t heartbeat43_tail[4] = {0, 0x43, 0, 0};
    const uint8_t *tail;
    size_t n;
    switch (type) {
    case WS_TYPE_HEARTBEAT:
        tail = heartbeat_tail;
        n = sizeof(heartbeat_tail);
        break;
    case WS_TYPE_HEARTBEAT43:
        tail = heartbeat43_tail;
        n = sizeof(heartbeat43_tail);
        break;
    case WS_TYPE_LOG:
        tail = nullptr;
        n = 0;
        break;
    default:
        return -1;
    }
    if (cap < 12 + n)
        return -1;
    memcpy(out + 2, msg + 2, 10);
    if (n)
        memcpy(out + 12, tail, n);
    websense_put16(out, 12 + n);
    return (int)(12 + n);
}

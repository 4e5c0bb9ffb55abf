// IFP gateway message codec (see ifp_codec.h).
#include "ifp_codec.h"

#include <string.h>

namespace {

// The length fields have their high byte first, unlike the type: bytes 01 2C give 300.
uint16_t ifp_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

// A field ends at its first NUL (or its end); a control byte before that is malformed.
int ifp_text(const uint8_t *p, size_t n, const char **text, uint16_t *length)
{
    size_t len = 0;
    // Bytes behind the first NUL are not checked, and bytes from 0x80 up are accepted. A 4-byte
    // field holding "ab", NUL, 0x01 gives length 2 and is valid.
    while (len < n && p[len] != 0) {
        if (p[len] < 0x20 || p[len] == 0x7f)
            return IFP_DECODE_MALFORMED;
        len++;
    }
    *length = (uint16_t)len;
    *text = len ? reinterpret_cast<const char *>(p) : nullptr;
    return IFP_DECODE_OK;
}

}  // namespace

int ifp_decode(const uint8_t *bytes, size_t length, ifp_packet *packet, size_t *taken)
{
    memset(packet, 0, sizeof(*packet));
    *taken = 0;
    if (length < 2)
        return IFP_DECODE_INCOMPLETE;
    // The type is judged from two bytes alone, so an unknown one is refused at once instead of
    // waiting for a full header.
    packet->type = (uint16_t)(bytes[0] | (bytes[1] << 8));
    if (packet->type != IFP_TYPE_REQUEST && packet->type != IFP_TYPE_HEARTBEAT)
        return IFP_DECODE_UNSUPPORTED;
    if (packet->type == IFP_TYPE_HEARTBEAT) {
        if (length < 6)
            return IFP_DECODE_INCOMPLETE;
        // Copied bytewise because the field is not aligned; the replies write it back the same
        // way, so its byte order never matters.
        memcpy(&packet->id, bytes + 2, 4);
        *taken = 6;
        return IFP_DECODE_OK;
    }
    if (length < IFP_HEADER_SIZE)
        return IFP_DECODE_INCOMPLETE;
    size_t u = ifp_be16(bytes + 14);
    size_t m = ifp_be16(bytes + 16);
    // As size_t the sum can't wrap: two fields of 65535 give 131088.
    size_t size = IFP_HEADER_SIZE + u + m;
    // Such a message would only wait for the receive buffer to fill.
    if (size > IFP_MAX_MESSAGE)
        return IFP_DECODE_MALFORMED;
    if (length < size)
        return IFP_DECODE_INCOMPLETE;
    memcpy(&packet->id, bytes + 2, 4);
    memcpy(&packet->requester_ip, bytes + 6, 4);
    memcpy(&packet->dest_ip, bytes + 10, 4);
    int rc = ifp_text(bytes + IFP_HEADER_SIZE, u, &packet->url, &packet->url_length);
    if (rc == IFP_DECODE_OK)
        rc = ifp_text(bytes + IFP_HEADER_SIZE + u, m, &packet->username, &packet->username_length);
    // The declared size is taken, not the text lengths, so padding behind a NUL is skipped too and
    // the next message starts at the right byte. On a malformed text *taken stays 0.
    if (rc == IFP_DECODE_OK)
        *taken = size;
    return rc;
}

void ifp_fill_response(uint8_t *tx, const ifp_response *response)
{
    // The type goes out low byte first but the redirect length high byte first: type 0x0201
    // becomes 01 02, length 300 becomes 01 2C.
    tx[0] = (uint8_t)response->type;
    tx[1] = (uint8_t)(response->type >> 8);
    memcpy(tx + 2, &response->id, 4);
    tx[6] = 0;
    tx[7] = 0;
    tx[8] = (uint8_t)(response->redir_length >> 8);
    tx[9] = (uint8_t)response->redir_length;
}

int ifp_reply_allow(uint32_t id, uint8_t *out, size_t cap)
{
    // An allow reply is 11 bytes: the header and an empty text, whose NUL makes the redirect
    // length 1.
    if (cap < IFP_URL_OFFSET + 1)
        return -1;
    ifp_response response = {IFP_TYPE_ALLOW, id, 1, nullptr};
    ifp_fill_response(out, &response);
    out[IFP_URL_OFFSET] = 0;
    return IFP_URL_OFFSET + 1;
}

int ifp_reply_deny(uint32_t id, uint8_t *out, size_t cap)
{
    if (cap <= IFP_URL_OFFSET)
        return -1;
    const char *text = reinterpret_cast<const char *>(out + IFP_URL_OFFSET);
    // The search stops at the end of the buffer, so a text without a NUL yields the full remaining
    // room and is refused below. A 20-character text gives redirect length 21 and a 31-byte reply.
    size_t len = strnlen(text, cap - IFP_URL_OFFSET);
    // The text and its NUL must fit, and its length must fit the 16-bit field.
    if (len == cap - IFP_URL_OFFSET || len + 1 > 0xffff)
        return -1;
    ifp_response response = {IFP_TYPE_DENY, id, (uint16_t)(len + 1), text};
    ifp_fill_response(out, &response);
    return (int)(IFP_URL_OFFSET + len + 1);
}

int ifp_reply_heartbeat(uint32_t id, uint8_t *out, size_t cap)
{
    // Header only, with redirect length 0, so exactly 10 bytes are enough.
    if (cap < IFP_URL_OFFSET)
        return -1;
    ifp_response response = {IFP_TYPE_HEARTBEAT_REPLY, id, 0, nullptr};
    ifp_fill_response(out, &response);
    return IFP_URL_OFFSET;
}

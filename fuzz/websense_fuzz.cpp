// Websense messages from any admitted gateway: the reader must stay inside the bytes, leave them
// unchanged, take whole messages only, and every reply it leads to must carry its own length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "websense_codec.h"

namespace {

const char kDeny[] = "HTTP/1.1 302 Found\r\nLocation: http://deny.test/block\r\nContent-Length: 0\r\n\r\n";

// A null start means the field is absent and passes; a present field must hold at least one byte
// and may end exactly at the message's last byte.
void check_inside(const ws_text &t, const uint8_t *msg, size_t size)
{
    if (t.start == nullptr)
        return;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(t.start);
    if (t.length <= 0 || p < msg || p + t.length > msg + size)
        abort();
}

void check_length(const uint8_t *reply, int n)
{
    // A negative n means no reply was built and passes. Otherwise the first two bytes are the
    // length, high byte first: 0x01 0x2C must go with n = 300.
    if (n >= 0 && (n < 2 || ((reply[0] << 8) | reply[1]) != n))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    uint8_t *bytes = copy.bytes();
    static uint8_t reply[WS_MAX_MESSAGE + 1];

    size_t at = 0;
    while (at < size) {
        websense_request req;
        size_t taken = 0;
        int rc = websense_decode(bytes + at, size - at, &req, &taken);
        if (rc != WS_DECODE_OK) {
            // A failed decode must claim no bytes; with no message end known, the walk stops here.
            if (taken != 0)
                abort();
            break;
        }
        const uint8_t *msg = bytes + at;
        // The lower bound makes every pass advance, and the upper one keeps at from passing size.
        if (taken < 6 || taken > size - at || taken != req.head.size)
            abort();
        check_inside(req.url, msg, taken);
        check_inside(req.user, msg, taken);
        check_inside(req.method, msg, taken);
        check_inside(req.http_ver, msg, taken);
        uint8_t type = req.head.state;
        if (req.head.version != WS_VERSION_NONE) {
            check_length(reply, websense_reply_allow(msg, type, reply, sizeof(reply), 12345));
            size_t offset = websense_response_offset(type);
            // The body goes in first, without its NUL, at the offset for this type; the deny call
            // is then given only its length.
            memcpy(reply + offset, kDeny, sizeof(kDeny) - 1);
            int n = websense_reply_deny(msg, type, reply, sizeof(reply), sizeof(kDeny) - 1, 12345);
            // check_length would let a negative result pass, so it is caught here.
            if (n < 0)
                abort();
            check_length(reply, n);
        } else {
            check_length(reply, websense_reply_other(msg, type, reply, sizeof(reply)));
        }
        at += taken;
    }
    return 0;
}

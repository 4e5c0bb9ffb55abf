// IFP messages from any admitted gateway: the reader must stay inside the bytes, leave them
// unchanged and take whole messages only; every reply carries the length of its text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "ifp_codec.h"

namespace {

const char kDeny[] = "http://deny.test/block?dpid=1&url=http%3a%2f%2fexample%2ecom%2f";

// A null text means an absent field and passes. Otherwise it must be non-empty, start behind the
// header and end within this message; ending exactly at its last byte is fine.
void check_inside(const char *text, uint16_t length, const uint8_t *msg, size_t size)
{
    if (text == nullptr)
        return;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    if (length == 0 || p < msg + IFP_HEADER_SIZE || p + length > msg + size)
        abort();
}

void check_reply(const uint8_t *reply, int n)
{
    // The length sits high byte first: a 300-byte text needs reply[8] = 1 and reply[9] = 44. A
    // negative or short n aborts before those bytes are looked at.
    if (n < IFP_URL_OFFSET || ((reply[8] << 8) | reply[9]) != n - IFP_URL_OFFSET)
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
    static uint8_t reply[IFP_MAX_MESSAGE + 1];

    size_t at = 0;
    while (at < size) {
        ifp_packet packet;
        size_t taken = 0;
        int rc = ifp_decode(bytes + at, size - at, &packet, &taken);
        if (rc != IFP_DECODE_OK) {
            if (taken != 0)
                abort();
            break;
        }
        // At least 6 bytes per message keep the loop moving to its end, and the upper bound keeps
        // size - at from wrapping.
        if (taken < 6 || taken > size - at)
            abort();
        check_inside(packet.url, packet.url_length, bytes + at, taken);
        check_inside(packet.username, packet.username_length, bytes + at, taken);
        if (packet.type == IFP_TYPE_HEARTBEAT) {
            check_reply(reply, ifp_reply_heartbeat(packet.id, reply, sizeof(reply)));
        } else {
            check_reply(reply, ifp_reply_allow(packet.id, reply, sizeof(reply)));
            // ifp_reply_deny takes no URL, so the text is put into the reply beforehand, with its
            // NUL, and after the allow reply, which shares the buffer.
            memcpy(reply + IFP_URL_OFFSET, kDeny, sizeof(kDeny));
            check_reply(reply, ifp_reply_deny(packet.id, reply, sizeof(reply)));
        }
        at += taken;
    }
    return 0;
}

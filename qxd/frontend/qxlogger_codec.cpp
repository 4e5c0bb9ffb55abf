// Frame reader of the request-log receiver.
#include "qxlogger_codec.h"

int qxlogger_frame_decode(const unsigned char *data, size_t length, qxlogger_frame *frame)
{
    // A length field alone says nothing yet: the version byte must be there too.
    if (length < QXLOGGER_FRAME_HEADER)
        return QXLOGGER_FRAME_INCOMPLETE;
    uint32_t l = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (l < QXLOGGER_FRAME_HEADER)
        return QXLOGGER_FRAME_SHORT;
    if (l > length)
        return QXLOGGER_FRAME_INCOMPLETE;
    frame->length = l;
    frame->version = data[4];
    frame->payload = data + QXLOGGER_FRAME_HEADER;
    frame->payload_length = l - QXLOGGER_FRAME_HEADER;
    return QXLOGGER_FRAME_OK;
}

// Version-2 remote-logger bodies from any peer or disk-queue file: the decoder must stay inside
// the body, and a decoded entry must survive a version-2 round trip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "logger_protocol.h"
#include "qxlog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;  // the decoders' error lines would only slow the runs down
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    unsigned char *copy = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        return 0;
    if (size > 0)
        memcpy(copy, data, size);
    logger_buffer body{static_cast<int32_t>(size), copy};
    logger_entry *entry = nullptr;
    if (logger_protocol_decode_v2(&body, &entry) == 0) {
        for (int unlimited : {0, 1}) {
            logger_buffer out{};
            if (logger_protocol_encode_v2(&out, entry, 0, unlimited) < 0)
                abort();
            // What this server writes, it reads back.
            logger_buffer again{out.length - LOGGER_PROTOCOL_HEADER_SIZE, out.buffer + LOGGER_PROTOCOL_HEADER_SIZE};
            logger_entry *back = nullptr;
            if (logger_protocol_decode_v2(&again, &back) != 0)
                abort();
            logger_logger_entry_free(back);
            free(out.buffer);
        }
        logger_buffer v1{};
        if (logger_protocol_encode_v1(&v1, entry) > 0)
            free(v1.buffer);
        logger_logger_entry_free(entry);
    } else if (entry != nullptr) {
        abort();
    }
    free(copy);
    return 0;
}

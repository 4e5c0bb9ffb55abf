// Version-1 remote-logger bodies from any peer: the decoder must stay inside the body, and a
// decoded entry must encode again in both versions.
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
    // A heap block of exactly the body's size, so that the sanitizer sees any read past it.
    unsigned char *copy = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        return 0;
    if (size > 0)
        memcpy(copy, data, size);
    logger_buffer body{static_cast<int32_t>(size), copy};
    logger_entry *entry = nullptr;
    if (logger_protocol_decode_v1(&body, &entry) == 1) {
        logger_buffer out{};
        if (logger_protocol_encode_v1(&out, entry) > 0)
            free(out.buffer);
        logger_buffer out2{};
        if (logger_protocol_encode_v2(&out2, entry, 0, 0) >= 0)
            free(out2.buffer);
        logger_logger_entry_free(entry);
    } else if (entry != nullptr) {
        abort();  // a failed decode leaves no record
    }
    free(copy);
    return 0;
}

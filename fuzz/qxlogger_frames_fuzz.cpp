// Request-log frames from any admitted forwarding server, as the receiver meets them: the input
// after its first 4 bytes is one stream, and those bytes choose where the receives end. Whatever
// the cuts, the frames taken must be the same, each inside the stream, and each body must go
// through its version's decoder without reading outside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "logger_protocol.h"
#include "qxlog.h"
#include "qxlogger_codec.h"

namespace {

struct taken_frame {
    size_t at;
    uint32_t length;
};

// Frames of the stream fed in receives of the given sizes; stops at a short length field.
std::vector<taken_frame> cut(const uint8_t *stream, size_t size, const uint8_t *steps, size_t nsteps)
{
    std::vector<taken_frame> out;
    std::vector<uint8_t> buffer;
    size_t fed = 0;
    size_t consumed = 0;  // stream offset of buffer[0]
    for (size_t i = 0; fed < size; i++) {
        size_t step = nsteps > 0 ? steps[i % nsteps] + 1u : size;
        size_t n = step < size - fed ? step : size - fed;
        buffer.insert(buffer.end(), stream + fed, stream + fed + n);
        fed += n;
        // An exact block per call, so a read past what was received is caught.
        uint8_t *block = static_cast<uint8_t *>(malloc(buffer.size() ? buffer.size() : 1));
        if (block == nullptr)
            abort();
        if (!buffer.empty())
            memcpy(block, buffer.data(), buffer.size());
        size_t at = 0;
        for (;;) {
            qxlogger_frame frame;
            int rc = qxlogger_frame_decode(block + at, buffer.size() - at, &frame);
            if (rc == QXLOGGER_FRAME_SHORT) {
                free(block);
                return out;
            }
            if (rc != QXLOGGER_FRAME_OK)
                break;
            if (frame.length < QXLOGGER_FRAME_HEADER || frame.length > buffer.size() - at ||
                frame.payload != block + at + QXLOGGER_FRAME_HEADER ||
                frame.payload_length != frame.length - QXLOGGER_FRAME_HEADER)
                abort();
            out.push_back({consumed + at, frame.length});
            at += frame.length;
        }
        free(block);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
        consumed += at;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;  // the decoders' error lines would only slow the runs down
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > (1 << 20))
        return 0;
    const uint8_t *stream = data + 4;
    size_t length = size - 4;
    std::vector<taken_frame> whole = cut(stream, length, nullptr, 0);
    std::vector<taken_frame> pieces = cut(stream, length, data, 4);
    if (whole.size() != pieces.size())
        abort();
    for (size_t i = 0; i < whole.size(); i++) {
        if (whole[i].at != pieces[i].at || whole[i].length != pieces[i].length)
            abort();
        const taken_frame &f = whole[i];
        size_t body_size = f.length - QXLOGGER_FRAME_HEADER;
        unsigned char *body = static_cast<unsigned char *>(malloc(body_size ? body_size : 1));
        if (body == nullptr)
            abort();
        if (body_size > 0)
            memcpy(body, stream + f.at + QXLOGGER_FRAME_HEADER, body_size);
        logger_buffer in{static_cast<int32_t>(body_size), body};
        logger_entry *entry = nullptr;
        unsigned version = stream[f.at + 4];
        if (version == 1)
            logger_protocol_decode_v1(&in, &entry);
        else if (version == 2)
            logger_protocol_decode_v2(&in, &entry);
        logger_logger_entry_free(entry);
        free(body);
    }
    return 0;
}

// Frames of the request-log receiver: a 4-byte little-endian length L (the whole frame), a
// version byte and L - 5 bytes of one entry in that version's remote-logger encoding. Pure
// functions of bytes: no socket, no logger. The reader never reads at or past the length given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QXLOGGER_FRAME_HEADER 5

// Reader results.
#define QXLOGGER_FRAME_OK 0
#define QXLOGGER_FRAME_INCOMPLETE (-1)  // not a whole frame yet: keep the bytes
#define QXLOGGER_FRAME_SHORT (-2)       // a length below 5: the stream cannot be followed any more

struct qxlogger_frame {
    uint32_t length;  // L, the bytes the frame takes
    unsigned version;
    const unsigned char *payload;
    size_t payload_length;
};

// Reads the frame at the front of data: OK (frame set), INCOMPLETE or SHORT.
int qxlogger_frame_decode(const unsigned char *data, size_t length, qxlogger_frame *frame);

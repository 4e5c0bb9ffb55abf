// Squid redirector line codec: frames received bytes into request lines and splits a line into
// the fields of its dialect (channel ID, URL, address, user, method, squid30 extras). Pure
// functions: no socket, no policy. The framer never reads at or past the length it is given.
#pragma once

#include <stddef.h>

// Field grammars of the listeners.
#define SQUID_DIALECT_25 0  // squid25udp, squid25: URL, address, user, method
#define SQUID_DIALECT_26 1  // squid26: optional channel ID, then exactly five fields
#define SQUID_DIALECT_30 2  // squid30: optional channel ID, then at least four fields and extras

// Results of squid_decode.
#define SQUID_DECODE_OK 0
#define SQUID_DECODE_MALFORMED (-1)
#define SQUID_DECODE_NOMEM (-2)

// One decoded line. Every text points into the line, which the decoder cut in place; extras a
// line does not carry are null. A key that repeats keeps its last value.
// Fields of a line split without an allocation; a line of more goes to the heap.
#define SQUID_LINE_INLINE_FIELDS 16

struct squid_line {
    char **fields = nullptr;         // the split line (owned: squid_line_free); may be inline_fields
    char *inline_fields[SQUID_LINE_INLINE_FIELDS];
    const char *channel_id = nullptr;  // dialects 26 and 30 only
    const char *url = nullptr;
    const char *address = nullptr;   // cut at its first "/"
    const char *user = nullptr;
    const char *method = nullptr;
    const char *user_agent = nullptr;
    const char *referrer = nullptr;
    const char *dst = nullptr;
    const char *type = nullptr;
    const char *data = nullptr;
};

// Length of the first request in the bytes, its line feed included, or 0 while none is complete:
// a stream's request ends at its first line feed; a datagram is one request and must end with one.
size_t squid_frame(const char *bytes, size_t length, int datagram);

// Ends a framed request's line in place: trailing NUL, CR and LF bytes are cut and a NUL is
// written at the new end (bytes[framed - 1] at the latest). The line, or null when the request
// still holds a line feed (a datagram of several lines is not one request). `datagram` as
// squid_frame() was given it for these bytes.
char *squid_cut_line(char *bytes, size_t framed, int datagram);

// Splits a NUL-terminated line in place in a dialect. Anything but SQUID_DECODE_OK leaves
// nothing to free.
int squid_decode(char *line, int dialect, squid_line *out);
void squid_line_free(squid_line *line);

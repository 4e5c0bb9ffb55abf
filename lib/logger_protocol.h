// Remote-logger entry encodings: version 1 (fixed six fields) and version 2 (tagged items), the
// self-delimiting records that carry request-log entries between servers and into store-and-
// forward files. All numbers are little-endian. The decoders read bytes from any peer: every
// read stays inside the body they are given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "logger_entry.h"

#define LOGGER_PROTOCOL_ENCODE_MAX_FIELDS_FOR_LOGGING 21
// Bytes of the frame before the body: total length and version.
#define LOGGER_PROTOCOL_HEADER_SIZE 5
// Room of a decoded category text, with its zero byte.
#define LOGGER_PROTOCOL_CATSTR_SIZE 763

// One encoded record (encoders: the whole record, length -1 after a failed encoding; decoders:
// the body after the version byte). The encoders' buffer is a new heap block the caller frees.
typedef struct logger_buffer {
    int32_t length;
    unsigned char *buffer;
} logger_buffer;

// Total length of the record, or 0 (out->length -1) when memory runs out.
int logger_protocol_encode_v1(logger_buffer *out, logger_entry *rec);
// 0 or more on success (out holds the record), -1 when memory runs out. `ignore` is a mask of
// LOGGER_ENTRY_* fields to leave out (the entry's protected fields and its tag are always sent);
// `unlimitedcats` sends the categories as text ("t") rather than bytes ("E").
int logger_protocol_encode_v2(logger_buffer *out, logger_entry *rec, int ignore, int unlimitedcats);
// 1 with a new entry in *record, or -1 with none.
int logger_protocol_decode_v1(logger_buffer *body, logger_entry **record);
// 0 with a new entry in *record, or -1 with none (the reason is in the error log).
int logger_protocol_decode_v2(logger_buffer *body, logger_entry **record);

// The category bytes of a category text: each number from 1 to 254 once, ascending; "-" when
// the text names only larger numbers. Writes at most 255 bytes and a zero byte into `out`
// (256 bytes) and returns the number of bytes.
int logger_protocol_category_bytes(const char *catstr, unsigned char *out);

// The version-2 record of `rec`, byte for byte that of logger_protocol_encode_v2, written into
// `buffer` when it fits in `room` bytes (otherwise the bytes within `room` are unspecified and
// nothing beyond it is touched). Returns the record's total length, fitting or not, or -1 when
// the record is too long for its length field. Allocates nothing.
int64_t logger_protocol_encode_v2_into(unsigned char *buffer, size_t room, logger_entry *rec, int ignore,
                                       int unlimitedcats);

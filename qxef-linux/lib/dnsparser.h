// DNS messages as text for pattern-mode reports: the queried name and the A and AAAA answers,
// "name/?a=addr:ttl&a=...", read in place from one packet's payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

// 0 with the NUL-terminated text in parsed; -1 when the message is unusable or the text does not
// fit parsed_len (parsed may then hold a partial text). istcp: a 2-byte length prefix comes first.
int dnsparse(const unsigned char *buf, size_t buf_len, int istcp, char *parsed, size_t parsed_len);

// One label of the query name at *ptr (advanced past it) into result; its length in
// *segment_len (0 ends the name). 0, or -1 when it lies outside the message or points badly.
int dnsparse_name_segment(const unsigned char *msg, const unsigned char **ptr, size_t ptr_len, size_t *segment_len,
                          const unsigned char **result);
// Wire length of an owner name (labels to the zero byte, counted, or to a pointer, 2 bytes), or -1.
long dnsparse_get_name_len(const unsigned char *buf, size_t buf_len);
// One answer appended to parsed; its length, or -1 when it does not fit.
long dnsparse_print_ipv4_answer(const unsigned char *buf, uint32_t ttl, char *parsed, size_t parsed_len);
long dnsparse_print_ipv6_answer(const unsigned char *buf, uint32_t ttl, char *parsed, size_t parsed_len);

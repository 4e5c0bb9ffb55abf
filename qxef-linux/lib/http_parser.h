// HTTP and RTSP request heads in a flow's payload copy (a NUL-terminated text without inner
// NULs): the request head scanner, the URL builder and the extraction into a classification
// result; the rtsp:// URL of a request line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "protocol_info.h"

// Byte offsets into the scanned text; a pair is 0, 0 when absent.
struct http_request {
    int method;
    int url_start, url_end;
    int host_start, host_end;
    int referer_start, referer_end;
    int ao_start, ao_end;
    int agent_start, agent_end;
    int head_end;               // behind the blank line; 0 while the head is not complete
    long long content_length;  // of the body; 0 when absent
    int chunked;                // the body is in chunked coding
};

// The method number (lib/http_method.h) of a request's method token: HTTP_NONE for an empty one,
// HTTP_OTHER for a token outside the table.
int http_parser_method(const char *word, size_t length);

// Scans buf into the zeroed request; 1 when the head was complete (blank line reached), else 0.
int http_request_header_parser(const char *buf, http_request *request);

#define HTTP_REQUEST_NOT 0
#define HTTP_REQUEST_START 1
#define HTTP_REQUEST_UNSURE 2
// What the first len bytes of a payload are: the start of a request (after empty lines a method
// token and a blank), not one, or too short to tell (empty lines and a token so far).
int http_parser_request_start(const char *buf, size_t len);
// True when the first len bytes hold a whole first line (an LF behind the empty lines).
bool http_parser_request_line_complete(const char *buf, size_t len);

// A request body being passed over across segments, so that what follows it is read as the
// next request.
#define HTTP_BODY_NONE 0
#define HTTP_BODY_LENGTH 1
#define HTTP_BODY_CHUNKED 2
struct http_body {
    uint8_t mode;
    uint8_t chunk;  // chunked: the part of the coding being read
    uint64_t left;  // the length body's bytes, or the current chunk's
};
// The body that follows the scanned (complete) head.
void http_body_start(http_body *body, const http_request *request);
// How many of the length bytes at data belong to the body; the body is over once mode is NONE.
size_t http_body_consume(http_body *body, const unsigned char *data, size_t length);
// Method, cookie, URL, User-Agent and Referer into proto_info (its buf, one text after the
// other); dest_addr is the fallback host. Bytes stored, 0 for none, or -1 for an unusable address.
int http_parser_url_extract(const char *buf, pattern_protocol_info *proto_info, const struct sockaddr *dest_addr);
// scheme + host + path into url (host and path escaped, the path cut to fit); the length written
// with the NUL, or -1.
int http_parser_make_url(char *url, size_t url_buf_len, const char *scheme, size_t scheme_len, const char *host,
                         size_t host_len, const char *path, size_t path_len);
// The rtsp:// URL behind the first space of buf (the space behind it is overwritten with NUL)
// into url: its length, url_buf_len when cut, or -1.
int rtsp_parser_url_extract(char *buf, char *url, size_t url_buf_len);

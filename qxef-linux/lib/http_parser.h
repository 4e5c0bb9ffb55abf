// HTTP and RTSP request heads in a flow's payload copy (a NUL-terminated text without inner
// NULs): the request head scanner, the URL builder and the extraction into a classification
// result; the rtsp:// URL of a request line.
#pragma once

#include <stddef.h>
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
};

// Scans buf into the zeroed request; 1 when the head was complete (blank line reached), else 0.
int http_request_header_parser(const char *buf, http_request *request);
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

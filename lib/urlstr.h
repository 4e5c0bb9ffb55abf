// URL strings and the daemon's three encodings: locating a URL's parts without copying it,
// reading and adding query ("CGI") parameters, replacing the host name, URL-encoding and
// -decoding, and Base64. Nothing here logs or keeps mutable state.
//
// Results: texts handed back are heap blocks the caller frees with free(); a missing text
// comes with errno set (ENOMEM, ENOENT, EINVAL). Int results are 0 for success and 1 or -1 for
// failure as stated per call; the Base64 calls return counts.
#pragma once

#include <cstddef>
#include <cstdint>

// Pointers into the caller's URL text. A part runs from its start up to (not including) its
// end pointer (the one with the leading "e"); an absent part has a null start. The scheme
// always starts at the URL's first character and `escheme` points at its "://". `eurl` points
// at the terminating NUL.
struct urlstr_url_parts {
    const char *escheme;
    const char *user;
    const char *euser;
    const char *pass;
    const char *epass;
    const char *hostname;
    const char *ehostname;
    const char *port;
    const char *eport;
    const char *path;   // directory part without its outer slashes
    const char *epath;
    const char *file;   // last path segment
    const char *efile;
    const char *params; // after the first "?" of the path
    const char *eparams;
    const char *eurl;
};

// Results of urlstr_get_all_url_parts / urlstr_get_url_parts.
#define URLSTR_PARSE_OK 0
#define URLSTR_PARSE_MALFORMED 1

// Parses `url` into `parts`. Each offset array (may be null) receives up to its capacity of
// 16-bit positions counted from the URL's first character: the dots of the host, the slashes
// of the path and the ampersands of the query; its count (may be null) is set to the number
// recorded. A URL with an offset to record beyond 65535 is refused as malformed rather than
// wrapped. Returns URLSTR_PARSE_OK or URLSTR_PARSE_MALFORMED.
int urlstr_get_all_url_parts(const char *url, urlstr_url_parts *parts,
                             uint16_t *host_dots, int host_dots_size, int *host_dots_count,
                             uint16_t *path_slashes, int path_slashes_size, int *path_slashes_count,
                             uint16_t *query_amps, int query_amps_size, int *query_amps_count);
int urlstr_get_url_parts(const char *url, urlstr_url_parts *parts);

// Normalises the text of a URL path after its leading "/" in place, as an origin reads it:
// escapes of unreserved characters (letters, digits, "-", ".", "_", "~") decoded, the two hex
// digits of every other escape in one case (lower with `lower`, else upper), then the "." and
// ".." segments removed. Everything else stays as written. Returns the new length; no NUL is
// written.
size_t urlstr_normalize_path(char *text, size_t length, int lower);
// True when the path text needs urlstr_normalize_path: it holds a "%" or a "." or ".." segment.
bool urlstr_path_needs_normalizing(const char *text, size_t length);

// New URL with the host name replaced (user, port, path and query kept); null when the URL is
// malformed or memory runs out.
char *urlstr_change_hostname(const char *url, const char *new_hostname);
// New copy of the URL up to its first "?"; null with ENOMEM.
char *urlstr_get_resource(const char *url);

// Query parameters are compared case-sensitively and without decoding; the first match wins.
// 0 when the query has the parameter (with or without a value), else -1.
int urlstr_contains_cgi(const char *url, const char *name);
// New copy of the value ("" when the parameter has no "="); null with ENOENT or ENOMEM.
char *urlstr_get_cgi(const char *url, const char *name);
// 0 with the value copied and NUL-terminated; -1 with ENOENT (absent) or ENOMEM (buffer too
// short for the value and its NUL).
int urlstr_get_cgi_buffer(char *buffer, size_t buffer_len, const char *url, const char *name);

// The URL, then "&" when it holds a "?" (else "?"), the name and, when a value is given, "="
// and the value; nothing is encoded. New text, or null with ENOMEM.
char *urlstr_add_cgi(const char *url, const char *name, const char *value);
// The same built in `buffer`: 0, or -1 with ENOMEM when it cannot hold the result and its NUL.
int urlstr_add_cgi_buffer(char *buffer, size_t buffer_len, const char *url, const char *name,
                          const char *value);
// The same appended to the URL in its own buffer: 0, or -1 with ENOMEM and the URL unchanged.
int urlstr_add_cgi_inplace(char *url, size_t buffer_len, const char *name, const char *value);

// Letters and digits kept, blank to "+", every other byte to "%xx" (lower-case hex).
char *urlencode(const char *text);
// The same into `buffer`: the length of the whole encoded text; the text and its NUL are there
// only when that length is below buffer_len (a null buffer only measures).
size_t urlencode_buffer(const char *text, char *buffer, size_t buffer_len);
// "+" to blank, "%xy" to one byte; null for a null text or when memory runs out.
char *qxurldecode(const char *text);

// Base64 (RFC 4648 alphabet, "=" padding). The encoders return the number of characters
// written (the text is NUL-terminated and at most result_size - 2 characters long), or -1
// when the result buffer could not take all the input: the truncated text is still written.
int base64_encode(const char *text, char *result, size_t result_size);
int base64_encode_bin(const unsigned char *bytes, size_t count, char *result, size_t result_size);
// Skip every byte outside the alphabet; "=" counts as six zero bits; a final group of fewer
// than four characters is dropped. Returns the number of bytes written (a NUL follows them);
// base64_decode does not count trailing zero bytes.
int base64_decode_bin(const char *text, unsigned char *result, size_t result_size);
int base64_decode(const char *text, char *result, size_t result_size);
// 0 when each of the first `size` bytes is a Base64 alphabet character or "=", else 1.
int base64_isEncoded(const char *buffer, size_t size);

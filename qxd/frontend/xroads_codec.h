// XRoads line codec: splits received text into request lines and their five fields, and writes
// the allow and deny-URL reply texts. Pure functions: no socket, no policy. The reader never
// reads at or past the length it is given and never writes into the text; fields are views.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reply codes (first character of a reply).
#define XROADS_ALLOW '0'
#define XROADS_DENY '1'
#define XROADS_DENY_URL '2'
#define XROADS_ERROR '3'

// Flag values of field 4.
#define XROADS_FLAG_DENY 1
#define XROADS_FLAG_DENY_URL 2

// Reader results.
#define XROADS_DECODE_OK 0
#define XROADS_DECODE_INCOMPLETE (-1)
#define XROADS_DECODE_MALFORMED (-2)  // the line is taken (*taken set) and answered "3\n"

struct xroads_field {
    const char *start;
    size_t length;
};

struct xroads_request {
    xroads_field url;
    xroads_field client;
    xroads_field user;
    unsigned long flags;
    xroads_field master;
};

// Reads the line at the front of text. OK and MALFORMED set *taken to the line's length, line
// feed included. INCOMPLETE: no line feed yet.
int xroads_decode(const char *text, size_t length, xroads_request *req, size_t *taken);

// Allow reply: "0," and the categories, ascending as given, separated by commas, then a line
// feed; categories are added whole while the text stays within cap less 3 bytes. Returns the
// reply's length (NUL-terminated in out), or -1 when cap is below 6.
int xroads_allow_text(const unsigned *cats, size_t count, char *out, size_t cap);

// Deny-URL reply: out holds the deny page URL from its second byte (NUL-terminated within cap);
// writes the code and the line feed, cutting the URL so the reply stays one byte shorter than
// cap. Returns the reply's length, or -1 when cap is below 3.
int xroads_deny_url_text(char *out, size_t cap);

// XRoads line codec (see xroads_codec.h).
#include "xroads_codec.h"

#include <stdio.h>
#include <string.h>

int xroads_decode(const char *text, size_t length, xroads_request *req, size_t *taken)
{
    memset(req, 0, sizeof(*req));
    *taken = 0;
    const char *lf = static_cast<const char *>(memchr(text, '\n', length));
    if (lf == nullptr)
        return XROADS_DECODE_INCOMPLETE;
    *taken = (size_t)(lf - text) + 1;
    size_t line = (size_t)(lf - text);
    const char *cr = static_cast<const char *>(memchr(text, '\r', line));
    if (cr != nullptr)
        line = (size_t)(cr - text);

    xroads_field fields[5];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= line; i++) {
        if (i < line) {
            unsigned char c = (unsigned char)text[i];
            // A NUL or another control byte would cut or forge the text further on.
            if (c < 0x20 || c == 0x7f)
                return XROADS_DECODE_MALFORMED;
            if (c != ' ')
                continue;
        }
        if (i == start || count == 5)
            return XROADS_DECODE_MALFORMED;
        fields[count++] = {text + start, i - start};
        start = i + 1;
    }
    if (count != 5)
        return XROADS_DECODE_MALFORMED;
    req->url = fields[0];
    req->client = fields[1];
    req->user = fields[2];
    unsigned long flags = 0;
    for (size_t i = 0; i < fields[3].length; i++) {
        char c = fields[3].start[i];
        if (c < '0' || c > '9')
            break;
        flags = flags * 10 + (unsigned long)(c - '0');
        if (flags > 0xffff)
            flags = 0xffff;
    }
    req->flags = flags;
    req->master = fields[4];
    return XROADS_DECODE_OK;
}

int xroads_allow_text(const unsigned *cats, size_t count, char *out, size_t cap)
{
    if (cap < 6)
        return -1;
    size_t limit = cap - 3;
    size_t len = 2;
    out[0] = XROADS_ALLOW;
    out[1] = ',';
    for (size_t i = 0; i < count; i++) {
        char number[16];
        int n = snprintf(number, sizeof(number), "%u,", cats[i]);
        if (n <= 0 || len + (size_t)n > limit)
            break;
        memcpy(out + len, number, (size_t)n);
        len += (size_t)n;
    }
    if (len > 2)
        len--;
    out[len++] = '\n';
    out[len] = 0;
    return (int)len;
}

int xroads_deny_url_text(char *out, size_t cap)
{
    if (cap < 3)
        return -1;
    // Code, URL and line feed stay one byte shorter than cap, with room for the NUL.
    size_t url = strnlen(out + 1, cap - 1);
    if (url > cap - 3)
        url = cap - 3;
    out[0] = XROADS_DENY_URL;
    out[1 + url] = '\n';
    out[2 + url] = 0;
    return (int)(url + 2);
}

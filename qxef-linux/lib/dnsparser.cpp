// DNS messages as text. Every count and offset comes from the wire, so each is checked against
// the message bounds before a byte behind it is read.
#include "dnsparser.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kHeader = 12;
constexpr unsigned kTypeA = 1;
constexpr unsigned kTypeAAAA = 28;
constexpr unsigned kClassIN = 1;

unsigned be16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

long print_into(char *parsed, size_t parsed_len, const char *text)
{
    const size_t length = strlen(text);
    if (length >= parsed_len)
        return -1;
    memcpy(parsed, text, length + 1);
    return static_cast<long>(length);
}

}  // namespace

int dnsparse_name_segment(const unsigned char *msg, const unsigned char **ptr, size_t ptr_len, size_t *segment_len,
                          const unsigned char **result)
{
    // ptr_len: bytes of the message from *ptr to its end.
    const unsigned char *at = *ptr;
    if (ptr_len < 1)
        return -1;
    if (at[0] < 192) {
        const size_t length = at[0];
        if (length > ptr_len - 1)
            return -1;
        *segment_len = length;
        *result = at + 1;
        *ptr = at + 1 + length;
        return 0;
    }
    if (ptr_len < 2)
        return -1;
    const size_t target = ((at[0] & 0x3fu) << 8) | at[1];
    const size_t here = static_cast<size_t>(at - msg);
    // Only backwards, to a label that ends before the pointer: no loops, no reads past it.
    if (target >= here)
        return -1;
    const size_t length = msg[target];
    if (length >= 64 || target + 1 + length > here)
        return -1;
    *segment_len = length;
    *result = msg + target + 1;
    *ptr = at + 2;
    return 0;
}

long dnsparse_get_name_len(const unsigned char *buf, size_t buf_len)
{
    size_t pos = 0;
    while (pos < buf_len) {
        const unsigned length = buf[pos];
        if (length == 0)
            return static_cast<long>(pos + 1);
        if (length >= 192)
            return pos + 2 <= buf_len ? static_cast<long>(pos + 2) : -1;
        pos += 1 + length;
    }
    return -1;
}

long dnsparse_print_ipv4_answer(const unsigned char *buf, uint32_t ttl, char *parsed, size_t parsed_len)
{
    char text[48];
    snprintf(text, sizeof text, "a=%u.%u.%u.%u:%u", buf[0], buf[1], buf[2], buf[3], ttl);
    return print_into(parsed, parsed_len, text);
}

long dnsparse_print_ipv6_answer(const unsigned char *buf, uint32_t ttl, char *parsed, size_t parsed_len)
{
    if (parsed_len <= 45)
        return -1;
    char text[80];
    snprintf(text, sizeof text, "a=[%x:%x:%x:%x:%x:%x:%x:%x]:%u", be16(buf), be16(buf + 2), be16(buf + 4),
             be16(buf + 6), be16(buf + 8), be16(buf + 10), be16(buf + 12), be16(buf + 14), ttl);
    return print_into(parsed, parsed_len, text);
}

int dnsparse(const unsigned char *buf, size_t buf_len, int istcp, char *parsed, size_t parsed_len)
{
    if (buf == nullptr || parsed == nullptr || parsed_len == 0)
        return -1;
    if (istcp) {
        if (buf_len < 2 || be16(buf) != buf_len - 2)
            return -1;
        buf += 2;
        buf_len -= 2;
    }
    if (buf_len < kHeader || be16(buf + 4) != 1)
        return -1;
    const unsigned answers = be16(buf + 6);
    if (buf_len - kHeader <= 4)
        return -1;

    const unsigned char *ptr = buf + kHeader;
    size_t used = 0;
    for (bool first = true;; first = false) {
        size_t segment_len = 0;
        const unsigned char *segment = nullptr;
        if (dnsparse_name_segment(buf, &ptr, static_cast<size_t>(buf + buf_len - ptr), &segment_len, &segment) != 0)
            return -1;
        if (segment_len == 0) {
            if (first)
                return -1;
            break;
        }
        if (used + segment_len + 1 >= parsed_len)
            return -1;
        memcpy(parsed + used, segment, segment_len);
        used += segment_len;
        parsed[used++] = '.';
        parsed[used] = '\0';
    }
    size_t pos = static_cast<size_t>(ptr - buf);
    if (buf_len - pos <= 3)
        return -1;
    const unsigned qtype = be16(buf + pos);
    if ((qtype != kTypeA && qtype != kTypeAAAA) || be16(buf + pos + 2) != kClassIN)
        return -1;
    pos += 4;
    parsed[used - 1] = '/';

    bool first_answer = true;
    for (unsigned i = 0; i < answers; ++i) {
        if (pos > buf_len)
            return -1;
        const long name_len = dnsparse_get_name_len(buf + pos, buf_len - pos);
        if (name_len < 0)
            return -1;
        pos += static_cast<size_t>(name_len);
        if (pos > buf_len || buf_len - pos <= 9)
            return -1;
        const unsigned type = be16(buf + pos);
        const unsigned klass = be16(buf + pos + 2);
        const uint32_t ttl = be32(buf + pos + 4);
        const size_t data_len = be16(buf + pos + 8);
        pos += 10;
        if (data_len > buf_len - pos)
            return -1;
        if (klass == kClassIN && (type == kTypeA || type == kTypeAAAA)) {
            if (data_len != (type == kTypeA ? 4u : 16u))
                return -1;
            if (used + 1 >= parsed_len)
                return -1;
            parsed[used++] = first_answer ? '?' : '&';
            parsed[used] = '\0';
            first_answer = false;
            const long printed = type == kTypeA
                                     ? dnsparse_print_ipv4_answer(buf + pos, ttl, parsed + used, parsed_len - used)
                                     : dnsparse_print_ipv6_answer(buf + pos, ttl, parsed + used, parsed_len - used);
            if (printed < 0)
                return -1;
            used += static_cast<size_t>(printed);
        }
        pos += data_len;
    }
    parsed[used] = '\0';
    return 0;
}

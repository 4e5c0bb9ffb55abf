// Category name protocol codec: one place for every byte layout of the protocol, shared by the
// bvn listener, the upstream client and their fuzz targets.
#include "bvn_codec.h"

#include <stdio.h>
#include <string.h>

#include "http_method.h"
#include "qxstring.h"

namespace {

const size_t bvn_prefix_len = 3;
const size_t bvn_id_field_end = 19;  // 101/102: version bytes and the 16-byte identifier

const char *bvn_find(const char *from, const char *end, char c)
{
    if (from >= end)
        return nullptr;
    return static_cast<const char *>(memchr(from, c, (size_t)(end - from)));
}

void bvn_put32(unsigned char *to, uint32_t value)
{
    to[0] = (unsigned char)(value & 0xff);
    to[1] = (unsigned char)((value >> 8) & 0xff);
    to[2] = (unsigned char)((value >> 16) & 0xff);
    to[3] = (unsigned char)((value >> 24) & 0xff);
}

uint32_t bvn_get32(const unsigned char *from)
{
    return (uint32_t)from[0] | ((uint32_t)from[1] << 8) | ((uint32_t)from[2] << 16) | ((uint32_t)from[3] << 24);
}

void bvn_version_bytes(int version, unsigned char *out)
{
    out[0] = 0x01;
    out[1] = 0x00;
    out[2] = (unsigned char)(version - 100);
}

// The hexadecimal digits of a whole "D" value into the address bytes; false unless every one of
// the digits is one.
bool bvn_hex_exact(const char *digits, size_t count, uint8_t *out)
{
    for (size_t i = 0; i < count; i += 2) {
        int high = string_hex_value((unsigned char)digits[i]);
        int low = string_hex_value((unsigned char)digits[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i / 2] = (uint8_t)(high * 16 + low);
    }
    return true;
}

const char bvn_hex_digits[] = "0123456789ABCDEF";

}  // namespace

int bvn_request_kind(const char *bytes, size_t length)
{
    if (bytes == nullptr || length < bvn_prefix_len)
        return -1;
    if (bytes[0] == 0x01 && bytes[1] == 0x00 && bytes[2] >= 0x01 && bytes[2] <= 0x04)
        return 100 + bytes[2];
    if (memcmp(bytes, "BVN", 3) == 0)
        return BVN_KIND_TEXT;
    return -1;
}

ssize_t bvn_frame_request(const char *bytes, size_t length)
{
    if (bytes == nullptr || length < bvn_prefix_len)
        return BVN_FRAME_INCOMPLETE;
    int kind = bvn_request_kind(bytes, length);
    const char *end = bytes + length;
    if (kind < 0)
        return BVN_FRAME_INVALID;
    if (kind == BVN_KIND_TEXT) {
        const char *lf = bvn_find(bytes, end, '\n');
        return lf ? lf - bytes + 1 : BVN_FRAME_INCOMPLETE;
    }
    if (kind == BVN_VERSION_101 || kind == BVN_VERSION_102) {
        const char *zero = bvn_find(bytes + bvn_id_field_end, end, 0);
        return zero ? zero - bytes + 1 : BVN_FRAME_INCOMPLETE;
    }
    const char *id_end = bvn_find(bytes + bvn_prefix_len, end, '\n');
    if (id_end == nullptr || end - id_end < 5)
        return BVN_FRAME_INCOMPLETE;
    const char *url_end = bvn_find(id_end + 5, end, '\n');
    if (url_end == nullptr)
        return BVN_FRAME_INCOMPLETE;
    for (const char *line = url_end + 1;;) {
        const char *lf = bvn_find(line, end, '\n');
        if (lf == nullptr)
            return BVN_FRAME_INCOMPLETE;
        if (lf == line)
            return lf - bytes + 1;
        line = lf + 1;
    }
}

void bvn_parse_option(const char *line, size_t length, bvn_request *out)
{
    if (length < 2)
        return;  // a letter without a value sets nothing
    const char *value = line + 1;
    size_t value_len = length - 1;
    switch (line[0]) {
    case 'M': {
        int method = value[0] - '0';
        out->method = (method < HTTP_NONE || method > HTTP_OTHER) ? HTTP_OTHER : method;
        break;
    }
    case 'R':
        out->referrer = value;
        break;
    case 'D': {
        qx_ipaddr ip{};
        if (value[0] == '4') {
            if (value_len != 9 || !bvn_hex_exact(value + 1, 8, reinterpret_cast<uint8_t *>(&ip.addr.ip)))
                return;
            ip.family = AF_INET;
        } else {
            if (value_len != 33 || !bvn_hex_exact(value + 1, 32, ip.addr.ip6))
                return;
            ip.family = AF_INET6;
        }
        out->dest = ip;
        break;
    }
    default:
        break;
    }
}

int bvn_parse_request(char *bytes, size_t framed, bvn_request *out)
{
    *out = bvn_request{};
    if (bvn_frame_request(bytes, framed) != (ssize_t)framed)
        return -1;
    int kind = bvn_request_kind(bytes, framed);
    if (kind < BVN_VERSION_101)
        return -1;
    out->version = kind;
    out->id = bytes + bvn_prefix_len;
    if (kind == BVN_VERSION_101 || kind == BVN_VERSION_102) {
        out->id_len = strnlen(out->id, BVN_ID_MAX);
        out->url = bytes + bvn_id_field_end;  // the frame ends with its zero byte
        return 0;
    }
    char *end = bytes + framed;
    char *id_end = static_cast<char *>(memchr(bytes + bvn_prefix_len, '\n', framed - bvn_prefix_len));
    out->id_len = (size_t)(id_end - out->id);
    *id_end = 0;
    memcpy(out->request_id, id_end + 1, 4);
    char *url = id_end + 5;
    char *url_end = static_cast<char *>(memchr(url, '\n', (size_t)(end - url)));
    *url_end = 0;
    out->url = url;
    for (char *line = url_end + 1; line < end - 1;) {
        char *lf = static_cast<char *>(memchr(line, '\n', (size_t)(end - line)));
        *lf = 0;
        if (kind == BVN_VERSION_104)
            bvn_parse_option(line, (size_t)(lf - line), out);
        line = lf + 1;
    }
    return 0;
}

int bvn_split_text(char *bytes, size_t framed, char *words[5], int *count)
{
    for (int i = 0; i < 5; i++)
        words[i] = nullptr;
    *count = 0;
    if (bytes == nullptr || framed == 0)
        return -1;
    size_t line_len = strcspn(bytes, "\r\n");  // the frame ends with "\n"
    if (line_len >= framed)
        line_len = framed - 1;
    bytes[line_len] = 0;
    int found = 0;
    char *p = bytes;
    while (*p) {
        while (*p == ' ')
            p++;
        if (*p == 0)
            break;
        char *word = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
        if (found < 5)
            words[found] = word;
        found++;
        if (found == 5)
            break;  // further words are not looked at
    }
    if (found == 0)
        return -1;
    *count = found - 1;
    return 0;
}

// ---- Answers of the server ----

size_t bvn_list_bytes(const cat_t *cats, unsigned char *list)
{
    memset(list, 0, BVN_LIST_FIELD);
    size_t n = 0;
    if (cats == nullptr || cats->num == 0)
        return 0;
    for (uint32_t i = 0; i < cats->num && n < BVN_LIST_MAX; i++) {
        uint32_t number = cats->catnums[i];
        if (number >= 1 && number <= MAX_OLD_BINARY_CAT)
            list[n++] = (unsigned char)number;
    }
    if (n == 0)
        list[n++] = '-';
    return n;
}

void bvn_answer101(const cat_t *cats, int64_t ttl, int master, unsigned char *out)
{
    memset(out, 0, BVN_ANSWER101_SIZE);
    bvn_version_bytes(BVN_VERSION_101, out);
    size_t n = bvn_list_bytes(cats, out + 3);
    int code = READBVN_RC_GOOD;
    if (n == 0 || out[3] == CATEGORY_NEWURL) {
        code = READBVN_RC_NOCAT;
        ttl = 0;
    } else if (master) {
        ttl = BVN_MASTER_TTL;
    }
    uint16_t low = (uint16_t)((uint64_t)ttl & 0xffff);
    out[258] = (unsigned char)(low & 0xff);
    out[259] = (unsigned char)(low >> 8);
    out[260] = (unsigned char)code;
}

void bvn_answer102(const cat_t *cats, int64_t ttl, int master, unsigned char *out)
{
    memset(out, 0, BVN_ANSWER102_SIZE);
    bvn_version_bytes(BVN_VERSION_102, out);
    size_t n = bvn_list_bytes(cats, out + 3);
    int code = READBVN_RC_GOOD;
    if (n == 0 || out[3] == CATEGORY_NEWURL) {
        code = READBVN_RC_NOCAT;
        ttl = BVN_NOCAT_TTL;
    } else if (master) {
        code = READBVN_RC_GOOD_MASTER;
        ttl = BVN_MASTER_TTL;
    }
    bvn_put32(out + 260, (uint32_t)(int32_t)ttl);
    out[264] = (unsigned char)code;
}

void bvn_refusal10x(int version, unsigned char *out)
{
    size_t size = version == BVN_VERSION_101 ? BVN_ANSWER101_SIZE : BVN_ANSWER102_SIZE;
    memset(out, 0, size);
    bvn_version_bytes(version, out);
}

int bvn_answer1034_code(const cat_t *cats, int master, int64_t ttl, int32_t *ttl_out)
{
    if (category_empty(cats) || category_has_number(cats, CATEGORY_NEWURL)) {
        *ttl_out = BVN_NOCAT_TTL;
        return READBVN_RC_NOCAT;
    }
    if (master) {
        *ttl_out = BVN_MASTER_TTL;
        return READBVN_RC_GOOD_MASTER;
    }
    *ttl_out = (int32_t)ttl;
    return READBVN_RC_GOOD;
}

size_t bvn_answer1034(const bvn_request *request, int code, int32_t ttl, const cat_t *cats, char *out, size_t size)
{
    size_t head = 3 + request->id_len + 1 + 4 + 1;
    if (size < head + 2)
        return 0;
    unsigned char *u = reinterpret_cast<unsigned char *>(out);
    bvn_version_bytes(request->version, u);
    memcpy(out + 3, request->id, request->id_len);
    out[3 + request->id_len] = '\n';
    memcpy(out + 3 + request->id_len + 1, request->request_id, 4);
    out[head - 1] = (char)code;
    size_t at = head;
    if (code != READBVN_RC_ERROR && at + 4 + 2 <= size) {
        bvn_put32(u + at, (uint32_t)ttl);
        at += 4;
        for (uint32_t i = 0; cats != nullptr && i < cats->num; i++) {
            char number[16];
            int n = snprintf(number, sizeof number, i == 0 ? "%u" : ",%u", cats->catnums[i]);
            if (at + (size_t)n + 2 > size)
                break;
            memcpy(out + at, number, (size_t)n);
            at += (size_t)n;
        }
    }
    out[at++] = '\n';
    out[at++] = '\n';
    return at;
}

size_t bvn_text_geturlcat(const cat_t *cats, int64_t ttl, const char *matched_queries, char *out, size_t size)
{
    size_t at = 0;
    for (uint32_t i = 0; cats != nullptr && i < cats->num; i++) {
        char number[16];
        int n = snprintf(number, sizeof number, i == 0 ? "%u" : ",%u", cats->catnums[i]);
        if (at + (size_t)n >= BVN_TEXT_REPLY_CATS)
            break;
        memcpy(out + at, number, (size_t)n);
        at += (size_t)n;
    }
    at += (size_t)snprintf(out + at, size - at, " %lld ", (long long)ttl);
    if (matched_queries != nullptr) {
        size_t room = size - at - 1;  // the closing "\n"
        size_t n = strnlen(matched_queries, room);
        memcpy(out + at, matched_queries, n);
        at += n;
    }
    out[at++] = '\n';
    return at;
}

void bvn_read_numbers(const char *text, size_t length, cat_t *cats)
{
    size_t at = 0;
    while (at < length) {
        if (text[at] < '0' || text[at] > '9')
            return;
        uint64_t number = 0;
        while (at < length && text[at] >= '0' && text[at] <= '9') {
            if (number <= UINT32_MAX)
                number = number * 10 + (uint64_t)(text[at] - '0');
            at++;
        }
        if (number <= UINT32_MAX)
            category_add_number(cats, (uint32_t)number);
        if (at >= length || text[at] != ',')
            return;
        at++;
    }
}

// ---- The client's side ----

size_t bvn_request102(const char *id, const char *url, unsigned char *out)
{
    bvn_version_bytes(BVN_VERSION_102, out);
    memset(out + 3, 0, BVN_ID_MAX);
    memcpy(out + 3, id, strnlen(id, BVN_ID_MAX));
    size_t n = strlen(url);
    memcpy(out + bvn_id_field_end, url, n + 1);
    return bvn_id_field_end + n + 1;
}

size_t bvn_request1034(int version, const char *id, uint32_t request_id, const char *url, const bvn_options *opts,
                       char *out)
{
    unsigned char *u = reinterpret_cast<unsigned char *>(out);
    bvn_version_bytes(version, u);
    size_t at = 3;
    size_t id_len = strnlen(id, BVN_ID_MAX);
    memcpy(out + at, id, id_len);
    at += id_len;
    out[at++] = '\n';
    bvn_put32(u + at, request_id);
    at += 4;
    size_t url_len = strlen(url);
    if (at + url_len + 2 > BVN_REQUEST_MAX)
        url_len = BVN_REQUEST_MAX - 2 - at;
    memcpy(out + at, url, url_len);
    at += url_len;
    out[at++] = '\n';
    if (version == BVN_VERSION_104 && opts != nullptr) {
        const size_t limit = BVN_REQUEST_MAX - 1;
        char line[40];
        const qx_ipaddr *dest = opts->dest;
        if (dest != nullptr && (dest->family == AF_INET || dest->family == AF_INET6)) {
            const uint8_t *b = dest->family == AF_INET ? reinterpret_cast<const uint8_t *>(&dest->addr.ip)
                                                       : dest->addr.ip6;
            size_t count = dest->family == AF_INET ? 4 : 16;
            size_t n = 0;
            line[n++] = 'D';
            line[n++] = dest->family == AF_INET ? '4' : '6';
            for (size_t i = 0; i < count; i++) {
                line[n++] = bvn_hex_digits[b[i] >> 4];
                line[n++] = bvn_hex_digits[b[i] & 15];
            }
            line[n++] = '\n';
            if (at + n + 1 <= limit) {
                memcpy(out + at, line, n);
                at += n;
            }
        }
        if (opts->referrer != nullptr) {
            size_t n = strlen(opts->referrer);
            if (at + 1 + n + 1 + 1 <= limit) {
                out[at++] = 'R';
                memcpy(out + at, opts->referrer, n);
                at += n;
                out[at++] = '\n';
            }
        }
        if (opts->method != 1 && at + 3 + 1 <= limit) {
            out[at++] = 'M';
            out[at++] = (char)('0' + opts->method);
            out[at++] = '\n';
        }
    }
    out[at++] = '\n';
    return at;
}

size_t bvn_answer_complete(int version, const unsigned char *bytes, size_t length)
{
    if (version == BVN_VERSION_102)
        return length >= BVN_ANSWER102_SIZE ? BVN_ANSWER102_SIZE : 0;
    if (length < 3)
        return 0;
    const unsigned char *lf = static_cast<const unsigned char *>(memchr(bytes + 3, '\n', length - 3));
    if (lf == nullptr)
        return 0;
    size_t code_at = (size_t)(lf - bytes) + 5;
    if (length <= code_at)
        return 0;
    if (bytes[code_at] == READBVN_RC_ERROR)
        return length >= code_at + 3 ? code_at + 3 : 0;
    size_t text = code_at + 5;
    if (length <= text)
        return 0;
    const unsigned char *end = static_cast<const unsigned char *>(memchr(bytes + text, '\n', length - text));
    if (end == nullptr || (size_t)(end - bytes) + 1 >= length)
        return 0;
    return (size_t)(end - bytes) + 2;
}

int bvn_decode_answer102(const unsigned char *data, size_t size, bvn_answer *out)
{
    *out = bvn_answer{};
    if (size != BVN_ANSWER102_SIZE)
        return BVN_ANSWER_SIZE;
    if (data[0] != 0x01 || data[1] != 0x00 || data[2] != 0x02)
        return BVN_ANSWER_VERSION;
    out->code = data[264];
    out->ttl = (int32_t)bvn_get32(data + 260);
    out->cats = reinterpret_cast<const char *>(data + 3);
    out->cats_len = strnlen(out->cats, BVN_LIST_FIELD);
    return BVN_ANSWER_OK;
}

int bvn_decode_answer1034(const unsigned char *data, size_t size, int version, bvn_answer *out)
{
    *out = bvn_answer{};
    if (size <= 2 || data[size - 1] != '\n' || data[size - 2] != '\n')
        return BVN_ANSWER_SIZE;
    if (version != BVN_VERSION_103 && version != BVN_VERSION_104)
        return BVN_ANSWER_TYPE;
    if (size < 3 || data[0] != 0x01 || data[1] != 0x00 || data[2] != (unsigned char)(version - 100))
        return BVN_ANSWER_VERSION;
    const unsigned char *lf = static_cast<const unsigned char *>(memchr(data + 3, '\n', size - 3));
    if (lf == nullptr)
        return BVN_ANSWER_ID;
    size_t code_at = (size_t)(lf - data) + 5;
    if (size <= code_at)
        return BVN_ANSWER_ID_CODE;
    out->request_id = bvn_get32(lf + 1);
    out->code = data[code_at];
    if (out->code != READBVN_RC_GOOD && out->code != READBVN_RC_GOOD_MASTER)
        return BVN_ANSWER_OK;
    if (size < code_at + 5)
        return BVN_ANSWER_TTL;
    out->ttl = (int32_t)bvn_get32(data + code_at + 1);
    size_t text = code_at + 5;
    const unsigned char *end =
        text < size ? static_cast<const unsigned char *>(memchr(data + text, '\n', size - text)) : nullptr;
    if (end == nullptr)
        return BVN_ANSWER_CATS;
    out->cats = reinterpret_cast<const char *>(data + text);
    out->cats_len = (size_t)(end - data) - text;
    return BVN_ANSWER_OK;
}

// URL strings and encodings: part pointers into a URL, query parameters, host replacement,
// URL-encoding and -decoding, Base64. No logging; the Base64 tables are compile-time constants,
// so concurrent first uses cannot race.
#include "urlstr.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qxstring.h"

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet index of every byte value; "=" counts as 0, every other byte as -1 (skipped).
constexpr std::array<signed char, 256> base64_decode_table()
{
    std::array<signed char, 256> table{};
    for (auto &entry : table)
        entry = -1;
    for (int i = 0; i < 64; i++)
        table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<signed char>(i);
    table[static_cast<unsigned char>('=')] = 0;
    return table;
}

constexpr std::array<signed char, 256> BASE64_DECODE = base64_decode_table();

inline bool ascii_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Records one offset when the array has room; false when the offset does not fit 16 bits.
inline bool record_offset(uint16_t *array, int capacity, int &count, const char *url, const char *at)
{
    if (array == nullptr || count >= capacity)
        return true;
    size_t offset = static_cast<size_t>(at - url);
    if (offset > 0xFFFF)
        return false;
    array[count++] = static_cast<uint16_t>(offset);
    return true;
}

inline void store_count(int *out, uint16_t *array, int count)
{
    if (out != nullptr && array != nullptr)
        *out = count;
}

// Start of the value of parameter `name` in the query of `url`, and its length; null when the
// query has no such parameter.
const char *find_cgi(const char *url, const char *name, size_t *value_len)
{
    const char *query = strchr(url, '?');
    if (query == nullptr || name == nullptr)
        return nullptr;
    size_t name_len = strlen(name);
    const char *param = query + 1;
    for (;;) {
        if (strncmp(param, name, name_len) == 0) {
            const char *after = param + name_len;
            if (*after == '=') {
                const char *value = after + 1;
                *value_len = strcspn(value, "&");
                return value;
            }
            if (*after == '&' || *after == '\0') {
                *value_len = 0;
                return after;
            }
        }
        const char *next = strchr(param, '&');
        if (next == nullptr)
            return nullptr;
        param = next + 1;
    }
}

// Length of the text urlstr_add_cgi builds, without its NUL.
size_t added_cgi_length(const char *url, const char *name, const char *value)
{
    size_t len = strlen(url) + 1 + strlen(name);
    if (value != nullptr)
        len += 1 + strlen(value);
    return len;
}

// Writes the separator, name and value at `out` (room checked by the caller) and a NUL.
void write_added_cgi(char *out, bool has_query, const char *name, const char *value)
{
    *out++ = has_query ? '&' : '?';
    size_t name_len = strlen(name);
    memcpy(out, name, name_len);
    out += name_len;
    if (value != nullptr) {
        *out++ = '=';
        size_t value_len = strlen(value);
        memcpy(out, value, value_len);
        out += value_len;
    }
    *out = '\0';
}

// Value of one hexadecimal-ish character: digits count their value, anything else its
// lower-case code minus 87 (so a-f and A-F give 10-15).
inline unsigned hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c - 'A' + 'a');
    return static_cast<unsigned>(c) - 87u;
}

}  // namespace

namespace {

bool urlstr_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

char urlstr_hex_case(char c, int lower)
{
    if (lower)
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool urlstr_dot_segment(const char *segment, size_t length)
{
    return (length == 1 && segment[0] == '.') || (length == 2 && segment[0] == '.' && segment[1] == '.');
}

}  // namespace

bool urlstr_path_needs_normalizing(const char *text, size_t length)
{
    if (memchr(text, '%', length) != nullptr)
        return true;
    for (size_t start = 0; start <= length;) {
        const char *slash = static_cast<const char *>(memchr(text + start, '/', length - start));
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - text) : length;
        if (urlstr_dot_segment(text + start, end - start))
            return true;
        start = end + 1;
    }
    return false;
}

size_t urlstr_normalize_path(char *text, size_t length, int lower)
{
    // Escapes first: a "%2e" segment is a dot segment.
    size_t w = 0;
    for (size_t r = 0; r < length;) {
        const bool escape = text[r] == '%' && r + 2 < length;
        const int high = escape ? string_hex_value(static_cast<unsigned char>(text[r + 1])) : -1;
        const int low = high >= 0 ? string_hex_value(static_cast<unsigned char>(text[r + 2])) : -1;
        if (low < 0) {
            text[w++] = text[r++];
            continue;
        }
        const unsigned char value = static_cast<unsigned char>(high * 16 + low);
        if (urlstr_unreserved(value)) {
            text[w++] = static_cast<char>(lower && value >= 'A' && value <= 'Z' ? value - 'A' + 'a' : value);
        } else {
            text[w++] = '%';
            text[w++] = urlstr_hex_case(text[r + 1], lower);
            text[w++] = urlstr_hex_case(text[r + 2], lower);
        }
        r += 3;
    }
    length = w;

    // Then the dot segments, over the segments between the slashes: the output never runs
    // ahead of the input, so the text is rewritten where it stands.
    size_t out = 0;
    size_t kept = 0;  // segments in the output
    for (size_t start = 0; start <= length;) {
        const char *slash = static_cast<const char *>(memchr(text + start, '/', length - start));
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - text) : length;
        const size_t seg_len = end - start;
        const bool last = slash == nullptr;
        if (urlstr_dot_segment(text + start, seg_len)) {
            if (seg_len == 2 && kept > 0) {
                const char *prev = static_cast<const char *>(memrchr(text, '/', out));
                out = prev != nullptr ? static_cast<size_t>(prev - text) : 0;
                kept--;
            }
            // A path that ends in a dot segment names a directory: it keeps a closing "/".
            if (last) {
                if (kept > 0)
                    text[out++] = '/';
                kept++;
            }
        } else {
            if (kept > 0)
                text[out++] = '/';
            memmove(text + out, text + start, seg_len);
            out += seg_len;
            kept++;
        }
        start = end + 1;
    }
    return out;
}

int urlstr_get_all_url_parts(const char *url, urlstr_url_parts *parts,
                             uint16_t *host_dots, int host_dots_size, int *host_dots_count,
                             uint16_t *path_slashes, int path_slashes_size, int *path_slashes_count,
                             uint16_t *query_amps, int query_amps_size, int *query_amps_count)
{
    if (parts == nullptr)
        return URLSTR_PARSE_MALFORMED;
    memset(parts, 0, sizeof *parts);
    int dots = 0, slashes = 0, amps = 0;
    store_count(host_dots_count, host_dots, 0);
    store_count(path_slashes_count, path_slashes, 0);
    store_count(query_amps_count, query_amps, 0);
    if (url == nullptr)
        return URLSTR_PARSE_MALFORMED;

    // Scheme: letters and digits up to "://".
    const char *p = url;
    while (ascii_alnum(static_cast<unsigned char>(*p)))
        p++;
    if (p == url || strncmp(p, "://", 3) != 0)
        return URLSTR_PARSE_MALFORMED;
    parts->escheme = p;
    p += 3;
    parts->hostname = p;

    // Authority, up to the first "/" or the end.
    const char *authority = p;
    const char *first_colon = nullptr;
    bool in_brackets = false;
    bool host_ended = false;
    bool seen_at = false;
    for (;; p++) {
        char ch = *p;
        if (ch == '\0' || ch == '/') {
            if (parts->port != nullptr)
                parts->eport = p;
            else
                parts->ehostname = p;
            if (ch == '\0') {
                parts->eurl = p;
                store_count(host_dots_count, host_dots, dots);
                return URLSTR_PARSE_OK;
            }
            parts->file = p + 1;
            p++;
            break;
        }
        if (ch == '@') {
            if (seen_at || p == authority)
                return URLSTR_PARSE_MALFORMED;
            seen_at = true;
            parts->user = authority;
            if (first_colon != nullptr) {
                if (first_colon + 1 == p)
                    return URLSTR_PARSE_MALFORMED;  // empty password
                parts->euser = first_colon;
                parts->pass = first_colon + 1;
                parts->epass = p;
                parts->ehostname = nullptr;
                parts->port = nullptr;
            } else {
                parts->euser = p;
            }
            parts->hostname = p + 1;
            host_ended = false;
            dots = 0;
        } else if (ch == '[') {
            if (in_brackets)
                return URLSTR_PARSE_MALFORMED;
            in_brackets = true;
        } else if (ch == ']') {
            if (!in_brackets)
                return URLSTR_PARSE_MALFORMED;
            in_brackets = false;
        } else if (ch == ':' && !in_brackets) {
            if (p == parts->hostname)
                return URLSTR_PARSE_MALFORMED;  // empty host
            if (first_colon == nullptr && !seen_at)
                first_colon = p;
            parts->ehostname = p;
            parts->port = p + 1;
            host_ended = true;
        } else if (ch == '.' && !host_ended) {
            if (!record_offset(host_dots, host_dots_size, dots, url, p))
                return URLSTR_PARSE_MALFORMED;
        }
    }
    store_count(host_dots_count, host_dots, dots);

    // Path: directories between the outer slashes, the last segment as the file.
    for (;; p++) {
        char ch = *p;
        if (ch == '/') {
            if (!record_offset(path_slashes, path_slashes_size, slashes, url, p))
                return URLSTR_PARSE_MALFORMED;
            store_count(path_slashes_count, path_slashes, slashes);
            if (parts->path == nullptr)
                parts->path = parts->file;
            parts->epath = p;
            parts->file = p + 1;
        } else if (ch == '?' || ch == '\0') {
            if (parts->file == p)
                parts->file = nullptr;
            else
                parts->efile = p;
            if (ch == '\0') {
                parts->eurl = p;
                return URLSTR_PARSE_OK;
            }
            parts->params = p + 1;
            p++;
            break;
        }
    }

    // Query.
    for (;; p++) {
        if (*p == '&') {
            if (!record_offset(query_amps, query_amps_size, amps, url, p))
                return URLSTR_PARSE_MALFORMED;
            store_count(query_amps_count, query_amps, amps);
        } else if (*p == '\0') {
            parts->eparams = p;
            parts->eurl = p;
            return URLSTR_PARSE_OK;
        }
    }
}

int urlstr_get_url_parts(const char *url, urlstr_url_parts *parts)
{
    return urlstr_get_all_url_parts(url, parts, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
}

char *urlstr_change_hostname(const char *url, const char *new_hostname)
{
    urlstr_url_parts parts;
    if (new_hostname == nullptr || urlstr_get_url_parts(url, &parts) != URLSTR_PARSE_OK ||
        parts.hostname == nullptr || parts.hostname <= url || parts.ehostname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t before = static_cast<size_t>(parts.hostname - url);
    size_t host_len = strlen(new_hostname);
    size_t after = strlen(parts.ehostname);
    char *out = static_cast<char *>(malloc(before + host_len + after + 1));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, url, before);
    memcpy(out + before, new_hostname, host_len);
    memcpy(out + before + host_len, parts.ehostname, after + 1);
    return out;
}

char *urlstr_get_resource(const char *url)
{
    if (url == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char *out = strndup(url, strcspn(url, "?"));
    if (out == nullptr)
        errno = ENOMEM;
    return out;
}

int urlstr_contains_cgi(const char *url, const char *name)
{
    size_t len;
    if (url == nullptr || find_cgi(url, name, &len) == nullptr)
        return -1;
    return 0;
}

char *urlstr_get_cgi(const char *url, const char *name)
{
    size_t len;
    const char *value = url != nullptr ? find_cgi(url, name, &len) : nullptr;
    if (value == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    char *out = strndup(value, len);
    if (out == nullptr)
        errno = ENOMEM;
    return out;
}

int urlstr_get_cgi_buffer(char *buffer, size_t buffer_len, const char *url, const char *name)
{
    size_t len;
    const char *value = url != nullptr ? find_cgi(url, name, &len) : nullptr;
    if (value == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (buffer == nullptr || buffer_len < len + 1) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(buffer, value, len);
    buffer[len] = '\0';
    return 0;
}

char *urlstr_add_cgi(const char *url, const char *name, const char *value)
{
    if (url == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t url_len = strlen(url);
    char *out = static_cast<char *>(malloc(added_cgi_length(url, name, value) + 1));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, url, url_len);
    write_added_cgi(out + url_len, strchr(url, '?') != nullptr, name, value);
    return out;
}

int urlstr_add_cgi_buffer(char *buffer, size_t buffer_len, const char *url, const char *name,
                          const char *value)
{
    if (buffer == nullptr || url == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (added_cgi_length(url, name, value) + 1 > buffer_len) {
        errno = ENOMEM;
        return -1;
    }
    size_t url_len = strlen(url);
    bool has_query = strchr(url, '?') != nullptr;
    // The caller may pass the URL inside the buffer itself.
    memmove(buffer, url, url_len);
    write_added_cgi(buffer + url_len, has_query, name, value);
    return 0;
}

int urlstr_add_cgi_inplace(char *url, size_t buffer_len, const char *name, const char *value)
{
    if (url == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (added_cgi_length(url, name, value) + 1 > buffer_len) {
        errno = ENOMEM;
        return -1;
    }
    write_added_cgi(url + strlen(url), strchr(url, '?') != nullptr, name, value);
    return 0;
}

size_t urlencode_buffer(const char *text, char *buffer, size_t buffer_len)
{
    static const char hex[] = "0123456789abcdef";
    size_t len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        // Each piece is written when it fits with a NUL after it; the caller sees the length
        // either way and uses the text only when all of it fitted.
        if (ascii_alnum(*p) || *p == ' ') {
            if (buffer != nullptr && len + 1 < buffer_len)
                buffer[len] = *p == ' ' ? '+' : static_cast<char>(*p);
            len++;
        } else {
            if (buffer != nullptr && len + 3 < buffer_len) {
                buffer[len] = '%';
                buffer[len + 1] = hex[*p >> 4];
                buffer[len + 2] = hex[*p & 0x0f];
            }
            len += 3;
        }
    }
    if (buffer != nullptr && len < buffer_len)
        buffer[len] = '\0';
    return len;
}

char *urlencode(const char *text)
{
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = urlencode_buffer(text, nullptr, 0);
    char *out = static_cast<char *>(malloc(len + 1));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    urlencode_buffer(text, out, len + 1);
    return out;
}

char *qxurldecode(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // Decoding never lengthens the text.
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *o = out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        if (*p == '+') {
            *o++ = ' ';
            p++;
        } else if (*p == '%') {
            if (p[1] != '\0' && p[2] != '\0') {
                *o++ = static_cast<char>((hex_value(p[1]) * 16) | hex_value(p[2]));
                p += 3;
            } else {
                // Too short for an escape: the "%" goes, what follows stays.
                p++;
            }
        } else {
            *o++ = static_cast<char>(*p++);
        }
    }
    *o = '\0';
    return out;
}

int base64_encode_bin(const unsigned char *bytes, size_t count, char *result, size_t result_size)
{
    if (result == nullptr || result_size == 0)
        return count > 0 ? -1 : 0;
    if (bytes == nullptr)
        count = 0;
    size_t in = 0;
    size_t out = 0;
    // Four characters a group while fewer than result_size - 5 are written, so the text stays
    // within result_size - 2 characters and its NUL always fits.
    while (in < count && out + 5 < result_size) {
        size_t take = count - in < 3 ? count - in : 3;
        uint32_t group = static_cast<uint32_t>(bytes[in]) << 16;
        if (take > 1)
            group |= static_cast<uint32_t>(bytes[in + 1]) << 8;
        if (take > 2)
            group |= bytes[in + 2];
        result[out++] = BASE64_ALPHABET[(group >> 18) & 0x3f];
        result[out++] = BASE64_ALPHABET[(group >> 12) & 0x3f];
        result[out++] = take > 1 ? BASE64_ALPHABET[(group >> 6) & 0x3f] : '=';
        result[out++] = take > 2 ? BASE64_ALPHABET[group & 0x3f] : '=';
        in += take;
    }
    result[out] = '\0';
    // Input left over means the text is cut short: say so instead of passing it as complete.
    if (in < count)
        return -1;
    return static_cast<int>(out);
}

int base64_encode(const char *text, char *result, size_t result_size)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    return base64_encode_bin(bytes, text != nullptr ? strlen(text) : 0, result, result_size);
}

int base64_decode_bin(const char *text, unsigned char *result, size_t result_size)
{
    if (result == nullptr || result_size == 0)
        return 0;
    size_t out = 0;
    if (text != nullptr) {
        uint32_t group = 0;
        int have = 0;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
            signed char value = BASE64_DECODE[*p];
            if (value < 0)
                continue;
            group = (group << 6) | static_cast<uint32_t>(value);
            if (++have < 4)
                continue;
            // Keep one byte free for the closing NUL.
            if (out + 4 >= result_size)
                break;
            result[out++] = static_cast<unsigned char>(group >> 16);
            result[out++] = static_cast<unsigned char>(group >> 8);
            result[out++] = static_cast<unsigned char>(group);
            group = 0;
            have = 0;
        }
    }
    result[out] = 0;
    return static_cast<int>(out);
}

int base64_decode(const char *text, char *result, size_t result_size)
{
    unsigned char *bytes = reinterpret_cast<unsigned char *>(result);
    int count = base64_decode_bin(text, bytes, result_size);
    while (count > 0 && bytes[count - 1] == 0)
        count--;
    return count;
}

int base64_isEncoded(const char *buffer, size_t size)
{
    if (buffer == nullptr)
        return size == 0 ? 0 : 1;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (BASE64_DECODE[c] < 0)
            return 1;
    }
    return 0;
}

// String helpers and the growable text buffer. Byte-oriented, POSIX-locale character classes;
// nothing here logs.
#include "qxstring.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}


char *dup_text(const char *text)
{
    size_t len = strlen(text);
    auto *copy = static_cast<char *>(malloc(len + 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

char **token_array(size_t count)
{
    if (count >= SIZE_MAX / sizeof(char *))
        return nullptr;
    return static_cast<char **>(malloc((count + 1) * sizeof(char *)));
}

// One scan of string_explode_quotes. Without `tokens` it only counts; with it, it cuts.
size_t quotes_scan(char *text, char **tokens)
{
    size_t count = 0;
    bool quoted = false;
    if (tokens)
        tokens[count] = text;
    count++;
    for (char *p = text; *p; p++) {
        if (quoted) {
            if (*p == '\\' && p[1])
                p++;
            else if (*p == '"')
                quoted = false;
        } else if (*p == '"') {
            quoted = true;
        } else if (*p == ' ') {
            if (tokens) {
                *p = '\0';
                tokens[count] = p + 1;
            }
            count++;
        }
    }
    if (tokens)
        tokens[count] = nullptr;
    return count;
}

// One scan of string_extract_from_quotes; writes to `out` when given, returns the length.
size_t from_quotes_scan(const char *text, char *out)
{
    size_t n = 0;
    auto put = [&](char c) {
        if (out)
            out[n] = c;
        n++;
    };
    for (const char *p = text; *p; p++) {
        if (*p == '"')
            continue;
        if (*p != '\\') {
            put(*p);
            continue;
        }
        char decoded;
        switch (p[1]) {
        case '"': case '\'': case '\\': decoded = p[1]; break;
        case 'a': decoded = '\a'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'v': decoded = '\v'; break;
        default:
            // Unknown escape: the backslash stays and the next character is read normally.
            put('\\');
            continue;
        }
        put(decoded);
        p++;
    }
    return n;
}

// The HTML 4.01 names of the ISO 8859-1 characters 0xA0 to 0xFE.
constexpr const char *latin1_entities[] = {
    "nbsp", "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect",
    "uml", "copy", "ordf", "laquo", "not", "shy", "reg", "macr",
    "deg", "plusmn", "sup2", "sup3", "acute", "micro", "para", "middot",
    "cedil", "sup1", "ordm", "raquo", "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc", "Atilde", "Auml", "Aring", "AElig", "Ccedil",
    "Egrave", "Eacute", "Ecirc", "Euml", "Igrave", "Iacute", "Icirc", "Iuml",
    "ETH", "Ntilde", "Ograve", "Oacute", "Ocirc", "Otilde", "Ouml", "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc", "Uuml", "Yacute", "THORN", "szlig",
    "agrave", "aacute", "acirc", "atilde", "auml", "aring", "aelig", "ccedil",
    "egrave", "eacute", "ecirc", "euml", "igrave", "iacute", "icirc", "iuml",
    "eth", "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml", "divide",
    "oslash", "ugrave", "uacute", "ucirc", "uuml", "yacute", "thorn",
};
static_assert(sizeof(latin1_entities) / sizeof(latin1_entities[0]) == 0xFF - 0xA0);

// Entity name for a byte, or null when it is copied unchanged.
const char *html_entity(unsigned char c)
{
    switch (c) {
    case '"': return "quot";
    case '&': return "amp";
    case '<': return "lt";
    case '>': return "gt";
    default: break;
    }
    if (c >= 0xA0 && c <= 0xFE)
        return latin1_entities[c - 0xA0];
    return nullptr;
}

}  // namespace

// ---- Splitting and joining ----

char **string_explode(char *text, char delimiter)
{
    if (!text)
        return nullptr;
    size_t count = 1;
    for (const char *p = text; *p; p++)
        if (*p == delimiter)
            count++;
    char **tokens = token_array(count);
    if (!tokens)
        return nullptr;
    size_t n = 0;
    tokens[n++] = text;
    for (char *p = text; *p; p++) {
        if (*p == delimiter) {
            *p = '\0';
            tokens[n++] = p + 1;
        }
    }
    tokens[n] = nullptr;
    return tokens;
}

char **string_explode_limit(char *text, char delimiter, int limit, int *num)
{
    if (num)
        *num = 0;
    if (!text)
        return nullptr;
    if (limit < 1)
        limit = 1;
    size_t count = 1;
    for (const char *p = text; *p && count < static_cast<size_t>(limit); p++)
        if (*p == delimiter)
            count++;
    char **tokens = token_array(count);
    if (!tokens)
        return nullptr;
    size_t n = 0;
    tokens[n++] = text;
    for (char *p = text; *p && n < count; p++) {
        if (*p == delimiter) {
            *p = '\0';
            tokens[n++] = p + 1;
        }
    }
    tokens[n] = nullptr;
    if (num)
        *num = static_cast<int>(n);
    return tokens;
}

char **string_explode_quotes(char *text)
{
    if (!text)
        return nullptr;
    char **tokens = token_array(quotes_scan(text, nullptr));
    if (!tokens)
        return nullptr;
    quotes_scan(text, tokens);
    return tokens;
}

char *string_nimplode(char **tokens, const char *delimiter, int num)
{
    if (!tokens)
        return nullptr;
    if (!delimiter)
        delimiter = "";
    size_t dlen = strlen(delimiter);
    size_t total = 0;
    int count = 0;
    for (; count < num && tokens[count]; count++)
        total += strlen(tokens[count]) + dlen;
    auto *out = static_cast<char *>(malloc(total + 1));
    if (!out)
        return nullptr;
    char *w = out;
    for (int i = 0; i < count; i++) {
        size_t len = strlen(tokens[i]);
        memcpy(w, tokens[i], len);
        w += len;
        memcpy(w, delimiter, dlen);
        w += dlen;
    }
    *w = '\0';
    return out;
}

char *string_implode(char **tokens, const char *delimiter)
{
    return string_nimplode(tokens, delimiter, INT_MAX);
}

// ---- Case, characters and trimming ----

int string_tolower(char *text)
{
    if (text)
        for (char *p = text; *p; p++)
            *p = to_lower(*p);
    return 0;
}

char *string_lcase(char *text)
{
    string_tolower(text);
    return text;
}

void string_lowercase_url(char *text)
{
    if (!text)
        return;
    const char *r = text;
    char *w = text;
    while (*r) {
        int hi, lo;
        if (r[0] == '%' && (hi = string_hex_value(r[1])) >= 0 && (lo = string_hex_value(r[2])) >= 0) {
            char decoded = static_cast<char>(hi * 16 + lo);
            *w++ = decoded == ' ' ? '+' : to_lower(decoded);
            r += 3;
        } else {
            *w++ = *r == ' ' ? '+' : to_lower(*r);
            r++;
        }
    }
    *w = '\0';
}

char *string_replace(char *text, char c, char replacement)
{
    if (text)
        for (char *p = text; *p; p++)
            if (*p == c)
                *p = replacement;
    return text;
}

char *string_ltrim(char *text)
{
    if (!text)
        return nullptr;
    while (is_space(*text))
        text++;
    return text;
}

const char *string_ltrim(const char *text)
{
    return string_ltrim(const_cast<char *>(text));
}

char *string_rtrim(char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    while (len > 0 && is_space(text[len - 1]))
        len--;
    text[len] = '\0';
    return text;
}

void string_unescape_string(char *text)
{
    if (!text)
        return;
    const char *r = text;
    char *w = text;
    while (*r) {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        char e = r[1];
        switch (e) {
        case '\0':
            // A final backslash ends the text.
            r++;
            continue;
        case 'b': *w++ = '\b'; r += 2; continue;
        case 'f': *w++ = '\f'; r += 2; continue;
        case 'n': *w++ = '\n'; r += 2; continue;
        case 'r': *w++ = '\r'; r += 2; continue;
        case 't': *w++ = '\t'; r += 2; continue;
        case 'x': {
            if (!r[2] || !r[3]) {
                // Cut short by the end of the text: nothing beyond the NUL is read.
                *w = '\0';
                return;
            }
            auto digit = [](char c) {
                return (c >= '0' && c <= '9') ? c - '0' : (static_cast<unsigned char>(c) & 0x1F) + 9;
            };
            *w++ = static_cast<char>(digit(r[2]) * 16 + digit(r[3]));
            r += 4;
            continue;
        }
        default:
            break;
        }
        if (e >= '0' && e <= '7') {
            unsigned value = 0;
            int digits = 0;
            r++;
            while (digits < 3 && *r >= '0' && *r <= '7') {
                value = value * 8 + static_cast<unsigned>(*r - '0');
                r++;
                digits++;
            }
            *w++ = static_cast<char>(value % 256);
            continue;
        }
        *w++ = e;
        r += 2;
    }
    *w = '\0';
}

// ---- Growing, searching and replacing ----

char *string_append(char *heap, const char *bytes, size_t length)
{
    if (!bytes && length > 0)
        return nullptr;
    size_t old = heap ? strlen(heap) : 0;
    if (length > SIZE_MAX - old - 1)
        return nullptr;
    auto *grown = static_cast<char *>(realloc(heap, old + length + 1));
    if (!grown)
        return nullptr;
    if (length)
        memcpy(grown + old, bytes, length);
    grown[old + length] = '\0';
    return grown;
}

char *string_add(char *heap, const char *text)
{
    return string_append(heap, text ? text : "", text ? strlen(text) : 0);
}

int string_count_string_occurences_l(const char *text, const char *pattern, size_t pattern_length)
{
    if (!text || !pattern || pattern_length == 0)
        return 0;
    int count = 0;
    const char *end = text + strlen(text);
    const char *p = text;
    while (const void *hit = memmem(p, static_cast<size_t>(end - p), pattern, pattern_length)) {
        count++;
        p = static_cast<const char *>(hit) + pattern_length;
    }
    return count;
}

int string_count_string_occurences(const char *text, const char *pattern)
{
    return string_count_string_occurences_l(text, pattern, pattern ? strlen(pattern) : 0);
}

namespace {

// Replaces at most `max` occurrences from the left.
char *replace_occurrences(const char *text, const char *pattern, const char *replacement, size_t max)
{
    if (!text || !pattern || !replacement)
        return nullptr;
    size_t plen = strlen(pattern);
    if (plen == 0)
        return dup_text(text);
    size_t rlen = strlen(replacement);
    size_t count = 0;
    for (const char *p = text; count < max && (p = strstr(p, pattern)); p += plen)
        count++;
    size_t tlen = strlen(text);
    // The result is never longer than this; rlen may be shorter than plen.
    size_t out_len = tlen - count * plen;
    if (rlen && count > (SIZE_MAX - out_len - 1) / rlen)
        return nullptr;
    out_len += count * rlen;
    auto *out = static_cast<char *>(malloc(out_len + 1));
    if (!out)
        return nullptr;
    char *w = out;
    const char *r = text;
    for (size_t done = 0; done < count; done++) {
        const char *hit = strstr(r, pattern);
        memcpy(w, r, static_cast<size_t>(hit - r));
        w += hit - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        r = hit + plen;
    }
    size_t rest = strlen(r);
    memcpy(w, r, rest + 1);
    return out;
}

}  // namespace

char *string_replace_string_global(const char *text, const char *pattern, const char *replacement)
{
    return replace_occurrences(text, pattern, replacement, SIZE_MAX);
}

char *string_replace_string(const char *text, const char *pattern, const char *replacement)
{
    return replace_occurrences(text, pattern, replacement, 1);
}

char *string_truncate_withdots(const char *text, int shortsize)
{
    if (!text)
        return nullptr;
    if (shortsize < 4)
        shortsize = 4;
    size_t len = strlen(text);
    if (len < static_cast<size_t>(shortsize))
        return dup_text(text);
    size_t keep = static_cast<size_t>(shortsize) - 4;
    auto *out = static_cast<char *>(malloc(keep + 4));
    if (!out)
        return nullptr;
    memcpy(out, text, keep);
    memcpy(out + keep, "...", 4);
    return out;
}

// ---- Extraction ----

char *string_extract_from_quotes(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = from_quotes_scan(text, nullptr);
    auto *out = static_cast<char *>(malloc(len + 1));
    if (!out)
        return nullptr;
    from_quotes_scan(text, out);
    out[len] = '\0';
    return out;
}

uint64_t *string_extract_number(const char *text)
{
    if (!text)
        return nullptr;
    auto *value = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
    if (value)
        *value = strtoull(text, nullptr, 10);
    return value;
}

uint64_t *string_extract_long_number(const char *text)
{
    return string_extract_number(text);
}

int64_t *string_extract_number_signed(const char *text)
{
    if (!text)
        return nullptr;
    auto *value = static_cast<int64_t *>(malloc(sizeof(int64_t)));
    if (value)
        *value = strtol(text, nullptr, 10);
    return value;
}

uint32_t *string_extract_ip(char *text)
{
    if (!text)
        return nullptr;
    char **parts = string_explode(text, '.');
    if (!parts)
        return nullptr;
    uint32_t address = 0;
    int count = 0;
    bool valid = true;
    for (; parts[count]; count++) {
        long part = strtol(parts[count], nullptr, 10);
        if (part < 0 || part > 255)
            valid = false;
        else
            address = (address << 8) | static_cast<uint32_t>(part);
    }
    free(parts);
    if (!valid || count != 4)
        return nullptr;
    auto *value = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (value)
        *value = address;
    return value;
}

// ---- Encoding ----

char *string_html_entities(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = 0;
    for (const char *p = text; *p; p++) {
        const char *name = html_entity(static_cast<unsigned char>(*p));
        len += name ? strlen(name) + 2 : 1;
    }
    auto *out = static_cast<char *>(malloc(len + 1));
    if (!out)
        return nullptr;
    char *w = out;
    for (const char *p = text; *p; p++) {
        const char *name = html_entity(static_cast<unsigned char>(*p));
        if (!name) {
            *w++ = *p;
            continue;
        }
        size_t n = strlen(name);
        *w++ = '&';
        memcpy(w, name, n);
        w += n;
        *w++ = ';';
    }
    *w = '\0';
    return out;
}

char *string_escapeshellarg(const char *text)
{
    if (!text)
        return dup_text("");
    size_t len = 2;
    for (const char *p = text; *p; p++)
        len += *p == '\'' ? 4 : 1;
    auto *out = static_cast<char *>(malloc(len + 1));
    if (!out)
        return nullptr;
    char *w = out;
    *w++ = '\'';
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            memcpy(w, "'\\''", 4);
            w += 4;
        } else {
            *w++ = *p;
        }
    }
    *w++ = '\'';
    *w = '\0';
    return out;
}

int string_hex_to_bin(const char *hex, unsigned char *buf, size_t size)
{
    if (!hex || !buf || size == 0)
        return 1;
    for (size_t i = 0; i < size; i++) {
        if (!hex[0])
            return 0;
        int hi = string_hex_value(hex[0]);
        if (hi < 0)
            return 1;
        buf[i] = static_cast<unsigned char>(hi << 4);
        if (!hex[1])
            return 0;
        int lo = string_hex_value(hex[1]);
        if (lo < 0)
            return 1;
        buf[i] |= static_cast<unsigned char>(lo);
        hex += 2;
    }
    return 0;
}

char *string_security_key(void)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    constexpr size_t alphabet_len = sizeof(alphabet) - 1;
    constexpr size_t key_len = 20;
    // Bytes at or above the largest multiple of 62 are dropped so every character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet_len;
    auto *key = static_cast<char *>(malloc(key_len + 1));
    if (!key)
        return nullptr;
    size_t have = 0;
    unsigned char pool[64];
    while (have < key_len) {
        ssize_t got = getrandom(pool, sizeof(pool), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            free(key);
            return nullptr;
        }
        for (ssize_t i = 0; i < got && have < key_len; i++)
            if (pool[i] < limit)
                key[have++] = alphabet[pool[i] % alphabet_len];
    }
    key[key_len] = '\0';
    return key;
}

// ---- Growable buffer ----

STRING *str_new(void)
{
    auto *s = static_cast<STRING *>(malloc(sizeof(STRING)));
    if (!s)
        return nullptr;
    s->data = static_cast<char *>(malloc(1000));
    if (!s->data) {
        free(s);
        return nullptr;
    }
    s->data[0] = '\0';
    s->length = 0;
    s->allocated = 1000;
    return s;
}

int str_add(STRING *s, const char *format, ...)
{
    if (!s || !s->data || !format)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    if (static_cast<long long>(s->length) + n + 1 > s->allocated) {
        long long grown_size = static_cast<long long>(s->allocated) + n + 3000;
        if (grown_size > INT_MAX)
            return 0;
        auto *grown = static_cast<char *>(realloc(s->data, static_cast<size_t>(grown_size)));
        if (!grown)
            return 0;
        s->data = grown;
        s->allocated = static_cast<int>(grown_size);
    }
    va_start(ap, format);
    vsnprintf(s->data + s->length, static_cast<size_t>(s->allocated - s->length), format, ap);
    va_end(ap);
    s->length += n;
    return -1;
}

std::string string_printf(const char *format, ...)
{
    // One pass for the common short text; a second one only when it did not fit.
    std::string out(256, '\0');
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(out.data(), out.size(), format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= out.size()) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, again);
    }
    va_end(again);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

void str_free(STRING *s)
{
    if (!s)
        return;
    free(s->data);
    free(s);
}

int string_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// HTTP and RTSP request heads. The scanner walks the text once with a cursor, checking each byte
// against what the request grammar allows next and stopping at the first one that does not fit;
// the positions recorded until then stay.
#include "http_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include "url_text.h"

namespace {

struct MethodWord {
    const char *name;
    int method;
};

const MethodWord kMethods[] = {
    {"GET", HTTP_GET},
    {"POST", HTTP_POST},
    {"PUT", HTTP_PUT},
    {"HEAD", HTTP_HEAD},
    {"CONNECT", HTTP_CONNECT},
    {"TRACE", HTTP_TRACE},
    {"PURGE", HTTP_PURGE},
    {"OPTIONS", HTTP_OPTIONS},
    {"DELETE", HTTP_DELETE},
    {"PROPFIND", HTTP_PROPFIND},
    {"PROPPATCH", HTTP_PROPPATCH},
    {"MKCOL", HTTP_MKCOL},
    {"COPY", HTTP_COPY},
    {"MOVE", HTTP_MOVE},
    {"LOCK", HTTP_LOCK},
    {"UNLOCK", HTTP_UNLOCK},
    {"BMOVE", HTTP_BMOVE},
    {"BDELETE", HTTP_BDELETE},
    {"BPROPFIND", HTTP_BPROPFIND},
    {"BPROPPATCH", HTTP_BPROPPATCH},
    {"BCOPY", HTTP_BCOPY},
    {"SEARCH", HTTP_SEARCH},
    {"SUBSCRIBE", HTTP_SUBSCRIBE},
    {"UNSUBSCRIBE", HTTP_UNSUBSCRIBE},
    {"POLL", HTTP_POLL},
    {"REPORT", HTTP_REPORT},
    {"MKACTIVITY", HTTP_MKACTIVITY},
    {"CHECKOUT", HTTP_CHECKOUT},
    {"MERGE", HTTP_MERGE},
    {"OTHER", HTTP_OTHER},
};

// No method origins serve is longer (the registered ones stop at 17 characters): a longer word
// is not the start of a request, which keeps a stream of letters from being gathered as one.
constexpr size_t kLongestMethod = 32;

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Methods are tokens: origins take any of them, so any of them is a request. A table, since every
// payload of an established HTTP flow is read this way up to the longest method.
struct TokenTable {
    bool is[256] = {};
    constexpr TokenTable()
    {
        for (int c = 0; c < 256; ++c)
            is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p)
            is[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TokenTable kToken;

bool tchar(unsigned char c) { return kToken.is[c]; }

int method_of(const unsigned char *word, size_t length)
{
    if (length == 0)
        return HTTP_NONE;
    for (const MethodWord &m : kMethods)
        if (strlen(m.name) == length && memcmp(m.name, word, length) == 0)
            return m.method;
    return HTTP_OTHER;
}

bool starts(const unsigned char *p, const char *prefix) { return strncmp(reinterpret_cast<const char *>(p), prefix, strlen(prefix)) == 0; }

// Field names, as origins read them, regardless of case.
bool starts_name(const unsigned char *p, const char *name)
{
    return strncasecmp(reinterpret_cast<const char *>(p), name, strlen(name)) == 0;
}

// An empty line at i (CR LF, or LF alone as origins also take it): its length, else 0.
size_t empty_line(const unsigned char *p, size_t i)
{
    if (p[i] == '\n')
        return 1;
    return p[i] == '\r' && p[i + 1] == '\n' ? 2 : 0;
}

// Empty lines in front of a request, which origins pass over.
size_t leading_empty_lines(const unsigned char *p, size_t length)
{
    size_t i = 0;
    while (i < length) {
        const size_t n = p[i] == '\n' ? 1 : (p[i] == '\r' && i + 1 < length && p[i + 1] == '\n') ? 2 : 0;
        if (n == 0)
            break;
        i += n;
    }
    return i;
}

// Passes over the rest of a header line. True at the start of the next line; false at a byte
// that does not fit (a bare CR, or the end of the text).
bool line_end(const unsigned char *p, size_t *i)
{
    while (p[*i] != '\0' && p[*i] != '\r' && p[*i] != '\n')
        ++*i;
    const size_t n = empty_line(p, *i);
    *i += n;
    return n > 0;
}

void skip_blanks(const unsigned char *p, size_t *i)
{
    while (blank(p[*i]))
        ++*i;
}

// Cookie line: every "quorvex=" with a value ending at ";", space or CR; the last one wins.
bool cookie_line(const unsigned char *p, size_t *i, http_request *r)
{
    static const char kName[] = "quorvex=";
    while (p[*i] != '\0' && p[*i] != '\r' && p[*i] != '\n') {
        if (!starts(p + *i, kName)) {
            ++*i;
            continue;
        }
        *i += sizeof kName - 1;
        const size_t start = *i;
        while (p[*i] != '\0' && p[*i] != ';' && p[*i] != ' ' && p[*i] != '\r' && p[*i] != '\n')
            ++*i;
        if (p[*i] == '\0')
            return false;
        if (*i > start) {
            r->ao_start = static_cast<int>(start);
            r->ao_end = static_cast<int>(*i);
        }
    }
    return line_end(p, i);
}

bool referer_line(const unsigned char *p, size_t *i, http_request *r)
{
    const size_t start = *i;
    bool after_space = false;
    bool spoiled = false;
    for (; p[*i] != '\0' && p[*i] != '\r' && p[*i] != '\n'; ++*i) {
        if (blank(p[*i]))
            after_space = after_space || p[*i] == ' ';
        else if (after_space)
            spoiled = true;
    }
    if ((p[*i] == '\r' || p[*i] == '\n') && !spoiled) {
        r->referer_start = static_cast<int>(start);
        r->referer_end = static_cast<int>(*i);
    }
    return line_end(p, i);
}

// A value that ends at one of the stop bytes; then the rest of the line is passed over.
bool value_line(const unsigned char *p, size_t *i, const char *stops, int *start_out, int *end_out)
{
    const size_t start = *i;
    while (p[*i] != '\0' && p[*i] != '\n' && strchr(stops, p[*i]) == nullptr)
        ++*i;
    if (p[*i] != '\0') {
        *start_out = static_cast<int>(start);
        *end_out = static_cast<int>(*i);
    }
    return line_end(p, i);
}

// The body's length as the origin counts it; a value that is not all digits counts as none.
bool length_line(const unsigned char *p, size_t *i, http_request *r)
{
    long long value = 0;
    size_t at = *i;
    for (; digit(p[at]); ++at)
        value = value > (1LL << 50) ? value : value * 10 + (p[at] - '0');
    if (at > *i && (p[at] == '\r' || p[at] == '\n' || blank(p[at])))
        r->content_length = value;
    *i = at;
    return line_end(p, i);
}

// A chunked coding anywhere in the list makes the body chunked (and its length is then ignored).
bool chunked_line(const unsigned char *p, size_t *i, http_request *r)
{
    static const char kChunked[] = "chunked";
    for (; p[*i] != '\0' && p[*i] != '\r' && p[*i] != '\n'; ++*i)
        if (strncasecmp(reinterpret_cast<const char *>(p + *i), kChunked, sizeof kChunked - 1) == 0)
            r->chunked = 1;
    return line_end(p, i);
}

int scan(const unsigned char *p, http_request *r)
{
    size_t i = leading_empty_lines(p, strlen(reinterpret_cast<const char *>(p)));
    const size_t word = i;
    while (tchar(p[i]))
        ++i;
    const int method = method_of(p + word, i - word);
    if (method == HTTP_NONE || !blank(p[i]))
        return 0;
    r->method = method;
    skip_blanks(p, &i);
    const size_t target = i;
    bool tab = false;
    for (; p[i] != '\0' && p[i] != ' '; ++i)
        tab = tab || p[i] == '\t';
    if (p[i] != ' ' || i == target)
        return 0;
    if (!tab) {
        r->url_start = static_cast<int>(target);
        r->url_end = static_cast<int>(i);
    }
    const size_t version = ++i;
    if (!starts(p + i, "HTTP/"))
        return 0;
    i += 5;
    if (!digit(p[i]))
        return 0;
    while (digit(p[i]))
        ++i;
    if (p[i] != '.' || !digit(p[i + 1]))
        return 0;
    ++i;
    while (digit(p[i]))
        ++i;
    // A target with a tab is taken only from an HTTP/1.0 request.
    if (tab && (i - version != 8 || !starts(p + version, "HTTP/1.0")))
        return 0;
    if (p[i] == '\r')
        i += p[i + 1] == '\n' ? 2 : 1;
    else if (p[i] == '\n')
        ++i;
    else
        return 0;

    for (;;) {
        if (const size_t n = empty_line(p, i)) {
            r->head_end = static_cast<int>(i + n);
            return 1;
        }
        if (p[i] == '\r')
            return 0;
        bool more;
        if (starts_name(p + i, "Host:")) {
            i += 5;
            skip_blanks(p, &i);
            more = value_line(p, &i, " \t\r", &r->host_start, &r->host_end);
        } else if (starts_name(p + i, "User-Agent:")) {
            i += 11;
            skip_blanks(p, &i);
            more = value_line(p, &i, "\r", &r->agent_start, &r->agent_end);
        } else if (starts_name(p + i, "Referer:")) {
            i += 8;
            skip_blanks(p, &i);
            more = referer_line(p, &i, r);
        } else if (starts_name(p + i, "Cookie:")) {
            i += 7;
            more = cookie_line(p, &i, r);
        } else if (starts_name(p + i, "Content-Length:")) {
            i += 15;
            skip_blanks(p, &i);
            more = length_line(p, &i, r);
        } else if (starts_name(p + i, "Transfer-Encoding:")) {
            i += 18;
            more = chunked_line(p, &i, r);
        } else {
            more = line_end(p, &i);
        }
        if (!more)
            return 0;
    }
}

void drop_empty(int *start, int *end)
{
    if (*end <= *start)
        *start = *end = 0;
}

// Values with a control byte other than tab are left out, as if the header were absent.
bool clean_value(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

struct Store {
    pattern_protocol_info *info;
    long long used = 0;
    long long room() const { return info->buf_size - used; }
    char *at() { return info->buf + used; }
};

// Stores a NUL-terminated copy when it fits; the copy, or null.
char *store_text(Store *s, const char *text, size_t length)
{
    if (static_cast<long long>(length) >= s->room())
        return nullptr;
    char *copy = s->at();
    memcpy(copy, text, length);
    copy[length] = '\0';
    s->used += static_cast<long long>(length) + 1;
    return copy;
}

}  // namespace

int http_parser_method(const char *word, size_t length)
{
    return method_of(reinterpret_cast<const unsigned char *>(word), length);
}

int http_request_header_parser(const char *buf, http_request *request)
{
    const int complete = scan(reinterpret_cast<const unsigned char *>(buf), request);
    drop_empty(&request->url_start, &request->url_end);
    drop_empty(&request->host_start, &request->host_end);
    drop_empty(&request->referer_start, &request->referer_end);
    drop_empty(&request->ao_start, &request->ao_end);
    drop_empty(&request->agent_start, &request->agent_end);
    return complete;
}

int http_parser_request_start(const char *buf, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(buf);
    size_t i = leading_empty_lines(p, len);
    if (i == len || (p[i] == '\r' && i + 1 == len))
        return HTTP_REQUEST_UNSURE;
    const size_t word = i;
    const size_t end = len - word > kLongestMethod ? word + kLongestMethod + 1 : len;
    while (i < end && tchar(p[i]))
        ++i;
    if (i - word > kLongestMethod)
        return HTTP_REQUEST_NOT;
    if (i == len)
        return HTTP_REQUEST_UNSURE;
    return i > word && blank(p[i]) ? HTTP_REQUEST_START : HTTP_REQUEST_NOT;
}

bool http_parser_request_line_complete(const char *buf, size_t len)
{
    const size_t skip = leading_empty_lines(reinterpret_cast<const unsigned char *>(buf), len);
    return memchr(buf + skip, '\n', len - skip) != nullptr;
}

namespace {

// Where a chunked body's reader stands.
enum : uint8_t {
    CHUNK_SIZE,       // hex digits of the size
    CHUNK_EXTENSION,  // the rest of the size line
    CHUNK_DATA,
    CHUNK_DATA_END,    // the CR LF behind a chunk
    CHUNK_TRAILER,     // at the start of a trailer line
    CHUNK_TRAILER_CR,  // a CR at the start of a trailer line
    CHUNK_TRAILER_LINE,
};

int hex_value(unsigned char c)
{
    if (digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t chunked_consume(http_body *b, const unsigned char *data, size_t length)
{
    size_t i = 0;
    while (i < length && b->mode == HTTP_BODY_CHUNKED) {
        const unsigned char c = data[i];
        switch (b->chunk) {
        case CHUNK_SIZE:
        case CHUNK_EXTENSION:
            ++i;
            if (c == '\n') {
                b->chunk = b->left == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            } else if (b->chunk == CHUNK_SIZE && hex_value(c) >= 0) {
                // A size beyond any body a peer could send only has to stay large.
                b->left = b->left >> 56 ? b->left : b->left * 16 + static_cast<unsigned>(hex_value(c));
            } else {
                b->chunk = CHUNK_EXTENSION;
            }
            break;
        case CHUNK_DATA: {
            const size_t take = length - i < b->left ? length - i : static_cast<size_t>(b->left);
            i += take;
            b->left -= take;
            if (b->left == 0)
                b->chunk = CHUNK_DATA_END;
            break;
        }
        case CHUNK_DATA_END:
            ++i;
            if (c == '\n')
                b->chunk = CHUNK_SIZE;
            break;
        case CHUNK_TRAILER:
            ++i;
            if (c == '\n')
                b->mode = HTTP_BODY_NONE;
            else
                b->chunk = c == '\r' ? CHUNK_TRAILER_CR : CHUNK_TRAILER_LINE;
            break;
        case CHUNK_TRAILER_CR:
            ++i;
            if (c == '\n')
                b->mode = HTTP_BODY_NONE;
            else
                b->chunk = CHUNK_TRAILER_LINE;
            break;
        default:
            ++i;
            if (c == '\n')
                b->chunk = CHUNK_TRAILER;
            break;
        }
    }
    return i;
}

}  // namespace

void http_body_start(http_body *body, const http_request *request)
{
    *body = http_body{};
    if (request->chunked) {
        body->mode = HTTP_BODY_CHUNKED;
        body->chunk = CHUNK_SIZE;
    } else if (request->content_length > 0) {
        body->mode = HTTP_BODY_LENGTH;
        body->left = static_cast<uint64_t>(request->content_length);
    }
}

size_t http_body_consume(http_body *body, const unsigned char *data, size_t length)
{
    if (body->mode == HTTP_BODY_CHUNKED)
        return chunked_consume(body, data, length);
    if (body->mode != HTTP_BODY_LENGTH)
        return 0;
    const size_t take = length < body->left ? length : static_cast<size_t>(body->left);
    body->left -= take;
    if (body->left == 0)
        body->mode = HTTP_BODY_NONE;
    return take;
}

int http_parser_make_url(char *url, size_t url_buf_len, const char *scheme, size_t scheme_len, const char *host,
                         size_t host_len, const char *path, size_t path_len)
{
    if (url == nullptr || path == nullptr)
        return -1;
    size_t room = url_buf_len;
    size_t written = 0;
    if (host != nullptr && host_len > 0) {
        const size_t host_text = url_text_escaped_len(host, host_len);
        if (url_buf_len < scheme_len + host_text + 1)
            return -1;
        memcpy(url, scheme, scheme_len);
        written = scheme_len + url_text_escape(url + scheme_len, host_text, host, host_len, nullptr);
        room -= written;
    } else if (scheme != nullptr && scheme_len > 0) {
        if (room < scheme_len)
            return -1;
        memcpy(url, scheme, scheme_len);
        written = scheme_len;
        room -= scheme_len;
    }
    if (room == 0)
        return -1;
    // Cut to room - 1, never inside an escape.
    written += url_text_escape(url + written, room - 1, path, path_len, nullptr);
    url[written] = '\0';
    return static_cast<int>(written + 1);
}

int http_parser_url_extract(const char *buf, pattern_protocol_info *proto_info, const struct sockaddr *dest_addr)
{
    http_request r{};
    http_request_header_parser(buf, &r);
    proto_info->method = static_cast<_method_t>(r.method);
    Store s{proto_info};

    if (r.ao_end > r.ao_start && clean_value(buf + r.ao_start, static_cast<size_t>(r.ao_end - r.ao_start))) {
        const size_t length = static_cast<size_t>(r.ao_end - r.ao_start);
        if ((proto_info->aocookie = store_text(&s, buf + r.ao_start, length)) != nullptr)
            proto_info->aocookie_size = static_cast<long long>(length);
    }

    if (r.url_end > r.url_start) {
        const char *target = buf + r.url_start;
        const size_t target_len = static_cast<size_t>(r.url_end - r.url_start);
        int written = -1;
        if (target[0] == '/' && r.host_end > r.host_start) {
            written = http_parser_make_url(s.at(), static_cast<size_t>(s.room() > 0 ? s.room() : 0), "http://", 7,
                                           buf + r.host_start, static_cast<size_t>(r.host_end - r.host_start),
                                           target, target_len);
        } else if (target[0] == '/') {
            char address[INET6_ADDRSTRLEN + 2];
            if (dest_addr == nullptr)
                return -1;
            if (dest_addr->sa_family == AF_INET) {
                const auto *v4 = reinterpret_cast<const sockaddr_in *>(dest_addr);
                if (inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address) == nullptr)
                    return -1;
            } else if (dest_addr->sa_family == AF_INET6) {
                const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(dest_addr);
                address[0] = '[';
                if (inet_ntop(AF_INET6, &v6->sin6_addr, address + 1, sizeof address - 2) == nullptr)
                    return -1;
                strcat(address, "]");
            } else {
                proto_info->urlbuf = nullptr;
                return -1;
            }
            written = http_parser_make_url(s.at(), static_cast<size_t>(s.room() > 0 ? s.room() : 0), "http://", 7,
                                           address, strlen(address), target, target_len);
        } else if (r.method == HTTP_CONNECT) {
            const bool https = target_len >= 4 && memcmp(target + target_len - 4, ":443", 4) == 0;
            written = http_parser_make_url(s.at(), static_cast<size_t>(s.room() > 0 ? s.room() : 0),
                                           https ? "https://" : "ssl://", https ? 8 : 6, nullptr, 0, target,
                                           target_len);
        } else {
            const size_t length = url_text_escaped_len(target, target_len);
            if (static_cast<long long>(length) < s.room()) {
                written = static_cast<int>(url_text_escape(s.at(), length, target, target_len, nullptr));
                s.at()[written++] = '\0';
            }
        }
        // A URL that does not fit is left out; the other texts still go in.
        if (written > 0) {
            proto_info->urlbuf = s.at();
            proto_info->urlbuffer_size = written;
            s.used += written;
        }
    }

    if (r.agent_end > r.agent_start && clean_value(buf + r.agent_start, static_cast<size_t>(r.agent_end - r.agent_start))) {
        const size_t length = static_cast<size_t>(r.agent_end - r.agent_start);
        if ((proto_info->agentbuf = store_text(&s, buf + r.agent_start, length)) != nullptr)
            proto_info->agentbuffer_size = static_cast<long long>(length) + 1;
    }
    if (r.referer_end > r.referer_start &&
        clean_value(buf + r.referer_start, static_cast<size_t>(r.referer_end - r.referer_start))) {
        const size_t length = static_cast<size_t>(r.referer_end - r.referer_start);
        if ((proto_info->refbuf = store_text(&s, buf + r.referer_start, length)) != nullptr)
            proto_info->refbuffer_size = static_cast<long long>(length) + 1;
    }
    return static_cast<int>(s.used);
}

int rtsp_parser_url_extract(char *buf, char *url, size_t url_buf_len)
{
    char *space = strchr(buf, ' ');
    if (space == nullptr || strncmp(space + 1, "rtsp://", 7) != 0 || url_buf_len == 0)
        return -1;
    char *start = space + 1;
    char *end = strchr(start, ' ');
    if (end == nullptr)
        return -1;
    *end = '\0';
    // Wire bytes go into a URL: escaped like every other.
    const size_t raw = static_cast<size_t>(end - start);
    const size_t length = url_text_escaped_len(start, raw);
    if (length < url_buf_len) {
        url_text_escape(url, length, start, raw, nullptr);
        url[length] = '\0';
        return static_cast<int>(length);
    }
    const size_t written = url_text_escape(url, url_buf_len - 1, start, raw, nullptr);
    url[written] = '\0';
    return static_cast<int>(url_buf_len);
}

// HTTP and RTSP request heads. The scanner walks the text once with a cursor, checking each byte
// against what the request grammar allows next and stopping at the first one that does not fit;
// the positions recorded until then stay.
#include "http_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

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

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

int method_of(const unsigned char *word, size_t length)
{
    for (const MethodWord &m : kMethods)
        if (strlen(m.name) == length && memcmp(m.name, word, length) == 0)
            return m.method;
    return HTTP_NONE;
}

bool starts(const unsigned char *p, const char *prefix) { return strncmp(reinterpret_cast<const char *>(p), prefix, strlen(prefix)) == 0; }

// Passes over the rest of a header line. True at the start of the next line; false at a byte
// that does not fit (a bare CR or LF, or the end of the text).
bool line_end(const unsigned char *p, size_t *i)
{
    while (p[*i] != '\0' && p[*i] != '\r' && p[*i] != '\n')
        ++*i;
    if (p[*i] != '\r' || p[*i + 1] != '\n')
        return false;
    *i += 2;
    return true;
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
        if (p[*i] == '\0' || p[*i] == '\n')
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
    if (p[*i] == '\r' && !spoiled) {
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
    if (p[*i] != '\0' && p[*i] != '\n') {
        *start_out = static_cast<int>(start);
        *end_out = static_cast<int>(*i);
    }
    return line_end(p, i);
}

int scan(const unsigned char *p, http_request *r)
{
    size_t i = 0;
    while (p[i] >= 'A' && p[i] <= 'Z')
        ++i;
    const int method = method_of(p, i);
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
        if (p[i] == '\r')
            return p[i + 1] == '\n' ? 1 : 0;
        bool more;
        if (starts(p + i, "Host:")) {
            i += 5;
            skip_blanks(p, &i);
            more = value_line(p, &i, " \t\r", &r->host_start, &r->host_end);
        } else if (starts(p + i, "User-Agent:")) {
            i += 11;
            skip_blanks(p, &i);
            more = value_line(p, &i, "\r", &r->agent_start, &r->agent_end);
        } else if (starts(p + i, "Referer:")) {
            i += 8;
            skip_blanks(p, &i);
            more = referer_line(p, &i, r);
        } else if (starts(p + i, "Cookie:")) {
            i += 7;
            more = cookie_line(p, &i, r);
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

// URL exploder: cuts a request URL or a list entry into the hashed tokens the URL list tries
// are walked with (scheme, host labels from the top-level domain down, port, path segments,
// query), and notes the facts about the URL the lists and the policy engine use.
#include <arpa/inet.h>
#include <ctype.h>
#include <idna.h>
#include <stdlib.h>
#include <string.h>
#include <stringprep.h>

#include <string>

#include "block_pool.h"
#include "qxlog.h"
#include "urllist.h"

namespace {

void set_category(cat_t *cats, uint32_t number)
{
    if (cats != nullptr)
        category_set_number(cats, number);
}

bool only_query_separators(const char *text)
{
    for (; *text != '\0'; text++)
        if (*text != '?' && *text != '&')
            return false;
    return true;
}

// The daemon runs in the "C" character type locale, where lower-casing touches only A-Z; this
// is that mapping without a library call per character.
char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void lower_in_place(char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        text[i] = lower_ascii(text[i]);
}

char star_text[] = "*";

// Request hosts are read as UTF-8, as browsers send them.
CHARSET request_host_charset = {URLLIST_IDN_TO_ASCII, const_cast<char *>("UTF-8")};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes the percent-escapes of a request host in place, as a browser does before it resolves
// the host; an escape of NUL stays as written. True when the host changed.
bool decode_host(char *host, size_t *length)
{
    if (memchr(host, '%', *length) == nullptr)
        return false;
    char *out = host;
    for (const char *in = host; *in != '\0'; in++) {
        int high = *in == '%' ? hex_value(in[1]) : -1;
        int low = high >= 0 ? hex_value(in[2]) : -1;
        if (low >= 0 && (high | low) != 0) {
            *out++ = static_cast<char>(high * 16 + low);
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    bool changed = static_cast<size_t>(out - host) != *length;
    *length = static_cast<size_t>(out - host);
    return changed;
}

bool has_non_ascii(const char *text)
{
    for (; *text != '\0'; text++)
        if (static_cast<unsigned char>(*text) >= 0x80)
            return true;
    return false;
}

// The usual spelling of an IPv4 address, four decimal numbers up to 255 without leading zeros,
// read without inet_aton, which costs more than the rest of a URL's cutting. Any other text
// (short, octal or hexadecimal forms) is left to inet_aton.
bool host_dotted_quad(const char *host, uint32_t *address)
{
    uint32_t value = 0;
    const char *p = host;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
            return false;
        uint32_t number = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 3; p++, digits++)
            number = number * 10 + static_cast<uint32_t>(*p - '0');
        if (number > 255)
            return false;
        value = value << 8 | number;
    }
    if (*p != '\0')
        return false;
    *address = htonl(value);
    return true;
}

// The host read as an IPv4 or IPv6 address into `ip`.
bool host_address(const char *host, qx_ipaddr *ip)
{
    uint32_t quad;
    if (host_dotted_quad(host, &quad)) {
        ip->family = AF_INET;
        ip->addr.ip = quad;
        return true;
    }
    struct in_addr v4;
    struct in6_addr v6;
    // inet_aton takes only text that begins with a digit, and every IPv6 text holds a colon:
    // most hosts are names, and these two tests spare them both parsers.
    if (host[0] >= '0' && host[0] <= '9' && inet_aton(host, &v4) != 0) {
        ip->family = AF_INET;
        ip->addr.ip = v4.s_addr;
        return true;
    }
    if (strchr(host, ':') != nullptr && inet_pton(AF_INET6, host, &v6) == 1) {
        ip->family = AF_INET6;
        memcpy(ip->addr.ip6, &v6, 16);
        return true;
    }
    return false;
}

}  // namespace

int urllist_ipv6_embedded_ipv4(const qx_ipaddr *ip, qx_ipaddr *ipv4)
{
    if (ip == nullptr || ip->family != AF_INET6)
        return 0;
    const uint8_t *b = ip->addr.ip6;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t compatible[12] = {};
    // The deprecated compatible form ::a.b.c.d; "::" and "::1" and the rest of 0.0.0.0/8 are
    // IPv6 addresses of their own.
    if (memcmp(b, mapped, 12) != 0 && (memcmp(b, compatible, 12) != 0 || b[12] == 0))
        return 0;
    if (ipv4 != nullptr) {
        *ipv4 = qx_ipaddr{};
        ipv4->family = AF_INET;
        memcpy(&ipv4->addr.ip, b + 12, 4);
    }
    return 1;
}

int urllist_isPrivateIP(const qx_ipaddr *ip)
{
    if (ip == nullptr)
        return 0;
    if (ip->family == AF_INET) {
        uint32_t a = ntohl(ip->addr.ip);
        return ((a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xa9fe || (a >> 20) == 0xac1 ||
                (a >> 16) == 0xc0a8)
                   ? 1
                   : 0;
    }
    if (ip->family != AF_INET6)
        return 0;
    const uint8_t *b = ip->addr.ip6;
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(b, loopback, 16) == 0)
        return 1;
    if ((((b[0] << 8) | b[1]) & 0xfe80) == 0xfe80)
        return 1;
    if ((b[0] & 0xfc) == 0xfc)
        return 1;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, mapped, 12) == 0) {
        qx_ipaddr v4;
        v4.family = AF_INET;
        memcpy(&v4.addr.ip, b + 12, 4);
        return urllist_isPrivateIP(&v4);
    }
    return 0;
}

namespace {

// Each thread keeps a few freed blocks for its next URLs: every request explodes one to three,
// and nearly all fit such a block.
using ExplodedBlockPool = qx_block_pool<2048, 4>;
thread_local ExplodedBlockPool exploded_block_pool;

// The record, room for `token_room` tokens right after it, then the working copy: one block
// per URL, as every request explodes several.
URLLIST_EXPLODED_URL *new_exploded_url(const char *url, size_t length, size_t token_room)
{
    size_t tokens_size = token_room * sizeof(URLLIST_TOKEN);
    const size_t need = sizeof(URLLIST_EXPLODED_URL) + tokens_size + length + 1;
    const bool pooled = need <= ExplodedBlockPool::kBlockBytes;
    auto *record = static_cast<URLLIST_EXPLODED_URL *>(pooled ? exploded_block_pool.take() : malloc(need));
    if (record == nullptr)
        return nullptr;
    memset(record, 0, sizeof(URLLIST_EXPLODED_URL));
    record->pooled = pooled ? 1 : 0;
    record->mangledURL = reinterpret_cast<char *>(record + 1) + tokens_size;
    memcpy(record->mangledURL, url, length + 1);
    record->url = url;
    record->host = const_cast<char *>(url);
    record->length = static_cast<int>(length);
    return record;
}

URLLIST_TOKEN *inline_tokens(URLLIST_EXPLODED_URL *record)
{
    return reinterpret_cast<URLLIST_TOKEN *>(record + 1);
}

size_t inline_token_room(const URLLIST_EXPLODED_URL *record)
{
    return static_cast<size_t>(record->mangledURL - reinterpret_cast<const char *>(record + 1)) /
           sizeof(URLLIST_TOKEN);
}

// Pieces of a URL (labels, segments): a few in place, more on the heap.
class Pieces {
public:
    void push_back(char *piece)
    {
        if (count_ < INLINE)
            inline_[count_] = piece;
        else
            more_.push_back(piece);  // may throw; the caller catches
        count_++;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    char *operator[](size_t i) const { return i < INLINE ? inline_[i] : more_[i - INLINE]; }
    char *back() const { return (*this)[count_ - 1]; }

private:
    static constexpr size_t INLINE = 32;
    char *inline_[INLINE];
    std::vector<char *> more_;
    size_t count_ = 0;
};

}  // namespace

URLLIST_EXPLODED_URL *urllist_new_urllist_exploded_url(const char *url)
{
    if (url == nullptr)
        return nullptr;
    return new_exploded_url(url, strlen(url), 0);
}

namespace {

// Most records never made these caches: a test is cheaper than a call that finds nothing.
void free_made(void *block)
{
    if (block != nullptr)
        free(block);
}

}  // namespace

void urllist_free_urllist_exploded_url(URLLIST_EXPLODED_URL *url)
{
    if (url == nullptr)
        return;
    if (url->tokens != inline_tokens(url))
        free_made(url->tokens);
    if (url->query_tree != nullptr)
        urllist_query_multiset_free(url->query_tree);
    if (url->query_tree_nocase != nullptr)
        urllist_query_multiset_free(url->query_tree_nocase);
    free_made(url->query_list);
    free_made(url->query_list_nocase);
    free_made(url->query_hash_list);
    free_made(url->query_hash_list_nocase);
    free_made(url->query_name_hash_list);
    free_made(url->query_name_hash_list_nocase);
    free_made(url->nocaseURL);
    free_made(url->nocaseMangledURL);
    free_made(url->asciihost);
    free_made(url->mangled_asciihost);
    if (url->pooled)
        exploded_block_pool.give(url);
    else
        free(url);
}

void urllist_idntoascii(const char *host, URLLIST_EXPLODED_URL *url, const CHARSET *charset)
{
    if (host == nullptr || url == nullptr || charset == nullptr || !(charset->flags & URLLIST_IDN_TO_ASCII))
        return;
    char *converted = nullptr;
    const char *input = host;
    if ((charset->flags & URLLIST_ANY_TO_UTF8) && charset->charset != nullptr) {
        converted = stringprep_convert(host, "UTF-8", charset->charset);
        if (converted == nullptr)
            return;
        input = converted;
    }
    char *ascii = nullptr;
    int rc = idna_to_ascii_8z(input, &ascii, 0);
    free(converted);
    if (rc != IDNA_SUCCESS || ascii == nullptr) {
        free(ascii);
        return;
    }
    size_t host_length = strlen(host);
    if (strlen(ascii) == host_length && memcmp(ascii, host, host_length) == 0) {
        free(ascii);
        return;
    }
    char *copy = strdup(ascii);
    if (copy == nullptr) {
        free(ascii);
        return;
    }
    url->asciihost = ascii;
    url->mangled_asciihost = copy;
}

namespace {

struct Cut {
    char *scheme = nullptr;
    bool named_scheme = false;
    char *host = nullptr;
    size_t host_len = 0;
    char *port = nullptr;
    char *path = nullptr;   // text after the "/" that ended the authority
    char *query = nullptr;  // text after the "?" or "#" that started the query
};

// Starts the query at the separator `at` (a "?" or "#"); notes a list entry's anchor.
void start_query(URLLIST_EXPLODED_URL *eu, char *at, bool list_entry, Cut *cut)
{
    char separator = *at;
    *at = '\0';
    char *query = at + 1;
    if (*query == '\0')
        return;
    cut->query = query;
    if (!list_entry)
        return;
    if (separator == '#') {
        eu->anchor = query;
    } else {
        char *hash = strchr(query, '#');
        if (hash != nullptr)
            eu->anchor = hash + 1;
    }
}

}  // namespace

URLLIST_EXPLODED_URL *urllist_explode_charset(const char *url, cat_t *cats, int not_list_url, int type_flags,
                                              const CHARSET *charset)
{
    if (url == nullptr || *url == '\0') {
        set_category(cats, CATEGORY_MALFORMED_URL);
        return nullptr;
    }
    const bool list_entry = not_list_url == 0;
    const int hashed = (type_flags & URLLIST_TYPE_HASH) != 0;
    const int host_hashed = hashed || (type_flags & URLLIST_TYPE_HOST_HASH) != 0;
    // Every token but scheme, port, query and terminator ends at a "." or a "/" (or the end),
    // so this many tokens fit unless a host conversion makes more labels. Labels and segments
    // lie before the first "?" or "#" but for a bracketed host that holds one: the rare URL that
    // needs more room gets its tokens from the heap.
    const size_t before_query = strcspn(url, "?#");
    const size_t url_length = before_query + strlen(url + before_query);
    size_t separators = 0;
    for (size_t i = 0; i < before_query; i++)
        separators += (url[i] == '.' || url[i] == '/') ? 1 : 0;
    URLLIST_EXPLODED_URL *eu = new_exploded_url(url, url_length, separators + 6);
    if (eu == nullptr)
        return nullptr;
    char *copy = eu->mangledURL;
    size_t length = static_cast<size_t>(eu->length);
    if (type_flags & URLLIST_TYPE_NOCASE)
        lower_in_place(copy, length);

    auto malformed = [&]() -> URLLIST_EXPLODED_URL * {
        set_category(cats, CATEGORY_MALFORMED_URL);
        urllist_free_urllist_exploded_url(eu);
        return nullptr;
    };

    // Scheme.
    Cut cut;
    char *authority = copy;
    char *separator = strstr(copy, "://");
    if (separator != nullptr && list_entry) {
        // An embedded URL in a path or query is no scheme separator.
        for (char *p = copy; p < separator; p++)
            if (*p == '/' || *p == '?') {
                separator = nullptr;
                break;
            }
    }
    if (separator != nullptr) {
        *separator = '\0';
        lower_in_place(copy, static_cast<size_t>(separator - copy));
        cut.scheme = copy;
        cut.named_scheme = true;
        urllist_hash_token(copy, static_cast<size_t>(separator - copy), hashed, &eu->scheme_hash);
        authority = separator + 3;
    } else if (!list_entry) {
        return malformed();
    } else {
        cut.scheme = star_text;
        eu->scheme_hash.city = URLLIST_HASH_STAR;
    }
    eu->scheme = cut.scheme;

    // Authority.
    char *host_start = authority;
    char *host_end = nullptr;
    char *end_of_authority = nullptr;
    bool scan_ended = false;
    for (char *p = authority; *p != '\0' && !scan_ended; p++) {
        switch (*p) {
        case '@':
            *p = '\0';
            eu->userinfo = authority;
            host_start = p + 1;
            host_end = nullptr;
            cut.port = nullptr;
            eu->hostHasBrackets = 0;
            break;
        case '[': {
            if (host_end != nullptr)
                break;
            char *close = strchr(p + 1, ']');
            if (close == nullptr) {
                host_start = p + 1;
                scan_ended = true;
                break;
            }
            host_start = p + 1;
            host_end = close;
            eu->hostHasBrackets = 1;
            p = close;
            break;
        }
        case ':':
            if (host_end == nullptr) {
                host_end = p;
                cut.port = p + 1;
            } else if (cut.port == nullptr) {
                cut.port = p + 1;
            }
            break;
        case '/':
            end_of_authority = p;
            break;
        case '?':
        case '#':
            end_of_authority = p;
            break;
        default:
            break;
        }
        if (end_of_authority != nullptr)
            break;
    }
    if (host_end == nullptr)
        host_end = end_of_authority != nullptr ? end_of_authority : host_start + strlen(host_start);
    eu->host_url_length = static_cast<int>(length);
    if (end_of_authority != nullptr) {
        size_t at = static_cast<size_t>(end_of_authority - copy);
        bool last = at + 1 == length;
        eu->host_url_length = (last && *end_of_authority != '/') ? static_cast<int>(length) : static_cast<int>(at);
        if (*end_of_authority == '/') {
            *end_of_authority = '\0';
            cut.path = end_of_authority + 1;
        } else {
            start_query(eu, end_of_authority, list_entry, &cut);
        }
    }
    // Terminate the host and the port in the working copy.
    if (cut.port != nullptr) {
        char *port_end = cut.port;
        while (*port_end != '\0' && *port_end != '/' && *port_end != '?' && *port_end != '#')
            port_end++;
        *port_end = '\0';
        if (*cut.port == '\0')
            cut.port = nullptr;
    }
    *host_end = '\0';
    cut.host = host_start;
    cut.host_len = strlen(host_start);

    // A request host is read as a browser reads it: escapes decoded, and one trailing dot
    // dropped when the rest is an address. The host then no longer matches the caller's text.
    const bool browser_host = !list_entry && !host_hashed;
    bool host_rewritten = false;
    if (browser_host && cut.host_len > 0)
        host_rewritten = decode_host(cut.host, &cut.host_len);

    // Address host.
    if (cut.host_len > 0) {
        if (host_address(cut.host, &eu->ip)) {
            eu->isIP = 1;
        } else if (browser_host && cut.host_len > 1 && cut.host[cut.host_len - 1] == '.') {
            cut.host[cut.host_len - 1] = '\0';
            if (host_address(cut.host, &eu->ip)) {
                eu->isIP = 1;
                cut.host_len--;
                host_rewritten = true;
            } else {
                cut.host[cut.host_len - 1] = '.';
            }
        }
        if (eu->isIP) {
            eu->isPrivateIP = static_cast<uint8_t>(urllist_isPrivateIP(&eu->ip));
            set_category(cats, CATEGORY_HOSTISIP);
        }
    }

    // Path segments (cut before the labels so a query after the path is known).
    Pieces segments;
    Pieces labels;
    try {
        if (cut.path != nullptr) {
            char *p = cut.path;
            char *segment = p;
            int pieces = 0;
            for (;; p++) {
                char c = *p;
                bool at_end = c == '\0' || c == '?' || c == '#';
                if (c == '/' && pieces + 1 < max_path_segments) {
                    *p = '\0';
                    if (*segment != '\0')
                        segments.push_back(segment);
                    pieces++;
                    segment = p + 1;
                    continue;
                }
                if (at_end) {
                    if (c != '\0')
                        start_query(eu, p, list_entry, &cut);
                    if (*segment != '\0')
                        segments.push_back(segment);
                    break;
                }
            }
        }
        if (cut.query != nullptr && only_query_separators(cut.query))
            cut.query = nullptr;

        // Host labels.
        if (cut.host_len == 0) {
            if (!list_entry || (cut.named_scheme && !segments.empty()))
                return malformed();
        } else if (eu->isIP) {
            labels.push_back(cut.host);
        } else {
            char *label_text = cut.host;
            // A request host in UTF-8 is converted as list entries of UTF-8 lists are, or it
            // could never match them.
            const CHARSET *conversion = charset;
            if (conversion == nullptr && browser_host && has_non_ascii(cut.host))
                conversion = &request_host_charset;
            if (conversion != nullptr)
                urllist_idntoascii(cut.host, eu, conversion);
            if (eu->asciihost == nullptr && host_rewritten) {
                eu->asciihost = strdup(cut.host);
                eu->mangled_asciihost = strdup(cut.host);
                if (eu->asciihost == nullptr || eu->mangled_asciihost == nullptr) {
                    urllist_free_urllist_exploded_url(eu);
                    return nullptr;
                }
            }
            if (eu->mangled_asciihost != nullptr)
                label_text = eu->mangled_asciihost;
            if (eu->asciihost != nullptr) {
                eu->host = eu->asciihost;
                eu->host_length = static_cast<int>(strlen(eu->host));
            }
            char *label = label_text;
            for (char *p = label_text;; p++) {
                if (*p == '.' && static_cast<int>(labels.size()) + 1 < max_domain_segments) {
                    *p = '\0';
                    labels.push_back(label);
                    label = p + 1;
                    continue;
                }
                if (*p == '\0') {
                    labels.push_back(label);
                    break;
                }
                *p = lower_ascii(*p);
            }
        }
        if (eu->isIP && host_rewritten) {
            // An address host is not cut, so the working copy shows its decoded text.
            eu->host = cut.host;
            eu->host_length = static_cast<int>(cut.host_len);
        } else if (eu->isIP || cut.host_len == 0 || eu->asciihost == nullptr) {
            // The working copy is cut into labels, so the host is shown from the caller's text.
            eu->host = const_cast<char *>(url) + (cut.host - copy);
            eu->host_length = static_cast<int>(cut.host_len);
        }
    } catch (...) {
        urllist_free_urllist_exploded_url(eu);
        return nullptr;
    }

    bool has_labels = !labels.empty();
    size_t nonempty_labels = 0;
    for (size_t i = 0; i < labels.size(); i++)
        if (*labels[i] != '\0')
            nonempty_labels++;
    if (has_labels && nonempty_labels == 0)
        return malformed();

    // Port token.
    bool make_port = false;
    const char *port_text = nullptr;
    bool is_http = eu->scheme_hash.city == URLLIST_HASH_HTTP;
    bool is_https = eu->scheme_hash.city == URLLIST_HASH_HTTPS;
    bool is_star = eu->scheme_hash.city == URLLIST_HASH_STAR;
    if (cut.port != nullptr) {
        eu->num_port = atoi(cut.port);
        port_text = cut.port;
        bool default_port = (is_http && strcmp(cut.port, "80") == 0) || (is_https && strcmp(cut.port, "443") == 0);
        make_port = !list_entry || !segments.empty() || !default_port;
    } else if (!list_entry || (has_labels && !segments.empty())) {
        make_port = true;
        if ((type_flags & URLLIST_TYPE_ALL_PORTS) || is_star) {
            strcpy(eu->portstr, "0-65535");
            eu->num_port = -1;
        } else if (is_http) {
            strcpy(eu->portstr, "80");
            eu->num_port = 80;
        } else if (is_https) {
            strcpy(eu->portstr, "443");
            eu->num_port = 443;
        } else {
            eu->portstr[0] = '\0';
            eu->num_port = 0;
        }
        port_text = eu->portstr;
    }

    // Tokens.
    bool scheme_token = cut.named_scheme || has_labels;
    size_t count = (scheme_token ? 1 : 0) + nonempty_labels + (make_port ? 1 : 0) + segments.size() +
                   (cut.query != nullptr ? 1 : 0);
    if (count + 1 <= inline_token_room(eu)) {
        eu->tokens = inline_tokens(eu);
        memset(eu->tokens, 0, (count + 1) * sizeof(URLLIST_TOKEN));
    } else {
        eu->tokens = static_cast<URLLIST_TOKEN *>(calloc(count + 1, sizeof(URLLIST_TOKEN)));
        if (eu->tokens == nullptr) {
            urllist_free_urllist_exploded_url(eu);
            return nullptr;
        }
    }
    URLLIST_TOKEN *t = eu->tokens;
    auto add_token = [&](char *text, UrlPart type, int hash_mode) {
        t->item = text;
        t->type = type;
        if (type != UP_QUERY)
            urllist_hash_token(text, strlen(text), hash_mode, &t->hash);
        t->nocase_hash = t->hash;
        // A hashed token's hash is not the hash of its text; lookups must not take the text's
        // case as the hash's.
        if (hash_mode && type == UP_PATH)
            t->case_state = URLLIST_CASE_DIFFERS;
        t++;
    };
    if (scheme_token) {
        t->item = cut.scheme;
        t->type = UP_PROTO;
        t->hash = eu->scheme_hash;
        t->nocase_hash = t->hash;
        t++;
    }
    for (size_t i = labels.size(); i-- > 0;) {
        if (*labels[i] == '\0')
            continue;
        if (eu->domains_num == 0 && !eu->isIP)
            eu->topLevelDomain = labels[i];
        add_token(labels[i], UP_HOST, host_hashed);
        eu->domains_num++;
    }
    if (make_port) {
        char *text = port_text == eu->portstr ? eu->portstr : const_cast<char *>(port_text);
        t->item = text;
        t->type = UP_PORT;
        myhash_t parsed;
        if (hashed && urllist_str2hash(text, strlen(text), &parsed) == 0) {
            t->hash = parsed;
            eu->num_port = 0;
        } else {
            urllist_hash(text, strlen(text), &t->hash);
        }
        t->nocase_hash = t->hash;
        t++;
    }
    for (size_t i = 0; i < segments.size(); i++) {
        if (i == 0)
            eu->path = t;
        add_token(segments[i], UP_PATH, hashed);
    }
    eu->paths_num = static_cast<int>(segments.size());
    if (!segments.empty()) {
        const char *last = segments.back();
        const char *dot = strrchr(last, '.');
        if (dot != nullptr && dot[1] != '\0')
            eu->fileExtension = const_cast<char *>(dot + 1);
    }
    if (cut.query != nullptr) {
        eu->query = t;
        add_token(cut.query, UP_QUERY, 0);
    }
    t->item = nullptr;
    t->type = UP_NULL;
    eu->tokens_num = static_cast<int>(count);
    eu->isRootURL = (segments.empty() && cut.query == nullptr) ? 1 : 0;
    return eu;
}

URLLIST_EXPLODED_URL *urllist_explode(const char *url, cat_t *cats, int not_list_url)
{
    return urllist_explode_charset(url, cats, not_list_url, 0, nullptr);
}

URLLIST_EXPLODED_URL *urllist_explode_hash(const char *url, cat_t *cats, int not_list_url, int type_flags)
{
    return urllist_explode_charset(url, cats, not_list_url, type_flags, nullptr);
}

URLLIST_EXPLODED_URL *urllist_ip_to_exploded_url(const qx_ipaddr *ip, const char *scheme)
{
    if (ip == nullptr || scheme == nullptr)
        return nullptr;
    char address[QXNET_IPV6_TEXT_SIZE + 2];
    if (qxnet_ntohost(ip, address, sizeof(address)) == nullptr)
        return nullptr;
    size_t scheme_length = strlen(scheme);
    size_t address_length = strlen(address);
    size_t text = scheme_length + 1 + address_length + 1;
    auto *eu = static_cast<URLLIST_EXPLODED_URL *>(calloc(1, sizeof(URLLIST_EXPLODED_URL) + text));
    if (eu == nullptr)
        return nullptr;
    eu->mangledURL = reinterpret_cast<char *>(eu + 1);
    memcpy(eu->mangledURL, scheme, scheme_length + 1);
    char *host = eu->mangledURL + scheme_length + 1;
    memcpy(host, address, address_length + 1);
    eu->tokens = static_cast<URLLIST_TOKEN *>(calloc(3, sizeof(URLLIST_TOKEN)));
    if (eu->tokens == nullptr) {
        free(eu);
        return nullptr;
    }
    eu->scheme = eu->mangledURL;
    urllist_hash(scheme, scheme_length, &eu->scheme_hash);
    eu->tokens[0].item = eu->scheme;
    eu->tokens[0].type = UP_PROTO;
    eu->tokens[0].hash = eu->scheme_hash;
    eu->tokens[0].nocase_hash = eu->scheme_hash;
    eu->tokens[1].item = host;
    eu->tokens[1].type = UP_HOST;
    urllist_hash(host, address_length, &eu->tokens[1].hash);
    eu->tokens[1].nocase_hash = eu->tokens[1].hash;
    eu->tokens[2].type = UP_NULL;
    eu->tokens_num = 2;
    eu->host = host;
    eu->host_length = static_cast<int>(address_length);
    eu->ip = *ip;
    eu->isIP = 1;
    eu->isPrivateIP = static_cast<uint8_t>(urllist_isPrivateIP(ip));
    eu->isRootURL = 1;
    eu->hostHasBrackets = ip->family == AF_INET6 ? 1 : 0;
    eu->length = static_cast<int>(scheme_length + address_length + 2);
    eu->url = nullptr;
    return eu;
}

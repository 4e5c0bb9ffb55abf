// URL exploder: cuts a request URL or a list entry into the hashed tokens the URL list tries
// are walked with (scheme, host labels from the top-level domain down, port, path segments,
// query), and notes the facts about the URL the lists and the policy engine use.
#include <arpa/inet.h>
#include <ctype.h>
#include <idna.h>
#include <stdlib.h>
#include <string.h>
#include <stringprep.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string>

#include "block_pool.h"
#include "cityhash.h"
#include "qxlog.h"
#include "urllist.h"
#include "urlstr.h"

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
struct LowerTable {
    char lower[256];
};

constexpr LowerTable make_lower()
{
    LowerTable table{};
    for (int c = 0; c < 256; c++)
        table.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return table;
}

constexpr LowerTable lower_table = make_lower();

char lower_ascii(char c)
{
    return lower_table.lower[static_cast<unsigned char>(c)];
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

// The characters a scan stops at, NUL always among them.
struct StopTable {
    bool stop[256];
};

constexpr StopTable make_stops(const char *chars)
{
    StopTable table{};
    table.stop[0] = true;
    for (; *chars != '\0'; chars++)
        table.stop[static_cast<unsigned char>(*chars)] = true;
    return table;
}

// What the authority scan stops at: the characters that end or restart a part, and the few
// that the host's labels need noted (dots, upper case, escapes and bytes beyond ASCII), so that
// a host of an ordinary name is cut into labels from the scan alone.
enum : uint8_t { kPlain = 0, kStop = 1, kDot = 2, kUpper = 3, kEscape = 4, kHigh = 5 };

struct ClassTable {
    uint8_t of[256];
};

constexpr ClassTable make_authority_classes()
{
    ClassTable table{};
    for (int c = 'A'; c <= 'Z'; c++)
        table.of[c] = kUpper;
    for (int c = 0x80; c < 256; c++)
        table.of[c] = kHigh;
    table.of[static_cast<unsigned char>('%')] = kEscape;
    table.of[static_cast<unsigned char>('.')] = kDot;
    for (const char *stops = "@[:/?#"; *stops != '\0'; stops++)
        table.of[static_cast<unsigned char>(*stops)] = kStop;
    table.of[0] = kStop;
    return table;
}

constexpr ClassTable authority_classes = make_authority_classes();

// The dots of a host as the authority scan met them; a host with more is cut the long way.
struct HostDots {
    static constexpr int kRoom = 24;
    char *at[kRoom];
    int count = 0;
    bool overflow = false;
    bool upper = false;   // an upper-case letter
    bool escape = false;  // a "%"
    bool high = false;    // a byte beyond ASCII

    void clear()
    {
        count = 0;
        overflow = upper = escape = high = false;
    }
    void note(uint8_t cls, char *p)
    {
        if (cls == kDot) {
            if (count < kRoom)
                at[count++] = p;
            else
                overflow = true;
        } else if (cls == kUpper) {
            upper = true;
        } else if (cls == kEscape) {
            escape = true;
        } else {
            high = true;
        }
    }
};
constexpr StopTable label_stops = make_stops(".");
constexpr StopTable path_stops = make_stops("/?#%");

// A "." or ".." segment, which an origin removes with the segment before it.
bool dot_segment(const char *segment, const char *end)
{
    return segment[0] == '.' && (end - segment == 1 || (end - segment == 2 && segment[1] == '.'));
}

// The first "://" of a text of `length` characters, or null.
char *find_scheme_separator(char *text, size_t length)
{
    char *end = text + length;
    for (char *p = text; p + 3 <= end;) {
        p = static_cast<char *>(memchr(p, ':', static_cast<size_t>(end - p)));
        if (p == nullptr)
            return nullptr;
        if (p[1] == '/' && p[2] == '/')
            return p;
        p++;
    }
    return nullptr;
}

// The hash of a lower-cased scheme; the two that nearly every request names are known. No
// hash text is four or five characters long, so a hashed entry's scheme hashes alike.
void hash_scheme(const char *scheme, size_t length, int hashed, myhash_t *hash)
{
    if (length == 4 && memcmp(scheme, "http", 4) == 0)
        hash->city = URLLIST_HASH_HTTP;
    else if (length == 5 && memcmp(scheme, "https", 5) == 0)
        hash->city = URLLIST_HASH_HTTPS;
    else
        urllist_hash_token(scheme, length, hashed, hash);
}

// The port a URL without one is given, by its scheme; their texts are no hash texts.
struct ImpliedPort {
    char text[sizeof(URLLIST_EXPLODED_URL::portstr)];  // copied whole into the record
    size_t length;
    int number;
    int64_t hash;
};

enum { kNoPort = 0, kAllPorts = 1, kHttpPort = 2, kHttpsPort = 3 };

ImpliedPort implied_port(const char *text, int number)
{
    ImpliedPort port{};
    port.length = strlen(text);
    memcpy(port.text, text, port.length + 1);
    myhash_t hash;
    urllist_hash(text, port.length, &hash);
    port.number = number;
    port.hash = hash.city;
    return port;
}

const ImpliedPort implied_ports[] = {implied_port("", 0), implied_port("0-65535", -1), implied_port("80", 80),
                                     implied_port("443", 443)};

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
bool host_address(const char *host, bool may_hold_colon, qx_ipaddr *ip)
{
    uint32_t quad;
    if (host_dotted_quad(host, &quad)) {
        ip->family = AF_INET;
        ip->addr.ip = quad;
        return true;
    }
    struct in_addr v4;
    struct in6_addr v6;
    // inet_aton takes only text that begins with a digit, and every IPv6 text holds a colon
    // (the caller knows when the host can hold none): most hosts are names, and these tests
    // spare them both parsers.
    if (host[0] >= '0' && host[0] <= '9' && inet_aton(host, &v4) != 0) {
        ip->family = AF_INET;
        ip->addr.ip = v4.s_addr;
        return true;
    }
    if (may_hold_colon && strchr(host, ':') != nullptr && inet_pton(AF_INET6, host, &v6) == 1) {
        ip->family = AF_INET6;
        memcpy(ip->addr.ip6, &v6, 16);
        return true;
    }
    return false;
}

}  // namespace

// Decodes the percent-escapes of a request host in place, as a browser does before it resolves
// the host; an escape of NUL stays as written. True when the host changed.
bool urllist_decode_host(char *host, size_t *length)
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

bool has_non_ascii(const char *text, size_t length)
{
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, 8);
        bits |= word;
    }
    for (; i < length; i++)
        bits |= static_cast<unsigned char>(text[i]);
    return (bits & 0x8080808080808080ULL) != 0;
}

// atoi of a port text: the usual up to nine digits read here, anything else by atoi.
int urllist_port_number(const char *text)
{
    int value = 0;
    int digits = 0;
    for (; digits < 9 && text[digits] >= '0' && text[digits] <= '9'; digits++)
        value = value * 10 + (text[digits] - '0');
    const bool more_digits = text[digits] >= '0' && text[digits] <= '9';
    return digits > 0 && !more_digits ? value : atoi(text);
}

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

// Where the tokens may start after a working copy of `length` characters.
size_t token_offset(size_t length)
{
    size_t end = sizeof(URLLIST_EXPLODED_URL) + length + 1;
    return (end + alignof(URLLIST_TOKEN) - 1) / alignof(URLLIST_TOKEN) * alignof(URLLIST_TOKEN);
}

// A record is cleared or copied with plain 16-byte moves: for a block of its size the compiler
// picks string instructions, which start slowly, and every request makes one to three records.
template <bool Copy>
__attribute__((always_inline)) inline void move_record(URLLIST_EXPLODED_URL *record, const URLLIST_EXPLODED_URL *from)
{
#if defined(__SSE2__)
    static_assert(sizeof(URLLIST_EXPLODED_URL) % 16 == 0, "the record is moved in 16-byte pieces");
    auto *to = reinterpret_cast<__m128i *>(record);
    [[maybe_unused]] const auto *source = reinterpret_cast<const __m128i *>(from);
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof(URLLIST_EXPLODED_URL) / 16; i++)
        _mm_storeu_si128(to + i, Copy ? _mm_loadu_si128(source + i) : zero);
#else
    if (Copy)
        memcpy(static_cast<void *>(record), from, sizeof(URLLIST_EXPLODED_URL));
    else
        memset(static_cast<void *>(record), 0, sizeof(URLLIST_EXPLODED_URL));
#endif
}

// The record, the working copy, then room for tokens: one block per URL, as every request
// explodes several. A URL that fits a reused block takes one, and its tokens take the rest of
// the block when they fit there; a longer URL gets a block of its own with room for
// `token_room` tokens. The cut counts the tokens, so no pass over the text is spent on guessing.
__attribute__((always_inline)) inline URLLIST_EXPLODED_URL *new_exploded_url(const char *url, size_t length,
                                                                         size_t token_room, size_t *room)
{
    const size_t tokens_at = token_offset(length);
    // Strictly inside: the tokens' place then lies in the block whatever the room, so no other
    // block's tokens can be taken for the record's own (see tokens_inline).
    const bool pooled = tokens_at < ExplodedBlockPool::kBlockBytes;
    const size_t need = pooled ? ExplodedBlockPool::kBlockBytes : tokens_at + token_room * sizeof(URLLIST_TOKEN);
    auto *record = static_cast<URLLIST_EXPLODED_URL *>(pooled ? exploded_block_pool.take() : malloc(need));
    if (record == nullptr)
        return nullptr;
    move_record<false>(record, nullptr);
    record->pooled = pooled ? 1 : 0;
    *room = (need - tokens_at) / sizeof(URLLIST_TOKEN);
    record->mangledURL = reinterpret_cast<char *>(record + 1);
    memcpy(record->mangledURL, url, length + 1);
    record->url = url;
    record->host = const_cast<char *>(url);
    record->length = static_cast<int>(length);
    return record;
}

URLLIST_TOKEN *inline_tokens(URLLIST_EXPLODED_URL *record)
{
    return reinterpret_cast<URLLIST_TOKEN *>(reinterpret_cast<char *>(record) +
                                             token_offset(static_cast<size_t>(record->length)));
}

// Whether the tokens sit in the record's own block, where every record keeps the place for them.
bool tokens_inline(const URLLIST_EXPLODED_URL *record)
{
    return reinterpret_cast<uintptr_t>(record->tokens) ==
           reinterpret_cast<uintptr_t>(record) + token_offset(static_cast<size_t>(record->length));
}

// A piece of a URL (label, segment) and its length.
struct Piece {
    char *text;
    size_t length;
};

// Pieces of a URL: a few in place, more on the heap.
class Pieces {
public:
    void push_back(char *piece, size_t length)
    {
        nonempty_ += length != 0 ? 1 : 0;
        if (count_ < INLINE)
            inline_[count_] = Piece{piece, length};
        else
            more_.push_back(Piece{piece, length});  // may throw; the caller catches
        count_++;
    }
    size_t size() const { return count_; }
    size_t nonempty() const { return nonempty_; }
    bool empty() const { return count_ == 0; }
    void clear()
    {
        more_.clear();
        count_ = nonempty_ = 0;
    }
    const Piece &operator[](size_t i) const { return i < INLINE ? inline_[i] : more_[i - INLINE]; }
    const Piece &back() const { return (*this)[count_ - 1]; }

private:
    static constexpr size_t INLINE = 32;
    Piece inline_[INLINE];
    std::vector<Piece> more_;
    size_t count_ = 0;
    size_t nonempty_ = 0;
};

// Cuts again, in its normal form, a path that the first cut found spelt otherwise: the cut
// put NULs where the slashes were, up to `end` (where the query, if any, was cut off).
__attribute__((noinline)) void recut_normal_path(char *path, char *end, bool lower, Pieces *segments)
{
    for (char *p = path; p < end; p++)
        if (*p == '\0')
            *p = '/';
    const size_t length = urlstr_normalize_path(path, static_cast<size_t>(end - path), lower);
    path[length] = '\0';
    segments->clear();
    char *segment = path;
    int pieces = 0;
    for (char *p = path;; p++) {
        if (*p == '/' && pieces + 1 < max_path_segments) {
            *p = '\0';
            if (*segment != '\0')
                segments->push_back(segment, static_cast<size_t>(p - segment));
            pieces++;
            segment = p + 1;
        } else if (*p == '\0') {
            if (*segment != '\0')
                segments->push_back(segment, static_cast<size_t>(p - segment));
            return;
        }
    }
}

}  // namespace

URLLIST_EXPLODED_URL *urllist_new_urllist_exploded_url(const char *url)
{
    if (url == nullptr)
        return nullptr;
    size_t room;
    return new_exploded_url(url, strlen(url), 0, &room);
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
    if (!tokens_inline(url))
        free_made(url->tokens);
    // The lookups make their caches only once they have marked them made: a record that no
    // lookup filled has none to free.
    if (url->query_parsed | url->query_hashed | url->query_nocase_done | url->nocase_tokens_done |
        url->nocase_url_done) {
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
    }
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

// What a web URL with a query is cut into depends on the text before its query alone: the
// scans stop at the first "?" or "#", and the query becomes one token. Each thread keeps the
// cut of a few such texts, and a URL that starts with one of them and goes on with a query is
// laid out from it instead of being cut again. Every deny-page pass explodes a URL of this kind
// whose text before the query is the same for every pass of one page.
// A request URL the memo may hold or lay out: nothing but case folding changes a query. Only
// URLs of a web scheme are kept, so only those find a kept cut.
bool memo_eligible(bool list_entry, int type_flags, const CHARSET *charset)
{
    return !list_entry && charset == nullptr && !(type_flags & URLLIST_TYPE_NOCASE);
}

bool has_web_scheme(const char *url, size_t length)
{
    return (length >= 7 && memcmp(url, "http://", 7) == 0) || (length >= 8 && memcmp(url, "https://", 8) == 0);
}

// Where a pointer of a kept cut points: nowhere, or an offset into the working copy, the
// caller's text or the record (an implied port's text).
struct CutPlace {
    enum : uint8_t { kNowhere = 0, kCopy = 1, kUrl = 2, kRecord = 3 };
    uint8_t in = kNowhere;
    uint32_t offset = 0;
};

struct CutMemoEntry {
    static constexpr size_t kBaseRoom = 480;
    static constexpr size_t kTokenRoom = 24;
    // The record's pointers into the text, in this order.
    enum { kExtension, kTopLevelDomain, kAnchor, kScheme, kUserinfo, kHost, kFields };

    size_t base_length = 0;  // 0: the entry holds nothing
    int type_flags = 0;
    bool referenced = false;
    int token_count = 0;  // the query's token included, the terminator not
    int path_index = -1;
    int query_index = -1;
    URLLIST_EXPLODED_URL record{};
    CutPlace fields[kFields]{};
    URLLIST_TOKEN tokens[kTokenRoom]{};
    CutPlace items[kTokenRoom]{};
    char text[kBaseRoom]{};  // the caller's text before the query
    char cut[kBaseRoom]{};   // the working copy of it as cut, with the NUL at the query's separator
};

class CutMemo {
public:
    static constexpr int kEntries = 4;

    // The exploded URL laid out from a kept cut, or null when none applies.
    URLLIST_EXPLODED_URL *lay_out(const char *url, size_t url_length, int type_flags, cat_t *cats)
    {
        // Most URLs have no query where a kept text ends: that shows in the kept lengths and
        // flags alone, without reaching into the entries.
        for (int i = 0; i < kEntries; i++) {
            const size_t base = bases_[i];
            if (base != 0 && base < url_length && flags_[i] == type_flags && (url[base] == '?' || url[base] == '#'))
                return search(i, url, url_length, type_flags, cats);
        }
        return nullptr;
    }

    // Keeps the cut of a URL just exploded, when it can be laid out again and a URL with the
    // same text before its query was seen lately: most texts come once, and for them only a
    // sign of the text is noted.
    void keep(const URLLIST_EXPLODED_URL *eu, const char *url, int type_flags)
    {
        if (eu->query == nullptr || eu->query->item == nullptr || eu->asciihost != nullptr ||
            eu->mangled_asciihost != nullptr)
            return;
        const size_t base = static_cast<size_t>(eu->query->item - eu->mangledURL) - 1;
        const size_t count = static_cast<size_t>(eu->tokens_num);
        // A host in brackets is left to the full cut: its end is searched for past the stops.
        if (base == 0 || base >= CutMemoEntry::kBaseRoom || count + 1 > CutMemoEntry::kTokenRoom ||
            !seen_before(eu, base, type_flags) || !has_web_scheme(url, base) || memchr(url, '[', base) != nullptr)
            return;
        store(eu, url, type_flags, base, count);
    }

private:
    __attribute__((noinline)) void store(const URLLIST_EXPLODED_URL *eu, const char *url, int type_flags, size_t base,
                                         size_t count)
    {
        CutPlace fields[CutMemoEntry::kFields];
        CutPlace items[CutMemoEntry::kTokenRoom];
        const char *const pointers[CutMemoEntry::kFields] = {eu->fileExtension, eu->topLevelDomain, eu->anchor,
                                                             eu->scheme,        eu->userinfo,       eu->host};
        for (int i = 0; i < CutMemoEntry::kFields; i++)
            if (!place_of(eu, url, pointers[i], &fields[i]))
                return;
        for (size_t i = 0; i < count; i++)
            if (!place_of(eu, url, eu->tokens[i].item, &items[i]))
                return;
        CutMemoEntry &entry = victim();
        entry.base_length = base;
        const size_t slot = static_cast<size_t>(&entry - entries_);
        bases_[slot] = static_cast<uint32_t>(base);
        flags_[slot] = type_flags;
        entry.type_flags = type_flags;
        entry.referenced = false;
        entry.token_count = static_cast<int>(count);
        entry.path_index = eu->path != nullptr ? static_cast<int>(eu->path - eu->tokens) : -1;
        entry.query_index = static_cast<int>(eu->query - eu->tokens);
        move_record<true>(&entry.record, eu);
        memcpy(entry.fields, fields, sizeof fields);
        memcpy(entry.items, items, count * sizeof(CutPlace));
        memcpy(entry.tokens, eu->tokens, (count + 1) * sizeof(URLLIST_TOKEN));
        memcpy(entry.text, url, base);
        memcpy(entry.cut, eu->mangledURL, base + 1);
    }

    // Where `text` points, false for a place a laid-out record could not have.
    static bool place_of(const URLLIST_EXPLODED_URL *eu, const char *url, const char *text, CutPlace *place)
    {
        const size_t length = static_cast<size_t>(eu->length);
        const char *record = reinterpret_cast<const char *>(eu);
        if (text == nullptr)
            *place = CutPlace{CutPlace::kNowhere, 0};
        else if (text >= eu->mangledURL && text <= eu->mangledURL + length)
            *place = CutPlace{CutPlace::kCopy, static_cast<uint32_t>(text - eu->mangledURL)};
        else if (text >= url && text <= url + length)
            *place = CutPlace{CutPlace::kUrl, static_cast<uint32_t>(text - url)};
        else if (text >= record && text < record + sizeof(URLLIST_EXPLODED_URL))
            *place = CutPlace{CutPlace::kRecord, static_cast<uint32_t>(text - record)};
        else
            return false;
        return true;
    }

    // The first entry from `first` on whose text the URL goes on with a query, laid out.
    __attribute__((noinline)) URLLIST_EXPLODED_URL *search(int first, const char *url, size_t url_length,
                                                           int type_flags, cat_t *cats)
    {
        for (int i = first; i < kEntries; i++) {
            CutMemoEntry &entry = entries_[i];
            const size_t base = entry.base_length;
            if (base == 0 || base >= url_length || entry.type_flags != type_flags ||
                (url[base] != '?' && url[base] != '#') || memcmp(url, entry.text, base) != 0 ||
                only_query_separators(url + base + 1))
                continue;
            entry.referenced = true;
            return from_entry(entry, url, url_length, cats);
        }
        return nullptr;
    }

    // The next entry to replace: the first, from the hand on, that no URL was laid out from
    // since it was passed last.
    CutMemoEntry &victim()
    {
        for (;;) {
            CutMemoEntry &entry = entries_[hand_];
            hand_ = (hand_ + 1) % kEntries;
            if (entry.base_length == 0 || !entry.referenced)
                return entry;
            entry.referenced = false;
        }
    }

    static URLLIST_EXPLODED_URL *from_entry(const CutMemoEntry &entry, const char *url, size_t url_length, cat_t *cats)
    {
        const size_t count = static_cast<size_t>(entry.token_count);
        // The block as new_exploded_url lays it out; the record is copied whole from the entry.
        const size_t tokens_at = token_offset(url_length);
        const bool pooled = tokens_at < ExplodedBlockPool::kBlockBytes;
        const size_t need = pooled ? ExplodedBlockPool::kBlockBytes : tokens_at + (count + 1) * sizeof(URLLIST_TOKEN);
        auto *eu = static_cast<URLLIST_EXPLODED_URL *>(pooled ? exploded_block_pool.take() : malloc(need));
        if (eu == nullptr)
            return nullptr;
        move_record<true>(eu, &entry.record);
        eu->pooled = pooled ? 1 : 0;
        eu->length = static_cast<int>(url_length);
        eu->url = url;
        char *copy = reinterpret_cast<char *>(eu + 1);
        eu->mangledURL = copy;
        const size_t base = entry.base_length;
        memcpy(copy, entry.cut, base + 1);
        memcpy(copy + base + 1, url + base + 1, url_length - base);
        URLLIST_TOKEN *tokens = inline_tokens(eu);
        if (count + 1 > (need - tokens_at) / sizeof(URLLIST_TOKEN)) {
            tokens = static_cast<URLLIST_TOKEN *>(calloc(count + 1, sizeof(URLLIST_TOKEN)));
            if (tokens == nullptr) {
                eu->tokens = inline_tokens(eu);
                urllist_free_urllist_exploded_url(eu);
                return nullptr;
            }
        }
        eu->tokens = tokens;
        const uintptr_t bases[] = {0, reinterpret_cast<uintptr_t>(copy), reinterpret_cast<uintptr_t>(url),
                                   reinterpret_cast<uintptr_t>(eu)};
        auto at = [&bases](const CutPlace &place) {
            return reinterpret_cast<char *>(bases[place.in] + place.offset);
        };
        memcpy(static_cast<void *>(tokens), entry.tokens, (count + 1) * sizeof(URLLIST_TOKEN));
        for (size_t i = 0; i < count; i++)
            tokens[i].item = at(entry.items[i]);
        eu->fileExtension = at(entry.fields[CutMemoEntry::kExtension]);
        eu->topLevelDomain = at(entry.fields[CutMemoEntry::kTopLevelDomain]);
        eu->anchor = at(entry.fields[CutMemoEntry::kAnchor]);
        eu->scheme = at(entry.fields[CutMemoEntry::kScheme]);
        eu->userinfo = at(entry.fields[CutMemoEntry::kUserinfo]);
        eu->host = at(entry.fields[CutMemoEntry::kHost]);
        eu->path = entry.path_index >= 0 ? tokens + entry.path_index : nullptr;
        eu->query = tokens + entry.query_index;
        if (eu->isIP)
            set_category(cats, CATEGORY_HOSTISIP);
        return eu;
    }

    // Whether the sign of the URL's text before its query was noted among the last few; notes
    // it when not. The sign mixes the hashes its cut gave the tokens of that text with its
    // length and flags: a sign shared by two texts only costs a cut kept in vain.
    bool seen_before(const URLLIST_EXPLODED_URL *eu, size_t base, int type_flags)
    {
        uint64_t sign = (static_cast<uint64_t>(base) << 8) ^ static_cast<uint64_t>(type_flags);
        for (const URLLIST_TOKEN *t = eu->tokens; t != eu->query; t++)
            sign = (sign ^ static_cast<uint64_t>(t->hash.city)) * 0x9e3779b97f4a7c15ULL;
        sign |= 1;  // never the empty slot's 0
        for (uint64_t noted : signs_)
            if (noted == sign)
                return true;
        signs_[sign_hand_] = sign;
        sign_hand_ = (sign_hand_ + 1) % kSigns;
        return false;
    }

    static constexpr int kSigns = 8;

    CutMemoEntry entries_[kEntries];
    // Each entry's base_length and type_flags again, side by side for lay_out().
    uint32_t bases_[kEntries] = {};
    int flags_[kEntries] = {};
    int hand_ = 0;
    uint64_t signs_[kSigns] = {};
    int sign_hand_ = 0;
};

constinit thread_local CutMemo cut_memo;

}  // namespace

URLLIST_EXPLODED_URL *urllist_explode_charset_length(const char *url, size_t url_length, cat_t *cats,
                                                     int not_list_url, int type_flags, const CHARSET *charset)
{
    if (url == nullptr || *url == '\0') {
        set_category(cats, CATEGORY_MALFORMED_URL);
        return nullptr;
    }
    const bool list_entry = not_list_url == 0;
    const int hashed = (type_flags & URLLIST_TYPE_HASH) != 0;
    const int host_hashed = hashed || (type_flags & URLLIST_TYPE_HOST_HASH) != 0;
    const bool memo = memo_eligible(list_entry, type_flags, charset);
    if (memo) {
        if (URLLIST_EXPLODED_URL *laid_out = cut_memo.lay_out(url, url_length, type_flags, cats))
            return laid_out;
    }
    // A URL too long for a reused block gets a block of its own, with room for its tokens:
    // every token but scheme, port, query and terminator ends at a "." or a "/" (or the end),
    // and labels and segments lie before the first "?" or "#" but for a bracketed host that
    // holds one (the rare URL that needs more room then gets its tokens from the heap).
    size_t token_room = 0;
    if (token_offset(url_length) >= ExplodedBlockPool::kBlockBytes) {
        const size_t before_query = strcspn(url, "?#");
        for (size_t i = 0; i < before_query; i++)
            token_room += (url[i] == '.' || url[i] == '/') ? 1 : 0;
        token_room += 6;
    }
    size_t room = 0;
    URLLIST_EXPLODED_URL *eu = new_exploded_url(url, url_length, token_room, &room);
    if (eu == nullptr)
        return nullptr;
    char *copy = eu->mangledURL;
    size_t length = url_length;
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
    // Nearly every URL starts with one of two schemes, whose separator is the first "://" and
    // follows no "/" or "?".
    char *separator;
    bool web_scheme = true;
    if (length >= 7 && memcmp(copy, "http://", 7) == 0) {
        separator = copy + 4;
    } else if (length >= 8 && memcmp(copy, "https://", 8) == 0) {
        separator = copy + 5;
    } else {
        separator = find_scheme_separator(copy, length);
        web_scheme = false;
    }
    if (separator != nullptr && list_entry && !web_scheme) {
        // An embedded URL in a path or query is no scheme separator.
        for (char *p = copy; p < separator; p++)
            if (*p == '/' || *p == '?') {
                separator = nullptr;
                break;
            }
    }
    if (separator != nullptr) {
        *separator = '\0';
        const size_t scheme_length = static_cast<size_t>(separator - copy);
        cut.scheme = copy;
        cut.named_scheme = true;
        // Nearly every request names one of two schemes, written in lower case already.
        if (scheme_length == 4 && memcmp(copy, "http", 4) == 0) {
            eu->scheme_hash.city = URLLIST_HASH_HTTP;
        } else if (scheme_length == 5 && memcmp(copy, "https", 5) == 0) {
            eu->scheme_hash.city = URLLIST_HASH_HTTPS;
        } else {
            lower_in_place(copy, scheme_length);
            hash_scheme(copy, scheme_length, hashed, &eu->scheme_hash);
        }
        authority = separator + 3;
    } else if (!list_entry) {
        return malformed();
    } else {
        cut.scheme = star_text;
        eu->scheme_hash.city = URLLIST_HASH_STAR;
    }
    eu->scheme = cut.scheme;

    // Authority: one scan from stop character to stop character, noting what the host's labels
    // need on the way.
    char *host_start = authority;
    char *host_end = nullptr;
    char *end_of_authority = nullptr;
    bool unclosed_bracket = false;
    HostDots dots;
    for (char *p = authority;; p++) {
        uint8_t cls;
        while ((cls = authority_classes.of[static_cast<unsigned char>(*p)]) == kPlain)
            p++;
        if (cls != kStop) {
            if (host_end == nullptr)
                dots.note(cls, p);
            continue;
        }
        const char c = *p;
        if (c == '\0')
            break;
        if (c == '@') {
            *p = '\0';
            eu->userinfo = authority;
            host_start = p + 1;
            host_end = nullptr;
            cut.port = nullptr;
            eu->hostHasBrackets = 0;
            dots.clear();
        } else if (c == '[') {
            if (host_end != nullptr)
                continue;
            char *close = strchr(p + 1, ']');
            host_start = p + 1;
            if (close == nullptr) {
                unclosed_bracket = true;
                break;
            }
            host_end = close;
            eu->hostHasBrackets = 1;
            p = close;
        } else if (c == ':') {
            if (host_end == nullptr) {
                host_end = p;
                cut.port = p + 1;
            } else if (cut.port == nullptr) {
                cut.port = p + 1;
            }
        } else {  // "/", "?" or "#"
            end_of_authority = p;
            break;
        }
    }
    if (host_end == nullptr)
        // The scan wrote no terminator from the host on: it runs to the end of the copy.
        host_end = end_of_authority != nullptr ? end_of_authority : copy + length;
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
    // The scan stopped at the first colon of an unbracketed host: nothing ends it earlier.
    cut.host_len = static_cast<size_t>(host_end - host_start);

    // A request host is read as a browser reads it: escapes decoded, and one trailing dot
    // dropped when the rest is an address. The host then no longer matches the caller's text.
    const bool browser_host = !list_entry && !host_hashed;
    // The scan's notes describe the host as it stands between its ends; a bracket moves them.
    const bool scanned_host = !eu->hostHasBrackets && !unclosed_bracket;
    bool host_rewritten = false;
    if (browser_host && cut.host_len > 0 && (!scanned_host || dots.escape))
        host_rewritten = urllist_decode_host(cut.host, &cut.host_len);
    // Only a bracketed host, the rest of an unclosed bracket or a decoded host can hold a colon.
    const bool may_hold_colon = eu->hostHasBrackets || unclosed_bracket || host_rewritten;

    // Address host: every address text starts with a digit or holds a colon.
    if (cut.host_len > 0) {
        if (((cut.host[0] >= '0' && cut.host[0] <= '9') || may_hold_colon) &&
            host_address(cut.host, may_hold_colon, &eu->ip)) {
            eu->isIP = 1;
        } else if (browser_host && cut.host_len > 1 && cut.host[cut.host_len - 1] == '.') {
            cut.host[cut.host_len - 1] = '\0';
            if (host_address(cut.host, may_hold_colon, &eu->ip)) {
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
            // One scan cuts the segments and notes whether the path is spelt as an origin reads
            // it: one with an escape or a dot segment is normalised and cut again.
            char *p = cut.path;
            char *segment = p;
            int pieces = 0;
            bool unusual = false;
            for (;; p++) {
                while (!path_stops.stop[static_cast<unsigned char>(*p)])
                    p++;
                const char c = *p;
                if (c == '%') {
                    unusual = true;
                    continue;
                }
                if (c == '/') {
                    if (pieces + 1 < max_path_segments) {
                        *p = '\0';
                        if (*segment != '\0') {
                            segments.push_back(segment, static_cast<size_t>(p - segment));
                            unusual |= dot_segment(segment, p);
                        }
                        pieces++;
                        segment = p + 1;
                    }
                    continue;
                }
                if (c != '\0')
                    start_query(eu, p, list_entry, &cut);
                if (*segment != '\0') {
                    segments.push_back(segment, static_cast<size_t>(p - segment));
                    unusual |= dot_segment(segment, p);
                }
                break;
            }
            if (unusual && !hashed) [[unlikely]]
                recut_normal_path(cut.path, p, (type_flags & URLLIST_TYPE_NOCASE) != 0, &segments);
        }
        if (cut.query != nullptr && only_query_separators(cut.query))
            cut.query = nullptr;

        // Host labels.
        if (cut.host_len == 0) {
            if (!list_entry || (cut.named_scheme && !segments.empty()))
                return malformed();
        } else if (eu->isIP) {
            labels.push_back(cut.host, cut.host_len);
        } else {
            char *label_text = cut.host;
            // A request host in UTF-8 is converted as list entries of UTF-8 lists are, or it
            // could never match them.
            const CHARSET *conversion = charset;
            const bool non_ascii = scanned_host && !host_rewritten ? dots.high : has_non_ascii(cut.host, cut.host_len);
            if (conversion == nullptr && browser_host && non_ascii)
                conversion = &request_host_charset;
            bool mapped_address = false;
            if (conversion != nullptr) {
                urllist_idntoascii(cut.host, eu, conversion);
                // The mapping makes full-width digits and ideographic full stops ASCII: the host
                // may be an address only now, as a browser then reads it.
                mapped_address = eu->asciihost != nullptr && host_address(eu->asciihost, false, &eu->ip);
            }
            if (mapped_address) [[unlikely]] {
                eu->isIP = 1;
                eu->isPrivateIP = static_cast<uint8_t>(urllist_isPrivateIP(&eu->ip));
                set_category(cats, CATEGORY_HOSTISIP);
                eu->host = eu->asciihost;
                eu->host_length = static_cast<int>(strlen(eu->host));
                // One label, as for any address host.
                labels.push_back(eu->mangled_asciihost, static_cast<size_t>(eu->host_length));
            } else {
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
                if (label_text == cut.host && scanned_host && !host_rewritten && !dots.overflow) {
                    // The host as scanned: its dots are known, and it needs lower-casing only when
                    // the scan met an upper-case letter.
                    if (dots.upper)
                        lower_in_place(cut.host, cut.host_len);
                    for (int i = 0; i < dots.count; i++) {
                        *dots.at[i] = '\0';
                        labels.push_back(label, static_cast<size_t>(dots.at[i] - label));
                        label = dots.at[i] + 1;
                    }
                    labels.push_back(label, static_cast<size_t>(cut.host + cut.host_len - label));
                } else {
                    for (char *p = label_text;; p++) {
                        const char c = *p;
                        if (label_stops.stop[static_cast<unsigned char>(c)]) {
                            if (c == '\0') {
                                labels.push_back(label, static_cast<size_t>(p - label));
                                break;
                            }
                            if (static_cast<int>(labels.size()) + 1 < max_domain_segments) {
                                *p = '\0';
                                labels.push_back(label, static_cast<size_t>(p - label));
                                label = p + 1;
                            }
                            continue;
                        }
                        *p = lower_ascii(c);
                    }
                }
            }
        }
        if (eu->isIP && eu->asciihost != nullptr) [[unlikely]] {
            // An address only once mapped: the host is shown as mapped.
        } else if (eu->isIP && host_rewritten) {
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
    const size_t nonempty_labels = labels.nonempty();
    if (has_labels && nonempty_labels == 0)
        return malformed();

    // Port token.
    bool make_port = false;
    const char *port_text = nullptr;
    size_t port_length = 0;
    int64_t port_hash = 0;
    bool port_hash_known = false;
    bool is_http = eu->scheme_hash.city == URLLIST_HASH_HTTP;
    bool is_https = eu->scheme_hash.city == URLLIST_HASH_HTTPS;
    bool is_star = eu->scheme_hash.city == URLLIST_HASH_STAR;
    if (cut.port != nullptr) {
        eu->num_port = urllist_port_number(cut.port);
        port_text = cut.port;
        port_length = strlen(cut.port);
        bool default_port = (is_http && strcmp(cut.port, "80") == 0) || (is_https && strcmp(cut.port, "443") == 0);
        make_port = !list_entry || !segments.empty() || !default_port;
    } else if (!list_entry || (has_labels && !segments.empty())) {
        make_port = true;
        // The texts of the implied ports are no hash texts, so their hashes are known.
        const ImpliedPort *implied = &implied_ports[kNoPort];
        if ((type_flags & URLLIST_TYPE_ALL_PORTS) || is_star)
            implied = &implied_ports[kAllPorts];
        else if (is_http)
            implied = &implied_ports[kHttpPort];
        else if (is_https)
            implied = &implied_ports[kHttpsPort];
        memcpy(eu->portstr, implied->text, sizeof(eu->portstr));
        eu->num_port = implied->number;
        port_text = eu->portstr;
        port_length = implied->length;
        port_hash = implied->hash;
        port_hash_known = true;
    }

    // Tokens.
    bool scheme_token = cut.named_scheme || has_labels;
    size_t count = (scheme_token ? 1 : 0) + nonempty_labels + (make_port ? 1 : 0) + segments.size() +
                   (cut.query != nullptr ? 1 : 0);
    if (count + 1 <= room) {
        eu->tokens = inline_tokens(eu);
    } else {
        eu->tokens = static_cast<URLLIST_TOKEN *>(calloc(count + 1, sizeof(URLLIST_TOKEN)));
        if (eu->tokens == nullptr) {
            urllist_free_urllist_exploded_url(eu);
            return nullptr;
        }
    }
    URLLIST_TOKEN *t = eu->tokens;
    auto put = [&](char *text, UrlPart type, int64_t hash, uint8_t case_state) {
        t->hash.city = hash;
        t->nocase_hash.city = hash;
        t->type = type;
        t->case_state = case_state;
        t->item = text;
        t++;
    };
    auto token_hash = [](const Piece &piece, int hash_mode) {
        if (!hash_mode)
            return static_cast<int64_t>(CityHash64(piece.text, piece.length));
        myhash_t hash;
        urllist_hash_token(piece.text, piece.length, hash_mode, &hash);
        return hash.city;
    };
    if (scheme_token)
        put(cut.scheme, UP_PROTO, eu->scheme_hash.city, URLLIST_CASE_UNKNOWN);
    for (size_t i = labels.size(); i-- > 0;) {
        const Piece &label = labels[i];
        if (label.length == 0)
            continue;
        if (eu->domains_num == 0 && !eu->isIP)
            eu->topLevelDomain = label.text;
        put(label.text, UP_HOST, token_hash(label, host_hashed), URLLIST_CASE_UNKNOWN);
        eu->domains_num++;
    }
    if (make_port) {
        char *text = port_text == eu->portstr ? eu->portstr : const_cast<char *>(port_text);
        myhash_t hash;
        if (port_hash_known) {
            hash.city = port_hash;
        } else if (hashed && urllist_str2hash(text, port_length, &hash) == 0) {
            eu->num_port = 0;
        } else {
            urllist_hash(text, port_length, &hash);
        }
        put(text, UP_PORT, hash.city, URLLIST_CASE_UNKNOWN);
    }
    for (size_t i = 0; i < segments.size(); i++) {
        if (i == 0)
            eu->path = t;
        // A hashed token's hash is not the hash of its text; lookups must not take the text's
        // case as the hash's.
        put(segments[i].text, UP_PATH, token_hash(segments[i], hashed),
            hashed ? URLLIST_CASE_DIFFERS : URLLIST_CASE_UNKNOWN);
    }
    eu->paths_num = static_cast<int>(segments.size());
    if (!segments.empty()) {
        const Piece &last = segments.back();
        const char *dot = static_cast<const char *>(memrchr(last.text, '.', last.length));
        if (dot != nullptr && dot[1] != '\0')
            eu->fileExtension = const_cast<char *>(dot + 1);
    }
    if (cut.query != nullptr) {
        eu->query = t;
        put(cut.query, UP_QUERY, 0, URLLIST_CASE_UNKNOWN);
    }
    put(nullptr, UP_NULL, 0, URLLIST_CASE_UNKNOWN);
    eu->tokens_num = static_cast<int>(count);
    eu->isRootURL = (segments.empty() && cut.query == nullptr) ? 1 : 0;
    if (memo && cut.query != nullptr)
        cut_memo.keep(eu, url, type_flags);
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
    // The two texts, then the three tokens, in the record's block as the exploder lays it out.
    const size_t text_length = scheme_length + 1 + address_length + 1;
    auto *eu = static_cast<URLLIST_EXPLODED_URL *>(
        calloc(1, token_offset(text_length) + 3 * sizeof(URLLIST_TOKEN)));
    if (eu == nullptr)
        return nullptr;
    eu->length = static_cast<int>(text_length);
    eu->mangledURL = reinterpret_cast<char *>(eu + 1);
    memcpy(eu->mangledURL, scheme, scheme_length + 1);
    char *host = eu->mangledURL + scheme_length + 1;
    memcpy(host, address, address_length + 1);
    eu->tokens = inline_tokens(eu);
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
    eu->url = nullptr;
    return eu;
}

// The policy request record: constructor and setters, the extraction of a request from raw HTTP
// text, the URL changes a decision makes (new URL, host name, IPv4 form of an IPv6 address,
// hidden destination), header edits and the normalisation of lookup keys. Raw text comes from
// any admitted front-end peer, so every scan here ends at the text's NUL.
#include "policy.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "iplist.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "urlstr.h"

POLICY_STAT policy_stats;
policy_settings policy_config;
char installation_id[16];

namespace {

// Each thread keeps the emptied category sets of its finished requests and lookup keys for its
// next ones: a new set is two allocations, and every decision made five of them. The pool is
// bounded in sets and in the capacity a kept set may have grown to. Plain data, so that every
// take and give reaches it without a call; what it keeps is freed at the thread's end by
// CategorySetRelease, set up when the thread first keeps a set.
struct CategorySetPool {
    static constexpr int kSets = 8;
    static constexpr uint32_t kMaxSlots = 8 * CAT_INCREMENT;
    cat_t *sets[kSets];
    int count;
    bool armed;   // the thread's release is set up
    bool closed;  // released: a request freed later in the thread's exit frees its sets itself

    cat_t *take()
    {
        if (count == 0)
            return category_new();
        cat_t *set = sets[--count];
        set->num = 0;
        return set;
    }

    void give(cat_t *set);
};

thread_local CategorySetPool category_set_pool = {};

struct CategorySetRelease {
    bool armed = false;
    ~CategorySetRelease()
    {
        CategorySetPool &pool = category_set_pool;
        for (int i = 0; i < pool.count; i++)
            category_free(pool.sets[i]);
        pool.count = 0;
        pool.closed = true;
    }
};

thread_local CategorySetRelease category_set_release;

void CategorySetPool::give(cat_t *set)
{
    if (set == nullptr)
        return;
    if (count < kSets && set->size <= kMaxSlots && !closed) {
        if (!armed) {
            // The release object is made, and its end tied to the thread's, when first used.
            category_set_release.armed = true;
            armed = true;
        }
        sets[count++] = set;
    } else {
        category_free(set);
    }
}

const char kCookieName[] = "quorvex=";
constexpr int kHeaderGrowth = 16;

char *policy_request_strndup(const char *text, size_t length)
{
    char *copy = strndup(text, length);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

// A copy of the user agent with every blank turned into "+", as the request log wants it.
char *policy_request_agent_copy(const char *text, size_t length)
{
    char *copy = policy_request_strndup(text, length);
    if (copy != nullptr)
        for (char *p = copy; *p != '\0'; p++)
            if (*p == ' ')
                *p = '+';
    return copy;
}

URLLIST_EXPLODED_URL *policy_request_explode(const char *url, cat_t *cats, int hashed)
{
    return urllist_explode_charset(url, cats, 1, hashed ? URLLIST_TYPE_HOST_HASH : 0, nullptr);
}

// A new lookup key of the text of `length` characters, normalised unless it is hashed.
URL *policy_request_new_key_length(const char *text, size_t length, int hashed)
{
    cat_t *set = category_set_pool.take();
    URL *key = set != nullptr && text != nullptr ? url_init_with_set_length(text, length, set, 0, 1) : nullptr;
    if (key == nullptr) {
        category_set_pool.give(set);
        qxlog_memory_error();
        return nullptr;
    }
    if (hashed)
        url_set_hashed(key, 1);
    else
        url_bvn_format(key, policy_config.mdb_strip_cgi);
    return key;
}

URL *policy_request_new_key(const char *text, int hashed)
{
    return policy_request_new_key_length(text, text != nullptr ? strlen(text) : 0, hashed);
}

// The key of a URL whose query and fragment the normalisation cuts (mdb_strip_cgi) depends only
// on the text before its first "?" or "#": every deny page URL of one page has the same key. A
// thread keeps the last such key it made, so the deny-page passes of one page build it once.
class CutKeyMemo {
public:
    // A new key of the text, unhashed; null when memory runs out.
    URL *key(const char *text)
    {
        const int strip = policy_config.mdb_strip_cgi;
        if (!strip)
            return policy_request_new_key(text, 0);
        // The text has the memo's base when it begins with it (which holds no "?" or "#") and goes
        // on with one of them or ends: no search of the text for where its base ends.
        if (strip == strip_ && base_length_ < sizeof base_ && strncmp(base_, text, base_length_) == 0 &&
            (text[base_length_] == '?' || text[base_length_] == '#' || text[base_length_] == '\0')) {
            cat_t *set = category_set_pool.take();
            URL *key = set != nullptr ? url_init_with_set(key_, set, 0, 1) : nullptr;
            if (key == nullptr) {
                category_set_pool.give(set);
                qxlog_memory_error();
            }
            return key;
        }
        const size_t base = strcspn(text, "?#");
        URL *key = policy_request_new_key(text, 0);
        if (key != nullptr && base < sizeof base_) {
            const size_t key_length = strlen(key->url);
            if (key_length < sizeof key_) {
                memcpy(base_, text, base);
                base_length_ = base;
                memcpy(key_, key->url, key_length + 1);
                strip_ = strip;
            }
        }
        return key;
    }

private:
    char base_[POLICY_REQUEST_URL_ROOM];  // the text before the first "?" or "#"
    size_t base_length_ = SIZE_MAX;
    char key_[POLICY_REQUEST_URL_ROOM];   // its normalised key
    int strip_ = -1;
};

thread_local CutKeyMemo cut_key_memo;

// Most fields of a finished request were never set: a test spares each a call.
void policy_request_drop_exploded(URLLIST_EXPLODED_URL **exploded)
{
    if (*exploded == nullptr)
        return;
    urllist_free_urllist_exploded_url(*exploded);
    *exploded = nullptr;
}

void policy_request_drop_text(char **text)
{
    if (*text == nullptr)
        return;
    free(*text);
    *text = nullptr;
}

// Frees a URL text of the request unless it is the one kept in the request's own room.
void policy_request_drop_url(policy_request *request, char **text)
{
    if (*text == nullptr)
        return;
    if (*text != request->request_url_room)
        free(*text);
    *text = nullptr;
}

// The request URL given at init: in the request's room when it fits, else a heap copy; its
// length into `length`.
char *policy_request_url_copy(policy_request *request, const char *url, size_t *length)
{
    if (url == nullptr)
        return nullptr;
    *length = strlen(url);
    const size_t size = *length + 1;
    if (size > sizeof request->request_url_room)
        return policy_strdup(url);
    memcpy(request->request_url_room, url, size);
    return request->request_url_room;
}

void policy_request_drop_key(URL **key)
{
    if (*key == nullptr)
        return;
    // Whatever made the key, its set is a heap set the pool can keep.
    category_set_pool.give((*key)->cat);
    (*key)->cat = nullptr;
    url_free(*key);
    *key = nullptr;
}

// How a URL without "://" is read, as proxies and browsers read one: an authority alone
// ("host:port") as a CONNECT target, "http:" or "https:" without slashes as that scheme, else
// as an http URL. Null when memory runs out.
char *policy_request_schemeless_url(const char *text)
{
    std::string_view t(text);
    const size_t colon = t.rfind(':');
    const bool authority = colon != std::string_view::npos && colon > 0 && colon + 1 < t.size() &&
                           t.find_first_of("/?#") == std::string_view::npos &&
                           t.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
    std::string url;
    if (authority) {
        url = (t.substr(colon) == ":443" ? "https://" : "ssl://") + std::string(t);
    } else {
        size_t scheme = 0;
        if (t.size() > 5 && strncasecmp(text, "http:", 5) == 0)
            scheme = 4;
        else if (t.size() > 6 && strncasecmp(text, "https:", 6) == 0)
            scheme = 5;
        if (scheme != 0) {
            const size_t rest = t.find_first_not_of('/', scheme + 1);
            url = std::string(scheme == 4 ? "http://" : "https://") +
                  std::string(rest == std::string_view::npos ? std::string_view() : t.substr(rest));
        } else {
            url = "http://" + std::string(t);
        }
    }
    return policy_strdup(url.c_str());
}

// The exploded URL (unless the text begins with "-") and the normalised key of request_url. A
// text malformed as it stands that names no scheme is read again as a URL; it stays
// malformed (and as it came) when that reading is malformed too. `length` is request_url's,
// measured when it was copied, or SIZE_MAX when not known.
void policy_request_prepare_url(policy_request *request, size_t length = SIZE_MAX)
{
    if (request->request_url == nullptr)
        return;
    if (length == SIZE_MAX)
        length = strlen(request->request_url);
    if (request->request_url[0] != '-') {
        request->exploded_url =
            urllist_explode_charset_length(request->request_url, length, request->log_cats, 1, 0, nullptr);
        if (request->exploded_url == nullptr && strstr(request->request_url, "://") == nullptr &&
            category_has_number(request->log_cats, CATEGORY_MALFORMED_URL) == CATEGORY_PRESENT) {
            // A malformed reading sets 247 again; a sound one leaves only what it adds.
            char *url = policy_request_schemeless_url(request->request_url);
            if (url != nullptr) {
                category_clear(request->log_cats);
                request->exploded_url = policy_request_explode(url, request->log_cats, 0);
            }
            if (request->exploded_url != nullptr) {
                policy_request_drop_url(request, &request->request_url);
                request->request_url = url;
                length = strlen(url);
            } else {
                free(url);
            }
        }
    }
    request->bvn_url = policy_request_new_key_length(request->request_url, length, 0);
}

// The address as URL host text (IPv6 in brackets); false for an address without a family.
bool policy_request_host_text(const qx_ipaddr *ip, char *buffer, size_t size)
{
    return ip->family != 0 && qxnet_ntohost(ip, buffer, size) != nullptr;
}

bool policy_request_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Length of the text up to the first character of `stops` or the NUL.
size_t policy_request_span_to(const char *text, const char *stops)
{
    return strcspn(text, stops);
}

// A header line "Name:" matches when it is longer than the name (colon included).
bool policy_request_header_is(const char *line, size_t len, const char *name)
{
    size_t name_len = strlen(name);
    return len > name_len && strncasecmp(line, name, name_len) == 0;
}

// The value behind the header name: white space skipped, then up to one of `stops`; an empty
// value counts as absent.
bool policy_request_header_value(const char *line, size_t name_len, const char *stops, const char **value,
                                 size_t *value_len)
{
    const char *p = line + name_len;
    while (policy_request_is_blank(*p))
        p++;
    size_t len = policy_request_span_to(p, stops);
    if (len == 0)
        return false;
    *value = p;
    *value_len = len;
    return true;
}

// Finds the end of the header line at `line`: past its line end (LF, or CR LF, as a server
// reads it) and any folded continuation lines. 0 when the text ends before a line end (an
// incomplete line ends the header block).
size_t policy_request_line_length(const char *line)
{
    const char *p = line;
    for (;;) {
        const char *lf = strchr(p, '\n');
        if (lf == nullptr)
            return 0;
        p = lf + 1;
        const bool empty = lf == line || (lf == line + 1 && line[0] == '\r');
        if (empty || !policy_request_is_blank(*p))
            return static_cast<size_t>(p - line);
    }
}

// What the header walk found.
struct policy_request_raw_values {
    const char *host = nullptr;
    size_t host_len = 0;
    const char *agent = nullptr;
    size_t agent_len = 0;
    const char *referrer = nullptr;
    size_t referrer_len = 0;
    const char *origin = nullptr;
    size_t origin_len = 0;
    char *cookie_user = nullptr;
    // Read otherwise by some origin: Host fields whose values differ, a blank before a colon.
    bool ambiguous = false;
};

// The value of a "Host:" line of `len` characters: blanks and folds skipped, then up to a
// blank or line end; false when empty.
bool policy_request_host_value(const char *line, size_t len, const char **value, size_t *value_len)
{
    const char *end = line + len;
    const char *p = line + strlen("Host:");
    while (p < end && (policy_request_is_blank(*p) || *p == '\r' || *p == '\n'))
        p++;
    const char *stop = p;
    while (stop < end && !policy_request_is_blank(*stop) && *stop != '\r' && *stop != '\n')
        stop++;
    if (stop == p)
        return false;
    *value = p;
    *value_len = static_cast<size_t>(stop - p);
    return true;
}

// Whether a field name is followed by a blank before its colon ("Host : x").
bool policy_request_blank_before_colon(const char *line, size_t len)
{
    for (size_t i = 0; i < len && line[i] != ':' && line[i] != '\r' && line[i] != '\n'; i++)
        if (policy_request_is_blank(line[i]))
            return memchr(line + i, ':', len - i) != nullptr;
    return false;
}

// The authentication cookie of one "Cookie:" line, while none gave a user name yet.
void policy_request_raw_cookie(policy_request *request, const char *raw, const char *line, size_t len,
                               policy_request_raw_values *found)
{
    const size_t name_len = strlen("Cookie:");
    request->cookie = line + name_len;
    const size_t cookie_len = strlen(kCookieName);
    const char *end = line + len;
    for (const char *p = line + name_len; p + cookie_len <= end; p++) {
        if (strncmp(p, kCookieName, cookie_len) != 0)
            continue;
        request->cookie_offset = static_cast<int>(p - raw);
        const char *value = p + cookie_len;
        size_t value_len = policy_request_span_to(value, "; \t\r\n");
        if (value + value_len > end)
            value_len = static_cast<size_t>(end - value);
        found->cookie_user = policy_current_calls()->policy_decode_cookie_username(value, static_cast<int>(value_len));
        if (found->cookie_user != nullptr)
            request->cookie_size = static_cast<int>(value_len + cookie_len);
        return;
    }
}

// Records one header line and reads the headers the request needs from it. False when the
// header array cannot grow.
bool policy_request_raw_header(policy_request *request, const char *raw, const char *line, size_t len,
                               policy_request_raw_values *found)
{
    if (request->header == nullptr || (request->header_lines > 0 && request->header_lines % kHeaderGrowth == 0)) {
        size_t slots = static_cast<size_t>(request->header_lines) + kHeaderGrowth;
        auto *grown = static_cast<header_line *>(realloc(request->header, slots * sizeof(header_line)));
        if (grown == nullptr) {
            qxlog_memory_error();
            return false;
        }
        request->header = grown;
    }
    request->header[request->header_lines++] = {line, static_cast<int>(len), 0};

    if (!isalpha(static_cast<unsigned char>(line[0])))
        return true;
    if (policy_request_blank_before_colon(line, len)) {
        found->ambiguous = true;
    } else if (policy_request_header_is(line, len, "Host:")) {
        const char *host;
        size_t host_len;
        if (!policy_request_host_value(line, len, &host, &host_len))
            return true;
        if (found->host == nullptr) {
            found->host = host;
            found->host_len = host_len;
        } else if (host_len != found->host_len || strncasecmp(host, found->host, host_len) != 0) {
            found->ambiguous = true;
        }
    } else if (policy_request_header_is(line, len, "User-Agent:"))
        policy_request_header_value(line, strlen("User-Agent:"), "\r\n", &found->agent, &found->agent_len);
    else if (policy_request_header_is(line, len, "Referer:"))
        policy_request_header_value(line, strlen("Referer:"), "\r\n", &found->referrer, &found->referrer_len);
    else if (policy_request_header_is(line, len, "Origin:"))
        policy_request_header_value(line, strlen("Origin:"), "\r\n", &found->origin, &found->origin_len);
    else if (found->cookie_user == nullptr && policy_request_header_is(line, len, "Cookie:"))
        policy_request_raw_cookie(request, raw, line, len, found);
    return true;
}

// The URL of a raw request's target, or null when none can be built.
char *policy_request_raw_url(policy_request *request, const char *target, size_t target_len,
                             const policy_request_raw_values &found, const qx_ipaddr *dest)
{
    std::string url;
    std::string_view t(target, target_len);
    const char *scheme = request->request_https ? "https" : "http";
    char host[QXNET_IPV6_TEXT_SIZE + 2];
    if (request->http_method == HTTP_CONNECT) {
        request->request_https = 1;
        url = (t.size() >= 4 && t.substr(t.size() - 4) == ":443" ? "https://" : "ssl://") + std::string(t);
    } else if (target[0] != '/') {
        url = t;
    } else if (found.host != nullptr) {
        url = std::string(scheme) + "://" + std::string(found.host, found.host_len) + std::string(t);
    } else if (dest != nullptr && policy_request_host_text(dest, host, sizeof(host))) {
        url = std::string(scheme) + "://" + host + std::string(t);
    } else {
        return nullptr;
    }
    return policy_strdup(url.c_str());
}

// Length of an edit's header name with its colon; false for an edit without a colon.
bool policy_request_edit_name(const char *edit, size_t *name_len)
{
    const char *colon = strchr(edit, ':');
    if (colon == nullptr)
        return false;
    *name_len = static_cast<size_t>(colon - edit) + 1;
    return true;
}

bool policy_request_header_named(const header_line &h, const char *name, size_t name_len)
{
    return !h.deleted && static_cast<size_t>(h.len) > name_len && strncasecmp(h.line, name, name_len) == 0;
}

void policy_request_delete_header(policy_request *request, header_line *h)
{
    h->deleted = 1;
    request->has_deleted_headers = 1;
}

// The IPv4 address carried in the last 4 bytes of an IPv6 address whose first 12 bytes are a
// listed prefix (prefixes may be null) or one that carries IPv4 everywhere (::ffff:0:0/96 and
// the compatible form). Prefixes are loaded with a length, so a /96 entry is found too.
bool policy_request_ipv4_in_ipv6(iphead *prefixes, const qx_ipaddr &ip, qx_ipaddr *ipv4)
{
    if (ip.family != AF_INET6)
        return false;
    if (urllist_ipv6_embedded_ipv4(&ip, ipv4))
        return true;
    if (prefixes == nullptr)
        return false;
    qx_ipaddr key{};
    key.family = AF_INET6;
    memcpy(key.addr.ip6, ip.addr.ip6, 12);
    if (iplist_find_exact_data(prefixes, &key, 128) == nullptr && iplist_find_exact_data(prefixes, &key, 96) == nullptr)
        return false;
    *ipv4 = qx_ipaddr{};
    ipv4->family = AF_INET;
    memcpy(&ipv4->addr.ip, ip.addr.ip6 + 12, 4);
    return true;
}

// The URL with its host replaced by the IPv4 address, and its exploded form; false (nothing
// allocated) when either cannot be made.
bool policy_request_ipv4_url(const char *url, const qx_ipaddr &ipv4, char **new_url,
                             URLLIST_EXPLODED_URL **new_exploded)
{
    char text[QXNET_IPV4_TEXT_SIZE];
    if (url == nullptr || qxnet_ntop(&ipv4, text, sizeof(text)) == nullptr)
        return false;
    *new_url = urlstr_change_hostname(url, text);
    if (*new_url == nullptr)
        return false;
    *new_exploded = policy_request_explode(*new_url, nullptr, 0);
    if (*new_exploded == nullptr) {
        policy_request_drop_text(new_url);
        return false;
    }
    return true;
}

// Zeroes the first `Bytes` bytes of a request in 16-byte stores written out one by one (the
// last one overlapping when the size is no multiple of 16): for these few hundred bytes that is
// fewer instructions than a string fill, and no call.
#if defined(__SSE2__)
template <size_t Bytes, size_t... I>
inline void policy_request_zero_stores(char *to, std::index_sequence<I...>)
{
    const __m128i zero = _mm_setzero_si128();
    (_mm_storeu_si128(reinterpret_cast<__m128i *>(to + I * 16), zero), ...);
    if constexpr (Bytes % 16 != 0)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + Bytes - 16), zero);
}
#endif

template <size_t Bytes>
inline void policy_request_zero(void *to)
{
#if defined(__SSE2__)
    static_assert(Bytes >= 16);
    policy_request_zero_stores<Bytes>(static_cast<char *>(to), std::make_index_sequence<Bytes / 16>{});
#else
    memset(to, 0, Bytes);
#endif
}

}  // namespace

char *policy_strdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

// ---- construction and setters ----

void policy_request_init_event(policy_request *request, const char *protocol, int type, const char *data,
                               const char *url, const char *referrer, const char *user_agent, _method_t method,
                               int data_size, int https, const qx_ipaddr *request_ip,
                               const qx_ipaddr *connection_ip, const char *username, dpresponse response,
                               char *response_buffer, int response_buffer_size)
{
    if (request == nullptr)
        return;
    // Everything but the URL room starts zeroed: the room is written only as far as a URL needs.
    static_assert(std::is_trivially_copyable_v<policy_request>);
    policy_request_zero<offsetof(policy_request, request_url_room)>(request);
    request->log_username = "-";
    request->policy_dplanguage = "-";
    request->log_cats = category_set_pool.take();
    request->denied_cats = category_set_pool.take();
    request->policy_cats = category_set_pool.take();
    if (request->log_cats == nullptr || request->denied_cats == nullptr || request->policy_cats == nullptr)
        qxlog_memory_error();
    request->logmode = GROUP_LOG_ALL;
    request->denypage_response = response;
    request->clientid = -1;
    request->type = type >= 0 && type <= POLICY_EVENT_TYPE_MAX ? type : 0;

    request->data = policy_strdup(data);
    size_t url_length = 0;
    request->request_url = policy_request_url_copy(request, url, &url_length);
    request->http_method = method;
    request->protocol = protocol;
    request->referrer = policy_strdup(referrer);
    if (user_agent != nullptr)
        request->user_agent = policy_request_agent_copy(user_agent, strlen(user_agent));

    if (request_ip != nullptr && request_ip->family != 0)
        request->request_ipaddr = *request_ip;
    else
        qxnet_defaultip(&request->request_ipaddr);
    if (connection_ip != nullptr && connection_ip->family != 0)
        request->connection_ipaddr = *connection_ip;
    else
        qxnet_defaultip(&request->connection_ipaddr);
    request->request_context_ipaddr = policy_config.policy_request_context_ipaddr_override
                                          ? policy_config.policy_request_context_ipaddr
                                          : request->connection_ipaddr;

    request->request_https = https != 0 ? 1 : 0;
    request->request_username = const_cast<char *>(username != nullptr ? username : "-");
    request->request_username_free = 0;

    if (request->request_url != nullptr && policy_current_calls()->eventtype_need_process(request))
        policy_request_prepare_url(request, url_length);

    request->response_buffer = response_buffer;
    request->response_buffer_size = response_buffer_size;
    if (response_buffer != nullptr && response_buffer_size > 0)
        response_buffer[0] = '\0';

    request->installation_id = installation_id;
    request->urlque_priority = 1;
    request->root_lookup = 0;

    if (data_size > 0) {
        policy_stats.totalBandWidth.fetch_add(static_cast<uint64_t>(data_size), std::memory_order_relaxed);
        policy_stats.totalBandWidthPackets.fetch_add(1, std::memory_order_relaxed);
    }
}

void policy_request_init_logname(policy_request *request, const char *name)
{
    if (request != nullptr && name != nullptr)
        request->log_username = name;
}

void policy_request_init_traceurl(policy_request *request, struct traceurl_list *list)
{
    if (request != nullptr)
        request->traceurl_list = list;
}

void policy_request_init_groupPol(policy_request *request, const char *group, const char *policy)
{
    if (request == nullptr || group == nullptr)
        return;
    request->request_groupName = group;
    if (policy != nullptr)
        request->request_policyName = policy;
}

void policy_request_init_masterAccount(policy_request *request, const char *name)
{
    if (request != nullptr)
        request->request_masterAccount = name;
}

void policy_request_authredirect_enabled(policy_request *request, int enabled)
{
    if (request != nullptr)
        request->authRedirectEnabled = enabled;
}

void policy_request_set_username_free(policy_request *request)
{
    if (request != nullptr)
        request->request_username_free = 1;
}

void policy_request_authredirect_username_source(policy_request *request)
{
    if (request != nullptr)
        request->authRedirectUsernameSource = 1;
}

qx_ipaddr policy_request_context_ipaddr_lookup(void)
{
    return policy_config.policy_request_context_ipaddr;
}

int policy_url_https(const char *url)
{
    // Schemes are case-insensitive.
    return url != nullptr && strncasecmp(url, "https://", 8) == 0 ? 1 : 0;
}

// ---- destination ----

void policy_request_init_connection_tcp_info(policy_request *request, const qx_ipaddr *dest, const char *dest_text,
                                             const char *port, const char *proto)
{
    if (request == nullptr)
        return;
    if (dest != nullptr)
        request->destIP = *dest;
    else if (dest_text != nullptr && strcmp(dest_text, "-") != 0)
        qxnet_aton(dest_text, &request->destIP);

    char host[QXNET_IPV6_TEXT_SIZE + 2];
    bool has_host = policy_request_host_text(&request->destIP, host, sizeof(host));
    if (policy_config.policy_mangle_https && has_host && port != nullptr && strcmp(port, "443") == 0 &&
        proto != nullptr && strcmp(proto, "ssl.misc") == 0) {
        char *url = policy_strdup((std::string("https://") + host).c_str());
        if (url != nullptr)
            policy_request_change_request_url(request, url, 0, 0, 0);
        proto = "https";
        request->request_https = 1;
    } else if (proto != nullptr && strcmp(proto, "https") == 0) {
        request->request_https = 1;
    }

    if (!has_host)
        return;
    std::string port_text;
    if (port != nullptr)
        port_text = port;
    else if (request->exploded_url != nullptr && request->exploded_url->num_port > 0)
        port_text = std::to_string(static_cast<unsigned>(request->exploded_url->num_port));
    else
        port_text = "80";
    std::string scheme;
    if (proto != nullptr)
        scheme = proto;
    else if (request->exploded_url != nullptr && request->exploded_url->scheme != nullptr)
        scheme = request->exploded_url->scheme;
    else
        scheme = "http";
    scheme = scheme.substr(0, scheme.find('.'));

    policy_request_drop_exploded(&request->exploded_proto_url);
    policy_request_drop_text(&request->protocol_url);
    request->protocol_url = policy_strdup((scheme + "://" + host + ":" + port_text).c_str());
    if (request->protocol_url != nullptr)
        request->exploded_proto_url = policy_request_explode(request->protocol_url, nullptr, 0);
}

// ---- raw HTTP ----

void policy_request_extract_http_from_raw(policy_request *request, const char *raw, const qx_ipaddr *dest)
{
    if (request == nullptr || raw == nullptr)
        return;
    request->authRedirectEnabled = 1;
    request->http_method = http_method_atoe(raw);

    // The request line ends at its first CR or LF; a CR LF or a bare LF lets header lines
    // follow. Blanks or TABs, one or more, separate its parts.
    const size_t line_len = policy_request_span_to(raw, "\r\n");
    const char *target = nullptr;
    size_t target_len = 0;
    const size_t method_len = policy_request_span_to(raw, " \t\r\n");
    if (method_len < line_len) {
        target = raw + method_len;
        while (policy_request_is_blank(*target))
            target++;
        target_len = policy_request_span_to(target, " \t\r\n");
        if (target_len == 0)
            target = nullptr;
    }
    request->request_ptr = raw;
    const char *headers = nullptr;
    const size_t end_len = raw[line_len] == '\n' ? 1 : raw[line_len] == '\r' && raw[line_len + 1] == '\n' ? 2 : 0;
    if (end_len != 0) {
        request->request_len = static_cast<int>(line_len + end_len);
        headers = raw + line_len + end_len;
    }

    policy_request_raw_values found;
    bool complete = true;
    for (const char *line = headers; line != nullptr && *line != '\0';) {
        size_t len = policy_request_line_length(line);
        if (len == 0)
            break;
        if (!policy_request_raw_header(request, raw, line, len, &found)) {
            complete = false;
            break;
        }
        if (!isalpha(static_cast<unsigned char>(line[0])))
            break;
        line += len;
    }

    char *url = nullptr;
    if (target != nullptr && complete)
        url = policy_request_raw_url(request, target, target_len, found, dest);
    if (url == nullptr)
        url = policy_strdup(POLICY_REQUEST_PLACEHOLDER_URL);
    policy_request_drop_exploded(&request->exploded_url);
    policy_request_drop_key(&request->bvn_url);
    policy_request_drop_url(request, &request->request_url);
    request->request_url = url;

    if (request->user_agent == nullptr && found.agent != nullptr)
        request->user_agent = policy_request_agent_copy(found.agent, found.agent_len);
    if (request->referrer == nullptr && found.referrer != nullptr)
        request->referrer = policy_request_strndup(found.referrer, found.referrer_len);
    if (request->origin == nullptr && found.origin != nullptr)
        request->origin = policy_request_strndup(found.origin, found.origin_len);
    if (found.cookie_user != nullptr) {
        if (request->request_username_free)
            free(request->request_username);
        request->request_username = found.cookie_user;
        request->log_username = found.cookie_user;
        request->request_username_free = 1;
        request->authRedirectUsernameSource = 1;
    }
    policy_request_prepare_url(request);
    if (found.ambiguous) {
        // A head an origin may read with another host cannot be judged on one reading of it.
        policy_request_drop_exploded(&request->exploded_url);
        category_set_number(request->log_cats, CATEGORY_MALFORMED_URL);
    }
}

// ---- URL changes ----

namespace {

// Drops the request URL and what was derived from it; the URL text is then null.
void policy_request_release_url(policy_request *request, int keep_proto, int save_orig)
{
    // Exploded forms point into their texts: they go first.
    policy_request_drop_exploded(&request->exploded_url);
    if (save_orig && request->request_url_original == nullptr) {
        request->request_url_original = request->request_url;
        request->request_url = nullptr;
    } else {
        policy_request_drop_url(request, &request->request_url);
    }
    policy_request_drop_key(&request->bvn_url);
    policy_request_drop_key(&request->bvn_referrer_url);
    if (!keep_proto) {
        policy_request_drop_exploded(&request->exploded_proto_url);
        policy_request_drop_text(&request->protocol_url);
    }
    category_clear(request->log_cats);
    category_clear(request->denied_cats);
    request->search_keywords_done = 0;
}

// The new request URL with its exploded form and key; memo_key: the key may come from the
// thread's memo (deny page URLs, which share their key).
void policy_request_take_url(policy_request *request, char *url, int hashed, bool memo_key = false)
{
    request->request_url = url;
    if (url == nullptr)
        return;

    if (url[0] != '-') {
        request->exploded_url = policy_request_explode(url, request->log_cats, hashed);
        if (request->exploded_url == nullptr &&
            category_has_number(request->log_cats, CATEGORY_MALFORMED_URL) == CATEGORY_PRESENT) {
            char *prefixed = policy_strdup((std::string("http://") + url).c_str());
            if (prefixed != nullptr) {
                policy_request_drop_url(request, &request->request_url);
                request->request_url = prefixed;
                category_clear(request->log_cats);
                request->exploded_url = policy_request_explode(prefixed, request->log_cats, 0);
            }
        }
    }
    if (memo_key && !hashed && request->request_url == url)
        request->bvn_url = cut_key_memo.key(url);
    else
        request->bvn_url = policy_request_new_key(request->request_url, hashed);
}

}  // namespace

void policy_request_change_request_url(policy_request *request, char *url, int keep_proto, int hashed,
                                       int save_orig)
{
    if (request == nullptr) {
        free(url);
        return;
    }
    policy_request_release_url(request, keep_proto, save_orig);
    policy_request_take_url(request, url, hashed);
}

int policy_request_change_request_url_copy(policy_request *request, const char *text, size_t length,
                                           int keep_proto, int hashed, int save_orig)
{
    if (request == nullptr || text == nullptr)
        return 1;
    char *room = request->request_url_room;
    // The room is free once the URL it may hold is dropped, unless an earlier URL kept there
    // lives on as the original or IPv6 form (or this change is to keep it as the original).
    const bool room_free = length < sizeof request->request_url_room && request->request_url_original != room &&
                           request->request_ipv6_url != room &&
                           !(save_orig && request->request_url_original == nullptr && request->request_url == room);
    if (!room_free) {
        char *copy = policy_request_strndup(text, length);
        if (copy == nullptr)
            return 1;
        policy_request_release_url(request, keep_proto, save_orig);
        policy_request_take_url(request, copy, hashed, true);
        return 0;
    }
    policy_request_release_url(request, keep_proto, save_orig);
    memcpy(room, text, length);
    room[length] = '\0';
    policy_request_take_url(request, room, hashed, true);
    return 0;
}

char *policy_request_embedded_url(const policy_request *request, char *inner)
{
    if (inner == nullptr || strncmp(inner, "//", 2) != 0)
        return inner;
    // A scheme-relative reference: the "http://" a malformed URL is given would make it
    // "http:////host/...", which nothing matches.
    std::string url = "http";
    const char *outer = request != nullptr ? request->request_url : nullptr;
    if (outer != nullptr && isalpha(static_cast<unsigned char>(outer[0]))) {
        size_t n = 1;
        while (isalnum(static_cast<unsigned char>(outer[n])) || outer[n] == '+' || outer[n] == '-' || outer[n] == '.')
            n++;
        if (outer[n] == ':') {
            url.assign(outer, n);
            for (char &c : url)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
    }
    url += ':';
    url += inner;
    free(inner);
    return policy_strdup(url.c_str());
}

int policy_request_change_request_hostname(policy_request *request, const char *host, int hashed)
{
    if (request == nullptr)
        return 1;
    const char *base = request->request_url_original != nullptr ? request->request_url_original : request->request_url;
    if (base == nullptr)
        return 1;
    char *url = urlstr_change_hostname(base, host);
    if (url == nullptr)
        return 1;
    policy_request_change_request_url(request, url, 1, hashed, 1);
    return 0;
}

void policy_prepare_request_parts(policy_request *request, URLLIST *const *lists)
{
    if (request == nullptr || lists == nullptr)
        return;
    if (lists[URLLIST_FOR_PROTO] != nullptr && request->exploded_proto_url == nullptr) {
        const URLLIST_EXPLODED_URL *eu = request->exploded_url;
        if ((request->protocol_url == nullptr || request->protocol_url[0] == '\0') && eu != nullptr && eu->isIP &&
            eu->url != nullptr && eu->host_url_length > 0) {
            free(request->protocol_url);
            request->protocol_url =
                policy_request_strndup(eu->url, strnlen(eu->url, static_cast<size_t>(eu->host_url_length)));
        }
        if (request->protocol_url != nullptr && request->protocol_url[0] != '\0')
            request->exploded_proto_url = policy_request_explode(request->protocol_url, nullptr, 0);
    }
    if (lists[URLLIST_FOR_REF] != nullptr && request->referrer != nullptr && request->exploded_referrer_url == nullptr)
        request->exploded_referrer_url = policy_request_explode(request->referrer, nullptr, 0);
    if (lists[URLLIST_FOR_SRC] != nullptr && request->exploded_src_url == nullptr &&
        request->request_ipaddr.family != 0 && request->exploded_url != nullptr) {
        const char *scheme = request->exploded_url->scheme != nullptr ? request->exploded_url->scheme : "http";
        request->exploded_src_url = urllist_ip_to_exploded_url(&request->request_ipaddr, scheme);
    }
}

void policy_request_hide_destination(policy_request *request)
{
    if (request == nullptr)
        return;
    // The exploded forms point into the texts dropped here.
    policy_request_drop_exploded(&request->exploded_url);
    policy_request_drop_exploded(&request->exploded_proto_url);
    policy_request_drop_url(request, &request->request_url);
    request->request_url = policy_strdup("-");
    policy_request_drop_text(&request->protocol_url);
    if (request->destIP.family == AF_INET)
        request->destIP.addr.ip = 0xffffffffu;
    else
        memset(request->destIP.addr.ip6, 0, sizeof(request->destIP.addr.ip6));
}

void policy_request_extract_ipv4(policy_request *request, QuorvexPolicy *policy)
{
    if (request == nullptr || policy == nullptr)
        return;
    qx_ipaddr ipv4;
    char *url = nullptr;
    URLLIST_EXPLODED_URL *exploded = nullptr;

    const URLLIST_EXPLODED_URL *eu = request->exploded_url;
    if (eu != nullptr && eu->isIP && policy_request_ipv4_in_ipv6(policy->ipv4ipv6prefix, eu->ip, &ipv4) &&
        policy_request_ipv4_url(request->request_url, ipv4, &url, &exploded)) {
        // The IPv6 exploded URL moves with the IPv6 text it points into.
        if (request->request_url_original == nullptr) {
            request->request_url_original = request->request_url;
        } else {
            policy_request_drop_url(request, &request->request_ipv6_url);
            request->request_ipv6_url = request->request_url;
        }
        urllist_free_urllist_exploded_url(request->exploded_ipv6_url);
        request->exploded_ipv6_url = request->exploded_url;
        request->request_url = url;
        request->exploded_url = exploded;
        policy_request_drop_key(&request->bvn_url);
        request->bvn_url = policy_request_new_key(url, 0);
    }

    eu = request->exploded_proto_url;
    if (eu != nullptr && eu->isIP && policy_request_ipv4_in_ipv6(policy->ipv4ipv6prefix, eu->ip, &ipv4) &&
        policy_request_ipv4_url(request->protocol_url, ipv4, &url, &exploded)) {
        urllist_free_urllist_exploded_url(request->exploded_ipv6_proto_url);
        free(request->protocol_ipv6_url);
        request->protocol_ipv6_url = request->protocol_url;
        request->exploded_ipv6_proto_url = request->exploded_proto_url;
        request->protocol_url = url;
        request->exploded_proto_url = exploded;
        request->destIP = ipv4;
    }
}

// ---- header edits ----

void policy_add_new_header_line(policy_request *request, const char *line)
{
    if (request == nullptr || line == nullptr)
        return;
    size_t old_len = request->new_headers != nullptr ? strlen(request->new_headers) : 0;
    size_t add = strlen(line);
    auto *grown = static_cast<char *>(realloc(request->new_headers, old_len + add + 3));
    if (grown == nullptr) {
        qxlog_memory_error();
        return;
    }
    memcpy(grown + old_len, line, add);
    memcpy(grown + old_len + add, "\r\n", 3);
    request->new_headers = grown;
}

void policy_add_header(policy_request *request, const char *const *edits)
{
    if (request == nullptr || edits == nullptr)
        return;
    for (; *edits != nullptr; edits++) {
        const char *edit = *edits;
        char marker = 0;
        if (*edit == '-' || *edit == '?' || *edit == '+')
            marker = *edit++;
        size_t name_len;
        if (!policy_request_edit_name(edit, &name_len))
            continue;
        header_line *headers = request->header;
        const int count = headers != nullptr ? request->header_lines : 0;
        switch (marker) {
        case '-': {
            const char *value = edit + name_len;
            size_t value_len = strlen(value);
            for (int i = 0; i < count; i++) {
                header_line &h = headers[i];
                if (policy_request_header_named(h, edit, name_len) &&
                    static_cast<size_t>(h.len) - name_len >= value_len &&
                    memcmp(h.line + name_len, value, value_len) == 0)
                    policy_request_delete_header(request, &h);
            }
            break;
        }
        case '?':
            for (int i = 0; i < count; i++) {
                if (policy_request_header_named(headers[i], edit, name_len)) {
                    policy_request_delete_header(request, &headers[i]);
                    policy_add_new_header_line(request, edit);
                    break;
                }
            }
            break;
        case '+':
            policy_add_new_header_line(request, edit);
            break;
        default:
            policy_add_new_header_line(request, edit);
            for (int i = 0; i < count; i++)
                if (policy_request_header_named(headers[i], edit, name_len))
                    policy_request_delete_header(request, &headers[i]);
            break;
        }
    }
}

// ---- lookup keys ----

namespace {

// The daemon runs in the "C" character type locale, where lower-casing touches only A-Z; this
// is that mapping without a library call per character.
constexpr char policy_request_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool policy_request_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

namespace {

// What the authority scan stops at: an upper-case letter (to lower it), or the bytes that end
// the authority ("/", "?", "#", NUL), user information ("@") or the host (":"), and an escape
// ("%") of the host. Every other byte is passed over as it is.
enum : uint8_t { kAuthorityKeep = 0, kAuthorityUpper = 1, kAuthorityStop = 2 };
struct AuthorityBytes {
    uint8_t of[256];
    constexpr AuthorityBytes() : of()
    {
        for (int c = 'A'; c <= 'Z'; c++)
            of[c] = kAuthorityUpper;
        for (unsigned char c : {'\0', '/', '?', '#', '@', ':', '%'})
            of[c] = kAuthorityStop;
    }
};
constexpr AuthorityBytes kAuthorityBytes;

// Removes every trailing "/" of a text longer than one character; the new length.
size_t policy_request_trim_slashes(char *text, size_t len)
{
    if (len > 1) {
        while (len > 0 && text[len - 1] == '/')
            len--;
        text[len] = '\0';
    }
    return len;
}

// Cuts a key longer than its cap. It is cut once its authority is normalised, so what it
// loses is path and query unless scheme, host and port alone pass the cap.
void policy_request_cap_key(char *text, size_t len)
{
    if (len <= POLICY_URL_KEY_MAX)
        return;
    text[POLICY_URL_KEY_MAX] = '\0';
    policy_request_trim_slashes(text, POLICY_URL_KEY_MAX);
}

// The length of the scheme when the text starts with "http://" or "https://", else 0.
size_t policy_request_web_scheme(const char *text, size_t len)
{
    if (len >= 7 && memcmp(text, "http://", 7) == 0)
        return 4;
    if (len >= 8 && memcmp(text, "https://", 8) == 0)
        return 5;
    return 0;
}

}  // namespace

void url_bvn_format(URL *url, int strip_cgi)
{
    if (url == nullptr || url->data_len == 0 || url_is_hashed(url))
        return;
    char *text = url->url;
    // The cap comes last: user information and other spellings must not push the host's
    // category out of a key cut at it.
    size_t len = strnlen(text, url->data_len - 1);
    text[len] = '\0';

    if (strip_cgi) {
        // The query or the fragment, whichever comes first, goes.
        const char *query = static_cast<const char *>(memchr(text, '?', len));
        if (query != nullptr)
            len = static_cast<size_t>(query - text);
        const char *fragment = static_cast<const char *>(memchr(text, '#', len));
        if (fragment != nullptr)
            len = static_cast<size_t>(fragment - text);
        text[len] = '\0';
    }
    len = policy_request_trim_slashes(text, len);

    // The first "://" ends the scheme, also when no scheme stands before it. Nearly every key
    // starts with one of two schemes written in lower case, which need neither.
    size_t sep = policy_request_web_scheme(text, len);
    if (sep == 0) {
        const char *colon = static_cast<const char *>(memchr(text, ':', len));
        while (colon != nullptr && !(colon[1] == '/' && colon[2] == '/')) {
            colon++;
            colon = static_cast<const char *>(memchr(colon, ':', len - static_cast<size_t>(colon - text)));
        }
        if (colon == nullptr) {
            policy_request_cap_key(text, len);
            return;
        }
        sep = static_cast<size_t>(colon - text);

        // Schemes are case-insensitive: "HTTP://h" is the key of "http://h", and the port rule
        // below compares the lower-cased scheme. Text that is no scheme is left as written.
        size_t scheme_chars = 0;
        while (scheme_chars < sep && policy_request_scheme_char(text[scheme_chars]))
            scheme_chars++;
        if (scheme_chars == sep)
            for (size_t i = 0; i < sep; i++)
                text[i] = policy_request_lower(text[i]);
    }

    // One pass over the authority: user information ends at its last "@", a host at the first
    // ":" after that. Bytes are lower-cased as they go while they may be the host; those of
    // user information are cut anyway. A bracketed IPv6 host holds colons of its own and is
    // lower-cased once its end is known.
    constexpr size_t kNone = static_cast<size_t>(-1);
    const size_t host = sep + 3;
    size_t from = host;
    size_t port = kNone;
    bool bracket = text[from] == '[';
    bool escape = false;
    size_t end = host;
    for (;; end++) {
        uint8_t kind;
        while ((kind = kAuthorityBytes.of[static_cast<unsigned char>(text[end])]) == kAuthorityKeep)
            end++;
        if (kind == kAuthorityUpper) {
            if (!bracket && port == kNone)
                text[end] = policy_request_lower(text[end]);
            continue;
        }
        const char c = text[end];
        if (c == '%') {
            escape |= port == kNone;
        } else if (c == '@') {
            from = end + 1;
            port = kNone;
            bracket = text[from] == '[';
            escape = false;
        } else if (c == ':') {
            if (port == kNone)
                port = end;
        } else {
            break;
        }
    }
    size_t host_len;
    if (bracket) {
        const char *close = static_cast<const char *>(memchr(text + from, ']', end - from));
        host_len = close != nullptr ? static_cast<size_t>(close - (text + from)) + 1 : end - from;
        for (size_t i = from; i < from + host_len; i++)
            text[i] = policy_request_lower(text[i]);
    } else {
        host_len = (port != kNone ? port : end) - from;
    }
    const size_t rest = from + host_len;

    // The host moves over the user information and is read as the exploder reads a request
    // host: escapes decoded, then without a trailing dot.
    if (from != host)
        memmove(text + host, text + from, host_len);
    if (escape && !bracket) {
        const char saved = text[host + host_len];
        text[host + host_len] = '\0';
        size_t decoded = host_len;
        if (urllist_decode_host(text + host, &decoded))
            for (size_t i = host; i < host + decoded; i++)
                text[i] = policy_request_lower(text[i]);
        text[host + host_len] = saved;
        host_len = decoded;
    }
    size_t out = host + host_len;
    if (host_len > 0 && text[out - 1] == '.')
        out--;

    // The port as a number, without the scheme's default or an empty one.
    if (text[rest] == ':') {
        const size_t written = end - rest - 1;
        const int number = urllist_port_number(text + rest + 1);
        const bool web_default = (sep >= 4 && memcmp(text, "http:", 5) == 0 && number == 80) ||
                                 (sep >= 5 && memcmp(text, "https:", 6) == 0 && number == 443);
        char digits[16];
        const int n = snprintf(digits, sizeof digits, ":%d", number);
        if (written > 0 && !web_default) {
            if (n > 0 && static_cast<size_t>(n) <= written + 1) {
                memcpy(text + out, digits, static_cast<size_t>(n));
                out += static_cast<size_t>(n);
            } else {
                memmove(text + out, text + rest, written + 1);
                out += written + 1;
            }
        }
    } else if (rest < end) {
        // What follows a bracketed host before the path stays as written.
        memmove(text + out, text + rest, end - rest);
        out += end - rest;
    }

    // The path as an origin reads it; the query stays as written.
    size_t path_end = end;
    if (text[end] == '/') {
        path_end = end + strcspn(text + end, "?#");
        size_t path_len = path_end - end - 1;
        if (urlstr_path_needs_normalizing(text + end + 1, path_len))
            path_len = urlstr_normalize_path(text + end + 1, path_len, 0);
        memmove(text + out, text + end, path_len + 1);
        out += path_len + 1;
    }
    if (out != path_end) {
        memmove(text + out, text + path_end, len - path_end + 1);
        len = out + len - path_end;
    }
    if (path_end != end)
        len = policy_request_trim_slashes(text, len);
    policy_request_cap_key(text, len);
}

int policy_url_bvn_format(URL *url)
{
    url_bvn_format(url, policy_config.mdb_strip_cgi);
    return 0;
}

cat_t *policy_request_set_take(void)
{
    return category_set_pool.take();
}

void policy_request_set_give(cat_t *set)
{
    category_set_pool.give(set);
}

// ---- destruction ----

namespace {

// True when any of the fields holds something.
template <class... Fields>
bool policy_request_any_set(const Fields *...fields)
{
    return (reinterpret_cast<uintptr_t>(fields) | ...) != 0;
}

// What only some requests set: extra URL forms, header edits, raw-request texts, event data.
void policy_request_drop_rare(policy_request *request)
{
    policy_request_drop_url(request, &request->request_url_original);
    policy_request_drop_url(request, &request->request_ipv6_url);
    policy_request_drop_exploded(&request->exploded_ipv6_url);
    policy_request_drop_exploded(&request->exploded_proto_url);
    policy_request_drop_text(&request->protocol_url);
    policy_request_drop_text(&request->protocol_ipv6_url);
    policy_request_drop_exploded(&request->exploded_ipv6_proto_url);
    policy_request_drop_text(&request->authPortalUsername);
    policy_request_drop_text(&request->user_agent);
    policy_request_drop_text(&request->nocase_user_agent);
    policy_request_drop_exploded(&request->exploded_referrer_url);
    policy_request_drop_text(&request->referrer);
    policy_request_drop_key(&request->bvn_referrer_url);
    policy_request_drop_exploded(&request->exploded_src_url);
    policy_request_drop_text(&request->origin);
    policy_request_drop_text(&request->data);
    policy_request_drop_text(&request->nocase_data);
    if (request->header != nullptr) {
        free(request->header);
        request->header = nullptr;
    }
    policy_request_drop_text(&request->new_headers);
    // A rewritten URL not yet handed to a trace item is still the request's.
    policy_request_drop_text(&request->rewritten_url);
}

}  // namespace

void policy_request_free(policy_request *request)
{
    if (request == nullptr)
        return;
    policy_request_drop_exploded(&request->exploded_url);
    policy_request_drop_url(request, &request->request_url);
    policy_request_drop_key(&request->bvn_url);
    // Most requests set none of the rest: one test for all of it.
    if (policy_request_any_set(request->request_url_original, request->request_ipv6_url, request->exploded_ipv6_url,
                               request->exploded_proto_url, request->protocol_url, request->protocol_ipv6_url,
                               request->exploded_ipv6_proto_url, request->authPortalUsername, request->user_agent,
                               request->nocase_user_agent, request->exploded_referrer_url, request->referrer,
                               request->bvn_referrer_url, request->exploded_src_url, request->origin, request->data,
                               request->nocase_data, request->header, request->new_headers, request->rewritten_url))
        policy_request_drop_rare(request);
    if (request->request_username_free)
        policy_request_drop_text(&request->request_username);
    request->request_username = nullptr;
    request->request_username_free = 0;
    request->header_lines = 0;
    category_set_pool.give(request->log_cats);
    category_set_pool.give(request->denied_cats);
    category_set_pool.give(request->policy_cats);
    request->log_cats = nullptr;
    request->denied_cats = nullptr;
    request->policy_cats = nullptr;
}

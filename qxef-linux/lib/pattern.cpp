// The layer-7 pattern set and the report URLs of pattern mode. Every URL built from wire text
// (server names, DNS text, request targets) goes through the URL escaping, and the messages
// about unparsable requests show only their first line, printably.
#include "pattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dnsparser.h"
#include "http_parser.h"
#include "stats.h"
#include "url_text.h"

const char *const pattern_token_names[PATTERN_MAX] = {"name", "expression", "id", "protocol"};

namespace {

constexpr int kTcp = 6;
constexpr int kUdp = 17;

const char kInvalidUrl[] = "http://invalidurl2222/";
const char kInvalidAddressUrl[] = "http://invalidipaddrtomakeurl/";
const char kInvalidProtocolUrl[] = "http://invalidipaddrtomakeprotocolurl/";

struct CounterName {
    const char *name;
    qx_counter_t qx_pattern_instance::*counter;
};

const CounterName kCounters[] = {
    {"pattern_analyze_packets: %u\n", &qx_pattern_instance::pattern_analyze_packets},
    {"pattern_analyze_nodata: %u\n", &qx_pattern_instance::pattern_analyze_nodata},
    {"pattern_analyze_nopatterns: %u\n", &qx_pattern_instance::pattern_analyze_nopatterns},
    {"pattern_analyze_classified: %u\n", &qx_pattern_instance::pattern_analyze_classified},
    {"pattern_extract_protocol_error: %u\n", &qx_pattern_instance::pattern_extract_protocol_error},
};

void free_pattern(pattern *p)
{
    free(p->preg);
    free(p);
}

void clear_shortcut(qx_pattern_instance *instance, const pattern *p)
{
    if (instance->pattern_http == p)
        instance->pattern_http = nullptr;
    if (instance->pattern_sslmisc == p)
        instance->pattern_sslmisc = nullptr;
    if (instance->pattern_rtspmedia == p)
        instance->pattern_rtspmedia = nullptr;
}

pattern *find_by_name(list_head *head, const char *name)
{
    for (list_head *at = head->next; at != head; at = at->next) {
        pattern *p = qx_list_entry(at, pattern, list);
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

// Moves every element of from to the empty list to.
void move_all(list_head *from, list_head *to)
{
    INIT_LIST_HEAD(to);
    if (list_empty(from))
        return;
    to->next = from->next;
    to->prev = from->prev;
    to->next->prev = to;
    to->prev->next = to;
    INIT_LIST_HEAD(from);
}

void swap_lists(list_head *a, list_head *b)
{
    list_head held;
    move_all(a, &held);
    move_all(b, a);
    move_all(&held, b);
}

// The key's destination as text (IPv4 dotted, IPv6 in brackets); false for another family.
bool destination_text(const qx_conntrack_tuple *key, char *out, size_t size)
{
    if (key->ip_v == 4)
        return inet_ntop(AF_INET, &key->dst.u3.ip, out, static_cast<socklen_t>(size)) != nullptr;
    if (key->ip_v == 6 && size > 2) {
        out[0] = '[';
        if (inet_ntop(AF_INET6, &key->dst.u3.ip6, out + 1, static_cast<socklen_t>(size - 2)) == nullptr)
            return false;
        strcat(out, "]");
        return true;
    }
    return false;
}

unsigned destination_port(const qx_conntrack_tuple *key)
{
    if (key->dst.protonum == kTcp || key->dst.protonum == kUdp)
        return ntohs(key->dst.u.tcp.port);
    return 0;
}

// Writes text as the URL at offset of proto_info->buf; its length, or -1 when it does not fit.
int store_url(pattern_protocol_info *info, long long offset, const std::string &text)
{
    if (offset < 0 || static_cast<long long>(text.size()) >= info->buf_size - offset)
        return -1;
    char *url = info->buf + offset;
    memcpy(url, text.c_str(), text.size() + 1);
    info->urlbuf = url;
    info->urlbuffer_size = static_cast<long long>(text.size()) + 1;
    return static_cast<int>(text.size());
}

std::string escaped(const char *text)
{
    const size_t length = strlen(text);
    std::string out(url_text_escaped_len(text, length), '\0');
    url_text_escape(out.data(), out.size(), text, length, nullptr);
    return out;
}

// The request line of a payload, printable and short: the rest may hold cookies and passwords.
std::string request_line(const char *text)
{
    std::string out;
    for (size_t i = 0; i < 128 && text[i] != '\0' && text[i] != '\r' && text[i] != '\n'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

int unparsable(qx_pattern_instance *instance, const char *what, const char *text, pattern_protocol_info *info,
               long long offset)
{
    qxef_error("ERROR: pattern_extract_protocol: Invalid %s Can't Parse: %s\n", what, request_line(text).c_str());
    qx_counter_inc(instance->pattern_extract_protocol_error);
    return store_url(info, offset, kInvalidUrl);
}

void set_name(pattern_protocol_info *info, const char *name) { snprintf(info->protocolName, sizeof info->protocolName, "%s", name); }

int extract_http(qx_pattern_instance *instance, const qx_conntrack_tuple *key, const char *text,
                 pattern_protocol_info *info)
{
    sockaddr_storage dest{};
    if (key->ip_v == 4) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&dest);
        v4->sin_family = AF_INET;
        memcpy(&v4->sin_addr, &key->dst.u3.ip, sizeof v4->sin_addr);
    } else if (key->ip_v == 6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&dest);
        v6->sin6_family = AF_INET6;
        memcpy(&v6->sin6_addr, &key->dst.u3.ip6, sizeof v6->sin6_addr);
    } else {
        return store_url(info, 0, kInvalidAddressUrl);
    }
    const int stored = http_parser_url_extract(text, info, reinterpret_cast<const sockaddr *>(&dest));
    if (stored > 0 && info->urlbuf != nullptr)
        return stored;
    // A request without a usable URL is reported by the marker, behind what was stored.
    long long offset = stored > 0 ? stored : 0;
    if (stored < 0) {
        info->aocookie = nullptr;
        info->aocookie_size = 0;
    }
    const int written = unparsable(instance, "HTTP", text, info, offset);
    return written < 0 ? stored : static_cast<int>(offset) + written + 1;
}

int extract_plain(qx_pattern_instance *instance, const char *protocol, const qx_conntrack_tuple *key,
                  const char *sni, pattern_protocol_info *info)
{
    const unsigned port = destination_port(key);
    char line[192];
    if (sni != nullptr && sni[0] != '\0') {
        set_name(info, "https");
        if (port == 443)
            return store_url(info, 0, "https://" + escaped(sni));
        snprintf(line, sizeof line, ":%u", port);
        return store_url(info, 0, "https://" + escaped(sni) + line);
    }
    char address[INET6_ADDRSTRLEN + 2];
    const bool have_address = destination_text(key, address, sizeof address);
    if (have_address && strcmp(protocol, "ssl.misc") == 0 && port == 443 && instance->https_mangling) {
        set_name(info, "https");
        snprintf(line, sizeof line, "https://%s:%u/", address, port);
        return store_url(info, 0, line);
    }
    if (!have_address)
        return store_url(info, 0, kInvalidProtocolUrl);
    const int scheme = static_cast<int>(strcspn(protocol, "."));
    const std::string scheme_text = escaped(std::string(protocol, static_cast<size_t>(scheme)).c_str());
    if (port != 0)
        snprintf(line, sizeof line, "://%s:%u/", address, port);
    else
        snprintf(line, sizeof line, "://%s/", address);
    return store_url(info, 0, scheme_text + line);
}

}  // namespace

int pattern_init(qx_pattern_instance *instance, int https_mangling)
{
    instance->https_mangling = https_mangling;
    INIT_LIST_HEAD(&instance->pattern_tcp);
    INIT_LIST_HEAD(&instance->pattern_udp);
    instance->pattern_http = nullptr;
    instance->pattern_sslmisc = nullptr;
    instance->pattern_rtspmedia = nullptr;
    pthread_mutex_init(&instance->pattern_mutex, nullptr);
    instance->connect_enabled = 0;
    instance->unknown_enabled = 0;
    instance->dns_enabled = 0;
    stats_init();
    for (const CounterName &c : kCounters) {
        (instance->*c.counter).store(0);
        stats_register(c.name, &(instance->*c.counter));
    }
    instance->pattern_filter_https.store(0);
    return 0;
}

list_head *pattern_get_list(qx_pattern_instance *instance, int protocol)
{
    if (protocol == kTcp)
        return &instance->pattern_tcp;
    if (protocol == kUdp)
        return &instance->pattern_udp;
    return nullptr;
}

int pattern_add_flag(qx_pattern_instance *instance, int flag, int value)
{
    // Atomic as well: the tracker reads the switches of every packet without taking the lock.
    char *target = flag == PROTO_FLAG_UNKNOWN   ? &instance->unknown_enabled
                   : flag == PROTO_FLAG_CONNECT ? &instance->connect_enabled
                   : flag == PROTO_FLAG_DNS     ? &instance->dns_enabled
                                                : nullptr;
    pattern_instance_lock(instance);
    if (target != nullptr)
        __atomic_store_n(target, static_cast<char>(value), __ATOMIC_RELAXED);
    pattern_instance_unlock(instance);
    return 0;
}

int pattern_add(qx_pattern_instance *instance, unsigned int id, const char *name, int protocol,
                const char *expression)
{
    const size_t name_len = name != nullptr ? strlen(name) : 0;
    if (name_len == 0 || name_len > PATTERN_NAME_LEN) {
        qxef_error("ERROR: pattern_add: Invalid length of pattern name");
        return -1;
    }
    const size_t exp_len = expression != nullptr ? strlen(expression) : 0;
    if (exp_len == 0 || exp_len > MAX_PATTERN_LEN) {
        qxef_error("ERROR: pattern_add: Invalid length of pattern expression");
        return -1;
    }
    if (id == 0)
        return -1;
    list_head *head = pattern_get_list(instance, protocol);
    if (head == nullptr)
        return -1;
    // Compiled before the lock: workers wait on it for every packet.
    int size = 0;
    qx_regexp *preg = qx_regcomp(expression, &size);
    if (preg == nullptr) {
        qxef_error("ERROR: pattern_add: Invalid pattern expression");
        return -1;
    }
    pattern_instance_lock(instance);
    list_head *at = head->next;
    for (; at != head; at = at->next)
        if (qx_list_entry(at, pattern, list)->id >= id)
            break;
    if (at != head) {
        pattern *same = qx_list_entry(at, pattern, list);
        if (same->id == id) {
            free(same->preg);
            same->preg = preg;
            snprintf(same->name, sizeof same->name, "%s", name);
            same->counters.pcnt = 0;
            same->counters.bcnt = 0;
            pattern_instance_unlock(instance);
            return 0;
        }
    }
    auto *p = static_cast<pattern *>(calloc(1, sizeof(pattern)));
    if (p == nullptr) {
        pattern_instance_unlock(instance);
        free(preg);
        return -1;
    }
    p->id = id;
    snprintf(p->name, sizeof p->name, "%s", name);
    p->preg = preg;
    if (strcmp(name, "http") == 0) {
        instance->pattern_http = p;
        qx_list_add(&p->list, head);
    } else {
        if (strcmp(name, "ssl.misc") == 0)
            instance->pattern_sslmisc = p;
        else if (strcmp(name, "rtsp.media") == 0)
            instance->pattern_rtspmedia = p;
        qx_list_add_tail(&p->list, at);  // in front of the position found
    }
    pattern_instance_unlock(instance);
    return 0;
}

int pattern_del(qx_pattern_instance *instance, const char *name)
{
    pattern_instance_lock(instance);
    pattern *p = find_by_name(&instance->pattern_tcp, name);
    if (p == nullptr)
        p = find_by_name(&instance->pattern_udp, name);
    if (p == nullptr) {
        pattern_instance_unlock(instance);
        return -1;
    }
    list_del(&p->list);
    clear_shortcut(instance, p);
    pattern_instance_unlock(instance);
    free_pattern(p);
    return 0;
}

int pattern_show(qx_pattern_instance *instance, char *buffer, size_t size)
{
    if (size == 0)
        return 0;
    size_t used = 0;
    auto append = [&](int n) {
        if (n > 0)
            used += static_cast<size_t>(n);
        if (used >= size)
            used = size - 1;
    };
    pattern_instance_lock(instance);
    append(snprintf(buffer, size, "%-16s %-16s proto  %-6s name\n", "pkts", "bytes", "id"));
    const std::pair<list_head *, const char *> lists[] = {{&instance->pattern_tcp, "tcp"},
                                                          {&instance->pattern_udp, "udp"}};
    for (const auto &[head, proto] : lists) {
        for (list_head *at = head->next; at != head; at = at->next) {
            const pattern *p = qx_list_entry(at, pattern, list);
            append(snprintf(buffer + used, size - used, "%-16llu %-16llu %s    %-6u %s\n",
                            static_cast<unsigned long long>(p->counters.pcnt),
                            static_cast<unsigned long long>(p->counters.bcnt), proto, p->id, p->name));
        }
    }
    pattern_instance_unlock(instance);
    return static_cast<int>(used);
}

int pattern_store(qx_pattern_instance *instance, const char *buffer, size_t size)
{
    const std::string input(buffer, strnlen(buffer, size));
    std::string lines[PATTERN_MAX];
    size_t complete = 0;
    size_t consumed = 0;
    while (complete < PATTERN_MAX) {
        const size_t end = input.find('\n', consumed);
        if (end == std::string::npos)
            break;
        lines[complete++] = input.substr(consumed, end - consumed);
        consumed = end + 1;
    }
    if (complete == PATTERN_MAX) {
        int protocol;
        if (lines[PATTERN_PROTO] == "tcp")
            protocol = kTcp;
        else if (lines[PATTERN_PROTO] == "udp")
            protocol = kUdp;
        else
            return -1;
        const unsigned id = static_cast<unsigned>(strtoul(lines[PATTERN_ID].c_str(), nullptr, 10));
        char *expression = pre_process(lines[PATTERN_EXP].c_str());
        if (expression == nullptr)
            return -1;
        const int result = pattern_add(instance, id, lines[PATTERN_NAME].c_str(), protocol, expression);
        free(expression);
        return result == 0 ? static_cast<int>(consumed) : result;
    }
    if (complete == 1) {
        if (pattern_del(instance, lines[PATTERN_NAME].c_str()) != 0) {
            qxef_error("ERROR: store_pattern: Failed to delete pattern %s\n", lines[PATTERN_NAME].c_str());
            return -1;
        }
        return static_cast<int>(size);
    }
    qxef_error("ERROR: store_pattern: Unable to parse protocol %s\n", pattern_token_names[complete == 0 ? 1 : complete]);
    return -1;
}

int pattern_analyze_buffer(qx_pattern_instance *instance, qx_info *record)
{
    qx_counter_inc(instance->pattern_analyze_packets);
    if (record->data_len == 0 || record->data == nullptr) {
        qx_counter_inc(instance->pattern_analyze_nodata);
        return PATTERN_NOMATCH;
    }
    list_head *head = pattern_get_list(instance, record->tuple.dst.protonum);
    if (head == nullptr || list_empty(head)) {
        qx_counter_inc(instance->pattern_analyze_nopatterns);
        return PATTERN_NOMATCH;
    }
    pattern *found = nullptr;
    if (test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status)) {
        // Further requests on a keep-alive connection, whatever their method; anything else is
        // dropped, and so is a first line the expression refuses (no origin reads it as a request).
        const int start = http_parser_request_start(record->data, record->data_len);
        if (start == HTTP_REQUEST_NOT) {
            record->data_len = 0;
            record->data[0] = '\0';
            return PATTERN_NOMATCH;
        }
        // Too short to tell: no expression of a request line can match it yet.
        if (start == HTTP_REQUEST_UNSURE)
            return PATTERN_NOMATCH;
        if (instance->pattern_http != nullptr && qx_regexec(instance->pattern_http->preg, record->data))
            found = instance->pattern_http;
        else if (http_parser_request_line_complete(record->data, record->data_len)) {
            record->data_len = 0;
            record->data[0] = '\0';
            return PATTERN_NOMATCH;
        }
    } else if (test_bit(QX_IGNORED_BIT, &record->status) || test_bit(QX_CLASSIFIED_BIT, &record->status)) {
        return PATTERN_NOMATCH;
    } else {
        // What cannot start a request (a response's body, a word longer than any method) is not
        // run through the http expression: its token class would walk the whole payload first.
        const bool request = http_parser_request_start(record->data, record->data_len) != HTTP_REQUEST_NOT;
        for (list_head *at = head->next; at != head && found == nullptr; at = at->next) {
            pattern *p = qx_list_entry(at, pattern, list);
            if ((request || p != instance->pattern_http) && qx_regexec(p->preg, record->data))
                found = p;
        }
    }
    if (found == nullptr)
        return PATTERN_NOMATCH;
    qx_counter_inc(instance->pattern_analyze_classified);
    found->counters.pcnt++;
    found->counters.bcnt += record->data_len;
    record->pattern = found;
    if (found == instance->pattern_http) {
        set_bit(QX_CLASSIFIED_HTTP_BIT, &record->status);
    } else {
        set_bit(QX_CLASSIFIED_BIT, &record->status);
        record->data_len = 0;
    }
    return PATTERN_MATCH;
}

int pattern_extract_protocol(qx_pattern_instance *instance, qx_regexp *, int kind, const char *protocol,
                             const qx_conntrack_tuple *key, const char *sni, char *text,
                             pattern_protocol_info *proto_info)
{
    if (protocol == nullptr)
        protocol = "";
    switch (kind) {
    case PATTERN_PROTO_RTSP: {
        const int length = text != nullptr && proto_info->buf_size > 0
                               ? rtsp_parser_url_extract(text, proto_info->buf, static_cast<size_t>(proto_info->buf_size))
                               : -1;
        if (length < 0)
            return unparsable(instance, "RTSP", text != nullptr ? text : "", proto_info, 0);
        // Like every other URL size, this one counts the NUL.
        proto_info->urlbuf = proto_info->buf;
        proto_info->urlbuffer_size = static_cast<long long>(strlen(proto_info->buf)) + 1;
        return length;
    }
    case PATTERN_PROTO_DNS:
        set_name(proto_info, protocol);
        return store_url(proto_info, 0, escaped(protocol) + "://" + escaped(text != nullptr ? text : ""));
    case PATTERN_PROTO_HTTP:
        return extract_http(instance, key, text != nullptr ? text : "", proto_info);
    default:
        return extract_plain(instance, protocol, key, sni, proto_info);
    }
}

void pattern_swap(qx_pattern_instance *live, qx_pattern_instance *built)
{
    pattern_instance_lock(live);
    swap_lists(&live->pattern_tcp, &built->pattern_tcp);
    swap_lists(&live->pattern_udp, &built->pattern_udp);
    std::swap(live->pattern_http, built->pattern_http);
    std::swap(live->pattern_sslmisc, built->pattern_sslmisc);
    std::swap(live->pattern_rtspmedia, built->pattern_rtspmedia);
    pattern_instance_unlock(live);
}

void pattern_unload(qx_pattern_instance *instance)
{
    list_head held_tcp;
    list_head held_udp;
    pattern_instance_lock(instance);
    instance->pattern_http = nullptr;
    instance->pattern_sslmisc = nullptr;
    instance->pattern_rtspmedia = nullptr;
    move_all(&instance->pattern_tcp, &held_tcp);
    move_all(&instance->pattern_udp, &held_udp);
    pattern_instance_unlock(instance);
    // Unlinked under the lock, freed outside it: no worker can reach them any more.
    for (list_head *head : {&held_tcp, &held_udp}) {
        while (!list_empty(head)) {
            pattern *p = qx_list_entry(head->next, pattern, list);
            list_del(&p->list);
            free_pattern(p);
        }
    }
}

void pattern_exit(qx_pattern_instance *instance)
{
    pattern_unload(instance);
    for (const CounterName &c : kCounters)
        stats_unregister(&(instance->*c.counter));
}

void pattern_instance_destroy(qx_pattern_instance *instance)
{
    pattern_exit(instance);
    pthread_mutex_destroy(&instance->pattern_mutex);
}

void pattern_instance_lock(qx_pattern_instance *instance) { pthread_mutex_lock(&instance->pattern_mutex); }

void pattern_instance_unlock(qx_pattern_instance *instance) { pthread_mutex_unlock(&instance->pattern_mutex); }

int hex2dec(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    qxef_error("ERROR: hex2dec: bad value!");
    return 0;
}

char *pre_process(const char *text)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = strlen(text);
    char *out = static_cast<char *>(malloc(length + 1));
    if (out == nullptr)
        return nullptr;
    auto is_hex = [](char c) { return strchr("0123456789abcdefABCDEF", c) != nullptr && c != '\0'; };
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\\' && i + 3 < length && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
            is_hex(text[i + 3])) {
            const char decoded = static_cast<char>(hex2dec(text[i + 2]) * 16 + hex2dec(text[i + 3]));
            if (decoded == '\0')
                qxef_error("ERROR: Warning: null (\\x00) in layer7 regexp.  A null terminates the regexp string!");
            else if (strchr("$()*+.?[\\^|", decoded) != nullptr)
                qxef_error("ERROR: Warning: layer7 regexp contains a control character, %c, in hex (\\x%c%c).\n"
                           "I recommend that you write this as %c or \\%c, depending on what you meant.\n",
                           decoded, text[i + 2], text[i + 3], decoded, decoded);
            out[o++] = decoded;
            i += 3;
            continue;
        }
        out[o++] = text[i];
    }
    out[o] = '\0';
    return out;
}

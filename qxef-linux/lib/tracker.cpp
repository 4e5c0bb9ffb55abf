// The flow tracker. A frame is parsed in place, its flow found or made in the tracker's table
// (whose entry stays locked while the tracker works on it), and the flow is named by the
// detection engine or by server names, DNS answers and the pattern set. The pattern set is
// reloaded by the configuration thread, so it and its switches are read under its lock or
// atomically.
#include "tracker.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <string>

#include "dnsparser.h"
#include "http_parser.h"
#include "protocol_parse.h"
#include "sni.h"
#include "stats.h"
#include "url_text.h"

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr int kResetSeconds = 10;
constexpr int kClosingSeconds = 1;
constexpr size_t kDnsTextSize = 1024;
constexpr int kHttpRow = QX_PDE_ID_HTTP;
constexpr int kDnsRow = QX_PDE_ID_DNS;
constexpr int kLastRow = 47;

// What the tracker reads of one frame.
struct tracker_frame {
    network_headers hdrs;
    qx_conntrack_tuple key;
    pcap_pkthdr payload_header;  // caplen: the payload bytes there are
    pcap_skb skb;
    uint8_t proto;
    uint8_t tcp_flags;
    uint32_t seq;  // host order
    uint32_t ack;
};

// 0 with the frame read, 1 when it carries nothing to track, 2 for an IPv4 fragment of TCP.
// Everything is measured against the captured bytes: a capture may cut a frame short of its
// wire length.
int tracker_read_frame(const pcap_pkthdr *header, const u_char *data, int skip_ethernet, tracker_frame *frame)
{
    memset(&frame->hdrs, 0, sizeof frame->hdrs);
    const uint32_t caplen = header->caplen;
    if (protocol_parse_network_headers(data, caplen, &frame->hdrs, skip_ethernet) != 0) {
        // A TCP fragment carries request bytes no flow can read: 2, never passed unread.
        const ip *v4 = frame->hdrs.ipheader;
        return v4 != nullptr && qx_ip_is_fragment(v4) && reinterpret_cast<const u_char *>(v4)[9] == kTcp ? 2 : 1;
    }
    uint32_t transport_len;
    const u_char *transport;
    if (frame->hdrs.tcphdr != nullptr) {
        transport = reinterpret_cast<const u_char *>(frame->hdrs.tcphdr);
        // A data offset below the fixed header would put the payload inside the header.
        transport_len = (transport[12] >> 4) * 4u;
        if (transport_len < 20)
            return 1;
        frame->proto = kTcp;
        frame->tcp_flags = transport[13];
        frame->seq = qx_read32(transport + 4);
        frame->ack = qx_read32(transport + 8);
    } else if (frame->hdrs.udphdr != nullptr) {
        transport = reinterpret_cast<const u_char *>(frame->hdrs.udphdr);
        transport_len = 8;
        frame->proto = kUdp;
        frame->tcp_flags = 0;
        frame->seq = frame->ack = 0;
    } else {
        return 1;
    }
    const size_t offset = static_cast<size_t>(transport - data) + transport_len;
    if (offset > caplen)
        return 1;
    uint32_t payload_caplen = caplen - static_cast<uint32_t>(offset);
    uint32_t payload_len = header->len > offset ? header->len - static_cast<uint32_t>(offset) : 0;
    if (frame->hdrs.ipheader != nullptr) {
        const auto *ip = reinterpret_cast<const u_char *>(frame->hdrs.ipheader);
        const long ip_payload = static_cast<long>(qx_read16(ip + 2)) - (ip[0] & 0x0f) * 4L - transport_len;
        if (ip_payload < 0)
            return 1;
        if (ip_payload < payload_caplen)
            payload_caplen = payload_len = static_cast<uint32_t>(ip_payload);
    }
    if (flow_create_tuple(&frame->key, &frame->hdrs) != 0)
        return 1;
    frame->payload_header = *header;
    frame->payload_header.caplen = payload_caplen;
    frame->payload_header.len = payload_len;
    frame->skb.header = &frame->payload_header;
    frame->skb.raw = data + offset;
    frame->skb.seq = frame->seq;
    frame->skb.tcp = frame->proto == kTcp;
    frame->skb.tcp_flags = frame->tcp_flags;
    return 0;
}

qx_info *tracker_record(qx_hash_item *entry) { return reinterpret_cast<qx_info *>(entry->private_data); }

char tracker_switch(const char *flag) { return __atomic_load_n(flag, __ATOMIC_RELAXED); }

void tracker_empty_data(qx_info *record)
{
    record->data_len = 0;
    if (record->data != nullptr)
        record->data[0] = '\0';
}

void tracker_remember_url(qx_flow_tracker *tracker, qx_info *record, const pattern_protocol_info *info)
{
    const uint32_t both = TRACKER_BANDWIDTH_TRACKING | TRACKER_BANDWIDTH_URL;
    if ((tracker->flags & both) != both || info->urlbuf == nullptr || info->urlbuf[0] == '\0')
        return;
    char *copy = strdup(info->urlbuf);
    if (copy == nullptr)
        return;  // the flow keeps its earlier URL
    free(record->url);
    record->url = copy;
}

// A URL written piece by piece into the result's buffer, cut at buf_size - 1 bytes.
struct url_writer {
    char *out;
    size_t room;
    size_t used = 0;

    explicit url_writer(pattern_protocol_info *info)
        : out(info->buf), room(info->buf_size > 0 ? static_cast<size_t>(info->buf_size) - 1 : 0)
    {
    }
    void raw(const char *text, size_t length)
    {
        const size_t n = length < room - used ? length : room - used;
        memcpy(out + used, text, n);
        used += n;
    }
    void raw(const char *text) { raw(text, strlen(text)); }
    // Wire text: control bytes and the space as %XX.
    void wire(const char *text, size_t length)
    {
        used += url_text_escape(out + used, room - used, text, length, nullptr);
    }
    void wire(const char *text) { wire(text, strlen(text)); }
    void port(unsigned value)
    {
        char text[16];
        const int n = snprintf(text, sizeof text, ":%u", value);
        raw(text, static_cast<size_t>(n));
    }
    void finish(pattern_protocol_info *info)
    {
        if (info->buf_size <= 0)
            return;
        out[used] = '\0';
        info->urlbuf = out;
        info->urlbuffer_size = static_cast<long long>(used) + 1;
    }
};

const char *text_of(const qx_growable_string &s) { return s.chars != nullptr && s.index > 0 ? s.chars : ""; }

// The Host text as a host, without the blanks and tabs around it; null when nothing is left or
// the text runs on into the next field line (a CR or LF), which names no host: the URL then
// takes the address, as without a Host line, so the address rules still see the request.
const char *host_text(const qx_growable_string &host, size_t *length)
{
    const char *start = text_of(host);
    const char *end = start + strlen(start);
    while (start < end && (*start == ' ' || *start == '\t'))
        ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (start == end || memchr(start, '\r', static_cast<size_t>(end - start)) != nullptr ||
        memchr(start, '\n', static_cast<size_t>(end - start)) != nullptr)
        return nullptr;
    *length = static_cast<size_t>(end - start);
    return start;
}

void set_name(pattern_protocol_info *info, const char *name)
{
    snprintf(info->protocolName, sizeof info->protocolName, "%s", name != nullptr ? name : "");
}

// The name and URL of a detection report.
void tracker_pde_report(const qx_info *record, const tracker_frame &frame, pattern_protocol_info *info)
{
    const struct pde &pde = record->pde;
    const pde_metadata &row = pde_info[pde.pde_id];
    char address[INET6_ADDRSTRLEN + 2];
    if (frame.key.ip_v == 6) {
        address[0] = '[';
        inet_ntop(AF_INET6, &frame.key.dst.u3.ip6, address + 1, INET6_ADDRSTRLEN);
        strcat(address, "]");
    } else {
        inet_ntop(AF_INET, &frame.key.dst.u3.ip, address, sizeof address);
    }
    const unsigned port = ntohs(frame.key.dst.u.tcp.port);
    url_writer url(info);
    const char *server_name = pde.tls_server_name != nullptr && pde.tls_server_name[0] != '\0' ? pde.tls_server_name
                                                                                                 : nullptr;
    if (pde.pde_id == kHttpRow) {
        const int sub = pde.pde_http_sub_id;
        set_name(info, sub > 0 && sub < QX_PDE_MAX_ID && pde_info[sub].full_name != nullptr ? pde_info[sub].full_name
                                                                                             : "http");
        const char *command = text_of(pde.http_cmd);
        // The policy processor sends a denied request the deny page by its method, as in pattern mode.
        info->method = static_cast<_method_t>(http_parser_method(command, strlen(command)));
        const char *path = text_of(pde.http_path);
        const size_t path_len = strlen(path);
        if (strcmp(command, "CONNECT") == 0) {
            url.raw(path_len >= 3 && strcmp(path + path_len - 3, "443") == 0 ? "https://" : "http://");
            url.wire(path, path_len);
        } else if (strncmp(path, "http://", 7) == 0) {
            url.wire(path, path_len);
        } else {
            url.raw("http://");
            size_t host_len = 0;
            const char *host = host_text(pde.http_host, &host_len);
            if (host != nullptr)
                url.wire(host, host_len);
            else
                url.raw(address);
            url.wire(path, path_len);
        }
    } else if (server_name != nullptr && port == 443 && pde.pde_id == QX_PDE_ID_SSL) {
        set_name(info, "https");
        url.raw("https://");
        url.wire(server_name);
    } else if (server_name != nullptr) {
        set_name(info, row.full_name);
        if (port != 0) {
            url.wire(row.short_name);
            url.raw("://");
            url.wire(server_name);
            url.port(port);
            url.raw("/");
        } else {
            url.raw("https://");
            url.wire(server_name);
        }
    } else if (pde.pde_id == kDnsRow && text_of(pde.dns_name)[0] != '\0') {
        set_name(info, row.full_name);
        url.raw("dns://");
        url.wire(text_of(pde.dns_name));
    } else if (pde.pde_id == QX_PDE_ID_RTSP && text_of(pde.rtsp_url)[0] != '\0') {
        set_name(info, row.full_name);
        url.raw("rtsp://");
        url.wire(text_of(pde.rtsp_url));
    } else if (pde.pde_id == QX_PDE_ID_QUIC && pde.quic_server_name != nullptr && pde.quic_server_name[0] != '\0') {
        set_name(info, row.full_name);
        url.raw("quic://");
        url.wire(pde.quic_server_name);
    } else if (port == 443 && pde.pde_id == QX_PDE_ID_SSL) {
        set_name(info, "https");
        url.raw("https://");
        url.raw(address);
    } else {
        set_name(info, row.full_name);
        url.wire(row.short_name);
        url.raw("://");
        url.raw(address);
        url.port(port);
        url.raw("/");
    }
    url.finish(info);
}

int tracker_engine(qx_info *record, const tracker_frame &frame, const void *bytes, size_t length)
{
    return pde_execute(&record->pde, frame.key.dst.protonum, ntohs(frame.key.src.u.all), ntohs(frame.key.dst.u.all),
                       static_cast<const char *>(bytes), static_cast<int>(length));
}

constexpr int kNotRequest = 0;
constexpr int kMaybeRequest = 1;  // the first line is not whole yet and may still be a request line
constexpr int kRequest = 2;       // the first line is a whole HTTP/1 request line

// What a flow's copy holds: an HTTP request head being gathered, or bytes of something else.
int request_shape(const char *text, size_t length)
{
    if (text == nullptr || length == 0)
        return kNotRequest;
    const int start = http_parser_request_start(text, length);
    if (start == HTTP_REQUEST_NOT)
        return kNotRequest;
    if (!http_parser_request_line_complete(text, length))
        return kMaybeRequest;
    if (start != HTTP_REQUEST_START)
        return kNotRequest;
    size_t at = 0;
    while (text[at] == '\r' || text[at] == '\n')
        ++at;
    const char *line = text + at;
    const char *end = static_cast<const char *>(memchr(line, '\n', length - at));
    if (end > line && end[-1] == '\r')
        --end;
    const char *version = end;
    while (version > line && version[-1] != ' ' && version[-1] != '\t')
        --version;
    // "HTTP/" digits "." digit, as the head scanner takes it.
    if (version == line || end - version < 8 || strncmp(version, "HTTP/", 5) != 0)
        return kNotRequest;
    const char *p = version + 5;
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    return p > version + 5 && p + 2 == end && p[0] == '.' && p[1] >= '0' && p[1] <= '9' ? kRequest : kNotRequest;
}

// A gathered head as the HTTP signature reads it: the empty lines in front of it left out, every
// line ended by CR LF (origins take a bare LF too), tabs in the request line as blanks and a Host
// field name in any case spelled "Host" (field names are case-insensitive). A head cut short by the copy's end gets its blank
// line, so that it is decided on what it holds.
void canonical_head(const char *text, size_t length, bool complete, std::string *out)
{
    out->clear();
    size_t at = 0;
    while (at < length && (text[at] == '\r' || text[at] == '\n'))
        ++at;
    bool first = true;
    while (at < length) {
        const char *line = text + at;
        const char *lf = static_cast<const char *>(memchr(line, '\n', length - at));
        const size_t whole = lf != nullptr ? static_cast<size_t>(lf - line) + 1 : length - at;
        size_t content = lf != nullptr ? whole - 1 : whole;
        if (lf != nullptr && content > 0 && line[content - 1] == '\r')
            --content;
        if (!first && content >= 5 && strncasecmp(line, "host:", 5) == 0) {
            out->append("Host:");
            out->append(line + 5, content - 5);
        } else {
            const size_t from = out->size();
            out->append(line, content);
            if (first)  // a tab parts the request line's words as a blank does
                std::replace(out->begin() + static_cast<long>(from), out->end(), '\t', ' ');
        }
        if (lf != nullptr || !complete)
            out->append("\r\n");
        at += whole;
        first = false;
        if (content == 0 && lf != nullptr)
            return;  // the blank line ends the head
    }
    if (!complete)
        out->append("\r\n");
}

// Detection mode, with the flow's entry locked; the entry is released by the caller. A TCP
// flow's bytes come in sequence order through the copy, as in pattern mode: a TLS hello is
// gathered whole across segments and records, and an HTTP request head is gathered up to its
// blank line, before either goes to the engine; what follows a request's head and body is the
// next request.
flow_tracker_result tracker_detect(qx_flow_tracker *tracker, qx_info *record, const tracker_frame &frame,
                                   pattern_protocol_info *info)
{
    const char *payload = reinterpret_cast<const char *>(frame.skb.raw);
    const uint32_t length = frame.payload_header.caplen;
    const bool http_flow = test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status);
    http_request request{};
    bool head = false;      // the engine read a gathered request head
    bool complete = false;  // ... and that head was whole
    bool other_method = false;  // ... under a method it lists in place of the request's own
    int result;
    if (frame.proto != kTcp) {
        if (length == 0)
            return TRACKER_ALLOW;
        result = tracker_engine(record, frame, payload, length);
        tracker_empty_data(record);
    } else if (record->hello != nullptr) {
        const unsigned char *hello = nullptr;
        size_t hello_len = 0;
        const int ready = flow_hello_ready(record, &hello, &hello_len);
        // No segment of a hello names its server alone: each is accepted until the whole is in.
        if (ready == 0)
            return TRACKER_ALLOW;
        if (ready < 0) {
            hello = record->hello;
            hello_len = record->hello_len;
        }
        result = tracker_engine(record, frame, hello, hello_len);
        flow_hello_free(record);
    } else {
        const uint32_t fresh_at = std::min(record->copy_raw_at, length);
        const char *fresh = payload + fresh_at;
        const uint32_t fresh_len = length - fresh_at;
        if (http_flow && record->copy_mark == 0 &&
            http_parser_request_start(fresh, fresh_len) != HTTP_REQUEST_START) {
            // The rest of a reported request or its response: only a new request (a method
            // token and a blank) is classified again.
            tracker_empty_data(record);
            pde_reset(&record->pde);
            return TRACKER_ALLOW;
        }
        int shape = request_shape(record->data, record->data_len);
        // A request line in the middle of another protocol's bytes (a tunnel's, once the engine
        // has read its start) is that protocol's: only a flow's first bytes or an HTTP flow's
        // next request are gathered as a head.
        if (shape == kRequest && record->streamed && !http_flow)
            shape = kNotRequest;
        if (shape == kRequest) {
            // An HTTP flow from its request line on, as in pattern mode: the packet budget no
            // longer ends the gathering, and the answers are not copied.
            set_bit(QX_CLASSIFIED_HTTP_BIT, &record->status);
            complete = http_request_header_parser(record->data, &request) != 0 && request.head_end > 0;
            // A request is decided once its head's blank line is in; until then no segment
            // holds a whole request, and each is accepted. A head that fills the copy is
            // decided on what it holds.
            if (!complete && record->data_len + 1 < tracker->flow.flow_copy_range)
                return TRACKER_ALLOW;
            thread_local std::string text;
            canonical_head(record->data, complete ? static_cast<size_t>(request.head_end) : record->data_len,
                           complete, &text);
            pde_reset(&record->pde);
            result = tracker_engine(record, frame, text.data(), text.size());
            if (result != QX_PDE_MATCH && request.method != HTTP_NONE) {
                // A method the signature does not list still starts a request an origin reads:
                // the engine reads the head under a method it lists, the report keeps the real one.
                text.replace(0, strcspn(text.c_str(), " "), "GET");
                pde_reset(&record->pde);
                result = tracker_engine(record, frame, text.data(), text.size());
                other_method = true;
            }
            head = true;
        } else if (http_flow) {
            if (shape == kNotRequest)
                tracker_empty_data(record);
            return TRACKER_ALLOW;
        } else {
            if (fresh_len == 0)
                return TRACKER_ALLOW;
            // Anything else streams through the engine segment by segment, each byte once.
            result = tracker_engine(record, frame, fresh, fresh_len);
            if (shape == kNotRequest) {
                tracker_empty_data(record);
                record->streamed = 1;
            } else if (result == QX_PDE_UNKNOWN &&
                       (strspn(record->data, "\r\n") == static_cast<size_t>(record->data_len) ||
                        http_parser_request_start(record->data, record->data_len) == HTTP_REQUEST_START)) {
                // Empty lines so far, or a method token and a blank: the engine reads the request
                // line as it is spelled, but once whole it may still be one, and is gathered then.
                pde_reset(&record->pde);
                return TRACKER_ALLOW;
            }
        }
    }
    if (result != QX_PDE_MATCH && head)
        tracker_empty_data(record);
    switch (result) {
    case QX_PDE_UNKNOWN:
        if (http_flow) {
            pde_reset(&record->pde);
            return TRACKER_ALLOW;
        }
        set_bit(QX_IGNORED_BIT, &record->status);
        return TRACKER_ALLOW;
    case QX_PDE_RESET:
        pde_reset(&record->pde);
        return TRACKER_ALLOW;
    case QX_PDE_MATCH:
        break;
    default:
        return TRACKER_ALLOW;
    }
    const int id = record->pde.pde_id;
    if (id < 1 || id >= QX_PDE_MAX_ID || pde_info[id].full_name == nullptr) {
        if (head)
            tracker_empty_data(record);
        return TRACKER_ALLOW;
    }
    // A hello whose server name may still come with a later payload is held, the state kept, until
    // the walk ends; the last payload the budget analyses reports it without a name.
    if (id == QX_PDE_ID_SSL && pde_tls_walk_pending(&record->pde) &&
        record->packets <= tracker->flow.flow_packet_range)
        return TRACKER_ALLOW;
    tracker_pde_report(record, frame, info);
    if (other_method && id == kHttpRow)
        info->method = static_cast<_method_t>(request.method);
    if (id == kHttpRow)
        set_bit(QX_CLASSIFIED_HTTP_BIT, &record->status);
    else if (id == kDnsRow)
        record->packets = 0;  // every message of a resolver's flow is reported, however many
    else
        set_bit(QX_CLASSIFIED_BIT, &record->status);
    tracker_remember_url(tracker, record, info);
    pde_reset(&record->pde);
    if (id == kHttpRow && head && complete) {
        // What follows the head and its body is the next request, decided on its own.
        flow_data_next_request(&tracker->flow, record, &frame.skb, &request);
        http_request next{};
        info->hold_frame = record->data_len > 0 && http_request_header_parser(record->data, &next) ? 1 : 0;
    } else {
        tracker_empty_data(record);
    }
    return TRACKER_POLICY;
}

// Pattern mode, with the flow's entry locked; the entry is released by the caller.
flow_tracker_result tracker_match(qx_flow_tracker *tracker, qx_regexp *preg, qx_info *record,
                                  const tracker_frame &frame, pattern_protocol_info *info)
{
    qx_pattern_instance *patterns = &tracker->patterns;
    if (record->hello != nullptr) {
        const unsigned char *hello = nullptr;
        size_t hello_len = 0;
        const int ready = flow_hello_ready(record, &hello, &hello_len);
        // No segment of a hello names its server alone: each is accepted until the whole is in.
        if (ready == 0)
            return TRACKER_ALLOW;
        if (ready == 1)
            flow_data_parse_sni_buffer(record, hello, hello_len);
        flow_hello_release(&tracker->flow, record);
    } else if (record->data_packets == 1 && frame.proto == kTcp) {
        flow_data_parse_sni(record, &frame.skb, 0);
    }
    if (record->sniname != nullptr && record->sniname[0] != '\0') {
        pattern_instance_lock(patterns);
        pattern_extract_protocol(patterns, preg, PATTERN_PROTO_NORMAL, "ssl.misc", &frame.key, record->sniname,
                                 nullptr, info);
        pattern_instance_unlock(patterns);
        set_bit(QX_CLASSIFIED_BIT, &record->status);
        tracker_empty_data(record);
        return TRACKER_POLICY;
    }
    if (tracker_switch(&patterns->dns_enabled) && frame.proto == kUdp &&
        (ntohs(frame.key.src.u.all) == 53 || ntohs(frame.key.dst.u.all) == 53)) {
        char text[kDnsTextSize];
        if (dnsparse(frame.skb.raw, frame.payload_header.caplen, 0, text, sizeof text) == 0) {
            pattern_instance_lock(patterns);
            pattern_extract_protocol(patterns, preg, PATTERN_PROTO_DNS, "dns", &frame.key, nullptr, text, info);
            pattern_instance_unlock(patterns);
            // No status bit and a fresh budget: every message of a resolver's flow is reported.
            record->packets = 0;
            tracker_empty_data(record);
            return TRACKER_POLICY;
        }
    }
    flow_tracker_result answer = TRACKER_ALLOW;
    pattern_instance_lock(patterns);
    http_request request{};
    if (pattern_analyze_buffer(patterns, record) == PATTERN_MATCH) {
        const pattern *found = record->pattern;
        const bool http = found == patterns->pattern_http;
        if (http && !http_request_header_parser(record->data, &request) &&
            record->data_len + 1 < tracker->flow.flow_copy_range) {
            // A request is decided once its head's blank line is in; until then no segment holds
            // a whole request, and each is accepted.
            record->pattern = nullptr;
            pattern_instance_unlock(patterns);
            return TRACKER_ALLOW;
        }
        set_name(info, found->name);
        const int kind = http                                   ? PATTERN_PROTO_HTTP
                         : found == patterns->pattern_rtspmedia ? PATTERN_PROTO_RTSP
                                                                : PATTERN_PROTO_NORMAL;
        pattern_extract_protocol(patterns, preg, kind, found->name, &frame.key, record->sniname, record->data, info);
        if (http && request.head_end > 0) {
            // What follows the head and its body is the next request, decided on its own.
            flow_data_next_request(&tracker->flow, record, &frame.skb, &request);
            http_request next{};
            info->hold_frame = record->data_len > 0 && http_request_header_parser(record->data, &next) ? 1 : 0;
        } else {
            tracker_empty_data(record);
        }
        answer = TRACKER_POLICY;
    } else if (tracker_switch(&patterns->unknown_enabled) && frame.proto == kTcp &&
               record->tuple.dst.u.tcp.flags == kSyn && !test_bit(QX_CLASSIFIED_HTTP_BIT, &record->status) &&
               ((record->packets >= tracker->flow.flow_packet_range && record->data_len != 0) ||
                record->data_len + 1 >= tracker->flow.flow_copy_range)) {
        pattern_extract_protocol(patterns, preg, PATTERN_PROTO_NORMAL, "unknown", &frame.key, nullptr, nullptr, info);
        set_bit(QX_IGNORED_BIT, &record->status);
        tracker_empty_data(record);
        answer = TRACKER_POLICY;
    }
    record->pattern = nullptr;
    pattern_instance_unlock(patterns);
    if (answer == TRACKER_POLICY)
        tracker_remember_url(tracker, record, info);
    return answer;
}

// A bandwidth event at a client FIN of a flow whose handshake was seen. The entry is released
// here unless the caller holds it.
bool tracker_bandwidth(qx_flow_tracker *tracker, qx_hash_item *item, const tracker_frame &frame,
                       pattern_protocol_info *info)
{
    qx_hash_item *entry = item != nullptr ? item : hash_find(&tracker->hash, &frame.key);
    if (entry == nullptr)
        return false;
    qx_info *record = tracker_record(entry);
    long long input = 0;
    long long output = 0;
    if (record->start_ack != 0)
        input = static_cast<uint32_t>(frame.ack - ntohl(record->start_ack));
    if (record->start_seq != 0)
        output = static_cast<uint32_t>(frame.seq - ntohl(record->start_seq));
    if (input != 0 || output != 0) {
        info->type = 1;
        info->input_bytes = input;
        info->output_bytes = output;
        if (record->url != nullptr && info->buf_size > 0) {
            snprintf(info->buf, static_cast<size_t>(info->buf_size), "%s", record->url);
            info->urlbuf = info->buf;
            info->urlbuffer_size = static_cast<long long>(strlen(info->buf)) + 1;
        }
    }
    hash_entry_timeout(entry, kClosingSeconds);
    if (item == nullptr)
        hash_entry_put(entry);
    return info->type == 1;
}

// In-progress-mark mode, TCP: a SYN of a known flow starts it afresh, a FIN or RST closes it.
// True when the packet was taken here. A SYN or FIN that carries payload goes on to be decided
// (the SYN's on the fresh record): taken here, its bytes would pass unread, a denied flow's too.
bool tracker_mark_control(qx_flow_tracker *tracker, qx_hash_item *item, const tracker_frame &frame)
{
    const bool syn = (frame.tcp_flags & kSyn) != 0;
    const bool payload = frame.payload_header.caplen > 0;
    if (!syn && ((frame.tcp_flags & (kFin | kRst)) == 0 || (payload && (frame.tcp_flags & kRst) == 0)))
        return false;
    qx_hash_item *entry = item != nullptr ? item : hash_find(&tracker->hash, &frame.key);
    if (entry == nullptr)
        return !syn;
    qx_info *record = tracker_record(entry);
    if (syn) {
        const qx_conntrack_tuple own = record->tuple;
        tracker->hash.hash_hash_reused(entry, &own);
        hash_entry_timeout(entry, kResetSeconds);
    } else {
        set_bit(QX_POLICY_DENIED, &record->status);
        hash_entry_timeout(entry, kClosingSeconds);
    }
    if (item == nullptr)
        hash_entry_put(entry);
    return !(syn && payload);
}

}  // namespace

qx_flow_tracker *flow_tracker_create(uint32_t max_capture_len, uint32_t max_packet_count, uint32_t,
                                     uint32_t hash_buckets, uint32_t max_hash_entries, uint32_t hash_pre_allocate,
                                     uint32_t flags)
{
    auto *tracker = new (std::nothrow) qx_flow_tracker{};
    if (tracker == nullptr) {
        qxef_error("ERROR: flow_tracker_create: out of memory");
        return nullptr;
    }
    tracker->flags = flags;
    stats_init();
    stats_register("tracker_packet_count: %u\n", &tracker->tracker_packet_count);
    stats_register("tracker_fragment_drops: %u\n", &tracker->tracker_fragment_drops);
    if (flags & TRACKER_USE_PDE) {
        tracker->use_pde = 1;
        for (int row = 1; row <= kLastRow; ++row)
            if (row != kHttpRow)
                pde_info[row].disabled.store(1, std::memory_order_relaxed);
    }
    if (tuple_hash_init(&tracker->hash, hash_buckets, max_hash_entries) != 0 ||
        flow_init(&tracker->flow, max_capture_len, max_packet_count, hash_pre_allocate, 0) != 0) {
        qxef_error("ERROR: flow_tracker_create: couldn't make the flow table or its caches");
        hash_exit(&tracker->hash);
        flow_exit(&tracker->flow);
        stats_unregister(&tracker->tracker_packet_count);
        stats_unregister(&tracker->tracker_fragment_drops);
        delete tracker;
        return nullptr;
    }
    pattern_init(&tracker->patterns, (flags & TRACKER_HTTPS_MANGLING) ? 1 : 0);
    tracker->unlock_entries = (flags & TRACKER_DONT_UNLOCK_ENTRIES) ? 0 : 1;
    tracker->policy_inprogress_mark = (flags & TRACKER_POLICY_INPROGRESS_MARK) ? 1 : 0;
    return tracker;
}

void flow_tracker_destroy(qx_flow_tracker *tracker)
{
    if (tracker == nullptr)
        return;
    // The table first: its records give their payload blocks back to the flow's cache.
    hash_exit(&tracker->hash);
    flow_exit(&tracker->flow);
    pattern_instance_destroy(&tracker->patterns);
    stats_unregister(&tracker->tracker_packet_count);
    stats_unregister(&tracker->tracker_fragment_drops);
    delete tracker;
}

void flow_tracker_hash_clear(qx_flow_tracker *tracker)
{
    if (tracker != nullptr)
        hash_clear(&tracker->hash);
}

void flow_tracker_pde_enable(qx_flow_tracker *tracker, const char *name)
{
    if (tracker == nullptr || !tracker->use_pde || name == nullptr)
        return;
    for (int row = 1; row <= kLastRow; ++row)
        if (pde_info[row].full_name != nullptr && strcmp(pde_info[row].full_name, name) == 0)
            pde_info[row].disabled.store(0, std::memory_order_relaxed);
}

void flow_tracker_pattern_add(qx_flow_tracker *tracker, unsigned int id, const char *name, int protocol,
                              const char *pattern)
{
    if (tracker == nullptr)
        return;
    if (pattern != nullptr)
        pattern_add(&tracker->patterns, id, name, protocol, pattern);
    flow_tracker_pde_enable(tracker, name);
}

void flow_tracker_pattern_add_flag(qx_flow_tracker *tracker, int flag, int value)
{
    if (tracker == nullptr)
        return;
    pattern_add_flag(&tracker->patterns, flag, value);
    if (tracker->use_pde && flag == PROTO_FLAG_DNS)
        pde_info[kDnsRow].disabled.store(value ? 0 : 1, std::memory_order_relaxed);
}

qx_pattern_instance *flow_tracker_pattern_build(qx_flow_tracker *tracker)
{
    if (tracker == nullptr)
        return nullptr;
    auto *built = new (std::nothrow) qx_pattern_instance{};
    if (built == nullptr)
        return nullptr;
    pattern_init(built, tracker->patterns.https_mangling);
    return built;
}

void flow_tracker_pattern_commit(qx_flow_tracker *tracker, qx_pattern_instance *built)
{
    if (built == nullptr)
        return;
    if (tracker != nullptr)
        pattern_swap(&tracker->patterns, built);
    flow_tracker_pattern_abort(built);
}

void flow_tracker_pattern_abort(qx_pattern_instance *built)
{
    if (built == nullptr)
        return;
    pattern_instance_destroy(built);
    delete built;
}

flow_tracker_result flow_tracker_track(qx_flow_tracker *tracker, qx_regexp *preg, const pcap_pkthdr *header,
                                       const u_char *data, pattern_protocol_info *proto_info, int skip_ethernet)
{
    return flow_tracker_track_item(tracker, nullptr, preg, header, data, proto_info, skip_ethernet);
}

flow_tracker_result flow_tracker_track_item(qx_flow_tracker *tracker, qx_hash_item *item, qx_regexp *preg,
                                            const pcap_pkthdr *header, const u_char *data,
                                            pattern_protocol_info *proto_info, int skip_ethernet)
{
    if (tracker == nullptr || header == nullptr || data == nullptr || proto_info == nullptr)
        return TRACKER_ALLOW;
    qx_counter_inc(tracker->tracker_packet_count);
    tracker_frame frame;
    const int unread = tracker_read_frame(header, data, skip_ethernet, &frame);
    if (unread == 2) {
        qx_counter_inc(tracker->tracker_fragment_drops);
        return TRACKER_DROP;
    }
    if (unread != 0)
        return TRACKER_ALLOW;
    const bool tcp = frame.proto == kTcp;
    if (tracker->policy_inprogress_mark && tcp && tracker_mark_control(tracker, item, frame))
        return TRACKER_ALLOW;
    qx_pattern_instance *patterns = &tracker->patterns;
    const bool bandwidth = (tracker->flags & TRACKER_BANDWIDTH_TRACKING) != 0;
    // A client's SYN reaches the table: its sequence number orders the segments that follow.
    const bool syn = tcp && (frame.tcp_flags & (kSyn | kAck)) == kSyn;
    if (!tracker_switch(&patterns->unknown_enabled) && !tracker_switch(&patterns->connect_enabled) && !bandwidth &&
        !syn && (frame.payload_header.len == 0 || frame.payload_header.caplen == 0))
        return TRACKER_ALLOW;
    if (bandwidth && tcp && (frame.tcp_flags & kFin) && tracker_bandwidth(tracker, item, frame, proto_info))
        return TRACKER_POLICY;

    qx_hash_item *entry = nullptr;
    int denied = 0;
    const flow_tracker_result tracked = flow_track_packet(&tracker->flow, &tracker->hash, &frame.skb, &frame.key,
                                                          item, &entry, &denied);
    if (entry == nullptr) {
        // A denied TCP flow's bytes sent again: its ends are reset again by the caller that
        // records decisions (the earlier reset may have been lost or ignored).
        if (denied && tcp && (tracker->flags & TRACKER_POLICY_DECISIONS))
            proto_info->deny_again = 1;
        return tracked == TRACKER_DROP ? TRACKER_DROP : TRACKER_ALLOW;
    }
    qx_info *record = tracker_record(entry);
    flow_tracker_result answer;
    if (record->packets == 2 && tcp && frame.tcp_flags == kAck && record->tuple.dst.u.tcp.flags == kSyn) {
        record->start_seq = htonl(frame.seq);
        record->start_ack = htonl(frame.ack);
    }
    if (record->packets == 2 && tcp && frame.tcp_flags == kAck && record->tuple.dst.u.tcp.flags == kSyn &&
        tracker_switch(&patterns->connect_enabled)) {
        pattern_instance_lock(patterns);
        pattern_extract_protocol(patterns, preg, PATTERN_PROTO_NORMAL, "connect", &frame.key, nullptr, nullptr,
                                 proto_info);
        pattern_instance_unlock(patterns);
        answer = TRACKER_POLICY;
    } else if (tracker->use_pde) {
        answer = tracker_detect(tracker, record, frame, proto_info);
    } else {
        answer = tracker_match(tracker, preg, record, frame, proto_info);
    }
    // A report holds the flow until its decision is recorded whenever one will be: a payload sent
    // meanwhile, or the reported one sent again, would otherwise pass as already classified.
    if (answer == TRACKER_POLICY && (tracker->policy_inprogress_mark || (tracker->flags & TRACKER_POLICY_DECISIONS)))
        set_bit(QX_POLICY_INPROGRESS, &record->status);
    if (item == nullptr)
        hash_entry_put(entry);
    return answer;
}

flow_tracker_result flow_tracker_policy(qx_flow_tracker *tracker, const pcap_pkthdr *header, const u_char *data,
                                        int denied, int skip_ethernet)
{
    return flow_tracker_policy_item(tracker, nullptr, header, data, denied, skip_ethernet);
}

flow_tracker_result flow_tracker_policy_item(qx_flow_tracker *tracker, qx_hash_item *item,
                                             const pcap_pkthdr *header, const u_char *data, int denied,
                                             int skip_ethernet)
{
    if (tracker == nullptr)
        return TRACKER_ALLOW;
    qx_hash_item *entry = item;
    if (entry == nullptr) {
        if (header == nullptr || data == nullptr)
            return TRACKER_ALLOW;
        tracker_frame frame;
        if (tracker_read_frame(header, data, skip_ethernet, &frame) != 0)
            return TRACKER_ALLOW;
        entry = flow_track_policy(&tracker->flow, &tracker->hash, &frame.key);
        if (entry == nullptr)
            return TRACKER_ALLOW;
    }
    qx_info *record = tracker_record(entry);
    if (test_bit(QX_POLICY_INPROGRESS, &record->status)) {
        clear_bit(QX_POLICY_INPROGRESS, &record->status);
        if (denied)
            set_bit(QX_POLICY_DENIED, &record->status);
    }
    if (item == nullptr)
        hash_entry_put(entry);
    return TRACKER_ALLOW;
}

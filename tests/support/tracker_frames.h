// A flow tracker driven frame by frame: each frame goes in through an exact-size buffer (a read
// past it shows under the address sanitizer) and each answer comes back with the texts of its
// result record. Header-only: for the programs that link the flow library.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "frames.h"
#include "pde.h"
#include "protocol_parse.h"
#include "tracker.h"

namespace trackertest {

using qxtest::frames::Bytes;
namespace fr = qxtest::frames;

constexpr const char *kServer = "192.0.2.7";
constexpr const char *kClient = "10.0.0.1";
constexpr uint16_t kClientPort = 40000;

// One answer of the tracker with its result record's texts.
struct Answer {
    flow_tracker_result result = TRACKER_ALLOW;
    std::string name;
    std::string url;
    bool has_url = false;
    int method = 0;
    std::string agent;
    std::string referer;
    std::string cookie;
    int type = 0;
    long long input_bytes = 0;
    long long output_bytes = 0;
    int hold = 0;
    int deny_again = 0;
};

inline std::string text(const char *p) { return p != nullptr ? p : ""; }

// Hands frame (or its first caplen bytes, with wire length len) to track(header, data, info).
template <typename Track>
Answer feed_with(Track track, const Bytes &frame, long caplen = -1, long len = -1)
{
    const size_t captured = caplen < 0 ? frame.size() : static_cast<size_t>(caplen);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[captured ? captured : 1]);
    memcpy(exact.get(), frame.data(), captured);
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(captured);
    header.len = static_cast<bpf_u_int32>(len < 0 ? frame.size() : static_cast<size_t>(len));
    constexpr long long kBuf = 4096;
    std::unique_ptr<char[]> storage(new char[sizeof(pattern_protocol_info) + kBuf]);
    auto *info = reinterpret_cast<pattern_protocol_info *>(storage.get());
    memset(info, 0, sizeof *info);
    info->buf_size = kBuf;
    Answer a;
    a.result = track(&header, static_cast<const u_char *>(exact.get()), info);
    a.referer = text(info->refbuf);
    a.cookie = info->aocookie != nullptr ? std::string(info->aocookie, static_cast<size_t>(info->aocookie_size)) : "";
    a.name = info->protocolName;
    a.has_url = info->urlbuf != nullptr;
    a.url = text(info->urlbuf);
    a.method = static_cast<int>(info->method);
    a.agent = text(info->agentbuf);
    a.type = info->type;
    a.input_bytes = info->input_bytes;
    a.output_bytes = info->output_bytes;
    a.hold = info->hold_frame;
    a.deny_again = info->deny_again;
    return a;
}

inline Answer feed(qx_flow_tracker *tracker, const Bytes &frame, long caplen = -1, long len = -1)
{
    return feed_with(
        [tracker](const pcap_pkthdr *h, const u_char *d, pattern_protocol_info *i) {
            return flow_tracker_track(tracker, nullptr, h, d, i, 0);
        },
        frame, caplen, len);
}

inline flow_tracker_result policy(qx_flow_tracker *tracker, const Bytes &frame, int denied)
{
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    return flow_tracker_policy(tracker, &header, frame.data(), denied, 0);
}

// Endpoints of one connection; frames in either direction.
struct Conn {
    std::string client = kClient;
    std::string server = kServer;
    uint16_t cport = kClientPort;
    uint16_t sport = 80;
    bool v6 = false;
    uint16_t vlan = 0;

    Bytes wrap(uint8_t proto, const Bytes &segment, bool from_client) const
    {
        const std::string &src = from_client ? client : server;
        const std::string &dst = from_client ? server : client;
        const Bytes ip = v6 ? fr::ipv6(proto, segment, fr::Ip6{src, dst}) : fr::ipv4(proto, segment, fr::Ip4{src, dst});
        const uint16_t type = v6 ? 0x86dd : 0x0800;
        return vlan ? fr::vlan(vlan, 0, type, ip) : fr::ether(type, ip);
    }
    // The client's next sequence number: its segments follow one another as a real sender's do.
    mutable uint32_t next_seq = 1000;

    // A client segment at seq, or (seq < 0) at the next sequence number.
    Bytes c(uint8_t flags, const std::string &payload = "", int64_t seq = -1, uint32_t ack = 0) const
    {
        return c_at(flags, fr::bytes(payload), seq, ack);
    }
    Bytes c(uint8_t flags, const Bytes &payload) const { return c_at(flags, payload, -1, 0); }
    Bytes c_at(uint8_t flags, const Bytes &payload, int64_t seq, uint32_t ack) const
    {
        const uint32_t at = seq < 0 ? next_seq : static_cast<uint32_t>(seq);
        next_seq = at + static_cast<uint32_t>(payload.size()) + ((flags & fr::kSyn) ? 1 : 0);
        return wrap(6, fr::tcp(cport, sport, flags, payload, at, ack), true);
    }
    Bytes s(uint8_t flags, const std::string &payload = "") const
    {
        return wrap(6, fr::tcp(sport, cport, flags, fr::bytes(payload)), false);
    }
    Bytes cu(const Bytes &payload) const { return wrap(17, fr::udp(cport, sport, payload), true); }
    Bytes su(const Bytes &payload) const { return wrap(17, fr::udp(sport, cport, payload), false); }
};

// The tracker of one test, gone with it.
struct TrackerDeleter {
    void operator()(qx_flow_tracker *t) const { flow_tracker_destroy(t); }
};
using TrackerPtr = std::unique_ptr<qx_flow_tracker, TrackerDeleter>;

inline TrackerPtr make_tracker(uint32_t flags, uint32_t max_capture_len = 8192)
{
    return TrackerPtr(flow_tracker_create(max_capture_len, 16, 0, 1024, 4096, 0, flags));
}

// The frame's flow record with its entry locked (for hash_entry_put), or null without entry.
inline qx_info *find(qx_flow_tracker *t, const Bytes &frame, qx_hash_item **entry)
{
    network_headers hdrs{};
    qx_conntrack_tuple key;
    *entry = nullptr;
    if (protocol_parse_network_headers(frame.data(), static_cast<uint32_t>(frame.size()), &hdrs, 0) != 0 ||
        flow_create_tuple(&key, &hdrs) != 0)
        return nullptr;
    *entry = hash_find(&t->hash, &key);
    return *entry != nullptr ? reinterpret_cast<qx_info *>((*entry)->private_data) : nullptr;
}

// The flow's status bits, or -1 when the table has no entry for it.
inline long status_of(qx_flow_tracker *t, const Bytes &frame)
{
    qx_hash_item *entry = nullptr;
    qx_info *record = find(t, frame, &entry);
    if (record == nullptr)
        return -1;
    const long status = record->status;
    hash_entry_put(entry);
    return status;
}

// The sample http expression: empty lines, any method token, blanks, the target and the version.
inline constexpr const char *kHttpExpression = "^[\r\n]*[-!#$%&'*+.^_`|~0-9A-Za-z]+[ \t]+[^ ]+ HTTP/1[.][01]";

// The sample patterns of the tests: http first in the TCP list, then by id.
inline void add_sample_patterns(qx_flow_tracker *t)
{
    flow_tracker_pattern_add(t, 1, "http", 6, kHttpExpression);
    flow_tracker_pattern_add(t, 2, "ssl.misc", 6, "^\x16\x03[\x01-\x03]");
    flow_tracker_pattern_add(t, 3, "rtsp.media", 6, "^(DESCRIBE|SETUP|PLAY) rtsp://");
}

inline const std::string kGetA = "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: Moz 5\r\n\r\n";
inline const std::string kGetB = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

}  // namespace trackertest

namespace qxtest {

// The detection table is process-wide: every test that touches it puts it back.
class PdeRowsKept {
public:
    PdeRowsKept()
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            saved_[row] = pde_info[row].disabled.load();
    }
    ~PdeRowsKept()
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            pde_info[row].disabled.store(saved_[row]);
    }
    PdeRowsKept(const PdeRowsKept &) = delete;
    PdeRowsKept &operator=(const PdeRowsKept &) = delete;

private:
    int saved_[QX_PDE_MAX_ID];
};

}  // namespace qxtest

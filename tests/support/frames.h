// Frames for the network tests: a small builder of Ethernet, 802.1Q, IPv4, IPv6, TCP and UDP
// frames with payloads and right checksums (each layer wraps the bytes of the one inside), and a
// reader of the capture files the scapy script writes into the build tree.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qxtest::frames {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline Bytes join(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The Internet checksum of the bytes, continuing a running sum.
inline uint16_t checksum(const uint8_t *data, size_t len, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len % 2)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// Checksum 0: the IP layer that carries it fills it in.
inline Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes &payload = {}, uint32_t seq = 1000,
                 uint32_t ack = 0)
{
    Bytes b(20, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    for (int i = 0; i < 4; i++) {
        b[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    b[12] = 5 << 4;
    b[13] = flags;
    put16(b, 14, 65535);
    return join(b, payload);
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload = {})
{
    Bytes b(8, 0);
    put16(b, 0, sport);
    put16(b, 2, dport);
    put16(b, 4, static_cast<uint16_t>(8 + payload.size()));
    return join(b, payload);
}

inline Bytes icmp_echo(const Bytes &payload = {})
{
    Bytes b(8, 0);
    b[0] = 8;
    put16(b, 4, 1);
    put16(b, 6, 1);
    b = join(b, payload);
    put16(b, 2, checksum(b.data(), b.size()));
    return b;
}

// The transport checksum over a pseudo header (its address bytes and the sum of the rest).
inline void fill_transport_checksum(Bytes &segment, uint8_t proto, const uint8_t *addresses, size_t addresses_len)
{
    size_t at;
    if (proto == 6 && segment.size() >= 20)
        at = 16;
    else if (proto == 17 && segment.size() >= 8)
        at = 6;
    else
        return;
    segment[at] = segment[at + 1] = 0;
    uint32_t sum = proto + static_cast<uint32_t>(segment.size());
    for (size_t i = 0; i < addresses_len; i += 2)
        sum += static_cast<uint32_t>(addresses[i] << 8 | addresses[i + 1]);
    uint16_t c = checksum(segment.data(), segment.size(), sum);
    if (proto == 17 && c == 0)
        c = 0xffff;
    put16(segment, at, c);
}

struct Ip4 {
    std::string src = "10.0.0.1";
    std::string dst = "10.0.0.2";
    uint8_t ihl = 5;
    uint16_t fragment = 0;  // flags and offset field: 0x2000 more fragments, low 13 bits offset / 8
};

inline Bytes ipv4(uint8_t proto, Bytes payload, const Ip4 &o = {})
{
    const size_t header_len = o.ihl * 4u < 20 ? 20 : o.ihl * 4u;
    Bytes h(header_len, 0);
    h[0] = static_cast<uint8_t>(0x40 | (o.ihl & 0x0f));
    put16(h, 2, static_cast<uint16_t>(header_len + payload.size()));
    put16(h, 4, 0x1234);
    put16(h, 6, o.fragment);
    h[8] = 64;
    h[9] = proto;
    inet_pton(AF_INET, o.src.c_str(), &h[12]);
    inet_pton(AF_INET, o.dst.c_str(), &h[16]);
    put16(h, 10, checksum(h.data(), header_len));
    if ((o.fragment & 0x3fff) == 0)
        fill_transport_checksum(payload, proto, &h[12], 8);
    return join(h, payload);
}

struct Ip6 {
    std::string src = "2001:db8::1";
    std::string dst = "2001:db8::2";
};

inline Bytes ipv6(uint8_t next, Bytes payload, const Ip6 &o = {})
{
    Bytes h(40, 0);
    h[0] = 0x60;
    put16(h, 4, static_cast<uint16_t>(payload.size()));
    h[6] = next;
    h[7] = 64;
    inet_pton(AF_INET6, o.src.c_str(), &h[8]);
    inet_pton(AF_INET6, o.dst.c_str(), &h[24]);
    fill_transport_checksum(payload, next, &h[8], 32);
    return join(h, payload);
}

// An IPv6 Fragment header (next header 44 in front of it); offset in bytes, a multiple of 8.
inline Bytes ipv6_fragment(uint8_t next, uint16_t offset, bool more, const Bytes &payload)
{
    Bytes h(8, 0);
    h[0] = next;
    put16(h, 2, static_cast<uint16_t>(offset | (more ? 1 : 0)));
    put16(h, 4, 0x0102);
    put16(h, 6, 0x0304);
    return join(h, payload);
}

inline Bytes ether(uint16_t type, const Bytes &payload)
{
    Bytes h = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0, 0};
    put16(h, 12, type);
    return join(h, payload);
}

inline Bytes vlan(uint16_t vid, uint8_t priority, uint16_t type, const Bytes &payload)
{
    Bytes tag(4, 0);
    put16(tag, 0, static_cast<uint16_t>(priority << 13 | (vid & 0x0fff)));
    put16(tag, 2, type);
    return ether(0x8100, join(tag, payload));
}

inline void push16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A TLS ClientHello record with one cipher suite and, when name is not empty, a server name
// extension; padded so that the record has the length a real hello has at least.
// A ClientHello naming name, with padding bytes of a padding extension (a large key share's
// stand-in) in front of the name when name_last.
inline Bytes tls_client_hello(const std::string &name, size_t padding = 40, bool name_last = false)
{
    Bytes ext;
    auto pad = [&] {
        push16(ext, 21);
        push16(ext, static_cast<uint16_t>(padding));
        ext.resize(ext.size() + padding, 0);
    };
    if (name_last)
        pad();
    if (!name.empty()) {
        push16(ext, 0);
        push16(ext, static_cast<uint16_t>(name.size() + 5));
        push16(ext, static_cast<uint16_t>(name.size() + 3));
        ext.push_back(0);
        push16(ext, static_cast<uint16_t>(name.size()));
        ext.insert(ext.end(), name.begin(), name.end());
    }
    if (!name_last)
        pad();
    Bytes b = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
    b.resize(43, 0x11);  // random
    b.push_back(0);      // session id length
    push16(b, 2);
    push16(b, 0x1301);
    b.push_back(1);
    b.push_back(0);
    push16(b, static_cast<uint16_t>(ext.size()));
    b = join(b, ext);
    put16(b, 3, static_cast<uint16_t>(b.size() - 5));
    put16(b, 7, static_cast<uint16_t>(b.size() - 9));
    return b;
}

// A TLS record stream whose first handshake record is cut after `at` handshake bytes into two
// records, as a sender may send a handshake message.
inline Bytes tls_two_records(const Bytes &record, size_t at)
{
    const Bytes handshake(record.begin() + 5, record.end());
    Bytes b = {record[0], record[1], record[2]};
    push16(b, static_cast<uint16_t>(at));
    b.insert(b.end(), handshake.begin(), handshake.begin() + static_cast<long>(at));
    b.insert(b.end(), {record[0], record[1], record[2]});
    push16(b, static_cast<uint16_t>(handshake.size() - at));
    b.insert(b.end(), handshake.begin() + static_cast<long>(at), handshake.end());
    return b;
}

// A DNS message asking for the A record of a dotted name, with these IPv4 answers (address, ttl).
inline Bytes dns_message(const std::string &name, const std::vector<std::pair<std::string, uint32_t>> &answers = {})
{
    Bytes b = {0x12, 0x34, static_cast<uint8_t>(answers.empty() ? 0x01 : 0x81), 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    put16(b, 6, static_cast<uint16_t>(answers.size()));
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        b.push_back(static_cast<uint8_t>(end - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(end));
        start = end + 1;
    }
    b.push_back(0);
    push16(b, 1);
    push16(b, 1);
    for (const auto &[address, ttl] : answers) {
        b.insert(b.end(), {0xc0, 0x0c, 0, 1, 0, 1});
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<uint8_t>(ttl >> (24 - 8 * i)));
        push16(b, 4);
        uint8_t v4[4];
        inet_pton(AF_INET, address.c_str(), v4);
        b.insert(b.end(), v4, v4 + 4);
    }
    return b;
}

// Frames of a classic little-endian capture file, in order; empty when it cannot be read.
inline std::vector<Bytes> read_pcap(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> frames;
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    if (file.size() < 24 || u32(0) != 0xa1b2c3d4)
        return frames;
    for (size_t at = 24; at + 16 <= file.size();) {
        const uint32_t caplen = u32(at + 8);
        at += 16;
        if (caplen > file.size() - at)
            break;
        frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + caplen));
        at += caplen;
    }
    return frames;
}

#ifdef QX_BINARY_DIR
// Where the build writes the capture files of tests/pcaps/make_pcaps.py.
inline std::string pcap_path(const std::string &name) { return std::string(QX_BINARY_DIR "/tests/pcaps/") + name; }
#endif

}  // namespace qxtest::frames

// Packet header parser. Each layer consumes at least its fixed header, so every loop ends; a
// header that does not fit whole ends the parse with 1.
#include "protocol_parse.h"

namespace {

constexpr uint32_t kEtherLen = 14;
constexpr uint32_t kVlanTagLen = 4;
constexpr uint32_t kArpLen = 8;
constexpr uint32_t kMplsEntryLen = 4;
constexpr uint32_t kIpv4MinLen = 20;
constexpr uint32_t kIpv6Len = 40;
constexpr uint32_t kIpv6FragmentLen = 8;
constexpr uint32_t kTcpLen = 20;
constexpr uint32_t kUdpLen = 8;
constexpr uint32_t kIcmpLen = 8;
constexpr uint32_t kEtherIpLen = 2;
constexpr uint8_t kProtoEtherIp = 97;
constexpr uint16_t kTypeMplsUnicast = 0x8847;
constexpr uint16_t kTypeMplsMulticast = 0x8848;

template <typename T>
T *at(const unsigned char *p)
{
    return reinterpret_cast<T *>(const_cast<unsigned char *>(p));
}

int parse_ipv6(const unsigned char *packet, uint32_t len, network_headers *h)
{
    if (len < kIpv6Len)
        return 1;
    h->ipv6hdr = at<ip6_hdr>(packet);
    uint8_t next = packet[6];
    uint32_t off = kIpv6Len;
    while (len - off > 2) {
        const unsigned char *here = packet + off;
        switch (next) {
        case IPPROTO_UDP:
            if (len - off < kUdpLen)
                return 1;
            h->udphdr = at<udphdr>(here);
            return 0;
        case IPPROTO_TCP:
            if (len - off < kTcpLen)
                return 1;
            h->tcphdr = at<tcphdr>(here);
            return 0;
        case IPPROTO_FRAGMENT:
            if (len - off < kIpv6FragmentLen || (qx_read16(here + 2) & 0xfff8) != 0)
                return 1;
            next = here[0];
            off += kIpv6FragmentLen;
            break;
        default:
            return 1;
        }
    }
    return 1;
}

int parse_ether(const unsigned char *frame, uint32_t len, network_headers *h);

int parse_ipv4(const unsigned char *packet, uint32_t len, network_headers *h)
{
    uint32_t off = 0;
    while (off < len) {
        const unsigned char *here = packet + off;
        if (len - off < kIpv4MinLen)
            return 1;
        h->ipheader = at<ip>(here);
        if (qx_ip_is_fragment(h->ipheader))
            return 1;
        const uint32_t header_len = (here[0] & 0x0fu) * 4;
        if (header_len < kIpv4MinLen || len - off < header_len)
            return 1;
        const uint8_t protocol = here[9];
        off += header_len;
        const unsigned char *next = packet + off;
        switch (protocol) {
        case IPPROTO_ICMP:
            if (len - off >= kIcmpLen)
                h->icmphdr = at<icmphdr>(next);
            return 1;
        case IPPROTO_IPIP:
            h->outer_ip = h->ipheader;
            h->ipheader = nullptr;
            break;
        case IPPROTO_TCP:
            if (len - off < kTcpLen)
                return 1;
            h->tcphdr = at<tcphdr>(next);
            return 0;
        case IPPROTO_UDP:
            if (len - off < kUdpLen)
                return 1;
            h->udphdr = at<udphdr>(next);
            return 0;
        case kProtoEtherIp:
            // One level only: an EtherIP packet inside the carried frame stays as it is.
            if (h->etheriphdr != nullptr || len - off < kEtherIpLen)
                return 1;
            h->etheriphdr = at<etherip_header>(next);
            h->outer_ethhdr = h->ethhdr;
            h->ethhdr = nullptr;
            h->outer_ip = h->ipheader;
            h->ipheader = nullptr;
            return parse_ether(next + kEtherIpLen, len - off - kEtherIpLen, h);
        default:
            return 1;
        }
    }
    return 1;
}

// The IP header behind an MPLS label stack: its type by the version nibble, 0 when none.
uint16_t mpls_payload_type(const unsigned char *frame, uint32_t len, uint32_t *off)
{
    bool bottom = false;
    while (len - *off > 40) {
        const uint32_t entry = qx_read32(frame + *off);
        *off += kMplsEntryLen;
        if (entry & 0x100) {
            bottom = true;
            break;
        }
    }
    if (!bottom || *off >= len)
        return 0;
    switch (frame[*off] >> 4) {
    case 4:
        return ETHERTYPE_IP;
    case 6:
        return ETHERTYPE_IPV6;
    default:
        return 0;
    }
}

int parse_ether(const unsigned char *frame, uint32_t len, network_headers *h)
{
    if (len < kEtherLen)
        return 1;
    h->ethhdr = at<ether_header>(frame);
    uint16_t type = qx_read16(frame + 12);
    uint32_t off = kEtherLen;
    bool tagged = false;
    while (off < len) {
        switch (type) {
        case ETHERTYPE_IP:
            return protocol_parse_network_ip(frame + off, len - off, 0, h);
        case ETHERTYPE_IPV6:
            return protocol_parse_network_ip(frame + off, len - off, IPPROTO_IPV6, h);
        case ETHERTYPE_ARP:
            if (len - off >= kArpLen)
                h->arphdr = at<arphdr>(frame + off);
            return 1;
        case ETHERTYPE_VLAN:
            // One tag is understood; a second would be read from the same place again.
            if (tagged || len - off < kVlanTagLen)
                return 1;
            tagged = true;
            h->evlanhdr = at<libnet_802_1q_hdr>(frame);
            type = qx_read16(frame + 16);
            off += kVlanTagLen;
            break;
        case kTypeMplsUnicast:
        case kTypeMplsMulticast:
            type = mpls_payload_type(frame, len, &off);
            if (type == 0)
                return 1;
            break;
        default:
            return 1;
        }
    }
    return 1;
}

}  // namespace

int qx_ip_is_fragment(const struct ip *iph)
{
    return (qx_read16(reinterpret_cast<const unsigned char *>(iph) + 6) & 0x3fff) != 0;
}

int protocol_parse_network_ip(const unsigned char *packet, uint32_t packet_len, int proto, network_headers *hdrs)
{
    switch (proto) {
    case 0:
        return parse_ipv4(packet, packet_len, hdrs);
    case IPPROTO_IPV6:
        return parse_ipv6(packet, packet_len, hdrs);
    default:
        return 1;
    }
}

int protocol_parse_network_headers(const unsigned char *packet, uint32_t packet_len, network_headers *hdrs,
                                   int skip_ethernet)
{
    if (!skip_ethernet)
        return parse_ether(packet, packet_len, hdrs);
    if (packet_len < kIpv4MinLen)
        return 1;
    switch (packet[0] >> 4) {
    case 4:
        return protocol_parse_network_ip(packet, packet_len, 0, hdrs);
    case 6:
        return protocol_parse_network_ip(packet, packet_len, IPPROTO_IPV6, hdrs);
    default:
        return 1;
    }
}

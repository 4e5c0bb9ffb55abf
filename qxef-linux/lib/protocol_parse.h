// Packet header parser: finds the link, network and transport headers of a captured frame in
// place. Every pointer set lies with its whole fixed header inside the frame; fields are read
// as bytes (the headers need not be aligned).
#pragma once

#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <stdint.h>

// The 2-byte header of RFC 3378 (version and reserved bits); never examined.
struct etherip_header {
    uint8_t bytes[2];
};
// The tagged Ethernet header (libnet's layout: addresses, TPID, TCI, type); the parser only
// points at it.
struct libnet_802_1q_hdr;

// Pointers into the frame, null when absent; the caller zeroes the record before parsing.
struct network_headers {
    struct ether_header *outer_ethhdr;
    struct ip *outer_ip;
    struct etherip_header *etheriphdr;
    struct ether_header *ethhdr;
    struct libnet_802_1q_hdr *evlanhdr;
    struct arphdr *arphdr;
    struct icmphdr *icmphdr;
    struct ip *ipheader;
    struct ip6_hdr *ipv6hdr;
    struct tcphdr *tcphdr;
    struct udphdr *udphdr;
};

// 0 when a TCP or UDP header was found, else 1.
int protocol_parse_network_headers(const unsigned char *packet, uint32_t packet_len, network_headers *hdrs,
                                   int skip_ethernet);
// From an IP header: proto 0 for IPv4, 41 for IPv6.
int protocol_parse_network_ip(const unsigned char *packet, uint32_t packet_len, int proto, network_headers *hdrs);
// Nonzero for an IPv4 fragment (more-fragments flag or a fragment offset).
int qx_ip_is_fragment(const struct ip *iph);

// Big-endian fields of unaligned headers.
inline uint16_t qx_read16(const void *at)
{
    const auto *b = static_cast<const unsigned char *>(at);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t qx_read32(const void *at)
{
    const auto *b = static_cast<const unsigned char *>(at);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}

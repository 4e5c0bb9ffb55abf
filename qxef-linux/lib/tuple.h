// The flow key: built from one packet's parsed headers with the sender as source (the two
// directions of a connection are two flows), compared, and hashed to a bucket.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include "protocol_parse.h"

union qx_conntrack_address {
    uint32_t all[4];
    uint32_t ip;
    struct in6_addr ip6;
};

union qx_conntrack_man_proto {
    uint16_t all;
    struct {
        uint16_t port;
    } tcp;
    struct {
        uint16_t port;
    } udp;
    struct {
        uint16_t id;
    } icmp;
    struct {
        uint16_t port;
    } sctp;
    struct {
        uint16_t key;
    } gre;
};

struct qx_conntrack_man {
    qx_conntrack_address u3;
    qx_conntrack_man_proto u;
    u_int16_t l3num;  // not set
};

// Addresses and ports in network order. dst.u.tcp.flags keeps the packet's TCP flags but takes
// no part in hashing or comparison.
struct qx_conntrack_tuple {
    char ip_v;  // 4, 6, or 0 without IP header
    u_int16_t vlanid;
    qx_conntrack_man src;
    struct {
        qx_conntrack_address u3;
        union {
            uint16_t all;
            struct {
                uint16_t port;
                u_char flags;
            } tcp;
            struct {
                uint16_t port;
            } udp;
            struct {
                uint8_t type;
                uint8_t code;
            } icmp;
            struct {
                uint16_t port;
            } sctp;
            struct {
                uint16_t key;
            } gre;
        } u;
        u_int8_t protonum;
        u_int8_t dir;  // not set
    } dst;
};

// 0, or 1 for an IPv4 fragment, no IP header, or neither TCP nor UDP header. The key is zeroed
// first.
int flow_create_tuple(qx_conntrack_tuple *tuple, const network_headers *hdrs);
// The same with source and destination exchanged.
int flow_create_tuple_reverse(qx_conntrack_tuple *tuple, const network_headers *hdrs);
int qx_ct_tuple_equal(const qx_conntrack_tuple *t1, const qx_conntrack_tuple *t2);

// Bob Jenkins' lookup2 mix of three words.
uint32_t jhash_3words(uint32_t a, uint32_t b, uint32_t c, uint32_t initval);
// The key's 32-bit hash under a table's seed; its bucket is this modulo the bucket count.
uint32_t hash_conntrack(const void *key, uint32_t initval);

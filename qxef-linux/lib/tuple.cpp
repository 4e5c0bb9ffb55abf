// The flow key.
#include "tuple.h"

#include <string.h>

namespace {

constexpr uint32_t kGoldenRatio = 0x9e3779b9;

int build(qx_conntrack_tuple *t, const network_headers *h, bool reverse)
{
    memset(t, 0, sizeof(*t));
    if (h->evlanhdr != nullptr)
        t->vlanid = qx_read16(reinterpret_cast<const unsigned char *>(h->evlanhdr) + 14) & 0x0fff;
    qx_conntrack_address *src = reverse ? &t->dst.u3 : &t->src.u3;
    qx_conntrack_address *dst = reverse ? &t->src.u3 : &t->dst.u3;
    if (h->ipheader != nullptr) {
        if (qx_ip_is_fragment(h->ipheader))
            return 1;
        const auto *ip = reinterpret_cast<const unsigned char *>(h->ipheader);
        t->ip_v = 4;
        memcpy(&src->ip, ip + 12, 4);
        memcpy(&dst->ip, ip + 16, 4);
        t->dst.protonum = ip[9];
    } else if (h->ipv6hdr != nullptr) {
        const auto *ip6 = reinterpret_cast<const unsigned char *>(h->ipv6hdr);
        t->ip_v = 6;
        memcpy(&src->ip6, ip6 + 8, 16);
        memcpy(&dst->ip6, ip6 + 24, 16);
    } else {
        return 1;
    }
    const unsigned char *ports;
    if (h->tcphdr != nullptr) {
        ports = reinterpret_cast<const unsigned char *>(h->tcphdr);
        t->dst.protonum = IPPROTO_TCP;
        t->dst.u.tcp.flags = ports[13] & 0x3f;
    } else if (h->udphdr != nullptr) {
        ports = reinterpret_cast<const unsigned char *>(h->udphdr);
        t->dst.protonum = IPPROTO_UDP;
    } else {
        return 1;
    }
    memcpy(reverse ? &t->dst.u.all : &t->src.u.all, ports, 2);
    memcpy(reverse ? &t->src.u.all : &t->dst.u.all, ports + 2, 2);
    return 0;
}

// All four words of an IPv6 address in one, so that every bit of it reaches the bucket
// (folding the words by XOR collides whatever the seed).
uint32_t mix_address(const qx_conntrack_address &a, uint32_t initval)
{
    return jhash_3words(a.all[0], a.all[1], jhash_3words(a.all[2], a.all[3], 0, initval), initval);
}

}  // namespace

int flow_create_tuple(qx_conntrack_tuple *tuple, const network_headers *hdrs) { return build(tuple, hdrs, false); }

int flow_create_tuple_reverse(qx_conntrack_tuple *tuple, const network_headers *hdrs)
{
    return build(tuple, hdrs, true);
}

int qx_ct_tuple_equal(const qx_conntrack_tuple *t1, const qx_conntrack_tuple *t2)
{
    size_t address_len;
    if (t1->ip_v == 4)
        address_len = 4;
    else if (t1->ip_v == 6)
        address_len = 16;
    else
        return 0;
    return t1->ip_v == t2->ip_v && t1->vlanid == t2->vlanid && t1->src.u.all == t2->src.u.all &&
           t1->dst.u.tcp.port == t2->dst.u.tcp.port && t1->dst.protonum == t2->dst.protonum &&
           memcmp(&t1->src.u3, &t2->src.u3, address_len) == 0 && memcmp(&t1->dst.u3, &t2->dst.u3, address_len) == 0;
}

uint32_t jhash_3words(uint32_t a, uint32_t b, uint32_t c, uint32_t initval)
{
    a += kGoldenRatio;
    b += kGoldenRatio;
    c += initval;
    a -= b; a -= c; a ^= c >> 13;
    b -= c; b -= a; b ^= a << 8;
    c -= a; c -= b; c ^= b >> 13;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 16;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 3;
    b -= c; b -= a; b ^= a << 10;
    c -= a; c -= b; c ^= b >> 15;
    return c;
}

uint32_t hash_conntrack(const void *key, uint32_t initval)
{
    const auto *t = static_cast<const qx_conntrack_tuple *>(key);
    uint32_t a, b;
    if (t->ip_v == 6) {
        a = mix_address(t->src.u3, initval);
        b = mix_address(t->dst.u3, initval);
    } else {
        a = t->src.u3.all[0];
        b = t->dst.u3.all[0];
    }
    b ^= t->dst.protonum;
    const uint32_t c = static_cast<uint32_t>(t->dst.u.all) << 16 | t->src.u.all;
    return jhash_3words(a, b, c, initval);
}

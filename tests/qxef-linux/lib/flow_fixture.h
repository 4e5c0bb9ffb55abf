// Flow keys, payload views and a table clock for the flow table tests.
#pragma once

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>

#include "flow.h"
#include "hash.h"
#include "tuple.h"

namespace flowtest {

// The table's clock, set by the test; the previous clock is back when it goes.
class FakeClock {
public:
    FakeClock() : previous_(hash_set_clock(now_fn)) {}
    ~FakeClock() { hash_set_clock(previous_); }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;
    static void step(time_t seconds) { now_ += seconds; }
    static time_t now() { return now_; }

private:
    static time_t now_fn() { return now_; }
    static inline time_t now_ = 1000000;
    qx_hash_clock_fn previous_;
};

// An IPv4 TCP key of flow n (its source address).
inline qx_conntrack_tuple key_v4(uint32_t n, uint16_t vlan = 0, uint8_t flags = 0)
{
    qx_conntrack_tuple t;
    memset(&t, 0, sizeof(t));
    t.ip_v = 4;
    t.vlanid = vlan;
    t.src.u3.ip = htonl(0x0a000000 + n);
    t.dst.u3.ip = htonl(0xc0a80001);
    t.src.u.all = htons(40000);
    t.dst.u.all = htons(80);
    t.dst.u.tcp.flags = flags;
    t.dst.protonum = 6;
    return t;
}

inline qx_conntrack_tuple key_v6(const uint32_t src[4], const uint32_t dst[4], uint16_t sport = 40000,
                                 uint16_t dport = 443)
{
    qx_conntrack_tuple t;
    memset(&t, 0, sizeof(t));
    t.ip_v = 6;
    memcpy(t.src.u3.all, src, 16);
    memcpy(t.dst.u3.all, dst, 16);
    t.src.u.all = htons(sport);
    t.dst.u.all = htons(dport);
    t.dst.protonum = 6;
    return t;
}

// A payload in a heap buffer of exactly its length, with its capture header.
class Payload {
public:
    explicit Payload(const std::string &bytes) : data_(new unsigned char[bytes.size() ? bytes.size() : 1])
    {
        memcpy(data_.get(), bytes.data(), bytes.size());
        header_.caplen = header_.len = static_cast<bpf_u_int32>(bytes.size());
        skb_.header = &header_;
        skb_.raw = data_.get();
    }
    const pcap_skb *skb() const { return &skb_; }

private:
    std::unique_ptr<unsigned char[]> data_;
    pcap_pkthdr header_{};
    pcap_skb skb_{};
};

inline qx_info *record(qx_hash_item *entry) { return reinterpret_cast<qx_info *>(entry->private_data); }

}  // namespace flowtest

// The flow key: what makes two packets one flow, the hash mix, and that crafted keys cannot all
// land in one bucket.
#include "tuple.h"

#include <set>

#include <gtest/gtest.h>

#include "flow_fixture.h"

namespace {

using flowtest::key_v4;
using flowtest::key_v6;

TEST(FlowTuple, JhashOfThreeWordsIsLookup2)
{
    struct Case {
        uint32_t a, b, c, initval, expected;
    };
    for (const Case &c : {Case{1, 2, 3, 17, 0x880b794f}, Case{0, 0, 0, 17, 0xce8ba1ac}})
        EXPECT_EQ(jhash_3words(c.a, c.b, c.c, c.initval), c.expected) << c.a << "," << c.b << "," << c.c;
}

TEST(FlowTuple, EqualityIgnoresTcpFlagsButNotVlanOrFamily)
{
    const uint32_t v6a[4] = {htonl(0x0a000001), 0, 0, 0};
    const uint32_t v6b[4] = {htonl(0xc0a80001), 0, 0, 0};
    qx_conntrack_tuple v6 = key_v6(v6a, v6b, 40000, 80);
    qx_conntrack_tuple bad_family = key_v4(1);
    bad_family.ip_v = 5;
    struct Case {
        const char *name;
        qx_conntrack_tuple a, b;
        int equal;
    };
    const Case cases[] = {
        {"syn against ack", key_v4(1, 0, 0x02), key_v4(1, 0, 0x10), 1},
        {"vlan 10 against 20", key_v4(1, 10), key_v4(1, 20), 0},
        {"other source", key_v4(1), key_v4(2), 0},
        {"ipv4 against ipv6 of the same first words", key_v4(1), v6, 0},
        {"ipv6 against ipv4", v6, key_v4(1), 0},
        {"ipv6 with itself", v6, v6, 1},
        {"no family", bad_family, bad_family, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_ct_tuple_equal(&c.a, &c.b), c.equal) << c.name;
}

// Buckets used by the keys in a table of 16 buckets under a seed.
template <typename Keys>
size_t buckets_used(const Keys &keys, uint32_t initval)
{
    std::set<uint32_t> used;
    for (const qx_conntrack_tuple &k : keys)
        used.insert(hash_conntrack(&k, initval) % 16);
    return used.size();
}

// Fault: the hash read only the first word of an IPv6 address (and folding the words by XOR
// collides whatever the seed), so flows of one prefix on one port pair filled one bucket.
TEST(FlowTuple, Ipv6KeysOfOnePrefixOrFoldedWordsSpreadOverTheBuckets)
{
    std::vector<qx_conntrack_tuple> one_prefix, folded;
    const uint32_t server[4] = {htonl(0x20010db8), 0, 0, htonl(1)};
    for (uint32_t n = 1; n <= 64; n++) {
        const uint32_t host[4] = {htonl(0x20010db8), htonl(1), 0, htonl(n)};
        one_prefix.push_back(key_v6(host, server));
        const uint32_t crafted[4] = {htonl(0x20010db8), htonl(n), htonl(n * 7919), htonl(0x20010db8 ^ n ^ (n * 7919))};
        folded.push_back(key_v6(crafted, server));
    }
    for (uint32_t seed : {17u, 0u, 0xdeadbeefu}) {
        EXPECT_GE(buckets_used(one_prefix, seed), 12u) << seed;
        EXPECT_GE(buckets_used(folded, seed), 12u) << seed;
    }
}

TEST(FlowTuple, TheSeedMovesKeysBetweenBuckets)
{
    int moved = 0;
    for (uint32_t n = 1; n <= 64; n++) {
        const qx_conntrack_tuple k = key_v4(n);
        moved += hash_conntrack(&k, 17) != hash_conntrack(&k, 0x12345678);
    }
    EXPECT_GE(moved, 60);
}

}  // namespace

// The header parser on built and captured frames: which headers it finds at which offsets, where
// it stops, and that no crafted frame makes it read outside the frame (each frame is parsed from
// a heap buffer of exactly its length, so AddressSanitizer sees any overread).
#include "protocol_parse.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
#include "tuple.h"

namespace {

using namespace qxtest::frames;

// Offsets of the headers found, -1 for absent.
struct Offsets {
    long outer_ethhdr = -1, outer_ip = -1, etheriphdr = -1, ethhdr = -1, evlanhdr = -1, arphdr = -1, icmphdr = -1,
         ipheader = -1, ipv6hdr = -1, tcphdr = -1, udphdr = -1;
    bool operator==(const Offsets &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Offsets &o)
{
    return os << "outer_eth " << o.outer_ethhdr << " outer_ip " << o.outer_ip << " etherip " << o.etheriphdr
              << " eth " << o.ethhdr << " vlan " << o.evlanhdr << " arp " << o.arphdr << " icmp " << o.icmphdr
              << " ip " << o.ipheader << " ipv6 " << o.ipv6hdr << " tcp " << o.tcphdr << " udp " << o.udphdr;
}

struct Parsed {
    int result;
    Offsets at;
    network_headers hdrs;
    std::unique_ptr<unsigned char[]> frame;  // the headers point into it
};

// Parses a copy of exactly the frame's length.
Parsed parse(const Bytes &frame, int skip_ethernet = 0)
{
    Parsed p;
    p.frame.reset(new unsigned char[frame.size() ? frame.size() : 1]);
    memcpy(p.frame.get(), frame.data(), frame.size());
    memset(&p.hdrs, 0, sizeof(p.hdrs));
    p.result = protocol_parse_network_headers(p.frame.get(), static_cast<uint32_t>(frame.size()), &p.hdrs,
                                              skip_ethernet);
    auto off = [&](const void *ptr) {
        return ptr ? static_cast<long>(static_cast<const unsigned char *>(ptr) - p.frame.get()) : -1L;
    };
    const network_headers &h = p.hdrs;
    p.at = {off(h.outer_ethhdr), off(h.outer_ip), off(h.etheriphdr), off(h.ethhdr), off(h.evlanhdr), off(h.arphdr),
            off(h.icmphdr),      off(h.ipheader), off(h.ipv6hdr),    off(h.tcphdr), off(h.udphdr)};
    return p;
}

Offsets with(std::map<std::string, long> set)
{
    Offsets o;
    const std::map<std::string, long *> members = {
        {"outer_ethhdr", &o.outer_ethhdr}, {"outer_ip", &o.outer_ip}, {"etheriphdr", &o.etheriphdr},
        {"ethhdr", &o.ethhdr},             {"evlanhdr", &o.evlanhdr}, {"arphdr", &o.arphdr},
        {"icmphdr", &o.icmphdr},           {"ipheader", &o.ipheader}, {"ipv6hdr", &o.ipv6hdr},
        {"tcphdr", &o.tcphdr},             {"udphdr", &o.udphdr}};
    for (const auto &[name, value] : set)
        *members.at(name) = value;
    return o;
}

const Bytes kPayload = bytes("payload!");

Bytes v4_tcp() { return ipv4(6, tcp(1234, 80, kSyn, kPayload)); }

struct Case {
    const char *name;
    Bytes frame;
    int skip_ethernet;
    int result;
    Offsets at;
};

void run(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const Parsed p = parse(c.frame, c.skip_ethernet);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.at, c.at) << c.name;
    }
}

TEST(ProtocolParse, BuiltFramesGiveTheirHeadersAtTheirOffsets)
{
    Bytes ip_only = v4_tcp();
    Bytes arp(28, 0);
    arp[1] = 1;
    put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp, 6, 1);
    Bytes double_tag(4, 0);
    put16(double_tag, 0, 20);
    put16(double_tag, 2, 0x0800);
    run({
        {"ethernet of 13 bytes", Bytes(13, 0), 0, 1, {}},
        {"ip-only of 19 bytes", Bytes(ip_only.begin(), ip_only.begin() + 19), 1, 1, {}},
        {"ether/ipv4/tcp", ether(0x0800, v4_tcp()), 0, 0, with({{"ethhdr", 0}, {"ipheader", 14}, {"tcphdr", 34}})},
        {"ip-only ipv4/tcp", v4_tcp(), 1, 0, with({{"ipheader", 0}, {"tcphdr", 20}})},
        {"ip-only ipv6/udp", ipv6(17, udp(1, 2, kPayload)), 1, 0, with({{"ipv6hdr", 0}, {"udphdr", 40}})},
        {"802.1q ipv4/udp", vlan(10, 3, 0x0800, ipv4(17, udp(53, 53, kPayload))), 0, 0,
         with({{"ethhdr", 0}, {"evlanhdr", 0}, {"ipheader", 18}, {"udphdr", 38}})},
        {"two 802.1q tags", vlan(10, 0, 0x8100, join(double_tag, v4_tcp())), 0, 1,
         with({{"ethhdr", 0}, {"evlanhdr", 0}})},
        {"tag protocol 0x88a8", ether(0x88a8, join(double_tag, v4_tcp())), 0, 1, with({{"ethhdr", 0}})},
        {"ipv4 first fragment", ether(0x0800, ipv4(6, tcp(1, 2, kAck, kPayload), {.fragment = 0x2000})), 0, 1,
         with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"ipv4 later fragment", ether(0x0800, ipv4(6, kPayload, {.fragment = 0x0003})), 0, 1,
         with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"ipv6/fragment 0 M/udp", ether(0x86dd, ipv6(44, ipv6_fragment(17, 0, true, udp(1, 2, kPayload)))), 0, 0,
         with({{"ethhdr", 0}, {"ipv6hdr", 14}, {"udphdr", 62}})},
        {"ipv6/fragment 8/udp", ether(0x86dd, ipv6(44, ipv6_fragment(17, 8, false, udp(1, 2, kPayload)))), 0, 1,
         with({{"ethhdr", 0}, {"ipv6hdr", 14}})},
        {"ipv6/hop-by-hop/udp", ether(0x86dd, ipv6(0, join({17, 0, 1, 4, 0, 0, 0, 0}, udp(1, 2, kPayload)))), 0, 1,
         with({{"ethhdr", 0}, {"ipv6hdr", 14}})},
        {"ipv4/ipv4/tcp", ether(0x0800, ipv4(4, v4_tcp())), 0, 0,
         with({{"ethhdr", 0}, {"outer_ip", 14}, {"ipheader", 34}, {"tcphdr", 54}})},
        {"arp who-has", ether(0x0806, arp), 0, 1, with({{"ethhdr", 0}, {"arphdr", 14}})},
        {"icmp echo", ether(0x0800, ipv4(1, icmp_echo())), 0, 1,
         with({{"ethhdr", 0}, {"ipheader", 14}, {"icmphdr", 34}})},
        {"ipv4 options", ether(0x0800, ipv4(17, udp(1, 2), {.ihl = 6})), 0, 0,
         with({{"ethhdr", 0}, {"ipheader", 14}, {"udphdr", 38}})},
    });
}

// Fault: a header that does not fit whole, or an IPv4 header length below 20, ends the parse at
// once instead of reading past the frame or parsing the same header forever.
TEST(ProtocolParse, TruncatedAndMalformedHeadersEndAtOnceInsideTheFrame)
{
    Bytes ihl0 = ipv4(4, v4_tcp());
    ihl0[0] = 0x40;
    Bytes ihl0_alone = ipv4(4, {});
    ihl0_alone[0] = 0x40;
    const Bytes frag_header = ether(0x86dd, ipv6(44, ipv6_fragment(17, 0, false, {})));
    const Bytes tagged = vlan(10, 0, 0x0800, {});
    Bytes short_tcp = ether(0x0800, ipv4(6, tcp(1, 2, kSyn)));
    short_tcp.pop_back();
    Bytes short_arp = ether(0x0806, Bytes(7, 0));
    Bytes short_mpls = ether(0x8847, {0, 1, 0x01, 0x40});
    std::vector<Case> cases = {
        {"ihl 0 with protocol 4", ether(0x0800, ihl0), 0, 1, with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"ihl 0 alone", ihl0_alone, 1, 1, with({{"ipheader", 0}})},
        {"ipv6 fragment header cut to 3 bytes", Bytes(frag_header.begin(), frag_header.end() - 5), 0, 1,
         with({{"ethhdr", 0}, {"ipv6hdr", 14}})},
        {"tcp header of 19 bytes", short_tcp, 0, 1, with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"arp cut to 7 bytes", short_arp, 0, 1, with({{"ethhdr", 0}})},
        {"mpls without room", short_mpls, 0, 1, with({{"ethhdr", 0}})},
        {"ipv4 cut inside its options", Bytes(ihl0.begin(), ihl0.begin() + 20), 1, 1, {}},
    };
    for (size_t len : {15, 16, 17, 18})
        cases.push_back({"802.1q frame", Bytes(tagged.begin(), tagged.begin() + static_cast<long>(len)), 0, 1,
                         len >= 18 ? with({{"ethhdr", 0}, {"evlanhdr", 0}}) : with({{"ethhdr", 0}})});
    cases[6].at = with({{"ipheader", 0}});
    run(cases);
}

TEST(ProtocolParse, VlanIdComesFromTheTagControlField)
{
    const Parsed p = parse(vlan(10, 3, 0x0800, ipv4(17, udp(53, 53, kPayload))));
    qx_conntrack_tuple key;
    ASSERT_EQ(flow_create_tuple(&key, &p.hdrs), 0);
    EXPECT_EQ(key.vlanid, 10);
    EXPECT_EQ(key.dst.protonum, 17);
}

TEST(ProtocolParse, FragmentsGiveNoFlowKey)
{
    const Parsed p = parse(ether(0x0800, ipv4(6, tcp(1, 2, kAck, kPayload), {.fragment = 0x2000})));
    qx_conntrack_tuple key;
    EXPECT_EQ(flow_create_tuple(&key, &p.hdrs), 1);
}

std::vector<Bytes> capture(const std::string &name)
{
    std::vector<Bytes> frames = read_pcap(pcap_path(name));
    EXPECT_FALSE(frames.empty()) << "no frames in " << pcap_path(name);
    return frames;
}

TEST(ProtocolParse, CapturedMplsEtherIpAndFragmentFrames)
{
    const std::vector<Bytes> mpls = capture("mpls.pcap");
    const std::vector<Bytes> etherip = capture("etherip.pcap");
    const std::vector<Bytes> frags = capture("frags.pcap");
    ASSERT_EQ(mpls.size(), 2u);
    ASSERT_EQ(etherip.size(), 2u);
    ASSERT_EQ(frags.size(), 5u);
    run({
        {"mpls 2 labels ipv6/udp", mpls[0], 0, 0, with({{"ethhdr", 0}, {"ipv6hdr", 22}, {"udphdr", 62}})},
        {"mpls without bottom of stack", mpls[1], 0, 1, with({{"ethhdr", 0}})},
        {"etherip", etherip[0], 0, 0,
         with({{"outer_ethhdr", 0}, {"outer_ip", 14}, {"etheriphdr", 34}, {"ethhdr", 36}, {"ipheader", 50},
               {"tcphdr", 70}})},
        {"etherip inside etherip", etherip[1], 0, 1,
         with({{"outer_ethhdr", 0}, {"outer_ip", 14}, {"etheriphdr", 34}, {"ethhdr", 36}, {"ipheader", 50}})},
        {"ipv4 first fragment", frags[0], 0, 1, with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"ipv4 later fragment", frags[1], 0, 1, with({{"ethhdr", 0}, {"ipheader", 14}})},
        {"ipv6 fragment 0", frags[2], 0, 0, with({{"ethhdr", 0}, {"ipv6hdr", 14}, {"udphdr", 62}})},
        {"ipv6 fragment 8", frags[3], 0, 1, with({{"ethhdr", 0}, {"ipv6hdr", 14}})},
        {"ipv6 hop-by-hop", frags[4], 0, 1, with({{"ethhdr", 0}, {"ipv6hdr", 14}})},
    });
}

std::string address_text(int family, const void *address)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, address, text, sizeof(text));
    return text;
}

// The key of every frame that parses agrees with tshark's innermost fields.
TEST(ProtocolParse, KeysAgreeWithTshark)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string path = pcap_path("headers.pcap");
    const std::vector<Bytes> frames = capture("headers.pcap");
    const std::string command = "/usr/bin/tshark -r " + path +
                                " -o ipv6.defragment:FALSE -E occurrence=l -T fields -e vlan.id -e ip.src -e "
                                "ip.dst -e ipv6.src -e ipv6.dst -e tcp.srcport -e tcp.dstport -e udp.srcport -e "
                                "udp.dstport 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::vector<std::string>> rows;
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::vector<std::string> fields;
        std::stringstream in(std::string(line, strcspn(line, "\n")));
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        fields.resize(9);
        rows.push_back(fields);
    }
    pclose(pipe);
    ASSERT_EQ(rows.size(), frames.size());
    int compared = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const Parsed p = parse(frames[i]);
        if (p.result != 0)
            continue;
        qx_conntrack_tuple key;
        ASSERT_EQ(flow_create_tuple(&key, &p.hdrs), 0) << i;
        const std::vector<std::string> &f = rows[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(std::to_string(key.vlanid), f[0].empty() ? "0" : f[0]);
        if (key.ip_v == 4) {
            EXPECT_EQ(address_text(AF_INET, &key.src.u3.ip), f[1]);
            EXPECT_EQ(address_text(AF_INET, &key.dst.u3.ip), f[2]);
        } else {
            EXPECT_EQ(key.ip_v, 6);
            EXPECT_EQ(address_text(AF_INET6, &key.src.u3.ip6), f[3]);
            EXPECT_EQ(address_text(AF_INET6, &key.dst.u3.ip6), f[4]);
        }
        const bool is_tcp = !f[5].empty();
        EXPECT_EQ(key.dst.protonum, is_tcp ? 6 : 17);
        EXPECT_EQ(std::to_string(ntohs(key.src.u.all)), is_tcp ? f[5] : f[7]);
        EXPECT_EQ(std::to_string(ntohs(key.dst.u.all)), is_tcp ? f[6] : f[8]);
        compared++;
    }
    EXPECT_GE(compared, 9);
}

}  // namespace

// Deny packet injection: MAC texts, the configurations read under a prefix, their dump and
// generated lines, the field values of the three deny packets taken from a denied frame, and the
// bounded retry of a write the device refuses for now, and sending handles that take in no frames.
#include <gtest/gtest.h>

#include <errno.h>
#include <libnet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "config_store.h"
#include "frames.h"
#include "netns.h"
#include "npheartbeat.h"
#include "nptransmit.h"
#include "protocol_parse.h"
#include "qxtest.h"
#include "wire_capture.h"

namespace {

namespace fr = qxtest::frames;

const std::string kDeny = "HTTP/1.1 403 Forbidden\r\n\r\n";
const std::string kRequest = "GET /a HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n";

// Frame G: 02:..:0a -> 02:..:14, 192.0.2.10:40000 -> 192.0.2.20:80, PSH+ACK seq 1000 ack 5000.
fr::Bytes frame_g(uint8_t flags = fr::kPsh | fr::kAck, uint32_t seq = 1000, uint32_t ack = 5000,
                  int vid = -1, uint8_t priority = 0)
{
    fr::Ip4 ip;
    ip.src = "192.0.2.10";
    ip.dst = "192.0.2.20";
    fr::Bytes l3 = fr::ipv4(6, fr::tcp(40000, 80, flags, fr::bytes(kRequest), seq, ack), ip);
    fr::Bytes f = vid < 0 ? fr::ether(0x0800, l3) : fr::vlan(static_cast<uint16_t>(vid), priority, 0x0800, l3);
    const uint8_t macs[12] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a};
    memcpy(f.data(), macs, 12);
    return f;
}

fr::Bytes frame_g6()
{
    fr::Ip6 ip;
    ip.src = "2001:db8::10";
    ip.dst = "2001:db8::20";
    fr::Bytes l3 = fr::ipv6(6, fr::tcp(40000, 80, fr::kPsh | fr::kAck, fr::bytes(kRequest), 1000, 5000), ip);
    l3[1] = 0x12;
    l3[2] = 0x34;
    l3[3] = 0x56;
    fr::Bytes f = fr::ether(0x86dd, l3);
    const uint8_t macs[12] = {2, 0, 0, 0, 0, 0x14, 2, 0, 0, 0, 0, 0x0a};
    memcpy(f.data(), macs, 12);
    return f;
}

network_headers parse(const fr::Bytes &f)
{
    network_headers h{};
    protocol_parse_network_headers(f.data(), static_cast<uint32_t>(f.size()), &h, 0);
    return h;
}

std::string mac_text(const unsigned char *m)
{
    char b[18];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

std::string addr4(const unsigned char *a)
{
    char b[16];
    snprintf(b, sizeof(b), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return b;
}

using Store = qxtest::ConfigStore;

const char *kClient = "policyprocessor[pp1]->nptransmit_deny_client_";

// Client (flipping MACs) and server transmitters on d0 with their thread handles: what the wire
// tests of frame G send with. Failures go to the child's checks.
struct DeviceSenders {
    nptransmit_config *client = nullptr, *server = nullptr;
    nptransmit_thread_data *hc = nullptr, *hs = nullptr;
    explicit DeviceSenders(qxtest::ChildChecks &checks)
    {
        const char *server_prefix = "policyprocessor[pp1]->nptransmit_deny_server_";
        Store s({std::string(kClient) + "device d0", std::string(kClient) + "smac 02:00:00:00:00:d0",
                 std::string(kClient) + "flipmac 1", std::string(server_prefix) + "device d0",
                 std::string(server_prefix) + "smac 02:00:00:00:00:d0"});
        client = nptransmit_create(kClient, s.conf);
        server = nptransmit_create(server_prefix, s.conf);
        checks.expect(nptransmit_thread_data_create(client, &hc) == 0 && hc, "client handles");
        checks.expect(nptransmit_thread_data_create(server, &hs) == 0 && hs, "server handles");
    }
    ~DeviceSenders()
    {
        nptransmit_thread_data_destroy(hc);
        nptransmit_thread_data_destroy(hs);
        nptransmit_destroy(client);
        nptransmit_destroy(server);
    }
    DeviceSenders(const DeviceSenders &) = delete;
    DeviceSenders &operator=(const DeviceSenders &) = delete;
};

TEST(NptransmitMacText, AcceptsSixHexPartsKeepingTheLowByte)
{
    struct Case {
        const char *text;
        int rc;
        const char *mac;
    } cases[] = {
        {"1:2:3:4:5:6", 0, "01:02:03:04:05:06"},
        {"102:0:0:0:0:1", 0, "02:00:00:00:00:01"},
        {"02:00:00:00:00:D0", 0, "02:00:00:00:00:d0"},
        {"1:2:3:4:5:6:7", 1, nullptr},
        {"1:2:3", 1, nullptr},
        {"zz:0:0:0:0:0", 1, nullptr},
        {"1::3:4:5:6", 1, nullptr},
        {"1:2:3:4:5:", 1, nullptr},
        {"", 1, nullptr},
    };
    for (const auto &c : cases) {
        unsigned char mac[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(nptransmit_mac_validate(c.text, mac), c.rc) << c.text;
        EXPECT_EQ(mac_text(mac), c.mac ? c.mac : "ee:ee:ee:ee:ee:ee") << c.text;
    }
}

TEST(NptransmitConfig, InvalidConfigurationsAreLoggedAndLeftOut)
{
    const std::string p = kClient;
    struct Case {
        std::vector<std::string> lines;
        int vlan;
        bool exists;
        const char *log;
    } cases[] = {
        {{p + "device lo"}, 0, false, "You must set the smac to something for nptransmit framework!\n"},
        {{p + "device lo", p + "smac 1:2:3:4:5:6:7"}, 0, false,
         "The smac must be a valid mac address, 1:2:3:4:5:6:7 was not\n"},
        {{p + "device lo", p + "smac 1:2:3:4:5:6", p + "dmac x"}, 0, false,
         "The dmac must be a valid mac address, x was not\n"},
        {{p + "vlan_id 5000"}, 0, true,
         "VLAN ID to large reset to -1 for policyprocessor[pp1]->nptransmit_deny_client_vlan_id\n"},
        {{p + "send_reset 0"}, 1, false, ""},
        {{}, 0, true, ""},
    };
    for (const auto &c : cases) {
        Store s(c.lines);
        qxtest::StderrCapture err;
        nptransmit_config_inst *inst = nptransmit_create_inst(kClient, s.conf, c.vlan);
        std::string log = err.text();
        EXPECT_EQ(inst != nullptr, c.exists) << c.lines.size();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (inst) {
            EXPECT_EQ(inst->vlan_id, -1);
            EXPECT_EQ(inst->ip_layer, 1) << "no device sends through raw sockets";
        }
        nptransmit_destroy_inst(inst);
    }
}

TEST(NptransmitConfig, DumpAndGeneratedLinesListDefaultThenVlansInOrder)
{
    const std::string p = kClient;
    Store s({p + "device lo", p + "smac 02:00:00:00:00:d0", p + "vlan[7]->device lo",
             p + "vlan[7]->smac 02:00:00:00:00:d7", p + "vlan[7]->vlan_id 3", p + "vlan_id 5000"});
    nptransmit_config *t;
    {
        qxtest::StderrCapture quiet;
        t = nptransmit_create(kClient, s.conf);
    }
    ASSERT_NE(t, nullptr);
    char *dump = nptransmit_dump(kClient, t);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump), p + "device lo\n" + p + "smac 02:00:00:00:00:d0\n" + p + "flipmac 0\n" + p +
                                     "ip_layer 0\n" + p + "send_payload 1\n" + p + "send_reset 1\n" + p +
                                     "vlan_strip 1\n" + p + "vlan_id -1\n" + p + "vlan[7]->device lo\n" + p +
                                     "vlan[7]->smac 02:00:00:00:00:d7\n" + p + "vlan[7]->flipmac 0\n" + p +
                                     "vlan[7]->ip_layer 0\n" + p + "vlan[7]->send_payload 1\n" + p +
                                     "vlan[7]->send_reset 1\n" + p + "vlan[7]->vlan_strip 1\n" + p +
                                     "vlan[7]->vlan_id 3\n");
    free(dump);

    Store out;
    const std::string q = "policyprocessor[x]->nptransmit_deny_client_";
    ASSERT_EQ(nptransmit_cmauto_explode(out.conf, q.c_str(), t), 0);
    nptransmit_config *again = nptransmit_create(q.c_str(), out.conf);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again->vlan[7], nullptr);
    EXPECT_EQ(again->vlan[7]->vlan_id, 3);
    EXPECT_STREQ(again->def->smac, "02:00:00:00:00:d0");
    EXPECT_EQ(again->def->vlan_id, -1);
    nptransmit_destroy(again);
    nptransmit_destroy(t);
}

TEST(NptransmitConfig, NoUsableConfigurationMeansNoTransmitter)
{
    Store s({std::string(kClient) + "device lo"});
    qxtest::StderrCapture quiet;
    EXPECT_EQ(nptransmit_create(kClient, s.conf), nullptr);
}

// A link-level configuration as the tests' transmitters use it.
nptransmit_config_inst link_inst(int flipmac = 1)
{
    nptransmit_config_inst c;
    nptransmit_mac_validate("02:00:00:00:00:d0", c.smac_array);
    c.flipmac = flipmac;
    return c;
}

struct Planned {
    int rc;
    nptransmit_packet p;
};

Planned plan(const fr::Bytes &f, nptransmit_kind kind, const nptransmit_config_inst &c, const std::string &text = kDeny,
             uint32_t offset = 0, uint32_t room = 1460)
{
    network_headers h = parse(f);
    Planned out{};
    out.rc = nptransmit_plan(&c, 1, &h, kind, reinterpret_cast<const unsigned char *>(text.data()),
                             static_cast<uint32_t>(text.size()), offset, room, &out.p);
    return out;
}

TEST(NptransmitPlan, DenyResponseAndResetsOfFrameG)
{
    fr::Bytes g = frame_g();
    nptransmit_config_inst client = link_inst(1), server = link_inst(0);

    Planned fin = plan(g, NPTRANSMIT_CLIENT_FIN, client);
    ASSERT_EQ(fin.rc, 0);
    EXPECT_EQ(mac_text(fin.p.dmac), "02:00:00:00:00:0a");
    EXPECT_EQ(mac_text(fin.p.smac), "02:00:00:00:00:d0");
    EXPECT_EQ(fin.p.ether_type, 0x0800);
    EXPECT_EQ(fin.p.tagged, 0);
    EXPECT_EQ(addr4(fin.p.src), "192.0.2.20");
    EXPECT_EQ(addr4(fin.p.dst), "192.0.2.10");
    EXPECT_EQ(fin.p.sport, 80);
    EXPECT_EQ(fin.p.dport, 40000);
    EXPECT_EQ(fin.p.seq, 5000u);
    EXPECT_EQ(fin.p.ack, 1037u);
    EXPECT_EQ(fin.p.flags, 0x19);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fin.p.payload), fin.p.payload_len), kDeny);

    Planned rst = plan(g, NPTRANSMIT_CLIENT_RST, client);
    ASSERT_EQ(rst.rc, 0);
    EXPECT_EQ(rst.p.flags, 0x14);
    EXPECT_EQ(rst.p.seq, 5000u);
    EXPECT_EQ(rst.p.ack, 1037u);
    EXPECT_EQ(rst.p.payload_len, 0u);

    Planned srv = plan(g, NPTRANSMIT_SERVER_RST, server);
    ASSERT_EQ(srv.rc, 0);
    EXPECT_EQ(mac_text(srv.p.dmac), "02:00:00:00:00:14");
    EXPECT_EQ(addr4(srv.p.src), "192.0.2.10");
    EXPECT_EQ(addr4(srv.p.dst), "192.0.2.20");
    EXPECT_EQ(srv.p.sport, 40000);
    EXPECT_EQ(srv.p.dport, 80);
    EXPECT_EQ(srv.p.seq, 1000u);
    EXPECT_EQ(srv.p.ack, 5000u);
    EXPECT_EQ(srv.p.flags, 0x14);
}

TEST(NptransmitPlan, AcknowledgmentAndResetFlagsFollowTheDeniedSegment)
{
    nptransmit_config_inst c = link_inst();
    struct Case {
        const char *name;
        fr::Bytes frame;
        nptransmit_kind kind;
        uint32_t ack;
        uint8_t flags;
    } cases[] = {
        {"SYN client", frame_g(fr::kSyn, 1000, 0), NPTRANSMIT_CLIENT_RST, 1000 + 37 + 1, 0x14},
        {"SYN server", frame_g(fr::kSyn, 1000, 0), NPTRANSMIT_SERVER_RST, 0, 0x04},
        {"FIN+PSH+ACK", frame_g(fr::kFin | fr::kPsh | fr::kAck), NPTRANSMIT_CLIENT_FIN, 1038, 0x19},
        {"wrap", frame_g(fr::kPsh | fr::kAck, 0xFFFFFFF0u), NPTRANSMIT_CLIENT_FIN, 0x15, 0x19},
    };
    for (const auto &k : cases) {
        Planned r = plan(k.frame, k.kind, c);
        ASSERT_EQ(r.rc, 0) << k.name;
        EXPECT_EQ(r.p.ack, k.ack) << k.name;
        EXPECT_EQ(r.p.flags, k.flags) << k.name;
    }
}

TEST(NptransmitPlan, VlanTagOfSentFrames)
{
    nptransmit_config_inst tag7 = link_inst();
    tag7.vlan_strip = 0;
    tag7.vlan_id = 7;
    nptransmit_config_inst keep = link_inst();
    keep.vlan_strip = 0;
    struct Case {
        const char *name;
        const nptransmit_config_inst *c;
        fr::Bytes frame;
        int tagged;
        int priority, cfi, id;
    } cases[] = {
        {"untagged with vlan_id", &tag7, frame_g(), 1, 7, 1, 7},
        {"tagged, vlan_id given", &tag7, frame_g(fr::kPsh | fr::kAck, 1000, 5000, 10, 3), 1, 3, 0, 7},
        {"tagged, id copied", &keep, frame_g(fr::kPsh | fr::kAck, 1000, 5000, 10, 3), 1, 3, 0, 10},
        {"untagged, no vlan_id", &keep, frame_g(), 0, 0, 0, 0},
    };
    for (const auto &k : cases) {
        for (auto kind : {NPTRANSMIT_CLIENT_FIN, NPTRANSMIT_CLIENT_RST}) {
            Planned r = plan(k.frame, kind, *k.c);
            ASSERT_EQ(r.rc, 0) << k.name;
            EXPECT_EQ(r.p.tagged, k.tagged) << k.name;
            EXPECT_EQ(r.p.vlan_priority, k.priority) << k.name;
            EXPECT_EQ(r.p.vlan_cfi, k.cfi) << k.name;
            EXPECT_EQ(r.p.vlan_id, k.id) << k.name;
            EXPECT_EQ(r.p.ether_type, 0x0800) << k.name;
        }
    }
}

TEST(NptransmitPlan, TaggedFrameChoosesItsVlanConfigurationUpTo4094)
{
    const std::string p = kClient;
    Store s({p + "device lo", p + "smac 02:00:00:00:00:d0", p + "vlan[10]->device lo",
             p + "vlan[10]->smac 02:00:00:00:00:d1", p + "vlan[10]->vlan_strip 0"});
    nptransmit_config *t = nptransmit_create(kClient, s.conf);
    ASSERT_NE(t, nullptr);
    struct Case {
        fr::Bytes frame;
        int vlan;
        const char *smac;
    } cases[] = {
        {frame_g(fr::kPsh | fr::kAck, 1000, 5000, 10, 3), 10, "02:00:00:00:00:d1"},
        {frame_g(fr::kPsh | fr::kAck, 1000, 5000, 4095, 3), -1, "02:00:00:00:00:d0"},
        {frame_g(fr::kPsh | fr::kAck, 1000, 5000, 11, 3), -1, "02:00:00:00:00:d0"},
        {frame_g(), -1, "02:00:00:00:00:d0"},
    };
    for (const auto &k : cases) {
        network_headers h = parse(k.frame);
        int vlan = 99;
        const nptransmit_config_inst *c = nptransmit_find_vlan_config_inst(t, &h, &vlan);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(vlan, k.vlan);
        EXPECT_EQ(mac_text(c->smac_array), k.smac);
    }
    Planned r = plan(frame_g(fr::kPsh | fr::kAck, 1000, 5000, 10, 3), NPTRANSMIT_CLIENT_FIN, *t->vlan[10]);
    EXPECT_EQ(r.p.tagged, 1);
    EXPECT_EQ(r.p.vlan_id, 10);
    EXPECT_EQ(r.p.vlan_priority, 3);
    EXPECT_EQ(r.p.vlan_cfi, 0);
    nptransmit_destroy(t);
}

TEST(NptransmitPlan, Ipv6PacketsAndTheServerResetFlowLabel)
{
    fr::Bytes g6 = frame_g6();
    nptransmit_config_inst c = link_inst();
    Planned fin = plan(g6, NPTRANSMIT_CLIENT_FIN, c);
    ASSERT_EQ(fin.rc, 0);
    EXPECT_EQ(fin.p.ip_version, 6);
    EXPECT_EQ(fin.p.ether_type, 0x86dd);
    EXPECT_EQ(fin.p.flow_label, 0u);
    EXPECT_EQ(fin.p.ack, 1037u);
    EXPECT_EQ(fin.p.src[15], 0x20);
    EXPECT_EQ(fin.p.dst[15], 0x10);
    Planned srv = plan(g6, NPTRANSMIT_SERVER_RST, c);
    ASSERT_EQ(srv.rc, 0);
    EXPECT_EQ(srv.p.flow_label, 0x34120u);
    EXPECT_EQ(srv.p.src[15], 0x10);
}

TEST(NptransmitPlan, LongDenyTextGoesOutAsConsecutiveSegments)
{
    std::string big(3000, 'x');
    nptransmit_config_inst c = link_inst();
    fr::Bytes g = frame_g();
    const uint32_t room = nptransmit_payload_room(1500, 4);
    ASSERT_EQ(room, 1460u);
    EXPECT_EQ(nptransmit_payload_room(1500, 6), 1440u);
    struct Seg {
        uint32_t len, seq;
        uint8_t flags;
    };
    std::vector<Seg> got;
    for (uint32_t off = 0; off < big.size(); off += room) {
        Planned r = plan(g, NPTRANSMIT_CLIENT_FIN, c, big, off, room);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.p.payload, reinterpret_cast<const unsigned char *>(big.data()) + off);
        got.push_back({r.p.payload_len, r.p.seq, r.p.flags});
    }
    ASSERT_EQ(got.size(), 3u);
    const Seg want[] = {{1460, 5000, 0x18}, {1460, 6460, 0x18}, {80, 7920, 0x19}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].len, want[i].len) << i;
        EXPECT_EQ(got[i].seq, want[i].seq) << i;
        EXPECT_EQ(got[i].flags, want[i].flags) << i;
    }
    EXPECT_EQ(plan(g, NPTRANSMIT_CLIENT_RST, c).p.seq, 5000u);
}

TEST(NptransmitPlan, NoPacketWithoutEthernetTcpAndIpHeaders)
{
    nptransmit_config_inst c = link_inst();
    fr::Ip4 ip;
    struct Case {
        const char *name;
        fr::Bytes frame;
    } cases[] = {
        {"UDP", fr::ether(0x0800, fr::ipv4(17, fr::udp(1, 2), ip))},
        {"ARP", fr::ether(0x0806, fr::Bytes(28, 0))},
        {"short", fr::Bytes(10, 0)},
    };
    for (const auto &k : cases)
        for (auto kind : {NPTRANSMIT_CLIENT_FIN, NPTRANSMIT_CLIENT_RST, NPTRANSMIT_SERVER_RST})
            EXPECT_EQ(plan(k.frame, kind, c).rc, -1) << k.name;
}

struct FakeWrite {
    int fail_times;
    int err;
    int calls = 0;
};

int fake_write(void *ctx)
{
    auto *f = static_cast<FakeWrite *>(ctx);
    if (f->calls++ < f->fail_times) {
        errno = f->err;
        return -1;
    }
    return 40;
}

TEST(NptransmitWrite, RefusedWritesAreRetriedABoundedNumberOfTimes)
{
    struct Case {
        int fail_times, err, rc, calls;
    } cases[] = {
        {1000, EAGAIN, -1, NPTRANSMIT_WRITE_RETRIES + 1},
        {1000, ENOBUFS, -1, NPTRANSMIT_WRITE_RETRIES + 1},
        {2, EAGAIN, 40, 3},
        {1000, EPERM, -1, 1},
        {0, 0, 40, 1},
    };
    for (const auto &c : cases) {
        FakeWrite f{c.fail_times, c.err};
        int err = -7;
        EXPECT_EQ(nptransmit_write_retry(fake_write, &f, &err), c.rc);
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_EQ(err, c.rc < 0 ? c.err : (c.fail_times ? c.err : 0));
    }
}

}  // namespace

namespace {

// A number as tshark prints it (decimal or 0x hexadecimal); -1 for an empty field.
long long num(const std::string &field)
{
    return field.empty() ? -1 : strtoll(field.c_str(), nullptr, 0);
}

}  // namespace

// The three deny packets of frame G as they leave d0, read back from d1 by tshark; then a text
// longer than a segment goes out as consecutive segments.
TEST(NptransmitWire, DenyPacketsOfFrameGOnTheWire)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        DeviceSenders senders(checks);
        auto &[client, server, hc, hs] = senders;
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (checks.failures() || !cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        fr::Bytes g = frame_g();
        network_headers h = parse(g);
        checks.expect_eq(nptransmit_send_client_deny(hc, client, kDeny.c_str(), &h), 0, "client deny");
        checks.expect_eq(nptransmit_send_server_deny(hs, server, &h), 0, "server deny");
        const std::string long_text(3000, 'x');
        checks.expect_eq(nptransmit_send_client_deny(hc, client, long_text.c_str(), &h), 0, "long client deny");
        checks.expect_eq(nptransmit_stats.dropped.load(), uint64_t{0}, "packets dropped");
        checks.expect(cap.stop(&err), "capture stop: " + err);
        const std::vector<std::string> names = {
            "eth.src",        "eth.dst",         "eth.type",       "ip.src",        "ip.dst",
            "ip.dsfield",     "ip.id",           "ip.frag_offset", "ip.ttl",        "ip.len",
            "tcp.srcport",    "tcp.dstport",     "tcp.seq_raw",    "tcp.ack_raw",   "tcp.hdr_len",
            "tcp.flags",      "tcp.window_size_value", "tcp.urgent_pointer", "tcp.len", "ip.checksum.status",
            "tcp.checksum.status", "tcp.payload"};
        auto rows = cap.fields({"-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y", "tcp"}, names);
        struct Want {
            const char *src, *dst, *ip_src, *ip_dst;
            long long sport, dport, seq, ack, flags, ip_len, tcp_len;
        } want[] = {
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 5000, 1037, 0x19, 66,
             26},
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 5000, 1037, 0x14, 40, 0},
            {"02:00:00:00:00:d0", "02:00:00:00:00:14", "192.0.2.10", "192.0.2.20", 40000, 80, 1000, 5000, 0x14, 40, 0},
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 5000, 1037, 0x18,
             1500, 1460},
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 6460, 1037, 0x18,
             1500, 1460},
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 7920, 1037, 0x19, 120,
             80},
            {"02:00:00:00:00:d0", "02:00:00:00:00:0a", "192.0.2.20", "192.0.2.10", 80, 40000, 5000, 1037, 0x14, 40, 0},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want); i++) {
            const auto &row = rows[i];
            const Want &w = want[i];
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(row[0], std::string(w.src), at + "eth.src");
            checks.expect_eq(row[1], std::string(w.dst), at + "eth.dst");
            checks.expect_eq(num(row[2]), 0x0800LL, at + "eth.type");
            checks.expect_eq(row[3], std::string(w.ip_src), at + "ip.src");
            checks.expect_eq(row[4], std::string(w.ip_dst), at + "ip.dst");
            checks.expect_eq(num(row[5]), 0LL, at + "tos");
            checks.expect_eq(num(row[6]), 242LL, at + "ip.id");
            checks.expect_eq(num(row[7]), 0LL, at + "frag");
            checks.expect_eq(num(row[8]), 64LL, at + "ttl");
            checks.expect_eq(num(row[9]), w.ip_len, at + "ip.len");
            checks.expect_eq(num(row[10]), w.sport, at + "sport");
            checks.expect_eq(num(row[11]), w.dport, at + "dport");
            checks.expect_eq(num(row[12]), w.seq, at + "seq");
            checks.expect_eq(num(row[13]), w.ack, at + "ack");
            checks.expect_eq(num(row[14]), 20LL, at + "hdr_len");
            checks.expect_eq(num(row[15]), w.flags, at + "flags");
            checks.expect_eq(num(row[16]), 4096LL, at + "window");
            checks.expect_eq(num(row[17]), 0LL, at + "urg");
            checks.expect_eq(num(row[18]), w.tcp_len, at + "tcp.len");
            checks.expect_eq(row[19], std::string("1"), at + "ip checksum status (Good)");
            checks.expect_eq(row[20], std::string("1"), at + "tcp checksum status (Good)");
        }
        if (!rows.empty())
            checks.expect_eq(qxtest::hex_bytes(rows[0][21]), kDeny, "payload D");
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// Frame G over IPv6 as it leaves d0: the client's packets carry no flow label, the server's reset
// the one the header bytes 60 12 34 56 give.
TEST(NptransmitWire, DenyPacketsOfFrameGOverIpv6OnTheWire)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        DeviceSenders senders(checks);
        auto &[client, server, hc, hs] = senders;
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (checks.failures() || !cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        fr::Bytes g = frame_g6();
        network_headers h = parse(g);
        checks.expect_eq(nptransmit_send_client_deny(hc, client, kDeny.c_str(), &h), 0, "client deny");
        checks.expect_eq(nptransmit_send_server_deny(hs, server, &h), 0, "server deny");
        checks.expect(cap.stop(&err), "capture stop: " + err);
        auto rows = cap.fields({"-o", "tcp.check_checksum:TRUE", "-Y", "tcp"},
                               {"ipv6.src", "ipv6.dst", "ipv6.plen", "ipv6.hlim", "ipv6.flow", "ipv6.nxt",
                                "tcp.ack_raw", "tcp.flags", "tcp.checksum.status"});
        struct Want {
            const char *src, *dst;
            long long plen, flow, ack, flags;
        } want[] = {
            {"2001:db8::20", "2001:db8::10", 20 + static_cast<long long>(kDeny.size()), 0, 1037, 0x19},
            {"2001:db8::20", "2001:db8::10", 20, 0, 1037, 0x14},
            {"2001:db8::10", "2001:db8::20", 20, 0x34120, 5000, 0x14},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want); i++) {
            const auto &row = rows[i];
            const Want &w = want[i];
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(row[0], std::string(w.src), at + "src");
            checks.expect_eq(row[1], std::string(w.dst), at + "dst");
            checks.expect_eq(num(row[2]), w.plen, at + "plen");
            checks.expect_eq(num(row[3]), 64LL, at + "hlim");
            checks.expect_eq(num(row[4]), w.flow, at + "flow");
            checks.expect_eq(num(row[5]), 6LL, at + "nxt");
            checks.expect_eq(num(row[6]), w.ack, at + "ack");
            checks.expect_eq(num(row[7]), w.flags, at + "flags");
            checks.expect_eq(row[8], std::string("1"), at + "tcp checksum status (Good)");
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// Without a device the packets go through raw sockets and the routing table: the same IP and TCP
// fields reach the wire.
TEST(NptransmitWire, RawSocketDenyPacketsKeepTheirFields)
{
    qxtest::TempDir dir;
    std::vector<std::string> setup = qxtest::netns_veth_wire_setup;
    setup.push_back("ip neigh replace 192.0.2.10 lladdr 02:00:00:00:00:0a dev d0 nud permanent");
    setup.push_back("ip neigh replace 192.0.2.20 lladdr 02:00:00:00:00:14 dev d0 nud permanent");
    auto r = qxtest::run_in_netns(setup, [&] {
        qxtest::ChildChecks checks;
        const char *server_prefix = "policyprocessor[pp1]->nptransmit_deny_server_";
        Store s({std::string(kClient) + "send_payload 1"});
        nptransmit_config *client = nptransmit_create(kClient, s.conf);
        nptransmit_config *server = nptransmit_create(server_prefix, s.conf);
        nptransmit_thread_data *hc = nullptr, *hs = nullptr;
        checks.expect(nptransmit_thread_data_create(client, &hc) == 0 && hc, "client handles");
        checks.expect(nptransmit_thread_data_create(server, &hs) == 0 && hs, "server handles");
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (checks.failures() || !cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        fr::Bytes g = frame_g();
        network_headers h = parse(g);
        checks.expect_eq(nptransmit_send_client_deny(hc, client, kDeny.c_str(), &h), 0, "client deny");
        checks.expect_eq(nptransmit_send_server_deny(hs, server, &h), 0, "server deny");
        checks.expect(cap.stop(&err), "capture stop: " + err);
        auto rows = cap.fields({"-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y", "tcp"},
                               {"ip.src", "ip.dst", "ip.dsfield", "ip.id", "ip.frag_offset", "ip.ttl", "ip.len",
                                "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw", "tcp.flags",
                                "tcp.window_size_value", "ip.checksum.status", "tcp.checksum.status"});
        struct Want {
            const char *src, *dst;
            long long len, sport, dport, seq, ack, flags;
        } want[] = {
            {"192.0.2.20", "192.0.2.10", 66, 80, 40000, 5000, 1037, 0x19},
            {"192.0.2.20", "192.0.2.10", 40, 80, 40000, 5000, 1037, 0x14},
            {"192.0.2.10", "192.0.2.20", 40, 40000, 80, 1000, 5000, 0x14},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want); i++) {
            const auto &row = rows[i];
            const Want &w = want[i];
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(row[0], std::string(w.src), at + "ip.src");
            checks.expect_eq(row[1], std::string(w.dst), at + "ip.dst");
            checks.expect_eq(num(row[2]), 0LL, at + "tos");
            checks.expect_eq(num(row[3]), 242LL, at + "ip.id");
            checks.expect_eq(num(row[4]), 0LL, at + "frag");
            checks.expect_eq(num(row[5]), 64LL, at + "ttl");
            checks.expect_eq(num(row[6]), w.len, at + "ip.len");
            checks.expect_eq(num(row[7]), w.sport, at + "sport");
            checks.expect_eq(num(row[8]), w.dport, at + "dport");
            checks.expect_eq(num(row[9]), w.seq, at + "seq");
            checks.expect_eq(num(row[10]), w.ack, at + "ack");
            checks.expect_eq(num(row[11]), w.flags, at + "flags");
            checks.expect_eq(num(row[12]), 4096LL, at + "window");
            checks.expect_eq(row[13], std::string("1"), at + "ip checksum status (Good)");
            checks.expect_eq(row[14], std::string("1"), at + "tcp checksum status (Good)");
        }
        nptransmit_thread_data_destroy(hc);
        nptransmit_thread_data_destroy(hs);
        nptransmit_destroy(client);
        nptransmit_destroy(server);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// Tags on the wire: a client that keeps its VLAN tags its answers to an untagged frame with its own
// id; a per-VLAN client answers its VLAN's frames from its own MAC with the frame's tag, and a
// frame of a VLAN without one gets the default's untagged answers.
TEST(NptransmitWire, VlanTagsOfTheDenyPackets)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        const std::string a = kClient, b = "policyprocessor[pp2]->nptransmit_deny_client_";
        Store s({a + "device d0", a + "smac 02:00:00:00:00:d0", a + "flipmac 1", a + "vlan_strip 0", a + "vlan_id 7",
                 b + "device d0", b + "smac 02:00:00:00:00:d0", b + "flipmac 1", b + "vlan[10]->device d0",
                 b + "vlan[10]->smac 02:00:00:00:00:d1", b + "vlan[10]->vlan_strip 0"});
        nptransmit_config *own = nptransmit_create(a.c_str(), s.conf);
        nptransmit_config *per_vlan = nptransmit_create(b.c_str(), s.conf);
        nptransmit_thread_data *ho = nullptr, *hv = nullptr;
        checks.expect(nptransmit_thread_data_create(own, &ho) == 0 && ho, "own VLAN handles");
        checks.expect(nptransmit_thread_data_create(per_vlan, &hv) == 0 && hv, "per-VLAN handles");
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (checks.failures() || !cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        fr::Bytes untagged = frame_g();
        fr::Bytes tagged10 = frame_g(fr::kPsh | fr::kAck, 1000, 5000, 10, 3);
        fr::Bytes tagged4095 = frame_g(fr::kPsh | fr::kAck, 1000, 5000, 4095, 3);
        network_headers h = parse(untagged);
        checks.expect_eq(nptransmit_send_client_deny(ho, own, kDeny.c_str(), &h), 0, "own VLAN");
        h = parse(tagged10);
        checks.expect_eq(nptransmit_send_client_deny(hv, per_vlan, kDeny.c_str(), &h), 0, "VLAN 10");
        h = parse(tagged4095);
        checks.expect_eq(nptransmit_send_client_deny(hv, per_vlan, kDeny.c_str(), &h), 0, "VLAN 4095");
        checks.expect(cap.stop(&err), "capture stop: " + err);
        auto rows = cap.fields({"-Y", "tcp"}, {"eth.src", "vlan.id", "vlan.priority", "vlan.dei", "vlan.etype",
                                               "tcp.flags"});
        struct Want {
            const char *src;
            long long id, priority, cfi, flags;  // id -1: untagged
        } want[] = {
            {"02:00:00:00:00:d0", 7, 7, 1, 0x19},  {"02:00:00:00:00:d0", 7, 7, 1, 0x14},
            {"02:00:00:00:00:d1", 10, 3, 0, 0x19}, {"02:00:00:00:00:d1", 10, 3, 0, 0x14},
            {"02:00:00:00:00:d0", -1, -1, -1, 0x19}, {"02:00:00:00:00:d0", -1, -1, -1, 0x14},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want); i++) {
            const auto &row = rows[i];
            const Want &w = want[i];
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(row[0], std::string(w.src), at + "eth.src");
            checks.expect_eq(num(row[1]), w.id, at + "vlan.id");
            checks.expect_eq(num(row[2]), w.priority, at + "vlan.priority");
            checks.expect_eq(num(row[3]), w.cfi, at + "vlan CFI (DEI)");
            checks.expect_eq(num(row[4]), w.id < 0 ? -1LL : 0x0800LL, at + "vlan.etype");
            checks.expect_eq(num(row[5]), w.flags, at + "flags");
        }
        nptransmit_thread_data_destroy(ho);
        nptransmit_thread_data_destroy(hv);
        nptransmit_destroy(own);
        nptransmit_destroy(per_vlan);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// Variants of frame G and of the transmitters' switches, one capture: which of the three packets
// leave and the acknowledgement the client is given.
TEST(NptransmitWire, DenyVariantsOnTheWire)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        auto transmitter = [](const std::string &prefix, const std::vector<std::string> &extra, bool client) {
            std::vector<std::string> lines = {prefix + "device d0", prefix + "smac 02:00:00:00:00:d0"};
            if (client)
                lines.push_back(prefix + "flipmac 1");
            for (const auto &e : extra)
                lines.push_back(prefix + e);
            Store s(lines);
            return nptransmit_create(prefix.c_str(), s.conf);
        };
        const std::string c = "pp[v]->nptransmit_deny_client_", sv = "pp[v]->nptransmit_deny_server_";
        nptransmit_config *plain = transmitter(c, {}, true);
        nptransmit_config *no_payload = transmitter(c, {"send_payload 0"}, true);
        nptransmit_config *silent = transmitter(c, {"send_payload 0", "send_reset 0"}, true);
        nptransmit_config *no_reset = transmitter(c, {"send_reset 0"}, true);
        nptransmit_config *server = transmitter(sv, {}, false);
        nptransmit_config *server_no_reset = transmitter(sv, {"send_reset 0"}, false);
        // Every variant sends on d0 without VLANs, so one set of handles per side serves them all.
        nptransmit_thread_data *hc = nullptr, *hs = nullptr;
        checks.expect(nptransmit_thread_data_create(plain, &hc) == 0 && hc, "client handles");
        checks.expect(nptransmit_thread_data_create(server, &hs) == 0 && hs, "server handles");
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        if (checks.failures() || !cap.start(&err)) {
            checks.expect(false, "capture: " + err);
            return checks.status();
        }
        fr::Ip4 ip;
        ip.src = "192.0.2.10";
        ip.dst = "192.0.2.20";
        fr::Bytes syn = fr::ether(0x0800, fr::ipv4(6, fr::tcp(40000, 80, fr::kSyn, fr::Bytes{}, 1000, 0), ip));
        struct Variant {
            fr::Bytes frame;
            nptransmit_config *client, *server;
            const char *text;
        } variants[] = {
            {syn, plain, server, kDeny.c_str()},
            {frame_g(fr::kFin | fr::kPsh | fr::kAck), plain, server, kDeny.c_str()},
            {frame_g(), plain, server, ""},
            {frame_g(), no_payload, server, kDeny.c_str()},
            {frame_g(), silent, server, kDeny.c_str()},
            {frame_g(), no_reset, server_no_reset, kDeny.c_str()},
            {frame_g(fr::kPsh | fr::kAck, 0xFFFFFFF0u), plain, server, kDeny.c_str()},
        };
        for (Variant &v : variants) {
            network_headers h = parse(v.frame);
            nptransmit_send_client_deny(hc, v.client, v.text, &h);
            nptransmit_send_server_deny(hs, v.server, &h);
        }
        checks.expect(cap.stop(&err), "capture stop: " + err);
        auto rows = cap.fields({"-Y", "tcp"}, {"tcp.srcport", "tcp.flags", "tcp.ack_raw"});
        struct Want {
            long long sport, flags, ack;
        } want[] = {
            // SYN: the client is acknowledged past it, the server reset carries no ACK.
            {80, 0x19, 1001}, {80, 0x14, 1001}, {40000, 0x04, 0},
            // FIN+PSH+ACK: the FIN counts.
            {80, 0x19, 1038}, {80, 0x14, 1038}, {40000, 0x14, 5000},
            // Empty text: the resets only.
            {80, 0x14, 1037}, {40000, 0x14, 5000},
            // No payload: the resets only.
            {80, 0x14, 1037}, {40000, 0x14, 5000},
            // Neither payload nor reset to the client: the server reset.
            {40000, 0x14, 5000},
            // No resets: the page only.
            {80, 0x19, 1037},
            // The acknowledgement wraps.
            {80, 0x19, 0x15}, {80, 0x14, 0x15}, {40000, 0x14, 5000},
        };
        checks.expect_eq(rows.size(), std::size(want), "packets on the wire");
        for (size_t i = 0; i < rows.size() && i < std::size(want); i++) {
            const std::string at = "packet " + std::to_string(i + 1) + " ";
            checks.expect_eq(num(rows[i][0]), want[i].sport, at + "sport");
            checks.expect_eq(num(rows[i][1]), want[i].flags, at + "flags");
            if (want[i].flags != 0x04)
                checks.expect_eq(num(rows[i][2]), want[i].ack, at + "ack");
        }
        nptransmit_thread_data_destroy(hc);
        nptransmit_thread_data_destroy(hs);
        for (nptransmit_config *t : {plain, no_payload, silent, no_reset, server, server_no_reset})
            nptransmit_destroy(t);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

namespace {

// Bytes waiting in a socket's receive queue; -1 when the ioctl fails.
int queued_bytes(int fd)
{
    int n = -1;
    return ioctl(fd, SIOCINQ, &n) == 0 ? n : -1;
}

}  // namespace

// The sending handles (deny transmitters, heartbeat) are link-layer sockets that nobody reads:
// frames passing the device, their own deny packets included, must not pile up in them. A plain
// socket on d1 sees the frames go by, so the check is not vacuous.
TEST(NptransmitWire, SendingHandlesQueueNoFrames)
{
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        qxtest::ChildChecks checks;
        DeviceSenders senders(checks);
        Store hb_store({"networkprocessor[np1]->npheartbeat_device d0",
                        "networkprocessor[np1]->npheartbeat_my_mac 02:00:00:00:00:99",
                        "networkprocessor[np1]->npheartbeat_my_ip 192.0.2.99"});
        npheartbeat_config *hb = nullptr;
        {
            qxtest::StderrCapture setup_line;
            checks.expect_eq(npheartbeat_create("networkprocessor[np1]", hb_store.conf, &hb), 0, "heartbeat config");
        }
        npheartbeat_threadData *hb_handles = hb ? npheartbeat_threadData_init(hb) : nullptr;
        checks.expect(hb_handles != nullptr && hb_handles->libnet != nullptr, "heartbeat handle");
        const int watch = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(if_nametoindex("d1"));
        checks.expect(watch >= 0 && bind(watch, reinterpret_cast<sockaddr *>(&at), sizeof(at)) == 0, "watch socket");
        if (checks.failures() == 0) {
            fr::Bytes g = frame_g();
            network_headers h = parse(g);
            checks.expect_eq(nptransmit_send_client_deny(senders.hc, senders.client, kDeny.c_str(), &h), 0,
                             "client deny");
            checks.expect_eq(nptransmit_send_server_deny(senders.hs, senders.server, &h), 0, "server deny");
            // The server's reset is sent last: once d1 has delivered it, every earlier frame has
            // been handed to all the sockets that take frames.
            const unsigned char server_mac[6] = {2, 0, 0, 0, 0, 0x14};
            int frames = 0;
            bool last_seen = false;
            while (!last_seen) {
                pollfd p = {watch, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1)
                    break;
                unsigned char frame[2048];
                const ssize_t n = recv(watch, frame, sizeof(frame), 0);
                frames++;
                last_seen = n >= 14 && memcmp(frame, server_mac, 6) == 0;
            }
            checks.expect(last_seen, "server reset seen on d1 after " + std::to_string(frames) + " frames");
            struct Handle {
                const char *name;
                libnet_t *l;
            } handles[] = {{"client deny", senders.hc->def},
                           {"server deny", senders.hs->def},
                           {"heartbeat", hb_handles ? hb_handles->libnet : nullptr}};
            for (const Handle &handle : handles) {
                const int fd = handle.l ? libnet_getfd(handle.l) : -1;
                checks.expect_eq(queued_bytes(fd), 0, std::string(handle.name) + " queued bytes");
                char byte;
                checks.expect(recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN,
                              std::string(handle.name) + " has nothing to read");
            }
        }
        if (watch >= 0)
            close(watch);
        npheartbeat_threadData_terminate(hb_handles);
        npheartbeat_destroy(hb);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

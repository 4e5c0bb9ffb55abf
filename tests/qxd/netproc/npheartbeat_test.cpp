// Heartbeat responder: its settings and their errors, and which ARP and echo requests are
// answered with which reply fields (untagged and on a VLAN, echo data without Ethernet padding).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "config.h"
#include "frames.h"
#include "netns.h"
#include "npheartbeat.h"
#include "qxtest.h"
#include "wire_capture.h"

namespace {

namespace fr = qxtest::frames;

const char *kModule = "networkprocessor[np1]";

// Owns the configuration for its own lifetime. Each setting is stored under the module's prefix,
// for example "networkprocessor[np1]->npheartbeat_device d0".
struct Store {
    configuration *conf = config_configuration_create();
    explicit Store(const std::vector<std::string> &lines)
    {
        for (const auto &l : lines)
            config_configuration_add_line(conf, "%s->%s", kModule, l.c_str());
    }
    ~Store() { config_configuration_free(conf); }
};

const uint8_t kClientMac[6] = {2, 0, 0, 0, 0, 0x0a};

// Overwrites the first 12 bytes, so the frame must be at least that long. The source is fixed to
// the client, which is why replies are expected to go to kClientMac.
fr::Bytes with_macs(fr::Bytes f, const uint8_t dst[6])
{
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, kClientMac, 6);
    return f;
}

// A 28-byte ARP request: Ethernet and IPv4 types, sizes 6 and 4, opcode 1, sender MAC at offset 8,
// sender IP at 14, an all-zero target MAC at 18 and the target IP at 24.
fr::Bytes arp_body(const char *target)
{
    fr::Bytes a = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x0a, 192, 0, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Fills the last four bytes in network order. The result is not checked, so target has to be
    // valid dotted IPv4 text.
    inet_pton(AF_INET, target, &a[24]);
    return a;
}

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kMine[6] = {2, 0, 0, 0, 0, 0x99};
const uint8_t kOther[6] = {2, 0, 0, 0, 0, 0x98};

fr::Bytes arp(const char *target = "192.0.2.99") { return with_macs(fr::ether(0x0806, arp_body(target)), kBroadcast); }

fr::Bytes arp_tagged(uint16_t vid, uint8_t priority)
{
    return with_macs(fr::vlan(vid, priority, 0x0806, arp_body("192.0.2.99")), kBroadcast);
}

// Builds an ICMP echo request (type 8) with ident 0x1234 and sequence 1. The data counts up from
// 0, so a shifted or shortened copy in a reply shows.
fr::Bytes echo(size_t data_len, const uint8_t dst[6] = kMine, size_t padding = 0)
{
    fr::Bytes icmp(8, 0);
    icmp[0] = 8;
    fr::put16(icmp, 4, 0x1234);
    fr::put16(icmp, 6, 1);
    for (size_t i = 0; i < data_len; i++)
        icmp.push_back(static_cast<uint8_t>(i));
    fr::Ip4 ip;
    ip.src = "192.0.2.10";
    ip.dst = "192.0.2.99";
    fr::Bytes l3 = fr::ipv4(1, icmp, ip);
    // A non-zero TOS lets the tests see that the reply takes it over from the request.
    l3[1] = 0x10;
    fr::Bytes f = with_macs(fr::ether(0x0800, l3), dst);
    // Added after the IP packet was built, so its total length does not cover these bytes. With 7
    // data bytes, 14 + 20 + 8 + 7 = 49, and 11 bytes of padding bring the frame to Ethernet's
    // 60-byte minimum.
    f.insert(f.end(), padding, 0xee);
    return f;
}

fr::Bytes cut(fr::Bytes f, size_t len)
{
    f.resize(len);
    return f;
}

struct Heartbeat {
    npheartbeat_config *config = nullptr;
    // Neither of the codes the tests expect (0 and 1), so a value that was never set cannot pass.
    int rc = -1;
    std::string log;
    explicit Heartbeat(const std::vector<std::string> &lines)
    {
        // Freed when this constructor ends, while config lives on: later plan() calls have to work
        // without the configuration.
        Store s(lines);
        // Has to exist before the create call, or the messages written there would be missed.
        qxtest::StderrCapture err;
        rc = npheartbeat_create(kModule, s.conf, &config);
        log = err.text();
    }
    ~Heartbeat() { npheartbeat_destroy(config); }
    // Fills in the answer without sending. For an echo, a->data points into f, so the frame must
    // outlive any use of it.
    int plan(const fr::Bytes &f, npheartbeat_answer *a) const
    {
        return npheartbeat_plan(config, f.data(), static_cast<uint32_t>(f.size()), a);
    }
};

const std::vector<std::string> kGood = {"npheartbeat_device d0", "npheartbeat_my_mac 02:00:00:00:00:99",
                                        "npheartbeat_my_ip 192.0.2.99"};

std::vector<std::string> good_with(const std::string &line)
{
    std::vector<std::string> v = kGood;
    v.push_back(line);
    return v;
}

TEST(NpheartbeatSettings, ErrorsRefuseTheSettingsAndAGoodSetIsLogged)
{
    struct Case {
        std::vector<std::string> lines;
        int rc;
        const char *log;
    } cases[] = {
        {{"npheartbeat_device d0", "npheartbeat_my_ip 192.0.2.99"}, 1,
         "You must set the my_mac to something for npheartbeat framework!\n"},
        {{"npheartbeat_device d0", "npheartbeat_my_mac 02:00:00:00:00:99"}, 1,
         "You must set the my_ip to something for npheartbeat framework!\n"},
        {{"npheartbeat_device d0", "npheartbeat_my_mac 1:2:3:4:5:6:7", "npheartbeat_my_ip 192.0.2.99"}, 1,
         "The my_mac must be a valid mac address, 1:2:3:4:5:6:7 was not\n"},
        {{"npheartbeat_device d0", "npheartbeat_my_mac 02:00:00:00:00:99", "npheartbeat_my_ip 192.0.2.999"}, 1,
         "Could not parse my_ip ip: 192.0.2.999\n"},
        {{"npheartbeat_device d0", "npheartbeat_my_mac 02:00:00:00:00:99", "npheartbeat_my_ip 255.255.255.255"}, 1,
         "Could not parse my_ip ip: 255.255.255.255\n"},
        {good_with("npheartbeat_vlan_id 4096"), 1, "vlan_id too big: 4096\n"},
        {kGood, 0, "npheartbeat setup with device d0, mac 02:00:00:00:00:99, ip 192.0.2.99 and vlan -1\n"},
        {{}, 0, ""},
    };
    for (const auto &c : cases) {
        Heartbeat h(c.lines);
        EXPECT_EQ(h.rc, c.rc) << c.log;
        // A substring search, so other output may surround the message. The empty string of the
        // last case matches any log.
        EXPECT_NE(h.log.find(c.log), std::string::npos) << h.log;
        // No settings at all is not an error: the code is 0, yet no config is made.
        EXPECT_EQ(h.config != nullptr, c.rc == 0 && !c.lines.empty()) << c.log;
    }
}

TEST(NpheartbeatSettings, MirrorDeviceMustBeZeroCopy)
{
    Store s({"npzsend_device eth0"});
    npzsend *q = nullptr;
    qxtest::StderrCapture err;
    EXPECT_EQ(npzsend_create(kModule, s.conf, &q), 1);
    EXPECT_NE(err.text().find("Error, the npzsend device must be a zero copy device, device loaded was 'eth0'\n"),
              std::string::npos);
    // Without the setting the call succeeds and leaves the pointer null.
    Store none({});
    EXPECT_EQ(npzsend_create(kModule, none.conf, &q), 0);
    EXPECT_EQ(q, nullptr);
}

TEST(NpheartbeatAnswer, ArpAndEchoRepliesOfTheConfiguredAddress)
{
    Heartbeat h(kGood);
    ASSERT_NE(h.config, nullptr);
    npheartbeat_answer a;
    ASSERT_EQ(h.plan(arp(), &a), 0);
    EXPECT_EQ(a.kind, NPHEARTBEAT_ARP);
    EXPECT_EQ(0, memcmp(a.dmac, kClientMac, 6));
    EXPECT_EQ(0, memcmp(a.smac, kMine, 6));
    EXPECT_EQ(0, memcmp(a.target_mac, kClientMac, 6));
    const uint8_t client_ip[4] = {192, 0, 2, 10};
    EXPECT_EQ(0, memcmp(a.target_ip, client_ip, 4));
    EXPECT_EQ(a.tagged, 0);

    fr::Bytes e = echo(56);
    ASSERT_EQ(h.plan(e, &a), 0);
    EXPECT_EQ(a.kind, NPHEARTBEAT_ECHO);
    EXPECT_EQ(0, memcmp(a.dmac, kClientMac, 6));
    EXPECT_EQ(0, memcmp(a.smac, kMine, 6));
    EXPECT_EQ(0, memcmp(a.dst, client_ip, 4));
    EXPECT_EQ(a.src[3], 99);
    EXPECT_EQ(a.tos, 0x10);
    EXPECT_EQ(a.ident, 0x1234);
    EXPECT_EQ(a.seq, 1);
    ASSERT_EQ(a.data_len, 56u);
    // The data is not copied: the pointer must lie 42 bytes into the request itself, which is why
    // the frame is kept in a named variable.
    EXPECT_EQ(a.data, e.data() + 14 + 20 + 8);
}

TEST(NpheartbeatAnswer, OnlyRequestsForUsAreAnswered)
{
    Heartbeat h(kGood);
    ASSERT_NE(h.config, nullptr);
    // Eight data bytes is the smallest echo answered. Padding must not count: 7 data bytes with 11
    // of padding stay refused, and 56 with 4 still report 56. The cut ARP keeps 24 - 14 = 10 bytes
    // of its body, so it ends inside the sender MAC.
    struct Case {
        const char *name;
        fr::Bytes frame;
        int rc;
        uint32_t data_len;
    } cases[] = {
        {"7 data bytes", echo(7), 1, 0},
        {"8 data bytes", echo(8), 0, 8},
        {"7 data bytes and padding", echo(7, kMine, 11), 1, 0},
        {"56 data bytes and padding", echo(56, kMine, 4), 0, 56},
        {"echo to another MAC", echo(56, kOther), 1, 0},
        {"ARP for another address", arp("192.0.2.98"), 1, 0},
        {"tagged ARP, untagged responder", arp_tagged(10, 0), 1, 0},
        {"runt", fr::Bytes(10, 0), 1, 0},
        {"ARP cut after its fixed header", cut(arp(), 24), 1, 0},
    };
    for (const auto &c : cases) {
        npheartbeat_answer a;
        EXPECT_EQ(h.plan(c.frame, &a), c.rc) << c.name;
        // The answer starts uninitialised, so its fields are read only when a reply was planned.
        if (c.rc == 0) {
            EXPECT_EQ(a.data_len, c.data_len) << c.name;
        }
    }
    npheartbeat_answer a;
    // A null config means no reply. Both arp() temporaries have the same length and live until the
    // call returns.
    EXPECT_EQ(npheartbeat_plan(nullptr, arp().data(), static_cast<uint32_t>(arp().size()), &a), 1);
}

TEST(NpheartbeatAnswer, VlanResponderAnswersItsVlanOnly)
{
    // With a VLAN set, untagged requests and those of VLAN 11 are refused, and the reply carries
    // the request's priority 5.
    Heartbeat h(good_with("npheartbeat_vlan_id 10"));
    ASSERT_NE(h.config, nullptr);
    npheartbeat_answer a;
    EXPECT_EQ(h.plan(arp(), &a), 1);
    EXPECT_EQ(h.plan(arp_tagged(11, 5), &a), 1);
    ASSERT_EQ(h.plan(arp_tagged(10, 5), &a), 0);
    EXPECT_EQ(a.tagged, 1);
    EXPECT_EQ(a.vlan_id, 10);
    EXPECT_EQ(a.vlan_priority, 5);
    EXPECT_EQ(a.vlan_cfi, 0);

    // The highest id accepted, one below the refused 4096.
    Heartbeat top(good_with("npheartbeat_vlan_id 4095"));
    EXPECT_EQ(top.rc, 0);
    ASSERT_NE(top.config, nullptr);
    EXPECT_EQ(npheartbeat_get_vlan_id(top.config), 4095);
}

}  // namespace

namespace {

// The first of a field's values, as a number (tshark joins repeated values with commas).
long long num(const std::string &field)
{
    // An empty field gives -1, which no expectation uses. Base 0 reads both "0x0806" and "84", and
    // parsing stops at a comma, so "1,2" gives 1.
    return field.empty() ? -1 : strtoll(field.c_str(), nullptr, 0);
}

}  // namespace

// The ARP reply and two echo replies as they leave d0, read back from d1 by tshark.
TEST(NpheartbeatWire, ArpAndEchoRepliesOnTheWire)
{
    qxtest::TempDir dir;
    auto r = qxtest::run_in_netns(qxtest::netns_veth_wire_setup, [&] {
        // Failures are collected here and returned as the lambda's status, which is checked after
        // run_in_netns returns.
        qxtest::ChildChecks checks;
        Heartbeat h(kGood);
        npheartbeat_threadData *handles = h.config ? npheartbeat_threadData_init(h.config) : nullptr;
        qxtest::WireCapture cap(dir.path(), "d1", "d0");
        std::string err;
        // The capture must be running before the first packet is handled, or its reply would be
        // missed.
        if (handles == nullptr || !cap.start(&err)) {
            checks.expect(false, "handles or capture: " + err + h.log);
            return checks.status();
        }
        fr::Bytes who_has = arp(), ping = echo(56);
        checks.expect_eq(npheartbeat_handle_packet(h.config, who_has.data(), static_cast<int>(who_has.size()), handles),
                         0, "ARP answered");
        // The same request twice, so that only the IP id should differ between the two replies.
        for (int i = 0; i < 2; i++)
            checks.expect_eq(npheartbeat_handle_packet(h.config, ping.data(), static_cast<int>(ping.size()), handles), 0,
                             "echo answered");
        checks.expect(cap.stop(&err), "capture stop: " + err);
        // The checks below use positions in this list, so a new name belongs at the end.
        const std::vector<std::string> names = {
            "eth.dst",          "eth.src",          "eth.type",           "arp.hw.type",        "arp.proto.type",
            "arp.hw.size",      "arp.proto.size",   "arp.opcode",         "arp.src.hw_mac",     "arp.src.proto_ipv4",
            "arp.dst.hw_mac",   "arp.dst.proto_ipv4", "ip.src",           "ip.dst",             "ip.dsfield",
            "ip.ttl",           "ip.len",           "ip.id",              "icmp.type",          "icmp.ident",
            "icmp.seq",         "data.data",        "ip.checksum.status", "icmp.checksum.status"};
        // Checksum checking is switched on explicitly because the IP status is checked below. The
        // filter keeps unrelated traffic out of the row count.
        auto rows = cap.fields({"-o", "ip.check_checksum:TRUE", "-Y", "arp || icmp"}, names);
        checks.expect_eq(rows.size(), size_t{3}, "replies on the wire");
        // The rows are indexed from here on, so a wrong count has to end the test.
        if (rows.size() != 3)
            return checks.status();
        const auto &a = rows[0];
        checks.expect_eq(a[0], std::string("02:00:00:00:00:0a"), "arp eth.dst");
        checks.expect_eq(a[1], std::string("02:00:00:00:00:99"), "arp eth.src");
        checks.expect_eq(num(a[2]), 0x0806LL, "arp eth.type");
        checks.expect_eq(num(a[3]), 1LL, "hw type");
        checks.expect_eq(num(a[4]), 0x0800LL, "proto type");
        checks.expect_eq(num(a[5]), 6LL, "hw size");
        checks.expect_eq(num(a[6]), 4LL, "proto size");
        checks.expect_eq(num(a[7]), 2LL, "opcode");
        checks.expect_eq(a[8], std::string("02:00:00:00:00:99"), "sender mac");
        checks.expect_eq(a[9], std::string("192.0.2.99"), "sender ip");
        checks.expect_eq(a[10], std::string("02:00:00:00:00:0a"), "target mac");
        checks.expect_eq(a[11], std::string("192.0.2.10"), "target ip");
        std::string data;
        for (int i = 0; i < 56; i++)
            data += static_cast<char>(i);
        for (int i = 0; i < 2; i++) {
            // Row 0 is the ARP reply, so the echoes are rows 1 and 2.
            const auto &e = rows[1 + static_cast<size_t>(i)];
            const std::string at = "echo " + std::to_string(i + 1) + " ";
            checks.expect_eq(e[0], std::string("02:00:00:00:00:0a"), at + "eth.dst");
            checks.expect_eq(e[1], std::string("02:00:00:00:00:99"), at + "eth.src");
            checks.expect_eq(e[12], std::string("192.0.2.99"), at + "ip.src");
            checks.expect_eq(e[13], std::string("192.0.2.10"), at + "ip.dst");
            checks.expect_eq(num(e[14]), 0x10LL, at + "tos");
            checks.expect_eq(num(e[15]), 255LL, at + "ttl");
            // 20 bytes of IP header, 8 of ICMP header and 56 of data.
            checks.expect_eq(num(e[16]), 84LL, at + "ip.len");
            // The id counts up per echo reply, starting from 0; the ARP reply before them uses
            // none.
            checks.expect_eq(num(e[17]), static_cast<long long>(i), at + "ip.id");
            checks.expect_eq(num(e[18]), 0LL, at + "type");
            checks.expect_eq(num(e[19]), 0x1234LL, at + "ident");
            checks.expect_eq(num(e[20]), 1LL, at + "seq");
            checks.expect_eq(qxtest::hex_bytes(e[21]), data, at + "data");
            checks.expect_eq(e[22], std::string("1"), at + "ip checksum status (Good)");
            checks.expect_eq(e[23], std::string("1"), at + "icmp checksum status (Good)");
        }
        // The handles were made from h.config, so they are ended before h goes out of scope and
        // destroys it.
        npheartbeat_threadData_terminate(handles);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

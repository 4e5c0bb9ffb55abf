// Replays through the real qxd: the decision fixture in a namespace of its own, a pcapfile
// capture module feeding network processor np1, and what leaves d0 read back on t0: the deny
// packets of a replayed GET, the heartbeat answers, and the packet counters on SNMP.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detect_lab.h"
#include "frames.h"
#include "pcapfile_lab.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxtest.h"
#include "snmptest.h"
#include "wire_capture.h"

namespace {

#define E ".1.3.6.1.4.1.47113"

const std::string kUrl = "http://192.0.2.20/a";

const std::string kPackets = E ".1.8.1.2";

// The deny triples of replayed frame G: the deny with the fixture's deny page, the client reset
// and the server reset, once per frame that reaches the policy processor.
TEST(CapturemoduleReplay, ReplayedGetIsDeniedOnTheWire)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    struct Case {
        const char *what;
        std::string conf;
        int triples;
        long long frames;     // reaching the network processor (the sentinel's included)
        bool spaced = false;  // frames replayed 200 ms apart
        bool counters = false;
    } cases[] = {
        {"loop 3", qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "deny_get.pcap", "loop 3")), 3, 3, false, true},
        {"allowed host", qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "allow_get.pcap", "loop 3")), 0, 3},
        // The sentinel module's frame tells that the filtered replay has had its turn.
        {"filter on every pass",
         qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "deny_get.pcap", "loop 2\nfilter tcp port 81") + qxtest::pcapfile_module("cm2", "allow_get.pcap", "loop 1")),
         0, 1},
        {"delay", qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "deny_get.pcap", "loop 5\ndelay 200")), 5, 5, true},
        {"random_drop 1 drops all",
         qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "deny_get.pcap", "loop 3\nrandom_drop 1") + qxtest::pcapfile_module("cm2", "allow_get.pcap", "loop 1")), 0,
         1},
        {"inline", qxtest::pcapfile_conf("networkprocessor[np1]->inline 1\n", qxtest::pcapfile_module("cm1", "deny_get.pcap", "loop 3"),
                          "policyprocessor[pp1]->inline 1\n"),
         3, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto r = qxtest::run_in_netns(qxtest::kPcapfileLabSetup, [&] {
            qxtest::ChildChecks checks;
            qxtest::PRun p;
            if (!p.start(checks, k.conf))
                return checks.status();
            const std::string deny = p.f->deny("policyprocessor", 244, 0, "192.0.2.10", kUrl);
            if (k.triples > 0)
                checks.expect(qxtest::wait_for_count(p.cap->path(), deny, static_cast<size_t>(k.triples)),
                              "deny pages on t0\n" + p.f->root.collect());
            checks.expect(p.wait_counter(kPackets, k.frames), "frames counted: " + std::to_string(p.counter(kPackets)));
            if (k.counters) {
                const struct {
                    std::string oid, value;
                } want[] = {
                    {E ".1.8.1.2", "Counter64: 3"}, {E ".1.8.1.1", "Counter64: 345"}, {E ".1.8.1.5", "Counter32: 3"},
                    {E ".1.8.1.3", "Counter64: 0"}, {E ".1.8.1.4", "Counter32: 0"}, {E ".1.8.2.1", "Counter64: 0"},
                    {E ".1.8.2.2", "Counter32: 0"}, {E ".1.8.3.1", "Counter64: 0"}, {E ".1.8.3.2", "Counter64: 0"},
                    {E ".1.8.3.3", "Counter32: 0"}, {E ".1.8.3.4", "Counter32: 0"},
                };
                std::vector<std::string> oids;
                for (const auto &w : want)
                    oids.push_back(w.oid);
                qxtest::SnmpGetResult got = qxtest::snmpget(p.dir.path(), p.f->snmp_port, oids);
                for (const auto &w : want)
                    checks.expect_eq(qxtest::snmp_value(got.output, w.oid), w.value, w.oid + "\n" + got.output);
            }
            auto rows = p.tcp(checks);
            checks.expect_eq(rows.size(), static_cast<size_t>(3 * k.triples), "deny packets");
            double first = -1, last = -1;
            for (size_t i = 0; i + 2 < rows.size(); i += 3) {
                const std::string at = "triple " + std::to_string(i / 3 + 1) + " ";
                checks.expect_eq(rows[i][2], std::string("0x0019"), at + "deny flags");
                checks.expect_eq(rows[i][3], std::string("1037"), at + "deny ack");
                checks.expect(qxtest::hex_bytes(rows[i][4]).find(deny) != std::string::npos, at + "deny page");
                checks.expect_eq(rows[i + 1][2], std::string("0x0014"), at + "client reset");
                checks.expect_eq(rows[i + 1][3], std::string("1037"), at + "client reset ack");
                checks.expect_eq(rows[i + 2][2], std::string("0x0014"), at + "server reset");
                for (size_t j = i; j < i + 3; j++)
                    checks.expect_eq(rows[j][0], std::string("02:00:00:00:00:d0"), at + "source MAC");
                last = atof(rows[i][5].c_str());
                if (first < 0)
                    first = last;
            }
            // Each deny leaves one decision after its frame, and a decision may take a while on a
            // busy machine, so single gaps can fall short of 200 ms; the four pauses between the five
            // frames still show in the span, which without them is a few milliseconds.
            if (k.spaced)
                checks.expect(last - first >= 0.6, "five replays over at least four pauses: " +
                                                       std::to_string(last - first) + " s");
            return p.finish(checks);
        });
        QXTEST_EXPECT_CHILD_PASSED(r);
    }
}

// A file read at the reader's defaults loses nothing at the worker ring: every denied flow of a
// long replay is answered and no frame is dropped, however slowly the worker goes. The policy
// denies the listed host only (address hosts allowed), so a frame dropped unseen shows as a
// missing deny.
TEST(CapturemoduleReplay, ALongFileIsAnsweredWholeAtTheDefaults)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    auto r = qxtest::run_in_netns(qxtest::kPcapfileLabSetup, [&] {
        qxtest::ChildChecks checks;
        qxtest::PRun p;
        if (!p.start(checks, qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "many_flows.pcap", "loop 1")),
                     {{"policylocallists", {"10|http://denied.test/|U|D|\\N|\\N|\\N"}}}))
            return checks.status();
        constexpr long long kFrames = 5400 * 12;
        checks.expect(p.wait_counter(kPackets, kFrames), "frames counted: " + std::to_string(p.counter(kPackets)));
        const std::string deny = p.f->deny("policyprocessor", 104, 0, "192.0.2.10", "http://denied.test/d");
        checks.expect(qxtest::wait_for_count(p.cap->path(), deny, 900), "900 deny pages on t0\n" + p.f->root.collect());
        checks.expect_eq(p.counter(E ".1.8.1.3"), 0ll, "no frame dropped at the worker ring");
        checks.expect_eq(p.counter(E ".1.8.2.1"), 0ll, "no request refused by the policy processor");
        checks.expect(!qxtest::file_contains(p.f->root.log("error"), "frames dropped at a full worker ring"),
                      "no ring-drop line");
        std::string err;
        checks.expect(p.cap->stop(&err), "capture stop: " + err);
        checks.expect_eq(qxtest::count_text(p.cap->path(), deny), size_t{900}, "each denied flow answered once");
        return p.finish(checks);
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// The heartbeat address answers ARP and full-sized echoes, untagged or on its VLAN only; a
// jumbo frame is counted whole.
TEST(CapturemoduleReplay, HeartbeatAnswersAndJumboCount)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    const std::string hb = "networkprocessor[np1]->npheartbeat_";
    const std::string heartbeat = "networkprocessor[np1]->policy_enabled 0\n" + hb + "device d0\n" + hb +
                                  "my_mac 02:00:00:00:00:99\n" + hb + "my_ip 192.0.2.99\n";
    struct Case {
        const char *what;
        std::string conf;
        std::vector<std::string> replies;  // "arp" / "echo", with the VLAN id or ""
        std::string vlan;
    } cases[] = {
        {"untagged", qxtest::pcapfile_conf(heartbeat, qxtest::pcapfile_module("cm1", "hb.pcap", "loop 1")), {"arp", "echo"}, ""},
        {"VLAN 10", qxtest::pcapfile_conf(heartbeat + hb + "vlan_id 10\n", qxtest::pcapfile_module("cm1", "hb.pcap", "loop 1")), {"arp"}, "10"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto r = qxtest::run_in_netns(qxtest::kPcapfileLabSetup, [&] {
            qxtest::ChildChecks checks;
            qxtest::PRun p;
            if (!p.start(checks, k.conf))
                return checks.status();
            checks.expect(p.wait_counter(kPackets, 4), "frames counted");
            // The last answer the worker gives; the frames after it come from the same worker.
            const std::string mac99("\x02\x00\x00\x00\x00\x99", 6);
            checks.expect(qxtest::wait_until([&] { return qxtest::count_text(p.cap->path(), mac99) >= 1; }),
                          "an answer from the heartbeat address");
            if (k.vlan.empty())
                checks.expect(qxtest::wait_for_text(p.f->root.log("message"),
                                                    "npheartbeat setup with device d0, mac 02:00:00:00:00:99, ip "
                                                    "192.0.2.99 and vlan -1\n"),
                              "setup line\n" + p.f->root.collect());
            std::string err;
            std::vector<std::vector<std::string>> rows;
            if (k.vlan.empty()) {
                // Wait for the echo reply: its data are the request's 56 bytes.
                std::string data;
                for (int i = 0; i < 56; i++)
                    data += static_cast<char>(i);
                checks.expect(qxtest::wait_until([&] { return qxtest::count_text(p.cap->path(), data) >= 1; }),
                              "echo reply");
            }
            checks.expect(p.cap->stop(&err), "capture stop: " + err);
            rows = p.cap->fields({"-Y", "arp || icmp"}, {"arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                                                        "arp.dst.proto_ipv4", "icmp.type", "icmp.ident", "ip.id",
                                                        "data.len", "vlan.id", "eth.src"});
            checks.expect_eq(rows.size(), k.replies.size(), "answers");
            for (size_t i = 0; i < rows.size() && i < k.replies.size(); i++) {
                const auto &row = rows[i];
                const std::string at = "answer " + std::to_string(i + 1) + " ";
                checks.expect_eq(row[8], k.vlan, at + "VLAN");
                checks.expect_eq(row[9], std::string("02:00:00:00:00:99"), at + "source");
                if (k.replies[i] == "arp") {
                    checks.expect_eq(row[0], std::string("2"), at + "ARP reply");
                    checks.expect_eq(row[1], std::string("02:00:00:00:00:99"), at + "sender MAC");
                    checks.expect_eq(row[2], std::string("192.0.2.99"), at + "sender IP");
                    checks.expect_eq(row[3], std::string("192.0.2.10"), at + "target IP");
                } else {
                    checks.expect_eq(row[4], std::string("0"), at + "echo reply");
                    checks.expect_eq(row[5], std::string("4660"), at + "identifier");
                    checks.expect_eq(row[6], std::string("0x0000"), at + "ip.id");
                    checks.expect_eq(row[7], std::string("56"), at + "data");
                }
            }
            return p.finish(checks);
        });
        QXTEST_EXPECT_CHILD_PASSED(r);
    }
    // A jumbo frame counts its whole length plus 24, though only 9000 bytes reach the ring.
    auto r = qxtest::run_in_netns(qxtest::kPcapfileLabSetup, [&] {
        qxtest::ChildChecks checks;
        qxtest::PRun p;
        if (!p.start(checks, qxtest::pcapfile_conf("", qxtest::pcapfile_module("cm1", "jumbo.pcap", "loop 1"))))
            return checks.status();
        checks.expect(p.wait_counter(kPackets, 1), "jumbo counted");
        checks.expect_eq(p.counter(E ".1.8.1.1"), 9124LL, "bytes");
        std::string err;
        checks.expect(p.cap->stop(&err), "capture stop: " + err);
        return p.finish(checks);
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

// Detection mode over the mixed capture: every report is a request of fixture F, logged in the
// capture's order; the denied HTTP flows get the deny page with its URL (their method is known),
// every other denied flow its two resets, and allowed flows nothing.
TEST(CapturemoduleReplay, DetectionModeDecidesTheMixedCapture)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    struct Row {
        int flow;
        std::string uri;
        bool denied = false;
        int port = 0;       // a denied flow's server port and payload length
        size_t length = 0;
        std::string ip = "192.0.2.10";
    };
    const std::vector<Row> table = {
        {1, "https://www.example.test"},
        {2, "ssl://www.example.test:8443/"},
        {3, "https://192.0.2.20", true, 443, 52},
        {4, "http://h.test/index.html"},
        {4, "http://h.test/b"},
        {5, "https://www.example.test:443"},
        {6, "http://192.0.2.20/a", true, 80, 37},
        {7, "dns://host.test/"},
        {7, "dns://host.test/"},
        {7, "dns://host.test/?a=1.2.3.4:3600", false, 0, 0, "192.0.2.20"},
        {8, "tango://192.0.2.20:5000/", true, 5000, 12},
        {10, "ssh://192.0.2.20:22/", true, 22, 23},
        {11, "bittorrent://192.0.2.20:6881/", true, 6881, 68},
        {12, "irc://192.0.2.20:6667/", true, 6667, 23},
        {13, "socks://192.0.2.20:1080/", true, 1080, 11},
        {15, "bittorrent://[2001:db8::20]:6881/", false, 0, 0, ""},
        {16, "http://192.0.2.20/x", true, 80, 37},
    };
    auto r = qxtest::run_in_netns(qxtest::kPcapfileLabSetup, [&] {
        qxtest::ChildChecks checks;
        qxtest::PRun p;
        const std::string conf = qxtest::pcapfile_conf(
            "networkprocessor[np1]->pde_enabled 1\nnetworkprocessor[np1]->threads 1\n",
            qxtest::pcapfile_module("cm1", "detect_mix.pcap", "loop 1"), "policyprocessor[pp1]->threads 1\n");
        if (!p.start(checks, conf, {}, qxtest::detect_options(p.dir, "")))
            return checks.status();
        const std::vector<Row> &rows = table;
        std::vector<qxtest::RequestRecord> records = qxtest::wait_records(p.f->root, rows.size());
        const std::string deny_a = p.f->deny("policyprocessor", 244, 0, "192.0.2.10", "http://192.0.2.20/a");
        const std::string deny_x = p.f->deny("policyprocessor", 244, 0, "192.0.2.10", "http://192.0.2.20/x");
        checks.expect(qxtest::wait_for_count(p.cap->path(), deny_x, 1), "the last deny page on t0\n" + p.f->root.collect());
        std::string err;
        checks.expect(p.cap->stop(&err), "capture stop: " + err);
        checks.expect(static_cast<bool>(p.f->stop()), "stop");
        records = qxtest::text_request_records(p.f->root);

        std::vector<qxtest::RequestRecord> expected, got;
        for (const Row &row : rows)
            expected.push_back({row.uri, row.ip, row.denied, row.denied ? "244" : "-"});
        for (qxtest::RequestRecord record : records) {
            if (record.uri.find("[2001:db8::") != std::string::npos)
                record = {record.uri, "", false, "-"};  // an IPv6 flow's URL only
            if (!record.denied)
                record.cats = "-";
            got.push_back(record);
        }
        checks.expect(got == expected, "records\n" + qxtest::describe_records(got) + "expected\n" +
                                           qxtest::describe_records(expected));

        // The packets out of d0, per flow: "<from port> <to port> <flags> <seq> <ack> <payload bytes>"
        // ("page" for a deny page's).
        const auto packets = p.cap->fields({"-Y", "tcp"}, {"tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.seq_raw",
                                                           "tcp.ack_raw", "tcp.len", "tcp.payload"});
        std::vector<std::string> sent, want;
        for (const auto &f : packets)
            if (f[0] != "41015" && f[1] != "41015")  // the IPv6 flow: its URL only
                    sent.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " +
                               (f[2] == "0x0019" ? "page" : f[5]));
        for (const Row &row : rows) {
            if (!row.denied)
                continue;
            const std::string client = std::to_string(41000 + row.flow), server = std::to_string(row.port);
            const std::string end = std::to_string(1000 + row.length);
            if (row.port == 80) {
                const std::string &page = row.flow == 6 ? deny_a : deny_x;
                bool found = false;
                for (const auto &f : packets)
                    found = found || (f[1] == client && qxtest::hex_bytes(f[6]).find(page) != std::string::npos);
                checks.expect(found, "deny page of flow " + client);
                want.push_back("80 " + client + " 0x0019 5000 " + end + " page");
            }
            want.push_back(server + " " + client + " 0x0014 5000 " + end + " 0");
            want.push_back(client + " " + server + " 0x0014 1000 5000 0");
        }
        std::string listing;
        for (const std::string &s : sent)
            listing += "  " + s + "\n";
        checks.expect(sent == want, "packets out of d0\n" + listing);
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace

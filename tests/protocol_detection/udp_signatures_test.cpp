// The shipped UDP signatures beyond the case corpus: payloads cut at every position, each in a
// heap buffer of its exact size (AddressSanitizer sees any read outside it), the stand-alone
// operations, repeat completions, the DNS text's limits, and what real clients send (dig against
// dnsmasq, datagrams that scapy builds) captured in a network namespace of the test, with
// tshark's reading of the same frames as the oracle.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dnsmasq.h"
#include "netns.h"
#include "pde_lockstep.h"
#include "pde_toys.h"
#include "qxtest.h"
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// A response for host.test with the given answer records (owner c0 0c each).
std::string response(int answers, const std::string &records)
{
    return bytes({0x12, 0x34, 0x81, 0x80, 0, 1, answers >> 8, answers & 0xff, 0, 0, 0, 0}) + "\x04host\x04test" +
           bytes({0, 0, 1, 0, 1}) + records;
}

std::string a_record(int a, int b, int c, int d, uint32_t ttl)
{
    return bytes({0xc0, 0x0c, 0, 1, 0, 1, int(ttl >> 24), int((ttl >> 16) & 0xff), int((ttl >> 8) & 0xff),
                  int(ttl & 0xff), 0, 4, a, b, c, d});
}

const std::string kResponse = response(1, a_record(1, 2, 3, 4, 3600));

const std::string kHello = std::string("\x0d") + std::string(8, '\x11') + "Q043\x01" + std::string(12, '\0') +
                           bytes({0xa0, 1, 0, 0}) + "CHLO" + bytes({3, 0, 0, 0}) + std::string("PAD\0\x04\0\0\0", 8) +
                           std::string("SNI\0\x0d\0\0\0", 8) + std::string("VER\0\x11\0\0\0", 8) + "----host.testQ043";

// One call on an exact-size heap copy, freed before the next call.
int call(pdetoy::Flow &f, const std::string &payload)
{
    char *copy = static_cast<char *>(malloc(payload.size() == 0 ? 1 : payload.size()));
    memcpy(copy, payload.data(), payload.size());
    const int r = pde_lockstep_execute(&pde_set_shipped, &f.s, 17, copy, static_cast<int>(payload.size()));
    free(copy);
    pdetoy::check_record(f.s);
    return r;
}

TEST(UdpSignatures, DnsResponseCutAnywhereKeepsItsCountAndReadsOnlyTheCurrentPayload)
{
    pdetoy::Rows rows;
    ASSERT_EQ(kResponse.size(), 43u);
    for (size_t k = 1; k < kResponse.size(); k++) {
        pdetoy::Flow f;
        const int first = call(f, kResponse.substr(0, k));
        const int second = first == QX_PDE_CONTINUE ? call(f, kResponse.substr(k)) : first;
        if (k > 26)
            continue;  // the answers lie in a later payload than the question: checked by the corpus
        EXPECT_EQ(second, QX_PDE_MATCH) << k;
        EXPECT_EQ(f.s.pde_id, QX_PDE_ID_DNS) << k;
        EXPECT_EQ(f.s.dns_an_count, 0) << k;
        // A name begun in the earlier payload is not collected; the answer is, from either count byte.
        const bool name_cut = k > 12 && k <= 22;
        EXPECT_EQ(pdetoy::text(f.s.dns_name), name_cut ? "&a=1.2.3.4:3600" : "host.test/?a=1.2.3.4:3600") << k;
    }
}

TEST(UdpSignatures, QuicHelloCutAnywhereKeepsItsCountAndCopiesOnlyAWholeValue)
{
    pdetoy::Rows rows;
    ASSERT_EQ(kHello.size(), 79u);
    for (size_t k = 1; k < kHello.size(); k++) {
        pdetoy::Flow f;
        const int first = call(f, kHello.substr(0, k));
        if (first != QX_PDE_MATCH || f.s.pde_id < 0) {
            EXPECT_EQ(call(f, kHello.substr(k)), QX_PDE_MATCH) << k;
        }
        EXPECT_EQ(f.s.pde_id, QX_PDE_ID_QUIC) << k;
        EXPECT_EQ(f.s.quic_tag_count, 3u) << k;
        // Up to the padding the table lies in the second payload; later cuts walk it in the first,
        // where the name is whole only from offset 75 on.
        const bool named = k <= 38 || k >= 75;
        EXPECT_STREQ(f.s.quic_server_name, named ? "host.test" : nullptr) << k;
    }
}

TEST(UdpSignatures, StandAloneOperationsTheirTransportAndTheResetsMemory)
{
    pdetoy::Rows rows;
    for (const char *name : {"dns_udp", "quic_udp", "sip_udp", "qq_udp", "wechat_udp", "whatsappvoice_udp"}) {
        const pde_sig_def *d = pde_lockstep_find(&pde_set_shipped, name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_NE(d->standalone, nullptr) << name;
    }
    pdetoy::Flow f;
    const pde before = f.s;
    EXPECT_EQ(pde_dns_udp_execute(&f.s, 6, 1, 2, kResponse.data(), static_cast<int>(kResponse.size())),
              QX_PDE_CONTINUE);
    EXPECT_EQ(memcmp(&before, &f.s, sizeof(pde)), 0);
    EXPECT_EQ(pde_dns_udp_execute(&f.s, 17, 1, 2, kResponse.data(), static_cast<int>(kResponse.size())),
              QX_PDE_MATCH);
    EXPECT_EQ(pdetoy::text(f.s.dns_name), "host.test/?a=1.2.3.4:3600");
    EXPECT_EQ(f.s.machine_state_udp_cs, 1);
    pde_reset(&f.s);
    EXPECT_EQ(f.s.pde_execute_fn, pde_dns_udp_execute);
}

// Kept state (no reset between): the second hello completes again without a second copy.
TEST(UdpSignatures, QuicRepeatCompletionKeepsTheFirstCopy)
{
    pdetoy::Rows rows;
    pdetoy::Flow f;
    const int len = static_cast<int>(kHello.size());
    EXPECT_EQ(pde_quic_udp_execute(&f.s, 17, 1, 2, kHello.data(), len), QX_PDE_MATCH);
    char *first = f.s.quic_server_name;
    ASSERT_STREQ(first, "host.test");
    EXPECT_EQ(pde_quic_udp_execute(&f.s, 17, 1, 2, kHello.data(), len), QX_PDE_MATCH);
    EXPECT_EQ(f.s.match_count, 2);
    EXPECT_EQ(f.s.quic_server_name, first);  // LeakSanitizer sees a lost copy
}

TEST(UdpSignatures, DnsTextStopsAtItsLimitsAndLaterShorterPiecesStillFit)
{
    pdetoy::Rows rows;
    std::string records;
    for (int i = 0; i < 120; i++)
        records += a_record(10, 20, 30, i, 4000000000u);
    pdetoy::Flow f;
    EXPECT_EQ(call(f, response(120, records)), QX_PDE_MATCH);
    EXPECT_EQ(f.s.pde_id, QX_PDE_ID_DNS);
    const std::string text = pdetoy::text(f.s.dns_name);
    EXPECT_EQ(f.s.dns_name.size, 1280);
    EXPECT_EQ(text.size(), 1277u);
    EXPECT_EQ(text.rfind("host.test/?a=10.20.30.0:4000000000&a=10.20.30.1:4000000000&", 0), 0u);
    // The items that no longer fit are left out whole; their one-character separators still go in.
    EXPECT_EQ(text.substr(text.size() - 2), "&&");
}

std::string last_of(const std::string &list)
{
    const size_t comma = list.rfind(',');
    return comma == std::string::npos ? list : list.substr(comma + 1);
}

// Runs body(checks, dir, capture) in a network namespace of its own, with its loopback captured.
template <typename Body>
void captured_in_namespace(Body body)
{
    QXTEST_EXPECT_CHILD_PASSED(qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        qxtest::TempDir dir;
        qxtest::WireCapture capture(dir.path());
        std::string error;
        if (capture.start(&error))
            body(checks, dir, capture);
        else
            checks.expect(false, error);
        return checks.status();
    }));
}

// A message through the union with the tracker's rows and DNS enabled, on an exact-size copy.
struct Answer {
    int r;
    int id;
    std::string dns;
    std::string quic;
};

Answer classify(const std::string &payload, bool tracker_rows)
{
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(tracker_rows && id != QX_PDE_ID_HTTP && id != QX_PDE_ID_DNS ? 1 : 0);
    pdetoy::Flow f;
    const int r = call(f, payload);
    return {r, f.s.pde_id, pdetoy::text(f.s.dns_name), f.s.quic_server_name ? f.s.quic_server_name : "-"};
}

TEST(UdpWire, DigThroughDnsmasqGivesTsharksNamesAddressesAndTimesToLive)
{
    pdetoy::Rows rows;
    captured_in_namespace([](qxtest::ChildChecks &checks, qxtest::TempDir &dir, qxtest::WireCapture &capture) {
        std::string error;
        // TTL 300: a.example.test A 192.0.2.1 and AAAA 2001:db8::1, c.example.test a CNAME of it.
        auto server = qxtest::start_dnsmasq(dir, {"--local-ttl=300", "--host-record=a.example.test,192.0.2.1,2001:db8::1",
                                                  "--cname=c.example.test,a.example.test"});
        checks.expect(server != nullptr, "dnsmasq answers");
        for (const char *query : {"a.example.test A", "a.example.test AAAA", "c.example.test A", "a.example.test MX"})
            checks.expect(qxtest::run_shell(std::string("dig +tries=1 @127.0.0.1 ") + query, dir.path()), query);
        checks.expect(capture.stop(&error), error);
        const auto messages = capture.fields({"-Y", "dns"}, {"udp.payload", "dns.flags.response", "dns.qry.name",
                                                             "dns.qry.type", "dns.a", "dns.aaaa", "dns.resp.ttl"});
        checks.expect(messages.size() >= 8, "messages captured");
        int resets = 0, answers = 0;
        for (const auto &m : messages) {
            const Answer got = classify(qxtest::hex_bytes(m[0]), true);
            if (m[3] != "1" && m[3] != "28") {
                checks.expect_eq(got.r, QX_PDE_RESET, m[2] + " type " + m[3]);
                resets++;
                continue;
            }
            std::string expected = m[2] + "/";
            const bool response = m[1] == "1" || m[1] == "True";
            if (response && !m[4].empty())
                expected += "?a=" + m[4] + ":" + last_of(m[6]);
            if (response && !m[5].empty())
                expected += "?a=[" + m[5] + "]:" + last_of(m[6]);
            checks.expect_eq(got.r, QX_PDE_MATCH, expected);
            checks.expect_eq(got.id, QX_PDE_ID_DNS, expected);
            checks.expect_eq(got.dns, expected, "DNS text");
            answers += response;
        }
        checks.expect_eq(resets, 2, "the MX query and its answer reset");
        checks.expect_eq(answers, 3, "A, AAAA and CNAME-then-A answers");
    });
}

// Builds a client hello (flags 09), an INVITE, a REGISTER and an OPTIONS and sends each from a UDP
// socket to a port of its own on 127.0.0.1, where a socket listens; prints "<kind> <port>" lines.
const char kSender[] = R"PY(
import socket, struct
from scapy.all import Raw
entries = [(b'PAD\0', 4), (b'SNI\0', 13), (b'VER\0', 17)]
hello = (b'\x09' + b'\x11' * 8 + b'Q043' + b'\x01' + b'\x00' * 12 + b'\xa0\x01\x00\x00' + b'CHLO' +
         struct.pack('<HH', len(entries), 0) + b''.join(t + struct.pack('<I', e) for t, e in entries) +
         b'----host.testQ043')
def request(method):
    return ('%s sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n'
            'From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: 1@127.0.0.1\r\n'
            'CSeq: 1 %s\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n' % (method, method)).encode()
listeners = []
for kind, payload in (('quic', hello), ('INVITE', request('INVITE')), ('REGISTER', request('REGISTER')),
                      ('OPTIONS', request('OPTIONS'))):
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(('127.0.0.1', 0))
    listeners.append(peer)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port = peer.getsockname()[1]
    sender.sendto(bytes(Raw(load=payload)), ('127.0.0.1', port))
    peer.recv(65535)
    print(kind, port, flush=True)
)PY";

TEST(UdpWire, ScapyHelloAndSipRequestsGiveTsharksServerNameAndMethods)
{
    pdetoy::Rows rows;
    captured_in_namespace([](qxtest::ChildChecks &checks, qxtest::TempDir &dir, qxtest::WireCapture &capture) {
        std::string error;
        const std::string script = dir.path() + "/send.py";
        std::ofstream(script) << kSender;
        int status = 0;
        const std::string out = pdetoy::command_output("/usr/bin/python3 " + script, &status);
        checks.expect_eq(status, 0, "the sender: " + out);
        checks.expect(capture.stop(&error), error);
        std::map<std::string, std::string> port;  // kind -> port
        std::istringstream lines(out);
        for (std::string kind, p; lines >> kind >> p;)
            port[kind] = p;
        checks.expect_eq(port.size(), 4u, "ports");
        const auto quic = capture.fields({"-d", "udp.port==" + port["quic"] + ",gquic", "-Y", "udp.dstport==" + port["quic"]},
                                         {"udp.payload", "gquic.tag.sni"});
        checks.expect_eq(quic.size(), 1u, "one hello");
        for (const auto &m : quic) {
            const Answer got = classify(qxtest::hex_bytes(m[0]), false);
            checks.expect_eq(got.id, QX_PDE_ID_QUIC, "hello");
            checks.expect_eq(got.quic, m[1], "server name");
            checks.expect_eq(got.quic, std::string("host.test"), "server name");
        }
        for (const char *method : {"INVITE", "REGISTER", "OPTIONS"}) {
            const auto sip = capture.fields({"-Y", "udp.dstport==" + port[method]}, {"udp.payload", "sip.Method"});
            checks.expect_eq(sip.size(), 1u, method);
            for (const auto &m : sip) {
                checks.expect_eq(m[1], std::string(method), "tshark's method");
                const Answer got = classify(qxtest::hex_bytes(m[0]), false);
                const bool recognised = std::string(method) != "OPTIONS";
                checks.expect_eq(got.r, recognised ? QX_PDE_MATCH : QX_PDE_UNKNOWN, method);
                checks.expect_eq(got.id, recognised ? QX_PDE_ID_SIP : -1, method);
            }
        }
    });
}

}  // namespace

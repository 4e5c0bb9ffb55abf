// The flow tracker in detection mode over the real UDP union (the lock-step drivers and the
// shipped signatures): what a DNS message, a QUIC client hello and SIP requests are reported as,
// and what is reset or ignored instead; and the same for what real clients send (dig against
// dnsmasq, datagrams that scapy builds), captured in a network namespace of the test, with
// tshark's reading of the same frames as the oracle.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "dnsmasq.h"
#include "netns.h"
#include "pde.h"
#include "pde_toys.h"
#include "qxtest.h"
#include "tracker.h"
#include "tracker_frames.h"
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

using namespace trackertest;

// A DNS question for host.test with the given record type. The length 24 is passed because the
// bytes hold zeros, at which a plain C string would end. The type fills a single byte, so it must
// stay below 256; the tests use 1, 15 and 28.
std::string question(int type)
{
    return std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04host\x04test\x00\x00", 24) +
           static_cast<char>(type) + std::string("\x00\x01", 2);
}

const std::string kResponse = std::string("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x04host\x04test\x00"
                                          "\x00\x01\x00\x01\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x01\x02"
                                          "\x03\x04",
                                          43);

// Each tag is followed by the offset at which its value ends, counted from the start of the
// values. PAD ends at 4 (the dashes), SNI at 13 (host.test, nine bytes) and VER at 17 (Q043). A
// name of another length needs both later offsets changed.
const std::string kHello = std::string("\x09") + std::string(8, '\x11') + "Q043\x01" + std::string(12, '\0') +
                           std::string("\xa0\x01\x00\x00", 4) + "CHLO" + std::string("\x03\x00\x00\x00", 4) +
                           std::string("PAD\0\x04\0\0\0", 8) + std::string("SNI\0\x0d\0\0\0", 8) +
                           std::string("VER\0\x11\0\0\0", 8) + "----host.testQ043";

// The method stands in the request line and again in CSeq, and the two have to agree in a SIP
// request.
std::string request(const std::string &method)
{
    return method + " sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nCSeq: 1 " + method +
           "\r\nContent-Length: 0\r\n\r\n";
}

// A detection-mode tracker with the rows that patterns of DNS, QUIC and SIP enable.
TrackerPtr udp_tracker()
{
    TrackerPtr t = make_tracker(TRACKER_USE_PDE);
    for (const char *name : {"dns.misc", "quic.misc", "sip.voip"})
        flow_tracker_pde_enable(t.get(), name);
    return t;
}

// GoogleTest builds a new fixture object for each test, so rows_ is created before the test's body
// and destroyed after it. The tests need this because udp_tracker and classify switch detection
// rows.
class TrackerUdp : public ::testing::Test {
private:
    qxtest::PdeRowsKept rows_;
};

TEST_F(TrackerUdp, SignaturesReportTheirRowsAndTextsAndTheRestIsResetOrIgnored)
{
    // An empty name and url stand for no report. A reset and an ignored message look alike here,
    // since both come back as TRACKER_ALLOW.
    struct Case {
        const char *what;
        std::string payload;
        uint16_t port;
        flow_tracker_result result;
        std::string name;
        std::string url;
    } cases[] = {
        {"DNS response", kResponse, 53, TRACKER_POLICY, "dns.misc", "dns://host.test/?a=1.2.3.4:3600"},
        {"DNS query", question(1), 53, TRACKER_POLICY, "dns.misc", "dns://host.test/"},
        {"MX query: reset", question(15), 53, TRACKER_ALLOW, "", ""},
        {"QUIC hello", kHello, 443, TRACKER_POLICY, "quic.misc", "quic://host.test"},
        {"INVITE", request("INVITE"), 5060, TRACKER_POLICY, "sip.voip", "sip://192.0.2.7:5060/"},
        {"REGISTER", request("REGISTER"), 5062, TRACKER_POLICY, "sip.voip", "sip://192.0.2.7:5062/"},
        {"OPTIONS: ignored", request("OPTIONS"), 5060, TRACKER_ALLOW, "", ""},
    };
    for (const Case &c : cases) {
        // The three DNS cases use the same addresses and port, so in one tracker they would be a
        // single flow and influence each other.
        TrackerPtr t = udp_tracker();
        ASSERT_TRUE(t);
        const Conn conn{.sport = c.port};
        const Answer a = feed(t.get(), conn.cu(fr::bytes(c.payload)));
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.name, c.name) << c.what;
        EXPECT_EQ(a.url, c.url) << c.what;
        EXPECT_EQ(a.has_url, !c.url.empty()) << c.what;
    }
}

// A reset starts the flow's detection over: the next message of the flow is read from its first
// byte and reported.
TEST_F(TrackerUdp, AResetFlowIsDetectedAgainOnItsNextMessage)
{
    TrackerPtr t = udp_tracker();
    ASSERT_TRUE(t);
    const Conn conn{.sport = 53};
    // Type 15 (MX) is the reset; type 28 (AAAA) then follows on the same flow and has to be
    // reported.
    EXPECT_FALSE(feed(t.get(), conn.cu(fr::bytes(question(15)))).has_url);
    EXPECT_EQ(feed(t.get(), conn.cu(fr::bytes(question(28)))).url, "dns://host.test/");
}

// tshark joins the values of a repeated field with commas. An answer of a CNAME and its A record
// gives "300,300", and the last value belongs to the address. A list without a comma is returned
// whole.
std::string last_of(const std::string &list)
{
    const size_t comma = list.rfind(',');
    return comma == std::string::npos ? list : list.substr(comma + 1);
}

// Runs body(checks, dir, capture) in a network namespace of its own, with its loopback captured.
template <typename Body>
void captured_in_namespace(Body body)
{
    // The body runs only if the capture went live; otherwise the reason becomes a failed check.
    // The body has to stop the capture itself before it reads fields from it. The checks are made
    // in the child, and its status carries them back to the test.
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

// A message through the UDP union, on an exact-size copy: with the tracker's rows and DNS
// enabled, or with every row.
struct Detection {
    // The result and row of one call. In the two texts "-" means that none was extracted, which
    // keeps that apart from an empty one.
    int r;
    int id;
    std::string dns;
    std::string quic;
};

// Asks the union directly, without a tracker, so a wrong report can be traced to detection or to
// the tracker's handling of it.
Detection classify(const std::string &payload, bool tracker_rows)
{
    // With tracker_rows set, all rows but HTTP and DNS are disabled; without it, every row is
    // enabled. The flags are global and keep these values after the return.
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(tracker_rows && id != QX_PDE_ID_HTTP && id != QX_PDE_ID_DNS ? 1 : 0);
    struct pde s;
    pde_reset_fresh(&s);
    // With no spare bytes behind the payload, a read past its end leaves the allocation, where a
    // memory checker can see it. An empty payload still gets one byte.
    std::unique_ptr<char[]> exact(new char[payload.size() + (payload.empty() ? 1 : 0)]);
    memcpy(exact.get(), payload.data(), payload.size());
    // 17 is the IP protocol number of UDP.
    const int r = pde_udp_execute(&s, 17, 1, 2, exact.get(), static_cast<int>(payload.size()));
    // The texts are copied into strings before pde_reset, so the returned value does not depend on
    // the state.
    Detection d{r, s.pde_id, s.dns_name.chars ? std::string(s.dns_name.chars, s.dns_name.index) : "-",
                s.quic_server_name ? s.quic_server_name : "-"};
    pde_reset(&s);
    return d;
}

// The captured datagram as a frame from its source port to its destination port on 127.0.0.1.
Answer replay(qx_flow_tracker *t, const std::string &payload, const std::string &sport, const std::string &dport)
{
    // Both ends have the same address, so the ports alone tell the directions apart: an answer
    // comes in with its query's two ports swapped.
    Conn conn{.client = "127.0.0.1", .server = "127.0.0.1"};
    conn.cport = static_cast<uint16_t>(atoi(sport.c_str()));
    conn.sport = static_cast<uint16_t>(atoi(dport.c_str()));
    return feed(t, conn.cu(fr::bytes(payload)));
}

TEST_F(TrackerUdp, DigThroughDnsmasqGivesTsharksNamesAddressesAndTimesToLive)
{
    captured_in_namespace([](qxtest::ChildChecks &checks, qxtest::TempDir &dir, qxtest::WireCapture &capture) {
        std::string error;
        // TTL 300: a.example.test A 192.0.2.1 and AAAA 2001:db8::1, c.example.test a CNAME of it.
        auto server = qxtest::start_dnsmasq(dir, {"--local-ttl=300", "--host-record=a.example.test,192.0.2.1,2001:db8::1",
                                                  "--cname=c.example.test,a.example.test"});
        checks.expect(server != nullptr, "dnsmasq answers");
        // Each dig runs to its end before the next one starts, so the messages reach the capture
        // query by query.
        for (const char *query : {"a.example.test A", "a.example.test AAAA", "c.example.test A", "a.example.test MX"})
            checks.expect(qxtest::run_shell(std::string("dig +tries=1 @127.0.0.1 ") + query, dir.path()), query);
        checks.expect(capture.stop(&error), error);
        const auto messages = capture.fields({"-Y", "dns"}, {"udp.payload", "dns.flags.response", "dns.qry.name",
                                                             "dns.qry.type", "dns.a", "dns.aaaa", "dns.resp.ttl",
                                                             "udp.srcport", "udp.dstport"});
        // Four queries with an answer each make at least eight messages.
        checks.expect(messages.size() >= 8, "messages captured");
        int resets = 0, answers = 0;
        // The captured messages in order through one tracker: the query and its answer share a flow.
        TrackerPtr t = udp_tracker();
        for (const auto &m : messages) {
            const std::string payload = qxtest::hex_bytes(m[0]);
            const Answer reported = replay(t.get(), payload, m[7], m[8]);
            // The same bytes are also classified on a fresh state, so this result owes nothing to
            // earlier messages of the flow.
            const Detection got = classify(payload, true);
            // Anything but A (1) and AAAA (28) must be reset. The answer repeats the question's
            // type, so the MX query and its answer both come through here.
            if (m[3] != "1" && m[3] != "28") {
                checks.expect_eq(got.r, QX_PDE_RESET, m[2] + " type " + m[3]);
                checks.expect(!reported.has_url, "a reset is not reported");
                resets++;
                continue;
            }
            std::string expected = m[2] + "/";
            // tshark may print a set flag as 1 or as True, so both are accepted.
            const bool response = m[1] == "1" || m[1] == "True";
            if (response && !m[4].empty())
                expected += "?a=" + m[4] + ":" + last_of(m[6]);
            // An IPv6 address is put in brackets, which keeps its colons apart from the one before
            // the time to live: "?a=[2001:db8::1]:300".
            if (response && !m[5].empty())
                expected += "?a=[" + m[5] + "]:" + last_of(m[6]);
            checks.expect_eq(got.r, QX_PDE_MATCH, expected);
            checks.expect_eq(got.id, QX_PDE_ID_DNS, expected);
            checks.expect_eq(got.dns, expected, "DNS text");
            checks.expect_eq(reported.name, std::string("dns.misc"), expected);
            checks.expect_eq(reported.url, "dns://" + expected, "the tracker's URL");
            // Adds 1 for a response and 0 for a query.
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

TEST_F(TrackerUdp, ScapyHelloAndSipRequestsGiveTsharksServerNameAndMethods)
{
    captured_in_namespace([](qxtest::ChildChecks &checks, qxtest::TempDir &dir, qxtest::WireCapture &capture) {
        std::string error;
        const std::string script = dir.path() + "/send.py";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before Python opens it.
        std::ofstream(script) << kSender;
        int status = 0;
        const std::string out = pdetoy::command_output("/usr/bin/python3 " + script, &status);
        checks.expect_eq(status, 0, "the sender: " + out);
        checks.expect(capture.stop(&error), error);
        std::map<std::string, std::string> port;  // kind -> port
        std::istringstream lines(out);
        // Reads word pairs: a line "quic 40001" sets port["quic"] to "40001". Reading stops at the
        // first incomplete pair.
        for (std::string kind, p; lines >> kind >> p;)
            port[kind] = p;
        // Checked before the lookups below, because operator[] adds an empty entry for a kind that
        // is missing and would change the size.
        checks.expect_eq(port.size(), 4u, "ports");
        // The port is picked by the system, so tshark cannot tell the protocol from it and is told
        // to decode it as gquic. The filter on the destination port leaves out all other traffic.
        const auto quic = capture.fields({"-d", "udp.port==" + port["quic"] + ",gquic", "-Y", "udp.dstport==" + port["quic"]},
                                         {"udp.payload", "gquic.tag.sni", "udp.srcport"});
        checks.expect_eq(quic.size(), 1u, "one hello");
        // A failed count does not end the test, so the loop also covers an empty result, where
        // reading a first row would be invalid.
        for (const auto &m : quic) {
            // Every row is enabled here, so the hello has to be told apart from all the other
            // signatures too.
            const Detection got = classify(qxtest::hex_bytes(m[0]), false);
            checks.expect_eq(got.id, QX_PDE_ID_QUIC, "hello");
            checks.expect_eq(got.quic, m[1], "server name");
            checks.expect_eq(got.quic, std::string("host.test"), "server name");
            TrackerPtr t = udp_tracker();
            const Answer reported = replay(t.get(), qxtest::hex_bytes(m[0]), m[2], port["quic"]);
            checks.expect_eq(reported.name, std::string("quic.misc"), "the tracker's row");
            checks.expect_eq(reported.url, std::string("quic://host.test"), "the tracker's URL");
        }
        for (const char *method : {"INVITE", "REGISTER", "OPTIONS"}) {
            const auto sip = capture.fields({"-Y", "udp.dstport==" + port[method]}, {"udp.payload", "sip.Method", "udp.srcport"});
            checks.expect_eq(sip.size(), 1u, method);
            for (const auto &m : sip) {
                checks.expect_eq(m[1], std::string(method), "tshark's method");
                const Detection got = classify(qxtest::hex_bytes(m[0]), false);
                // OPTIONS is the counterexample: no row may match, so the result is unknown, the
                // row is -1 and the tracker reports no URL.
                const bool recognised = std::string(method) != "OPTIONS";
                checks.expect_eq(got.r, recognised ? QX_PDE_MATCH : QX_PDE_UNKNOWN, method);
                checks.expect_eq(got.id, recognised ? QX_PDE_ID_SIP : -1, method);
                TrackerPtr t = udp_tracker();
                const Answer reported = replay(t.get(), qxtest::hex_bytes(m[0]), m[2], port[method]);
                checks.expect_eq(reported.has_url, recognised, method);
                checks.expect_eq(reported.url, recognised ? "sip://127.0.0.1:" + port[method] + "/" : "", method);
            }
        }
    });
}

}  // namespace

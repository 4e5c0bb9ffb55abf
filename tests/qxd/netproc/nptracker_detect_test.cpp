// A worker's tracker in detection mode (fixture T: P_D's names, E_D's rows) on the mixed capture
// of every report form, on Host texts that are not a host, on a flow kept alive to the packet
// limit, and on rows switched by the creation and loading of other trackers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "patterns.h"
#include "pde.h"
#include "tracker_replay.h"

namespace {

using namespace trackertest;
using fr::kAck;
using fr::kPsh;
using qxtest::DetectTracker;

// The client port of a detect_mix.pcap frame, either way: 41000 + the flow's number.
int flow_of(const Bytes &frame)
{
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const size_t transport = type == 0x86dd ? 14 + 40 : 14 + (frame[14] & 0x0f) * 4u;
    const int sport = frame[transport] << 8 | frame[transport + 1];
    const int dport = frame[transport + 2] << 8 | frame[transport + 3];
    return (sport > 41000 ? sport : dport) - 41000;
}

// Bytes behind the transport header.
size_t payload_of(const Bytes &frame)
{
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const size_t ip = type == 0x86dd ? 40 : (frame[14] & 0x0f) * 4u;
    const size_t transport = 14 + ip;
    const uint8_t proto = type == 0x86dd ? frame[14 + 6] : frame[14 + 9];
    const size_t header = proto == 17 ? 8 : (frame[transport + 12] >> 4) * 4u;
    return frame.size() - transport - header;
}

// One payload of a flow of the capture and its report; an empty url for none.
struct Expected {
    int flow;
    int payload;  // from 1, in the flow's order (both directions)
    std::string name, url;
    int method;
};

// The report table of detect_mix.pcap, in file order.
const std::vector<Expected> kMix = {
    {1, 1, "https", "https://www.example.test", 0},
    {2, 1, "ssl.misc", "ssl://www.example.test:8443/", 0},
    {3, 1, "https", "https://192.0.2.20", 0},
    {4, 1, "http", "http://h.test/index.html", HTTP_GET},
    {4, 3, "http", "http://h.test/b", HTTP_GET},
    {5, 1, "http", "https://www.example.test:443", HTTP_CONNECT},
    {6, 1, "http", "http://192.0.2.20/a", HTTP_GET},
    {7, 1, "dns.misc", "dns://host.test/", 0},
    {7, 3, "dns.misc", "dns://host.test/", 0},
    {7, 4, "dns.misc", "dns://host.test/?a=1.2.3.4:3600", 0},
    {8, 1, "tango.im", "tango://192.0.2.20:5000/", 0},
    {10, 1, "ssh.misc", "ssh://192.0.2.20:22/", 0},
    {11, 1, "bittorrent.p2p", "bittorrent://192.0.2.20:6881/", 0},
    {12, 1, "irc.im", "irc://192.0.2.20:6667/", 0},
    {13, 1, "socks.misc", "socks://192.0.2.20:1080/", 0},
    {14, 0, "", "", 0},  // no report at all: r=1 without an id, then ignored
    {15, 1, "bittorrent.p2p", "bittorrent://[2001:db8::20]:6881/", 0},
    {16, 1, "http", "http://192.0.2.20/x", HTTP_GET},
};

TEST(NpTrackerDetect, TheMixedCaptureGetsTheReportTable)
{
    std::string error;
    const std::vector<Bytes> frames = qxtest::read_frames(qxtest::frames::pcap_path("detect_mix.pcap"), &error);
    ASSERT_FALSE(frames.empty()) << error;
    DetectTracker t;
    ASSERT_EQ(t.start(), "");
    std::vector<std::string> reported, expected;
    for (const Expected &e : kMix)
        if (!e.url.empty())
            expected.push_back(std::to_string(e.flow) + "." + std::to_string(e.payload) + " " + e.name + " " + e.url +
                               " " + std::to_string(e.method));
    int payloads[17] = {};
    for (size_t n = 0; n < frames.size(); ++n) {
        const int flow = flow_of(frames[n]);
        ASSERT_TRUE(flow >= 1 && flow <= 16) << "frame " << n + 1;
        const int payload = payload_of(frames[n]) > 0 ? ++payloads[flow] : 0;
        const Answer a = t.replay(frames[n]);
        const std::string at = std::to_string(flow) + "." + std::to_string(payload);
        if (a.result == TRACKER_POLICY)
            reported.push_back(at + " " + a.name + " " + a.url + " " + std::to_string(a.method));
        else
            EXPECT_EQ(a.result, TRACKER_ALLOW) << "frame " << n + 1;
    }
    EXPECT_EQ(reported, expected);
}

// A Host text that is not a host never reaches the URL: the address stands in, as without one.
TEST(NpTrackerDetect, HostTextsThatAreNotAHostGiveTheAddress)
{
    const struct {
        std::string line;
        std::string url;
        bool v6 = false;
    } cases[] = {
        {"", "http://192.0.2.20/x"},
        {"Host: h.test", "http://h.test/x"},
        {"Host:\r\nAccept: y", "http://192.0.2.20/x"},
        {"Host: \t", "http://192.0.2.20/x"},
        {"Host:\tblocked.test", "http://blocked.test/x"},
        {"Host: h.test \t", "http://h.test/x"},
        {"Host: a b", "http://a%20b/x"},
        {"Host:\r\nHost: h", "http://h/x"},
        {"", "http://[2001:db8::20]/x", true},
    };
    DetectTracker t;
    ASSERT_EQ(t.start(), "");
    uint16_t port = 42000;
    for (const auto &c : cases) {
        Conn conn{.client = c.v6 ? "2001:db8::10" : "192.0.2.10", .server = c.v6 ? "2001:db8::20" : "192.0.2.20",
                  .cport = port++, .v6 = c.v6};
        const std::string request = "GET /x HTTP/1.1\r\n" + (c.line.empty() ? "" : c.line + "\r\n") + "\r\n";
        const Answer a = t.replay(conn.c(kPsh | kAck, request));
        EXPECT_EQ(a.result, TRACKER_POLICY) << c.line;
        EXPECT_EQ(a.name, "http") << c.line;
        EXPECT_EQ(a.url, c.url) << c.line;
        EXPECT_EQ(a.method, HTTP_GET) << c.line;
    }
}

// A flow eDonkey keeps alive is examined up to the packet limit: its key on payload 17 is
// reported, on payload 18 it is past the limit and the flow is ignored.
TEST(NpTrackerDetect, AKeptAliveFlowIsExaminedUpToThePacketLimit)
{
    const std::string key("\x03\x01\x0f\x36\x12\xe3", 6);
    for (const int at : {17, 18}) {
        SCOPED_TRACE(at);
        DetectTracker t;
        ASSERT_EQ(t.start(), "");
        const Conn conn{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 43000, .sport = 4662};
        std::vector<Answer> answers;
        answers.push_back(t.replay(conn.c(kPsh | kAck, "\xe3" + std::string(99, 'x'))));
        for (int n = 2; n < at; ++n)
            answers.push_back(t.replay(conn.c(kPsh | kAck, std::string(100, 'x'))));
        answers.push_back(t.replay(conn.c(kPsh | kAck, key)));
        for (size_t n = 0; n + 1 < answers.size(); ++n)
            EXPECT_EQ(answers[n].result, TRACKER_ALLOW) << "payload " << n + 1;
        if (at == 17) {
            EXPECT_EQ(answers.back().result, TRACKER_POLICY);
            EXPECT_EQ(answers.back().name, "edonkey.p2p");
            EXPECT_EQ(answers.back().url, "edonkey://192.0.2.20:4662/");
        } else {
            EXPECT_EQ(answers.back().result, TRACKER_ALLOW);
            EXPECT_NE(status_of(t.wrapper()->tracker, conn.c(kAck)) & QX_IGNORED_BIT, 0) << "flow ignored";
        }
    }
}

// Rows are process-wide: creating a tracker switches them off for every tracker until a load
// switches them on again, and no load switches a row off.
TEST(NpTrackerDetect, CreatingATrackerSwitchesRowsOffAndOnlyLoadingOnAgain)
{
    DetectTracker a;
    ASSERT_EQ(a.start(), "");
    const Conn first{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 44000, .sport = 6667};
    EXPECT_EQ(a.replay(first.c(kPsh | kAck, "NICK a\r\n")).result, TRACKER_ALLOW);
    qxtest::WrapperPtr b(nptracker_init(8192, 1024, 4096, TRACKER_USE_PDE));
    ASSERT_TRUE(b);
    const Answer user = a.replay(first.c(kPsh | kAck, "USER a 0 * :a\r\n"));
    EXPECT_EQ(user.result, TRACKER_ALLOW);
    EXPECT_FALSE(user.has_url);
    EXPECT_NE(status_of(a.wrapper()->tracker, first.c(kAck)) & QX_IGNORED_BIT, 0) << "flow ignored";

    ASSERT_EQ(nptracker_nppatterns_load(a.policy().policy(), b.get()), 0);
    const Conn second{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 44001, .sport = 6667};
    const Answer irc = a.replay(second.c(kPsh | kAck, "NICK a\r\nUSER a 0 * :a\r\n"));
    EXPECT_EQ(irc.result, TRACKER_POLICY);
    EXPECT_EQ(irc.name, "irc.im");
    EXPECT_EQ(irc.url, "irc://192.0.2.20:6667/");

    a.policy().load(qxtest::json_rows(qxtest::rows_without(qxtest::kDetectRows, "ssh.misc")));
    ASSERT_EQ(nptracker_nppatterns_load(a.policy().policy(), a.wrapper()), 0);
    const Conn ssh{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 44002, .sport = 22};
    const Answer banner = a.replay(ssh.c(kPsh | kAck, "SSH-2.0-OpenSSH_9.2p1\r\n"));
    EXPECT_EQ(banner.result, TRACKER_POLICY);
    EXPECT_EQ(banner.url, "ssh://192.0.2.20:22/");
}

// A request line in the middle of another protocol's bytes is that protocol's: the GET a SOCKS
// client tunnels after its request and the grant is not gathered and reported as a request,
// while the same GET as a flow's first bytes is.
TEST(NpTrackerDetect, ARequestInsideATunnelIsNotTakenForTheFlowsOwn)
{
    DetectTracker t;
    ASSERT_EQ(t.start(), "");
    const std::string get = "GET / HTTP/1.1\r\nHost: 192.0.2.131\r\n\r\n";
    const Conn tunnel{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 45000, .sport = 1080};
    EXPECT_EQ(t.replay(tunnel.c(fr::kSyn)).result, TRACKER_ALLOW);
    EXPECT_FALSE(t.replay(tunnel.c(kPsh | kAck, std::string("\x04\x01\x00\x50\xc0\x00\x02\x83\x00", 9))).has_url);
    EXPECT_FALSE(t.replay(tunnel.s(kPsh | kAck, std::string("\x00\x5a\x00\x50\xc0\x00\x02\x83", 8))).has_url);
    const Answer tunnelled = t.replay(tunnel.c(kPsh | kAck, get));
    EXPECT_NE(tunnelled.result, TRACKER_POLICY);
    EXPECT_FALSE(tunnelled.has_url) << tunnelled.url;

    const Conn direct{.client = "192.0.2.10", .server = "192.0.2.20", .cport = 45001, .sport = 1080};
    EXPECT_EQ(t.replay(direct.c(fr::kSyn)).result, TRACKER_ALLOW);
    const Answer own = t.replay(direct.c(kPsh | kAck, get));
    EXPECT_EQ(own.result, TRACKER_POLICY);
    EXPECT_EQ(own.url, "http://192.0.2.131/");
}

}  // namespace

// Gateways against the real qxd: websense (TCP and datagrams), IFP and xroads listeners, group g1
// with policy p1 from the fake administration server, deny page 1 answered as a 302 to
// deny_page_http. Exact reply bytes, messages back to back and in pieces, bad frames refused.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_bytes.h"
#include "gateway_daemon.h"
#include "netns.h"
#include "process.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

using namespace gateway_test;
using qxtest::kEventWait;

// It is 19 bytes long (0x13), and the frames below carry that number in hand-written length
// fields. Another URL would mean changing those fields, the total lengths and the encoded url=
// value in D.
const std::string kUrl = "http://example.com/";
// An xroads request is five fields with single spaces between them: URL, client address, user, a
// flags digit and a master account. The flags digit decides what a denied request gets back.
const std::string kX1 = "http://example.com/ 10.0.0.1 alice 2 master1\n";
// Stops right before the URL, so it matches a warning for any URL. Tests append the URL and " in
// group ..." to pin down a single one.
const std::string kDenyLoop = "WARNING: Hit policy_process_deny_loop_max of 0 while processing request for url ";

Bytes w1()
{
    // 28 header bytes plus the 19 of the URL make 47, the 00 2f in front. Byte 5 is the type (0x81
    // = 129), bytes 16-19 the client, 20-23 the destination, and the URL length ends at byte 27.
    // Tests patch these offsets directly, so the layout must not shift.
    return cat({hex("00 2f 00 00 01 81 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 00 00 13"),
                text(kUrl)});
}

Bytes f1()
{
    // Bytes 14-15 give the URL length including its closing zero (19 + 1 = 0x14) and bytes 16-17
    // the length of a user field, here none. The whole frame is 18 + 20 = 38 bytes.
    return cat({hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00 00 14 00 00"), text(kUrl), hex("00")});
}

// The deny page URL as the daemon should fill it in. The protocol is the listener's name, and a
// request without a user shows as %2d, an encoded hyphen. The user address comes from the request,
// the connection address from the socket's peer.
std::string D(const std::string &protocol, const std::string &user = "%2d", const std::string &ip = "10.0.0.1",
              const std::string &connection = "127.0.0.1")
{
    return "http://deny.test/block?dpid=1&dpruleid=1&cat=101&ttl=0&groupname=g1&policyname=p1&username=" + user +
           "&userip=" + ip + "&connectionip=" + connection + "&qxphostname=qxtest&protocol=" + protocol +
           "&dplanguage=-&url=http%3a%2f%2fexample%2ecom%2f";
}

// Websense denials carry this whole response instead of the bare URL. The text around the URL adds
// 53 bytes: for "websense" the URL has 217, so the page has 270.
std::string C(const std::string &protocol, const std::string &user = "%2d", const std::string &ip = "10.0.0.1")
{
    return "HTTP/1.1 302 Found\r\nLocation: " + D(protocol, user, ip) + "\r\nContent-Length: 0\r\n\r\n";
}

// The allow reply of W1: its length 20, its bytes 2-11, eight zero bytes.
Bytes w1_allow()
{
    Bytes w = w1();
    return cat({hex("00 14"), Bytes(w.begin() + 2, w.begin() + 12), Bytes(8, 0)});
}

// W1 as a v4 request of the given type with user bob.
Bytes w2(uint8_t type)
{
    // 26 header bytes, the 19 of the URL, a two-byte user length and "bob" make 50, the 00 32 in
    // front. Here the URL length takes two bytes, not four as in W1.
    Bytes b = cat({hex("00 32 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"), text(kUrl),
                   hex("00 03 62 6f 62")});
    b[5] = type;
    return b;
}

// The 16-byte IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, ff ff, then the four address bytes.
Bytes mapped(const std::string &v4)
{
    return cat({Bytes(10, 0), hex("ff ff"), hex(v4)});
}

// W3, the v4A request, with its client and destination address fields (16 bytes each).
Bytes w3(const Bytes &client = mapped("0a 00 00 01"), const Bytes &dest = mapped("5d b8 d8 22"))
{
    // The length starts as 00 00 and is filled in once the size is known. With the default
    // addresses the message has 89 bytes: 20 of header, 32 of addresses, then method, version and
    // URL, each behind a two-byte length, and a closing zero.
    Bytes b = cat({hex("00 00 00 00 01 ac 00 00 00 00 00 07"), Bytes(8, 0), client, dest, hex("00 03"), text("GET"),
                   hex("00 08"), text("HTTP/1.1"), hex("00 13"), text(kUrl), hex("00")});
    b[0] = (uint8_t)(b.size() >> 8);
    b[1] = (uint8_t)b.size();
    return b;
}

uint32_t be32(const Bytes &b, size_t at)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
    // shifted into the sign bit. The caller must make sure that four bytes are there from the
    // given offset.
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}

// A client connection that owns its socket and closes it at the end of the block, so tests use
// blocks to end one conversation before the next.
class Stream {
public:
    explicit Stream(int port) : fd_(qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port)) {}
    ~Stream()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(const Bytes &b) { return qxtest::send_text(fd_, std::string(b.begin(), b.end())); }
    // Exactly n bytes, or what came before the wait ran out.
    Bytes read(size_t n, int wait_ms = kEventWait * 1000)
    {
        Bytes out;
        // The wait applies to each poll, so a reply that trickles in can take longer than wait_ms
        // in total. A timeout, an error or the end of the stream returns what has come so far, and
        // the caller notices by the size or the bytes.
        while (out.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            uint8_t buf[4096];
            // Never takes more than is still wanted, so the bytes of a following reply stay in the
            // socket for the next read.
            ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    bool ends() { return qxtest::stream_ends(fd_, kEventWait * 1000); }
    int fd() const { return fd_; }

private:
    int fd_;
};

qxtest::GatewayDaemonOptions gateway_options(const std::string &group_lock, bool debug = false)
{
    qxtest::GatewayDaemonOptions options;
    options.debug = debug;
    // The names double as the protocol= value in the deny URL. The second member set to true makes
    // websenseudp the datagram listener.
    options.listeners = {{"websense"}, {"websenseudp", true}, {"ifp"}, {"xroads"}};
    options.group_lock = group_lock;
    // master1 is a member of g1.
    options.extra_rows = {{"userlogin", {"1|master1|\\N|user|\\N|\\N|\\N|\\N|\\N|\\N"}}, {"usergroup", {"1|1"}}};
    return options;
}

// The tests of one suite share a daemon and its logs, so a line may already be there from an
// earlier test. Tests that need a new line therefore take a count first and wait for more.
class GatewaySuite : public qxtest::GatewayDaemonSuite {
protected:
    static int port(const std::string &name) { return daemon_->port(name); }
    // How often text stands in a log ("error", "debug", ...).
    static size_t count(const std::string &log, const std::string &text)
    {
        return qxtest::count_text(daemon_->root.log(log), text);
    }
    static bool wait_count(const std::string &log, const std::string &text, size_t n)
    {
        // Compares with >= because log lines arrive some time after the reply, and more than one
        // may show up between two looks. A test that needs an exact number calls count afterwards.
        return qxtest::wait_until([&] { return count(log, text) >= n; });
    }
};

class GatewayAllow : public GatewaySuite {
protected:
    // With this lock value requests that fall under g1 are allowed.
    static void SetUpTestSuite() { start_suite(gateway_options("\\N")); }
    static void TearDownTestSuite() { stop_suite(); }
};

class GatewayLocked : public GatewaySuite {
protected:
    // With lock 0 the same requests are denied. The debug log is on because the address test reads
    // its lines.
    static void SetUpTestSuite() { start_suite(gateway_options("0", true)); }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(GatewayAllow, WebsenseMessagesOfAStreamAreAnsweredInOrder)
{
    const Bytes hb = hex("00 0c 00 00 01 80 00 00 00 00 00 00");
    const Bytes hb_reply = cat({hex("00 14 00 00 01 80 00 00 00 00 00 00"), Bytes(8, 0)});
    {
        Stream s(port("websense"));
        ASSERT_TRUE(s.send(cat({hb, hb})));
        // Each heartbeat (type 0x80) of 12 bytes gets a reply of 20, so two sent in one write must
        // give 40 bytes.
        EXPECT_EQ(show(s.read(40)), show(cat({hb_reply, hb_reply})));
    }
    {
        Stream s(port("websense"));
        // Type 0x84 gets no reply: the first 20 bytes that come back already belong to W1. Had it
        // been answered, the comparison would see that answer instead.
        ASSERT_TRUE(s.send(cat({hex("00 0c 00 00 01 84 00 00 00 00 00 00"), w1()})));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
    }
    {
        Stream s(port("websense"));
        Bytes w = w1();
        // The second copy is cut at byte 10, inside its 12-byte header. The gateway has to answer
        // the first, keep the fragment and join it with the rest sent later.
        ASSERT_TRUE(s.send(cat({w, Bytes(w.begin(), w.begin() + 10)})));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
        ASSERT_TRUE(s.send(Bytes(w.begin() + 10, w.end())));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
    }
    {
        Stream s(port("websense"));
        // The two replies differ in size: 16 bytes for type 0x87 and 12 for 0xae, which comes back
        // unchanged, 28 together.
        ASSERT_TRUE(s.send(cat({hex("00 0c 00 00 01 87 00 00 00 00 00 00"), hex("00 0c 00 00 01 ae 00 00 00 00 00 00")})));
        EXPECT_EQ(show(s.read(28)), show(cat({hex("00 10 00 00 01 87 00 00 00 00 00 00 00 43 00 00"),
                                               hex("00 0c 00 00 01 ae 00 00 00 00 00 00")})));
    }
}

// Each bad message on a fresh stream, then as a datagram followed by W1: the stream ends at once
// with its error line and no reply, the datagram gets its line and no reply, the listener serves on.
TEST_F(GatewayAllow, WebsenseBadMessagesEndTheStreamAtOnceAndAreDroppedAsDatagrams)
{
    Bytes type200 = w1();
    type200[5] = 200;
    Bytes url_past = w1();
    // The URL length now reads 01 00 = 256, while 19 bytes follow. The message length is still
    // right, so the field check is what has to catch it.
    url_past[26] = 0x01;
    url_past[27] = 0x00;
    Bytes user_length_past = w2(138);
    // 26 header bytes and 19 of URL are 45, so the message ends exactly where the user length
    // should start. The length field is set to 45 as well, which keeps the frame itself
    // consistent.
    user_length_past.resize(45);
    user_length_past[1] = 45;
    Bytes v4a_url_to_end = w3();
    // Drops the closing zero, leaving 88 bytes with the URL ending on the last one. The length is
    // corrected to match, so the missing byte is the one thing wrong.
    v4a_url_to_end.pop_back();
    v4a_url_to_end[1] = (uint8_t)v4a_url_to_end.size();
    Bytes huge = w1();
    // Claims 65535 bytes while 47 are sent. The stream has to end on the strength of the header,
    // without waiting for the rest.
    huge[0] = huge[1] = 0xff;
    Bytes control = w1();
    // Byte 30 is the third character of the URL, which starts at byte 28. The lengths stay valid,
    // so the refusal comes from the content.
    control[30] = 0x0a;
    const std::string field = "Problem parsing request, field length exceeds the packet size.\n";
    auto malformed = [](int type, unsigned length) {
        return "Problem parsing request, malformed message of type " + std::to_string(type) + " and length " +
               std::to_string(length) + ", closing connection.\n";
    };
    const struct {
        const char *what;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {"type 200", type200, "Problem parsing protocol for URL Filter request 200 not understood, closing connection.\n"},
        {"v1 URL length 01 00", url_past, field},
        {"v4 user-length field past the end", user_length_past, field},
        {"v4A URL up to the last byte", v4a_url_to_end, field},
        {"heartbeat of 6 bytes", hex("00 06 00 00 01 80"), malformed(128, 6)},
        {"length ff ff", huge, malformed(129, 65535)},
        {"URL holding a line feed", control, malformed(129, 47)},
    };
    // One socket serves all cases, so an unexpected late reply to a bad datagram would turn up in
    // the next case's comparison.
    int udp = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port("websenseudp"));
    ASSERT_GE(udp, 0);
    std::set<std::string> seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A text repeated within a second on the same listener may be held back (see
        // RepeatedFrameErrorsAreLimitedPerListenerAndCounted): only a text's first case counts lines.
        bool first = seen.insert(c.line).second;
        // Taken before anything is sent, as other tests of the suite can log the same text. The
        // stream adds one to it and the datagram a second.
        size_t before = count("error", c.line);
        {
            Stream s(port("websense"));
            ASSERT_TRUE(s.send(c.bytes));
            EXPECT_TRUE(s.ends());
            if (first) {
                EXPECT_TRUE(wait_count("error", c.line, before + 1));
            }
        }
        // The W1 behind the bad datagram proves two things with one read: the bad one got no
        // reply, or that would arrive first, and the listener still answers.
        for (const Bytes &b : {c.bytes, w1()})
            ASSERT_TRUE(qxtest::send_text(udp, std::string(b.begin(), b.end())));
        EXPECT_EQ(show(text(qxtest::read_datagram(udp, kEventWait * 1000))), show(w1_allow()));
        // The datagram listener is another listener: its line is written beside the stream's.
        if (first) {
            EXPECT_TRUE(wait_count("error", c.line, before + 2));
        }
    }
    close(udp);
}

TEST_F(GatewayAllow, WebsenseDatagramsAreAnsweredAndBadOnesDropped)
{
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port("websenseudp"));
    ASSERT_GE(fd, 0);
    Bytes type200 = w1();
    type200[5] = 200;
    for (const Bytes &b : {type200, w1()})
        ASSERT_TRUE(qxtest::send_text(fd, std::string(b.begin(), b.end())));
    std::string reply = qxtest::read_datagram(fd, kEventWait * 1000);
    EXPECT_EQ(show(text(reply)), show(w1_allow()));
    EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                      "Problem parsing protocol for URL Filter request 200 not understood"));
    close(fd);
}

TEST_F(GatewayAllow, IfpRequestsAndHeartbeatsAreAnsweredInOrder)
{
    // Bytes 2-5 repeat the request's. The next four give the length of what follows, here 1 for a
    // lone zero byte.
    const Bytes allow = hex("02 00 01 02 03 04 00 00 00 01 00");
    Stream s(port("ifp"));
    Bytes f = f1();
    // Two requests around a heartbeat, then the first 5 bytes of a third. The replies are 11 + 10
    // + 11 = 32 bytes, and the third request is answered once its remaining 33 bytes arrive.
    ASSERT_TRUE(s.send(cat({f, hex("02 03 01 02 03 04"), f, Bytes(f.begin(), f.begin() + 5)})));
    EXPECT_EQ(show(s.read(32)), show(cat({allow, hex("03 02 01 02 03 04 00 00 00 00"), allow})));
    ASSERT_TRUE(s.send(Bytes(f.begin() + 5, f.end())));
    EXPECT_EQ(show(s.read(11)), show(allow));
    ASSERT_TRUE(s.send(hex("05 00 01 02 03 04")));
    EXPECT_TRUE(s.ends());
    EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                      "Unknown flag in packet received on IFP port; flag is: 5"));
}

TEST_F(GatewayAllow, XroadsLinesAreAnsweredInOrder)
{
    Stream s(port("xroads"));
    // Four fields are one too few and give "3". The last line ends in CR LF and must be answered
    // like the one ending in LF alone.
    ASSERT_TRUE(qxtest::send_text(s.fd(), "a b c d\n" + kX1 + kX1.substr(0, kX1.size() - 1) + "\r\n"));
    EXPECT_EQ(qxtest::read_lines(s.fd(), 3, kEventWait * 1000), "3\n0,303\n0,303\n");
    // Malformed lines, each answered and followed by a request on the same stream.
    const std::string malformed[] = {
        "a b c d\n",
        "http://example.com/ 10.0.0.1 alice 2 master1 x\n",
        "http://example.com/  10.0.0.1 alice 2 master1\n",
        std::string("http://example.com/ 10.0.0.1 al\0ice 2 master1\n", 46),
    };
    for (const std::string &line : malformed) {
        SCOPED_TRACE(line);
        // Both lines go out in one write, so the second answer shows that a malformed line neither
        // ends the stream nor takes part of the next line with it.
        ASSERT_TRUE(qxtest::send_text(s.fd(), line + kX1));
        EXPECT_EQ(qxtest::read_lines(s.fd(), 2, kEventWait * 1000), "3\n0,303\n");
    }
    // What stands between a CR and the line feed is ignored: the request counts as complete at the
    // CR and is allowed.
    ASSERT_TRUE(qxtest::send_text(s.fd(), kX1.substr(0, kX1.size() - 1) + "\rjunk\n"));
    EXPECT_EQ(qxtest::read_lines(s.fd(), 1, kEventWait * 1000), "0,303\n");
    // No line feed comes, so there is no complete line to answer. At this size the gateway stops
    // waiting, answers "3" and closes, unlike the short malformed lines above, which keep the
    // stream open.
    ASSERT_TRUE(qxtest::send_text(s.fd(), std::string(16383, 'a')));
    EXPECT_EQ(qxtest::read_lines(s.fd(), 1, kEventWait * 1000), "3\n");
    EXPECT_TRUE(s.ends());
}

TEST_F(GatewayLocked, DeniedRequestsGetTheirDenyLayouts)
{
    {
        Stream s(port("websense"));
        ASSERT_TRUE(s.send(w1()));
        Bytes w = w1();
        const std::string c = C("websense");
        // Guards the constants in the next check: 270 is the 01 0e before the page, and 20 + 270 =
        // 290 is the 01 22 in front. A change to the deny URL fails here with a clear number.
        ASSERT_EQ(c.size(), 270u);
        EXPECT_EQ(show(s.read(290)), show(cat({hex("01 22"), Bytes(w.begin() + 2, w.begin() + 12),
                                                hex("00 01 00 01 00 00 01 0e"), text(c)})));
    }
    {
        Stream s(port("ifp"));
        ASSERT_TRUE(s.send(f1()));
        const std::string d = D("ifp");
        // The URL for "ifp" has 212 characters. With its closing zero that is 213 = 0xd5, and with
        // the 10 header bytes 223.
        EXPECT_EQ(show(s.read(223)), show(cat({hex("01 02 01 02 03 04 00 00 00 d5"), text(d), hex("00")})));
    }
    {
        Stream s(port("xroads"));
        // Flags 2 asks for the URL behind the "2", while flags 1 gets a bare "1" for the same
        // denial.
        ASSERT_TRUE(qxtest::send_text(s.fd(), kX1 + "http://example.com/ 10.0.0.1 alice 1 master1\n"));
        EXPECT_EQ(qxtest::read_lines(s.fd(), 2, kEventWait * 1000), "2" + D("xroads", "alice") + "\n1\n");
    }
}

TEST_F(GatewayAllow, WebsenseV4AndV4AAllowLayouts)
{
    const struct {
        uint8_t type;
        std::string tail;
    } v4[] = {{138, "00 00 04 0a 00 00 00 00"}, {139, "00 00 04 0a 00 99 00 00"}, {137, "00 00 04 02 00 99 00 00 00 00"}};
    Stream s(port("websense"));
    for (const auto &c : v4) {
        SCOPED_TRACE(c.type);
        Bytes w = w2(c.type);
        ASSERT_TRUE(s.send(w));
        Bytes tail = hex(c.tail);
        EXPECT_EQ(show(s.read(12 + tail.size())),
                  show(cat({Bytes{0, (uint8_t)(12 + tail.size())}, Bytes(w.begin() + 2, w.begin() + 12), tail})));
    }
    Bytes w = w3();
    ASSERT_TRUE(s.send(w));
    // The clock is read after sending, so the daemon may already have stamped its reply in the
    // previous second. The two seconds of slack below cover that.
    time_t before = time(nullptr);
    Bytes reply = s.read(45);
    time_t after = time(nullptr);
    ASSERT_EQ(reply.size(), 45u);
    // The 45 bytes are 2 of length, 18 repeated from the request, 21 fixed ones and a big-endian
    // time in seconds. The time differs from run to run, so it is compared as a range.
    EXPECT_EQ(show(Bytes(reply.begin(), reply.begin() + 41)),
              show(cat({hex("00 2d"), Bytes(w.begin() + 2, w.begin() + 20),
                        hex("00 00 04 0a 00 00 00 00 00 00 00 00 00 08 00 00 00 99 00 00 00")})));
    EXPECT_GE((time_t)be32(reply, 41), before - 2);
    EXPECT_LE((time_t)be32(reply, 41), after + 2);
}

TEST_F(GatewayAllow, BadFramesAreRefusedAtOnce)
{
    Bytes long_url = f1();
    // The URL length becomes 65535, and with the 18 header bytes this gives the 65553 in the
    // expected line. The frame is refused although those bytes never arrive.
    long_url[14] = long_url[15] = 0xff;
    Bytes crlf = f1();
    crlf[25] = 0x0d;
    crlf[26] = 0x0a;
    const struct {
        const char *what;
        Bytes bytes;
        std::string line;
    } ifp[] = {
        {"u ff ff", long_url, "Malformed packet received on IFP port; length 65553, closing connection.\n"},
        {"URL holding CR LF", crlf, "Malformed packet received on IFP port; length 38, closing connection.\n"},
    };
    for (const auto &c : ifp) {
        SCOPED_TRACE(c.what);
        size_t before = count("error", c.line);
        Stream s(port("ifp"));
        ASSERT_TRUE(s.send(c.bytes));
        EXPECT_TRUE(s.ends());
        EXPECT_TRUE(wait_count("error", c.line, before + 1));
    }
    // A datagram shorter than its length field is dropped; the listener keeps serving.
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port("websenseudp"));
    ASSERT_GE(fd, 0);
    Bytes cut = w1();
    // On a stream, 40 of 47 bytes would be a message still under way. A datagram can't be
    // continued, so it is refused, and the line names the declared 47 instead of the 40 received.
    cut.resize(40);
    for (const Bytes &b : {cut, w1()})
        ASSERT_TRUE(qxtest::send_text(fd, std::string(b.begin(), b.end())));
    EXPECT_EQ(show(text(qxtest::read_datagram(fd, kEventWait * 1000))), show(w1_allow()));
    EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                      "Problem parsing request, malformed message of type 129 and length 47, closing connection."));
    close(fd);
}

// A gateway that keeps sending malformed frames: the same error line at most once a second per
// listener, and a later line counts the ones left out, so that no frame goes unaccounted.
TEST_F(GatewayAllow, RepeatedFrameErrorsAreLimitedPerListenerAndCounted)
{
    const std::string line = "Unknown flag in packet received on IFP port; flag is: 9";
    const Bytes frame = hex("09 00 01 02 03 04");
    // A frame with a bad flag ends its stream, so each needs a new connection. Waiting for the end
    // means the gateway has dealt with the frame before the next one is sent.
    auto send_frame = [&] {
        Stream s(port("ifp"));
        return s.send(frame) && s.ends();
    };
    // The lines of that text, the frames they account for (each line and the lines it says were
    // left out) and the count the last one gives.
    struct Tally {
        size_t lines = 0;
        unsigned long frames = 0;
        unsigned long last = 0;
    };
    auto tally = [&] {
        Tally t;
        const std::string log = qxtest::read_file(daemon_->root.log("error"));
        const std::regex counted(" \\((\\d+) similar lines suppressed\\)$");
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            // The last line may still lack its line feed while the daemon is writing. The rest of
            // the log is then taken as that line.
            size_t eol = log.find('\n', at);
            std::string rest = log.substr(at + line.size(), eol == std::string::npos ? std::string::npos : eol - at - line.size());
            if (!rest.empty() && rest[0] != ' ')
                continue;  // another flag that starts with the same digit
            std::smatch m;
            // A line without the suffix stands for itself alone and sets last to 0. One ending in
            // " (42 similar lines suppressed)" sets it to 42 and adds 43 frames.
            t.last = std::regex_search(rest, m, counted) ? std::stoul(m[1]) : 0;
            t.lines++;
            t.frames += 1 + t.last;
        }
        return t;
    };
    // The tallies below are absolute, not differences, so no other test of this suite may send
    // flag 9.
    ASSERT_EQ(tally().lines, 0u);

    const unsigned long kBurst = 1000;
    auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < kBurst; i++)
        ASSERT_TRUE(send_frame()) << i;
    // The gateway goes on sending until a line written after the burst reaches the log (written
    // once a second): by then every frame of the burst is written or counted in a later line.
    unsigned long sent = kBurst;
    Tally t;
    // Sending goes on inside the wait because suppressed frames are reported with the next line
    // written. If frame 1 is written, the other 999 of the burst are held back and frame 1001 is
    // written with that count, the tally is 1 + 1000 = 1001 and the wait ends.
    EXPECT_TRUE(qxtest::wait_until([&] {
        if (!send_frame())
            return false;
        sent++;
        t = tally();
        return t.frames >= kBurst;
    })) << qxtest::read_file(daemon_->root.log("error"));
    // Measured after the last tally and from before the first frame, so the lines counted all fall
    // within this time. For 2500 ms the limit is 2 + 1 = 3 lines, the first of them at the very
    // start.
    long elapsed_ms =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One line a second at most, the last one counting those left out since the one before it;
    // frames after the last line are not counted yet.
    EXPECT_LE(t.lines, (size_t)(elapsed_ms / 1000 + 1)) << elapsed_ms << " ms";
    EXPECT_GE(t.last, 1u);
    // More frames than were sent would mean that some were counted twice.
    EXPECT_LE(t.frames, sent);
}

TEST_F(GatewayAllow, XroadsUnknownMasterAccountIsDeniedOutsideTheGroup)
{
    Stream s(port("xroads"));
    ASSERT_TRUE(qxtest::send_text(s.fd(), "http://example.com/ 10.0.0.1 alice 2 nobody\n"));
    // An account that belongs to no group leaves both names as a hyphen. The request is denied
    // here although members of g1 are allowed, and the warning says "(none)" for the group.
    std::string d = std::regex_replace(D("xroads", "alice"), std::regex("groupname=g1&policyname=p1"),
                                       "groupname=-&policyname=-");
    EXPECT_EQ(qxtest::read_lines(s.fd(), 1, kEventWait * 1000), "2" + d + "\n");
    EXPECT_TRUE(wait_count("error", kDenyLoop + d + " in group (none)\n", 1)) << daemon_->root.collect();
}

TEST_F(GatewayLocked, UsersAndRequestVersionsReachTheDenyText)
{
    {
        Stream s(port("websense"));
        const struct {
            uint8_t type;
            std::string head;
            std::string trailer;
        } v4[] = {{138, "00 01 04 09 00 00", ""}, {139, "00 01 04 09 00 99", ""}, {137, "00 01 04 05 00 99", "00 00"}};
        const std::string c = C("websense", "bob");
        for (const auto &v : v4) {
            SCOPED_TRACE(v.type);
            Bytes w = w2(v.type);
            ASSERT_TRUE(s.send(w));
            Bytes trailer = hex(v.trailer);
            // 12 bytes of header, 6 of head and 2 for the page length make the 20. "bob" is as
            // long as "%2d", so the page again has 270 bytes and the totals are 290, 290 and 292.
            size_t total = 20 + c.size() + trailer.size();
            EXPECT_EQ(show(s.read(total)),
                      show(cat({Bytes{(uint8_t)(total >> 8), (uint8_t)total}, Bytes(w.begin() + 2, w.begin() + 12),
                                hex(v.head), Bytes{(uint8_t)(c.size() >> 8), (uint8_t)c.size()}, text(c), trailer})));
        }
        Bytes w = w3();
        ASSERT_TRUE(s.send(w));
        Bytes reply = s.read(315);
        ASSERT_EQ(reply.size(), 315u);
        Bytes head(w.begin() + 2, w.begin() + 20);
        // head starts at byte 2 of the request, so these are message bytes 13, 17 and 19, in the
        // run of eight zeros. A denial sets them to 1, whereas the allow reply returns them
        // unchanged.
        head[11] = head[15] = head[17] = 1;
        // The last 4 of the 315 bytes are left out because they hold the time, which no fixed
        // value can match.
        EXPECT_EQ(show(Bytes(reply.begin(), reply.begin() + 311)),
                  show(cat({hex("01 3b"), head, hex("00 00 04 09 00 00 01 0e"), text(C("websense")),
                            hex("00 00 00 00 00 08 00 00 00 99 00 00 00")})));
    }
    {
        Stream s(port("ifp"));
        const struct {
            std::string user_field;
            std::string user;
        } users[] = {{std::string("bob\0", 4), "bob"}, {"", "%2d"}, {std::string("\0ob\0", 4), "%2d"}};
        // The explicit length 4 keeps the zero bytes in the strings. A user field that begins with
        // a zero counts as an empty name and gives the same %2d as no field at all.
        for (const auto &u : users) {
            SCOPED_TRACE(u.user);
            Bytes f = f1();
            // Sets the low byte of the user length, which is enough for these sizes. The field
            // itself goes behind the zero that closes the URL.
            f[17] = (uint8_t)u.user_field.size();
            f = cat({f, text(u.user_field)});
            ASSERT_TRUE(s.send(f));
            const std::string d = D("ifp", u.user);
            Bytes reply = s.read(10 + d.size() + 1);
            // Cuts off the 10 header bytes and the closing zero to leave the bare URL.
            EXPECT_EQ(std::string(reply.begin() + 10, reply.end() - 1), d);
        }
    }
    {
        Stream s(port("xroads"));
        // Flags 3 gets the URL as flags 2 does. Flags 0 gets a bare "3" for a denial, the same
        // answer a malformed line gets.
        ASSERT_TRUE(qxtest::send_text(s.fd(), "http://example.com/ 10.0.0.1 alice 3 master1\n"
                                              "http://example.com/ 10.0.0.1 alice 0 master1\n"));
        EXPECT_EQ(qxtest::read_lines(s.fd(), 2, kEventWait * 1000), "2" + D("xroads", "alice") + "\n3\n");
    }
}

TEST_F(GatewayLocked, WebsenseDatagramIsDeniedUnderItsListenersName)
{
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port("websenseudp"));
    ASSERT_GE(fd, 0);
    Bytes w = w1();
    ASSERT_TRUE(qxtest::send_text(fd, std::string(w.begin(), w.end())));
    const std::string c = C("websenseudp");
    // The listener's name is three characters longer than "websense", so the page grows from 270
    // to 273 = 0x111 and the datagram from 290 to 293 = 0x125.
    ASSERT_EQ(c.size(), 273u);
    EXPECT_EQ(show(text(qxtest::read_datagram(fd, kEventWait * 1000))),
              show(cat({hex("01 25"), Bytes(w.begin() + 2, w.begin() + 12), hex("00 01 00 01 00 00 01 11"), text(c)})));
    close(fd);
}

// The three address forms of v4A: IPv4-mapped, IPv4 in the first four bytes, IPv6. Each is decided
// for its client address and logged with both addresses.
TEST_F(GatewayLocked, V4AAddressFormsReachTheDenyTextAndTheDebugLog)
{
    auto plain = [](const std::string &v4) { return cat({hex(v4), Bytes(12, 0)}); };
    const Bytes v6client = cat({hex("20 01 0d b8"), Bytes(11, 0), hex("01")});
    const std::string line = "websense_process: id:7 url:http://example.com/ user:(null) req_ip:";
    const struct {
        const char *what;
        Bytes client, dest;
        std::string ip;
        size_t total;
        std::string logged;
    } cases[] = {
        {"IPv4-mapped", mapped("0a 00 00 01"), mapped("5d b8 d8 22"), "10.0.0.1", 0x13b,
         line + "10.0.0.1 dest_ip:93.184.216.34\n"},
        {"IPv4 first", plain("0a 00 00 01"), plain("5d b8 d8 22"), "10.0.0.1", 0x13b,
         line + "10.0.0.1 dest_ip:93.184.216.34\n"},
        {"IPv6", v6client, mapped("5d b8 d8 22"), "2001:db8::1", 0x13e,
         line + "2001:db8::1 dest_ip:::ffff:93.184.216.34\n"},
    };
    Stream s(port("websense"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases expect the same log text, so only a count taken before each request
        // tells the second line from the first.
        size_t logged = count("debug", c.logged);
        Bytes w = w3(c.client, c.dest);
        ASSERT_TRUE(s.send(w));
        const std::string page = C("websense", "%2d", c.ip);
        const size_t total = c.total;
        Bytes reply = s.read(total);
        ASSERT_EQ(reply.size(), total);
        Bytes head(w.begin() + 2, w.begin() + 20);
        head[11] = head[15] = head[17] = 1;
        EXPECT_EQ(show(Bytes(reply.begin(), reply.end() - 4)),
                  show(cat({Bytes{(uint8_t)(total >> 8), (uint8_t)total}, head, hex("00 00 04 09 00 00"),
                            Bytes{(uint8_t)(page.size() >> 8), (uint8_t)page.size()}, text(page),
                            hex("00 00 00 00 00 08 00 00 00 99 00 00 00")})));
        EXPECT_TRUE(wait_count("debug", c.logged, logged + 1));
    }
}

// Counts every deny-loop warning of its daemon: a daemon of its own, as the warnings of the
// suite's other tests may still wait in the log's buffer when it starts.
class GatewayLockedDenyLoop : public GatewayLocked {};

// The deny loop stops at once (maximum 0) when the deny answer is the page URL (IFP, xroads),
// with a warning naming the URL and the group; websense answers with the page's content, which
// is no URL to follow, so no warning.
TEST_F(GatewayLockedDenyLoop, DenyLoopWarningComesWithDenyPageUrlsOnly)
{
    size_t before = count("error", kDenyLoop);
    {
        Stream s(port("websense"));
        ASSERT_TRUE(s.send(cat({w1(), w2(138), w3()})));
        // W1 and the v4 request with user bob give 290 bytes each and v4A gives 315. Reading all
        // 895 makes sure that the three are answered before any IFP request goes out.
        EXPECT_EQ(s.read(290 + 290 + 315).size(), 895u);
        int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", port("websenseudp"));
        ASSERT_GE(fd, 0);
        Bytes w = w1();
        ASSERT_TRUE(qxtest::send_text(fd, std::string(w.begin(), w.end())));
        EXPECT_EQ(qxtest::read_datagram(fd, kEventWait * 1000).size(), 293u);
        close(fd);
    }

    const std::string ifp_warning = kDenyLoop + D("ifp") + " in group g1\n";
    {
        Stream s(port("ifp"));
        ASSERT_TRUE(s.send(f1()));
        EXPECT_EQ(s.read(223).size(), 223u);
    }
    EXPECT_TRUE(wait_count("error", ifp_warning, 1)) << daemon_->root.collect();
    // Lines reach the log in the order they were logged: the websense answers came first and
    // added none.
    EXPECT_EQ(count("error", kDenyLoop), before + 1) << daemon_->root.collect();

    const std::string xroads_warning = kDenyLoop + D("xroads", "alice") + " in group g1\n";
    {
        Stream s(port("xroads"));
        std::string lines;
        for (const char *flags : {"2", "3", "1", "0"})
            lines += std::string("http://example.com/ 10.0.0.1 alice ") + flags + " master1\n";
        ASSERT_TRUE(qxtest::send_text(s.fd(), lines));
        const std::string url = "2" + D("xroads", "alice") + "\n";
        // Flags 2 and 3 give the URL, 1 gives "1" and 0 gives "3". The warning is expected four
        // times all the same, as it doesn't depend on whether the answer shows the URL.
        EXPECT_EQ(qxtest::read_lines(s.fd(), 4, kEventWait * 1000), url + url + "1\n3\n");
    }
    EXPECT_TRUE(wait_count("error", xroads_warning, 4)) << daemon_->root.collect();
    // One warning from IFP and four from xroads. The wait above comes first because the log lags
    // behind the replies.
    EXPECT_EQ(count("error", kDenyLoop), before + 5);
}

// Returns a connected socket that the caller has to close, or -1 with nothing left open.
int ipv6_loopback_stream(int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in6 to {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons((uint16_t)port);
    to.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener on every IPv6 address, in a network namespace of its own so that only its loopback
// reaches it: an IPv4 peer reaches the deny text as IPv4, never in its mapped form; ::1 as itself.
TEST(GatewayIpv6Listener, XroadsSeesIpv4PeersAsIpv4)
{
    if (!qxtest::file_exists(qxtest::qxd_program()))
        GTEST_SKIP() << "qxd is not built";
    auto r = qxtest::run_in_netns({}, [] {
        qxtest::ChildChecks checks;
        qxtest::GatewayDaemonOptions options = gateway_options("0");
        options.listeners = {{"xroads", false, "[::]"}};
        options.extra_conf = "remoteadmin_allow ::1\n";  // admits the IPv6 loopback peer too
        qxtest::GatewayDaemon daemon;
        ::testing::AssertionResult started = daemon.start(options);
        checks.expect(started, std::string("started\n") + started.message());
        // Without a running daemon there are no ports to connect to, so the failure already
        // recorded is handed back at once.
        if (!started)
            return checks.status();
        const struct {
            const char *what;
            int fd;
            std::string connection;
        } peers[] = {
            {"127.0.0.1", qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", daemon.port("xroads")), "127.0.0.1"},
            {"::1", ipv6_loopback_stream(daemon.port("xroads")), "::1"},
        };
        for (const auto &p : peers) {
            checks.expect(p.fd >= 0, std::string("connected to ") + p.what);
            checks.expect(qxtest::send_text(p.fd, kX1), std::string("sent to ") + p.what);
            checks.expect_eq(qxtest::read_lines(p.fd, 1, kEventWait * 1000),
                             "2" + D("xroads", "alice", "10.0.0.1", p.connection) + "\n",
                             std::string(p.what) + "\n" + daemon.root.collect());
            close(p.fd);
        }
        ::testing::AssertionResult stopped = daemon.stop();
        checks.expect(stopped, std::string("stopped\n") + stopped.message());
        return checks.status();
    });
    // The checks run in a child, so their outcome comes back through the returned status and
    // becomes a test failure here.
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace

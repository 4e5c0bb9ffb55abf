// Gateways against the real qxd: websense (TCP and datagrams), IFP and xroads listeners, group g1
// with policy p1 from the fake administration server, deny page 1 answered as a 302 to
// deny_page_http. Exact reply bytes, messages back to back and in pieces, bad frames refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_admin.h"
#include "gateway_bytes.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"
#include "sockets.h"

namespace {

using namespace gateway_test;
using qxtest::kEventWait;

const std::string kUrl = "http://example.com/";
const std::string kX1 = "http://example.com/ 10.0.0.1 alice 2 master1\n";

Bytes w1()
{
    return cat({hex("00 2f 00 00 01 81 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 00 00 13"),
                text(kUrl)});
}

Bytes f1()
{
    return cat({hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00 00 14 00 00"), text(kUrl), hex("00")});
}

std::string D(const std::string &protocol, const std::string &user = "%2d")
{
    return "http://deny.test/block?dpid=1&dpruleid=1&cat=101&ttl=0&groupname=g1&policyname=p1&username=" + user +
           "&userip=10.0.0.1&connectionip=127.0.0.1&qxphostname=qxtest&protocol=" + protocol +
           "&dplanguage=-&url=http%3a%2f%2fexample%2ecom%2f";
}

std::string C(const std::string &protocol, const std::string &user = "%2d")
{
    return "HTTP/1.1 302 Found\r\nLocation: " + D(protocol, user) + "\r\nContent-Length: 0\r\n\r\n";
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
    Bytes b = cat({hex("00 32 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"), text(kUrl),
                   hex("00 03 62 6f 62")});
    b[5] = type;
    return b;
}

Bytes mapped(const std::string &v4)
{
    return cat({Bytes(10, 0), hex("ff ff"), hex(v4)});
}

Bytes w3()
{
    return cat({hex("00 59 00 00 01 ac 00 00 00 00 00 07"), Bytes(8, 0), mapped("0a 00 00 01"), mapped("5d b8 d8 22"),
                hex("00 03"), text("GET"), hex("00 08"), text("HTTP/1.1"), hex("00 13"), text(kUrl), hex("00")});
}

uint32_t be32(const Bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}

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
        while (out.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            uint8_t buf[4096];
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

struct Ports {
    int websense = -1, websenseudp = -1, ifp = -1, xroads = -1;
};

class GatewayDaemon {
public:
    ::testing::AssertionResult start(const std::string &group_lock)
    {
        std::map<std::string, std::vector<std::string>> rows = {
            {"groups", {"g1|1|\\N|1|" + group_lock + "|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
            {"grouppolicy", {"10|p1|\\N|\\N|\\N|5,7|2|1|\\N|0"}},
            {"timesegment", {"00:00:00|0|1|10|100"}},
            {"denypages", {"1|dp1|denypage|\\N|1|0|1"}},
            {"dprules", {"1|r1|1|1|default|\\N"}},
            {"userlogin", {"1|master1|\\N|user|\\N|\\N|\\N|\\N|\\N|\\N"}},
            {"usergroup", {"1|1"}},
        };
        if (!admin.start(qxtest::fake_admin_rows_script(rows)))
            return ::testing::AssertionFailure() << "the fake administration server did not start";
        const std::string protocols = root.file("etc/protocols/protocols.xml");
        std::string xml = qxtest::read_file(protocols);
        std::regex page("(<DenyPacket name=\"denypage\"[^>]*>)[^<]*(</DenyPacket>)");
        xml = std::regex_replace(xml, page, "$1HTTP/1.1 302 Found\\r\\nLocation: $$URL\\r\\nContent-Length: 0\\r\\n\\r\\n$2");
        qxtest::write_file(protocols, xml);

        ports.websense = qxtest::free_tcp_port();
        ports.websenseudp = qxtest::free_udp_port();
        ports.ifp = qxtest::free_tcp_port();
        ports.xroads = qxtest::free_tcp_port();
        root.write_conf_exact("webdb_url " + admin.url_prefix() +
                              "\nwebdb_applysettingscheck_enabled 0\nremoteadmin_allow 127.0.0.1\n"
                              "request_protocol websense:" + std::to_string(ports.websense) +
                              " websenseudp:" + std::to_string(ports.websenseudp) +
                              " ifp:" + std::to_string(ports.ifp) + " xroads:" + std::to_string(ports.xroads) +
                              " remoteadmin:" + std::to_string(qxtest::free_tcp_port()) +
                              "\nrequest_max_idle_time 3600\nrequest_categorization_threads 4\n"
                              "policy_process_deny_loop_max 0\nlogger_disabled 1\ndeny_page_host 127.0.0.1\n"
                              "deny_page_http http://deny.test/block\ndeny_page_https https://127.0.0.1:8443\n");
        qxtest::ProcessOptions run = qxtest::qxd_foreground(root);
        run.env.push_back("HOSTNAME=qxtest");
        if (!proc.start(run))
            return ::testing::AssertionFailure() << "qxd did not start";
        if (!qxtest::wait_for_text(root.log("message"), "Configuration Manager started successfully."))
            return ::testing::AssertionFailure() << root.collect();
        for (const auto &[name, port, type] : {std::tuple{"websense", ports.websense, "TCP"},
                                               std::tuple{"websenseudp", ports.websenseudp, "UDP"},
                                               std::tuple{"ifp", ports.ifp, "TCP"},
                                               std::tuple{"xroads", ports.xroads, "TCP"}}) {
            if (!qxtest::wait_for_text(root.log("message"), std::string("QXP accepting ") + name +
                                                                " connections on port " + std::to_string(port) +
                                                                " type " + type))
                return ::testing::AssertionFailure() << root.collect();
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult stop()
    {
        if (!proc.signal(SIGTERM))
            return ::testing::AssertionFailure() << "no process to stop";
        int status = -1;
        if (!proc.wait_exit(kEventWait, &status) || qxtest::describe_status(status) != "exit 0")
            return ::testing::AssertionFailure() << qxtest::describe_status(status) << "\n" << root.collect();
        return ::testing::AssertionSuccess();
    }

    Ports ports;
    qxtest::DaemonRoot root;
    qxtest::FakeAdminServer admin;
    qxtest::Process proc;
};

class GatewaySuite : public ::testing::Test {
protected:
    static void start_suite(const std::string &group_lock)
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            return;
        daemon_ = std::make_unique<GatewayDaemon>();
        started_ = daemon_->start(group_lock);
    }
    static void stop_suite()
    {
        if (daemon_ && daemon_->proc.running()) {
            EXPECT_TRUE(daemon_->stop());
        }
        daemon_.reset();
    }
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(started_);
    }
    static std::unique_ptr<GatewayDaemon> daemon_;
    static ::testing::AssertionResult started_;
};

std::unique_ptr<GatewayDaemon> GatewaySuite::daemon_;
::testing::AssertionResult GatewaySuite::started_ = ::testing::AssertionFailure() << "not started";

class GatewayAllow : public GatewaySuite {
protected:
    static void SetUpTestSuite() { start_suite("\\N"); }
    static void TearDownTestSuite() { stop_suite(); }
};

class GatewayLocked : public GatewaySuite {
protected:
    static void SetUpTestSuite() { start_suite("0"); }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(GatewayAllow, WebsenseMessagesOfAStreamAreAnsweredInOrder)
{
    const Bytes hb = hex("00 0c 00 00 01 80 00 00 00 00 00 00");
    const Bytes hb_reply = cat({hex("00 14 00 00 01 80 00 00 00 00 00 00"), Bytes(8, 0)});
    {
        Stream s(daemon_->ports.websense);
        ASSERT_TRUE(s.send(cat({hb, hb})));
        EXPECT_EQ(show(s.read(40)), show(cat({hb_reply, hb_reply})));
    }
    {
        Stream s(daemon_->ports.websense);
        ASSERT_TRUE(s.send(cat({hex("00 0c 00 00 01 84 00 00 00 00 00 00"), w1()})));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
    }
    {
        Stream s(daemon_->ports.websense);
        Bytes w = w1();
        ASSERT_TRUE(s.send(cat({w, Bytes(w.begin(), w.begin() + 10)})));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
        ASSERT_TRUE(s.send(Bytes(w.begin() + 10, w.end())));
        EXPECT_EQ(show(s.read(20)), show(w1_allow()));
    }
    {
        Stream s(daemon_->ports.websense);
        ASSERT_TRUE(s.send(cat({hex("00 0c 00 00 01 87 00 00 00 00 00 00"), hex("00 0c 00 00 01 ae 00 00 00 00 00 00")})));
        EXPECT_EQ(show(s.read(28)), show(cat({hex("00 10 00 00 01 87 00 00 00 00 00 00 00 43 00 00"),
                                               hex("00 0c 00 00 01 ae 00 00 00 00 00 00")})));
    }
}

TEST_F(GatewayAllow, WebsenseBadMessagesEndTheStreamAtOnce)
{
    Bytes type200 = w1();
    type200[5] = 200;
    Bytes huge = w1();
    huge[0] = huge[1] = 0xff;
    Bytes url_past = w1();
    url_past[26] = 0x01;
    url_past[27] = 0x00;
    Bytes control = w1();
    control[30] = 0x0a;
    const struct {
        Bytes bytes;
        std::string line;
    } cases[] = {
        {type200, "Problem parsing protocol for URL Filter request 200 not understood, closing connection."},
        {url_past, "Problem parsing request, field length exceeds the packet size."},
        {huge, "Problem parsing request, malformed message of type 129 and length 65535, closing connection."},
        {control, "Problem parsing request, malformed message of type 129 and length 47, closing connection."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Stream s(daemon_->ports.websense);
        ASSERT_TRUE(s.send(c.bytes));
        EXPECT_TRUE(s.ends());
        EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"), c.line));
    }
}

TEST_F(GatewayAllow, WebsenseDatagramsAreAnsweredAndBadOnesDropped)
{
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", daemon_->ports.websenseudp);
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
    const Bytes allow = hex("02 00 01 02 03 04 00 00 00 01 00");
    Stream s(daemon_->ports.ifp);
    Bytes f = f1();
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
    Stream s(daemon_->ports.xroads);
    ASSERT_TRUE(qxtest::send_text(s.fd(), "a b c d\n" + kX1 + kX1.substr(0, kX1.size() - 1) + "\r\n"));
    EXPECT_EQ(qxtest::read_lines(s.fd(), 3, kEventWait * 1000), "3\n0,303\n0,303\n");
    ASSERT_TRUE(qxtest::send_text(s.fd(), std::string(16383, 'a')));
    EXPECT_EQ(qxtest::read_lines(s.fd(), 1, kEventWait * 1000), "3\n");
    EXPECT_TRUE(s.ends());
}

TEST_F(GatewayLocked, DeniedRequestsGetTheirDenyLayouts)
{
    {
        Stream s(daemon_->ports.websense);
        ASSERT_TRUE(s.send(w1()));
        Bytes w = w1();
        const std::string c = C("websense");
        ASSERT_EQ(c.size(), 270u);
        EXPECT_EQ(show(s.read(290)), show(cat({hex("01 22"), Bytes(w.begin() + 2, w.begin() + 12),
                                                hex("00 01 00 01 00 00 01 0e"), text(c)})));
    }
    {
        Stream s(daemon_->ports.ifp);
        ASSERT_TRUE(s.send(f1()));
        const std::string d = D("ifp");
        EXPECT_EQ(show(s.read(223)), show(cat({hex("01 02 01 02 03 04 00 00 00 d5"), text(d), hex("00")})));
    }
    {
        Stream s(daemon_->ports.xroads);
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
    Stream s(daemon_->ports.websense);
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
    time_t before = time(nullptr);
    Bytes reply = s.read(45);
    time_t after = time(nullptr);
    ASSERT_EQ(reply.size(), 45u);
    EXPECT_EQ(show(Bytes(reply.begin(), reply.begin() + 41)),
              show(cat({hex("00 2d"), Bytes(w.begin() + 2, w.begin() + 20),
                        hex("00 00 04 0a 00 00 00 00 00 00 00 00 00 08 00 00 00 99 00 00 00")})));
    EXPECT_GE((time_t)be32(reply, 41), before - 2);
    EXPECT_LE((time_t)be32(reply, 41), after + 2);
}

TEST_F(GatewayAllow, BadFramesAreRefusedAtOnce)
{
    {
        Stream s(daemon_->ports.ifp);
        Bytes f = f1();
        f[14] = f[15] = 0xff;
        ASSERT_TRUE(s.send(f));
        EXPECT_TRUE(s.ends());
        EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                          "Malformed packet received on IFP port; length 65553, closing connection."));
    }
    // A datagram shorter than its length field is dropped; the listener keeps serving.
    int fd = qxtest::ipv4_socket(SOCK_DGRAM, "127.0.0.1", daemon_->ports.websenseudp);
    ASSERT_GE(fd, 0);
    Bytes cut = w1();
    cut.resize(40);
    for (const Bytes &b : {cut, w1()})
        ASSERT_TRUE(qxtest::send_text(fd, std::string(b.begin(), b.end())));
    EXPECT_EQ(show(text(qxtest::read_datagram(fd, kEventWait * 1000))), show(w1_allow()));
    EXPECT_TRUE(qxtest::wait_for_text(daemon_->root.log("error"),
                                      "Problem parsing request, malformed message of type 129 and length 47, closing connection."));
    close(fd);
}

TEST_F(GatewayAllow, XroadsUnknownMasterAccountIsDeniedOutsideTheGroup)
{
    Stream s(daemon_->ports.xroads);
    ASSERT_TRUE(qxtest::send_text(s.fd(), "http://example.com/ 10.0.0.1 alice 2 nobody\n"));
    std::string d = std::regex_replace(D("xroads", "alice"), std::regex("groupname=g1&policyname=p1"),
                                       "groupname=-&policyname=-");
    EXPECT_EQ(qxtest::read_lines(s.fd(), 1, kEventWait * 1000), "2" + d + "\n");
}

TEST_F(GatewayLocked, UsersAndRequestVersionsReachTheDenyText)
{
    {
        Stream s(daemon_->ports.websense);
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
        head[11] = head[15] = head[17] = 1;
        EXPECT_EQ(show(Bytes(reply.begin(), reply.begin() + 311)),
                  show(cat({hex("01 3b"), head, hex("00 00 04 09 00 00 01 0e"), text(C("websense")),
                            hex("00 00 00 00 00 08 00 00 00 99 00 00 00")})));
    }
    {
        Stream s(daemon_->ports.ifp);
        Bytes f = f1();
        f[17] = 4;
        f = cat({f, text(std::string("bob\0", 4))});
        ASSERT_TRUE(s.send(f));
        const std::string d = D("ifp", "bob");
        Bytes reply = s.read(10 + d.size() + 1);
        EXPECT_EQ(std::string(reply.begin() + 10, reply.end() - 1), d);
    }
    {
        Stream s(daemon_->ports.xroads);
        ASSERT_TRUE(qxtest::send_text(s.fd(), "http://example.com/ 10.0.0.1 alice 3 master1\n"
                                              "http://example.com/ 10.0.0.1 alice 0 master1\n"));
        EXPECT_EQ(qxtest::read_lines(s.fd(), 2, kEventWait * 1000), "2" + D("xroads", "alice") + "\n3\n");
    }
}

}  // namespace

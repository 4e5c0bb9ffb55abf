// The flow tracker in detection mode over the real UDP union (the lock-step drivers and the
// shipped signatures): what a DNS message, a QUIC client hello and SIP requests are reported as,
// and what is reset or ignored instead.
#include <gtest/gtest.h>

#include <string>

#include "pde.h"
#include "tracker.h"
#include "tracker_frames.h"

namespace {

using namespace trackertest;

std::string question(int type)
{
    return std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04host\x04test\x00\x00", 24) +
           static_cast<char>(type) + std::string("\x00\x01", 2);
}

const std::string kResponse = std::string("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x04host\x04test\x00"
                                          "\x00\x01\x00\x01\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x01\x02"
                                          "\x03\x04",
                                          43);

const std::string kHello = std::string("\x09") + std::string(8, '\x11') + "Q043\x01" + std::string(12, '\0') +
                           std::string("\xa0\x01\x00\x00", 4) + "CHLO" + std::string("\x03\x00\x00\x00", 4) +
                           std::string("PAD\0\x04\0\0\0", 8) + std::string("SNI\0\x0d\0\0\0", 8) +
                           std::string("VER\0\x11\0\0\0", 8) + "----host.testQ043";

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

class TrackerUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            saved_[row] = pde_info[row].disabled.load();
    }
    void TearDown() override
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            pde_info[row].disabled.store(saved_[row]);
    }

private:
    int saved_[QX_PDE_MAX_ID];
};

TEST_F(TrackerUdp, SignaturesReportTheirRowsAndTextsAndTheRestIsResetOrIgnored)
{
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
    EXPECT_FALSE(feed(t.get(), conn.cu(fr::bytes(question(15)))).has_url);
    EXPECT_EQ(feed(t.get(), conn.cu(fr::bytes(question(28)))).url, "dns://host.test/");
}

}  // namespace

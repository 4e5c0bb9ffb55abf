// Detection mode on TLS hellos: a hello cut over segments is gathered whole, however finely it
// is cut, and reported once with its server name, or with the address when it names none.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde.h"
#include "tracker.h"
#include "netns.h"
#include "qxtest.h"
#include "tracker_frames.h"
#include "wire_peers.h"

namespace {

using namespace trackertest;
using fr::kAck;
using fr::kPsh;
using fr::kSyn;

// H: a TLS 1.2 ClientHello of 68 bytes naming "name1".
const std::string kHello = std::string("\x16\x03\x01\x00\x3f\x01\x00\x00\x3b\x03\x03", 11) + std::string(32, '\0') +
                           std::string("\x00\x00\x04\x00\x2f\x00\x35\x01\x00\x00\x0e\x00\x00\x00\x0a\x00\x08\x00"
                                       "\x00\x05name1",
                                       25);

class TrackerTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            saved_[row] = pde_info[row].disabled.load();
        tracker_ = make_tracker(TRACKER_USE_PDE);
        ASSERT_TRUE(tracker_);
        flow_tracker_pde_enable(tracker_.get(), "ssl.misc");
    }
    void TearDown() override
    {
        tracker_.reset();
        for (int row = 0; row < QX_PDE_MAX_ID; ++row)
            pde_info[row].disabled.store(saved_[row]);
    }
    // The hello in pieces of the given sizes after a SYN; the answers of the data frames.
    std::vector<Answer> send(const Conn &conn, const std::vector<size_t> &sizes)
    {
        std::vector<Answer> out;
        EXPECT_EQ(feed(tracker_.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
        size_t at = 0;
        for (size_t n : sizes) {
            out.push_back(feed(tracker_.get(), conn.c(kPsh | kAck, kHello.substr(at, n), 1001 + at)));
            at += n;
        }
        return out;
    }
    TrackerPtr tracker_;

private:
    int saved_[QX_PDE_MAX_ID];
};

TEST_F(TrackerTls, ACutHelloIsReportedWithItsNameWhenTheNameArrives)
{
    ASSERT_EQ(kHello.size(), 68u);
    const std::vector<Answer> a = send(Conn{.sport = 443}, {46, 19, 3});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].result, TRACKER_ALLOW);
    EXPECT_FALSE(a[0].has_url);
    EXPECT_EQ(a[1].result, TRACKER_ALLOW);
    EXPECT_FALSE(a[1].has_url);
    EXPECT_EQ(a[2].result, TRACKER_POLICY);
    EXPECT_EQ(a[2].name, "https");
    EXPECT_EQ(a[2].url, "https://name1");
}

// A hello is gathered up to its handshake length, however finely it is cut: the packet budget
// does not end it, and it is reported once, with its name, when its last byte is in.
TEST_F(TrackerTls, AHelloCutIntoSingleBytesIsGatheredPastThePacketBudget)
{
    const std::vector<Answer> a = send(Conn{.cport = 40002, .sport = 443}, std::vector<size_t>(68, 1));
    int reports = 0, at = -1;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].result == TRACKER_POLICY) {
            reports++;
            at = static_cast<int>(i) + 1;
            EXPECT_EQ(a[i].name, "https");
            EXPECT_EQ(a[i].url, "https://name1");
        }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(at, 68);
}

TEST_F(TrackerTls, AWholeHelloIsReportedAtOnce)
{
    const std::vector<Answer> a = send(Conn{.cport = 40003, .sport = 443}, {68});
    EXPECT_EQ(a[0].result, TRACKER_POLICY);
    EXPECT_EQ(a[0].url, "https://name1");
}

// Hellos of openssl and curl clients (as captured on a loopback): the named ones report the name;
// the nameless ones the server's address.
const char *const kSclientHello =
    "1603010156010001520303f9096116b5a884dadaa81f6186c8008425bea8b0554b538024f80d3220c49cea204e78d4179a63"
    "f720782eb24ce5a28375549af2bf20801df54fdcd3feeda92fac0030130213031301c02cc030cca9cca8c02bc02fc024c028"
    "c023c027c00ac014c009c013009d009c003d003c0035002f00ff010000d90000001500130000107777772e6578616d706c65"
    "2e74657374000b000403000102000a000a0008001800190017001d002300000016000000170000000d001c001a0403050306"
    "0308070809080a080b080408050806040105010601002b0009080304030303020301002d0002010100330067006500180061"
    "046b8695d34dafa3e24a86fb19bdcd4678a8e83a469584384478cee1451d71ee6d3281add0bf308c21d30ef1aa1631064daf"
    "7f4cac4f829c1fba81a4180f945bb9a2b8e1356a28bdf45deed8f5380a572d522503f6bdc13cf17befd7a5886e5585";
const char *const kSclientTls11Hello =
    "160301007a010000760302b8c1569784ef7f1aa9ee2b84f1d043e90cdd03bf1889a9d035645f542ff241c5000012c00ac014"
    "0039c009c01300330035002f00ff0100003b0000001500130000107777772e6578616d706c652e74657374000b0004030001"
    "02000a000a0008001800190017001d002300000016000000170000";
const char *const kCurlAddressHello =
    "1603010200010001fc0303b05177376afbb1056f1fbd23c9e9378195c6555f384e69a02be335f36cd56c5120f93ca7734d64"
    "81addd15f8d80bacdc481510fe22fea1a9f431bde3409cff0e6f0030130213031301c02cc030cca9cca8c02bc02fc024c028"
    "c023c027c00ac014c009c013009d009c003d003c0035002f00ff01000183000b000403000102000a000a0008001800190017"
    "001d0010000e000c02683208687474702f312e31001600000017000000310000000d001c001a04030503060308070809080a"
    "080b080408050806040105010601002b0009080304030303020301002d000201010033006700650018006104f4724f1042e7"
    "c0389061aeb24f205ccf4d1409901a6e771b545bbdc9fc1e881bc2cd21cad6b5e6b6096338304befe40bd276adf03539bf81"
    "00f73229ab0555fcfcc77d343df5d4a75d442bd097343ab0bf604ca73797604b2d0ca8bba11b4c8d001500ad000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000";
const char *const kNoServernameHello =
    "160301013d0100013903032cb2ecf2fc80f441b08d98341dd5a43cf4fe3f8e8372f3ff16fe1480cb97f07320cda053534b2c"
    "b7a3a1f287d24ffd4f185cd76088e68db0b8e2978244446c155d0030130213031301c02cc030cca9cca8c02bc02fc024c028"
    "c023c027c00ac014c009c013009d009c003d003c0035002f00ff010000c0000b000403000102000a000a0008001800190017"
    "001d002300000016000000170000000d001c001a04030503060308070809080a080b080408050806040105010601002b0009"
    "080304030303020301002d0002010100330067006500180061042fd05098418c171511d1e1b272e211a9aed9aaba267da379"
    "c0f06c46375f7c2e6c2caeca02dbd2eb4cb56f9e4869d522495f8e9b3e722d52d7bff97397247cf7143d610f5f612b653c7f"
    "d48effb2f292a2a75620672b2b2aa28528bacc38c691";

std::string unhex(const char *hex)
{
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

TEST_F(TrackerTls, HellosOfRealClientsReportTheirNameOrTheAddress)
{
    struct {
        const char *hex;
        const char *url;
    } hellos[] = {{kSclientHello, "https://www.example.test"},
                  {kSclientTls11Hello, "https://www.example.test"},
                  {kCurlAddressHello, "https://127.0.0.1"},
                  {kNoServernameHello, "https://127.0.0.1"}};
    uint16_t port = 41000;
    for (const auto &h : hellos) {
        const Conn conn{.server = "127.0.0.1", .cport = port++, .sport = 443};
        EXPECT_EQ(feed(tracker_.get(), conn.c(kSyn)).result, TRACKER_ALLOW);
        const Answer a = feed(tracker_.get(), conn.c(kPsh | kAck, unhex(h.hex), 1001));
        EXPECT_EQ(a.result, TRACKER_POLICY) << h.url;
        EXPECT_EQ(a.name, "https");
        EXPECT_EQ(a.url, h.url);
    }
}

// The same clients captured in this run (openssl and curl of this machine, not the recorded ones
// above): the named hellos report their name, the nameless ones the server's address.
TEST_F(TrackerTls, CapturedHellosOfOpensslAndCurlReportTheirNameOrTheAddress)
{
    const qxtest::ChildResult r = qxtest::with_tls_client_hellos(
        [&](qxtest::ChildChecks *checks, const std::vector<qxtest::CapturedHello> &hellos) {
            uint16_t port = 42000;
            for (size_t i = 0; i < hellos.size(); i++) {
                const qxtest::TlsClient &c = qxtest::tls_clients[i];
                const std::string url = std::string("https://") + (c.name != nullptr ? c.name : "127.0.0.1");
                const Conn conn{.server = "127.0.0.1", .cport = port++, .sport = 443};
                checks->expect_eq(static_cast<int>(feed(tracker_.get(), conn.c(kSyn)).result),
                                 static_cast<int>(TRACKER_ALLOW), c.command);
                const Answer a = feed(tracker_.get(), conn.c(kPsh | kAck, hellos[i].bytes, 1001));
                checks->expect_eq(static_cast<int>(a.result), static_cast<int>(TRACKER_POLICY), c.command);
                checks->expect_eq(a.name, std::string("https"), c.command);
                checks->expect_eq(a.url, url, c.command);
            }
        });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace

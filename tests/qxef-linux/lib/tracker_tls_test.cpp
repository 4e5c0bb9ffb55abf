// Detection mode on TLS hellos: a report waits for the server name while the hello's walk goes on
// in later payloads, and the last payload the budget analyses reports the hello without it.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde.h"
#include "tracker.h"
#include "tracker_frames.h"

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

TEST_F(TrackerTls, AHelloStillPendingAtTheBudgetsEndIsReportedNameless)
{
    const std::vector<Answer> a = send(Conn{.cport = 40002, .sport = 443}, std::vector<size_t>(68, 1));
    int reports = 0, at = -1;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].result == TRACKER_POLICY) {
            reports++;
            at = static_cast<int>(i) + 1;
            EXPECT_EQ(a[i].name, "https");
            EXPECT_EQ(a[i].url, "https://192.0.2.7");
        }
    EXPECT_EQ(reports, 1);
    // A budget of 16: the 17th payload is the last one analysed.
    EXPECT_EQ(at, 17);
}

TEST_F(TrackerTls, AWholeHelloIsReportedAtOnce)
{
    const std::vector<Answer> a = send(Conn{.cport = 40003, .sport = 443}, {68});
    EXPECT_EQ(a[0].result, TRACKER_POLICY);
    EXPECT_EQ(a[0].url, "https://name1");
}

}  // namespace

// A real squid in front of the real qxd (policy fixture): web requests through the proxy reach
// the origin when allowed and the deny page when denied, with the helper on squid30 or squid25,
// one request at a time or many at once over a concurrent helper, and beside another squid.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "squid_peer.h"

namespace {

using qxtest::PolicyFixture;
using qxtest::SquidPeer;

// Runs curl through the proxy; the body, or what went wrong.
class Curl {
public:
    void start(int proxy_port, const std::string &url)
    {
        qxtest::ProcessOptions options;
        options.program = "curl";
        options.args = {"-s", "--max-time", std::to_string(qxtest::kEventWait), "-x",
                        "http://127.0.0.1:" + std::to_string(proxy_port), url};
        // A proxy exception for local addresses in the environment would bypass squid.
        options.env = {"NO_PROXY=", "no_proxy="};
        options.stdout_path = dir_.file("body");
        started_ = process_.start(options);
    }
    std::string body()
    {
        int status = -1;
        if (!started_ || !process_.wait_exit(qxtest::kEventWait + 10, &status))
            return "<curl did not run>";
        if (qxtest::describe_status(status) != "exit 0")
            return "<curl " + qxtest::describe_status(status) + ">";
        return qxtest::read_file(dir_.file("body"));
    }

private:
    qxtest::TempDir dir_;
    qxtest::Process process_;
    bool started_ = false;
};

std::string fetch(int proxy_port, const std::string &url)
{
    Curl curl;
    curl.start(proxy_port, url);
    return curl.body();
}

class SquidProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        if (SquidPeer::program().empty())
            GTEST_SKIP() << "squid is not installed";
        // qxd first: squid gives up when its helper cannot connect.
        ASSERT_TRUE(f_.start());
    }
    void TearDown() override
    {
        if (f_.proc.running()) {
            EXPECT_TRUE(f_.stop());
        }
    }
    std::string origin_url(const std::string &host, int n) const
    {
        return "http://" + host + ":" + std::to_string(f_.origin.port()) + "/?n=" + std::to_string(n);
    }
    // Denied origins are on the loopback address, which the scan of the server's own addresses
    // would let bypass. Request URLs are carried in deny page URLs up to 16000 characters, more
    // than squid takes in an answer.
    PolicyFixture f_{[] {
        qxtest::PolicyFixtureOptions o;
        o.extra_conf = "filterbypasslist_ipscan_interval_secs 0\ndeny_page_request_url_length 16000\n";
        return o;
    }()};
};

TEST_F(SquidProxy, AllowedRequestsReachTheOriginAndDeniedOnesTheDenyPage)
{
    struct Case {
        const char *proto;
        bool squid30;
        std::string extras;
        int n;  // the allowed request's; the denied one's is n + 1
    };
    const Case cases[] = {
        {"squid30", true, "", 1},
        {"squid25", false, "%>a/%>A %un %>rm", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proto);
        SquidPeer peer;
        qxtest::SquidPeerOptions options;
        options.redirector_port = c.squid30 ? f_.p30 : f_.p25;
        options.rewrite_extras = c.extras;
        ASSERT_TRUE(peer.start(options)) << peer.error();
        EXPECT_EQ(fetch(peer.port(), origin_url("allowed.test", c.n)), "ORIGIN /?n=" + std::to_string(c.n) + "\n")
            << peer.collect() << f_.root.collect();
        const std::string denied = origin_url("127.0.0.1", c.n + 1);
        EXPECT_EQ(fetch(peer.port(), denied), "DENY /block?" + f_.q(c.proto, 244, -400, "127.0.0.1", denied) + "\n")
            << peer.collect() << f_.root.collect();
        EXPECT_TRUE(peer.stop());
    }
    for (const std::string &path : f_.origin.paths())
        EXPECT_TRUE(path == "/?n=1" || path == "/?n=3") << path;
}

// Squid refuses a rewrite answer longer than its URL limit and then fetches the original URL: a
// deny whose full deny page URL would be too long goes out without the request URL in it.
TEST_F(SquidProxy, ADenyTooLongForSquidIsAnsweredShorterAndNeverReachesTheOrigin)
{
    SquidPeer peer;
    qxtest::SquidPeerOptions options;
    options.redirector_port = f_.p30;
    ASSERT_TRUE(peer.start(options)) << peer.error();
    // Every dot is three characters in the deny page URL.
    const std::string url = origin_url("127.0.0.1", 7) + "&pad=" + std::string(3000, '.');
    const std::string full = f_.q("squid30", 244, -400, "127.0.0.1", url);
    ASSERT_GT(f_.deny("squid30", 244, -400, "127.0.0.1", url).size(), 8191u);
    EXPECT_EQ(fetch(peer.port(), url), "DENY /block?" + full.substr(0, full.find("&url=")) + "\n")
        << peer.collect() << f_.root.collect();
    EXPECT_TRUE(peer.stop());
    EXPECT_TRUE(f_.origin.paths().empty());
}

// Squids share the names of their shared-memory segments unless their service names differ,
// and one cannot replace another account's segments: a squid of someone else's on the host must
// not stop a test's squid from starting.
TEST_F(SquidProxy, TwoPeersOfTwoAccountsServeSideBySide)
{
    SquidPeer first;
    SquidPeer second;
    qxtest::SquidPeerOptions options;
    options.redirector_port = f_.p30;
    options.user = 13;  // squid's own account on Debian ("proxy")
    ASSERT_TRUE(first.start(options)) << first.error();
    options.user = 65534;
    ASSERT_TRUE(second.start(options)) << second.error();
    EXPECT_NE(first.service_name(), second.service_name());
    EXPECT_EQ(fetch(first.port(), origin_url("allowed.test", 200)), "ORIGIN /?n=200\n") << first.collect();
    EXPECT_EQ(fetch(second.port(), origin_url("allowed.test", 201)), "ORIGIN /?n=201\n") << second.collect();
    EXPECT_TRUE(first.stop());
    EXPECT_TRUE(second.stop());
}

TEST_F(SquidProxy, ConcurrentHelperAnswersEveryRequestItsOwn)
{
    SquidPeer peer;
    qxtest::SquidPeerOptions options;
    options.redirector_port = f_.p30;
    options.rewrite_children = "1 startup=1 idle=1 concurrency=8";
    ASSERT_TRUE(peer.start(options)) << peer.error();
    std::vector<Curl> curls(16);
    std::vector<std::string> expected;
    for (int n = 0; n < 16; n++) {
        bool allowed = n % 2 == 0;
        std::string url = origin_url(allowed ? "allowed.test" : "127.0.0.1", 100 + n);
        expected.push_back(allowed ? "ORIGIN /?n=" + std::to_string(100 + n) + "\n"
                                   : "DENY /block?" + f_.q("squid30", 244, -400, "127.0.0.1", url) + "\n");
        curls[n].start(peer.port(), url);
    }
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(curls[n].body(), expected[n]) << n << "\n" << peer.collect();
    EXPECT_TRUE(peer.stop());
}

}  // namespace

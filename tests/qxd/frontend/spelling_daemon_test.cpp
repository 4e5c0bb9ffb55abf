// Requests that name a listed path or host in another spelling, against the real qxd of the
// policy fixture: p1 denies address hosts (244) and category 5, which the category cache holds
// for blocked.test; the System list denies the path allowed.test/private/ and the host any.test.
// Each spelling is asked over squid30 and ICAP, scheme-less URLs over websense v4A and IFP, and
// the path spellings through a real squid to an origin that logs what reaches it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_bytes.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"
#include "squid_peer.h"

namespace {

using namespace gateway_test;
using qxtest::kEventWait;
using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

// What a reply decided: "deny <cat>" for a deny page URL (with " url=<as received>" when the
// page carries the URL it was asked), "allow" for an echo, no-change line or 204, else the reply.
struct Verdict {
    std::string text;
    std::string page_url;  // the url= of a deny page, hex as the page carries it
};

Verdict read_deny(const std::string &reply)
{
    const size_t at = reply.find("?dpid=1&dpruleid=1&cat=");
    if (at == std::string::npos)
        return {reply, ""};
    const size_t cat = at + 23;
    const std::string number = reply.substr(cat, reply.find('&', cat) - cat);
    // A deny page URL too long for the answer goes without the request URL.
    const size_t url = reply.find("&url=", at);
    if (url == std::string::npos)
        return {"deny " + number, ""};
    const size_t url_end = reply.find_first_of(std::string("\r\n\0\"", 4), url);
    return {"deny " + number, reply.substr(url + 5, url_end == std::string::npos ? std::string::npos : url_end - url - 5)};
}

class SpellingSuite : public ::testing::Test {
protected:
    static void start_suite(const std::string &policy_cats)
    {
        started_ = ::testing::AssertionFailure() << "not started";
        if (!qxtest::file_exists(qxtest::qxd_program()))
            return;
        icap_ = qxtest::free_tcp_port();
        websense_ = qxtest::free_tcp_port();
        ifp_ = qxtest::free_tcp_port();
        PolicyFixtureOptions options;
        options.policy_cats = policy_cats;
        options.extra_listeners = "icap:" + std::to_string(icap_) + " websense:" + std::to_string(websense_) +
                                  " ifp:" + std::to_string(ifp_);
        // Denied origins are reached on the loopback address, which the scan of the server's own
        // addresses would let bypass.
        options.extra_conf = "icap_service_name qx\nfilterbypasslist_ipscan_interval_secs 0\n";
        f_ = std::make_unique<PolicyFixture>(options);
        // With http in the name-service protocol list the category comes from the cache file.
        qxtest::write_file(f_->root.file("var/lib/lists/protocolbvnlist.dat"), "http S C 0\n");
        qxtest::write_file(f_->root.file("var/lib/qxd/memcache.dat"),
                           std::string("\xff\xff\xff\xff", 4) + "2.0.2\nhttp://blocked.test 5 " +
                               std::to_string(time(nullptr) + 86400) + "\n");
        qxtest::write_file(f_->root.file("var/lib/lists/systemlist.dat"), "allowed.test/private/ U D\nany.test U D\n");
        started_ = f_->start();
        if (started_ && !qxtest::wait_for_text(f_->root.log("message"), "System URL List Loaded 2 of 2 URLs"))
            started_ = ::testing::AssertionFailure() << f_->root.collect();
    }
    static void TearDownTestSuite()
    {
        if (f_ && f_->proc.running()) {
            EXPECT_TRUE(f_->stop());
        }
        f_.reset();
    }
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
        ASSERT_TRUE(started_);
    }

    // squid30: the echo of the URL, the empty no-change line, or a deny page URL.
    static Verdict squid30(const std::string &url)
    {
        const std::string reply = f_->tcp_lines(f_->p30, url + " 10.1.2.3/- - GET\n", 1);
        if (reply == url + "\n" || reply == "\n")
            return {"allow", ""};
        return read_deny(reply);
    }
    static std::string squid30_reply(const std::string &url)
    {
        return f_->tcp_lines(f_->p30, url + " 10.1.2.3/- - GET\n", 1);
    }

    // ICAP REQMOD of an encapsulated head; the raw reply.
    static std::string icap_head(const std::string &head)
    {
        const std::string message = "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.1.2.3\r\n"
                                    "Allow: 204\r\nEncapsulated: req-hdr=0, null-body=" +
                                    std::to_string(head.size()) + "\r\n\r\n" + head;
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", icap_);
        if (fd < 0)
            return "<no connection>";
        std::string reply;
        // A 204 ends with its head; a deny goes on to the head of the page it encapsulates.
        auto whole = [&reply] {
            const size_t head = reply.find("\r\n\r\n");
            if (head == std::string::npos)
                return false;
            return reply.rfind("ICAP/1.0 204 ", 0) == 0 || reply.find("\r\n\r\n", head + 4) != std::string::npos;
        };
        if (qxtest::send_text(fd, message)) {
            while (!whole()) {
                struct pollfd p = {fd, POLLIN, 0};
                char buf[4096];
                ssize_t n = poll(&p, 1, kEventWait * 1000) > 0 ? recv(fd, buf, sizeof buf, 0) : 0;
                if (n <= 0)
                    break;
                reply.append(buf, (size_t)n);
            }
        }
        close(fd);
        return reply;
    }
    static Verdict icap_verdict(const std::string &head)
    {
        const std::string reply = icap_head(head);
        if (reply.rfind("ICAP/1.0 204 ", 0) == 0)
            return {"allow", ""};
        return read_deny(reply);
    }
    static Verdict icap(const std::string &url)
    {
        return icap_verdict("GET " + url + " HTTP/1.1\r\nHost: x.test\r\n\r\n");
    }

    // A gateway request on a new stream: the reply's text after its fixed head, "allow" for an
    // allow reply.
    static Verdict websense(const Bytes &request)
    {
        const Bytes reply = exchange(websense_, request, [](const Bytes &got) {
            return got.size() >= 2 && got.size() >= (size_t)(got[0] << 8 | got[1]);
        });
        if (reply.size() == 45 && reply[23] == 0x0a)
            return {"allow", ""};
        return read_deny(std::string(reply.begin(), reply.end()));
    }
    static Verdict ifp(const std::string &url)
    {
        const Bytes reply = exchange(ifp_, ifp_request(url), [](const Bytes &got) {
            return got.size() > 10 && got.back() == 0;
        });
        if (reply.size() == 11 && reply[0] == 0x02)
            return {"allow", ""};
        return read_deny(std::string(reply.begin(), reply.end()));
    }

    template <typename Whole>
    static Bytes exchange(int port, const Bytes &request, Whole whole)
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
        Bytes got;
        if (fd < 0)
            return got;
        if (qxtest::send_text(fd, std::string(request.begin(), request.end()))) {
            while (!whole(got)) {
                struct pollfd p = {fd, POLLIN, 0};
                uint8_t b;
                if (poll(&p, 1, kEventWait * 1000) <= 0 || recv(fd, &b, 1, 0) != 1)
                    break;
                got.push_back(b);
            }
        }
        close(fd);
        return got;
    }

    static inline std::unique_ptr<PolicyFixture> f_;
    static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure() << "not started";
    static inline int icap_ = -1, websense_ = -1, ifp_ = -1;
};

// 247 allowed, as in the plain fixture.
class SpellingDaemon : public SpellingSuite {
protected:
    static void SetUpTestSuite() { start_suite("244,5"); }
};

// Every spelling of the listed path that an origin serves as that path is denied, over squid30
// and ICAP, and the deny page carries the URL as it was received.
TEST_F(SpellingDaemon, OtherSpellingsOfAListedPathAreDenied)
{
    const char *const paths[] = {"/private/secret.txt",       "/%70rivate/secret.txt", "/privat%65/secret.txt",
                                 "/./private/secret.txt",     "/x/../private/secret.txt", "/%2e/private/secret.txt",
                                 "/x/%2e%2e/private/secret.txt", "/x/%2E%2E/private/",   "/a/b/../../private"};
    for (const char *path : paths) {
        const std::string url = std::string("http://allowed.test") + path;
        SCOPED_TRACE(url);
        for (const Verdict &v : {squid30(url), icap(url)}) {
            EXPECT_EQ(v.text, "deny 107") << f_->root.collect();
            EXPECT_EQ(v.page_url, qxtest::policy_fixture_url_hex(url));
        }
    }
    for (const char *path : {"/private2/", "/x/private/", "/%2Fprivate/", "/private/../public"}) {
        const std::string url = std::string("http://allowed.test") + path;
        SCOPED_TRACE(url);
        EXPECT_EQ(squid30(url).text, "allow");
        EXPECT_EQ(icap(url).text, "allow");
    }
}

// Long user information no longer pushes the host's cached category out of the key.
TEST_F(SpellingDaemon, LongUserInformationKeepsTheHostsCategory)
{
    for (size_t n : {8171u, 8172u, 8300u}) {
        const std::string url = "http://" + std::string(n, 'a') + "@blocked.test/";
        SCOPED_TRACE(n);
        EXPECT_EQ(squid30(url).text, "deny 5") << f_->root.collect();
        EXPECT_EQ(icap(url).text, "deny 5");
    }
}

// Spellings of the cached host and its port find its category.
TEST_F(SpellingDaemon, SpellingsOfACachedHostFindItsCategory)
{
    for (const char *url : {"http://blocked.test/", "http://blocked.test:080/", "http://blocked.test:80:/",
                            "http://blocked.test:/", "http://blocked%2etest/", "http://%62locked.test/",
                            "http://blocked.test/x/../"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(squid30(url).text, "deny 5") << f_->root.collect();
        EXPECT_EQ(icap(url).text, "deny 5");
    }
    EXPECT_EQ(squid30("http://blocked.test:8080/").text, "allow");
}

// Full-width digits and ideographic full stops map to an address, as browsers map them.
TEST_F(SpellingDaemon, FullWidthAddressesAreAddresses)
{
    for (const char *url : {"http://198.51.100.9/", "http://\xef\xbc\x91\xef\xbc\x99\xef\xbc\x98.51.100.9/",
                            "http://198\xe3\x80\x82" "51\xe3\x80\x82" "100\xe3\x80\x82" "9/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(squid30(url).text, "deny 244") << f_->root.collect();
        EXPECT_EQ(icap(url).text, "deny 244");
    }
}

// An allow answer is the URL as received or no change: never a URL cut at a control byte.
TEST_F(SpellingDaemon, ControlBytesInAnAllowedUrlGetNoChange)
{
    for (const std::string &url : {std::string("http://any.test\r.allowed.test/"), std::string("http://any.test\x01.x/"),
                                   std::string("http://x.test/a\x1b")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(squid30_reply(url), "\n") << f_->root.collect();
    }
    EXPECT_EQ(squid30_reply("http://x.test/plain"), "http://x.test/plain\n");
}

// A URL without a scheme is read as proxies read one before it is judged: a listed host is
// denied over every gateway, a v4A CONNECT as squid30 decides one.
TEST_F(SpellingDaemon, SchemeLessUrlsAreReadBeforeTheyAreJudged)
{
    for (const char *url : {"any.test/", "any.test", "any.test:443", "any.test:8443", "http:any.test/", "https:any.test/x"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(websense(websense_v4a("GET", url)).text, "deny 107") << f_->root.collect();
        EXPECT_EQ(ifp(url).text, "deny 107");
    }
    EXPECT_EQ(websense(websense_v4a("CONNECT", "any.test:443")).text, "deny 107");
    EXPECT_EQ(websense(websense_v4a("CONNECT", "other.test:443")).text, "allow");
    // squid30 answers a denied CONNECT with the https deny page, its scheme cut.
    EXPECT_EQ(f_->tcp_lines(f_->p30, "any.test:443 10.1.2.3/- - CONNECT\n", 1), "deny.test:8443\n");
    // Still malformed after the retry: 247, which p1 allows.
    EXPECT_EQ(ifp("/x").text, "allow");
    EXPECT_EQ(ifp("other.test/").text, "allow");
}

// Path spellings through a real squid 5.7 to an origin that logs what reaches it: none of the
// listed path's spellings reaches it, a path beside it does.
TEST_F(SpellingDaemon, ThroughSquidNoSpellingOfAListedPathReachesTheOrigin)
{
    if (qxtest::SquidPeer::program().empty())
        GTEST_SKIP() << "squid is not installed";
    qxtest::SquidPeer peer;
    qxtest::SquidPeerOptions options;
    options.redirector_port = f_->p30;
    ASSERT_TRUE(peer.start(options)) << peer.error();
    const std::string origin = "http://allowed.test:" + std::to_string(f_->origin.port());
    auto fetch = [&](const std::string &path) {
        qxtest::TempDir dir;
        qxtest::Process curl;
        qxtest::ProcessOptions o;
        o.program = "curl";
        // As written: curl would otherwise remove the dot segments itself.
        o.args = {"-s", "--path-as-is", "--max-time", std::to_string(kEventWait), "-x",
                  "http://127.0.0.1:" + std::to_string(peer.port()), origin + path};
        o.env = {"NO_PROXY=", "no_proxy="};
        o.stdout_path = dir.file("body");
        int status = -1;
        if (!curl.start(o) || !curl.wait_exit(kEventWait + 10, &status))
            return std::string("<curl did not run>");
        return qxtest::read_file(dir.file("body"));
    };
    for (const char *path : {"/%70rivate/secret.txt", "/x/../private/secret.txt", "/privat%65/s", "/x/%2e%2e/private/s",
                             "/%2e/private/s"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fetch(path).rfind("DENY /block?", 0), 0u) << peer.collect() << f_->root.collect();
    }
    EXPECT_EQ(fetch("/private2/"), "ORIGIN /private2/\n") << peer.collect();
    EXPECT_TRUE(peer.stop());
    for (const std::string &path : f_->origin.paths())
        EXPECT_EQ(path, "/private2/");
}

// 247 denied, so a head read as malformed shows.
class IcapHeadDaemon : public SpellingSuite {
protected:
    static void SetUpTestSuite() { start_suite("244,5,247"); }
};

// The encapsulated head is read as an origin server reads it: heads that an origin would read
// with the listed host are decided on that host; heads whose host is ambiguous are malformed.
TEST_F(IcapHeadDaemon, HeadsAreReadAsAnOriginReadsThem)
{
    struct Case {
        const char *name;
        std::string head;
        const char *verdict;
    };
    const Case cases[] = {
        {"plain", "GET /x HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "deny 5"},
        {"bare LF line ends", "GET /x HTTP/1.1\nHost: blocked.test\n\n", "deny 5"},
        {"TAB between method and target", "GET\t/x\tHTTP/1.1\r\nHost: blocked.test\r\n\r\n", "deny 5"},
        {"blanks between the parts", "GET  /x   HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "deny 5"},
        {"field name in any case", "GET /x HTTP/1.1\r\nhOST: blocked.test\r\n\r\n", "deny 5"},
        {"obs-folded line before Host", "GET /x HTTP/1.1\r\nX-A: a\r\n b\r\nHost: blocked.test\r\n\r\n", "deny 5"},
        {"obs-folded Host", "GET /x HTTP/1.1\r\nHost:\r\n blocked.test\r\n\r\n", "deny 5"},
        {"two equal Host fields", "GET /x HTTP/1.1\r\nHost: blocked.test\r\nHost: blocked.test\r\n\r\n", "deny 5"},
        {"two Host fields that differ", "GET /x HTTP/1.1\r\nHost: open.test\r\nHost: blocked.test\r\n\r\n", "deny 247"},
        {"blank before the colon", "GET /x HTTP/1.1\r\nHost : blocked.test\r\n\r\n", "deny 247"},
        {"open host", "GET /x HTTP/1.1\r\nHost: open.test\r\n\r\n", "allow"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icap_verdict(c.head).text, c.verdict) << f_->root.collect();
    }
}

}  // namespace

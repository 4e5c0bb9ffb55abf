// The login portal's hand-over through an ICAP proxy against the real qxd: a request to the
// portal that carries the user's cookie and a return URL is answered with a redirect back to that
// URL holding the encrypted cookie text, its domain chosen by the public-suffix list; the request
// that follows is answered with the Set-Cookie redirect. Both a raw ICAP peer and c-icap-client.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_daemon.h"
#include "policy.h"
#include "policy_cookie.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"

namespace {

const std::string kKey = "3c9a71e05bd4f2863c9a71e05bd4f286";
const std::string kIv = "0102030405060708";

// The daemon's cookie codec, set up in this process for the length of a test.
class CookieCodec {
public:
    CookieCodec() : saved_(policy_config)
    {
        policy_config.policy_auth_cookie_encryption = 2;
        policy_config.policy_auth_cookie_encryption_key = kKey;
        policy_config.policy_auth_cookie_encryption_iv = kIv;
        policy_config.policy_auth_redirect_enabled = 1;
        policy_cookie_setup();
    }
    ~CookieCodec()
    {
        policy_config = saved_;
        policy_cookie_setup();
    }
    std::string encode(const std::string &text) const { return own(policy_encode_cookie(text.c_str())); }
    std::string decode(const std::string &value) const
    {
        return own(policy_decode_cookie(value.c_str(), static_cast<int>(value.size())));
    }
    std::string user(const std::string &value) const
    {
        return own(policy_decode_cookie_username(value.c_str(), static_cast<int>(value.size())));
    }

private:
    static std::string own(char *text)
    {
        std::string out = text ? text : "<none>";
        free(text);
        return out;
    }
    policy_settings saved_;
};

// Length of the first whole reply in got (replies here end with their head or a null body), or 0.
size_t framed(const std::string &got)
{
    size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos)
        return 0;
    size_t enc = got.find("\r\nEncapsulated: ");
    if (enc == std::string::npos || enc > head)
        return head + 4;
    size_t line_end = got.find("\r\n", enc + 2);
    size_t eq = got.rfind('=', line_end);
    size_t total = head + 4 + std::stoul(got.substr(eq + 1, line_end - eq - 1));
    return got.size() >= total ? total : 0;
}

// One REQMOD of a GET with the given extra HTTP header lines, on a fresh connection; its reply.
std::string reqmod(int port, const std::string &url, const std::string &host, const std::string &headers)
{
    const std::string http = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
    const std::string message = "REQMOD icap://127.0.0.1/qx ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: 10.1.2.3\r\n"
                                "Encapsulated: req-hdr=0, null-body=" +
                                std::to_string(http.size()) + "\r\n\r\n" + http;
    int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", port);
    if (fd < 0)
        return "<no connection>";
    std::string got;
    size_t end = 0;
    if (qxtest::send_text(fd, message)) {
        while ((end = framed(got)) == 0) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, qxtest::kEventWait * 1000) <= 0)
                break;
            char buf[8192];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return end ? got.substr(0, end) : "<incomplete: " + got + ">";
}

// The encapsulated HTTP answer of an ICAP "200 OK" reply with a response head, or "".
std::string http_answer(const std::string &reply)
{
    if (reply.rfind("ICAP/1.0 200 OK\r\n", 0) != 0 || reply.find("\r\nEncapsulated: res-hdr=0, null-body=") ==
                                                             std::string::npos)
        return "";
    size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : reply.substr(head + 4);
}

// The "quorvex=" value the portal answer appends to the return URL.
std::string location_cookie(const std::string &answer, const std::string &return_url)
{
    const std::string at = "\r\nLocation: " + return_url;
    size_t p = answer.find(at);
    if (p == std::string::npos)
        return "";
    p += at.size();
    if (answer.compare(p + 1, 8, "quorvex=") != 0)
        return "";
    p += 9;
    return answer.substr(p, answer.find("\r\n", p) - p);
}

class PortalIcap : public qxtest::GatewayDaemonSuite {
protected:
    static void SetUpTestSuite()
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            return;
        qxtest::GatewayDaemonOptions options;
        options.listeners = {{"icap"}};
        options.extra_conf = "icap_service_name qx\npolicy_auth_redirect_enabled 1\n"
                             "auth_portal_url http://deny.test/portal\npolicy_auth_cookie_encryption 2\n"
                             "policy_auth_cookie_encryption_key " + kKey + "\npolicy_auth_cookie_encryption_iv " + kIv +
                             "\n";
        daemon_ = std::make_unique<qxtest::GatewayDaemon>();
        qxtest::write_file(daemon_->root.file("var/lib/lists/reportdomains.dat"), "co.uk\n");
        started_ = daemon_->start(options);
    }
    static void TearDownTestSuite() { stop_suite(); }
    static int port() { return daemon_->port("icap"); }
    static std::string portal_url(const std::string &return_url)
    {
        return "http://deny.test/portal?x=1&url=" + return_url + "&y=2";
    }
};

// The portal answer for each kind of return host: the registered domain under a public suffix of
// the list, the last two labels without one, an address as it is. The cookie it carries, sent
// back to the site, becomes the Set-Cookie answer.
TEST_F(PortalIcap, PortalHandsTheCookieToTheReturnSite)
{
    CookieCodec codec;
    const std::string alice = codec.encode("alice");
    ASSERT_NE(alice, "<none>");
    struct Case {
        const char *encoded;  // the return URL as the portal sends it
        const char *url;      // decoded
        const char *domain;
    };
    const Case cases[] = {
        {"http%3A%2F%2Fwww.site.com%2Fp", "http://www.site.com/p", ".site.com"},
        {"http%3A%2F%2Fwww.example.co.uk%2Fp", "http://www.example.co.uk/p", ".example.co.uk"},
        {"http%3A%2F%2Fa.b.example.co.uk%2F", "http://a.b.example.co.uk/", ".example.co.uk"},
        {"http%3A%2F%2F192.0.2.9%2Fp", "http://192.0.2.9/p", "192.0.2.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const time_t before = time(nullptr);
        std::string answer = http_answer(reqmod(port(), portal_url(c.encoded), "deny.test", "Cookie: quorvex=" + alice + "\r\n"));
        const time_t after = time(nullptr);
        const std::string start = "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + std::string(c.url) + "?quorvex=";
        const std::string end = "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
        ASSERT_EQ(answer.rfind(start, 0), 0u) << answer << daemon_->root.collect();
        ASSERT_GE(answer.size(), end.size());
        EXPECT_EQ(answer.substr(answer.size() - end.size()), end);
        EXPECT_EQ(answer.find("\r\n", start.size()), answer.size() - end.size()) << answer;

        const std::string value = location_cookie(answer, c.url);
        // The codec gives the text without its closing line feed.
        std::string text = codec.decode(value);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        char *rest = nullptr;
        long stamp = strtol(text.c_str(), &rest, 10);
        EXPECT_GE(stamp, before - 1) << text;
        EXPECT_LE(stamp, after + 1) << text;
        const std::string tail = std::string("; path=/; domain=") + c.domain + ";";
        ASSERT_EQ(std::string(rest).rfind(" quorvex=", 0), 0u) << text;
        ASSERT_GT(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        const size_t at = text.find("quorvex=") + 8;
        const std::string user = text.substr(at, text.size() - tail.size() - at);
        EXPECT_EQ(codec.user(user), "alice") << text;

        // The browser follows the redirect to the site: the cookie is set there and the
        // browser sent back to the return URL.
        std::string host = std::string(c.url).substr(7);
        host = host.substr(0, host.find('/'));
        const std::string set = http_answer(reqmod(port(), std::string(c.url) + "?quorvex=" + value, host, ""));
        EXPECT_EQ(set, "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + std::string(c.url) +
                           "\r\nSet-Cookie: quorvex=" + user + tail +
                           "\r\nP3P:CP=\"INT NAV UNI\"\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")
            << daemon_->root.collect();
    }
}

// Portal requests the action must leave to the ordinary decision: no cookie user, the denied
// marker, no return URL.
TEST_F(PortalIcap, PortalRequestsWithoutAHandOverAreNotAnswered)
{
    CookieCodec codec;
    const std::string cookie = "Cookie: quorvex=" + codec.encode("alice") + "\r\n";
    const struct {
        const char *name;
        std::string url;
        std::string headers;
    } cases[] = {
        {"no cookie", portal_url("http%3A%2F%2Fwww.site.com%2Fp"), ""},
        {"denied", portal_url("http%3A%2F%2Fwww.site.com%2Fp") + "&denied=on", cookie},
        {"no return URL", "http://deny.test/portal?x=1", cookie},
        {"no scheme", portal_url("www.site.com%2Fp"), cookie},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = reqmod(port(), c.url, "deny.test", c.headers);
        EXPECT_EQ(reply.rfind("ICAP/1.0 20", 0), 0u) << reply;
        EXPECT_EQ(reply.find("HTTP/1.0 302 Moved"), std::string::npos) << reply;
    }
}

// c-icap-client as the proxy: the same portal answer reaches a real ICAP client.
TEST_F(PortalIcap, CIcapClientGetsThePortalAnswer)
{
    if (!qxtest::file_exists("/usr/bin/c-icap-client"))
        GTEST_SKIP() << "c-icap-client is not installed";
    CookieCodec codec;
    qxtest::TempDir dir;
    qxtest::ProcessOptions options;
    options.program = "/usr/bin/c-icap-client";
    options.args = {"-i", "127.0.0.1", "-p", std::to_string(port()), "-s", "qx", "-x", "X-Client-IP: 10.1.2.3",
                    "-hx", "Cookie: quorvex=" + codec.encode("alice"), "-v", "-req",
                    portal_url("http%3A%2F%2Fwww.example.co.uk%2Fp")};
    options.stdout_path = dir.file("out");
    options.stderr_path = dir.file("err");
    qxtest::Process client;
    int status = -1;
    ASSERT_TRUE(client.start(options) && client.wait_exit(qxtest::kEventWait, &status));
    const std::string output = qxtest::read_file(dir.file("out")) + qxtest::read_file(dir.file("err"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("ICAP/1.0 200 OK"), std::string::npos) << output;
    EXPECT_NE(output.find("HTTP/1.0 302 Moved"), std::string::npos) << output;
    const std::string at = "Location: http://www.example.co.uk/p?quorvex=";
    size_t p = output.find(at);
    ASSERT_NE(p, std::string::npos) << output;
    p += at.size();
    std::string value = output.substr(p, output.find_first_of("\r\n", p) - p);
    EXPECT_NE(codec.decode(value).find("; path=/; domain=.example.co.uk;"), std::string::npos) << codec.decode(value);
}

}  // namespace

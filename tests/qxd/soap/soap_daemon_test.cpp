// The SOAP service of the real qxd, driven by real SOAP clients: curl with xmllint, and
// python3-zeep on the WSDL the build produced. Group g1 (policy p1 denying 5 and 7), account
// master1 and brand acme come from the fake administration server. Also the HTTP framing of
// the listener over raw sockets.
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_filter_rows.h"
#include "fake_admin.h"
#include "module_dump.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "sockets.h"
#include "vantor_secret.h"

namespace {

using qxtest::kEventWait;

// 1234 master1 g1 - - - - 1.0-acme - en_US - - 0 -
const std::string T1 = "QGtoaW56NzspLj8oa3o9a3p3end6d3p3emt0anc7OTc/end6PzQFDwl6d3p3emp6d0A=";

const std::string kEnvelopeHead =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:qx=\"urn:qxd\">"
    "<SOAP-ENV:Body>";
const std::string kEnvelopeTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string envelope(const std::string &body)
{
    return kEnvelopeHead + body + kEnvelopeTail;
}

std::string lookup_group(const std::string &client)
{
    return envelope("<qx:doLookupGroup><client>" + client + "</client></qx:doLookupGroup>");
}

std::string lookup_url(const std::string &url)
{
    return envelope("<qx:doLookupURL><requestURL>" + url + "</requestURL></qx:doLookupURL>");
}

std::string client_request(const std::string &url)
{
    return envelope("<qx:doQXClientRequest><requestURL>" + url + "</requestURL></qx:doQXClientRequest>");
}

std::string shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command.
std::string run_text(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Decodes %XX escapes.
std::string percent_decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One HTTP exchange as curl reports it with -i.
struct Reply {
    std::string raw;
    int status() const { return raw.size() > 12 && raw.compare(0, 5, "HTTP/") == 0 ? std::stoi(raw.substr(9, 3)) : -1; }
    std::string headers() const { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
    std::string body() const
    {
        size_t at = raw.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : raw.substr(at + 4);
    }
    // The value of a header line (the first one of that name), or "<none>".
    std::string header(const std::string &name) const
    {
        std::string h = headers();
        size_t at = h.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "<none>";
        at += name.size() + 4;
        return h.substr(at, h.find("\r\n", at) - at);
    }
};

class SoapDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
    void TearDown() override
    {
        if (proc_.running()) {
            EXPECT_TRUE(proc_.signal(SIGTERM));
            int status = -1;
            EXPECT_TRUE(proc_.wait_exit(kEventWait, &status));
        }
    }
    // Group g1 (the default group, locked without end when `locked`) with policy p1, account
    // master1, brand acme, the soap listener on p_ and a thinclient listener.
    ::testing::AssertionResult start(bool locked, const std::string &extra_conf = "", bool debug = false)
    {
        std::map<std::string, std::vector<std::string>> rows = qxtest::client_filter_rows(locked);
        if (!admin_.start(qxtest::fake_admin_rows_script(rows)))
            return ::testing::AssertionFailure() << "the fake administration server did not start";
        p_ = qxtest::free_tcp_port();
        std::string conf = extra_conf;
        if (conf.find("deny_page_host ") == std::string::npos)
            conf += "deny_page_host 127.0.0.1\n";
        root_.write_conf_exact(conf + "webdb_url " + admin_.url_prefix() +
                               "\nwebdb_applysettingscheck_enabled 0\nremoteadmin_allow 127.0.0.1\n"
                               "request_protocol soap:" + std::to_string(p_) +
                               " remoteadmin:" + std::to_string(qxtest::free_tcp_port()) +
                               "\nrequest_max_idle_time 3600\nlogger_disabled 1\n"
                               "deny_page_http http://deny.test/block\ndeny_page_https https://127.0.0.1:8443\n");
        qxtest::ProcessOptions run = qxtest::qxd_foreground(root_);
        if (debug)
            run.args.push_back("-d");
        run.env.push_back("HOSTNAME=qxtest");
        if (!proc_.start(run))
            return ::testing::AssertionFailure() << "qxd did not start";
        ::testing::AssertionResult started = qxtest::wait_for_start(proc_, root_);
        if (!started)
            return started;
        return qxtest::wait_for_start(proc_, root_, "QXP accepting soap connections on port " + std::to_string(p_));
    }
    // Posts an envelope with curl; extra: more curl arguments (already quoted).
    Reply post(const std::string &xml, const std::string &extra = "")
    {
        std::string path = dir_.file("req.xml");
        qxtest::write_file(path, xml);
        return {run_text("curl -s -i --max-time " + std::to_string(kEventWait) +
                         " -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: \"\"' -H 'Expect:' " + extra +
                         " --data-binary @" + shell_quote(path) + " http://127.0.0.1:" + std::to_string(p_) + "/")};
    }
    // The text of the first element of that local name in an XML text.
    std::string value(const std::string &xml, const std::string &name)
    {
        std::string path = dir_.file("reply.xml");
        qxtest::write_file(path, xml);
        std::string out = run_text("xmllint --xpath " + shell_quote("string(//*[local-name()='" + name + "'])") +
                                   " " + shell_quote(path) + " 2>/dev/null");
        if (!out.empty() && out.back() == '\n')
            out.pop_back();  // xmllint ends its output with a line feed
        return out;
    }
    void put(const std::string &rel, const std::string &text)
    {
        std::string path = root_.file("var/lib/qxd/" + rel);
        for (size_t slash = path.find('/', root_.path().size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        qxtest::write_file(path, text);
    }
    // A raw connection to the listener with text sent on it.
    int raw(const std::string &text)
    {
        int fd = qxtest::ipv4_socket(SOCK_STREAM, "127.0.0.1", p_);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_TRUE(qxtest::send_text(fd, text));
        }
        return fd;
    }

    qxtest::DaemonRoot root_;
    qxtest::FakeAdminServer admin_;
    qxtest::Process proc_;
    qxtest::TempDir dir_;
    int p_ = -1;
};

TEST_F(SoapDaemon, LookupsOfGroupsAndUrls)
{
    ASSERT_TRUE(start(false)) << root_.collect();
    struct Case {
        const char *what;
        std::string xml;
        std::map<std::string, std::string> values;
    };
    const std::vector<Case> cases = {
        {"S1 address",
         lookup_group("10.0.0.1"),
         {{"ipAddress", "10.0.0.1"},
          {"clientName", "-"},
          {"groupName", "g1"},
          {"policyName", "p1"},
          {"policyDenyPage", "-"},
          {"policyDefaultStatus", "Deny"},
          {"policyCategories", "5,7"},
          {"policyGlobalAllowList", "No"},
          {"policyGlobalDenyList", "No"}}},
        {"S2 user name", lookup_group("alice"), {{"ipAddress", "-"}, {"clientName", "alice"}, {"groupName", "g1"}}},
        {"S4 intranet address", lookup_url("http://10.1.2.3/"), {{"categories", "243,244,303"}, {"ttl", "-400"}}},
        {"S4 unlisted host", lookup_url("http://example.com/"), {{"categories", "303"}, {"ttl", "0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = post(c.xml);
        EXPECT_EQ(r.status(), 200) << r.raw;
        EXPECT_EQ(r.header("Connection"), "close");
        for (const auto &[name, expected] : c.values) {
            EXPECT_EQ(value(r.body(), name), expected) << name << "\n" << r.raw;
        }
    }
}

// S3: a client no group identifies gets the engine's fault; the debug log shows the exchange
// with the token masked, and the token reaches no log.
TEST_F(SoapDaemon, UnidentifiedClientIsAFaultLoggedWithoutItsToken)
{
    ASSERT_TRUE(start(true, "", true)) << root_.collect();
    Reply r = post(lookup_group("10.0.0.1"), "-H " + shell_quote("Cookie: SECRET=" + T1));
    EXPECT_EQ(r.status(), 500) << r.raw;
    EXPECT_EQ(value(r.body(), "faultstring").rfind("End of file or no input", 0), 0u) << r.raw;
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("debug"), "conn->rxbuf:\n'POST / HTTP/1.1\r\n")) << root_.collect();
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("debug"), "Cookie: ****\r\n"));
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("debug"), "<client>10.0.0.1</client>"));
    ASSERT_TRUE(qxtest::wait_for_text(root_.log("debug"), ", conn->txbuf:\n'HTTP/1.1 500 Internal Server Error\r\n"));
    for (const char *log : {"debug", "message", "error"}) {
        EXPECT_FALSE(qxtest::file_contains(root_.log(log), T1)) << log;
    }
}

// S5, with Faults 2: a reply larger than the transmit buffer becomes a fixed fault.
TEST_F(SoapDaemon, ClientFilterConfiguration)
{
    ASSERT_TRUE(start(false, "", true)) << root_.collect();
    const std::string xml = envelope("<qx:doQXClientGetConfig/>");

    Reply none = post(xml);
    EXPECT_EQ(none.status(), 500) << none.raw;
    EXPECT_EQ(value(none.body(), "faultstring").rfind("End of file or no input", 0), 0u) << none.raw;

    put("clientfilter/global/config.en_US.conf", "G\n");
    put("clientfilter/protocol.en_US.conf", "B\n");
    Reply global = post(xml);
    EXPECT_EQ(global.status(), 200) << global.raw;
    EXPECT_EQ(value(global.body(), "buffer"), "version: 0.0.1\ndd26e44a7b71b3d5bf58394edd7c74e3\nG\nB\n");

    put("clientfilter/config.en_US.conf", "A\n");
    Reply own = post(xml);
    EXPECT_EQ(own.status(), 200) << own.raw;
    EXPECT_EQ(value(own.body(), "buffer"), "version: 0.0.1\nd09f55e3d6d2265b7507cc6027071d0a\nA\nB\n");
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("error"), "Vantor: Client Filter getconfig called with invalid information."));

    put("clientfilter/config.en_US.conf", std::string(19999, 'a') + "\n");
    Reply big = post(xml);
    EXPECT_EQ(big.status(), 500) << big.raw.substr(0, 400);
    EXPECT_EQ(big.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(big.header("Content-Length"), std::to_string(big.body().size()));
    EXPECT_EQ(value(big.body(), "faultcode"), "SOAP-ENV:Server");
    EXPECT_EQ(value(big.body(), "faultstring"), "Reply too large");
    EXPECT_TRUE(qxtest::wait_for_text(root_.log("debug"), "<faultstring>Reply too large</faultstring>"));
}

// S6 and S7: the token travels in the cookie "SECRET" both ways.
TEST_F(SoapDaemon, ClientFilterRequestCarriesItsTokenInACookie)
{
    ASSERT_TRUE(start(false)) << root_.collect();

    Reply fresh = post(client_request("http://example.com/"));
    EXPECT_EQ(fresh.status(), 200) << fresh.raw;
    std::string cookie = fresh.header("Set-Cookie");
    const std::string prefix = "SECRET=";
    const std::string suffix = ";Domain=127.0.0.1;Path=/;Version=1;HttpOnly";
    ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    ASSERT_GT(cookie.size(), prefix.size() + suffix.size()) << cookie;
    EXPECT_EQ(cookie.substr(cookie.size() - suffix.size()), suffix);
    std::string token = percent_decode(cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size()));
    EXPECT_EQ(value(fresh.body(), "responseURL"), "http://127.0.0.1:8080/webadmin/clientlogin/?srid=" + token +
                                                      "&url=http%3a%2f%2fexample%2ecom%2f");
    vantorSecret decoded{};
    vantor_decodeSecret(&decoded, token.c_str());
    EXPECT_STRNE(decoded.sessionID, "");
    EXPECT_STRNE(decoded.sessionID, "-");

    Reply known = post(client_request("http://example.com/"), "-H " + shell_quote("Cookie: SECRET=" + T1));
    EXPECT_EQ(known.status(), 200) << known.raw;
    EXPECT_EQ(value(known.body(), "responseURL"), "http://example.com/");
    cookie = known.header("Set-Cookie");
    ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    ASSERT_GT(cookie.size(), prefix.size() + suffix.size()) << cookie;
    EXPECT_EQ(percent_decode(cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size())), T1);
}

// S8: "$HOST" in the cookie domain is the deny page host.
TEST_F(SoapDaemon, CookieDomainTakesTheDenyPageHost)
{
    ASSERT_TRUE(start(false, "soap_cookie_domain .$HOST\ndeny_page_host policy.test\n")) << root_.collect();
    ASSERT_TRUE(qxtest::wait_for_file(root_.dump_file()));
    ASSERT_TRUE(qxtest::wait_for_text(root_.dump_file(), "soap_cookie_domain .policy.test\n"));
    EXPECT_EQ(qxtest::module_dump_block(qxtest::read_file(root_.dump_file()), "soap", "# Module Dump "),
              "# the soap_cookie_domain uses the deny_page_host as $HOST\nsoap_cookie_domain .policy.test\n");
    Reply r = post(client_request("http://example.com/"));
    EXPECT_NE(r.header("Set-Cookie").find(";Domain=.policy.test;"), std::string::npos) << r.raw;
}

// Z1: a generated client on the WSDL of the build, offline.
TEST_F(SoapDaemon, ZeepClientOnTheBuiltWsdl)
{
    if (!qxtest::file_exists("/usr/bin/python3") ||
        run_text("/usr/bin/python3 -c 'import zeep' 2>&1 && echo ok") != "ok\n")
        GTEST_SKIP() << "python3-zeep is not installed";
    ASSERT_TRUE(start(false)) << root_.collect();
    std::string out = run_text("/usr/bin/python3 " + shell_quote(std::string(QX_SOURCE_DIR) + "/tests/fixtures/soap_zeep_client.py") +
                               " " + shell_quote(QX_SOAP_WSDL) + " " + std::to_string(p_) + " 2>&1");
    std::map<std::string, std::string> got;
    for (const std::string &line : qxtest::split_lines(out)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::map<std::string, std::string> expected = {
        {"ipAddress", "10.0.0.1"},
        {"clientName", "-"},
        {"groupName", "g1"},
        {"policyName", "p1"},
        {"policyDenyPage", "-"},
        {"policyDefaultStatus", "Deny"},
        {"policyCategories", "5,7"},
        {"policyGlobalAllowList", "No"},
        {"policyGlobalDenyList", "No"},
        {"categories", "243,244,303"},
        {"ttl", "-400"},
    };
    for (const auto &[name, want] : expected) {
        EXPECT_EQ(got[name], want) << name << "\n" << out;
    }
    ASSERT_NE(got["cookie1"], "") << out;
    ASSERT_NE(got["cookie1"], "None") << out;
    EXPECT_NE(got["responseURL1"].find("/clientlogin/?srid="), std::string::npos) << out;
    EXPECT_EQ(got["responseURL2"], got["responseURL1"]) << out;
    EXPECT_EQ(got["cookie2"], got["cookie1"]) << out;
}

// Framing over raw sockets (Faults 1): the body length comes from the header block only.
// Everything the listener sends on fd until it ends the stream; *ended tells whether it did
// within the wait.
std::string read_until_end(int fd, bool *ended)
{
    std::string text = qxtest::read_lines(fd, std::string::npos, kEventWait * 1000);
    *ended = qxtest::stream_ends(fd, 0);
    return text;
}

TEST_F(SoapDaemon, FramingByContentLength)
{
    ASSERT_TRUE(start(false)) << root_.collect();
    const std::string body = lookup_group("10.0.0.1");
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                             "SOAPAction: \"\"\r\n";
    const std::string length = std::to_string(body.size());
    bool ended = false;

    // Headers and half the body: nothing comes until the rest arrives. The reply says
    // "Connection: close" and the connection does close behind it.
    int fd = raw(head + "Content-Length: " + length + "\r\n\r\n" + body.substr(0, body.size() / 2));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(qxtest::stream_ends(fd, 300));
    ASSERT_TRUE(qxtest::send_text(fd, body.substr(body.size() / 2)));
    Reply reply{read_until_end(fd, &ended)};
    EXPECT_EQ(reply.status(), 200) << reply.raw;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_NE(reply.body().find("<groupName>g1</groupName>"), std::string::npos) << reply.raw;
    EXPECT_TRUE(ended);
    close(fd);

    // The header name in any letter case, no blank after the colon.
    fd = raw(head + "content-length:" + length + "\r\n\r\n" + body);
    ASSERT_GE(fd, 0);
    reply = {read_until_end(fd, &ended)};
    EXPECT_EQ(reply.status(), 200) << reply.raw;
    EXPECT_TRUE(ended);
    close(fd);

    // Requests the service cannot frame get their status without a body, and the connection
    // closes at once instead of waiting for the idle time.
    struct Refused {
        const char *what;
        std::string request;
        int status;
    };
    std::string chunks = "10\r\n" + body.substr(0, 16) + "\r\n0\r\n\r\n";
    const std::vector<Refused> refused = {
        {"no Content-Length", head + "\r\n" + body, 411},
        {"Content-Length only inside the body", head + "\r\n" + body + "Content-Length: 5\r\n", 411},
        {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 411},
        {"chunked body in pieces", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks.substr(0, 6), 411},
        {"no number", head + "Content-Length: 1x\r\n\r\n" + body, 400},
        {"larger than the receive buffer", head + "Content-Length: 99999\r\n\r\n" + body, 413},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.what);
        fd = raw(c.request);
        ASSERT_GE(fd, 0);
        reply = {read_until_end(fd, &ended)};
        EXPECT_EQ(reply.status(), c.status) << reply.raw;
        EXPECT_EQ(reply.header("Content-Length"), "0");
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(ended);
        close(fd);
    }

    // A body that cannot fit the receive buffer behind its headers: the connection closes (the
    // refusal may be lost to the reset that the bytes still arriving bring).
    fd = raw(head + "Content-Length: 16380\r\n\r\n" + std::string(16380, 'x'));
    ASSERT_GE(fd, 0);
    reply = {read_until_end(fd, &ended)};
    EXPECT_TRUE(reply.raw.empty() || reply.status() == 413) << reply.raw;
    EXPECT_TRUE(ended);
    close(fd);
}

}  // namespace

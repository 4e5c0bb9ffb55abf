// The payload parsers on what real clients send, captured on the loopback of a namespace of the
// test: curl against an HTTP origin, openssl and curl against a TLS server, dig against dnsmasq.
// tshark's reading of the same frames is the oracle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnsmasq.h"
#include "dnsparser.h"
#include "http_parser.h"
#include "netns.h"
#include "qxtest.h"
#include "sni.h"
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

using qxtest::ChildChecks;
using qxtest::Process;
using qxtest::WireCapture;
using qxtest::run_shell;

template <typename Body>
void in_namespace(Body body)
{
    const qxtest::ChildResult r = qxtest::run_in_netns({}, [&] {
        ChildChecks checks;
        body(checks);
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

std::string quorvex_value(const std::string &cookie)
{
    const size_t at = cookie.find("quorvex=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + 8;
    return cookie.substr(start, cookie.find_first_of("; ", start) - start);
}

TEST(WireParsers, CurlRequestsOverOneConnection)
{
    in_namespace([](ChildChecks &checks) {
        qxtest::TempDir dir;
        WireCapture capture(dir.path());
        std::string error;
        if (!capture.start(&error)) {
            checks.expect(false, error);
            return;
        }
        Process origin;
        std::string port;
        checks.expect(qxtest::start_path_echo_origin(&origin, dir.path(), &port), "origin listening");
        checks.expect(run_shell("curl -s -o /dev/null -o /dev/null -H 'Host: h.test' -A 'Moz 5' -e http://r.test/ "
                                "-b 'quorvex=xyz' http://127.0.0.1:" + port + "/a http://127.0.0.1:" + port + "/b",
                                dir.path()),
                      "curl");
        checks.expect(capture.stop(&error), error);
        const auto rows = capture.fields({"-d", "tcp.port==" + port + ",http", "-Y", "http.request"},
                                         {"tcp.payload", "http.request.full_uri", "http.user_agent", "http.referer",
                                          "http.cookie"});
        checks.expect_eq(rows.size(), 2u, "requests captured");
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const auto &row : rows) {
            const std::string head = qxtest::hex_bytes(row[0]);
            std::vector<char> block(sizeof(pattern_protocol_info) + 2048);
            auto *info = reinterpret_cast<pattern_protocol_info *>(block.data());
            info->buf_size = 2048;
            checks.expect(http_parser_url_extract(head.c_str(), info, reinterpret_cast<sockaddr *>(&dest)) > 0,
                          "extracted");
            checks.expect_eq(std::string(info->urlbuf ? info->urlbuf : ""), row[1], "URL");
            checks.expect_eq(std::string(info->agentbuf ? info->agentbuf : ""), row[2], "agent");
            checks.expect_eq(std::string(info->refbuf ? info->refbuf : ""), row[3], "referer");
            checks.expect_eq(std::string(info->aocookie ? info->aocookie : ""), quorvex_value(row[4]), "cookie");
        }
    });
}

TEST(WireParsers, ServerNamesOfOpensslAndCurl)
{
    in_namespace([](ChildChecks &checks) {
        qxtest::TempDir dir;
        WireCapture capture(dir.path());
        std::string error;
        if (!capture.start(&error)) {
            checks.expect(false, error);
            return;
        }
        Process server;
        checks.expect(qxtest::start_tls_server(&server, dir.path()), "TLS server ready");
        const char *clients[] = {
            "openssl s_client -connect 127.0.0.1:443 -servername www.example.test </dev/null",
            "openssl s_client -connect 127.0.0.1:443 -noservername </dev/null",
            "curl -s -k -o /dev/null --resolve www.example.test:443:127.0.0.1 https://www.example.test/",
        };
        for (const char *client : clients)
            checks.expect(run_shell(client, dir.path()), client);
        checks.expect(capture.stop(&error), error);
        const auto rows =
            capture.fields({"-Y", "tls.handshake.type==1"}, {"tcp.payload", "tls.handshake.extensions_server_name"});
        checks.expect_eq(rows.size(), 3u, "hellos captured");
        int named = 0;
        for (const auto &row : rows) {
            const std::string hello = qxtest::hex_bytes(row[0]);
            std::unique_ptr<unsigned char[]> exact(new unsigned char[hello.size()]);
            memcpy(exact.get(), hello.data(), hello.size());
            const char *name = nullptr;
            size_t name_len = 0;
            const int result = sni_parse(exact.get(), hello.size(), &name, &name_len);
            if (row[1].empty()) {
                checks.expect_eq(result, -1, "hello without server name");
                continue;
            }
            ++named;
            checks.expect_eq(result, 0, "hello with server name");
            checks.expect_eq(result == 0 ? std::string(name, name_len) : "", row[1], "server name");
            checks.expect_eq(row[1], std::string("www.example.test"), "tshark's name");
        }
        checks.expect_eq(named, 2, "named hellos");
    });
}

std::string full_ipv6(const std::string &text)
{
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1)
        return "?";
    char out[64];
    snprintf(out, sizeof out, "%x:%x:%x:%x:%x:%x:%x:%x", a.s6_addr[0] << 8 | a.s6_addr[1], a.s6_addr[2] << 8 | a.s6_addr[3],
             a.s6_addr[4] << 8 | a.s6_addr[5], a.s6_addr[6] << 8 | a.s6_addr[7], a.s6_addr[8] << 8 | a.s6_addr[9],
             a.s6_addr[10] << 8 | a.s6_addr[11], a.s6_addr[12] << 8 | a.s6_addr[13], a.s6_addr[14] << 8 | a.s6_addr[15]);
    return out;
}

std::string last_of(const std::string &list)
{
    const size_t comma = list.rfind(',');
    return comma == std::string::npos ? list : list.substr(comma + 1);
}

TEST(WireParsers, DigThroughDnsmasq)
{
    in_namespace([](ChildChecks &checks) {
        qxtest::TempDir dir;
        WireCapture capture(dir.path());
        std::string error;
        if (!capture.start(&error)) {
            checks.expect(false, error);
            return;
        }
        // TTL 300: a.example.test A 192.0.2.1 and AAAA 2001:db8::1, c.example.test a CNAME of it.
        auto server = qxtest::start_dnsmasq(dir, {"--local-ttl=300", "--host-record=a.example.test,192.0.2.1,2001:db8::1",
                                                  "--cname=c.example.test,a.example.test"});
        checks.expect(server != nullptr, "dnsmasq answers");
        for (const char *query : {"a.example.test A", "a.example.test AAAA", "c.example.test A"})
            checks.expect(run_shell(std::string("dig +tries=1 @127.0.0.1 ") + query, dir.path()), query);
        checks.expect(capture.stop(&error), error);
        const auto rows = capture.fields({"-Y", "dns"}, {"udp.payload", "dns.flags.response", "dns.qry.name", "dns.a",
                                                         "dns.aaaa", "dns.resp.ttl"});
        checks.expect(rows.size() >= 6, "messages captured");
        std::vector<std::string> texts;
        for (const auto &row : rows) {
            const std::string message = qxtest::hex_bytes(row[0]);
            std::unique_ptr<unsigned char[]> exact(new unsigned char[message.size()]);
            memcpy(exact.get(), message.data(), message.size());
            char parsed[512];
            checks.expect_eq(dnsparse(exact.get(), message.size(), 0, parsed, sizeof parsed), 0, "parsed");
            const bool response = row[1] == "1" || row[1] == "True";
            std::string expected = row[2] + "/";
            if (response && !row[3].empty())
                expected += "?a=" + row[3] + ":" + last_of(row[5]);
            if (response && !row[4].empty())
                expected += "?a=[" + full_ipv6(row[4]) + "]:" + last_of(row[5]);
            checks.expect_eq(std::string(parsed), expected, "DNS text");
            texts.push_back(parsed);
        }
        for (const char *text : {"a.example.test/", "c.example.test/", "a.example.test/?a=192.0.2.1:300",
                                 "a.example.test/?a=[2001:db8:0:0:0:0:0:1]:300", "c.example.test/?a=192.0.2.1:300"})
            checks.expect(std::find(texts.begin(), texts.end(), text) != texts.end(), text);
    });
}

}  // namespace

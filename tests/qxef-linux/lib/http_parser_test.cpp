// HTTP request heads into classification results, the URL builder, and the rtsp:// URL of a
// request line.
#include "http_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Info {
    std::unique_ptr<char[]> block;
    pattern_protocol_info *info;
    explicit Info(long long buf_size = 512)
        : block(new char[sizeof(pattern_protocol_info) + static_cast<size_t>(buf_size)]())
    {
        info = reinterpret_cast<pattern_protocol_info *>(block.get());
        info->buf_size = buf_size;
    }
};

sockaddr_storage address(const char *text)
{
    sockaddr_storage s{};
    if (strchr(text, ':') != nullptr) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&s);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return s;
}

std::string text_or_none(const char *text) { return text == nullptr ? "(none)" : text; }

struct Extracted {
    int result;
    int method;
    std::string url, agent, referer, cookie;
    long long url_size, agent_size, cookie_size;
};

Extracted extract(const std::string &head, const char *to = "192.0.2.7", long long buf_size = 512)
{
    Info i(buf_size);
    const sockaddr_storage dest = address(to);
    Extracted e;
    e.result = http_parser_url_extract(head.c_str(), i.info, reinterpret_cast<const sockaddr *>(&dest));
    e.method = i.info->method;
    e.url = text_or_none(i.info->urlbuf);
    e.agent = text_or_none(i.info->agentbuf);
    e.referer = text_or_none(i.info->refbuf);
    e.cookie = text_or_none(i.info->aocookie);
    e.url_size = i.info->urlbuffer_size;
    e.agent_size = i.info->agentbuffer_size;
    e.cookie_size = i.info->aocookie_size;
    return e;
}

TEST(HttpParser, RequestHeads)
{
    struct Case {
        const char *what;
        std::string head;
        int complete;
        int method;
        const char *url;
    } cases[] = {
        {"origin form", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"absolute form", "POST http://h/a HTTP/1.0\r\n\r\n", 1, 2, "http://h/a"},
        {"CONNECT 443", "CONNECT h:443 HTTP/1.1\r\n\r\n", 1, 5, "https://h:443"},
        {"CONNECT 8080", "CONNECT h:8080 HTTP/1.1\r\n\r\n", 1, 5, "ssl://h:8080"},
        {"two spaces before version", "GET /a  HTTP/1.1\r\nHost: h\r\n", 0, 1, "http://192.0.2.7/a"},
        {"space after version", "GET /a HTTP/1.1 \r\nHost: h\r\n\r\n", 0, 1, "http://192.0.2.7/a"},
        {"version without dot", "GET /a HTTP/1\r\nHost: h\r\n\r\n", 0, 1, "http://192.0.2.7/a"},
        {"version without minor", "GET /a HTTP/1.\r\nHost: h\r\n\r\n", 0, 1, "http://192.0.2.7/a"},
        {"lower-case method", "get /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "(none)"},
        {"PATCH", "PATCH /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "(none)"},
        {"GETX", "GETX /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "(none)"},
        {"Host with a space", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 1, 1, "http://a/x"},
        {"Host with a port", "GET /x HTTP/1.1\r\nHost:h:80\r\n\r\n", 1, 1, "http://h:80/x"},
        {"Host twice", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 1, 1, "http://b/x"},
        {"LF request line", "GET /x HTTP/1.1\nHost: a\r\n\r\n", 1, 1, "http://a/x"},
        {"tab in target, HTTP/1.0", "GET /a\tb HTTP/1.0\r\nUser-Agent: u\r\n\r\n", 1, 1, "(none)"},
        {"tab in target, HTTP/1.1", "GET /a\tb HTTP/1.1\r\nUser-Agent: u\r\n\r\n", 0, 1, "(none)"},
        {"OTHER", "OTHER /o HTTP/1.1\r\nHost: h\r\n\r\n", 1, 49, "http://h/o"},
        {"control bytes in the target", "GET /a\r\nX HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a%0D%0AX"},
    };
    for (const Case &c : cases) {
        http_request r{};
        EXPECT_EQ(http_request_header_parser(c.head.c_str(), &r), c.complete) << c.what;
        const Extracted e = extract(c.head);
        EXPECT_EQ(e.method, c.method) << c.what;
        EXPECT_EQ(e.url, c.url) << c.what;
        if (e.url != "(none)") {
            EXPECT_EQ(e.url_size, static_cast<long long>(e.url.size()) + 1) << c.what;
        }
    }
    const Extracted nothing = extract("GETX /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(nothing.result, 0);
}

TEST(HttpParser, HeaderValues)
{
    struct Case {
        const char *what;
        std::string headers;
        const char *agent;
        const char *referer;
        const char *cookie;
    } cases[] = {
        {"agent with a space", "User-Agent: Moz 5\r\n", "Moz 5", "(none)", "(none)"},
        {"referer with a space", "Referer: x y\r\n", "(none)", "(none)", "(none)"},
        {"referer with trailing blanks", "Referer: r  \r\n", "(none)", "r  ", "(none)"},
        {"cookie in the middle", "Cookie: a=b; quorvex=xyz; c=d\r\n", "(none)", "(none)", "xyz"},
        {"cookie empty", "Cookie: quorvex=; a=b\r\n", "(none)", "(none)", "(none)"},
        {"cookie name tail", "Cookie: xquorvex=abc\r\n", "(none)", "(none)", "abc"},
        {"agent with a control byte", "User-Agent: a\x01"
                                      "b\r\n",
         "(none)", "(none)", "(none)"},
        {"LF-only line stops the scan", "User-Agent: u\r\nReferer: r\nCookie: quorvex=q\r\n", "u", "(none)", "(none)"},
        {"continuation passed over", "X: 1\r\n more\r\nUser-Agent: u\r\n", "u", "(none)", "(none)"},
    };
    for (const Case &c : cases) {
        const Extracted e = extract("GET /a HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
        EXPECT_EQ(e.url, "http://h/a") << c.what;
        EXPECT_EQ(e.agent, c.agent) << c.what;
        EXPECT_EQ(e.referer, c.referer) << c.what;
        EXPECT_EQ(e.cookie, c.cookie) << c.what;
        if (e.agent != "(none)") {
            EXPECT_EQ(e.agent_size, static_cast<long long>(e.agent.size()) + 1) << c.what;
        }
        if (e.cookie != "(none)") {
            EXPECT_EQ(e.cookie_size, static_cast<long long>(e.cookie.size())) << c.what;
        }
    }
    // Every stored text counts toward the result: cookie, URL, agent.
    const Extracted all = extract("GET /a HTTP/1.1\r\nHost: h\r\nCookie: quorvex=xyz\r\nUser-Agent: Moz 5\r\n\r\n");
    EXPECT_EQ(all.result, 4 + 11 + 6);
}

TEST(HttpParser, DestinationAsHost)
{
    EXPECT_EQ(extract("GET /a HTTP/1.1\r\n\r\n", "2001:db8::1").url, "http://[2001:db8::1]/a");
    Info i;
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_EQ(http_parser_url_extract("GET /a HTTP/1.1\r\n\r\n", i.info, reinterpret_cast<sockaddr *>(&unix_family)),
              -1);
    EXPECT_EQ(i.info->urlbuf, nullptr);
}

TEST(HttpParser, UrlBuilder)
{
    char url[32];
    EXPECT_EQ(http_parser_make_url(nullptr, 32, "http://", 7, "h", 1, "/a", 2), -1);
    EXPECT_EQ(http_parser_make_url(url, 32, "http://", 7, "h", 1, nullptr, 0), -1);
    EXPECT_EQ(http_parser_make_url(url, 8, "http://", 7, "h", 1, "/a", 2), -1);
    EXPECT_EQ(http_parser_make_url(url, 12, "http://", 7, "h", 1, "/abcdefgh", 9), 12);
    EXPECT_STREQ(url, "http://h/ab");
    EXPECT_EQ(http_parser_make_url(url, 32, "http://", 7, "h", 1, "/a", 2), 11);
    EXPECT_STREQ(url, "http://h/a");
    // A cut never splits an escape.
    EXPECT_EQ(http_parser_make_url(url, 12, "http://", 7, "h", 1, "/a\nb", 4), 11);
    EXPECT_STREQ(url, "http://h/a");
    // Scheme and host beyond the room: no URL, the agent still stored.
    const Extracted e =
        extract("GET /a HTTP/1.1\r\nHost: " + std::string(30, 'h') + "\r\nUser-Agent: u\r\n\r\n", "192.0.2.7", 20);
    EXPECT_EQ(e.url, "(none)");
    EXPECT_EQ(e.url_size, 0);
    EXPECT_EQ(e.agent, "u");
    EXPECT_EQ(e.result, 2);
}

TEST(HttpParser, RtspUrl)
{
    struct Case {
        const char *what;
        const char *line;
        size_t room;
        int result;
        const char *url;
    } cases[] = {
        {"whole", "DESCRIBE rtsp://h/s RTSP/1.0\r\n", 64, 10, "rtsp://h/s"},
        {"cut", "DESCRIBE rtsp://h/s RTSP/1.0\r\n", 5, 5, "rtsp"},
        {"other scheme", "DESCRIBE http://h/s RTSP/1.0\r\n", 64, -1, ""},
        {"no space behind", "DESCRIBE rtsp://h/s", 64, -1, ""},
        {"control bytes", "DESCRIBE rtsp://h/\ts RTSP/1.0\r\n", 64, 13, "rtsp://h/%09s"},
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        char url[64] = "";
        EXPECT_EQ(rtsp_parser_url_extract(line.data(), url, c.room), c.result) << c.what;
        EXPECT_STREQ(url, c.url) << c.what;
    }
}

}  // namespace

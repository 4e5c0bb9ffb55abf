// HTTP request heads into classification results, the URL builder, and the rtsp:// URL of a
// request line.
#include "http_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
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
        // Any method token is a request (origins take them); the words of the list keep their values.
        {"lower-case method", "get /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 49, "http://h/a"},
        {"PATCH", "PATCH /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 49, "http://h/a"},
        {"GETX", "GETX /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 49, "http://h/a"},
        {"PROPFIND", "PROPFIND /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 10, "http://h/a"},
        {"token with punctuation", "M-SEARCH /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 49, "http://h/a"},
        {"not a token", "[GET] /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "(none)"},
        {"method without blank", "GET/a HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "(none)"},
        {"two blanks after the method", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"tab after the method", "GET\t/a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"leading CR LF", "\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"leading LF", "\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"bare LF everywhere", "GET /a HTTP/1.1\nHost: h\n\n", 1, 1, "http://h/a"},
        {"bare LF blank line", "GET /a HTTP/1.1\r\nHost: h\r\n\n", 1, 1, "http://h/a"},
        {"bare CR stops", "GET /a HTTP/1.1\r\nHost: h\r\r\n", 0, 1, "http://h/a"},
        {"host in lower case", "GET /a HTTP/1.1\r\nhost: h\r\n\r\n", 1, 1, "http://h/a"},
        {"host in upper case, no blank", "GET /a HTTP/1.1\r\nHOST:h\r\n\r\n", 1, 1, "http://h/a"},
        {"host in mixed case after others", "GET /a HTTP/1.1\r\nAccept: */*\r\nhOsT: h\r\n\r\n", 1, 1,
         "http://h/a"},
        {"host not ended yet", "GET /a HTTP/1.1\r\nHost: h", 0, 1, "http://192.0.2.7/a"},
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
    const Extracted nothing = extract("[GET] /a HTTP/1.1\r\n\r\n");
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
        {"LF-only lines", "User-Agent: u\nReferer: r\nCookie: quorvex=q\n", "u", "r", "q"},
        {"names in other cases", "user-agent: u\r\nREFERER: r\r\ncookie: quorvex=q\r\n", "u", "r", "q"},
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

// Where a head ends and what body follows it: what comes after both is the next request.
TEST(HttpParser, HeadEndAndBody)
{
    struct Case {
        const char *what;
        std::string head;
        std::string after;
        long long length;
        int chunked;
    } cases[] = {
        {"no body", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET /b", 0, 0},
        {"length", "POST /a HTTP/1.1\r\ncontent-length: 12\r\n\r\n", "", 12, 0},
        {"length, bare LF", "POST /a HTTP/1.1\nContent-Length:3\n\n", "abc", 3, 0},
        {"length not a number", "POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "", 0, 0},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "", 0, 1},
    };
    for (const Case &c : cases) {
        http_request r{};
        EXPECT_EQ(http_request_header_parser((c.head + c.after).c_str(), &r), 1) << c.what;
        EXPECT_EQ(r.head_end, static_cast<int>(c.head.size())) << c.what;
        EXPECT_EQ(r.content_length, c.length) << c.what;
        EXPECT_EQ(r.chunked, c.chunked) << c.what;
    }
    http_request open{};
    EXPECT_EQ(http_request_header_parser("POST /a HTTP/1.1\r\nContent-Length: 12\r\n", &open), 0);
    EXPECT_EQ(open.head_end, 0);
}

// Bodies fed in pieces of every size: each consumes exactly its own bytes, never the request behind.
TEST(HttpParser, BodiesAreCountedAcrossPieces)
{
    struct Case {
        const char *what;
        std::string head;
        std::string body;
    } cases[] = {
        {"length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", std::string("ab\0de", 5)},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"},
        {"chunked with trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1\r\nG\r\n0\r\nX-T: 1\r\n\r\n"},
        {"chunked, bare LF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "2\nab\n0\n\n"},
    };
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    for (const Case &c : cases) {
        http_request r{};
        ASSERT_EQ(http_request_header_parser(c.head.c_str(), &r), 1) << c.what;
        const std::string wire = c.body + next;
        for (size_t piece = 1; piece <= wire.size(); ++piece) {
            http_body body;
            http_body_start(&body, &r);
            size_t used = 0;
            for (size_t at = 0; at < wire.size() && body.mode != HTTP_BODY_NONE; at += piece) {
                const size_t n = std::min(piece, wire.size() - at);
                const auto *bytes = reinterpret_cast<const unsigned char *>(wire.data() + at);
                const size_t took = http_body_consume(&body, bytes, n);
                used += took;
                if (took < n)
                    break;
            }
            EXPECT_EQ(body.mode, HTTP_BODY_NONE) << c.what << ", pieces of " << piece;
            EXPECT_EQ(used, c.body.size()) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(HttpParser, RequestStarts)
{
    struct Case {
        const char *what;
        std::string payload;
        int expected;
    } cases[] = {
        {"GET", "GET /a HTTP/1.1\r\n", HTTP_REQUEST_START},
        {"HEAD", "HEAD /a", HTTP_REQUEST_START},
        {"PUT", "PUT /a", HTTP_REQUEST_START},
        {"DELETE", "DELETE /a", HTTP_REQUEST_START},
        {"OPTIONS", "OPTIONS * HTTP/1.1", HTTP_REQUEST_START},
        {"PROPFIND with a tab", "PROPFIND\t/a", HTTP_REQUEST_START},
        {"leading CR LF", "\r\nPUT /a", HTTP_REQUEST_START},
        {"a token so far", "DELE", HTTP_REQUEST_UNSURE},
        {"a word longer than any method", std::string(33, 'x'), HTTP_REQUEST_NOT},
        {"the longest method word", std::string(32, 'x') + " /", HTTP_REQUEST_START},
        {"empty lines so far", "\r\n\r", HTTP_REQUEST_UNSURE},
        {"nothing", "", HTTP_REQUEST_UNSURE},
        {"a response", "HTTP/1.1 200 OK\r\n", HTTP_REQUEST_NOT},
        {"binary", "\x16\x03\x01", HTTP_REQUEST_NOT},
        {"blank first", " GET /a", HTTP_REQUEST_NOT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_parser_request_start(c.payload.data(), c.payload.size()), c.expected) << c.what;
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

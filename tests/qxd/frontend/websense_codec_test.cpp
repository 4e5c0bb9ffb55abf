// Websense codec: the fields of every request version, the results for short, oversized, cut and
// unknown messages, and the reply layouts byte for byte. Every message is read from a heap block
// of exactly its size, so a read past the end is an ASan report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>

#include "gateway_bytes.h"
#include "websense_codec.h"

using namespace gateway_test;

namespace {

const std::string kUrl = "http://example.com/";

Bytes w1()
{
    return cat({hex("00 2f 00 00 01 81 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 00 00 13"),
                text(kUrl)});
}

Bytes w2(uint8_t type)
{
    Bytes b = cat({hex("00 32 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"), text(kUrl),
                   hex("00 03 62 6f 62")});
    b[5] = type;
    return b;
}

Bytes w3(const Bytes &client, const Bytes &dest)
{
    return cat({hex("00 59 00 00 01 ac 00 00 00 00 00 07"), Bytes(8, 0), client, dest, hex("00 03"), text("GET"),
                hex("00 08"), text("HTTP/1.1"), hex("00 13"), text(kUrl), hex("00")});
}

// Sets the length field to the message's size.
Bytes sized(Bytes b)
{
    b[0] = (uint8_t)(b.size() >> 8);
    b[1] = (uint8_t)b.size();
    return b;
}

Bytes mapped(const std::string &v4)
{
    return cat({Bytes(10, 0), hex("ff ff"), hex(v4)});
}

Bytes plain(const std::string &v4)
{
    return cat({hex(v4), Bytes(12, 0)});
}

std::string address(const qx_ipaddr &ip)
{
    char buf[64] = "";
    inet_ntop(ip.family, ip.family == AF_INET ? (const void *)&ip.addr.ip : (const void *)ip.addr.ip6, buf,
              sizeof(buf));
    return buf;
}

std::string view(const ws_text &t)
{
    return t.start ? std::string(t.start, (size_t)t.length) : std::string("(null)");
}

// Decodes from an exact-size heap copy.
int decode(const Bytes &b, websense_request *req, size_t *taken)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    if (!b.empty())
        memcpy(copy.get(), b.data(), b.size());
    int rc = websense_decode(copy.get(), b.size(), req, taken);
    // Views must point into the block; rebase them onto the caller's bytes for comparison.
    auto rebase = [&](ws_text &t) {
        if (t.start) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(t.start);
            EXPECT_GE(p, copy.get());
            EXPECT_LE(p + t.length, copy.get() + b.size());
            t.start = reinterpret_cast<const char *>(b.data() + (p - copy.get()));
        }
    };
    rebase(req->url);
    rebase(req->user);
    rebase(req->method);
    rebase(req->http_ver);
    return rc;
}

struct RequestCase {
    const char *name;
    Bytes bytes;
    uint16_t version;
    int id;
    std::string url, user, client, dest;
};

TEST(WebsenseCodec, RequestsOfEveryVersionAreRead)
{
    Bytes v6client = cat({hex("20 01 0d b8"), Bytes(11, 0), hex("01")});
    const RequestCase cases[] = {
        {"v1", w1(), WS_VERSION_1, 0, kUrl, "(null)", "10.0.0.1", "93.184.216.34"},
        {"v4 138", w2(138), WS_VERSION_4, 0, kUrl, "bob", "10.0.0.1", "93.184.216.34"},
        {"v4 137", w2(137), WS_VERSION_4, 0, kUrl, "bob", "10.0.0.1", "93.184.216.34"},
        {"v4 139", w2(139), WS_VERSION_4, 0, kUrl, "bob", "10.0.0.1", "93.184.216.34"},
        {"v4 no user", sized(cat({hex("00 00 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"),
                            text(kUrl), hex("00 00")})),
         WS_VERSION_4, 0, kUrl, "(null)", "10.0.0.1", "93.184.216.34"},
        {"v4 user starting with NUL", sized(cat({hex("00 00 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"),
                                             text(kUrl), hex("00 03 00 62 62")})),
         WS_VERSION_4, 0, kUrl, "(null)", "10.0.0.1", "93.184.216.34"},
        {"v1 url cut at NUL", cat({hex("00 2f 00 00 01 81 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 00 00 13"),
                                    text("http://a.test/"), hex("00 41 42 43 44")}),
         WS_VERSION_1, 0, "http://a.test/", "(null)", "10.0.0.1", "93.184.216.34"},
        {"v4A mapped", w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22")), WS_VERSION_4A, 7, kUrl, "(null)", "10.0.0.1",
         "93.184.216.34"},
        {"v4A plain", w3(plain("0a 00 00 01"), plain("5d b8 d8 22")), WS_VERSION_4A, 7, kUrl, "(null)", "10.0.0.1",
         "93.184.216.34"},
        {"v4A IPv6", w3(v6client, mapped("5d b8 d8 22")), WS_VERSION_4A, 7, kUrl, "(null)", "2001:db8::1",
         "::ffff:93.184.216.34"},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        websense_request req;
        size_t taken = 99;
        ASSERT_EQ(decode(c.bytes, &req, &taken), WS_DECODE_OK);
        EXPECT_EQ(taken, c.bytes.size());
        EXPECT_EQ(req.head.size, c.bytes.size());
        EXPECT_EQ(req.head.state, c.bytes[5]);
        EXPECT_EQ(req.head.version, c.version);
        EXPECT_EQ(req.head.id, c.id);
        EXPECT_EQ(view(req.url), c.url);
        EXPECT_EQ(view(req.user), c.user);
        EXPECT_EQ(address(req.head.requester_ip), c.client);
        EXPECT_EQ(address(req.head.dest_ip), c.dest);
    }
}

TEST(WebsenseCodec, EveryCutMessageIsIncomplete)
{
    const Bytes messages[] = {w1(), w2(138), w2(137), w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22")),
                              hex("00 0c 00 00 01 80 00 00 00 00 00 00"), hex("00 06 00 00 01 84")};
    for (const Bytes &m : messages) {
        for (size_t cut = 0; cut < m.size(); cut++) {
            SCOPED_TRACE(show(m) + " cut at " + std::to_string(cut));
            websense_request req;
            size_t taken = 99;
            EXPECT_EQ(decode(Bytes(m.begin(), m.begin() + (long)cut), &req, &taken), WS_DECODE_INCOMPLETE);
            EXPECT_EQ(taken, 0u);
        }
    }
}

TEST(WebsenseCodec, MessagesOfAStreamAreTakenOneByOne)
{
    const Bytes request = w1();
    Bytes stream = cat({hex("00 0c 00 00 01 84 00 00 00 00 00 00"), request, hex("00 0c 00 00 01 80 00 00 00 00 00 00"),
                        Bytes(request.begin(), request.begin() + 10)});
    std::vector<int> types;
    size_t at = 0;
    for (;;) {
        websense_request req;
        size_t taken;
        int rc = decode(Bytes(stream.begin() + (long)at, stream.end()), &req, &taken);
        if (rc != WS_DECODE_OK) {
            EXPECT_EQ(rc, WS_DECODE_INCOMPLETE);
            break;
        }
        types.push_back(req.head.state);
        at += taken;
    }
    EXPECT_EQ(types, (std::vector<int>{132, 129, 128}));
    EXPECT_EQ(stream.size() - at, 10u);
}

struct ErrorCase {
    const char *name;
    Bytes bytes;
    int rc;
};

TEST(WebsenseCodec, BadMessagesAreRefused)
{
    Bytes url_too_long = w1();
    url_too_long[26] = 0x01;
    url_too_long[27] = 0x00;
    Bytes user_past_end = sized(cat({hex("00 00 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"),
                               text(kUrl), hex("00 03")}));
    Bytes user_length_past_end = sized(cat({hex("00 00 00 00 01 8a 00 00 00 00 00 2a 00 00 00 00 0a 00 00 01 5d b8 d8 22 00 13"),
                                      text(kUrl), hex("00")}));
    Bytes v4a_url_to_end = w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22"));
    v4a_url_to_end.pop_back();
    v4a_url_to_end = sized(v4a_url_to_end);
    Bytes huge = w1();
    huge[0] = huge[1] = 0xff;
    Bytes over = w1();
    over[0] = 0x40;
    over[1] = 0x00;
    Bytes control = w1();
    control[28 + 7] = 0x0a;
    Bytes del = w1();
    del[28 + 7] = 0x7f;
    Bytes v4a_control = w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22"));
    v4a_control[v4a_control.size() - 2] = 0x0d;
    Bytes type200 = w1();
    type200[5] = 200;
    const ErrorCase cases[] = {
        {"v1 URL length past the end", url_too_long, WS_DECODE_FIELD_LENGTH},
        {"v4 user past the end", user_past_end, WS_DECODE_FIELD_LENGTH},
        {"v4 user length field past the end", user_length_past_end, WS_DECODE_FIELD_LENGTH},
        {"v4A URL up to the last byte", v4a_url_to_end, WS_DECODE_FIELD_LENGTH},
        {"v1 without its fixed fields", hex("00 0c 00 00 01 81 00 00 00 00 00 00"), WS_DECODE_FIELD_LENGTH},
        {"v4A without its fixed fields", cat({hex("00 34 00 00 01 ac"), Bytes(46, 0)}), WS_DECODE_FIELD_LENGTH},
        {"heartbeat of 6 bytes", hex("00 06 00 00 01 80"), WS_DECODE_MALFORMED},
        {"request shorter than 12", hex("00 0b 00 00 01 81 00 00 00 00 00"), WS_DECODE_MALFORMED},
        {"silent type shorter than 6", hex("00 05 00 00 01 84"), WS_DECODE_MALFORMED},
        {"length 0", hex("00 00 00 00 01 8e"), WS_DECODE_MALFORMED},
        {"length ff ff, at once", Bytes(huge.begin(), huge.begin() + 6), WS_DECODE_MALFORMED},
        {"length 16384", over, WS_DECODE_MALFORMED},
        {"URL holding a line feed", control, WS_DECODE_MALFORMED},
        {"URL holding DEL", del, WS_DECODE_MALFORMED},
        {"v4A URL holding a CR", v4a_control, WS_DECODE_MALFORMED},
        {"type 200, at once", Bytes(type200.begin(), type200.begin() + 6), WS_DECODE_UNSUPPORTED},
        {"type 0", hex("00 0c 00 00 01 00 00 00 00 00 00 00"), WS_DECODE_UNSUPPORTED},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        websense_request req;
        size_t taken = 99;
        EXPECT_EQ(decode(c.bytes, &req, &taken), c.rc);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(req.head.state, c.bytes[5]);
    }
}

TEST(WebsenseCodec, ShortestAcceptedLengths)
{
    websense_request req;
    size_t taken;
    EXPECT_EQ(decode(hex("00 06 00 00 01 84"), &req, &taken), WS_DECODE_OK);
    EXPECT_EQ(taken, 6u);
    EXPECT_EQ(decode(hex("00 06 00 00 01 8e 99"), &req, &taken), WS_DECODE_OK);
    EXPECT_EQ(taken, 6u);
    EXPECT_EQ(decode(hex("00 0c 00 00 01 ae 00 00 00 00 00 00"), &req, &taken), WS_DECODE_OK);
    EXPECT_EQ(taken, 12u);
    // A v1 request without a URL reads as no URL.
    EXPECT_EQ(decode(cat({hex("00 1c 00 00 01 81"), Bytes(22, 0)}), &req, &taken), WS_DECODE_OK);
    EXPECT_EQ(req.url.start, nullptr);
}

const Bytes kDeny = text("DENY-TEXT");

struct ReplyCase {
    const char *name;
    Bytes request;
    bool allow;
    Bytes expected;
};

Bytes e(const Bytes &req, size_t to = 12)
{
    return Bytes(req.begin() + 2, req.begin() + (long)to);
}

TEST(WebsenseCodec, ReplyLayouts)
{
    const uint32_t now = 0x5f5e1234;
    Bytes v4a = w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22"));
    Bytes v4a_header = e(v4a, 20);
    Bytes v4a_deny_header = v4a_header;
    v4a_deny_header[11] = v4a_deny_header[15] = v4a_deny_header[17] = 1;  // bytes 13, 17, 19
    const ReplyCase cases[] = {
        {"v1 allow", w1(), true, cat({hex("00 14"), e(w1()), Bytes(8, 0)})},
        {"v1 deny", w1(), false, cat({hex("00 1d"), e(w1()), hex("00 01 00 01 00 00 00 09"), kDeny})},
        {"138 allow", w2(138), true, cat({hex("00 14"), e(w2(138)), hex("00 00 04 0a 00 00 00 00")})},
        {"138 deny", w2(138), false, cat({hex("00 1d"), e(w2(138)), hex("00 01 04 09 00 00 00 09"), kDeny})},
        {"139 allow", w2(139), true, cat({hex("00 14"), e(w2(139)), hex("00 00 04 0a 00 99 00 00")})},
        {"139 deny", w2(139), false, cat({hex("00 1d"), e(w2(139)), hex("00 01 04 09 00 99 00 09"), kDeny})},
        {"137 allow", w2(137), true, cat({hex("00 16"), e(w2(137)), hex("00 00 04 02 00 99 00 00 00 00")})},
        {"137 deny", w2(137), false,
         cat({hex("00 1f"), e(w2(137)), hex("00 01 04 05 00 99 00 09"), kDeny, hex("00 00")})},
        {"v4A allow", v4a, true,
         cat({hex("00 2d"), v4a_header, hex("00 00 04 0a 00 00 00 00 00 00 00 00 00 08 00 00 00 99 00 00 00"),
              hex("5f 5e 12 34")})},
        {"v4A deny", v4a, false,
         cat({hex("00 36"), v4a_deny_header, hex("00 00 04 09 00 00 00 09"), kDeny,
              hex("00 00 00 00 00 08 00 00 00 99 00 00 00"), hex("5f 5e 12 34")})},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[512];
        memset(out, 0xee, sizeof(out));
        int n;
        if (c.allow) {
            n = websense_reply_allow(c.request.data(), c.request[5], out, sizeof(out), now);
        } else {
            memcpy(out + websense_response_offset(c.request[5]), kDeny.data(), kDeny.size());
            n = websense_reply_deny(c.request.data(), c.request[5], out, sizeof(out), kDeny.size(), now);
        }
        ASSERT_GT(n, 0);
        EXPECT_EQ(show(out, (size_t)n), show(c.expected));
        EXPECT_EQ(out[n], 0xee) << "wrote past the reply";
    }
}

TEST(WebsenseCodec, HeartbeatAndLogReplies)
{
    Bytes hb = hex("00 0c 00 00 01 80 01 02 03 04 05 06");
    Bytes hb43 = hex("00 0c 00 00 01 87 01 02 03 04 05 06");
    Bytes log = hex("00 0c 00 00 01 ae 01 02 03 04 05 06");
    const struct {
        Bytes request;
        Bytes expected;
    } cases[] = {
        {hb, cat({hex("00 14 00 00 01 80 01 02 03 04 05 06"), Bytes(8, 0)})},
        {hb43, hex("00 10 00 00 01 87 01 02 03 04 05 06 00 43 00 00")},
        {log, hex("00 0c 00 00 01 ae 01 02 03 04 05 06")},
    };
    for (const auto &c : cases) {
        uint8_t out[64];
        int n = websense_reply_other(c.request.data(), c.request[5], out, sizeof(out));
        ASSERT_GT(n, 0);
        EXPECT_EQ(show(out, (size_t)n), show(c.expected));
    }
    uint8_t out[64];
    EXPECT_EQ(websense_reply_other(w1().data(), 129, out, sizeof(out)), -1);
    EXPECT_EQ(websense_reply_allow(hb.data(), 128, out, sizeof(out), 0), -1);
}

TEST(WebsenseCodec, RepliesThatDoNotFitAreRefused)
{
    uint8_t out[64] = {};
    Bytes v4a = w3(mapped("0a 00 00 01"), mapped("5d b8 d8 22"));
    EXPECT_EQ(websense_reply_allow(w1().data(), 129, out, 19, 0), -1);
    EXPECT_EQ(websense_reply_allow(w2(137).data(), 137, out, 21, 0), -1);
    EXPECT_EQ(websense_reply_allow(v4a.data(), 172, out, 44, 0), -1);
    EXPECT_EQ(websense_reply_deny(w1().data(), 129, out, 29, 10, 0), -1);
    EXPECT_EQ(websense_reply_deny(w2(137).data(), 137, out, 31, 10, 0), -1);
    EXPECT_EQ(websense_reply_deny(v4a.data(), 172, out, 54, 10, 0), -1);
    EXPECT_EQ(websense_reply_deny(w2(137).data(), 137, out, 32, 10, 0), 32);
}

}  // namespace

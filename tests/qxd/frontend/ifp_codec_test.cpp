// IFP codec: request and heartbeat fields, cut and oversized messages, unknown types, and the
// reply layouts. Messages are read from heap blocks of exactly their size.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "gateway_bytes.h"
#include "ifp_codec.h"

using namespace gateway_test;

namespace {

const std::string kUrl = "http://example.com/";

Bytes f1()
{
    return cat({hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00 00 14 00 00"), text(kUrl), hex("00")});
}

Bytes with_user(const Bytes &user)
{
    Bytes b = cat({f1(), user});
    b[16] = (uint8_t)(user.size() >> 8);
    b[17] = (uint8_t)user.size();
    return b;
}

std::string view(const char *p, uint16_t n)
{
    return p ? std::string(p, n) : std::string("(none)");
}

int decode(const Bytes &b, ifp_packet *packet, size_t *taken)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    if (!b.empty())
        memcpy(copy.get(), b.data(), b.size());
    int rc = ifp_decode(copy.get(), b.size(), packet, taken);
    auto rebase = [&](const char *&p, uint16_t n) {
        if (p) {
            const uint8_t *q = reinterpret_cast<const uint8_t *>(p);
            EXPECT_GE(q, copy.get());
            EXPECT_LE(q + n, copy.get() + b.size());
            p = reinterpret_cast<const char *>(b.data() + (q - copy.get()));
        }
    };
    rebase(packet->url, packet->url_length);
    rebase(packet->username, packet->username_length);
    return rc;
}

TEST(IfpCodec, RequestsAndHeartbeatsAreRead)
{
    const struct {
        const char *name;
        Bytes bytes;
        uint16_t type;
        std::string url, user;
    } cases[] = {
        {"request", f1(), IFP_TYPE_REQUEST, kUrl, "(none)"},
        {"with user", with_user(text(std::string("bob\0", 4))), IFP_TYPE_REQUEST, kUrl, "bob"},
        {"user field starting with NUL", with_user(hex("00 62 00")), IFP_TYPE_REQUEST, kUrl, "(none)"},
        {"user without NUL", with_user(text("bob")), IFP_TYPE_REQUEST, kUrl, "bob"},
        {"heartbeat", hex("02 03 01 02 03 04"), IFP_TYPE_HEARTBEAT, "(none)", "(none)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ifp_packet packet;
        size_t taken = 0;
        ASSERT_EQ(decode(c.bytes, &packet, &taken), IFP_DECODE_OK);
        EXPECT_EQ(taken, c.bytes.size());
        EXPECT_EQ(packet.type, c.type);
        EXPECT_EQ(show(reinterpret_cast<const uint8_t *>(&packet.id), 4), "01 02 03 04");
        EXPECT_EQ(view(packet.url, packet.url_length), c.url);
        EXPECT_EQ(view(packet.username, packet.username_length), c.user);
        if (c.type == IFP_TYPE_REQUEST) {
            EXPECT_EQ(show(reinterpret_cast<const uint8_t *>(&packet.requester_ip), 4), "0a 00 00 01");
        }
    }
}

TEST(IfpCodec, EveryCutMessageIsIncompleteAndAStreamIsTakenInOrder)
{
    const Bytes messages[] = {f1(), with_user(text(std::string("bob\0", 4))), hex("02 03 01 02 03 04")};
    for (const Bytes &m : messages) {
        for (size_t cut = 0; cut < m.size(); cut++) {
            SCOPED_TRACE(show(m) + " cut at " + std::to_string(cut));
            ifp_packet packet;
            size_t taken = 99;
            EXPECT_EQ(decode(Bytes(m.begin(), m.begin() + (long)cut), &packet, &taken), IFP_DECODE_INCOMPLETE);
            EXPECT_EQ(taken, 0u);
        }
    }
    Bytes stream = cat({f1(), hex("02 03 09 09 09 09"), f1()});
    size_t at = 0;
    int answered = 0;
    for (;;) {
        ifp_packet packet;
        size_t taken;
        if (decode(Bytes(stream.begin() + (long)at, stream.end()), &packet, &taken) != IFP_DECODE_OK)
            break;
        at += taken;
        answered++;
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(at, stream.size());
}

TEST(IfpCodec, BadMessagesAreRefused)
{
    Bytes huge_url = f1();
    huge_url[14] = huge_url[15] = 0xff;
    Bytes crlf = f1();
    crlf[18 + 5] = 0x0d;
    crlf[18 + 6] = 0x0a;
    Bytes just_over = hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00 3f ee 00 00");  // 18 + 16366 = 16384
    const struct {
        const char *name;
        Bytes bytes;
        int rc;
        uint16_t type;
    } cases[] = {
        {"unknown type, decided on 2 bytes", hex("05 00"), IFP_DECODE_UNSUPPORTED, 5},
        {"reply type sent as request", hex("01 02 01 02 03 04"), IFP_DECODE_UNSUPPORTED, 0x0201},
        {"URL length ff ff, at once", Bytes(huge_url.begin(), huge_url.begin() + 18), IFP_DECODE_MALFORMED, 2},
        {"one byte over the buffer", just_over, IFP_DECODE_MALFORMED, 2},
        {"URL holding CR LF", crlf, IFP_DECODE_MALFORMED, 2},
        {"user holding a tab", with_user(hex("62 09 62 00")), IFP_DECODE_MALFORMED, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ifp_packet packet;
        size_t taken = 99;
        EXPECT_EQ(decode(c.bytes, &packet, &taken), c.rc);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(packet.type, c.type);
    }
    // The largest message that fits is only waited for.
    Bytes at_limit = hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00 3f ed 00 00");
    ifp_packet packet;
    size_t taken;
    EXPECT_EQ(decode(at_limit, &packet, &taken), IFP_DECODE_INCOMPLETE);
}

TEST(IfpCodec, ReplyLayouts)
{
    uint32_t id;
    memcpy(&id, hex("01 02 03 04").data(), 4);
    uint8_t out[64];
    memset(out, 0xee, sizeof(out));
    int n = ifp_reply_allow(id, out, sizeof(out));
    EXPECT_EQ(show(out, (size_t)n), "02 00 01 02 03 04 00 00 00 01 00");
    n = ifp_reply_heartbeat(id, out, sizeof(out));
    EXPECT_EQ(show(out, (size_t)n), "03 02 01 02 03 04 00 00 00 00");
    memset(out, 0xee, sizeof(out));
    memcpy(out + IFP_URL_OFFSET, "http://d/", 10);
    n = ifp_reply_deny(id, out, sizeof(out));
    EXPECT_EQ(show(out, (size_t)n), show(cat({hex("01 02 01 02 03 04 00 00 00 0a"), text("http://d/"), hex("00")})));
    // A deny text without its NUL inside the buffer is refused, not sent with a wrong length.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ifp_reply_deny(id, out, sizeof(out)), -1);
    EXPECT_EQ(ifp_reply_allow(id, out, 10), -1);
    EXPECT_EQ(ifp_reply_heartbeat(id, out, 9), -1);
}

}  // namespace

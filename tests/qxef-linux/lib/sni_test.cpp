// Server names from ClientHellos and tagged handshakes, on exact-size buffers so that a read
// past the payload shows under the address sanitizer.
#include "sni.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

void push16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void push_le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A ClientHello record: one cipher suite, one compression method, the given extensions.
Bytes client_hello(const Bytes &extensions, unsigned char record_minor = 1)
{
    Bytes b = {22, 3, record_minor, 0, 0, 1, 0, 0, 0, 3, 3};
    b.resize(43, 0x11);  // random
    b.push_back(0);      // session id length
    push16(b, 2);
    push16(b, 0x1301);
    b.push_back(1);
    b.push_back(0);
    push16(b, static_cast<unsigned>(extensions.size()));
    b.insert(b.end(), extensions.begin(), extensions.end());
    put16(b, 3, static_cast<unsigned>(b.size() - 5));
    return b;
}

Bytes server_name_extension(const std::string &name)
{
    Bytes e;
    push16(e, 0);
    push16(e, static_cast<unsigned>(name.size() + 5));
    push16(e, static_cast<unsigned>(name.size() + 3));
    e.push_back(0);
    push16(e, static_cast<unsigned>(name.size()));
    e.insert(e.end(), name.begin(), name.end());
    return e;
}

Bytes padding_extension(size_t length)
{
    Bytes e;
    push16(e, 21);
    push16(e, static_cast<unsigned>(length));
    e.resize(e.size() + length, 0);
    return e;
}

Bytes tagged_hello(const std::vector<std::pair<std::string, std::string>> &tags)
{
    Bytes values;
    Bytes table;
    for (const auto &[tag, value] : tags) {
        table.insert(table.end(), tag.begin(), tag.end());
        table.resize(table.size() + (4 - tag.size()), 0);
        values.insert(values.end(), value.begin(), value.end());
        push_le32(table, static_cast<uint32_t>(values.size()));
    }
    Bytes b = {'1', 'Q', 'T', 'V', '0'};
    push_le32(b, static_cast<uint32_t>(8 + table.size() + values.size()));
    b.insert(b.end(), {'C', 'H', 'L', 'O'});
    push_le32(b, static_cast<uint32_t>(tags.size()));
    b.insert(b.end(), table.begin(), table.end());
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

// The parser sees exactly these bytes, nothing behind them.
int parse(int (*parser)(const unsigned char *, size_t, const char **, size_t *), const Bytes &b, std::string *name)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size()]);
    memcpy(exact.get(), b.data(), b.size());
    const char *at = nullptr;
    size_t length = 0;
    const int result = parser(exact.get(), b.size(), &at, &length);
    if (result == 0) {
        EXPECT_GE(reinterpret_cast<const unsigned char *>(at), exact.get());
        EXPECT_LE(reinterpret_cast<const unsigned char *>(at) + length, exact.get() + b.size());
        name->assign(at, length);
    }
    return result;
}

TEST(SniParse, ClientHelloForms)
{
    Bytes named = client_hello(server_name_extension("example.com"));
    Bytes unnamed = client_hello(padding_extension(40));
    Bytes short_hello = client_hello(padding_extension(40));
    short_hello.resize(63);
    put16(short_hello, 3, 58);
    struct Case {
        const char *what;
        Bytes hello;
        int expected;
        std::string name;
    } cases[] = {
        {"server name first", named, 0, "example.com"},
        {"no server name", unnamed, -1, ""},
        {"63 bytes", short_hello, -2, ""},
        {"record version 3.4", client_hello(server_name_extension("example.com"), 4), -2, ""},
        {"record version 3.0", client_hello(server_name_extension("example.com"), 0), -2, ""},
        {"after padding", client_hello([] {
             Bytes e = padding_extension(10);
             Bytes s = server_name_extension("b.test");
             e.insert(e.end(), s.begin(), s.end());
             return e;
         }()),
         0, "b.test"},
        // Bytes behind the extension block (inside the record) are not extensions.
        {"a name behind the extension block", [] {
             Bytes h = client_hello(padding_extension(40));
             const Bytes s = server_name_extension("behind.test");
             h.insert(h.end(), s.begin(), s.end());
             put16(h, 3, static_cast<unsigned>(h.size() - 5));
             return h;
         }(),
         -1, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        EXPECT_EQ(parse(sni_parse_TLS, c.hello, &name), c.expected) << c.what;
        EXPECT_EQ(name, c.name) << c.what;
    }
    // A hello without server name is an answer: the tagged form is not tried.
    std::string name;
    EXPECT_EQ(parse(sni_parse, unnamed, &name), -1);
}

TEST(SniParse, TaggedHandshake)
{
    Bytes hello = tagged_hello({{"PAD", "xxxxxxxx"}, {"SNI", "q.test"}, {"VER", "Q043"}});
    std::string name;
    EXPECT_EQ(parse(sni_parse_fbmess_TLS, hello, &name), 0);
    EXPECT_EQ(name, "q.test");
    name.clear();
    EXPECT_EQ(parse(sni_parse, hello, &name), 0);
    EXPECT_EQ(name, "q.test");
    Bytes small = hello;
    small.resize(FB_SSL_MIN_SIZE);
    EXPECT_EQ(parse(sni_parse, small, &name), -2);
    EXPECT_EQ(parse(sni_parse, tagged_hello({{"PAD", "xx"}, {"VER", "Q043"}, {"PAD", "yyyyyyyyyyyyyyyy"}}), &name),
              -2);
}

TEST(SniParse, FieldsOutsideThePayloadAreRefused)
{
    // A session id of 255 bytes in a 70-byte hello puts the cipher-suite length outside.
    Bytes long_session = client_hello(padding_extension(2));
    long_session.resize(70);
    put16(long_session, 3, 65);
    long_session[43] = 255;
    // A tag count whose table size wraps 32 bits.
    Bytes wrapping = tagged_hello({{"SNI", "q.test"}, {"PAD", "pppppppppp"}});
    wrapping[13] = 0x01;
    wrapping[14] = 0;
    wrapping[15] = 0;
    wrapping[16] = 0x20;
    // One tag more than the table holds: the table ends 8 bytes past the message.
    Bytes long_table = tagged_hello({{"PAD", "pppp"}, {"SNI", "q.test"}});
    long_table[13] = 3;
    // Two tags in a message of 16 bytes: the table (8 bytes per tag from offset 17) ends 8 bytes
    // past the message and the payload.
    Bytes table_past_end = {'1', 'Q', 'T', 'V', '0', 16, 0, 0, 0, 'C', 'H', 'L', 'O', 2, 0, 0, 0,
                            'S', 'N', 'I', 0, 1, 0, 0, 0, 'x'};
    // The SNI value ends behind the message.
    Bytes long_value = tagged_hello({{"PAD", "pppp"}, {"SNI", "q.test"}});
    long_value[17 + 8 + 4] = 40;
    // Extension lengths running past the payload.
    Bytes long_extension = client_hello(server_name_extension("example.com"));
    put16(long_extension, 54, 200);
    const std::pair<const char *, Bytes> cases[] = {
        {"session id 255", long_session},         {"tag count 0x20000001", wrapping},
        {"table past the message", long_table},   {"value past the message", long_value},
        {"table past the payload", table_past_end},
        {"extension past the payload", long_extension},
    };
    for (const auto &[what, bytes] : cases) {
        std::string name;
        EXPECT_EQ(parse(sni_parse, bytes, &name), -2) << what;
    }
}

TEST(SniParse, FlowCopiesTheNameOfTheFirstPayloadPacketOnly)
{
    Bytes hello = client_hello(server_name_extension("example.com"));
    Bytes frame(20, 0);  // headers before the payload
    frame.insert(frame.end(), hello.begin(), hello.end());
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    pcap_skb skb{&header, frame.data(), 0, 0, 0};
    qx_info record{};
    record.data_packets = 2;
    EXPECT_EQ(flow_data_parse_sni(&record, &skb, 20), -2);
    EXPECT_EQ(record.sniname, nullptr);
    record.data_packets = 1;
    header.caplen = 20 + 63;
    EXPECT_EQ(flow_data_parse_sni(&record, &skb, 20), -2);
    EXPECT_EQ(record.sniname, nullptr);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    ASSERT_EQ(flow_data_parse_sni(&record, &skb, 20), 0);
    ASSERT_NE(record.sniname, nullptr);
    EXPECT_STREQ(record.sniname, "example.com");
    free(record.sniname);
}

}  // namespace

// The layer-7 pattern set: list order and replacement, refusals, analysis of HTTP-classified
// flows, report URLs and names, the text interface, and reloads beside a matching worker.
#include "pattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qxtest.h"

namespace {

class Patterns : public ::testing::Test {
protected:
    qx_pattern_instance set{};
    void SetUp() override { pattern_init(&set, 1); }
    void TearDown() override { pattern_instance_destroy(&set); }

    std::vector<std::pair<unsigned, std::string>> order(int protocol)
    {
        std::vector<std::pair<unsigned, std::string>> out;
        list_head *head = pattern_get_list(&set, protocol);
        for (list_head *at = head->next; at != head; at = at->next) {
            const pattern *p = qx_list_entry(at, pattern, list);
            out.emplace_back(p->id, p->name);
        }
        return out;
    }
};

qx_conntrack_tuple key_to(const char *address, unsigned port, int protocol = 6)
{
    qx_conntrack_tuple key{};
    if (strchr(address, ':') != nullptr) {
        key.ip_v = 6;
        inet_pton(AF_INET6, address, &key.dst.u3.ip6);
    } else {
        key.ip_v = 4;
        inet_pton(AF_INET, address, &key.dst.u3.ip);
    }
    key.dst.u.tcp.port = htons(static_cast<uint16_t>(port));
    key.dst.protonum = static_cast<u_int8_t>(protocol);
    return key;
}

struct Info {
    std::unique_ptr<char[]> block;
    pattern_protocol_info *info;
    explicit Info(long long buf_size = 512)
        : block(new char[sizeof(pattern_protocol_info) + static_cast<size_t>(buf_size)]())
    {
        info = reinterpret_cast<pattern_protocol_info *>(block.get());
        info->buf_size = buf_size;
    }
    std::string url() const { return info->urlbuf ? info->urlbuf : "(none)"; }
};

TEST_F(Patterns, ListOrderAndReplacement)
{
    for (unsigned id : {30u, 10u, 20u})
        ASSERT_EQ(pattern_add(&set, id, ("p" + std::to_string(id)).c_str(), 6, "x"), 0);
    EXPECT_EQ(order(6), (std::vector<std::pair<unsigned, std::string>>{{10, "p10"}, {20, "p20"}, {30, "p30"}}));
    ASSERT_EQ(pattern_add(&set, 50, "http", 6, "GET"), 0);
    EXPECT_EQ(order(6).front(), (std::pair<unsigned, std::string>{50, "http"}));
    EXPECT_EQ(set.pattern_http->id, 50u);
    ASSERT_EQ(pattern_add(&set, 5, "dns", 17, "x"), 0);
    EXPECT_EQ(order(17).size(), 1u);
    EXPECT_EQ(order(6).size(), 4u);

    qx_pattern_instance fresh{};
    pattern_init(&fresh, 0);
    for (unsigned id : {10u, 20u, 30u})
        ASSERT_EQ(pattern_add(&fresh, id, id == 20 ? "ssl.misc" : "p", 6, "x"), 0);
    pattern *twenty = fresh.pattern_sslmisc;
    twenty->counters = {7, 70};
    ASSERT_EQ(pattern_add(&fresh, 20, "x2", 6, "y"), 0);
    EXPECT_EQ(fresh.pattern_sslmisc, twenty) << "a replacement leaves the shortcuts";
    EXPECT_STREQ(twenty->name, "x2");
    EXPECT_EQ(twenty->counters.pcnt, 0u);
    EXPECT_EQ(twenty->counters.bcnt, 0u);
    pattern_instance_destroy(&fresh);
}

TEST_F(Patterns, Refusals)
{
    struct Case {
        const char *what;
        unsigned id;
        std::string name;
        int protocol;
        std::string expression;
        int result;
        const char *message;
    } cases[] = {
        {"name of 33", 1, std::string(33, 'n'), 6, "x", -1, "ERROR: pattern_add: Invalid length of pattern name\n"},
        {"name of 32", 2, std::string(32, 'n'), 6, "x", 0, ""},
        {"empty expression", 3, "e", 6, "", -1, "ERROR: pattern_add: Invalid length of pattern expression\n"},
        {"expression of 8193", 4, "e", 6, std::string(8193, 'x'), -1,
         "ERROR: pattern_add: Invalid length of pattern expression\n"},
        {"id 0", 0, "z", 6, "x", -1, ""},
        {"protocol 1", 5, "i", 1, "x", -1, ""},
        {"bad expression", 6, "b", 6, "a**", -1,
         "ERROR: <3>Regexp: nested *?+\nERROR: pattern_add: Invalid pattern expression\n"},
    };
    for (const Case &c : cases) {
        qxtest::StdoutCapture out;
        const int result = pattern_add(&set, c.id, c.name.c_str(), c.protocol, c.expression.c_str());
        const std::string printed = out.text();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(printed, c.message) << c.what;
    }
    ASSERT_EQ(order(6).size(), 1u);
    EXPECT_EQ(order(6)[0].second, std::string(32, 'n'));
}

TEST_F(Patterns, AnalysisOfHttpClassifiedFlows)
{
    ASSERT_EQ(pattern_add(&set, 50, "http", 6, "^GET "), 0);
    ASSERT_EQ(pattern_add(&set, 60, "other", 6, "HTTP"), 0);
    qx_info record{};
    record.tuple = key_to("192.0.2.7", 80);
    std::string response = "HTTP/1.1 200 OK\r\n\r\n";
    record.data = response.data();
    record.data_len = static_cast<unsigned>(response.size());
    record.status = QX_CLASSIFIED_HTTP_BIT;
    EXPECT_EQ(pattern_analyze_buffer(&set, &record), PATTERN_NOMATCH);
    EXPECT_EQ(record.data_len, 0u);
    EXPECT_EQ(record.data[0], '\0');
    EXPECT_EQ(set.pattern_http->counters.pcnt, 0u) << "no expression tried";

    std::string request = "GET /x HTTP/1.1\r\n\r\n";
    record.data = request.data();
    record.data_len = static_cast<unsigned>(request.size());
    EXPECT_EQ(pattern_analyze_buffer(&set, &record), PATTERN_MATCH);
    EXPECT_EQ(record.pattern, set.pattern_http);
    EXPECT_EQ(set.pattern_http->counters.pcnt, 1u);
    EXPECT_EQ(set.pattern_http->counters.bcnt, request.size());
    EXPECT_EQ(record.data_len, request.size());

    // Only the http expression is tried: "other" would match this text.
    std::string post = "POST /HTTP HTTP/1.1\r\n\r\n";
    record.data = post.data();
    record.data_len = static_cast<unsigned>(post.size());
    EXPECT_EQ(pattern_analyze_buffer(&set, &record), PATTERN_NOMATCH);
    EXPECT_EQ(qx_counter_get(set.pattern_analyze_packets), 3u);
    EXPECT_EQ(qx_counter_get(set.pattern_analyze_classified), 1u);

    // An unclassified flow walks the list; a match of another pattern takes the payload.
    qx_info fresh{};
    fresh.tuple = record.tuple;
    fresh.data = response.data();
    response = "HTTP/1.1 200 OK";
    fresh.data = response.data();
    fresh.data_len = static_cast<unsigned>(response.size());
    EXPECT_EQ(pattern_analyze_buffer(&set, &fresh), PATTERN_MATCH);
    EXPECT_STREQ(fresh.pattern->name, "other");
    EXPECT_TRUE(test_bit(QX_CLASSIFIED_BIT, &fresh.status));
    EXPECT_EQ(fresh.data_len, 0u);
    EXPECT_EQ(pattern_analyze_buffer(&set, &fresh), PATTERN_NOMATCH);
    EXPECT_EQ(qx_counter_get(set.pattern_analyze_nodata), 1u);
}

TEST_F(Patterns, ReportUrlsAndNames)
{
    struct Case {
        const char *what;
        int kind;
        const char *protocol;
        qx_conntrack_tuple key;
        const char *sni;
        std::string text;
        int mangling;
        const char *name;
        const char *url;
    } cases[] = {
        {"ssl.misc mangled", PATTERN_PROTO_NORMAL, "ssl.misc", key_to("192.0.2.7", 443), nullptr, "", 1, "https",
         "https://192.0.2.7:443/"},
        {"ssl.misc plain", PATTERN_PROTO_NORMAL, "ssl.misc", key_to("192.0.2.7", 443), nullptr, "", 0, "caller",
         "ssl://192.0.2.7:443/"},
        {"bittorrent v4", PATTERN_PROTO_NORMAL, "bittorrent.p2p", key_to("192.0.2.7", 6881), nullptr, "", 1, "caller",
         "bittorrent://192.0.2.7:6881/"},
        {"bittorrent v6", PATTERN_PROTO_NORMAL, "bittorrent.p2p", key_to("2001:db8::1", 6881), nullptr, "", 1,
         "caller", "bittorrent://[2001:db8::1]:6881/"},
        {"port 0", PATTERN_PROTO_NORMAL, "bittorrent.p2p", key_to("192.0.2.7", 0, 17), nullptr, "", 1, "caller",
         "bittorrent://192.0.2.7/"},
        {"server name 443", PATTERN_PROTO_NORMAL, "ssl.misc", key_to("192.0.2.7", 443), "s", "", 1, "https",
         "https://s"},
        {"server name 8443", PATTERN_PROTO_NORMAL, "ssl.misc", key_to("192.0.2.7", 8443), "s", "", 1, "https",
         "https://s:8443"},
        {"server name with LF", PATTERN_PROTO_NORMAL, "", key_to("192.0.2.7", 443), "a\nb", "", 1, "https",
         "https://a%0Ab"},
        {"dns", PATTERN_PROTO_DNS, "dns", key_to("192.0.2.7", 53, 17), nullptr, "a.example.com/", 1, "dns",
         "dns://a.example.com/"},
        {"dns label with LF", PATTERN_PROTO_DNS, "dns", key_to("192.0.2.7", 53, 17), nullptr, "a\nb.example/", 1,
         "dns", "dns://a%0Ab.example/"},
        {"connect", PATTERN_PROTO_NORMAL, "connect", key_to("192.0.2.7", 443), nullptr, "", 1, "caller",
         "connect://192.0.2.7:443/"},
        {"unknown", PATTERN_PROTO_NORMAL, "unknown", key_to("192.0.2.7", 443), nullptr, "", 1, "caller",
         "unknown://192.0.2.7:443/"},
        {"no address", PATTERN_PROTO_NORMAL, "x.y", qx_conntrack_tuple{}, nullptr, "", 1, "caller",
         "http://invalidipaddrtomakeprotocolurl/"},
        {"http", PATTERN_PROTO_HTTP, "http", key_to("192.0.2.7", 80), nullptr, "GET /a\r\nX HTTP/1.1\r\nHost: h\r\n\r\n",
         1, "caller", "http://h/a%0D%0AX"},
        {"http no address", PATTERN_PROTO_HTTP, "http", qx_conntrack_tuple{}, nullptr, "GET / HTTP/1.1\r\n\r\n", 1,
         "caller", "http://invalidipaddrtomakeurl/"},
        {"rtsp", PATTERN_PROTO_RTSP, "rtsp", key_to("192.0.2.7", 554), nullptr, "DESCRIBE rtsp://h/s RTSP/1.0\r\n", 1,
         "caller", "rtsp://h/s"},
    };
    for (Case &c : cases) {
        set.https_mangling = c.mangling;
        Info i;
        strcpy(i.info->protocolName, "caller");
        pattern_extract_protocol(&set, nullptr, c.kind, c.protocol, &c.key, c.sni, c.text.data(), i.info);
        EXPECT_STREQ(i.info->protocolName, c.name) << c.what;
        EXPECT_EQ(i.url(), c.url) << c.what;
        EXPECT_EQ(i.info->urlbuffer_size, static_cast<long long>(strlen(c.url)) + 1) << c.what;
    }
    EXPECT_EQ(qx_counter_get(set.pattern_extract_protocol_error), 0u);
}

TEST_F(Patterns, UnparsableRequestsShowTheirRequestLineOnly)
{
    const qx_conntrack_tuple key = key_to("192.0.2.7", 80);
    {
        std::string head = "[PATCH] / HTTP/1.1\r\nCookie: quorvex=s\r\n\r\n";
        Info i;
        qxtest::StdoutCapture out;
        pattern_extract_protocol(&set, nullptr, PATTERN_PROTO_HTTP, "http", &key, nullptr, head.data(), i.info);
        const std::string printed = out.text();
        EXPECT_EQ(printed, "ERROR: pattern_extract_protocol: Invalid HTTP Can't Parse: [PATCH] / HTTP/1.1\n");
        EXPECT_EQ(i.url(), "http://invalidurl2222/");
        EXPECT_EQ(i.info->urlbuffer_size, 23);
    }
    {
        std::string line = "DESCRIBE http://h/\x01 RTSP/1.0\r\nAuthorization: Basic x\r\n";
        Info i;
        qxtest::StdoutCapture out;
        pattern_extract_protocol(&set, nullptr, PATTERN_PROTO_RTSP, "rtsp", &key, nullptr, line.data(), i.info);
        const std::string printed = out.text();
        EXPECT_EQ(printed, "ERROR: pattern_extract_protocol: Invalid RTSP Can't Parse: DESCRIBE http://h/\\x01 RTSP/1.0\n");
        EXPECT_EQ(i.url(), "http://invalidurl2222/");
    }
    {
        // A Host too long for the room: no URL is no request either; the agent stays.
        std::string head = "GET /a HTTP/1.1\r\nHost: " + std::string(30, 'h') + "\r\nUser-Agent: u\r\n\r\n";
        Info i(30);
        qxtest::StdoutCapture out;
        pattern_extract_protocol(&set, nullptr, PATTERN_PROTO_HTTP, "http", &key, nullptr, head.data(), i.info);
        out.text();
        EXPECT_EQ(i.url(), "http://invalidurl2222/");
        ASSERT_NE(i.info->agentbuf, nullptr);
        EXPECT_STREQ(i.info->agentbuf, "u");
    }
    EXPECT_EQ(qx_counter_get(set.pattern_extract_protocol_error), 3u);
}

TEST_F(Patterns, TextInterface)
{
    const std::string four = "web\n^GET\\x20\n7\ntcp\n";
    EXPECT_EQ(pattern_store(&set, four.c_str(), four.size()), static_cast<int>(four.size()));
    ASSERT_EQ(order(6).size(), 1u);
    const std::string sctp = "x\ny\n8\nsctp\n";
    EXPECT_EQ(pattern_store(&set, sctp.c_str(), sctp.size()), -1);
    EXPECT_EQ(order(6).size(), 1u);
    {
        qxtest::StdoutCapture out;
        const int deleted = pattern_store(&set, "nothere\n", 8);
        const int parsed = pattern_store(&set, "a\nb\n", 4);
        const std::string printed = out.text();
        EXPECT_EQ(deleted, -1);
        EXPECT_EQ(parsed, -1);
        EXPECT_EQ(printed, "ERROR: store_pattern: Failed to delete pattern nothere\n"
                              "ERROR: store_pattern: Unable to parse protocol id\n");
    }
    ASSERT_EQ(pattern_add(&set, 9, "dns", 17, "x"), 0);
    std::string get = "GET / HTTP/1.0";
    qx_info record{};
    record.tuple = key_to("192.0.2.7", 80);
    record.data = get.data();
    record.data_len = static_cast<unsigned>(get.size());
    ASSERT_EQ(pattern_analyze_buffer(&set, &record), PATTERN_MATCH);
    char shown[512];
    const int length = pattern_show(&set, shown, sizeof shown);
    EXPECT_EQ(std::string(shown, static_cast<size_t>(length)),
              "pkts             bytes            proto  id     name\n"
              "1                14               tcp    7      web\n"
              "0                0                udp    9      dns\n");
    EXPECT_EQ(pattern_store(&set, "web\n", 4), 4);
    EXPECT_EQ(order(6).size(), 0u);
}

TEST(PatternText, EscapesAndHexDigits)
{
    qxtest::StdoutCapture out;
    char *decoded = pre_process("\\x41\\x2e\\x4");
    const int bad = hex2dec('g');
    const int fifteen = hex2dec('F');
    const std::string printed = out.text();
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded, "A.\\x4");
    free(decoded);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(fifteen, 15);
    EXPECT_EQ(printed, "ERROR: Warning: layer7 regexp contains a control character, ., in hex (\\x2e).\n"
                          "I recommend that you write this as . or \\., depending on what you meant.\n"
                          "ERROR: hex2dec: bad value!\n");
}

// Reloads beside a worker that analyses and extracts under the lock, as the tracker does.
TEST_F(Patterns, ThreadReloadBesideAnalysis)
{
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        for (int round = 0; round < 200; ++round) {
            qx_pattern_instance built{};
            pattern_init(&built, 1);
            pattern_add(&built, 50, "http", 6, "^GET ");
            pattern_add(&built, 60, "ssl.misc", 6, "^\x16\x03");
            pattern_swap(&set, &built);
            pattern_instance_destroy(&built);
            if (round % 2 == 0) {
                pattern_unload(&set);
                pattern_add(&set, 70, "bittorrent.p2p", 6, "BitTorrent");
            }
        }
        stop = true;
    });
    std::string text = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const qx_conntrack_tuple key = key_to("192.0.2.7", 80);
    int matched = 0;
    while (!stop) {
        qx_info record{};
        record.tuple = key;
        std::string copy = text;
        record.data = copy.data();
        record.data_len = static_cast<unsigned>(copy.size());
        pattern_instance_lock(&set);
        if (pattern_analyze_buffer(&set, &record) == PATTERN_MATCH) {
            ++matched;
            Info i;
            pattern_extract_protocol(&set, nullptr, PATTERN_PROTO_HTTP, record.pattern->name, &key, nullptr,
                                     copy.data(), i.info);
            record.pattern = nullptr;
        }
        pattern_instance_unlock(&set);
    }
    loader.join();
    // The last round left the swapped-in set live: it classifies.
    qx_info record{};
    record.tuple = key;
    record.data = text.data();
    record.data_len = static_cast<unsigned>(text.size());
    pattern_instance_lock(&set);
    EXPECT_EQ(pattern_analyze_buffer(&set, &record), PATTERN_MATCH);
    pattern_instance_unlock(&set);
    ASSERT_NE(record.pattern, nullptr);
    EXPECT_STREQ(record.pattern->name, "http");
    EXPECT_EQ(set.pattern_http, record.pattern);
    EXPECT_EQ(qx_counter_get(set.pattern_analyze_classified), static_cast<uint32_t>(matched + 1));
}

}  // namespace

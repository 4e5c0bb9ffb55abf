// The category name protocol codec on its own: framing of every request kind cut at every byte
// and pipelined, the parsed fields and option values, the answer layouts of every version, the
// text reply, and the client's requests and answer framing.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bvn_codec.h"
#include "http_method.h"

namespace {

// Builds a string from byte values, zeros included. A literal such as "\1\0\3" turned into a
// std::string would stop at its first zero byte. Values above 127, such as 0xfe, keep their bit
// pattern through the cast to char.
std::string b(std::initializer_list<int> bytes)
{
    std::string out;
    for (int c : bytes)
        out.push_back((char)c);
    return out;
}

// Lays out a version 103 or 104 request: three prefix bytes, the identifier up to a line feed,
// four raw request id bytes with no separator after them, the URL, then two line feeds. Option
// lines have no parameter of their own; callers append them to url after a line feed.
std::string q3(const std::string &id, const std::string &rid, const std::string &url, int version = 103)
{
    return b({1, 0, version - 100}) + id + "\n" + rid + url + "\n\n";
}

// Lays out a version 101 or 102 request, which has fixed positions: three prefix bytes, a 16-byte
// identifier field, the URL and one zero byte. The length is therefore 20 plus that of the URL.
std::string q2(const std::string &id, const std::string &url, int version = 102)
{
    std::string field = id;
    // Pads a short identifier with zeros and would cut one longer than 16 bytes, so the URL starts
    // at offset 19 in either case.
    field.resize(16, '\0');
    return b({1, 0, version - 100}) + field + url + std::string(1, '\0');
}

// The caller owns the returned set and has to release it with category_free, which is what CatSet
// does.
cat_t *cats_of(std::initializer_list<uint32_t> numbers)
{
    cat_t *set = category_new();
    for (uint32_t n : numbers)
        category_add_number(set, n);
    return set;
}

// Frees the set at the end of the scope, also when a failed ASSERT returns early from the test.
// Keep it a plain local: a copy would hold the same pointer and free it a second time.
struct CatSet {
    cat_t *set;
    explicit CatSet(std::initializer_list<uint32_t> numbers) : set(cats_of(numbers)) {}
    ~CatSet() { category_free(set); }
};

// Every request kind is incomplete at every cut before its last byte, complete at it, and the
// framer never reads past the length it is given (a heap copy of exactly that length).
TEST(BvnCodecFrame, EveryKindIsIncompleteUntilItsLastByte)
{
    const std::vector<std::string> requests = {
        q2("peerA", "http://a.test/x", 101),
        q2("peerA", "http://a.test/x"),
        q2("0123456789abcdef", "http://a.test/x"),  // a full identifier field has no terminator
        q3("peerA", b({0x0a, 0x0a, 0, 0}), "http://a.test/x"),  // line feeds inside the id end nothing
        q3("peerA", b({1, 0, 0, 0}), "http://a.test/x\nD4C0000207\nRhttp://r.test/\nM2", 104),
        "BVNgeturlcat http://a.test/x\n",
        "BVNreload all\r\n",
    };
    for (const std::string &request : requests) {
        // Starts at zero bytes, where the vector is empty and data() may be null; the framer has
        // to answer "incomplete" for that too.
        for (size_t cut = 0; cut < request.size(); cut++) {
            std::vector<char> heap(request.begin(), request.begin() + (long)cut);
            EXPECT_EQ(bvn_frame_request(heap.data(), cut), BVN_FRAME_INCOMPLETE) << request << " cut " << cut;
        }
        std::vector<char> whole(request.begin(), request.end());
        // A complete request gives its own length, not a mere yes, since the caller needs to know
        // where the next request starts.
        EXPECT_EQ(bvn_frame_request(whole.data(), whole.size()), (ssize_t)request.size()) << request;
    }
}

TEST(BvnCodecFrame, PipelinedRequestsAreFramedOneByOne)
{
    // The kinds are mixed because each ends differently: two line feeds, a zero byte or a single
    // line feed. The end must be searched by the kind of the first request, whatever follows it.
    // In the first row both are version 103: 25 bytes each, so the framer gives 25 for the 50
    // bytes joined.
    struct Case {
        std::string first, second;
    } cases[] = {
        {q3("a", "rrrr", "http://a.test/"), q3("b", "ssss", "http://b.test/")},
        {q3("a", "rrrr", "http://a.test/"), q2("b", "http://b.test/")},
        {q2("a", "http://a.test/", 101), "BVNfoo\n"},
        {"BVNsavecache\n", q3("a", "rrrr", "http://a.test/", 104)},
    };
    for (const Case &c : cases) {
        std::string both = c.first + c.second;
        EXPECT_EQ(bvn_frame_request(both.data(), both.size()), (ssize_t)c.first.size());
        std::string rest = both.substr(c.first.size());
        EXPECT_EQ(bvn_frame_request(rest.data(), rest.size()), (ssize_t)c.second.size());
        // Half of the second request after the first: the first is framed alone.
        std::string half = c.first + c.second.substr(0, c.second.size() / 2);
        EXPECT_EQ(bvn_frame_request(half.data(), half.size()), (ssize_t)c.first.size());
    }
}

TEST(BvnCodecFrame, UnknownPrefixIsInvalid)
{
    // Wrong in turn: the first byte, the version byte (5 is past 104), the second byte, and the
    // letter case of the text prefix. The third sample shows that three bytes are enough for a
    // verdict.
    for (std::string bytes : {std::string("XYZ12345678901234567890"), b({1, 0, 5, 0}), b({1, 1, 3}), std::string("bvn\n")})
        EXPECT_EQ(bvn_frame_request(bytes.data(), bytes.size()), BVN_FRAME_INVALID) << bytes;
    // Two bytes are still "incomplete" although no known prefix starts with X: nothing is rejected
    // before all three prefix bytes are there.
    std::string two = "XY";
    EXPECT_EQ(bvn_frame_request(two.data(), two.size()), BVN_FRAME_INCOMPLETE);
}

TEST(BvnCodecParse, VersionRequestsGiveTheirFields)
{
    std::string r2 = q2("0123456789abcdef", "http://a.test/x");
    bvn_request p;
    ASSERT_EQ(bvn_parse_request(r2.data(), r2.size(), &p), 0);
    EXPECT_EQ(p.version, 102);
    // This identifier fills its 16-byte field, so no zero byte follows it and it must be read by
    // id_len, not as a C string.
    EXPECT_EQ(std::string(p.id, p.id_len), "0123456789abcdef");
    EXPECT_STREQ(p.url, "http://a.test/x");

    // The request id starts with two line feeds, the same bytes that end a request. Parsing works
    // only if the four bytes after the identifier line are skipped by count.
    std::string r3 = q3("peerA", b({0x0a, 0x0a, 0, 0}), "http://a.test/x");
    ASSERT_EQ(bvn_parse_request(r3.data(), r3.size(), &p), 0);
    EXPECT_EQ(p.version, 103);
    EXPECT_EQ(std::string(p.id, p.id_len), "peerA");
    EXPECT_EQ(std::string((const char *)p.request_id, 4), b({0x0a, 0x0a, 0, 0}));
    EXPECT_STREQ(p.url, "http://a.test/x");
    // Without option lines the method is 1, the referrer null and the address family 0; p still
    // held the previous request, so the parser has to set these itself.
    EXPECT_EQ(p.method, 1);
    EXPECT_EQ(p.referrer, nullptr);
    EXPECT_EQ(p.dest.family, 0);
}

// Option lines of version 104: values that are no whole address or method never half-fill the
// request; the last of a repeated letter wins; version 103 ignores them.
TEST(BvnCodecParse, OptionValues)
{
    // D takes a family digit and then the whole address in hexadecimal: 8 digits after D4, 32
    // after D6, in either letter case. C0000207 is 192.0.2.7. Any other digit count leaves family
    // 0. M takes one character; '/' is the one just before '0' and '~' lies far beyond '9', so
    // both become HTTP_OTHER, while a bare M keeps the default 1.
    struct Case {
        std::string lines;
        int method;
        std::string referrer;  // "(none)" when absent
        int family;
        std::string address;  // hex of the address bytes
    } cases[] = {
        {"D4C0000207\nRhttp://ref.test/p\nM2", HTTP_POST, "http://ref.test/p", AF_INET, "c0000207"},
        {"D4c0000207", 1, "(none)", AF_INET, "c0000207"},
        {"D6" + std::string(31, '0') + "1", 1, "(none)", AF_INET6, std::string(31, '0') + "1"},
        {"D4C00002", 1, "(none)", 0, ""},             // too few digits
        {"D4C000020712", 1, "(none)", 0, ""},         // too many
        {"D4C00002G7", 1, "(none)", 0, ""},           // not hexadecimal
        {"D6" + std::string(30, '0'), 1, "(none)", 0, ""},
        {"D", 1, "(none)", 0, ""},
        {"M", 1, "(none)", 0, ""},                    // no value: ignored
        {"M9", 9, "(none)", 0, ""},
        {"M~", HTTP_OTHER, "(none)", 0, ""},          // past the last method
        {"M/", HTTP_OTHER, "(none)", 0, ""},          // below the first
        {"M0", HTTP_NONE, "(none)", 0, ""},
        {"M2\nM3\nRa\nRb", 3, "b", 0, ""},
        {"Xfoo\nR", 1, "(none)", 0, ""},              // other letters and an empty letter line
    };
    for (const Case &c : cases) {
        // The line feed after the URL ends it and starts the first option line; q3 adds the two
        // closing line feeds.
        std::string r = q3("id", "rrrr", "http://a.test/\n" + c.lines, 104);
        bvn_request p;
        ASSERT_EQ(bvn_parse_request(r.data(), r.size(), &p), 0) << c.lines;
        EXPECT_EQ(p.method, c.method) << c.lines;
        EXPECT_EQ(p.referrer ? std::string(p.referrer) : "(none)", c.referrer) << c.lines;
        EXPECT_EQ(p.dest.family, c.family) << c.lines;
        if (c.family) {
            const uint8_t *bytes = c.family == AF_INET ? (const uint8_t *)&p.dest.addr.ip : p.dest.addr.ip6;
            char hex[40] = {};
            // Two hex digits make one byte, hence 4 rounds for IPv4 and 16 for IPv6. Each snprintf
            // writes two digits and a zero that the next round overwrites; 32 digits and the last
            // zero fit into 40 bytes.
            for (size_t i = 0; i < c.address.size() / 2; i++)
                snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
            EXPECT_EQ(std::string(hex), c.address) << c.lines;
        }
        // The same p is parsed into again, so values left from the version 104 request, such as
        // method 2 of the first row, must be reset to the defaults.
        std::string r3 = q3("id", "rrrr", "http://a.test/\n" + c.lines, 103);
        ASSERT_EQ(bvn_parse_request(r3.data(), r3.size(), &p), 0);
        EXPECT_EQ(p.method, 1);
        EXPECT_EQ(p.dest.family, 0);
    }
}

TEST(BvnCodecParse, TextCommandWords)
{
    // count is the number of words after the command and stops at 4, as there are five slots: the
    // BVNaddurl row has seven parameters but keeps four. Repeated blanks separate once, a trailing
    // blank adds no word, and a carriage return ends the line, so "junk" is dropped.
    struct Case {
        std::string line;
        int count;
        std::vector<std::string> words;
    } cases[] = {
        {"BVNgeturlcat http://a.test/x\n", 1, {"BVNgeturlcat", "http://a.test/x"}},
        {"BVNreload all\r\n", 1, {"BVNreload", "all"}},
        {"BVNreload  all\rjunk\n", 1, {"BVNreload", "all"}},
        {"BVNaddurl a 7 600 mq x y z\n", 4, {"BVNaddurl", "a", "7", "600", "mq"}},
        {"BVN\n", 0, {"BVN"}},
        {"BVNsavecache \n", 0, {"BVNsavecache"}},
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        char *words[5];
        // Starts at a value no row expects, so a splitter that left count alone would fail even
        // the rows with 0.
        int count = -1;
        ASSERT_EQ(bvn_split_text(line.data(), line.size(), words, &count), 0) << c.line;
        EXPECT_EQ(count, c.count) << c.line;
        for (size_t i = 0; i < 5; i++) {
            if (i < c.words.size()) {
                EXPECT_STREQ(words[i], c.words[i].c_str()) << c.line;
            } else {
                // Slots past the last word must be null, not left as they were, since words is not
                // initialised here.
                EXPECT_EQ(words[i], nullptr) << c.line;
            }
        }
    }
}

// ---- Answers ----

TEST(BvnCodecAnswer, Version10xLayouts)
{
    // A category above one byte, like 301, is listed as "-". An empty set or 254 alone gives code
    // 2 with ttl -250, while 254 beside another category still gives code 1. With master set,
    // version 102 says code 6 and 31536000 seconds; version 101 has code 1 and 16 ttl bits, so
    // 31536000 becomes 31536000 - 481 * 65536 = 13184. Its ttl for -250 is 0.
    struct Case {
        std::initializer_list<uint32_t> cats;
        int64_t ttl;
        int master;
        std::string list;  // list bytes before the zero byte
        int code102;
        int32_t ttl102;
        int code101;
        uint16_t ttl101;
    } cases[] = {
        {{5, 17}, 3600, 0, b({5, 17}), 1, 3600, 1, 3600},
        {{}, 3600, 0, "", 2, -250, 2, 0},
        {{301}, 3600, 0, "-", 1, 3600, 1, 3600},
        {{5, 254}, 3600, 0, b({5, 254}), 1, 3600, 1, 3600},
        {{252, 254}, 3600, 0, b({252, 254}), 1, 3600, 1, 3600},
        {{254}, 3600, 0, b({254}), 2, -250, 2, 0},
        {{0, 7}, 60, 1, b({7}), 6, 31536000, 1, 13184},  // category 0 would end the list
    };
    for (const Case &c : cases) {
        CatSet set(c.cats);
        unsigned char a2[BVN_ANSWER102_SIZE + 1];
        // A marker just behind the answer; it must survive, which shows that no more than
        // BVN_ANSWER102_SIZE bytes are written.
        a2[BVN_ANSWER102_SIZE] = 0xee;
        bvn_answer102(set.set, c.ttl, c.master, a2);
        EXPECT_EQ(a2[BVN_ANSWER102_SIZE], 0xee);
        EXPECT_EQ(std::string((char *)a2, 3), b({1, 0, 2}));
        // Reading as a C string stops at the first zero byte, which is the end of the list; this
        // also proves that the terminator is there.
        EXPECT_EQ(std::string((char *)a2 + 3), c.list);
        EXPECT_EQ(a2[264], c.code102);
        int32_t ttl;
        // Copied rather than read through a cast pointer, because a byte array gives no alignment
        // for an int32_t.
        memcpy(&ttl, a2 + 260, 4);
        EXPECT_EQ(ttl, c.ttl102);
        EXPECT_EQ(std::string((char *)a2 + 265, 3), std::string(3, '\0'));

        unsigned char a1[BVN_ANSWER101_SIZE];
        bvn_answer101(set.set, c.ttl, c.master, a1);
        EXPECT_EQ(std::string((char *)a1, 3), b({1, 0, 1}));
        EXPECT_EQ(std::string((char *)a1 + 3), c.list);
        // Version 101 puts the ttl in two bytes at offset 258, low byte first, then the code at
        // 260.
        EXPECT_EQ(a1[258] | (a1[259] << 8), c.ttl101);
        EXPECT_EQ(a1[260], c.code101);
        EXPECT_EQ(a1[261], 0);
    }
}

TEST(BvnCodecAnswer, FullSetKeepsListWithinItsField)
{
    // Of the numbers 0 to 300 just 1 to 254 can be listed: 0 would end the list, and 255 and above
    // are left out. The 254 entries fill offsets 3 to 256 and the zero byte stands at 257.
    cat_t *all = category_new();
    for (uint32_t n = 0; n <= 300; n++)
        category_add_number(all, n);
    unsigned char a2[BVN_ANSWER102_SIZE];
    bvn_answer102(all, 10, 0, a2);
    EXPECT_EQ(strnlen((char *)a2 + 3, BVN_LIST_FIELD), (size_t)BVN_LIST_MAX);
    EXPECT_EQ(a2[3], 1);
    EXPECT_EQ(a2[3 + 253], 254);
    EXPECT_EQ(a2[3 + 254], 0);
    EXPECT_EQ(a2[264], 1);
    category_free(all);

    unsigned char refusal[BVN_ANSWER102_SIZE];
    bvn_refusal10x(102, refusal);
    EXPECT_EQ(std::string((char *)refusal, sizeof refusal), b({1, 0, 2}) + std::string(265, '\0'));
}

TEST(BvnCodecAnswer, Version1034Answers)
{
    std::string r = q3("peerA", b({1, 0, 0, 0}), "http://a.test/x");
    bvn_request p;
    ASSERT_EQ(bvn_parse_request(r.data(), r.size(), &p), 0);
    // The tail is the ttl, low byte first, then the decimal list: 3600 is 0x0e10, -250 is
    // 0xffffff06 and 31536000 is 0x01e13380. Unlike version 102, the set {5, 254} gets code 2
    // here, and 301 is written in full.
    struct Case {
        std::initializer_list<uint32_t> cats;
        int master;
        int code;
        std::string tail;  // after the code byte
    } cases[] = {
        {{5, 17}, 0, 1, b({0x10, 0x0e, 0, 0}) + "5,17\n\n"},
        {{301}, 0, 1, b({0x10, 0x0e, 0, 0}) + "301\n\n"},
        {{5, 254}, 0, 2, b({6, 0xff, 0xff, 0xff}) + "5,254\n\n"},
        {{}, 0, 2, b({6, 0xff, 0xff, 0xff}) + "\n\n"},
        {{7}, 1, 6, b({0x80, 0x33, 0xe1, 0x01}) + "7\n\n"},
    };
    for (const Case &c : cases) {
        CatSet set(c.cats);
        int32_t ttl = 0;
        // The code is chosen first and sets ttl on the way; both then go into the layout call,
        // which takes identifier and request id from the parsed request p.
        int code = bvn_answer1034_code(set.set, c.master, 3600, &ttl);
        EXPECT_EQ(code, c.code);
        char out[64];
        size_t n = bvn_answer1034(&p, code, ttl, set.set, out, sizeof out);
        EXPECT_EQ(std::string(out, n), b({1, 0, 3}) + "peerA\n" + b({1, 0, 0, 0, c.code}) + c.tail);
    }
    char out[64];
    size_t n = bvn_answer1034(&p, READBVN_RC_ERROR, 0, nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out, n), b({1, 0, 3}) + "peerA\n" + b({1, 0, 0, 0, 0}) + "\n\n");
    // An error answer has neither ttl nor list: 3 prefix bytes, the identifier, its line feed, 4
    // id bytes, the code and two line feeds, so 16 bytes for "peerA".
    EXPECT_EQ(n, p.id_len + 11);
    // Numbers that do not fit are left out; the answer still ends in "\n\n".
    CatSet many({100, 200, 300});
    // Everything before the list: prefix, "peerA\n", request id, code and ttl, 18 bytes. The 9
    // bytes added below hold "100,200" and the two line feeds, but not ",300" as well.
    size_t head = 3 + 6 + 4 + 1 + 4;
    n = bvn_answer1034(&p, 1, 5, many.set, out, head + 9);
    EXPECT_EQ(std::string(out + head, n - head), "100,200\n\n");
    // One byte less than the smallest answer needs gives 0, not a cut answer.
    EXPECT_EQ(bvn_answer1034(&p, 0, 0, nullptr, out, p.id_len + 10), 0u);
}

TEST(BvnCodecAnswer, GeturlcatReplyEndsInLineFeed)
{
    CatSet set({5, 17});
    char out[400];
    size_t n = bvn_text_geturlcat(set.set, 3600, nullptr, out, sizeof out);
    // Three fields parted by blanks: list, ttl and queries. Both blanks stay when a field is
    // empty, as for null queries here and the null set below.
    EXPECT_EQ(std::string(out, n), "5,17 3600 \n");
    n = bvn_text_geturlcat(nullptr, -250, "q1", out, sizeof out);
    EXPECT_EQ(std::string(out, n), " -250 q1\n");
    std::string long_queries(1000, 'q');
    n = bvn_text_geturlcat(set.set, 1, long_queries.c_str(), out, 300);
    // An overlong reply is cut to the buffer and its last byte given to the line feed. That leaves
    // no room for a zero byte, so out must be read by the returned length.
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(out[299], '\n');
    cat_t *all = category_new();
    for (uint32_t n2 = 1000; n2 < 1200; n2++)
        category_add_number(all, n2);
    n = bvn_text_geturlcat(all, 1, nullptr, out, sizeof out);
    std::string text(out, n);
    // 200 four-digit numbers would need 999 characters. The first blank marks the end of the list,
    // so its position shows the cut; were there no blank, find would give npos and the check would
    // fail.
    EXPECT_LT(text.find(' '), (size_t)BVN_TEXT_REPLY_CATS);
    EXPECT_EQ(text.back(), '\n');
    category_free(all);
}

TEST(BvnCodecAnswer, NumbersList)
{
    // Reading stops at the first thing that is neither number nor comma, so "5,x,7" gives 5 alone.
    // A number too large is skipped and reading goes on, so "99999999999,4" gives 4. The set
    // itself sorts and drops duplicates.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"5,17", "5,17"}, {"17,5,17", "5,17"}, {"5,x,7", "5"}, {"", ""}, {"x", ""}, {"5;7", "5"},
        {"5,", "5"},      {"301,254", "254,301"}, {"99999999999,4", "4"},
    };
    for (const Case &c : cases) {
        CatSet set({});
        bvn_read_numbers(c.text.data(), c.text.size(), set.set);
        char text[64] = {};
        category_btoa(set.set, text, sizeof text);
        EXPECT_EQ(std::string(text), c.expected) << c.text;
    }
}

// ---- The client's side ----

TEST(BvnCodecClient, Requests)
{
    unsigned char r2[64];
    size_t n = bvn_request102("qxa", "http://a.test/x", r2);
    EXPECT_EQ(n, 20u + 15);
    EXPECT_EQ(std::string((char *)r2, n), q2("qxa", "http://a.test/x"));

    // bvn_request1034 is given no buffer size, so the buffer must have room for the longest
    // request it can build.
    std::vector<char> out(BVN_REQUEST_MAX + 1);
    qx_ipaddr v4{};
    qxnet_aton("192.0.2.7", &v4);
    bvn_options opts;
    opts.dest = &v4;
    opts.referrer = "http://ref.test/p";
    opts.method = 2;
    // The request number 1 is sent low byte first as 1, 0, 0, 0, and the options follow in the
    // order D, R, M.
    n = bvn_request1034(104, "qxa", 1, "http://a.test/x", &opts, out.data());
    EXPECT_EQ(std::string(out.data(), n),
              b({1, 0, 4}) + "qxa\n" + b({1, 0, 0, 0}) + "http://a.test/x\nD4C0000207\nRhttp://ref.test/p\nM2\n\n");
    bvn_options plain;
    n = bvn_request1034(104, "qxa", 2, "http://a.test/y", &plain, out.data());
    EXPECT_EQ(std::string(out.data(), n), b({1, 0, 4}) + "qxa\n" + b({2, 0, 0, 0}) + "http://a.test/y\n\n");

    std::string long_url(20000, 'u');
    n = bvn_request1034(103, "qxa", 3, long_url.c_str(), nullptr, out.data());
    // A URL that is too long is cut so that the two closing line feeds still fit and the request
    // stays complete.
    EXPECT_EQ(n, (size_t)BVN_REQUEST_MAX);
    EXPECT_EQ(std::string(out.data() + n - 2, 2), "\n\n");
    n = bvn_request1034(104, "qxa", 3, long_url.c_str(), &opts, out.data());
    EXPECT_EQ(n, (size_t)BVN_REQUEST_MAX);
    EXPECT_EQ(std::string(out.data() + n - 3, 3), "u\n\n");  // no option line fits
    // The request the client sends is the request the server frames.
    n = bvn_request1034(104, "qxa", 9, "http://a.test/x", &opts, out.data());
    EXPECT_EQ(bvn_frame_request(out.data(), n), (ssize_t)n);
}

TEST(BvnCodecClient, AnswerFramingAndDecoding)
{
    std::string r = q3("qxb", b({0x0a, 0x0a, 0, 0}), "http://a.test/x");
    bvn_request p;
    ASSERT_EQ(bvn_parse_request(r.data(), r.size(), &p), 0);
    CatSet set({5, 17});
    char good[64];
    // With this ttl and the request id above, pairs of line feeds occur inside both fixed fields.
    // A search for the first pair would end the answer early, so these fields have to be skipped
    // by count.
    size_t good_len = bvn_answer1034(&p, 1, 0x0a0a0a0a, set.set, good, sizeof good);  // line feeds inside the ttl
    char refused[64];
    size_t refused_len = bvn_answer1034(&p, 0, 0, nullptr, refused, sizeof refused);
    // Both shapes are tried, because a code 0 answer has no ttl to skip: its closing line feeds
    // come right after the code.
    for (auto [bytes, len] : {std::pair<const char *, size_t>{good, good_len}, {refused, refused_len}}) {
        for (size_t cut = 0; cut < len; cut++) {
            std::vector<unsigned char> heap(bytes, bytes + cut);
            EXPECT_EQ(bvn_answer_complete(103, heap.data(), cut), 0u) << cut;
        }
        std::vector<unsigned char> whole(bytes, bytes + len);
        whole.push_back('x');  // the next answer's first byte
        EXPECT_EQ(bvn_answer_complete(103, whole.data(), whole.size()), len);
    }
    bvn_answer a;
    EXPECT_EQ(bvn_decode_answer1034((const unsigned char *)good, good_len, 103, &a), BVN_ANSWER_OK);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.ttl, 0x0a0a0a0a);
    EXPECT_EQ(std::string(a.cats, a.cats_len), "5,17");
    EXPECT_EQ(bvn_decode_answer1034((const unsigned char *)refused, refused_len, 103, &a), BVN_ANSWER_OK);
    EXPECT_EQ(a.code, 0);

    // Each row breaks one step of the decoding: too short or not ending in two line feeds, another
    // version byte, a version this decoder does not handle, no room for request id and code after
    // the identifier, and a code 1 answer with one ttl byte instead of four.
    struct Case {
        std::string bytes;
        int version;
        int result;
    } cases[] = {
        {"\n\n", 103, BVN_ANSWER_SIZE},
        {std::string(good, good_len - 1), 103, BVN_ANSWER_SIZE},
        {std::string(good, good_len), 104, BVN_ANSWER_VERSION},
        {std::string(good, good_len), 102, BVN_ANSWER_TYPE},
        {b({1, 0, 3}) + "qxb" + "\n\n", 103, BVN_ANSWER_ID_CODE},
        {b({1, 0, 3, 'q', 'x'}) + "\n\n", 103, BVN_ANSWER_ID_CODE},
        {b({1, 0, 3}) + "qxb\n" + b({1, 0, 0, 0, 1, 5}) + "\n\n", 103, BVN_ANSWER_TTL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bvn_decode_answer1034((const unsigned char *)c.bytes.data(), c.bytes.size(), c.version, &a),
                  c.result)
            << testing::PrintToString(c.bytes);

    unsigned char a2[BVN_ANSWER102_SIZE + 1];
    bvn_answer102(set.set, 3600, 1, a2);
    EXPECT_EQ(bvn_answer_complete(102, a2, 267), 0u);
    // The two checks differ on surplus bytes: framing accepts them and reports 268, while decoding
    // below wants exactly 268, so the caller has to pass on the framed length.
    EXPECT_EQ(bvn_answer_complete(102, a2, 269), 268u);
    EXPECT_EQ(bvn_decode_answer102(a2, 267, &a), BVN_ANSWER_SIZE);
    EXPECT_EQ(bvn_decode_answer102(a2, 269, &a), BVN_ANSWER_SIZE);
    ASSERT_EQ(bvn_decode_answer102(a2, 268, &a), BVN_ANSWER_OK);
    EXPECT_EQ(a.code, 6);
    EXPECT_EQ(a.ttl, 31536000);
    // For version 102 cats holds the raw list bytes 5 and 17, whereas version 103 gives the text
    // "5,17".
    EXPECT_EQ(std::string(a.cats, a.cats_len), b({5, 17}));
    a2[2] = 3;
    EXPECT_EQ(bvn_decode_answer102(a2, 268, &a), BVN_ANSWER_VERSION);
}

}  // namespace

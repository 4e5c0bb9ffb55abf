// The category name client in this process: bvn_server values and the answer steps of both
// answer parsers on URL keys (categories, ttl markers, master flag, counters).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "bvn_codec.h"
#include "readbvn.h"

namespace {

// The cases fix the units: a bare timeout counts milliseconds ("5" gives 5) and "5s" gives 5000,
// while the age comes out in whole seconds, so "1m" gives 60 and "30ms" is refused. A timeout of
// -1 is accepted and passed through.
TEST(ReadBvnServerValues, UnitsOfTimeoutAndAge)
{
    struct Case {
        const char *timeout, *max_ttl;
        int rc, timeout_ms, max_ttl_s;
    } cases[] = {
        {"5s", "0", 0, 5000, 0},   {"5", "0", 0, 5, 0},      {"200ms", "30s", 0, 200, 30},
        {"1", "1m", 0, 1, 60},     {"-1", "1m", 0, -1, 60},  {"5s", "30ms", 1, 0, 0},
        {"5x", "0", 1, 0, 0},      {"5", "1x", 1, 0, 0},
    };
    for (const Case &c : cases) {
        int timeout = 0, max_ttl = 0;
        EXPECT_EQ(readbvn_parse_server_values(c.timeout, c.max_ttl, &timeout, &max_ttl), c.rc)
            << c.timeout << " " << c.max_ttl;
        // The outputs are compared on success alone; what a refused setting leaves in them is not
        // pinned down here.
        if (c.rc == 0) {
            EXPECT_EQ(timeout, c.timeout_ms) << c.timeout;
            EXPECT_EQ(max_ttl, c.max_ttl_s) << c.max_ttl;
        }
    }
}

// Owns url and frees it in the destructor, so a Key is used in place and not copied.
struct Key {
    URL *url;
    Key(std::initializer_list<uint32_t> cats, int64_t ttl)
    {
        cat_t *set = category_new();
        for (uint32_t n : cats)
            category_add_number(set, n);
        url = url_init("http://k.test", set, 0, 0, nullptr);
        // Set directly on the URL so that a case can start from a key that already has a lifetime,
        // such as {5} with 90 seconds left.
        url->ttl = ttl;
        // The set is freed while the URL lives on, so url->cat must not point into it.
        category_free(set);
    }
    ~Key() { url_free(url); }
    std::string cats() const
    {
        char text[256] = {};
        category_btoa(url->cat, text, sizeof text);
        return text;
    }
};

// Builds a version 102 answer with the codec's own encoder. The cases below damage it from there:
// they take its size as 268 bytes, so substr(0, 267) is one byte short and 3 + 265 zero bytes is a
// full-sized answer.
std::string answer102(std::initializer_list<uint32_t> cats, int64_t ttl, int master)
{
    cat_t *set = category_new();
    for (uint32_t n : cats)
        category_add_number(set, n);
    unsigned char out[BVN_ANSWER102_SIZE];
    bvn_answer102(set, ttl, master, out);
    category_free(set);
    // The length is given because the binary answer can hold zero bytes, which would end a C
    // string early.
    return std::string((char *)out, sizeof out);
}

// Lays out a version 103 answer by hand: 3 head bytes, "qxb\n", the id 1 in 4 bytes with the low
// byte first, then the code at offset 11, the ttl at 12 to 15 and the categories from 16. The
// literals with zero bytes need their explicit lengths.
std::string answer103(int code, int32_t ttl, const std::string &cats)
{
    std::string out = std::string("\x01\x00\x03", 3) + "qxb\n" + std::string("\x01\x00\x00\x00", 4);
    out.push_back((char)code);
    // Code 0 carries neither ttl nor categories; the closing blank line follows the code byte
    // directly.
    if (code != 0) {
        out.append((const char *)&ttl, 4);
        out += cats;
    }
    return out + "\n\n";
}

TEST(ReadBvnAnswers, Version102Steps)
{
    struct Case {
        std::string answer;
        // Categories and ttl the key holds before parsing. They decide the outcome for code 2: an
        // empty key becomes 254 with -502, but {5} with 90 stays as it was.
        std::initializer_list<uint32_t> before;
        int64_t ttl_before;
        int rc;
        std::string cats;
        int64_t ttl;
        // A set master flag also replaces the ttl: the answer says 3600 and the key ends with
        // 31536000.
        int master;
    } cases[] = {
        {answer102({5, 17}, 3600, 0), {}, 0, 0, "5,17", 3600, 0},
        {answer102({7}, 3600, 1), {}, 0, 0, "7", 31536000, 1},
        {answer102({}, 0, 0), {}, 0, 0, "254", -502, 0},                      // code 2, new URL
        {answer102({}, 0, 0), {5}, 90, 0, "5", 90, 0},                        // code 2 keeps a categorised key
        {answer102({5, 17}, 3600, 0).substr(0, 267), {}, 0, -1, "254", -506, 0},
        {answer102({5, 17}, 3600, 0) + "x", {}, 0, -1, "254", -506, 0},
        {std::string("\x01\x00\x03", 3) + answer102({5}, 1, 0).substr(3), {}, 0, -1, "254", -505, 0},
        {std::string("\x01\x00\x02", 3) + std::string(265, '\0'), {}, 0, -1, "254", -504, 0},  // code 0
        {answer102({5, 254}, 3600, 0), {9}, 90, 0, "5,9,254", 90, 0},         // 254 with a ttl: ttl kept
    };
    for (const Case &c : cases) {
        Key key(c.before, c.ttl_before);
        EXPECT_EQ(readbvn102_parse_response(key.url, (const unsigned char *)c.answer.data(), c.answer.size(), 1), c.rc);
        EXPECT_EQ(key.cats(), c.cats);
        EXPECT_EQ(key.url->ttl, c.ttl);
        EXPECT_EQ(url_is_master(key.url) ? 1 : 0, c.master);
    }
}

TEST(ReadBvnAnswers, Version103StepsAndCounters)
{
    // The counters belong to the whole process and other tests raise them too, so the test
    // compares differences from these starting values.
    unsigned long good = readbvn_stats.bvnReceivedGood.load();
    unsigned long late_good = readbvn_stats.bvnOutOfBandReceivedGood.load();
    unsigned long errors = readbvn_stats.bvnReceivedError.load();
    struct Case {
        std::string answer;
        int rc;
        std::string cats;
        int64_t ttl;
    } cases[] = {
        {answer103(1, 3600, "5,17"), 0, "5,17", 3600},
        {answer103(6, 31536000, "7"), 0, "7", 31536000},
        {answer103(2, -250, "254"), 0, "254", -502},
        {answer103(3, 0, ""), 0, "254", -503},
        {answer103(0, 0, ""), -1, "254", -504},
        {answer103(1, 3600, "5,17").substr(0, 20), -1, "254", -506},
        {answer103(1, 3600, "5").substr(0, 14) + "\n\n", -1, "254", -506},  // cut inside the ttl
    };
    for (const Case &c : cases) {
        Key key({}, 0);
        EXPECT_EQ(readbvn1034_parse_response(key.url, (const unsigned char *)c.answer.data(), c.answer.size(), 1, 103),
                  c.rc);
        EXPECT_EQ(key.cats(), c.cats);
        EXPECT_EQ(key.url->ttl, c.ttl);
    }
    // The argument 0 after the size makes this a late answer: it still parses with 0, but is
    // counted as out of band and not among the good ones.
    Key late({}, 0);
    std::string a = answer103(1, 60, "9");
    EXPECT_EQ(readbvn1034_parse_response(late.url, (const unsigned char *)a.data(), a.size(), 0, 103), 0);
    // The same bytes, which name version 103, are refused when the caller expects 104.
    Key wrong({}, 0);
    EXPECT_EQ(readbvn1034_parse_response(wrong.url, (const unsigned char *)a.data(), a.size(), 1, 104), -1);
    EXPECT_EQ(wrong.url->ttl, -506);
    // Just the code 1 row counts as good; the code 6 row also returns 0 but does not count here.
    // The 4 errors are the code 0 row, the two cut answers and the version mismatch.
    EXPECT_EQ(readbvn_stats.bvnReceivedGood.load() - good, 1u);
    EXPECT_EQ(readbvn_stats.bvnOutOfBandReceivedGood.load() - late_good, 1u);
    EXPECT_EQ(readbvn_stats.bvnReceivedError.load() - errors, 4u);
}

// The answer carries id 1: it answers the request sent with id 1 and no other, whatever it says.
TEST(ReadBvnAnswers, AnAnswerToAnotherRequestIdIsUnusable)
{
    const std::string a = answer103(1, 600, "9"), nocat = answer103(2, -250, "254");
    const struct {
        const std::string *answer;
        // Id the request was sent with. 0x01000000 is the id 1 with its bytes reversed and must
        // not match. That row's answer has code 2, so getting -506 and not -502 shows that the id
        // is decided before the code is applied.
        uint32_t sent;
        int rc;
        std::string cats;
        int64_t ttl;
    } cases[] = {
        {&a, 1, 0, "9", 600},
        {&a, 2, -1, "254", -506},
        {&nocat, 0x01000000, -1, "254", -506},
    };
    for (const auto &c : cases) {
        Key key({}, 0);
        // The last argument points to the sent id. The calls in the test above leave it out, and
        // their answers are taken without an id to compare.
        EXPECT_EQ(readbvn1034_parse_response(key.url, (const unsigned char *)c.answer->data(), c.answer->size(), 1, 103,
                                             &c.sent),
                  c.rc)
            << c.sent;
        EXPECT_EQ(key.cats(), c.cats) << c.sent;
        EXPECT_EQ(key.url->ttl, c.ttl) << c.sent;
    }
}

}  // namespace

// XRoads codec: the split of request lines into fields, the lines answered "3", and the allow and
// deny-URL texts with their bounds. Lines are read from heap blocks of exactly their size.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "xroads_codec.h"

namespace {

const std::string kX1 = "http://example.com/ 10.0.0.1 alice 2 master1\n";

int decode(const std::string &line, xroads_request *req, size_t *taken, std::string *fields = nullptr)
{
    std::unique_ptr<char[]> copy(new char[line.size() ? line.size() : 1]);
    memcpy(copy.get(), line.data(), line.size());
    int rc = xroads_decode(copy.get(), line.size(), req, taken);
    if (fields != nullptr && rc == XROADS_DECODE_OK) {
        auto f = [](const xroads_field &x) { return std::string(x.start, x.length); };
        *fields = f(req->url) + "|" + f(req->client) + "|" + f(req->user) + "|" + std::to_string(req->flags) + "|" +
                  f(req->master);
    }
    return rc;
}

TEST(XroadsCodec, LinesAreSplitIntoFiveFields)
{
    const struct {
        std::string line;
        std::string fields;
        size_t taken;
    } cases[] = {
        {kX1, "http://example.com/|10.0.0.1|alice|2|master1", kX1.size()},
        {"u c n 3 m\r\n", "u|c|n|3|m", 11},
        {"u c n 1 m\rjunk  here\n", "u|c|n|1|m", 21},
        {"u c n 0 m\nu c n 2 m\n", "u|c|n|0|m", 10},
        {"u c n 12x m\n", "u|c|n|12|m", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        xroads_request req;
        size_t taken = 0;
        std::string fields;
        ASSERT_EQ(decode(c.line, &req, &taken, &fields), XROADS_DECODE_OK);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(taken, c.taken);
    }
}

TEST(XroadsCodec, MalformedLinesAreTakenWhole)
{
    const std::string cases[] = {
        "a b c d\n",
        kX1.substr(0, kX1.size() - 1) + " x\n",
        "http://example.com/  10.0.0.1 alice 2 master1\n",
        std::string("http://exa\0mple.com/ 10.0.0.1 alice 2 master1\n", 46),
        "http://exa\tmple.com/ 10.0.0.1 alice 2 master1\n",
        " u c n 2 m\n",
        "u c n 2 m \n",
        "u c n 2 m\x7f\n",
        "\n",
        "\r\n",
    };
    for (const std::string &line : cases) {
        SCOPED_TRACE(line);
        xroads_request req;
        size_t taken = 0;
        EXPECT_EQ(decode(line + kX1, &req, &taken), XROADS_DECODE_MALFORMED);
        EXPECT_EQ(taken, line.size()) << "the next line must stay";
    }
}

TEST(XroadsCodec, EveryCutLineIsIncomplete)
{
    for (size_t cut = 0; cut < kX1.size(); cut++) {
        xroads_request req;
        size_t taken = 99;
        EXPECT_EQ(decode(kX1.substr(0, cut), &req, &taken), XROADS_DECODE_INCOMPLETE) << cut;
        EXPECT_EQ(taken, 0u);
    }
}

TEST(XroadsCodec, AllowText)
{
    char out[64];
    const unsigned two[] = {3, 12};
    EXPECT_EQ(xroads_allow_text(two, 2, out, sizeof(out)), 7);
    EXPECT_STREQ(out, "0,3,12\n");
    EXPECT_EQ(xroads_allow_text(nullptr, 0, out, sizeof(out)), 3);
    EXPECT_STREQ(out, "0,\n");
    // Too many for the buffer: whole numbers only, within the buffer less 3.
    std::vector<unsigned> many;
    for (unsigned i = 100; i < 140; i++)
        many.push_back(i);
    for (size_t cap = 6; cap <= 40; cap++) {
        SCOPED_TRACE(cap);
        std::vector<char> buf(cap);
        int n = xroads_allow_text(many.data(), many.size(), buf.data(), cap);
        ASSERT_GT(n, 0);
        EXPECT_LE((size_t)n, cap - 3);
        std::string reply(buf.data(), (size_t)n);
        EXPECT_EQ(strlen(buf.data()), (size_t)n);
        std::string expected = "0,";
        for (size_t i = 0; expected.size() + 4 <= cap - 3 + 0 && i < many.size(); i++)
            expected += std::to_string(many[i]) + ",";
        if (expected.size() > 2)
            expected.pop_back();
        EXPECT_EQ(reply, expected + "\n");
    }
    EXPECT_EQ(xroads_allow_text(two, 2, out, 5), -1);
}

TEST(XroadsCodec, DenyUrlText)
{
    char out[64];
    snprintf(out, sizeof(out), "?%s", "http://deny.test/block?x=1");
    int n = xroads_deny_url_text(out, sizeof(out));
    EXPECT_EQ(std::string(out, (size_t)n), "2http://deny.test/block?x=1\n");
    EXPECT_EQ(out[n], 0);
    // A URL filling the buffer is cut: the reply with its line feed is one byte shorter than it.
    char small[16];
    memset(small, 'u', sizeof(small));
    n = xroads_deny_url_text(small, sizeof(small));
    EXPECT_EQ(n, 15);
    EXPECT_EQ(std::string(small, 15), "2uuuuuuuuuuuuu\n");
    EXPECT_EQ(small[15], 0);
}

}  // namespace

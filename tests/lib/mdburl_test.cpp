// Master-database URL key: pool numbers, the power-of-two check and the key's fields.
#include "mdburl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "url_keys.h"

namespace {

// Each byte gives two lowercase digits, high half first, so 0xa9 becomes "a9" and a 20-byte digest
// becomes the 40 characters it is compared with.
std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

TEST(MdburlPoolid, KnownValues)
{
    struct Case {
        const char *text;
        int pools;
        unsigned int pool;
    };
    // For a power of two the pool is the hash masked with pools - 1. With 8192 pools the mask is
    // 0x1fff: 0x557c293e & 0x1fff is 0x093e, or 2366, and 0xde9a756a gives 0x156a, or 5482. One
    // pool leaves a mask of 0, so any text lands in pool 0.
    const Case cases[] = {
        {"abc", 8192, 2366},
        {"", 8192, 5482},
        // The folded hashes themselves, seen through a mask of all 32 bits.
        {"abc", 0, 0x557c293eu},
        {"", 0, 0xde9a756au},
        {"abc", 1, 0},
        {"", 1, 0},
        {"http://www.example.com/", 1, 0},
        {"abc", 2, 0x557c293eu & 1},
        {"abc", 65536, 0x557c293eu & 0xffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.pools));
        EXPECT_EQ(mdburl_poolid(c.text, strlen(c.text), c.pools), c.pool);
    }
}

TEST(MdburlPoolid, UsesOnlyTheGivenLength)
{
    // The result must equal that of "abc": the length argument ends the text, not the terminator.
    EXPECT_EQ(mdburl_poolid("abcdef", 3, 8192), 2366u);
}

TEST(MdburlNumpoolIspower2, Table)
{
    struct Case {
        int pools;
        int expected;
    };
    // INT32_MIN has a single bit set, so a bare n & (n - 1) test would accept it, as it would
    // zero. Both rows need the sign and zero to be ruled out as well.
    const Case cases[] = {{1, 1},  {2, 1},    {8192, 1}, {1 << 30, 1}, {0, 0},       {3, 0},
                          {6000, 0}, {-8, 0}, {-1, 0},   {INT32_MIN, 0}, {INT32_MAX, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pools);
        EXPECT_EQ(mdburl_numpool_ispower2(c.pools), c.expected);
    }
}

TEST(MdburlInit, EmptyKey)
{
    MDBURL *key = mdburl_init();
    ASSERT_NE(key, nullptr);
    // -1 marks a key without a pool, since pool numbers start at 0.
    EXPECT_EQ(key->poolId, -1);
    EXPECT_EQ(hex(key->sha1, MDB_SHA1_LEN), std::string(40, '0'));
    EXPECT_EQ(key->url, nullptr);
    EXPECT_EQ(key->urlEscape, nullptr);
    mdburl_free(key);
    mdburl_free(nullptr);
}

TEST(MdburlInitUrl, DigestPoolAndBuffers)
{
    struct Case {
        const char *text;
        int pools;
        const char *sha1;
        int pool;
    };
    const Case cases[] = {
        {"abc", 8192, "a9993e364706816aba3e25717850c26c9cd0d89d", 2366},
        {"", 8192, "da39a3ee5e6b4b0d3255bfef95601890afd80709", 5482},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qxtest::UrlKey url = qxtest::make_url_key(c.text);
        MDBURL *key = mdburl_init_url(url.get(), c.pools);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->poolId, c.pool);
        EXPECT_EQ(hex(key->sha1, MDB_SHA1_LEN), c.sha1);
        ASSERT_NE(key->url, nullptr);
        EXPECT_STREQ(key->url, c.text);
        // The key must hold its own copy of the text, not point into the source URL.
        EXPECT_NE(key->url, url->url);
        ASSERT_NE(key->urlEscape, nullptr);
        // The escape buffer holds 2 * length + 1 bytes; write all of them (checked by the sanitizer).
        memset(key->urlEscape, 'x', 2 * strlen(c.text) + 1);
        mdburl_free(key);
    }
}

TEST(MdburlInitUrl, DigestCoversTheShortenedText)
{
    qxtest::UrlKey url = qxtest::make_url_key("abcdef");
    // The text is cut to "abc" after the URL was built. The digest and pool expected below are
    // those of "abc", so the key has to follow the terminator and not the six characters first
    // given.
    url->url[3] = '\0';
    MDBURL *key = mdburl_init_url(url.get(), 8192);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(hex(key->sha1, MDB_SHA1_LEN), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(key->poolId, 2366);
    mdburl_free(key);
    EXPECT_EQ(mdburl_init_url(nullptr, 8192), nullptr);
}
